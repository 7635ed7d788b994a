// Section 1 of the onboarding walk: every posed state in a live window, every control and
// text inside the visible area, and the state's accessibility semantics. Also the list of
// sections the walk runs.

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "platform/ui/window.hpp"
#include "quillbay/design/key-names.hpp"
#include "quillbay/harness/walk-sections.hpp"
#include "quillbay/onboarding/model/onboarding-step.hpp"
#include "quillbay/onboarding/model/onboarding-texts.hpp"

namespace quillbay::harness::OnboardingWalk {

using platform::ui::Rect;

namespace {

// A number as a decimal with at least one digit after the point (100.0, 12.5).
std::string decimal(double value) {
    // Whole values below 1e15 take the one-decimal form, so 100 prints as "100.0"; 12.5 goes to
    // the plain form. Infinity fails the size test and NaN fails the equality, so both reach the
    // plain form too.
    if (value == std::trunc(value) && std::abs(value) < 1e15) return fmt::format("{:.1f}", value);
    return fmt::format("{}", value);
}


// The text a pose must show somewhere, if any.
std::optional<std::string> statusText(const Pose& pose) {
    using P = ScreenRecordingPreview;
    // The microphone's text is tied to its own step: a pose at a later step with the microphone
    // granted gets no text from this line.
    if (pose.step == OnboardingStep::microphone && pose.microphone == Access::granted) return "Microphone access granted";
    if (pose.step != OnboardingStep::screenRecording) return std::nullopt;
    // A landed grant is tested before the wait, because a pose can be both granted and awaiting.
    // That pair expects "Screen Recording is on"; granted without the wait expects the longer
    // sentence.
    if (pose.screenRecording == P::granted) return pose.awaiting ? "Screen Recording is on" : "Screen Recording access granted";
    if (pose.awaiting) return onboarding::texts::screenWaiting;
    return std::nullopt;
}

}  // namespace

// The titles are compared with the window's text as exact strings, by semantics() for the heading
// and by the tour drivers to know which step is showing, so a reworded heading must be changed
// here as well. hasDudid matters for the welcome step alone.
std::string stepTitle(OnboardingStep step, bool hasDudid) {
    switch (step.value()) {
    case OnboardingStep::welcome: return hasDudid ? "Voice notes from the notch" : "Voice notes from the top of your screen";
    case OnboardingStep::microphone: return "Quillbay needs your microphone";
    case OnboardingStep::screenRecording: return "Capture the other side of a call";
    // The window names the Command key as this keyboard labels it.
    case OnboardingStep::dictation: return withKeyNames("Dictate anywhere: double-tap \u2318");
    case OnboardingStep::preferences: return "Two small choices";
    case OnboardingStep::handOff: return "That's everything";
    }
    return "";
}

// index() counts from zero, hence the added one: index 2 among six cases reads "Step 3 of 6".
std::string stepCounter(OnboardingStep step) {
    return "Step " + std::to_string(step.index() + 1) + " of " + std::to_string(OnboardingStep::allCases().size());
}

// Flattens the tree against the visible content, checks the frame of each control and text against
// the clip that came with it, then adds the controls the pose expects but the tree lacks, and last
// the findings of semantics(). An empty failures list is what reachability() counts as a pass.
Measurement measure(const AXElement& root, const Rect& content, const Rect& window, const Pose& pose) {
    Measurement measurement;
    std::set<std::string> seen;
    for (const auto& [element, clip] : root.flattened(content)) {
        const std::string role = element.role();
        const bool interactive = AXElement::interactiveRoles().count(role) > 0;
        if (!interactive && !AXElement::contentRoles().count(role)) continue;
        const std::string label = element.label();
        if (interactive) {
            // Counting and remembering the label come before the frame check, so a control without
            // a frame is reported for that and not a second time as absent from the tree.
            ++measurement.controls;
            seen.insert(label);
        }
        const std::optional<Rect> frame = element.frame();
        // An element without a usable frame is left out of both clearances, which would otherwise
        // be computed from nothing.
        if (!frame || frame->isEmpty()) {
            measurement.failures.push_back(inQuotes(label) + " (" + role + ") has no frame");
            continue;
        }
        // Screen points grow downwards.
        measurement.topClearance = std::min(measurement.topClearance, frame->minY() - window.minY());
        // Texts do not count towards the bottom clearance. With the content ending at 800 and a
        // control ending at 780 the clearance is 20; a control past the edge makes it negative,
        // and a pose without a measurable control leaves it infinite.
        if (interactive) measurement.bottomClearance = std::min(measurement.bottomClearance, content.maxY() - frame->maxY());
        // The comparison is strict: with a tolerance of 0.5, an overflow of exactly 0.5 passes and
        // 0.6 is reported with the edge it crosses.
        if (const Overflow overflow = AXElement::overflow(frame, clip); overflow.points > overflowTolerance)
            measurement.failures.push_back(inQuotes(label) + " (" + role + ") " + format(overflow.points) + "pt " + overflow.edge);
    }
    // Labels must match exactly. The set holds labels and not counts, so two controls sharing one
    // label satisfy the expectation just as one does.
    for (const std::string& label : pose.expectedControls())
        if (!seen.count(label)) measurement.failures.push_back(inQuotes(label) + " is not in the accessibility tree");
    for (std::string& failure : semantics(root, pose)) measurement.failures.push_back(std::move(failure));
    return measurement;
}

// Flattens the tree without the visible-area bound that measure() uses, then runs independent
// checks that append to one list, so a single call can report several faults of the same pose.
std::vector<std::string> semantics(const AXElement& root, const Pose& pose) {
    std::vector<std::string> failures;
    const auto all = root.flattened(AXElement::unbounded);
    std::vector<std::string> images, headings;
    for (const auto& [element, clip] : all) {
        if (element.role() == "AXImage") images.push_back(element.label().empty() ? "(unlabelled)" : inQuotes(element.label()));
        if (element.role() == "AXHeading") headings.push_back(inQuotes(element.label()));
    }
    if (!images.empty()) failures.push_back(fmt::format("an image is exposed to accessibility: {}", fmt::join(images, ", ")));
    // Comparing whole lists makes one test cover a missing heading, a wrong one and an extra one:
    // the list must hold exactly the quoted title.
    if (headings != std::vector<std::string>{inQuotes(stepTitle(pose.step, pose.hasDudid))})
        failures.push_back(fmt::format("headings are [{}], expected the title alone", fmt::join(headings, ", ")));
    // Looks for an exact label on an element of whatever role, so a text and a control both count
    // as reading it.
    const auto labelled = [&](const std::string& label) {
        return std::any_of(all.begin(), all.end(), [&](const auto& pair) { return pair.first.label() == label; });
    };
    const std::string counter = stepCounter(pose.step);
    if (!labelled(counter)) failures.push_back("nothing reads " + inQuotes(counter));
    // An empty tree has already failed the heading and counter checks by now; returning keeps the
    // status text from being reported on top of them.
    if (all.empty()) return failures;

    for (const auto& [element, clip] : all) {
        if (element.role() != "AXButton" || !element.label().empty()) continue;
        // A nameless button without a frame is still reported, with a default rectangle in place
        // of its position.
        const Rect frame = element.frame().value_or(Rect{});
        failures.push_back(fmt::format("a button has no name (frame ({}, {}, {}, {}))", decimal(frame.x), decimal(frame.y),
                                       decimal(frame.width), decimal(frame.height)));
    }
    // Where access is given, "Granted" has to be a plain statement; exposed as a button it would
    // offer a press.
    if (std::any_of(all.begin(), all.end(), [](const auto& pair) { return pair.first.role() == "AXButton" && pair.first.label() == "Granted"; }))
        failures.push_back("\"Granted\" is exposed as a button");
    if (const auto text = statusText(pose); text && !labelled(*text)) failures.push_back("nothing reads " + inQuotes(*text));

    if (pose.step == OnboardingStep::preferences) {
        // A pose with a login failure expects the login switch to be off, value 0; otherwise both
        // switches are expected on, value 1.
        const std::pair<std::string, int> switches[] = {{"Open Quillbay at login", pose.loginFailure ? 0 : 1}, {"Show in the menu bar", 1}};
        for (const auto& [name, expected] : switches) {
            // More than one element can carry the same name, so they are gathered first and a real
            // switch is preferred among them. Without one, the first match is judged, and its role
            // goes into the message.
            std::vector<AXElement> named;
            for (const auto& [element, clip] : all)
                if (element.label() == name) named.push_back(element);
            if (named.empty()) continue;  // the expected-control check reports it
            const auto isSwitch = [](const AXElement& element) { return element.role() == "AXCheckBox" || element.subrole() == "AXSwitch"; };
            const auto picked = std::find_if(named.begin(), named.end(), isSwitch);
            const AXElement& element = picked != named.end() ? *picked : named.front();
            if (!isSwitch(element)) failures.push_back(inQuotes(name) + " is a " + element.role() + ", not a switch");
            const auto value = integerValue(element.value());
            // An absent value compares unequal to the expected number, so a switch that reports
            // nothing fails here too, told as "no value".
            if (value != expected)
                failures.push_back(inQuotes(name) + " reports " + (value ? std::to_string(*value) : std::string("no value")) + ", expected " +
                                   std::to_string(expected));
        }
    }
    return failures;
}

// Opens one window per pose, waits for its accessibility tree, measures it, prints the verdict and
// closes the window before the next pose. The tally's total is the number of poses, whatever
// became of them.
SectionResult reachability(const std::optional<std::filesystem::path>& out, const Hooks& hooks) {
    const std::vector<Pose> poses = Pose::all();
    say(fmt::format("== 1. Reachability and semantics: {} states, measured in the live window ==", poses.size()));
    say(pad("", 6) + pad("STEP", 16) + pad("MICROPHONE", 15) + pad("SCREEN REC", 16) + pad("WAIT", 6) + pad("LOGIN", 8) + pad("DUDID", 6) +
        "RESULT");
    int passed = 0;
    bool first = true;
    for (const Pose& pose : poses) {
        PoseWindow opened = open(pose, false, hooks.poseView);
        const AXElement root = opened.host;
        const bool appeared = pumpUntil([&] { return !root.children().empty(); }, 3.0);
        // The short pump and the update come after the tree has appeared and before any frame is
        // read, so that measure() does not work from a layout still pending.
        pump(0.05);
        opened.window->host().update();
        // The sizes are printed once, from the first pose's window, cut to whole points. An outer
        // height of 632 over a content height of 600 gives a titlebar of 32pt.
        if (first) {
            const Rect frame = opened.window->outerFrame(), content = opened.window->screenFrame();
            say(fmt::format("window {}×{}, titlebar {}pt, visible content area {}×{} (contentLayoutRect)", int(frame.width), int(frame.height),
                            int(frame.height - content.height), int(content.width), int(content.height)));
            first = false;
        }
        // Skipping the measurement leaves passed as it was, so the state counts as failed in the
        // tally. The window has to be closed here because the closing call at the loop's end is
        // not reached.
        if (!appeared) {
            say("FAIL  " + pose.description() + "accessibility tree unavailable — nothing could be measured");
            closeWindow(opened.window);
            continue;
        }
        const Measurement measurement = measure(root, opened.window->screenFrame(), opened.window->outerFrame(), pose);
        if (out) {
            try {
                if (const auto picture = bitmap(*opened.window)) picture->savePng(*out / (pose.fileName() + ".png"));
            } catch (const std::exception&) {
                // A snapshot is a by-product: the walk goes on without it.
            }
        }
        if (!measurement.failures.empty()) {
            say("FAIL  " + pose.description() + measurement.failures.front());
            // Further failures line up under the RESULT column: the header's widths 6, 16, 15, 16,
            // 6, 8 and 6 add up to 73. A changed column width means changing this number.
            for (std::size_t i = 1; i < measurement.failures.size(); ++i) say(std::string(73, ' ') + measurement.failures[i]);
        } else {
            ++passed;
            say(fmt::format("PASS  {}{} controls inside, semantics right; lowest {}pt above the bottom edge; first element {}pt below the window top",
                            pose.description(), measurement.controls, format(measurement.bottomClearance), format(measurement.topClearance)));
        }
        closeWindow(opened.window);
    }
    say(fmt::format("reachability: {}/{} states pass", passed, poses.size()));
    return {"reachability", passed, static_cast<int>(poses.size())};
}

// Each section holds its own copy of the hooks, so the returned list stays usable after the
// caller's hooks are gone.
std::vector<Section> sections(const Hooks& hooks) {
    return {
        [hooks](const Options& options) { return reachability(options.out, hooks); },
        [hooks](const Options& options) {
            // Pressing through accessibility is part of each run; real pointer clicks are added
            // when the options ask for them.
            std::vector<PressMethod> methods = {PressMethod::accessibility};
            if (options.pointer) methods.push_back(PressMethod::pointer);
            return walk(methods, hooks);
        },
        [hooks](const Options&) { return closing(hooks); },
        [hooks](const Options&) { return keyboard(hooks); },
        [hooks](const Options&) { return welcomeTour(hooks); },
        [hooks](const Options&) { return resumeAfterTermination(hooks); },
    };
}

std::vector<Section> liveSections() { return sections({}); }

}  // namespace quillbay::harness::OnboardingWalk
