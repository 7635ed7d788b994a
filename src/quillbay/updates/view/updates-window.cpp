/*
 * Keeps one controller in a static shared pointer while its window is open and turns the view's
 * actions into calls on the updater and the poller. present either raises the open window or
 * builds a controller, whose show wires the view and the close event back through weak pointers.
 * perform looks the updater and poller up in the shared Environment again on each action, so what
 * it points to must outlive the window. Closing takes two steps: the window moves to closing_
 * inside its own event, and a task on the main queue later drops the controller.
 */
#include "quillbay/updates/view/updates-window.hpp"

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "quillbay/updates/model/updater.hpp"
#include "quillbay/updates/view/updates-view.hpp"

namespace quillbay {

using Action = updates::UpdatesReport::Action;

namespace {

std::shared_ptr<UpdatesWindow>& retained() {
    static std::shared_ptr<UpdatesWindow> controller;
    return controller;
}

Updater& updaterOf(const UpdatesWindow::Environment& environment) {
    return environment.updater ? *environment.updater : Updater::shared();
}
UpdatePoller& pollerOf(const UpdatesWindow::Environment& environment) {
    return environment.poller ? *environment.poller : UpdatePoller::shared();
}

}  // namespace

UpdatesWindow::Environment& UpdatesWindow::environment() {
    static Environment environment{.reveal = [](const std::filesystem::path& file) { platform::ui::revealFile(file); }};
    return environment;
}

std::shared_ptr<UpdatesWindow> UpdatesWindow::live() { return retained(); }

UpdatesWindow::UpdatesWindow(std::shared_ptr<Session> session) : session_(std::move(session)) {}

// The windows are destroyed after this body has run, so their close handlers are cleared first.
// Either pointer may be null.
UpdatesWindow::~UpdatesWindow() {
    for (auto* window : {window_.get(), closing_.get()})
        if (window) window->onClose(nullptr);
}

// The session is used only when a new controller is built; an open window keeps the one it has.
void UpdatesWindow::present(std::shared_ptr<Session> session) {
    auto& controller = retained();
    if (controller && controller->window_) {
        platform::ui::activateApplication();
        controller->window_->bringToFront();
    } else {
        // A controller whose window is closing is let go.
        controller = std::shared_ptr<UpdatesWindow>(new UpdatesWindow(std::move(session)));
        // show has to wait until the shared pointer exists: inside the constructor weak_from_this
        // would still be empty, and the callbacks would do nothing.
        controller->show();
    }
    pollerOf(environment()).windowOpened();
}

void UpdatesWindow::show() {
    const std::weak_ptr<UpdatesWindow> weak = weak_from_this();
    const Environment& env = environment();
    LiveUpdatesView view{.onAction =
                         [weak](Action action) {
                             if (const auto self = weak.lock()) self->perform(action);
                         },
                     .poller = &pollerOf(env),
                     .updater = &updaterOf(env)};
    window_ = std::make_unique<platform::ui::Window>(view, platform::ui::Size{width, height}, "Quillbay Updates");
    window_->setFixedSize();
    window_->onClose([weak] {
        if (const auto self = weak.lock()) self->windowWillClose();
    });
    window_->show();
    platform::ui::activateApplication();
    window_->bringToFront();
}

void UpdatesWindow::perform(Action action) {
    const Environment& env = environment();
    Updater& updater = updaterOf(env);
    switch (action) {
    case Action::install:
    case Action::retryInstall: updater.checkForUpdates(); break;
    case Action::retryCheck:
    case Action::checkNow:
    case Action::checkOnce: pollerOf(env).checkNow(); break;
    case Action::turnOn:
        updater.setAutomaticallyChecks(true);
        pollerOf(env).checkNow();
        break;
    case Action::showInFinder:
        // dmg is read only in the manual fallback step, and reveal is tested because calling an
        // empty std::function throws.
        if (updater.step().kind == updates::UpdateInstallStep::Kind::fellBackToManual && env.reveal) env.reveal(updater.step().dmg);
        break;
    case Action::relaunchNow: updater.relaunchNow(); break;
    case Action::retryQuit:
        if (auto* driver = updater.driver(); driver && driver->retryTerminatingApplication) driver->retryTerminatingApplication();
        break;
    case Action::done:
        if (window_) window_->close();
        break;
    }
}

void UpdatesWindow::windowWillClose() {
    // A repeated close event finds window_ empty and must not post a second release.
    if (!window_) return;
    // The window is inside its own close event: it goes with the controller, later.
    closing_ = std::move(window_);
    platform::MainQueue& queue = environment().mainQueue ? *environment().mainQueue : platform::MainQueue::shared();
    queue.post([weak = weak_from_this()] {
        const auto self = weak.lock();
        // If present has built another controller in the meantime, retained() differs and is left
        // alone. Otherwise self keeps this controller alive until the task ends, so its destructor
        // runs with retained() already empty.
        if (self && retained() == self) retained().reset();
    });
}

}  // namespace quillbay
