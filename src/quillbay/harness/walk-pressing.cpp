// Sections 2 and 3 of the onboarding walk: every scenario walked from welcome to the end by
// pressing only what moves each step on, and the window closed part way in seven cases.

#include <fmt/format.h>

#include "platform/ui/window.hpp"
#include "quillbay/harness/walk-sections.hpp"

namespace quillbay::harness::OnboardingWalk {

using platform::ui::Rect;
using platform::ui::Window;

namespace {

// Part of the remedy's text, matched as a substring. If the view's wording changes, the
// refused-login scenarios stop finding it and fail.
const std::string remedyMarker = "could not add itself";

// A controller built directly at step, with its window shown.
std::shared_ptr<OnboardingWindow> shownController(OnboardingStep step, OnboardingWindow::Dependencies dependencies,
                                                  std::function<void()> onFinish) {
    // The dependencies are moved in here, so anything a caller wants to override has to be set
    // before this call.
    auto controller = std::make_shared<OnboardingWindow>(step, false, std::move(dependencies), std::move(onFinish));
    controller->show();
    return controller;
}

void closeController(OnboardingWindow& controller) {
    // The window may already be gone by now, as after a finished tour, and then there is nothing
    // to do.
    if (Window* window = controller.window()) {
        // Dropping the handler first makes this a plain teardown, so it cannot hand off again or
        // change the progress being checked.
        window->onClose(nullptr);
        window->close();
    }
}

// The calls a walk that only moves on must never make.
bool forbidden(const std::string& call) {
    // Covers the three permission prompts by their "TCC" prefix and both settings calls by "open".
    // The login item and menu bar calls are left out, so they may appear in a good walk.
    return call.starts_with("TCC") || call == "relaunch" || call == "revealNotes" || call.starts_with("open");
}

}  // namespace

std::string printed(PressMethod method) { return method == PressMethod::pointer ? "pointer" : "accessibility"; }

// Takes one scenario through every step. A failure that stops progress returns through end; one
// that does not is added to the list and the walk goes on, so a single result can hold several.
WalkResult walk(const Scenario& scenario, PressMethod method, const Hooks& hooks) {
    WalkResult result;
    // New for each walk, so stored progress and write counts never carry over from one scenario to
    // the next.
    auto defaults = std::make_shared<QuillDefaults>();
    Recorder recorder;
    int finished = 0;
    // Only the pointer method asks the window to activate, since its clicks need a key window;
    // accessibility presses do not go through that check.
    OnboardingWindow::Dependencies dependencies =
        tourDependencies(defaults, recorder, scenario.screenRecording, method == PressMethod::pointer, 2.0);
    dependencies.hasDudid = [hasDudid = scenario.hasDudid] { return hasDudid; };
    dependencies.effects = recorder.effects(scenario.loginRefused);
    // The capture copies the earlier readings function before the assignment replaces it, so the
    // new one can call the old and change only the microphone.
    dependencies.readings = [tour = dependencies.readings, microphone = scenario.microphone] {
        OnboardingView::Readings readings = tour();
        readings.microphone = microphone;
        return readings;
    };
    // Runs last, so a hook sees the finished dependencies and can replace any of them.
    if (hooks.dependencies) hooks.dependencies(dependencies);
    const auto controller = shownController(OnboardingStep::welcome, dependencies, [&finished] { ++finished; });
    Window* window = controller->window();
    if (!window) return {{"the controller opened no window"}, 0};
    const AXElement root = AXElement::hostOf(*window);
    // Closes the window on every early exit and returns the failures gathered so far along with
    // the new one.
    const auto end = [&](std::string failure) {
        result.failures.push_back(std::move(failure));
        closeController(*controller);
        return result;
    };

    for (const OnboardingStep step : OnboardingStep::allCases()) {
        const std::string title = stepTitle(step, scenario.hasDudid);
        // Waits for the title to be on screen before asking the controller, so the controls looked
        // up below belong to this step.
        if (!pumpUntil([&] { return root.find(title).has_value(); }, 3.0))
            return end("at " + raw(step) + ": the window never showed " + inQuotes(title));
        pump(0.03);
        if (controller->step() != step) return end("at " + raw(step) + ": the controller is at " + raw(controller->step()));
        const std::string label = scenario.advancingControl(step);
        // A refused login item takes two presses: the first is refused and shows the remedy, the
        // second moves on. Every other case takes one.
        const int presses = step == OnboardingStep::preferences && scenario.loginRefused ? 2 : 1;
        for (int press = 1; press <= presses; ++press) {
            const bool last = press == presses;
            // Looked up again for each press, since the first one can change what the step shows.
            const auto control = root.find(label, AXElement::interactiveRoles());
            if (!control) return end("at " + raw(step) + ": no " + inQuotes(label) + " to press");
            // Noted without stopping, so the rest of the walk is still checked even when a control
            // lies outside the window.
            if (const Overflow overflow = AXElement::overflow(control->frame(), window->screenFrame()); overflow.points > overflowTolerance)
                result.failures.push_back("at " + raw(step) + ": " + inQuotes(label) + " is " + format(overflow.points) + "pt " + overflow.edge +
                                          " — a pointer cannot reach it");
            if (method == PressMethod::accessibility) {
                if (!control->press()) return end("at " + raw(step) + ": " + inQuotes(label) + " refused the press");
                // A second press on the last step must not finish twice.
                if (step == OnboardingStep::handOff) control->press();
            } else {
                const auto effectShown = [&] {
                    // The first of two presses should stay on the step, so its effect is the
                    // remedy appearing and not a change of step.
                    if (!last) return root.findContaining(remedyMarker).has_value();
                    if (step == OnboardingStep::handOff) return finished >= 1;
                    // The next step can be dereferenced because handOff, the step the walk treats
                    // as having none, has returned above.
                    return controller->step() == *step.next();
                };
                bool resent = false;
                for (;;) {
                    // Empty when the window could not be made key. Otherwise the value says
                    // whether it kept the focus through the click.
                    const auto held = click(*control, *window);
                    if (!held) return end("at " + raw(step) + ": the window could not be made key, so a click would only have activated it — another app is holding focus");
                    if (pumpUntil(effectShown, 2.0)) {
                        // Counted only when the second click worked; one that also failed ends the
                        // walk instead.
                        if (resent) ++result.resent;
                        break;
                    }
                    // One retry, and only when the focus was lost during the click. A click that
                    // kept the focus and did nothing is a real failure.
                    if (!*held && !resent) {
                        resent = true;
                        continue;
                    }
                    return end("at " + raw(step) + ": a click on " + inQuotes(label) + " pressed nothing " + focusState(*window, control));
                }
            }
            // After the refused press the tour must still be on preferences with the remedy
            // showing. Either finding is noted and the second press goes ahead.
            if (!last) {
                pumpUntil([&] { return root.findContaining(remedyMarker).has_value(); }, 2.0);
                if (controller->step() != OnboardingStep::preferences) result.failures.push_back("at preferences: a refused login item still advanced");
                if (!root.findContaining(remedyMarker)) result.failures.push_back("at preferences: a refused login item showed no remedy");
            }
        }
        const auto next = step.next();
        if (!next) {
            if (!pumpUntil([&] { return finished >= 1; }, 2.0)) return end("at handOff: " + inQuotes(label) + " did not finish");
            continue;
        }
        if (!pumpUntil([&] { return controller->step() == *next; }, 2.0))
            return end("at " + raw(step) + ": pressing " + inQuotes(label) + " did not advance");
        // An absent step also compares unequal, so progress that was never stored is reported in
        // the same way as a wrong one.
        if (defaults->string(OnboardingWindow::stepKey) != raw(*next))
            result.failures.push_back("at " + raw(step) + ": progress was not stored as " + raw(*next));
        if (defaults->boolean(OnboardingWindow::inProgressKey) != true)
            result.failures.push_back("at " + raw(step) + ": the tour is not marked in progress");
    }

    // Gives a late second hand-off time to arrive before the count is compared with exactly one.
    pump(0.1);
    if (finished != 1) result.failures.push_back(fmt::format("handed off to the notch {} times", finished));
    if (defaults->string(OnboardingWindow::completedVersionKey) != "onboarding-walk") result.failures.push_back("finish() did not record completion");
    // A second write of the same version would leave the value looking right, so the count is
    // checked as well.
    if (const int writes = defaults->writes(OnboardingWindow::completedVersionKey); writes != 1)
        result.failures.push_back(fmt::format("completion was written {} times", writes));
    if (defaults->string(OnboardingWindow::stepKey)) result.failures.push_back("finish() left a stored step behind");
    // Asks for any value at all, not just a boolean true: after finishing, the key itself has to
    // be gone.
    if (defaults->object(OnboardingWindow::inProgressKey)) result.failures.push_back("finish() left the tour marked in progress");
    if (controller->window() && controller->window()->isVisible()) result.failures.push_back("finish() left the window open");
    std::vector<std::string> pressed;
    for (const std::string& call : recorder.calls())
        if (forbidden(call)) pressed.push_back(call);
    if (!pressed.empty()) result.failures.push_back(fmt::format("pressed something it must not: {}", fmt::join(pressed, ", ")));
    closeController(*controller);
    return result;
}

// Runs the full scenario list once per method, so two methods give 2 × 36 = 72 walks.
SectionResult walk(const std::vector<PressMethod>& methods, const Hooks& hooks) {
    const std::vector<Scenario> scenarios = Scenario::all();
    std::vector<std::string> names;
    for (const PressMethod method : methods) names.push_back(printed(method));
    say("");
    say(fmt::format("== 2. Walk: {} scenarios × {}, welcome to finish(), Continue and Skip only ==", scenarios.size(), fmt::join(names, " and ")));
    say(pad("", 6) + pad("PRESS", 14) + pad("MICROPHONE", 15) + pad("SCREEN REC", 16) + pad("LOGIN", 8) + pad("DUDID", 6) + "RESULT");
    int passed = 0, resent = 0;
    for (const PressMethod method : methods)
        for (const Scenario& scenario : scenarios) {
            const WalkResult result = walk(scenario, method, hooks);
            resent += result.resent;
            const std::string note =
                result.resent == 0 ? "" : fmt::format(" ({} click re-sent: another app took focus mid-click)", result.resent);
            const std::string prefix = pad(printed(method), 14) + scenario.description();
            if (!result.failures.empty()) {
                say("FAIL  " + prefix + result.failures.front() + note);
                // Further failures line up under the result column: 6 for the verdict, 14 for the
                // method and 45 for the scenario make 65.
                for (std::size_t i = 1; i < result.failures.size(); ++i) say(std::string(65, ' ') + result.failures[i]);
            } else {
                ++passed;
                say("PASS  " + prefix + "welcome → microphone → screenRecording → preferences → handOff → finished" + note);
            }
        }
    const int total = static_cast<int>(methods.size() * scenarios.size());
    say(fmt::format("walk: {}/{} walks reach finish(); {} pointer clicks re-sent after another app took focus mid-click", passed, total, resent));
    return {"walk", passed, total};
}

// Each row gives the starting step, a version completed earlier, the presses, then the completion
// and resume step expected. Closing at handOff counts as finishing; closing a replayed tour at
// microphone keeps "0.0.1" and still resumes there.
std::vector<CloseCase> closeCases() {
    using S = OnboardingStep;
    return {
        {"close at welcome", S::welcome, std::nullopt, {}, std::nullopt, S::welcome},
        {"Continue, then close at microphone", S::welcome, std::nullopt, {"Continue"}, std::nullopt, S::microphone},
        {"close at screenRecording", S::screenRecording, std::nullopt, {}, std::nullopt, S::screenRecording},
        {"close at preferences", S::preferences, std::nullopt, {}, std::nullopt, S::preferences},
        {"close at handOff", S::handOff, std::nullopt, {}, "onboarding-walk", std::nullopt},
        {"replayed tour, close at microphone", S::microphone, "0.0.1", {}, "0.0.1", S::microphone},
        {"replayed tour, close at handOff", S::handOff, "0.0.1", {}, "onboarding-walk", std::nullopt},
    };
}

// Rebuilds the launch's decision from the store alone, so it shows what a new process would find
// after the close.
std::optional<OnboardingStep> nextLaunch(const platform::DefaultsStore& defaults) {
    std::optional<OnboardingStep> stored;
    if (const auto name = defaults.string(OnboardingWindow::stepKey)) stored = OnboardingStep::fromStored(*name);
    // The launch's own rule; the version is never compared.
    return OnboardingPlan::resume(defaults.string(OnboardingWindow::completedVersionKey), "onboarding-walk", stored,
                                  defaults.boolean(OnboardingWindow::inProgressKey) == true);
}

// Returns an empty list when the case passes. The presses use accessibility, so the window is
// opened without activating.
std::vector<std::string> close(const CloseCase& closeCase, const Hooks& hooks) {
    auto defaults = std::make_shared<QuillDefaults>();
    // Stored before the controller is built, so the tour starts as a replay for someone who has
    // already finished it once.
    if (closeCase.alreadyCompleted) defaults->setString(OnboardingWindow::completedVersionKey, *closeCase.alreadyCompleted);
    Recorder recorder;
    int finished = 0;
    OnboardingWindow::Dependencies dependencies = tourDependencies(defaults, recorder, ScreenRecordingPreview::notAsked, false, 2.0);
    if (hooks.dependencies) hooks.dependencies(dependencies);
    const auto controller = shownController(closeCase.openAt, dependencies, [&finished] { ++finished; });
    Window* window = controller->window();
    if (!window) return {"the controller opened no window"};
    const AXElement root = AXElement::hostOf(*window);
    pumpUntil([&] { return !root.children().empty(); }, 3.0);
    pump(0.05);
    for (const std::string& label : closeCase.pressThrough) {
        const auto control = root.find(label, AXElement::interactiveRoles());
        // The press is tried only on a control that was found; either problem closes the window
        // and ends the case.
        if (!control || !control->press()) {
            closeController(*controller);
            return {"could not press " + inQuotes(label)};
        }
        const OnboardingStep after = controller->step();
        pumpUntil([&] { return controller->step() != after; }, 2.0);
        pump(0.05);
    }
    // The close button's way.
    window->close();
    pumpUntil([&] { return finished >= 1; }, 2.0);
    pump(0.05);

    std::vector<std::string> failures;
    // Closing part way must hand off as well, and exactly once, whichever step was showing.
    if (finished != 1) failures.push_back(fmt::format("handed off to the notch {} times", finished));
    if (controller->window() && controller->window()->isVisible()) failures.push_back("the window is still open");
    const auto completed = defaults->string(OnboardingWindow::completedVersionKey);
    const auto shown = [](const std::optional<std::string>& text) { return text ? inQuotes(*text) : std::string("absent"); };
    // Two absent values compare equal, so a case that expects no completion passes only when
    // nothing was stored.
    if (completed != closeCase.expectCompleted)
        failures.push_back("completion is " + shown(completed) + ", expected " + shown(closeCase.expectCompleted));
    const auto resumes = nextLaunch(*defaults);
    if (resumes != closeCase.expectResume)
        failures.push_back("next launch " + (resumes ? "resumes at " + raw(*resumes) : std::string("does not reopen")) + ", expected " +
                           (closeCase.expectResume ? "resume at " + raw(*closeCase.expectResume) : std::string("no reopening")));
    // Comes after the checks, so this teardown cannot hide a window that stayed open.
    closeController(*controller);
    return failures;
}

SectionResult closing(const Hooks& hooks) {
    const std::vector<CloseCase> cases = closeCases();
    say("");
    say(fmt::format("== 3. Closing the window: {} cases ==", cases.size()));
    int passed = 0;
    for (const CloseCase& closeCase : cases) {
        // Each case builds its own store and controller, so the order of the rows does not affect
        // the results.
        const std::vector<std::string> failures = close(closeCase, hooks);
        if (!failures.empty()) {
            say(fmt::format("FAIL  {}{}", pad(closeCase.name, 40), fmt::join(failures, "; ")));
            continue;
        }
        ++passed;
        say("PASS  " + pad(closeCase.name, 40) + "handed off; " +
            (closeCase.expectCompleted ? "completion " + *closeCase.expectCompleted : std::string("no completion recorded")) + "; " +
            (closeCase.expectResume ? "resumes at " + raw(*closeCase.expectResume) : std::string("does not reopen")));
    }
    say(fmt::format("closing: {}/{} cases", passed, cases.size()));
    return {"closing", passed, static_cast<int>(cases.size())};
}

}  // namespace quillbay::harness::OnboardingWalk
