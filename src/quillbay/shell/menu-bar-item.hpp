#pragma once
// The application's tray item: the logo mark in the recording's state, with the menu that
// starts and stops a recording, opens the screens and switches open at login, the glow,
// the notch and stealth mode. It follows the session's phase (through refresh), the
// switches (whoever changes them) and the model warm-up. Hidden only while the notch is
// shown and the user turned the item off. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/alert.hpp"
#include "platform/ui/status-item.hpp"
#include "quillbay/program/login-item.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "quillbay/shell/menu-bar-model.hpp"

namespace quillbay {
class Session;
}

namespace quillbay::shell {

class ModelWarmup;

struct MenuBarItemEffects {
    std::shared_ptr<platform::UserDefaults> defaults;
    MainThread main;
    std::function<std::unique_ptr<platform::ui::StatusItem>()> makeStatusItem;
    std::function<program::LoginItem::Status()> loginItemStatus;
    std::function<std::optional<program::LoginItem::Failure>(bool enabled)> setLoginItem;
    std::string loginItemEntry;  // the file that is the login item, named when it cannot change
    std::function<void(const platform::ui::Alert&)> alert;
    std::function<void()> quit;  // the application's quit request
    std::function<AboutFacts()> about;  // what About Quillbay tells
    ModelWarmup* warmup = nullptr;
    double iconScale = 2;  // pixels per point of the icon's image

    static MenuBarItemEffects live();
};

class MenuBarItem {
public:
    // The screens it opens; an absent one's entry stays disabled.
    struct Actions {
        std::function<void()> onLibrary;
        std::function<void()> onSettings;
        std::function<void()> onCheckForUpdates;
        std::function<void()> onWelcomeTour;
    };

    MenuBarItem(std::shared_ptr<Session> session, Actions actions, MenuBarItemEffects effects);
    ~MenuBarItem();
    MenuBarItem(const MenuBarItem&) = delete;
    MenuBarItem& operator=(const MenuBarItem&) = delete;

    // Brings the item, its icon and every entry up to date.
    void refresh();
    // Calls read once the tray host has read the item as a panel does to show it, or after
    // seconds; at once while the item is hidden.
    void whenRead(double seconds, std::function<void()> read);
    // What choosing an entry does.
    void perform(TrayCommand command);

    bool isShown() const { return item_ != nullptr; }
    // Whether a tray took the item shown.
    bool inTray() const { return item_ && item_->inTray(); }
    // The state the menu was last drawn from.
    TrayState state() const;

private:
    std::shared_ptr<Session> session_;
    Actions actions_;
    MenuBarItemEffects effects_;
    std::unique_ptr<WatchedFlag> glowWhileRecording_;
    std::unique_ptr<WatchedFlag> dudidVisibility_;
    std::unique_ptr<WatchedFlag> stealthMode_;
    std::unique_ptr<WatchedFlag> menuBarPreference_;
    std::unique_ptr<platform::ui::StatusItem> item_;
    std::optional<MenuBarMark> shownMark_;
    long warmupSubscription_ = 0;
    std::shared_ptr<MenuBarItem*> self_ = std::make_shared<MenuBarItem*>(this);
};

}  // namespace quillbay::shell
