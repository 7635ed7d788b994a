// Section 4 of the onboarding walk: on every step, and in the two waiting states of the
// screen-recording step, Return fires the primary action, Tab visits exactly the step's
// controls with a ring that stands out, and Space on the control Tab wraps to acts.

#include <fmt/format.h>

#include "platform/ui/window.hpp"
#include "quillbay/harness/walk-sections.hpp"

namespace quillbay::harness::OnboardingWalk {

using platform::ui::Window;

namespace {

// Compares whole entries, so "advance" is not found inside a longer call.
bool contains(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The poses walked: every step as the tour first shows it, then the screen-recording step
// waiting for the grant and with the grant landed.
std::vector<std::pair<std::string, Pose>> keyboardPoses() {
    using P = ScreenRecordingPreview;
    // One pose for each of the six steps plus two more for screen recording makes eight, and two
    // checks on each give the section its total of 16.
    std::vector<std::pair<std::string, Pose>> poses;
    for (const OnboardingStep step : OnboardingStep::allCases())
        poses.emplace_back(std::string(step.rawValue()), Pose{step, Access::notDetermined, P::askedNotGranted, false, true, false});
    poses.emplace_back("screenRecording waiting", Pose{OnboardingStep::screenRecording, Access::notDetermined, P::askedNotGranted, false, true, true});
    poses.emplace_back("screenRecording confirmed", Pose{OnboardingStep::screenRecording, Access::notDetermined, P::granted, false, true, true});
    return poses;
}

// What holds the focus when no control does: "(nothing: role subrole "label")", or nil.
std::string nothingEntry() {
    // Asks for whatever has the focus, control or not, so a failed row can name what took it.
    const auto focused = AXElement::focused();
    if (!focused) return "(nothing: nil)";
    return "(nothing: " + focused->role() + " " + focused->subrole() + " " + inQuotes(focused->label()) + ")";
}

}  // namespace

// Each pose gets its own window and two verdicts: one for Return alone, one for Tab, rings and
// Space together. The order matters, since the recorder is cleared between them and the comparison
// image is taken before the first Tab.
SectionResult keyboard(const Hooks& hooks) {
    say("");
    say("== 4. Keyboard: Return, Tab, the focus ring and Space on every step ==");
    // The window's controls take Tab and Space themselves; the system setting plays no part.
    say("The desktop's keyboard navigation plays no part here");
    const auto poses = keyboardPoses();
    int passed = 0;
    for (const auto& [name, pose] : poses) {
        PoseWindow opened = open(pose, true, hooks.poseView);
        Window& window = *opened.window;
        const AXElement content = opened.host;
        // Keys sent before the window is key and the application active could go elsewhere. The
        // result is not checked: on a timeout the presses are still tried and the rows below
        // report what came of them.
        pumpUntil([&] { return !content.children().empty() && window.isKey() && platform::ui::applicationIsActive(); }, 3.0);
        pump(0.1);
        const std::string primary = pose.primaryAction();

        // Return.
        const auto pressed = [&] { return contains(opened.recorder.calls(), primary); };
        const auto handled = key("\r", KeyCode::returnKey, window);
        bool returned = pumpUntil(pressed, 1.0);
        // Return is sent a second time only when the first was reported as not handled. A press
        // that was handled but had no effect is left as a failure.
        if (!returned && handled == false) {
            key("\r", KeyCode::returnKey, window);
            returned = pumpUntil(pressed, 1.0);
        }
        const std::string returnLabel = pad("Return on " + name, 44);
        if (returned) {
            ++passed;
            say("PASS  " + returnLabel + primary);
        } else {
            const auto& calls = opened.recorder.calls();
            say("FAIL  " + returnLabel + "expected " + primary + "; got " +
                (calls.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(calls, ", "))));
        }

        // Tab, the rings, and Space on the control Tab wraps to.
        opened.recorder.clear();
        const std::vector<std::string> expected = pose.expectedControls();
        // The image without any Tab pressed is the base for every ring on this pose.
        const auto before = bitmap(window);
        std::vector<std::string> focusList, rings;
        bool weak = false;
        for (std::size_t press = 0; press < expected.size(); ++press) {
            key("\t", KeyCode::tab, window);
            pump(0.12);
            const auto control = AXElement::focusedControl();
            // No ring is noted here, so rings can be shorter than focusList. The row fails all the
            // same, because the entry added matches no expected label.
            if (!control) {
                focusList.push_back(nothingEntry());
                continue;
            }
            focusList.push_back(control->label());
            const auto now = bitmap(window);
            const auto frame = control->frame();
            // A ring that could not be measured counts as weak, so a missing image or frame never
            // passes unnoticed.
            if (!before || !now || !frame) {
                rings.push_back("?");
                weak = true;
                continue;
            }
            const double contrast = ringContrast(*now, *before, *frame, window);
            rings.push_back(fmt::format("{:.1f}", contrast));
            weak = weak || contrast < ringMinimum;
        }
        // One Tab more than there are controls. With "Allow microphone" and "Skip", the third
        // press returns to "Allow microphone", where Space has to record "grant microphone".
        key("\t", KeyCode::tab, window);
        pump(0.12);
        const auto wrapped = AXElement::focusedControl();
        const std::string wrappedLabel = wrapped ? wrapped->label() : "";
        const auto valueBefore = wrapped ? integerValue(wrapped->value()) : std::nullopt;
        key(" ", KeyCode::space, window);
        bool acted = false;
        std::string report;
        // Tab wraps to the login switch on this step, not to the primary button, so Space is
        // judged by the switch's value changing.
        if (pose.step == OnboardingStep::preferences) {
            acted = pumpUntil([&] {
                // The tree is read afresh on every poll, and the switch is found again by role and
                // label, so the value compared is the current one.
                for (const auto& [element, clip] : content.flattened(AXElement::unbounded)) {
                    const std::string role = element.role();
                    if ((role != "AXCheckBox" && role != "AXSwitch") || element.label() != wrappedLabel) continue;
                    const auto value = integerValue(element.value());
                    // Both values must be readable; if either is missing, the change cannot be
                    // shown and the poll goes on until it times out.
                    return value && valueBefore && *value != *valueBefore;
                }
                return false;
            }, 1.0);
            report = "switched " + inQuotes(wrappedLabel);
        } else {
            acted = pumpUntil([&] { return contains(opened.recorder.calls(), primary); }, 1.0);
            report = primary;
        }

        std::vector<std::string> failures;
        // Compares order as well as content, so the right controls visited in the wrong order
        // fail.
        if (focusList != expected)
            failures.push_back(fmt::format("focus went {}, expected {}", fmt::join(focusList, " → "), fmt::join(expected, " → ")));
        if (weak) failures.push_back(fmt::format("a focus ring measured under 3:1 ({})", fmt::join(rings, ", ")));
        if (!acted)
            failures.push_back("Space on " + inQuotes(wrapped ? wrappedLabel : "nothing") + " did nothing" +
                               (pose.step == OnboardingStep::preferences ? " (expected its value to change)" : " (expected " + primary + ")"));
        const std::string tabLabel = pad("Tab, ring and Space on " + name, 44);
        // The three findings share one verdict, and a row that fails lists all that apply.
        if (failures.empty()) {
            ++passed;
            say(fmt::format("PASS  {}{}; rings {}:1; Space {}", tabLabel, fmt::join(focusList, " → "), fmt::join(rings, ", "), report));
        } else {
            say(fmt::format("FAIL  {}{}", tabLabel, fmt::join(failures, "; ")));
        }
        // Closed before the next pose opens, so no earlier window is left to compete for the
        // focus. The references taken from opened are not valid past this point.
        closeWindow(opened.window);
    }
    const int total = static_cast<int>(poses.size() * 2);
    say(fmt::format("keyboard: {}/{}", passed, total));
    return {"keyboard", passed, total};
}

}  // namespace quillbay::harness::OnboardingWalk
