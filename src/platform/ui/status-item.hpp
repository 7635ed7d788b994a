#pragma once
// An item in the desktop's tray (StatusNotifierItem over D-Bus where the desktop runs a
// watcher, else the X11 system tray) with its menu. The item shows while it exists.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"

namespace platform::ui {

struct StatusMenuEntry {
    std::string id;  // stable across updates of the same menu
    std::string title;
    bool separator = false;
    bool enabled = true;
    std::optional<bool> checked;  // a check-mark entry, on or off
    std::string toolTip;
    std::string shortcut;  // as "Ctrl+Q", empty for none
    std::function<void()> action;

    static StatusMenuEntry divider(std::string id) {
        StatusMenuEntry entry;
        entry.id = std::move(id);
        entry.separator = true;
        return entry;
    }
};

class StatusItem {
public:
    virtual ~StatusItem() = default;
    // A template image: only its alpha counts; it is drawn in the desktop's text colour.
    virtual void setTemplateIcon(const Image& mask) = 0;
    virtual void setToolTip(const std::string& text) = 0;
    // Entries with the ids of the menu shown are updated in place; other lists replace it.
    virtual void setMenu(std::vector<StatusMenuEntry> entries) = 0;
    // Told as the menu is about to open, so that what it shows can be read afresh (a switch
    // another window changed meanwhile).
    std::function<void()> onMenuAboutToShow;
    // The rectangle the tray gives the icon, in screen points; none where no tray shows it.
    virtual std::optional<Rect> slot() const { return std::nullopt; }
    // The menu drawn as it opens; empty for an item that has none.
    virtual Image menuImage() const { return {}; }
    // Calls read once the tray host has read the item's menu, as a panel does to show it, or
    // after seconds when it has not; at once where nothing reads it over the bus (an X11
    // tray, no tray yet). The read itself is answered first.
    virtual void whenRead(double seconds, std::function<void()> read) {
        (void)seconds;
        read();
    }

    // Whether a tray took the item: one that showed items when it was made or since.
    virtual bool inTray() const { return false; }
    // The desktop's own item; call on the main thread.
    static std::unique_ptr<StatusItem> make();
    // Whether the desktop shows tray items at all.
    static bool isAvailable();
    // Pixels per point of the icons the tray shows: the display's device pixel ratio. A
    // tray sizes icons in pixels, and each pixel of a larger image is more for its host to
    // fetch and scale down.
    static double pixelRatio();
    // Asks the session's bus for a StatusNotifier host, and the desktop portal for its colour
    // scheme, on a thread of its own, so that the first item made (or the first isAvailable)
    // has the answers without waiting on the bus itself; later ones ask afresh. A start
    // calls it before making what comes first.
    static void askForTrayAhead();
    // Once the application object exists, has the thread of askForTrayAhead look for the
    // item's symbolic icon in the desktop's theme Qt names, so that the first item finds the
    // answer. Does nothing when no question was asked ahead or that thread has given up
    // waiting.
    static void findTrayIconAhead();
};

}  // namespace platform::ui
