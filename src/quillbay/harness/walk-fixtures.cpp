/*
 * Builds the in-memory surroundings the onboarding walk runs in, together with the tables of
 * answers it is checked against. Recorder copies are captured by value in the callbacks and share
 * one list, so a call made deep inside a view or a window can be read back by the section that
 * opened it. Pose and Scenario enumerate their combinations and also say what each one should show
 * or record, which ties the strings in primaryAction to the ones open gives the recorder. A
 * section calls open, drives the window, reads the recorder and ends with closeWindow.
 * tourDependencies does the matching job for a real OnboardingWindow, whose progress lands in a
 * QuillDefaults.
 */
#include "quillbay/harness/walk-fixtures.hpp"

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/harness/onboarding-walk.hpp"
#include "quillbay/harness/resting-input.hpp"
#include "quillbay/onboarding/model/onboarding-texts.hpp"

namespace quillbay::harness::OnboardingWalk {

using platform::JsonValue;

namespace {

// How the screen-recording step stands for a pose: the view's own decision.
ScreenRecordingStage stageOf(ScreenRecordingPreview preview, bool awaiting) {
    // The three previews fold into two flags: granted sets the first, askedNotGranted the second,
    // and notAsked leaves both false.
    return ScreenRecordingStage::decide(preview == ScreenRecordingPreview::granted, preview == ScreenRecordingPreview::askedNotGranted,
                                        awaiting);
}

}  // namespace

std::string printed(Access access) {
    switch (access) {
    case Access::notDetermined: return "not-determined";
    case Access::granted: return "granted";
    case Access::denied: return "denied";
    case Access::restricted: return "restricted";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // that checks enum switches can still point out a newly added state.
    return "?";
}

std::string printed(ScreenRecordingPreview preview) {
    switch (preview) {
    case ScreenRecordingPreview::notAsked: return "notAsked";
    case ScreenRecordingPreview::askedNotGranted: return "askedNotGranted";
    case ScreenRecordingPreview::granted: return "granted";
    }
    return "?";
}

// ---- QuillDefaults ------------------------------------------------------------------------

std::optional<JsonValue> QuillDefaults::object(std::string_view key) const {
    // The map's transparent comparison lets find take the string_view as it is, without building a
    // std::string for each lookup.
    if (const auto found = values_.find(key); found != values_.end()) return found->second;
    return std::nullopt;
}

std::optional<bool> QuillDefaults::boolean(std::string_view key) const {
    // A value of another kind reads as absent and is not converted, so a caller's value_or also
    // covers a key stored with the wrong type.
    const auto value = object(key);
    if (!value || value->kind() != JsonValue::Kind::boolean) return std::nullopt;
    return value->asBool();
}

std::optional<std::string> QuillDefaults::string(std::string_view key) const {
    const auto value = object(key);
    if (!value || value->kind() != JsonValue::Kind::string) return std::nullopt;
    return value->asString();
}

void QuillDefaults::set(std::string_view key, JsonValue value) {
    // A null is never stored, which keeps the rule that a key in values_ holds a real value;
    // keys() and the presence checks in the walk rely on it.
    if (value.isNull()) {
        if (const auto found = values_.find(key); found != values_.end()) values_.erase(found);
    } else {
        values_.insert_or_assign(std::string(key), std::move(value));
    }
    // Counted after both branches, so storing a null over a missing key still adds one. Setting a
    // key twice and then removing it leaves writes at 2 and no value.
    auto [count, fresh] = writes_.try_emplace(std::string(key), 0);
    ++count->second;
}

void QuillDefaults::remove(std::string_view key) {
    // The count in writes_ stays, so the walk can still ask how often a key was set after it has
    // been removed.
    if (const auto found = values_.find(key); found != values_.end()) values_.erase(found);
}

int QuillDefaults::writes(std::string_view key) const {
    const auto found = writes_.find(key);
    return found == writes_.end() ? 0 : found->second;
}

std::vector<std::string> QuillDefaults::keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, value] : values_) keys.push_back(key);
    return keys;
}

// ---- Recorder -----------------------------------------------------------------------------

OnboardingView::Effects Recorder::effects(bool refusingLoginRegistration) const {
    // The lambdas hold a copy instead of this, so they stay valid after the Recorder they came
    // from is gone and still append to the same list.
    const Recorder recorder = *this;
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    OnboardingView::Effects effects;
    effects.setLoginItemEnabled = [recorder, flag, refusingLoginRegistration](bool enabled) -> std::optional<program::LoginItem::Failure> {
        recorder.record("setLoginItemEnabled(" + flag(enabled) + ")");
        // Only turning the item on can fail; turning it off succeeds even when registrations are
        // refused. The call is recorded before the refusal, so a refused attempt shows in the list
        // too.
        if (enabled && refusingLoginRegistration) return program::LoginItem::Failure{std::string(refused)};
        return std::nullopt;
    };
    effects.setMenuBarVisible = [recorder, flag](bool visible) { recorder.record("setMenuBarVisible(" + flag(visible) + ")"); };
    effects.revealNotes = [recorder] { recorder.record("revealNotes"); };
    effects.openMicrophoneSettings = [recorder] { recorder.record("openMicrophoneSettings"); };
    effects.openScreenRecordingSettings = [recorder] { recorder.record("openScreenRecordingSettings"); };
    return effects;
}

OnboardingWindow::Dependencies tourDependencies(std::shared_ptr<QuillDefaults> defaults, const Recorder& recorder,
                                                ScreenRecordingPreview screenRecording, bool activates,
                                                std::optional<double> confirmationBeat, std::function<void()> onMicrophoneRequest,
                                                std::function<void()> onScreenRecordingRequest, std::function<void()> onRelaunch) {
    OnboardingWindow::Dependencies dependencies;
    dependencies.defaults = std::move(defaults);
    // The walk's sections look for this same string under the completed-version key, so it has to
    // change together with them.
    dependencies.currentVersion = "onboarding-walk";
    dependencies.hasDudid = [] { return true; };
    // The answers come on the main queue's next turn, as the system's do.
    dependencies.requestMicrophone = [recorder, onMicrophoneRequest](std::function<void()> answered) {
        // The callbacks are optional, and calling an empty std::function would throw.
        if (onMicrophoneRequest) onMicrophoneRequest();
        recorder.record("TCC microphone prompt");
        platform::MainQueue::shared().post(std::move(answered));
    };
    dependencies.screenRecordingGranted = [screenRecording] { return screenRecording == ScreenRecordingPreview::granted; };
    dependencies.requestScreenRecording = [recorder, onScreenRecordingRequest](std::function<void(bool)> answered) {
        if (onScreenRecordingRequest) onScreenRecordingRequest();
        recorder.record("TCC screen recording prompt");
        // The answer is always no, whatever screenRecording says, so a request made during a tour
        // never turns into a grant. Posting it also keeps the answer from running inside the
        // request call itself.
        platform::MainQueue::shared().post([answered = std::move(answered)] { answered(false); });
    };
    dependencies.requestAccessibility = [recorder] { recorder.record("TCC accessibility prompt"); };
    dependencies.relaunch = [recorder, onRelaunch] {
        if (onRelaunch) onRelaunch();
        recorder.record("relaunch");
    };
    // Login registration succeeds by default; a scenario that refuses it replaces these effects
    // before the window is built.
    dependencies.effects = recorder.effects(false);
    // The microphone reads as not determined here whatever the scenario, so a walk that needs
    // another state has to wrap this function.
    dependencies.readings = [screenRecording] { return OnboardingView::Readings{Access::notDetermined, screenRecording, false}; };
    dependencies.activates = activates;
    dependencies.confirmationBeat = confirmationBeat;
    return dependencies;
}

// ---- Pose ---------------------------------------------------------------------------------

const std::vector<Access>& Pose::microphoneStates() {
    // Built on first use and kept for the rest of the program, which is what makes returning a
    // reference sound.
    static const std::vector<Access> states = {Access::notDetermined, Access::granted, Access::denied};
    return states;
}

const std::vector<ScreenRecordingPreview>& Pose::screenRecordingStates() {
    static const std::vector<ScreenRecordingPreview> states = {ScreenRecordingPreview::notAsked,
                                                               ScreenRecordingPreview::askedNotGranted,
                                                               ScreenRecordingPreview::granted};
    return states;
}

std::vector<Pose> Pose::all() {
    std::vector<Pose> poses;
    // Each step takes 3 × 3 × 2 × 4 = 72 poses, with login and notch changing fastest and the step
    // slowest. Adding a state to either list multiplies the total.
    for (const OnboardingStep step : OnboardingStep::allCases())
        for (const Access microphone : microphoneStates())
            for (const ScreenRecordingPreview screen : screenRecordingStates())
                for (const bool awaiting : {false, true})
                    for (const auto& [loginFailure, hasDudid] : {std::pair{false, true}, {false, false}, {true, true}, {true, false}})
                        poses.push_back({step, microphone, screen, loginFailure, hasDudid, awaiting});
    return poses;
}

std::string Pose::description() const {
    // The widths add up to 67 (16 + 15 + 16 + 6 + 8 + 6), so a change to one of them moves the
    // columns of each row built on this prefix.
    return pad(std::string(step.rawValue()), 16) + pad(printed(microphone), 15) + pad(printed(screenRecording), 16) +
           pad(awaiting ? "yes" : "no", 6) + pad(loginFailure ? "failed" : "ok", 8) + pad(hasDudid ? "yes" : "no", 6);
}

std::string Pose::fileName() const {
    // Every field of the pose goes into the name, so two different poses never share a file.
    return std::string(step.rawValue()) + "_mic-" + printed(microphone) + "_sr-" + printed(screenRecording) + "_" +
           (awaiting ? "waiting" : "not-waiting") + "_" + (loginFailure ? "login-failed" : "login-ok") + "_" +
           (hasDudid ? "dudid" : "no-notch");
}

// The strings returned here have to match, letter for letter, the ones open passes to records,
// because the keyboard section looks for an equal entry in the recorder.
std::string Pose::primaryAction() const {
    switch (step.value()) {
    case OnboardingStep::welcome: return "advance";
    case OnboardingStep::microphone:
        if (microphone == Access::notDetermined) return "grant microphone";
        // Once the system has an answer, only granted moves on. Denied and restricted both lead to
        // the settings.
        return microphone == Access::granted ? "advance" : "openMicrophoneSettings";
    case OnboardingStep::screenRecording:
        // The stage comes from the same decision the view uses, so the expectation follows the
        // view if the rule for waiting or asking changes.
        switch (stageOf(screenRecording, awaiting).value()) {
        case ScreenRecordingStage::granted:
        case ScreenRecordingStage::confirmed: return "advance";
        case ScreenRecordingStage::waiting: return "reopen";
        case ScreenRecordingStage::remedy: return "grant screen recording";
        case ScreenRecordingStage::ask: return "grant screen recording";
        }
        // Leaves the outer switch for the final "?"; without it an unmatched stage would run on
        // into the dictation case.
        break;
    case OnboardingStep::dictation: return "grant accessibility";
    case OnboardingStep::preferences: return "advance";
    case OnboardingStep::handOff: return "finish";
    }
    return "?";
}

// The order is also the Tab order that the keyboard section compares against. On steps with a
// single primary button that button comes first, so wrapping around with Tab lands on it; on
// preferences the login switch comes first instead.
std::vector<std::string> Pose::expectedControls() const {
    switch (step.value()) {
    case OnboardingStep::welcome: return {"Continue"};
    case OnboardingStep::microphone:
        if (microphone == Access::notDetermined) return {"Allow microphone", "Skip"};
        if (microphone == Access::granted) return {"Continue"};
        return {"Open Settings", "Skip"};
    case OnboardingStep::screenRecording:
        switch (stageOf(screenRecording, awaiting).value()) {
        case ScreenRecordingStage::granted:
        case ScreenRecordingStage::confirmed: return {"Continue"};
        case ScreenRecordingStage::waiting: return {"Reopen now", "Skip"};
        case ScreenRecordingStage::remedy: return {onboarding::texts::tryAgain, "Skip"};
        case ScreenRecordingStage::ask: return {"Allow screen recording", "Skip"};
        }
        break;
    case OnboardingStep::dictation: return {"Turn on", "Not now"};
    case OnboardingStep::preferences: return {"Open Quillbay at login", "Show in the menu bar", "Reveal", "Continue"};
    case OnboardingStep::handOff: return {"Start using it"};
    }
    return {};
}

// ---- Scenario -----------------------------------------------------------------------------

std::vector<Scenario> Scenario::all() {
    std::vector<Scenario> scenarios;
    // Two outside answers with three states each and four pairs of login and notch give 3 × 3 × 4
    // = 36, in the order the rows are printed.
    for (const Access microphone : Pose::microphoneStates())
        for (const ScreenRecordingPreview screen : Pose::screenRecordingStates())
            for (const auto& [loginRefused, hasDudid] : {std::pair{false, true}, {false, false}, {true, true}, {true, false}})
                scenarios.push_back({microphone, screen, loginRefused, hasDudid});
    return scenarios;
}

std::string Scenario::description() const {
    return pad(printed(microphone), 15) + pad(printed(screenRecording), 16) + pad(loginRefused ? "refused" : "ok", 8) +
           pad(hasDudid ? "yes" : "no", 6);
}

std::string Scenario::advancingControl(OnboardingStep step) const {
    switch (step.value()) {
    case OnboardingStep::welcome: return "Continue";
    // A state that is not granted is passed with Skip, so the walk moves on without raising a
    // prompt or opening the settings. Denied and notDetermined are treated alike.
    case OnboardingStep::microphone: return microphone == Access::granted ? "Continue" : "Skip";
    case OnboardingStep::screenRecording: return screenRecording == ScreenRecordingPreview::granted ? "Continue" : "Skip";
    case OnboardingStep::dictation: return "Not now";
    case OnboardingStep::preferences: return "Continue";
    case OnboardingStep::handOff: return "Start using it";
    }
    return "?";
}

// ---- Stored -------------------------------------------------------------------------------

Stored::Stored(const platform::DefaultsStore& defaults)
    : inProgress(defaults.boolean(OnboardingWindow::inProgressKey).value_or(false)),
      step(defaults.string(OnboardingWindow::stepKey)),
      awaiting(defaults.boolean(OnboardingWindow::awaitingKey).value_or(false)) {}

std::string Stored::description() const {
    // A step that was never stored prints as none, which keeps it apart from any stored text.
    return std::string("in progress ") + (inProgress ? "true" : "false") + ", step " + step.value_or("none") + ", waiting " +
           (awaiting ? "true" : "false");
}

// ---- the pose window ----------------------------------------------------------------------

PoseWindow open(const Pose& pose, bool activating, const PosePresenter& present) {
    Recorder recorder;
    // Each callback keeps the bare pointer it is given, so the names must be string literals or
    // otherwise outlive the view.
    const auto records = [recorder](const char* call) { return [recorder, call] { recorder.record(call); }; };
    OnboardingView view;
    view.step = pose.step;
    view.hasDudid = pose.hasDudid;
    view.awaitingScreenRecording = pose.awaiting;
    view.onAdvance = records("advance");
    view.onGrantMicrophone = records("grant microphone");
    view.onOpenMicrophoneSettings = records("openMicrophoneSettings");
    view.onGrantScreenRecording = records("grant screen recording");
    view.onOpenScreenRecordingSettings = records("openScreenRecordingSettings");
    view.onReopen = records("reopen");
    view.onGrantAccessibility = records("grant accessibility");
    view.onFinish = records("finish");
    view.readings = {pose.microphone, pose.screenRecording, false};
    // A failure is reached as a user reaches it: Continue pressed while the login item
    // refuses, which turns the login switch off and shows the remedy. The switch shows on
    // the preferences step alone, and so does the failure.
    const bool failing = pose.loginFailure && pose.step == OnboardingStep::preferences;
    // Set before the window exists because the view is handed over by value below; a later change
    // to this local would not be relied on to reach it.
    view.effects = recorder.effects(failing);
    auto window = std::make_unique<platform::ui::Window>(
        present ? present(pose, view) : platform::ui::View(view),
        platform::ui::Size{OnboardingWindow::contentWidth, OnboardingWindow::contentHeight}, "");
    window->setFixedSize();
    window->centre();
    window->show(activating);
    if (failing) {
        // Only the press can bring up the failure, since the view has no field here that poses it
        // directly.
        pressOn(window->host(), "Continue");
        // Drops what that preparing press recorded, so the caller starts from an empty list and
        // cannot take it for a press of its own.
        recorder.clear();
    }
    // Taken while window still owns the object, before the pointer is moved into the result.
    AXElement host = AXElement::hostOf(*window);
    return {std::move(window), std::move(host), recorder};
}

void closeWindow(std::unique_ptr<platform::ui::Window>& window) {
    // An empty pointer is accepted, so closing the same holder twice does nothing the second time.
    if (!window) return;
    // Cleared first so that close does not run a handler left on the window.
    window->onClose(nullptr);
    window->close();
    window.reset();
}

}  // namespace quillbay::harness::OnboardingWalk
