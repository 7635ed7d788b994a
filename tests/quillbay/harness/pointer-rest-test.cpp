/*
 * Checks that a posed pointer lights the control it rests on. The tests follow the path in three
 * parts: a target name handed to renderWithPointer changes one button's fill, a shot's mode, phase
 * and hover fields resolve to such a name, and the whole shots() list renders differently with and
 * without its hover. Targets are matched by name, so a name that no control in the view carries
 * leaves the picture at rest.
 */
#include "quillbay/harness/pointer-rest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/ui/image.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/harness/posed-session.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/render-shot.hpp"
#include "quillbay/island/view/record-ornaments.hpp"

namespace quillbay::harness {
namespace {

using platform::ui::Color;

TEST(PointerRest, ThePointerLightsItsTargetAtOnceAndNothingElse) {
    struct Case {
        std::optional<PointerTarget> target;
        // Over black, a white fill leaves a red channel equal to its alpha, so the expected value
        // is read straight from the ink.
        double red;  // of the button's fill over black
    } cases[] = {
        {"Close", Ink::controlHover.alpha},
        {"Stop recording", Ink::control.alpha},  // not in this view: the pointer rests nowhere
        {std::nullopt, Ink::control.alpha},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.value_or("(none)"));
        const platform::ui::Image image = renderWithPointer(CloseCardButton{true, {}}, {24, 24}, 2, Color::black(), c.target);
        EXPECT_NEAR(image.at({4, 12}).red, c.red, 0.02);
    }
}

TEST(PointerRest, AShotsPointerRestsOnTheControlItsHoverLights) {
    // Each call poses a new session with its models ready.
    auto shot = [](Session::Phase phase, Presentation::Mode mode, bool hovered, std::optional<std::string> note) {
        SessionPose pose;
        pose.phase = std::move(phase);
        pose.modelsReady = true;
        Shot s;
        s.expanded = true;
        s.mode = mode;
        s.hovered = hovered;
        s.hoveredNoteID = std::move(note);
        s.session = posedSession(pose);
        return s;
    };
    using Mode = Presentation::Mode;
    // The same hovered flag resolves by mode and phase: idle gives the start control, recording
    // the stop control, saved the close control, and the library tab none. A row is named by its
    // note, so n1 gives library.note-row.n1.
    struct Case {
        const char* name;
        Shot shot;
        std::optional<PointerTarget> target;
    } cases[] = {
        {"idle", shot(Session::Phase::idle(), Mode::recorder, true, {}), "Start recording"},
        {"recording", shot(Session::Phase::recording(), Mode::recorder, true, {}), "Stop recording"},
        {"saved", shot(Session::Phase::saved("n1", "/store/n1.md"), Mode::recorder, true, {}), "Close"},
        {"a row", shot(Session::Phase::idle(), Mode::library, false, "n1"), "library.note-row.n1"},
        {"another tab", shot(Session::Phase::idle(), Mode::library, true, {}), std::nullopt},
        {"not hovered", shot(Session::Phase::recording(), Mode::recorder, false, {}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shot.pointerTarget(), c.target);
    }
}

// The hovered shots differ from their resting twins: the pointer reached what it lights.
TEST(PointerRest, HoveredShotsDrawTheirHover) {
    int compared = 0;
    for (const Shot& hovered : shots()) {
        if (!hovered.hovered && !hovered.hoveredNoteID) continue;
        SCOPED_TRACE(hovered.name);
        // The copy keeps the same session and library, so the two pictures can differ by the hover
        // alone.
        Shot resting = hovered;
        resting.hovered = false;
        resting.hoveredNoteID.reset();
        const auto a = render(hovered, Backdrop::dark).words(), b = render(resting, Backdrop::dark).words();
        ASSERT_EQ(a.size(), b.size());
        // The captured index walks b in step with a; the size check above keeps it in range.
        EXPECT_GT(std::count_if(a.begin(), a.end(), [&, i = std::size_t(0)](std::uint32_t w) mutable { return w != b[i++]; }), 0);
        ++compared;
    }
    // Without this count the test would pass on a list with no hovered shots at all.
    EXPECT_EQ(compared, 5);  // the idle, recording and saved controls, two library rows
}

}  // namespace
}  // namespace quillbay::harness
