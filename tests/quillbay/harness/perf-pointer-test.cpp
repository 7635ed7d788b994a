// The synthetic pointer and the timed or counted window-system reads, through the view
// layer's hook points, with the probe off and on.

#include "quillbay/harness/perf-pointer.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/ui/hooks.hpp"
#include "platform/ui/panel-window.hpp"
#include "platform/ui/reduce-motion.hpp"
#include "platform/ui/screens.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/program/perf-probe.hpp"

namespace quillbay {
namespace {

using Counter = PerfProbe::Counter;
using platform::ui::Point;

// The probe's counts are running totals for the process, so the checks below compare a reading
// with an earlier one and never expect a fixed value.
std::int64_t countOf(Counter counter) { return PerfProbe::counts()[static_cast<std::size_t>(counter)]; }

// The two tests that turn the probe on both call this, possibly in one process, and both expect
// exactly one new event per hooked call. Installing again must therefore not stack a second
// recording on the first.
void installEverything() {
    PerfPointer::install();
    PerfSwizzles::countReduceMotionReads();
    PerfSwizzles::timeOrderFront();
    PerfSwizzles::timeSetFrame();
}

// Exits 0 when the hooks answered and forwarded without recording anything.
[[noreturn]] void forwardWithTheProbeOff() {
    installEverything();
    platform::ui::PanelWindow panel(platform::ui::ColorFill(platform::ui::Color::clear()), {10, 10, 40, 30}, {});
    // Taken after the panel is built, so that whatever its construction does falls outside the
    // comparison.
    const auto counts = PerfProbe::counts();
    PerfPointer::moveTo({400, 900});
    const bool moved = platform::ui::pointerLocation() == Point{400, 900};
    platform::ui::reduceMotion();
    panel.setFrame({20, 20, 40, 30});
    panel.orderFront();
    const bool untouched = PerfProbe::counts() == counts && PerfProbe::events().empty();
    // The parent process sees just the exit status, so both results are folded into it. _Exit also
    // skips static destructors and exit handlers, which could otherwise change the outcome.
    std::_Exit(moved && untouched ? 0 : 1);
}

TEST(PerfPointer, HooksOnlyForwardUntilTheProbeIsOn) {
    // A fresh process: no earlier test has switched the probe on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(forwardWithTheProbeOff(), testing::ExitedWithCode(0), "");
}

TEST(PerfPointer, TheSyntheticPointerAndEachHookPointOnceTheProbeIsOn) {
    installEverything();
    PerfProbe::enable();
    // Read past the hook and before the synthetic pointer is placed, to give the second case a
    // value to compare with.
    const Point real = platform::ui::realPointerLocation();
    platform::ui::PanelWindow panel(platform::ui::ColorFill(platform::ui::Color::clear()), {10, 10, 40, 30}, {});

    // counted is how far the counter must grow during act, and events how many timed spans must be
    // added. A pointer read is 1 and 0: counted but not timed.
    struct Case {
        const char* name;
        std::function<void()> act;
        Counter counter;
        std::int64_t counted;
        std::size_t events;  // added
    };
    // The order matters little, except that the frame case must run for the frame check after the
    // loop to hold.
    const std::vector<Case> cases = {
        {"a read of the synthetic pointer", [] { EXPECT_EQ(platform::ui::pointerLocation(), (Point{400, 900})); },
         Counter::mouseLocation, 1, 0},
        {"realLocation is not the synthetic pointer", [&] { EXPECT_EQ(PerfPointer::realLocation(), real); },
         Counter::mouseLocation, 0, 0},
        {"Reduce Motion read", [] { platform::ui::reduceMotion(); }, Counter::reduceMotionReads, 1, 1},
        {"a frame set", [&] { panel.setFrame({30, 30, 50, 40}); }, Counter::setFrame, 1, 1},
        {"ordered front", [&] { panel.orderFront(); }, Counter::orderFront, 1, 1},
    };
    PerfPointer::moveTo({400, 900});
    EXPECT_GT(PerfPointer::movedAt, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t before = countOf(c.counter);
        const std::size_t events = PerfProbe::events().size();
        // Brackets the call: the recorded span must start no earlier than this and end no later
        // than the clock read after act.
        const double start = PerfProbe::mediaTime();
        c.act();
        EXPECT_EQ(countOf(c.counter), before + c.counted);
        // Fatal on a mismatch, because back() below needs an event and must be the one this case
        // added.
        ASSERT_EQ(PerfProbe::events().size(), events + c.events);
        if (c.events == 0) continue;
        const auto& event = PerfProbe::events().back();
        EXPECT_EQ(event.counter, c.counter);
        EXPECT_GE(event.start, start);
        EXPECT_GE(event.duration, 0);
        EXPECT_LE(event.start + event.duration, PerfProbe::mediaTime());
    }
    // Shows that the timed call still reached the window and was not merely recorded.
    EXPECT_EQ(panel.frame(), (platform::ui::Rect{30, 30, 50, 40}));

    // With no synthetic location the hook falls back to the real pointer. Clearing it also keeps
    // this shared state from leaking into later tests.
    PerfPointer::virtualLocation.reset();
    EXPECT_EQ(platform::ui::pointerLocation(), platform::ui::realPointerLocation());
}

// The span kept for a Reduce Motion read holds the read itself: a read that takes the clock on
// entry and leaves only once it has moved lies within it, and its answer comes back unchanged.
TEST(PerfPointer, AReduceMotionReadsSpanHoldsTheRealRead) {
    installEverything();
    PerfProbe::enable();
    // Both answers are tried, since a hook that returned a constant would pass with one of them.
    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        double entered = 0;
        double left = 0;
        const std::size_t events = PerfProbe::events().size();
        const bool read = platform::ui::detail::reduceMotionThroughHook([&] {
            entered = PerfProbe::mediaTime();
            // Spins until the clock has visibly advanced, so left is strictly greater than
            // entered. If the read enters at 5.0 and leaves at 5.1, a span of zero length at 5.0
            // fails the last check.
            do left = PerfProbe::mediaTime();
            while (left <= entered);
            return answer;
        });
        EXPECT_EQ(read, answer);
        ASSERT_EQ(PerfProbe::events().size(), events + 1);
        const auto& event = PerfProbe::events().back();
        EXPECT_EQ(event.counter, Counter::reduceMotionReads);
        EXPECT_LE(event.start, entered);
        EXPECT_GE(event.start + event.duration, left);
    }
}

}  // namespace
}  // namespace quillbay
