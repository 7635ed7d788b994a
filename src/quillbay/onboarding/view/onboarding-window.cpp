/*
 * Runs the walk-through window: one shared controller holds the current step, stores progress in
 * the user defaults and rebuilds the content after a change of step or permission. presentIfNeeded
 * or presentFromStart creates it and calls show; the view's callbacks then arrive as advance, the
 * grant methods, reopen or finish. Trips to a system prompt set sentAway_, and the return leads
 * through returnedFromPrompt to a rebuild and perhaps a timed move onwards. Once finish or
 * windowWillClose has set isOver_, late callbacks do nothing. The callbacks hold the controller
 * weakly, so the static pointer keeps it alive between events.
 */
#include "quillbay/onboarding/view/onboarding-window.hpp"

#include <thread>

#include "platform/accessibility/screen-reader.hpp"
#include "quillbay/program/input-trust.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/design/dudid-geometry.hpp"
#include "quillbay/program/preference-flags.hpp"

namespace quillbay {

namespace {

// The one open controller, and the finish action of the launch's walk-through.
std::shared_ptr<OnboardingWindow>& retained() {
    // Callers assign through the returned reference, so this one variable decides which controller
    // lives.
    static std::shared_ptr<OnboardingWindow> held;
    return held;
}

std::function<void()>& handOff() {
    static std::function<void()> held;
    return held;
}

// Seconds between seeing the screen-recording grant and moving on without a press.
constexpr double liveConfirmationBeat = 2.0;

}  // namespace

OnboardingWindow::Dependencies OnboardingWindow::Dependencies::live() {
    Dependencies live;
    live.defaults = platform::UserDefaults::standard();
    live.currentVersion = AppIdentityHeader::bundleShortVersion().value_or("0");
    live.hasDudid = [] {
        // With no preferred screen the answer is false and the geometry is not asked.
        const auto screen = DudidGeometry::preferredScreen();
        return screen && DudidGeometry::of(*screen).hasDudid();
    };
    live.requestMicrophone = [](std::function<void()> answered) {
        // The sound server's answer may take a while; the window stays live meanwhile.
        std::thread([answered = std::move(answered)] {
            // The request blocks a detached thread, and the answer is posted to the main queue, so
            // the controller is not touched from the worker. Nobody joins the thread: the answer
            // can come after the window has gone, and the receiver must check for that.
            Permissions::requestMicrophone();
            platform::MainQueue::shared().post(answered);
        }).detach();
    };
    live.screenRecordingGranted = [] { return Permissions::screenRecordingHeld(); };
    live.requestScreenRecording = [](std::function<void(bool)> answered) {
        // Recorded before the system is asked: a request dismissed without an answer still counts.
        Permissions::setScreenRecordingJustPrompted();
        platform::UserDefaults::standard()->setBool(Permissions::askedKey, true);
        std::thread([answered = std::move(answered)] {
            const bool granted = Permissions::askForScreenRecording();
            platform::MainQueue::shared().post([answered, granted] { answered(granted); });
        }).detach();
    };
    // Linux has no accessibility trust to grant: the answer is whether the keys and the
    // paste reach the X server.
    live.requestAccessibility = [] {};
    live.accessibilityTrusted = program::Trust::live;
    live.relaunch = [] { relaunchApp(); };
    live.effects = OnboardingView::Effects::live();
    live.activates = true;
    // A screen reader needs time to read the confirmation: it waits for Continue.
    if (!platform::screenReaderEnabled()) live.confirmationBeat = liveConfirmationBeat;
    return live;
}

OnboardingWindow::OnboardingWindow(OnboardingStep step, bool awaitingScreenRecording, Dependencies dependencies,
                                   std::function<void()> onFinish)
    : step_(step), awaitingScreenRecording_(awaitingScreenRecording), dependencies_(std::move(dependencies)),
      onFinish_(std::move(onFinish)) {}

OnboardingWindow::~OnboardingWindow() {
    // The window member is destroyed after this body, so the handler comes off while the
    // controller's members still exist.
    if (window_) window_->onClose(nullptr);
}

std::shared_ptr<OnboardingWindow> OnboardingWindow::open() { return retained(); }

std::function<void()> OnboardingWindow::launchFinish() { return handOff(); }
void OnboardingWindow::setLaunchFinish(std::function<void()> finish) { handOff() = std::move(finish); }

// Returns true when a walk-through is open afterwards, new or already there, and false when the
// plan finds none due. dependencies.defaults must not be null, as it is dereferenced straight
// away.
bool OnboardingWindow::presentIfNeeded(Dependencies dependencies, std::function<void()> onFinish) {
    // Kept before the plan is known, so presentFromStart() without arguments can use the launch's
    // finish action even after this call has returned false.
    handOff() = onFinish;
    const auto& defaults = *dependencies.defaults;
    std::optional<OnboardingStep> storedStep;
    if (const auto name = defaults.string(stepKey)) storedStep = OnboardingStep::fromStored(*name);
    const auto plan = OnboardingPlan::resume(defaults.string(completedVersionKey), dependencies.currentVersion, storedStep,
                                             defaults.boolean(inProgressKey).value_or(false));
    if (!plan) return false;
    // A controller with an empty window_ is already torn down and waiting for release, so it is
    // replaced instead of brought forward. When one is open, the dependencies and onFinish passed
    // here are not used by it.
    if (const auto& current = retained(); current && current->window_) {
        current->front();
        return true;
    }
    const bool awaiting = OnboardingPlan::awaitsScreenRecording(*plan, defaults.boolean(awaitingKey).value_or(false));
    retained() = std::make_shared<OnboardingWindow>(*plan, awaiting, std::move(dependencies), std::move(onFinish));
    // show relies on weak_from_this, which works once a shared_ptr owns the controller; it could
    // not run from the constructor.
    retained()->show();
    return true;
}

// Stored progress is not read here, and show overwrites it with the welcome step through
// persistProgress.
void OnboardingWindow::presentFromStart(Dependencies dependencies, std::function<void()> onFinish) {
    if (const auto& current = retained(); current && current->window_) {
        current->front();
        return;
    }
    retained() = std::make_shared<OnboardingWindow>(OnboardingStep::welcome, false, std::move(dependencies),
                                                    std::move(onFinish));
    retained()->show();
}

void OnboardingWindow::presentFromStart() {
    // An empty finish action is replaced by one that does nothing.
    const auto finish = handOff() ? handOff() : [] {};
    presentFromStart(Dependencies::live(), finish);
}

// Takes the window down as the end of the process would: onFinish_ does not run and the stored
// progress stays as last saved, ready for the next presentIfNeeded. The static pointer is emptied
// first, so the controller dies on return unless someone else holds it.
void OnboardingWindow::simulateTermination() {
    const auto controller = std::exchange(retained(), nullptr);
    if (!controller) return;
    controller->cancelConfirmation();
    controller->stopObserving();
    if (auto window = std::move(controller->window_)) {
        // With the handler still attached, close could reach windowWillClose and count as a close
        // by the user.
        window->onClose(nullptr);
        window->close();
    }
}

void OnboardingWindow::front() {
    if (window_) window_->show(dependencies_.activates);
}

// Meant to run once per controller, since a second call would add a second set of observers.
// Progress is saved before the window comes to the front. The last call serves a launch resumed
// after the grant: with the waiting flag restored and the grant held, the confirmation timer
// starts at once.
void OnboardingWindow::show() {
    window_ = std::make_unique<platform::ui::Window>(content(), platform::ui::Size{contentWidth, contentHeight}, "Quillbay");
    window_->setFixedSize();
    window_->centre();
    attachCloseHandler();
    persistProgress();
    dependencies_.defaults->setBool(DudidHoverFlag::key, false);
    startObserving();
    front();
    scheduleConfirmationIfLanded();
}

void OnboardingWindow::attachCloseHandler() {
    if (!window_) return;
    const std::weak_ptr<OnboardingWindow> weak = weak_from_this();
    window_->onClose([weak] {
        if (const auto self = weak.lock()) self->windowWillClose();
    });
}

// Builds a whole new view from the current state. A press that arrives after the controller has
// gone finds the weak pointer expired and does nothing.
OnboardingView OnboardingWindow::content() {
    const std::weak_ptr<OnboardingWindow> weak = weak_from_this();
    const auto bound = [weak](void (OnboardingWindow::*action)()) {
        return [weak, action] {
            if (const auto self = weak.lock()) ((*self).*action)();
        };
    };
    OnboardingView view;
    view.step = step_;
    view.hasDudid = dependencies_.hasDudid ? dependencies_.hasDudid() : false;
    view.awaitingScreenRecording = awaitingScreenRecording_;
    // The step is copied when the view is built. If the microphone view is pressed twice, the
    // first press moves step_ on, while the second still carries microphone and is refused by
    // advance.
    view.onAdvance = [weak, from = step_] {
        if (const auto self = weak.lock()) self->advance(from);
    };
    view.onGrantMicrophone = bound(&OnboardingWindow::grantMicrophone);
    view.onOpenMicrophoneSettings = bound(&OnboardingWindow::openMicrophoneSettings);
    view.onGrantScreenRecording = bound(&OnboardingWindow::grantScreenRecording);
    view.onOpenScreenRecordingSettings = bound(&OnboardingWindow::openScreenRecordingSettings);
    view.onReopen = bound(&OnboardingWindow::reopen);
    view.onGrantAccessibility = bound(&OnboardingWindow::grantAccessibility);
    view.onFinish = bound(&OnboardingWindow::finish);
    view.readings = dependencies_.readings ? dependencies_.readings() : OnboardingView::Readings::live();
    if (dependencies_.accessibilityTrusted) {
        // Asked on the first build and reused by later ones. Without the callback, the value from
        // the readings stands.
        if (!accessibilityTrusted_) accessibilityTrusted_ = dependencies_.accessibilityTrusted();
        view.readings.accessibilityGranted = *accessibilityTrusted_;
    }
    view.effects = dependencies_.effects;
    return view;
}

void OnboardingWindow::rebuild() {
    if (window_) window_->host().setRoot(content());
}

// presentIfNeeded reads these same three keys and finish removes them, so a key added here needs
// its counterpart in both.
void OnboardingWindow::persistProgress() {
    auto& defaults = *dependencies_.defaults;
    defaults.setBool(inProgressKey, true);
    defaults.setString(stepKey, std::string(step_.stored()));
    defaults.setBool(awaitingKey, awaitingScreenRecording_);
}

void OnboardingWindow::startObserving() {
    const std::weak_ptr<OnboardingWindow> weak = weak_from_this();
    observers_.push_back(platform::ui::observeApplication(platform::ui::ApplicationSignal::becameActive, [weak] {
        // sentAway_ limits this to activations that follow a prompt or a settings visit; ordinary
        // switching between windows does not rebuild the view.
        if (const auto self = weak.lock(); self && self->sentAway_) self->returnedFromPrompt(false);
    }));
    observers_.push_back(platform::ui::observeApplication(platform::ui::ApplicationSignal::aboutToQuit, [weak] {
        // This strong pointer keeps the controller alive while simulateTermination empties the
        // static one.
        const auto self = weak.lock();
        if (!self) return;
        self->prepareForTermination();
        // The window goes with the event loop, not with the process's static objects,
        // which outlive the application object it needs.
        if (retained() == self) simulateTermination();
    }));
}

void OnboardingWindow::stopObserving() { observers_.clear(); }

void OnboardingWindow::cancelConfirmation() {
    if (confirmation_) confirmation_->invalidate();
    // Clearing the pointer matters as well as stopping the timer: scheduleConfirmationIfLanded
    // will not start another while confirmation_ is set.
    confirmation_.reset();
}

void OnboardingWindow::advance(OnboardingStep from) {
    // A press reaching a view of an earlier step, or a second press, is stale.
    if (isOver_ || from != step_) return;
    const auto next = step_.next();
    // A step without a successor is the last one, so advancing from it finishes the walk-through.
    if (!next) return finish();
    // The timer and the waiting flag belong to the step being left. Both are cleared before
    // persistProgress, so the new step is not stored as waiting.
    cancelConfirmation();
    step_ = *next;
    awaitingScreenRecording_ = false;
    persistProgress();
    rebuild();
}

void OnboardingWindow::grantMicrophone() {
    if (isOver_) return;
    // Set before the request, so an activation that comes ahead of the answer already refreshes
    // the view.
    sentAway_ = true;
    const std::weak_ptr<OnboardingWindow> weak = weak_from_this();
    // The sound server's answer may leave the window behind others: it comes forward again.
    dependencies_.requestMicrophone([weak] {
        if (const auto self = weak.lock()) self->returnedFromPrompt(true);
    });
}

void OnboardingWindow::openMicrophoneSettings() {
    if (isOver_) return;
    sentAway_ = true;
    dependencies_.effects.openMicrophoneSettings();
}

// Waiting from now on, and on disk before the system may quit the application for the grant.
void OnboardingWindow::sendToScreenRecording() {
    awaitingScreenRecording_ = true;
    sentAway_ = true;
    persistProgress();
    dependencies_.defaults->synchronize();
    rebuild();
}

void OnboardingWindow::grantScreenRecording() {
    if (isOver_ || step_ != OnboardingStep::screenRecording) return;
    sendToScreenRecording();
    const std::weak_ptr<OnboardingWindow> weak = weak_from_this();
    dependencies_.requestScreenRecording([weak](bool granted) {
        const auto self = weak.lock();
        // The answer may come after the user has moved on or closed the window; it counts while
        // the step is still waiting.
        if (!granted || !self || self->isOver_ || !self->awaitingScreenRecording_) return;
        // Granted, but usable only by a process started after the grant.
        if (self->dependencies_.screenRecordingGranted() || self->isOver_) return;
        // Saves progress and removes the close handler before the relaunch. If relaunch returns
        // with the process still running, the call after it puts the window back in working order.
        self->prepareForTermination();
        self->dependencies_.relaunch();
        self->restoreAfterQuitDidNotHappen();
    });
}

void OnboardingWindow::openScreenRecordingSettings() {
    if (isOver_ || step_ != OnboardingStep::screenRecording) return;
    sendToScreenRecording();
    dependencies_.effects.openScreenRecordingSettings();
}

void OnboardingWindow::reopen() {
    if (isOver_) return;
    prepareForTermination();
    dependencies_.relaunch();
    restoreAfterQuitDidNotHappen();
}

// Undoes prepareForTermination, which took off the close handler and cancelled the timer. Without
// the handler, a later close by the user would not reach windowWillClose. An empty window_ means
// the quit has already taken the window down.
void OnboardingWindow::restoreAfterQuitDidNotHappen() {
    if (isOver_ || !window_) return;
    attachCloseHandler();
    scheduleConfirmationIfLanded();
}

void OnboardingWindow::grantAccessibility() {
    if (isOver_ || step_ != OnboardingStep::dictation) return;
    sentAway_ = true;
    dependencies_.requestAccessibility();
    // Asking for dictation's permission also switches dictation on.
    dependencies_.defaults->setBool(DictationEnabled::key, true);
    rebuild();
}

void OnboardingWindow::returnedFromPrompt(bool activating) {
    if (isOver_ || !window_) return;
    // While waiting for the screen-recording grant every later activation looks again.
    sentAway_ = step_ == OnboardingStep::screenRecording && awaitingScreenRecording_;
    // Rebuilt before the window is shown, so it appears with freshly read permissions.
    rebuild();
    if (activating) front();
    else window_->show(true);
    scheduleConfirmationIfLanded();
}

// Starts the timed move when the screen-recording step is waiting and the grant is held. With a
// beat of 2.0, advance runs two seconds later; with no beat, the step stays until it is pressed.
// The check on confirmation_ keeps repeated activations from restarting the wait.
void OnboardingWindow::scheduleConfirmationIfLanded() {
    if (isOver_ || confirmation_ || step_ != OnboardingStep::screenRecording || !awaitingScreenRecording_) return;
    if (!dependencies_.screenRecordingGranted() || !dependencies_.confirmationBeat) return;
    confirmation_ = std::make_unique<platform::MainQueueTimer>(platform::MainQueue::shared(), dependencies_.scheduler);
    const std::weak_ptr<OnboardingWindow> weak = weak_from_this();
    confirmation_->scheduleOnce(platform::Scheduler::seconds(*dependencies_.confirmationBeat), [weak] {
        const auto self = weak.lock();
        if (!self) return;
        // Released on the next turn: this runs inside the timer.
        platform::MainQueue::shared().post([timer = std::shared_ptr(std::move(self->confirmation_))] {});
        // confirmation_ has been moved out above, so the cancelConfirmation inside advance does
        // not touch the timer that is running this callback.
        self->advance(OnboardingStep::screenRecording);
    });
}

// isOver_ stays false, because the quit may not happen and the controller must then go on working.
void OnboardingWindow::prepareForTermination() {
    if (isOver_) return;
    cancelConfirmation();
    persistProgress();
    dependencies_.defaults->synchronize();
    // The window's close at the end of the process is no close by the user.
    if (window_) window_->onClose(nullptr);
}

void OnboardingWindow::windowWillClose() {
    if (!window_ || isOver_) return;
    // Closing the last step counts as finishing.
    if (step_ == OnboardingStep::handOff) return finish();
    isOver_ = true;
    // On an earlier step the progress stays stored and marked as in progress, for presentIfNeeded
    // to read at a later launch. tearDown still calls onFinish_, so closing early also hands
    // control back.
    persistProgress();
    tearDown();
}

void OnboardingWindow::finish() {
    if (isOver_) return;
    isOver_ = true;
    auto& defaults = *dependencies_.defaults;
    // presentIfNeeded passes this version to OnboardingPlan::resume together with the running one.
    // With the other three keys removed, there is no stored step left to resume.
    defaults.setString(completedVersionKey, dependencies_.currentVersion);
    defaults.remove(stepKey);
    defaults.remove(awaitingKey);
    defaults.remove(inProgressKey);
    tearDown();
}

void OnboardingWindow::tearDown() {
    cancelConfirmation();
    stopObserving();
    // Moved to a local first, so window_ is already empty while close runs and the checks on it
    // see the window as gone.
    if (auto window = std::move(window_)) {
        window->onClose(nullptr);
        window->close();
        // Released on the next turn: this may run inside the window's own close.
        platform::MainQueue::shared().post([held = std::shared_ptr(std::move(window))] {});
    }
    // The controller outlives this call; it lets go of itself on the next turn.
    platform::MainQueue::shared().post([self = shared_from_this()] {
        // onFinish_ runs before this posted call. If it opens another walk-through, the static
        // pointer holds a different controller by now, and that one must stay.
        if (retained() == self) retained().reset();
    });
    // Comes last, with window_ already empty, so a finish action that presents again gets a new
    // controller instead of bringing this one forward.
    if (onFinish_) onFinish_();
}

}  // namespace quillbay
