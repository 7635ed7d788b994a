#pragma once
// A private session bus with a StatusNotifierWatcher stand-in, started and stopped by a
// test; see status_notifier_watcher.py beside this file. Tray items of programs given its
// address register with it, and their menus can be read back.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/line-process.hpp"
#include "support/session-bus.hpp"
#include "support/support.hpp"

namespace testsupport {

class StatusNotifierWatcher {
public:
    // One entry of an item's menu, as com.canonical.dbusmenu gives it.
    struct MenuEntry {
        std::string label;
        std::string type;  // "separator", or empty for a standard entry
        bool enabled = true;
        bool visible = true;
        std::string toggleType;  // "checkmark" or empty
        int toggleState = -1;  // 0 or 1 for a checkmark
        std::vector<std::vector<std::string>> shortcut;  // e.g. {{"Control", "Q"}}
    };

    // Waits until the watcher answers; throws when it does not. Not watching yet: only the
    // bus runs until startWatching (a panel that comes after the programs it shows).
    explicit StatusNotifierWatcher(bool watching = true);
    void startWatching();
    ~StatusNotifierWatcher();
    StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
    StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return bus_.address(); }
    // The bus names of the items registered so far.
    std::vector<std::string> items();
    // Waits up to seconds for an item to register; its bus name, or empty.
    std::string waitForItem(double seconds);
    // Reads what a tray host reads to show the item (its properties, then its menu's
    // layout), answering the item meanwhile; how many top-level menu entries came. Throws
    // when the item does not answer.
    int show(const std::string& item);
    // From now on the watcher counts the menu signals (com.canonical.dbusmenu's layout and
    // properties updates) each program sends; call it before the item registers.
    void hearMenuSignals();
    // How many menu signals the item sent after it registered, up to the last message of it
    // the watcher has had (a show's answers, say).
    int menuSignalsAfterRegistering(const std::string& item);
    // The item's menu entries in order.
    std::vector<MenuEntry> menu(const std::string& item);
    // Of the item's icon, the opaque pixels and how many of them are light and dark.
    struct Shades {
        int light = 0, dark = 0, opaque = 0;
    };
    Shades shades(const std::string& item);
    // The name of the theme's icon the item asks the host to draw; empty for none.
    std::string iconName(const std::string& item);
    // The item's icon images as width and height in pixels, in the order the item gives them.
    std::vector<std::pair<int, int>> iconSizes(const std::string& item);
    // Chooses the item's top-level entry of that label, as a click in the tray does;
    // returns without waiting for what the entry does. False when there is no such entry.
    bool click(const std::string& item, const std::string& label);

private:
    TemporaryFolder folder_;
    SessionBus bus_;
    std::unique_ptr<LineProcess> watcher_;  // ends before its bus
};

}  // namespace testsupport
