// The tour drivers (the real tour opened as the application opens it, pressed forward,
// checked after a relaunch), section 5 (the Welcome Tour replay) and section 6 (the tour
// ended without a word at every step and launched again, and four special scenarios).

#include <chrono>

#include <fmt/format.h>

#include "platform/host/x11-display.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/harness/walk-sections.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "quillbay/onboarding/model/onboarding-texts.hpp"

namespace quillbay::harness::OnboardingWalk {

using platform::ui::Window;
using Clock = std::chrono::steady_clock;

namespace {

const std::string waitingSentence = onboarding::texts::screenWaiting;
const std::string confirmation = "Screen Recording is on";
// openTour() records this version before a replay, and the scenarios compare with it afterwards to
// prove that a replay leaves the earlier completion alone.
const std::string replayedVersion = "0.4.2";
const std::string untouched = "the tour did not open the way the app opens it";
// Where a confirmed grant moves the tour on to: the step after screen recording, so that a
// relaunch for the grant skips none of the tour.
const OnboardingStep afterGrant = *OnboardingStep(OnboardingStep::screenRecording).next();

// Names the button that moves a step on without asking the system for anything: the two permission
// steps are skipped, not allowed, so walking forward leaves the recorder free of prompts that a
// scenario later looks for.
std::string forwardButton(OnboardingStep step) {
    switch (step.value()) {
    case OnboardingStep::microphone:
    case OnboardingStep::screenRecording: return "Skip";
    case OnboardingStep::dictation: return "Not now";
    default: return "Continue";
    }
}

// False covers both a control that is not there and one that refused the press; callers report the
// two alike.
bool pressControl(const AXElement& content, const std::string& label) {
    const auto control = content.find(label, AXElement::interactiveRoles());
    return control && control->press();
}

// No role filter here, unlike pressControl(): the text may sit on an element of any role.
bool shows(const AXElement& content, const std::string& text) { return content.find(text).has_value(); }

// Pumps the event loop between looks, so the window can go on drawing while this waits, and
// returns false once the timeout has run out.
bool waitFor(const AXElement& content, const std::string& text, double timeout) {
    return pumpUntil([&] { return shows(content, text); }, timeout);
}

// The dependencies of a launch over defaults, with the hooks' say last.
OnboardingWindow::Dependencies launchDependencies(const std::shared_ptr<QuillDefaults>& defaults, const Recorder& recorder,
                                                  ScreenRecordingPreview preview, bool activates, std::optional<double> beat,
                                                  const Hooks& hooks, std::function<void()> onMicrophoneRequest = {},
                                                  std::function<void()> onScreenRecordingRequest = {},
                                                  std::function<void()> onRelaunch = {}) {
    auto dependencies = tourDependencies(defaults, recorder, preview, activates, beat, std::move(onMicrophoneRequest),
                                         std::move(onScreenRecordingRequest), std::move(onRelaunch));
    // The hook runs after the set is complete, so whatever it changes is what the tour gets.
    if (hooks.dependencies) hooks.dependencies(dependencies);
    return dependencies;
}

// Ends the open tour as a process exit would, without the window being closed by the user, then
// pumps briefly so that work left pending runs before the next launch. The early returns below
// call it as well, so that a failed scenario leaves no tour to the next.
void terminate() {
    OnboardingWindow::simulateTermination();
    pump(0.05);
}

// Tells a completion that was not recorded apart from one recorded as an empty text.
std::string completionText(const std::optional<std::string>& value) { return value ? *value : "absent"; }

// What a relaunched tour that waits for the screen-recording grant must show, and how its
// absences are told.
struct WaitingRelaunch {
    std::string launch;  // "the next launch", …
    // Compared as an exact text once the step, its controls and the window's place in front have
    // been checked.
    std::string text;  // what the tour shows of the grant
    // The whole failure message for a missing text, added as it stands without the launch's name
    // in front.
    std::string textMissing;
};

// The launch after a scenario's first: the tour reopened at the screen-recording step,
// still waiting, under the preview of dependencies; its failures added, the tour ended.
void relaunchWaiting(std::vector<std::string>& failures, const OnboardingWindow::Dependencies& dependencies, std::function<void()> onFinish,
                     const WaitingRelaunch& expected) {
    // With no tour opened there is nothing to inspect or end, so this returns before terminate().
    if (!OnboardingWindow::presentIfNeeded(dependencies, std::move(onFinish))) {
        failures.push_back(expected.launch + " opened no tour");
        return;
    }
    // The expected pose takes its screen-recording state from the dependencies themselves, after
    // the hooks have changed them, so the controls looked for belong to the state the tour is told
    // of.
    const auto preview = dependencies.readings ? dependencies.readings().screenRecording : ScreenRecordingPreview::notAsked;
    const auto resumed = checkResumed(OnboardingStep::screenRecording,
                                      Pose{OnboardingStep::screenRecording, Access::notDetermined, preview, false, true, true});
    if (!resumed) {
        failures.push_back(expected.launch + " has no tour window");
    } else {
        failures.insert(failures.end(), resumed->failures.begin(), resumed->failures.end());
        if (!shows(resumed->tour.content, expected.text)) failures.push_back(expected.textMissing);
    }
    // Reached whether or not the checks passed, so the relaunched tour does not outlive its
    // scenario.
    terminate();
}

}  // namespace

std::string printed(TourMode mode) { return mode == TourMode::replay ? "replay" : "first run"; }

// Recognises a tour window by what it contains and not by its title: it must be visible and hold
// an element of kind "OnboardingView". The break lists a window once even if several such elements
// are in it.
std::vector<Window*> tourWindows() {
    std::vector<Window*> windows;
    for (Window* window : Window::existing()) {
        if (!window->isVisible()) continue;
        for (const auto& element : window->host().frames())
            if (element.kind == "OnboardingView") {
                windows.push_back(window);
                break;
            }
    }
    return windows;
}

std::optional<Tour> openTour(TourMode mode, QuillDefaults& defaults, OnboardingWindow::Dependencies dependencies,
                             std::function<void()> onFinish) {
    // A replay starts from a finished tour, so the completion is written first and
    // presentIfNeeded() must then decline. If it opens a tour after all, the premise is broken and
    // the result is none. The first run expects the opposite answer from the same call.
    if (mode == TourMode::replay) {
        defaults.setString(OnboardingWindow::completedVersionKey, replayedVersion);
        if (OnboardingWindow::presentIfNeeded(dependencies, onFinish)) return std::nullopt;
        OnboardingWindow::presentFromStart(dependencies, onFinish);
    } else if (!OnboardingWindow::presentIfNeeded(dependencies, onFinish)) {
        return std::nullopt;
    }
    const auto controller = OnboardingWindow::open();
    // None here can leave a tour half open; tourAt() ends it for its callers.
    if (!controller || !controller->window()) return std::nullopt;
    Tour tour{controller, controller->window(), AXElement::hostOf(*controller->window())};
    // The result of this wait is not checked. A tree that stays empty shows up in walkForward(),
    // whose first wait for a title then fails.
    pumpUntil([&] { return !tour.content.children().empty(); }, 3.0);
    return tour;
}

// At each step before the target it waits for the title, presses the button that moves on, and
// waits for the controller to follow. Going to screenRecording presses "Continue" at welcome and
// "Skip" at microphone; going to welcome presses nothing and just checks the title. The waits are
// bounded, so a stuck tour ends in a message.
std::optional<std::string> walkForward(const Tour& tour, OnboardingStep to) {
    for (const OnboardingStep step : OnboardingStep::allCases()) {
        // Stopping before the target leaves its own button unpressed, which is what lets a
        // scenario end the tour at exactly that step.
        if (step.index() >= to.index()) break;
        const std::string title = stepTitle(step);
        // The title comes first because the next press must land on this step's button: "Continue"
        // exists on more than one step, and pressing it while the old step still shows would act
        // on the wrong one.
        if (!waitFor(tour.content, title, 3.0)) return "the window never showed " + inQuotes(title);
        const std::string button = forwardButton(step);
        if (!pressControl(tour.content, button)) return "could not press " + inQuotes(button) + " at " + raw(step);
        // Dereferencing next() is sound here because the loop has stopped before the target, so a
        // later step exists.
        if (!pumpUntil([&] { return tour.controller->step() == *step.next(); }, 2.0))
            return inQuotes(button) + " at " + raw(step) + " did not advance";
    }
    if (!waitFor(tour.content, stepTitle(to), 3.0)) return "the window never showed " + inQuotes(stepTitle(to));
    return std::nullopt;
}

// None means there is no tour window at all. Whatever else is wrong goes into failures next to the
// tour, so callers can add the messages and go on examining the same window.
std::optional<Resumed> checkResumed(OnboardingStep step, const Pose& expecting) {
    const auto controller = OnboardingWindow::open();
    if (!controller || !controller->window()) return std::nullopt;
    Resumed resumed{{controller, controller->window(), AXElement::hostOf(*controller->window())}, {}};
    const Tour& tour = resumed.tour;
    auto& failures = resumed.failures;
    // The controller's step and the window's text are checked apart, since one can be right while
    // the other is not.
    const bool atStep = controller->step() == step;
    if (!atStep) failures.push_back("the controller came back at " + raw(controller->step()));
    // Come back at another step, the window shows that one: one look is enough, and a walk
    // of broken relaunches does not wait out the bound at each.
    if (!waitFor(tour.content, stepTitle(step), atStep ? 3.0 : 0.0))
        failures.push_back("the window does not show " + inQuotes(stepTitle(step)));
    if (!shows(tour.content, stepCounter(step))) failures.push_back("nothing reads " + inQuotes(stepCounter(step)));
    // The labels must belong to interactive elements; the same words in a plain text do not count
    // as the control.
    for (const std::string& label : expecting.expectedControls())
        if (!tour.content.find(label, AXElement::interactiveRoles())) failures.push_back("no " + inQuotes(label));
    // Key, active and frontmost are separate facts and must hold together in one look. A window
    // can be key in its application while another application's window covers it.
    const auto inFront = [&] { return tour.window->isKey() && platform::ui::applicationIsActive() && isFrontmost(*tour.window); };
    if (!pumpUntil(inFront, 3.0)) {
        const auto flag = [](bool value) { return value ? "true" : "false"; };
        // The facts are read again after the wait has run out, so the message tells the state at
        // that moment, along with the application that is in front instead.
        failures.push_back(fmt::format("the window is not frontmost and key [key {}, active {}, frontmost app {}, in front {}]",
                                       flag(tour.window->isKey()), flag(platform::ui::applicationIsActive()),
                                       platform::x11ActiveWindowClass().value_or("?"), flag(isFrontmost(*tour.window))));
    }
    return resumed;
}

// Plays four scenarios on one tour, in order: open it, ask for it again, look at the glow flag,
// close it part way. They share the defaults, the window and the hand-off count, so a later one
// depends on what the earlier ones left.
SectionResult welcomeTour(const Hooks& hooks) {
    say("");
    say("== 5. Welcome Tour… ==");
    auto defaults = std::make_shared<QuillDefaults>();
    // A completed version and a seen glow are stored before the tour opens; the scenarios below
    // check that the first survives and that the second is reset.
    defaults->setString(OnboardingWindow::completedVersionKey, "0.0.1");
    defaults->setBool(DudidHoverFlag::key, true);
    Recorder recorder;
    int handOffs = 0;
    const auto dependencies = launchDependencies(defaults, recorder, ScreenRecordingPreview::notAsked, false, 2.0, hooks);
    const auto onFinish = [&handOffs] { ++handOffs; };

    std::vector<std::pair<std::string, std::vector<std::string>>> scenarios;
    OnboardingWindow::presentFromStart(dependencies, onFinish);
    pumpUntil([] { return tourWindows().size() == 1; }, 3.0);
    const auto windows = tourWindows();
    // Kept by address, so that the second request can be shown to bring forward this very window
    // and not an equal one.
    Window* kept = windows.empty() ? nullptr : windows.front();
    std::optional<AXElement> content;
    if (kept) content = AXElement::hostOf(*kept);
    {
        std::vector<std::string> failures;
        if (windows.size() != 1) failures.push_back("no tour window opened");
        if (content && !waitFor(*content, stepTitle(OnboardingStep::welcome), 3.0))
            failures.push_back("the window does not show " + inQuotes(stepTitle(OnboardingStep::welcome)));
        // Both keys are compared as optionals, so a key that was not written fails just as a wrong
        // value does.
        if (!(defaults->boolean(OnboardingWindow::inProgressKey) == true && defaults->string(OnboardingWindow::stepKey) == "welcome"))
            failures.push_back("the replay is not recorded as in progress at welcome");
        scenarios.emplace_back("opens at welcome over a finished tour, in progress", failures);
    }
    // The same call as above, with the tour still open. The pump afterwards gives a second window
    // time to appear before they are counted.
    OnboardingWindow::presentFromStart(dependencies, onFinish);
    pump(0.2);
    {
        std::vector<std::string> failures;
        const auto now = tourWindows();
        if (now.size() != 1) failures.push_back(fmt::format("{} tour windows are open", now.size()));
        if (now.empty() || now.front() != kept) failures.push_back("a different window is in front");
        scenarios.emplace_back("a second Welcome Tour… brings the same window forward", failures);
    }
    {
        std::vector<std::string> failures;
        // The flag was set to true before the tour opened; an absent flag passes as well as a
        // false one.
        if (defaults->boolean(DudidHoverFlag::key) == true) failures.push_back("dudidHoverSeen is still true, so the hand-off would point at no glow");
        scenarios.emplace_back("opening the tour starts the notch glow again", failures);
    }
    // Moving to microphone before closing gives the tour a place other than its start. Closed at
    // welcome, a tour that kept its place and one that forgot it would look the same.
    if (content && pressControl(*content, "Continue")) waitFor(*content, stepTitle(OnboardingStep::microphone), 2.0);
    if (kept) kept->close();
    // This wait ends at the first hand-off; the short pump after it gives a second one the chance
    // to be counted, since exactly one is expected.
    pumpUntil([&] { return handOffs >= 1; }, 2.0);
    pump(0.05);
    {
        std::vector<std::string> failures;
        if (handOffs != 1) failures.push_back(fmt::format("handed off to the notch {} times", handOffs));
        if (const auto completed = defaults->string(OnboardingWindow::completedVersionKey); completed != "0.0.1")
            failures.push_back("completion is " + (completed ? inQuotes(*completed) : std::string("absent")) + ", expected \"0.0.1\"");
        if (!tourWindows().empty()) failures.push_back("the window is still open");
        // Works out from the stored progress where a launch would resume, without opening a
        // window. None compares unequal to microphone and is told as "opens nothing".
        if (const auto next = nextLaunch(*defaults); next != OnboardingStep::microphone)
            failures.push_back("the next launch " + (next ? "resumes at " + raw(*next) : std::string("opens nothing")) +
                               ", expected it to resume at microphone");
        scenarios.emplace_back("closing it part way keeps the earlier completion, and its place", failures);
    }
    // Whatever the close left behind ends here, so that no window carries into what follows.
    terminate();

    int passed = 0;
    for (const auto& [name, failures] : scenarios) {
        if (failures.empty()) {
            ++passed;
            say("PASS  " + name);
        } else {
            // A scenario takes one line whatever the number of its failures; they are joined with
            // "; " after the padded name.
            say(fmt::format("FAIL  {}{}", pad(name, 56), fmt::join(failures, "; ")));
        }
    }
    say(fmt::format("welcome tour: {}/{}", passed, scenarios.size()));
    return {"welcome tour", passed, static_cast<int>(scenarios.size())};
}

// The tour opened as mode opens it and pressed forward to step; none, with the tour ended
// and why in failure, when it did not get there.
std::optional<Tour> tourAt(TourMode mode, QuillDefaults& defaults, const OnboardingWindow::Dependencies& dependencies,
                           std::function<void()> onFinish, OnboardingStep step, std::string& failure) {
    // failure has to be empty on entry: it is both the message and the sign of success, so a text
    // left from before would end a tour that had arrived.
    auto tour = openTour(mode, defaults, dependencies, std::move(onFinish));
    if (!tour) failure = untouched;
    else if (const auto stopped = walkForward(*tour, step)) failure = *stopped;
    if (failure.empty()) return tour;
    terminate();
    return std::nullopt;
}

// One round of the section: walk a fresh tour to endedAt, end it without a word, launch again over
// the same defaults, and check that it stands where it was. The endings other than silent first
// press "Allow screen recording", so they make sense with endedAt at screenRecording.
std::vector<std::string> resume(TourMode mode, OnboardingStep endedAt, Ending ending, const Hooks& hooks) {
    auto defaults = std::make_shared<QuillDefaults>();
    Recorder recorder;
    int handOffs = 0;
    const auto onFinish = [&handOffs] { ++handOffs; };
    // Filled by the screen-recording request itself, so it holds what was stored at that moment.
    // It shows whether the progress had been written before the system was asked, when the process
    // may be ended at once.
    std::optional<Stored> asked;
    const auto first = launchDependencies(defaults, recorder, ScreenRecordingPreview::notAsked, false, 1.2, hooks, {},
                                          [&] { asked = Stored(*defaults); });
    std::string failure;
    const auto tour = tourAt(mode, *defaults, first, onFinish, endedAt, failure);
    if (!tour) return {failure};
    std::vector<std::string> failures;
    const bool waiting = ending != Ending::silent;
    if (waiting) {
        if (!pressControl(tour->content, "Allow screen recording")) {
            terminate();
            return {"could not press \"Allow screen recording\""};
        }
        if (!pumpUntil([&] {
                const auto& calls = recorder.calls();
                return std::find(calls.begin(), calls.end(), "TCC screen recording prompt") != calls.end();
            }, 2.0)) {
            terminate();
            return {"\"Allow screen recording\" asked for nothing"};
        }
        // Time for a wrong advance to happen: after asking, the tour has to stay at the step and
        // wait.
        pump(0.4);
        if (tour->controller->step() != OnboardingStep::screenRecording)
            failures.push_back("\"Allow screen recording\" advanced to " + raw(tour->controller->step()));
        // The three values are in progress, the step and the wait for the grant.
        const Stored whenAsked{true, "screenRecording", true};
        // An empty asked means the request callback did not run; it is tested first so that the
        // comparison does not dereference nothing.
        if (!asked || *asked != whenAsked)
            failures.push_back("when the screen was asked for, the stored tour was " + (asked ? asked->description() : std::string("unread")) + ", expected " +
                               whenAsked.description());
        if (!shows(tour->content, waitingSentence)) failures.push_back("the waiting sentence is not shown");
    }
    // A silent ending expects the wait to be false and the other two expect it to be true; the
    // step is endedAt in each case.
    const Stored expected{true, raw(endedAt), waiting};
    if (const Stored stored(*defaults); stored != expected)
        failures.push_back("before the ending, stored " + stored.description() + ", expected " + expected.description());
    terminate();
    // Closing the window hands off to the notch; a termination must not, since the user has not
    // finished with the tour.
    if (handOffs != 0) failures.push_back("the ending handed off to the notch");

    // What the system reports to the second launch: the grant landed, it was asked for and not
    // given, or it was not asked for at all.
    const ScreenRecordingPreview preview = ending == Ending::grantLanded     ? ScreenRecordingPreview::granted
                                           : ending == Ending::nothingLanded ? ScreenRecordingPreview::askedNotGranted
                                                                             : ScreenRecordingPreview::notAsked;
    // Taken before the launch, so the measured time includes opening the window and cannot come
    // out shorter than the beat itself.
    const auto launched = Clock::now();
    // The stored defaults carry the progress across. Unlike the first launch this one activates,
    // because checkResumed() wants the window in front.
    if (!OnboardingWindow::presentIfNeeded(launchDependencies(defaults, recorder, preview, true, 2.0, hooks), onFinish)) {
        failures.push_back("the next launch opened no tour");
        return failures;
    }
    if (ending == Ending::grantLanded)
        if (const auto held = OnboardingWindow::open(); held && held->window())
            if (!waitFor(AXElement::hostOf(*held->window()), confirmation, 1.5)) failures.push_back(inQuotes(confirmation) + " is not shown");
    const auto resumed = checkResumed(endedAt, Pose{endedAt, Access::notDetermined, preview, false, true, waiting});
    if (!resumed) {
        failures.push_back("the next launch has no tour window");
        terminate();
        return failures;
    }
    failures.insert(failures.end(), resumed->failures.begin(), resumed->failures.end());
    const auto& controller = resumed->tour.controller;
    if (ending == Ending::grantLanded) {
        // The 5 s bound leaves room for the 2 s beat and a slow launch; running out of it means
        // the tour is stuck on the confirmation.
        if (pumpUntil([&] { return controller->step() == afterGrant; }, 5.0)) {
            const double seconds = std::chrono::duration<double>(Clock::now() - launched).count();
            // A quarter of a second is allowed below the beat: 1.80 s passes, 1.60 s is reported
            // as too early.
            if (seconds < 1.75) failures.push_back("moved on " + format(seconds) + "s after launch, before the 2s beat");
            // Once the tour has moved on, the wait must be gone from the stored progress too, or a
            // further launch would go on waiting for a grant that has landed.
            const Stored after{true, raw(afterGrant), false};
            if (const Stored stored(*defaults); stored != after)
                failures.push_back("after moving on, stored " + stored.description() + ", expected " + after.description());
        } else {
            failures.push_back("the confirmation never moved on to " + raw(afterGrant));
        }
    }
    if (ending == Ending::nothingLanded) {
        if (!shows(resumed->tour.content, waitingSentence)) failures.push_back("the waiting sentence is not shown again");
        // Longer than the 2 s beat, so a tour that wrongly took the grant as landed would have
        // moved on by the time the step is read.
        pump(2.5);
        if (controller->step() != OnboardingStep::screenRecording)
            failures.push_back("stepped past a grant it has not seen, to " + raw(controller->step()));
    }
    const auto completed = defaults->string(OnboardingWindow::completedVersionKey);
    // A replay must keep the version recorded before it, and a first run that was ended must
    // record none.
    if (mode == TourMode::replay && completed != replayedVersion)
        failures.push_back("completion is " + completionText(completed) + ", expected " + replayedVersion);
    if (mode == TourMode::firstRun && completed) failures.push_back("completion is " + *completed + ", expected absent");
    // The count runs over both launches, so this also catches a hand-off made by the relaunched
    // tour.
    if (handOffs != 0) failures.push_back(fmt::format("handed off to the notch {} times", handOffs));
    terminate();
    return failures;
}

// The opposite of resume(): a tour walked to its last step and finished must clear its progress,
// hand off once and not open again.
std::vector<std::string> finishedStaysFinished(TourMode mode, const Hooks& hooks) {
    auto defaults = std::make_shared<QuillDefaults>();
    Recorder recorder;
    int handOffs = 0;
    const auto onFinish = [&handOffs] { ++handOffs; };
    const auto dependencies = launchDependencies(defaults, recorder, ScreenRecordingPreview::notAsked, false, 1.2, hooks);
    std::string failure;
    const auto tour = tourAt(mode, *defaults, dependencies, onFinish, OnboardingStep::handOff, failure);
    if (!tour) return {failure};
    if (!pressControl(tour->content, "Start using it")) {
        terminate();
        return {"could not press \"Start using it\""};
    }
    pumpUntil([&] { return handOffs >= 1; }, 2.0);
    // The hand-off can come before the window is gone, so each has a wait of its own; the stored
    // progress is read after both.
    pumpUntil([] { return OnboardingWindow::open() == nullptr; }, 2.0);
    std::vector<std::string> failures;
    if (handOffs != 1) failures.push_back(fmt::format("handed off {} times", handOffs));
    // Finishing has to clear the three values together: a flag, a step or a wait left behind could
    // bring the tour back.
    if (const Stored stored(*defaults); stored.inProgress || stored.step || stored.awaiting)
        failures.push_back("finishing left " + stored.description());
    terminate();
    // The dependencies of the first launch serve again, over the same defaults. Opening is the
    // failure here, and the tour that should not exist is ended at once.
    if (OnboardingWindow::presentIfNeeded(dependencies, onFinish)) {
        failures.push_back("the next launch reopened a finished tour");
        terminate();
    }
    return failures;
}

// Follows "Reopen now" through a relaunch that is merely recorded. It checks what was stored and
// let go of at that moment, then launches again with the grant in place.
std::vector<std::string> reopenNow(const Hooks& hooks) {
    auto defaults = std::make_shared<QuillDefaults>();
    Recorder recorder;
    int handOffs = 0;
    const auto onFinish = [&handOffs] { ++handOffs; };
    std::optional<std::pair<Stored, bool>> snapshot;  // the progress at the relaunch, and whether the window was let go of
    const auto dependencies = launchDependencies(defaults, recorder, ScreenRecordingPreview::notAsked, false, 1.2, hooks, {}, {}, [&] {
        const auto held = OnboardingWindow::open();
        // Read inside the relaunch callback, since the window gets its handler back afterwards. No
        // tour, no window or no close handler each count as let go of.
        snapshot = {Stored(*defaults), !held || !held->window() || !held->window()->hasCloseHandler()};
    });
    std::string failure;
    const auto tour = tourAt(TourMode::replay, *defaults, dependencies, onFinish, OnboardingStep::screenRecording, failure);
    if (!tour) return {failure};
    // The conditions stop at the first that fails: "Reopen now" is looked for once the wait has
    // been started, and pressed once it is there.
    const bool reached = pressControl(tour->content, "Allow screen recording") &&
                         pumpUntil([&] { return tour->content.find("Reopen now", AXElement::interactiveRoles()).has_value(); }, 2.0) &&
                         pressControl(tour->content, "Reopen now");
    if (!reached) {
        terminate();
        return {"could not reach and press \"Reopen now\""};
    }
    const auto relaunched = [&] {
        const auto& calls = recorder.calls();
        return std::find(calls.begin(), calls.end(), "relaunch") != calls.end();
    };
    // Both the recorded call and the snapshot are required, because the checks below dereference
    // the snapshot.
    if (!pumpUntil(relaunched, 2.0) || !snapshot) {
        terminate();
        return {"\"Reopen now\" did not relaunch"};
    }
    std::vector<std::string> failures;
    const Stored expected{true, "screenRecording", true};
    if (snapshot->first != expected)
        failures.push_back("at the relaunch, stored " + snapshot->first.description() + ", expected " + expected.description());
    if (!snapshot->second) failures.push_back("the window still had its delegate when the relaunch ran");
    // The callback here returns instead of ending the process. The window then goes on living, so
    // its close handler has to be back in place.
    if (!tour->window->hasCloseHandler()) failures.push_back("a relaunch that returned left the window without its delegate");
    if (handOffs != 0) failures.push_back("handed off to the notch");
    if (defaults->string(OnboardingWindow::completedVersionKey) != replayedVersion) failures.push_back("the relaunch changed the recorded completion");
    terminate();

    // The second launch gets no beat, so the confirmation stays up while relaunchWaiting() goes
    // through its checks and cannot move on under them.
    relaunchWaiting(failures, launchDependencies(defaults, recorder, ScreenRecordingPreview::granted, true, std::nullopt, hooks), onFinish,
                    {"the relaunched process", confirmation, "the relaunched tour does not confirm the grant"});
    return failures;
}

std::vector<std::string> confirmationWaitsForContinue(const Hooks& hooks) {
    auto defaults = std::make_shared<QuillDefaults>();
    // The stored progress is written by hand, as an earlier launch that was waiting would have
    // left it, so no walk forward is needed. It has to be there before presentIfNeeded(), which
    // decides by it.
    defaults->setBool(OnboardingWindow::inProgressKey, true);
    defaults->setString(OnboardingWindow::stepKey, "screenRecording");
    defaults->setBool(OnboardingWindow::awaitingKey, true);
    Recorder recorder;
    // A screen reader is running: the launch gives the confirmation no beat.
    const auto dependencies = launchDependencies(defaults, recorder, ScreenRecordingPreview::granted, false, std::nullopt, hooks);
    const bool opened = OnboardingWindow::presentIfNeeded(dependencies, [] {});
    const auto controller = OnboardingWindow::open();
    if (!opened || !controller || !controller->window()) {
        terminate();
        return {"the launch opened no tour"};
    }
    const AXElement content = AXElement::hostOf(*controller->window());
    std::vector<std::string> failures;
    if (!waitFor(content, confirmation, 3.0)) failures.push_back(inQuotes(confirmation) + " is not shown");
    // As long as the pause in resume() that outlasts a 2 s beat: a tour that moved on without
    // being given a beat would be caught here.
    pump(2.5);
    if (controller->step() != OnboardingStep::screenRecording) failures.push_back("moved on by itself with no beat");
    // Without the button there is no way to test the move, so the scenario ends here, with the
    // failures gathered so far.
    if (!pressControl(content, "Continue")) {
        failures.push_back("no Continue to press");
        terminate();
        return failures;
    }
    if (!pumpUntil([&] { return controller->step() == afterGrant; }, 2.0)) failures.push_back("Continue did not move on");
    terminate();
    return failures;
}

// Closing is the user's act and not a termination: it hands off to the notch once, yet must keep
// the step and the wait, so that the next launch waits again.
std::vector<std::string> closedWhileWaiting(const Hooks& hooks) {
    auto defaults = std::make_shared<QuillDefaults>();
    Recorder recorder;
    int handOffs = 0;
    const auto onFinish = [&handOffs] { ++handOffs; };
    std::string failure;
    const auto tour = tourAt(TourMode::replay, *defaults,
                               launchDependencies(defaults, recorder, ScreenRecordingPreview::notAsked, false, 1.2, hooks), onFinish, OnboardingStep::screenRecording, failure);
    if (!tour) return {failure};
    if (!pressControl(tour->content, "Allow screen recording") ||
        !pumpUntil([&] { return tour->controller->awaitingScreenRecording(); }, 2.0)) {
        terminate();
        return {"could not start the wait"};
    }
    tour->window->close();
    pumpUntil([&] { return handOffs >= 1; }, 2.0);
    // The controller must be gone before the stored progress is read and a new launch is tried.
    pumpUntil([] { return OnboardingWindow::open() == nullptr; }, 2.0);
    std::vector<std::string> failures;
    if (handOffs != 1) failures.push_back(fmt::format("handed off {} times", handOffs));
    const Stored expected{true, "screenRecording", true};
    if (const Stored stored(*defaults); stored != expected)
        failures.push_back("the close left " + stored.description() + ", expected " + expected.description());
    if (defaults->string(OnboardingWindow::completedVersionKey) != replayedVersion) failures.push_back("the close changed the recorded completion");
    terminate();

    // The grant is still missing, so the relaunched tour has to show the waiting sentence and not
    // the confirmation. Its finish handler is empty because the hand-offs have been checked
    // already.
    relaunchWaiting(failures, launchDependencies(defaults, recorder, ScreenRecordingPreview::askedNotGranted, true, 1.2, hooks), [] {},
                    {"the next launch", waitingSentence, "the waiting sentence is not shown"});
    return failures;
}

// Lets the request push the tour window behind the others, as a system dialog would, and checks
// that the tour comes back in front by itself and stays at its step.
std::vector<std::string> microphoneReturn(const Hooks& hooks) {
    auto defaults = std::make_shared<QuillDefaults>();
    Recorder recorder;
    std::optional<bool> buried;
    // The system's dialog stands in front: the tour window goes behind the others.
    const auto dependencies = launchDependencies(defaults, recorder, ScreenRecordingPreview::notAsked, false, 1.2, hooks, [&] {
        const auto held = OnboardingWindow::open();
        // With no window to bury, buried stays empty, which the message below treats like a
        // burying that could not be observed.
        if (!held || !held->window()) return;
        held->window()->sendToBack();
        // Read at once after sending the window back. On a screen with nothing else to cover it,
        // the window can still be frontmost, and then coming back proves little.
        buried = !isFrontmost(*held->window());
    });
    std::string failure;
    const auto tour = tourAt(TourMode::firstRun, *defaults, dependencies, [] {}, OnboardingStep::microphone, failure);
    if (!tour) return {failure};
    if (!pressControl(tour->content, "Allow microphone")) {
        terminate();
        return {"could not press \"Allow microphone\""};
    }
    if (!pumpUntil([&] {
            const auto& calls = recorder.calls();
            return std::find(calls.begin(), calls.end(), "TCC microphone prompt") != calls.end();
        }, 2.0)) {
        terminate();
        return {"\"Allow microphone\" asked for nothing"};
    }
    std::vector<std::string> failures;
    // The note is added unless the window was seen to go behind, so a reader of the failure knows
    // how far to rely on it.
    if (!pumpUntil([&] { return isFrontmost(*tour->window); }, 2.0))
        failures.push_back(std::string("the window stayed behind after the dialog returned") +
                           (buried == true ? "" : " (and burying it was not observable on this screen)"));
    // An answer to the dialog must leave the step to the user; moving on is left to a button.
    if (tour->controller->step() != OnboardingStep::microphone) failures.push_back("the answer moved the tour to " + raw(tour->controller->step()));
    terminate();
    return failures;
}

// Gathers the scenarios as functions first and runs them afterwards. With six steps, a mode gives
// six silent endings, two more at screen recording and one finished tour, nine in all; two modes
// and the four special scenarios make 22.
SectionResult resumeAfterTermination(const Hooks& hooks) {
    say("");
    say("== 6. Resume after termination: every step, first run and replay, ended without a word and launched again through presentIfNeeded ==");
    std::vector<std::pair<std::string, std::function<std::vector<std::string>()>>> scenarios;
    for (const TourMode mode : {TourMode::firstRun, TourMode::replay}) {
        for (const OnboardingStep step : OnboardingStep::allCases()) {
            std::vector<std::pair<Ending, std::string>> endings = {{Ending::silent, ""}};
            // The step where a grant can be awaited gets two more endings, with and without the
            // grant; resume() presses the button that starts the wait.
            if (step == OnboardingStep::screenRecording) {
                endings.emplace_back(Ending::grantLanded, ", waiting; grant landed");
                endings.emplace_back(Ending::nothingLanded, ", waiting; nothing landed");
            }
            for (const auto& [ending, suffix] : endings)
                scenarios.emplace_back(printed(mode) + ", ended at " + raw(step) + suffix,
                                       [mode, step, ending, &hooks] { return resume(mode, step, ending, hooks); });
        }
        scenarios.emplace_back(printed(mode) + ", finished: the next launch opens nothing", [mode, &hooks] { return finishedStaysFinished(mode, hooks); });
    }
    scenarios.emplace_back("Reopen now: written down and let go of before the relaunch", [&hooks] { return reopenNow(hooks); });
    scenarios.emplace_back("a landed grant under VoiceOver waits for Continue", [&hooks] { return confirmationWaitsForContinue(hooks); });
    scenarios.emplace_back("replay closed while step 3 waits: the next launch waits again", [&hooks] { return closedWhileWaiting(hooks); });
    scenarios.emplace_back("the microphone dialog buries the window: it comes back in front", [&hooks] { return microphoneReturn(hooks); });

    int passed = 0;
    for (const auto& [name, run] : scenarios) {
        // A scenario runs here, on defaults and a recorder of its own, so the stored progress of
        // one does not reach the next.
        const std::vector<std::string> failures = run();
        if (failures.empty()) {
            ++passed;
            say("PASS  " + name);
        } else {
            say(fmt::format("FAIL  {}{}", pad(name, 62), fmt::join(failures, "; ")));
        }
    }
    say(fmt::format("resume after termination: {}/{}", passed, scenarios.size()));
    return {"resume after termination", passed, static_cast<int>(scenarios.size())};
}

}  // namespace quillbay::harness::OnboardingWalk
