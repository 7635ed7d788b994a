/*
 * Owns the single Use-with-AI window and carries out the decisions its view sends. present()
 * either restarts the model of the open window or builds a model, a controller and a window; from
 * then on each action arrives in perform(), which moves the model to another step, starts a copy
 * or calls a hook of AskAI::environment(). Copies report back through a callback that checks their
 * turn. The controller lives in a static pointer until its window closes, and is released by a
 * later task on the queue.
 */
#include "quillbay/ai/view/use-with-ai-window.hpp"

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/ai/model/ai-choice.hpp"
#include "quillbay/ai/model/ask-ai-activity.hpp"
#include "quillbay/ai/model/installed-ai-apps.hpp"

namespace quillbay {

using Action = UseWithAIView::Action;
using Step = UseWithAIModel::Step;
using Result = UseWithAIModel::Result;

namespace {

// The owning reference that keeps the controller alive; the callbacks in this file hold weak ones.
// Returned by reference so that present() can replace it and the close can reset it.
std::shared_ptr<UseWithAIWindow>& retained() {
    static std::shared_ptr<UseWithAIWindow> controller;
    return controller;
}

}  // namespace

// Null stands for InstalledAIApps::shared(). The pointer is not owned, and new models get their
// sources from it, so an object set here has to outlive them.
InstalledAIApps*& UseWithAIWindow::installedApps() {
    static InstalledAIApps* apps = nullptr;
    return apps;
}

// Null before the first present() and after the release. Between a close and that release it still
// gives the controller, whose window_ is already null.
std::shared_ptr<UseWithAIWindow> UseWithAIWindow::live() { return retained(); }

// The window is made in show() and not here, because weak_from_this() is empty until a shared_ptr
// owns the object.
UseWithAIWindow::UseWithAIWindow(std::shared_ptr<UseWithAIModel> model) : model_(std::move(model)) {}

UseWithAIWindow::~UseWithAIWindow() {
    // Takes the handler off whichever window is left, so that destroying it calls nothing in a
    // controller that is going away.
    for (auto* window : {window_.get(), closing_.get()})
        if (window) window->onClose(nullptr);
}

void UseWithAIWindow::present(std::optional<AIScope> scope) {
    InstalledAIApps& apps = installedApps() ? *installedApps() : InstalledAIApps::shared();
    apps.refresh(InstalledAIApps::Priority::userInitiated);
    auto& controller = retained();
    if (controller && controller->window_) {
        UseWithAIModel& model = *controller->model_;
        // A call without a scope keeps the one the open window already has.
        model.restart(scope ? scope : model.scope());
        controller->bringForward();
        return;
    }
    // A controller whose window is closing is let go.
    controller = std::shared_ptr<UseWithAIWindow>(new UseWithAIWindow(std::make_shared<UseWithAIModel>(std::move(scope), UseWithAISources::live(&apps))));
    controller->show();
}

void UseWithAIWindow::show() {
    // The controller owns the window, the window its view and the view this callback; a strong
    // reference would close that circle and nothing in it would be freed.
    const std::weak_ptr<UseWithAIWindow> weak = weak_from_this();
    UseWithAIView view{model_, [weak](const Action& action) {
                           if (const auto self = weak.lock()) self->perform(action);
                       }};
    window_ = std::make_unique<platform::ui::Window>(view, platform::ui::Size{width, height}, "Use with AI");
    window_->setFixedSize();
    window_->centre();
    window_->onClose([weak] {
        if (const auto self = weak.lock()) self->windowWillClose();
    });
    bringForward();
}

void UseWithAIWindow::bringForward() {
    if (!window_) return;
    if (AskAI::environment().windowActivates) {
        platform::ui::activateApplication();
        window_->show(true);
        window_->bringToFront();
    } else {
        window_->show(false);
    }
}

void UseWithAIWindow::perform(const Action& action) {
    UseWithAIModel& model = *model_;
    const AskAI::Environment& environment = AskAI::environment();
    switch (action.kind) {
    case Action::Kind::chooseApp:
        for (const AIApp& app : model.catalogue()) {
            if (app.id != action.id) continue;
            // An app with one mode skips the question. Any other count, zero included, goes to the
            // mode step, and an unknown id does nothing.
            if (app.modes.size() == 1) choose(app.modes.front());
            else model.setStep(Step::chooseMode(app.id));
            return;
        }
        return;
    case Action::Kind::chooseMode:
        if (const auto found = AskAI::lookup(action.id, model.catalogue())) choose(AIMode(found->mode));
        return;
    case Action::Kind::back:
    case Action::Kind::change: model.setStep(Step::chooseApp()); return;
    case Action::Kind::copyAgain:
        // The button is disabled meanwhile; a key must not start a second copy either.
        if (model.result().kind != Result::Kind::working) copyForScope();
        return;
    case Action::Kind::showInFinder:
        // The environment's hooks may be unset; the action then does nothing, here and in the
        // cases below.
        if (environment.reveal) environment.reveal(target());
        return;
    case Action::Kind::openInApp:
        if (const InstalledAIApp* app = installedAppOfStep(); app && environment.openFolder) environment.openFolder(target(), app->url);
        return;
    case Action::Kind::openApp:
        if (const InstalledAIApp* app = installedAppOfStep(); app && environment.openApp) environment.openApp(app->url);
        return;
    case Action::Kind::fullGuide: {
        // Stays empty outside the steps step, and guideURL() is then asked without a mode.
        std::optional<AIMode> mode;
        if (model.step().kind == Step::Kind::steps)
            if (const auto found = AskAI::lookup(model.step().id, model.catalogue())) mode = found->mode;
        if (environment.openURL) environment.openURL(AskAI::guideURL(mode));
        return;
    }
    case Action::Kind::done:
        if (window_) window_->close();
        return;
    }
}

// The step has to be set before the copy starts: copyForScope() reads the mode from it and would
// otherwise find none and report no result.
void UseWithAIWindow::choose(const AIMode& mode) {
    AskAI::environment().defaults->setString(AIChoice::modeKey, mode.id);
    AIChoice::shared().setModeID(mode.id);
    model_->setStep(Step::steps(mode.id));
    copyForScope();
}

void UseWithAIWindow::copyForScope() {
    UseWithAIModel& model = *model_;
    const auto& scope = model.scope();
    const auto found = model.step().kind == Step::Kind::steps ? AskAI::lookup(model.step().id, model.catalogue()) : std::nullopt;
    // A window opened without a scope only records the choice.
    if (!scope || !found) {
        model.setResult(Result::none());
        return;
    }
    // Set before the copy starts, so an outcome delivered at once is not overwritten by the
    // working state.
    model.setResult(Result::working());
    const std::int64_t turn = model.beginTurn();
    AskAIActivity::shared().perform(*scope, found->mode, /*revealing=*/false,
                                    [weak = weak_from_this(), turn](AskAI::Outcome outcome) {
                                        const auto self = weak.lock();
                                        // Drops an outcome that has been overtaken. If one copy
                                        // began in turn 3 and another has since begun turn 4, the
                                        // first one's answer no longer matches and leaves the
                                        // newer result alone.
                                        if (!self || self->model_->turn() != turn) return;
                                        if (auto* copied = std::get_if<AskAI::Copied>(&outcome))
                                            self->model_->setResult(Result::copied(std::move(*copied)));
                                        else if (auto* refused = std::get_if<AskAI::NotReady>(&outcome))
                                            self->model_->setResult(Result::notReady(refused->reason));
                                        else
                                            self->model_->setResult(Result::none());
                                    });
}

// The copied item if there is one, otherwise the root of the store.
std::filesystem::path UseWithAIWindow::target() const {
    if (auto copied = model_->copiedTarget()) return *copied;
    return model_->storeRoot();
}

// Null outside the steps step and when the app is not installed. The pointer leads into the
// model's installed map, so use it at once and do not keep it.
const InstalledAIApp* UseWithAIWindow::installedAppOfStep() const {
    const UseWithAIModel& model = *model_;
    if (model.step().kind != Step::Kind::steps) return nullptr;
    const auto found = AskAI::lookup(model.step().id, model.catalogue());
    if (!found) return nullptr;
    const auto& installed = model.installed();
    const auto entry = installed.find(found->app.id);
    return entry == installed.end() ? nullptr : &entry->second;
}

void UseWithAIWindow::windowWillClose() {
    // Moving window_ away makes a second call return here, and makes present() build a new
    // controller instead of reviving this one.
    if (!window_) return;
    // The window is inside its own close event: it goes with the controller, later.
    closing_ = std::move(window_);
    AskAI::environment().queue().post([weak = weak_from_this()] {
        const auto self = weak.lock();
        // If present() has put a new controller in place before this task runs, the comparison
        // keeps that one from being dropped. The local self holds the old controller until the
        // task ends.
        if (self && retained() == self) retained().reset();
    });
}

}  // namespace quillbay
