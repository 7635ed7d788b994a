/*
 * Builds the tray menu from current state and turns a chosen entry into an action. Flag changes,
 * warm-up notices and the menu's opening lead to refresh(), which takes a snapshot through
 * state(), has the menu model turn it into entries and a mark, and hands both to the status item.
 * A chosen entry comes back to perform() as a bare command. Callbacks that reach back into the
 * object go through a weak pointer to self_, so one that fires after destruction does nothing.
 */
#include "quillbay/shell/menu-bar-item.hpp"

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/application.hpp"
#include "quillbay/design/logo-mark.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/shell/model-warmup.hpp"
#include "quillbay/shell/shell-texts.hpp"

namespace quillbay::shell {

namespace {

// The switch has no default, so a compiler that checks enum switches can point out a mark added
// later; a value outside the three falls back to idle.
LogoMark::State logoState(MenuBarMark mark) {
    switch (mark) {
        case MenuBarMark::idle: return LogoMark::State::idle;
        case MenuBarMark::recording: return LogoMark::State::recording;
        case MenuBarMark::saving: return LogoMark::State::saving;
    }
    return LogoMark::State::idle;
}

}  // namespace

MenuBarItemEffects MenuBarItemEffects::live() {
    MenuBarItemEffects live;
    live.defaults = platform::UserDefaults::standard();
    live.main = MainThread::of(platform::MainQueue::shared());
    live.makeStatusItem = platform::ui::StatusItem::make;
    live.loginItemStatus = [] { return program::LoginItem::status(program::LoginItem::Place::live()); };
    live.setLoginItem = [](bool enabled) { return program::LoginItem::setEnabled(enabled, program::LoginItem::Place::live()); };
    live.loginItemEntry = program::LoginItem::Place::live().entry.string();
    live.alert = [](const platform::ui::Alert& alert) { platform::ui::runAlert(alert); };
    live.quit = platform::ui::requestQuit;
    live.about = AboutFacts::ofThisBuild;
    // Asking for the shared warm-up constructs it if nothing has yet, but does not start its
    // loads.
    live.warmup = &ModelWarmup::shared();
    live.iconScale = platform::ui::StatusItem::pixelRatio();
    return live;
}

MenuBarItem::MenuBarItem(std::shared_ptr<Session> session, Actions actions, MenuBarItemEffects effects)
    : session_(std::move(session)), actions_(std::move(actions)), effects_(std::move(effects)) {
    glowWhileRecording_ = GlowWhileRecording::watch(effects_.defaults, effects_.main);
    dudidVisibility_ = DudidVisibility::watch(effects_.defaults, effects_.main);
    stealthMode_ = StealthMode::watch(effects_.defaults, effects_.main);
    menuBarPreference_ = MenuBarPreference::watch(effects_.defaults, effects_.main);
    // state() dereferences the watchers without a null check, so they have to exist before this
    // first refresh.
    refresh();
    const std::weak_ptr<MenuBarItem*> weak = self_;
    // The new value is ignored because refresh() reads all of its inputs again.
    const auto changed = [weak](bool) {
        if (auto self = weak.lock()) (*self)->refresh();
    };
    for (WatchedFlag* flag : {glowWhileRecording_.get(), dudidVisibility_.get(), stealthMode_.get(), menuBarPreference_.get()})
        flag->onChange = changed;
    if (effects_.warmup)
        warmupSubscription_ = effects_.warmup->subscribe([weak, post = effects_.main.post] {
            post([weak] {
                if (auto self = weak.lock()) (*self)->refresh();
            });
        });
}

MenuBarItem::~MenuBarItem() {
    // Goes first, so that refreshes still queued and callbacks still held elsewhere find their
    // weak pointers expired.
    self_.reset();
    // The shared warm-up lives as long as the process and would otherwise keep the callback; a
    // subscription of 0 means none was made.
    if (effects_.warmup && warmupSubscription_) effects_.warmup->unsubscribe(warmupSubscription_);
}

TrayState MenuBarItem::state() const {
    TrayState state;
    // Nothing here subscribes to the session, so a change of phase shows at the next refresh,
    // whatever sets that off.
    state.phase = session_->phase.get().panelPhase();
    state.recordGate = session_->recordBlock();
    state.loginItemEnabled = effects_.loginItemStatus && effects_.loginItemStatus() == program::LoginItem::Status::enabled;
    state.glowWhileRecording = glowWhileRecording_->isOn();
    state.dudidVisible = dudidVisibility_->isOn();
    state.stealthMode = stealthMode_->isOn();
    // An empty action is what marks a screen as not built, which disables its entry.
    state.libraryBuilt = bool(actions_.onLibrary);
    state.settingsBuilt = bool(actions_.onSettings);
    state.welcomeTourBuilt = bool(actions_.onWelcomeTour);
    state.updatesBuilt = bool(actions_.onCheckForUpdates);
    return state;
}

void MenuBarItem::refresh() {
    if (!trayItemVisible(MenuBarPreference::isOn(*effects_.defaults), DudidVisibility::isOn(*effects_.defaults))) {
        // Let go of it after this turn of the main queue: the refresh may come from one of
        // its own menu entries.
        if (item_) effects_.main.post([doomed = std::shared_ptr<platform::ui::StatusItem>(std::move(item_))] {});
        // A new status item starts without an icon. If the item were hidden while idle and shown
        // again while idle, a mark kept from before would equal the new one and the icon would
        // never be set.
        shownMark_.reset();
        return;
    }
    if (!item_) {
        item_ = effects_.makeStatusItem();
        item_->setToolTip(std::string(texts::trayToolTip));
        // The walk-through or the desktop may have changed a switch since the last refresh.
        item_->onMenuAboutToShow = [weak = std::weak_ptr<MenuBarItem*>(self_)] {
            if (auto self = weak.lock(); self && *self) (*self)->refresh();
        };
    }
    // One snapshot feeds both the mark and the entries, so the icon and the menu cannot disagree.
    const TrayState current = state();
    const MenuBarMark mark = trayMark(current.phase, current.stealthMode);
    std::vector<platform::ui::StatusMenuEntry> entries;
    const std::weak_ptr<MenuBarItem*> weak = self_;
    for (const TrayEntry& entry : trayMenu(current)) {
        if (!entry.command) {
            entries.push_back(platform::ui::StatusMenuEntry::divider(entry.id));
            continue;
        }
        // The callback copies the command, because the model's entries are gone once this loop
        // ends.
        entries.push_back({entry.id, entry.title, false, entry.enabled, entry.checked, entry.toolTip, entry.shortcut,
                           [weak, command = *entry.command] {
                               if (auto self = weak.lock()) (*self)->perform(command);
                           }});
    }
    // The menu before the icon: the item shows with its icon, its entries all there.
    item_->setMenu(std::move(entries));
    // Rendering is skipped while the mark stays the same; an empty shownMark_ differs from any
    // mark, so a new item gets its icon.
    if (shownMark_ != mark) {
        item_->setTemplateIcon(LogoMark::menuBarImage(logoState(mark)).render(effects_.iconScale));
        shownMark_ = mark;
    }
}

void MenuBarItem::whenRead(double seconds, std::function<void()> read) {
    if (item_) item_->whenRead(seconds, std::move(read));
    else read();
}

void MenuBarItem::perform(TrayCommand command) {
    const auto call = [](const std::function<void()>& action) {
        if (action) action();
    };
    switch (command) {
        case TrayCommand::toggleRecording:
            // Decided from the session as it is now, not as the menu showed it: if saving began
            // while the menu was open, the choice does nothing.
            switch (recordAction(session_->phase.get().panelPhase(), session_->recordBlock())) {
                case RecordAction::stop: session_->stop(); break;
                case RecordAction::start: session_->start(); break;
                case RecordAction::nothing: break;
            }
            return;
        case TrayCommand::openLibrary: return call(actions_.onLibrary);
        case TrayCommand::openSettings: return call(actions_.onSettings);
        case TrayCommand::openWelcomeTour: return call(actions_.onWelcomeTour);
        case TrayCommand::checkForUpdates: return call(actions_.onCheckForUpdates);
        case TrayCommand::toggleLoginItem: {
            // Any status but enabled counts as off, so choosing the entry then asks for it to be
            // switched on.
            const bool enabled = effects_.loginItemStatus && effects_.loginItemStatus() == program::LoginItem::Status::enabled;
            const std::optional<program::LoginItem::Failure> failure =
                effects_.setLoginItem ? effects_.setLoginItem(!enabled) : std::nullopt;
            if (failure && effects_.alert)
                effects_.alert({std::string(texts::loginItemFailed),
                                texts::loginItemFailedDetailNaming(effects_.loginItemEntry, failure->underlying), {"OK"}, 0});
            // No watched flag covers the login item, so the refresh is made by hand. After a
            // failure too, the tick follows the status actually reported.
            refresh();
            return;
        }
        // The flags' own change callbacks refresh the item.
        case TrayCommand::toggleGlowWhileRecording: return glowWhileRecording_->set(!glowWhileRecording_->isOn());
        // Besides its own tick, this flag feeds trayItemVisible(), so the refresh it causes can
        // take the whole item away.
        case TrayCommand::toggleDudidVisibility: return dudidVisibility_->set(!dudidVisibility_->isOn());
        case TrayCommand::toggleStealthMode: return stealthMode_->set(!stealthMode_->isOn());
        case TrayCommand::showAbout:
            if (effects_.about && effects_.alert) effects_.alert(aboutAlert(effects_.about()));
            return;
        case TrayCommand::quit: return call(effects_.quit);
    }
}

}  // namespace quillbay::shell
