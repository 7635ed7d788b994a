// Windows cut out of fabricated recordings, and the statistics record.

#include "quillbay/harness/perf-window.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace quillbay::PerfHarness {
namespace {

// A start well away from 0 keeps absolute times and offsets apart: taking one for the other gives
// plainly wrong figures.
constexpr double t0 = 100.0;
constexpr double refresh = 1.0 / 120;

// Holds made-up recordings and cuts a window from whatever they contain at the moment, so a test
// can change one list and cut again. By default the window is 1 s long, its early part 100 ms, and
// turns and events are attributed over the first 250 ms.
struct Fabricated {
    double refreshInterval = refresh;
    std::vector<double> frames;
    std::vector<PerfRunLoopRecorder::Span> turns;
    std::vector<PerfWatchdog::Latency> latencies;
    std::vector<PerfStackSample> stacks;
    std::vector<PerfStackSample> profile;
    std::vector<PerfProbe::Event> events;
    std::vector<PerfFrameRecorder::Clocks> clocks;
    Window cut(double length = 1, double early = 0.1, double attribution = 0.25) const {
        // The braces fill the recordings by position, in an order that differs from the fields
        // above: frames come before the refresh interval.
        return window({frames, refreshInterval, turns, latencies, stacks, profile, events, clocks}, t0, length, early, attribution);
    }
};

// An interval belongs to the first part or the rest by its earlier stamp. Its dropped frames are
// its length in refreshes, rounded, less one and not below zero: 50 ms is 6 refreshes of 8.33 ms
// and drops 5.
TEST(PerfWindow, FramesIntervalsAndDroppedFrames) {
    struct Case {
        const char* name;
        std::vector<double> frames;  // offsets from the start
        double length;
        std::vector<double> first, rest;  // intervals in ms
        std::int64_t droppedFirst, droppedRest, frameCount;
        double refreshInterval = refresh;
    };
    // A refresh interval of a power of two, so that 2.5 of them is exactly that.
    constexpr double exact = 1.0 / 128;
    const double ms = 0.001;
    // Both ends of the window are inclusive: the stamp at exactly 0.02 counts in the last case,
    // where the window is 0.02 s long. A stamp before the start serves only to measure the first
    // interval and is not counted as a frame; without one, the first stamp inside gives no
    // interval.
    const std::vector<Case> cases = {
        {"no stamp at or after the start", {-0.02, -0.01}, 1, {}, {}, 0, 0, 0},
        {"no stamp inside, one after the end", {-0.01, 1.5}, 1, {}, {}, 0, 0, 0},
        {"the stamp before serves as the first previous one", {-4 * ms, 4 * ms, 12.4 * ms}, 0.013, {8, 8.4}, {}, 0, 0, 2},
        {"2.5, 2.4 and 0.4 refreshes drop 2, 1 and 0", {0.25, 0.25 + 2.5 * exact, 0.25 + 4.9 * exact, 0.25 + 5.3 * exact},
         1, {}, {2.5 * exact * 1000, 2.4 * exact * 1000, 0.4 * exact * 1000}, 0, 3, 4, exact},
        {"a previous stamp exactly at start + early goes to the rest", {0.05, 0.1, 0.1 + refresh}, 1, {50}, {refresh * 1000}, 5, 0, 3},
        {"a stamp past the end ends the walk", {0, 0.01, 0.02, 0.5}, 0.02, {10, 10}, {}, 0, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fabricated rig;
        rig.refreshInterval = c.refreshInterval;
        for (double offset : c.frames) rig.frames.push_back(t0 + offset);
        const Window w = rig.cut(c.length);
        // The sizes must agree before the loops index both lists side by side.
        ASSERT_EQ(w.first.size(), c.first.size());
        ASSERT_EQ(w.rest.size(), c.rest.size());
        // Adding the offset to 100 and subtracting again leaves a tiny rounding error, hence the
        // tolerance.
        for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_NEAR(w.first[i] * 1000, c.first[i], 1e-6);
        for (std::size_t i = 0; i < c.rest.size(); ++i) EXPECT_NEAR(w.rest[i] * 1000, c.rest[i], 1e-6);
        EXPECT_EQ(w.intervals.size(), c.first.size() + c.rest.size());
        EXPECT_EQ(w.droppedFirst, c.droppedFirst);
        EXPECT_EQ(w.droppedRest, c.droppedRest);
        EXPECT_EQ(w.frames, c.frameCount);
        EXPECT_EQ(w.start, t0);
    }
}

// Each kind of record has its own rule for belonging to the window and to its first 250 ms, so the
// entries are placed just inside and just outside the borders.
TEST(PerfWindow, LatenciesTurnsEventsAndSamplesBySubWindow) {
    Fabricated rig;
    // Both borders are inclusive: the entries at exactly 0, 0.25 and 1 s count, those 1 ms before
    // the start or after the end do not.
    rig.latencies = {{t0 - 0.001, 1}, {t0, 2}, {t0 + 0.25, 3}, {t0 + 0.26, 4}, {t0 + 1, 5}, {t0 + 1.001, 6}};
    rig.turns = {{t0 - 0.05, t0 + 0.03},  // starts before the window: whole 80 ms, and early
                 {t0 + 0.3, t0 + 0.4},    // after the attribution: all only
                 {t0 + 0.5, t0 + 0.6},    // as long as the one before: not the worst
                 {t0 + 1.2, t0 + 2},      // after the end
                 {t0 - 1, t0 - 0.5}};     // before the start
    // Events are accepted from slightly before the start: 0.5 ms early is in, 2 ms early is out.
    // The one at exactly 0.25 s is still in.
    rig.events = {{PerfProbe::Counter::islandBody, t0 - 0.002, 0}, {PerfProbe::Counter::tabBarInit, t0 - 0.0005, 0},
                  {PerfProbe::Counter::tabBarBody, t0 + 0.25, 0.01}, {PerfProbe::Counter::libraryBody, t0 + 0.3, 0}};
    rig.stacks = {{t0 - 0.01, t0 - 0.02, {1}}, {t0 + 0.5, t0 + 0.4, {2}}, {t0 + 1.5, t0 + 1.4, {3}}};
    const Window w = rig.cut();
    EXPECT_EQ(w.latencyAll, (std::vector<double>{2, 3, 4, 5}));
    EXPECT_EQ(w.latencyFirst, (std::vector<double>{2, 3}));
    ASSERT_EQ(w.busyAll.size(), 3u);
    EXPECT_NEAR(w.busyAll[0], 0.08, 1e-9);
    ASSERT_EQ(w.busyFirst.size(), 1u);
    EXPECT_NEAR(w.busyFirst[0], 0.08, 1e-9);
    ASSERT_TRUE(w.worstTurn);
    EXPECT_EQ(w.worstTurn->start, t0 + 0.3);  // 100 ms against the first one's 80
    ASSERT_EQ(w.eventsFirst.size(), 2u);
    EXPECT_EQ(w.eventsFirst[0].counter, PerfProbe::Counter::tabBarInit);
    EXPECT_EQ(w.eventsFirst[1].counter, PerfProbe::Counter::tabBarBody);
    ASSERT_EQ(w.stacks.size(), 1u);
    EXPECT_EQ(w.stacks[0].frames, (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(w.profile.empty());

    // Two equally long turns, the earlier is the worst; none of positive length, none.
    rig.turns = {{t0 + 0.1, t0 + 0.2}, {t0 + 0.3, t0 + 0.4}};
    EXPECT_EQ(rig.cut().worstTurn->start, t0 + 0.1);
    rig.turns = {{t0 + 0.1, t0 + 0.1}};
    EXPECT_FALSE(rig.cut().worstTurn);
    // A turn of no length is still listed among the busy spans, though it cannot be the worst.
    EXPECT_EQ(rig.cut().busyAll.size(), 1u);

    rig.profile = {{t0 + 0.2, t0 + 0.2, {7}}, {t0 + 3, t0 + 3, {8}}};
    ASSERT_EQ(rig.cut().profile.size(), 1u);
    EXPECT_EQ(rig.cut().profile[0].frames[0], 7u);
}

// Each late frame yields a record of the stretch from the tick before it to its own tick. The
// clocks are running totals, so every figure is the difference between two neighbouring readings.
TEST(PerfWindow, ADroppedFrameHoldsWhatTheMainThreadDidFromTheTickBefore) {
    const double ms = 0.001;
    Fabricated rig;
    // On time, one late by two refreshes, on time, one late by one.
    rig.frames = {t0, t0 + refresh, t0 + 4 * refresh, t0 + 5 * refresh, t0 + 7 * refresh};
    // Takes the time the tick really ran, the main thread's time on a core and waiting for one,
    // and the whole process's time. The true marks the main thread's reading as valid.
    const auto clocksAt = [&](double ticked, double onCore, double waiting, double process) {
        return PerfFrameRecorder::Clocks{ticked, {onCore, waiting, true}, process};
    };
    rig.clocks = {clocksAt(t0 + 0.1 * ms, 1, 2, 10), clocksAt(t0 + refresh + 0.2 * ms, 1.0005, 2, 10.001),
                  clocksAt(t0 + 4 * refresh + 3 * ms, 1.0015, 2.02, 10.012), clocksAt(t0 + 5 * refresh, 1.002, 2.02, 10.013),
                  clocksAt(t0 + 7 * refresh + 1 * ms, 1.014, 2.021, 10.026)};
    rig.turns = {{t0 + 2 * ms, t0 + 3 * ms},                           // in the first on-time stretch
                 {t0 + 3 * refresh, t0 + 3 * refresh + 4 * ms},        // in the first late one
                 {t0 + refresh, t0 + refresh + 1 * ms},                // touches its start
                 {t0 + 6 * refresh, t0 + 7 * refresh + 5 * ms}};       // runs past the second's end
    std::sort(rig.turns.begin(), rig.turns.end(), [](const auto& a, const auto& b) { return a.end < b.end; });
    // The first event lies between refreshes 1 and 4 and belongs to the first late frame. The
    // second, at 6 ms, falls in a stretch that was on time and must turn up in neither record.
    rig.events = {{PerfProbe::Counter::islandBody, t0 + 2 * refresh, 0.001}, {PerfProbe::Counter::tabBarBody, t0 + 6 * ms, 0}};
    rig.stacks = {{t0 + 3 * refresh, t0 + 2 * refresh, {9}}, {t0 + 6 * refresh, t0 + 5 * refresh, {8}}};

    Window w = rig.cut();
    ASSERT_EQ(w.drops.size(), 2u);
    const DroppedFrame& first = w.drops[0];
    EXPECT_EQ(first.stamp, t0 + 4 * refresh);
    EXPECT_NEAR(first.interval, 3 * refresh, 1e-12);
    EXPECT_EQ(first.dropped, 2);
    EXPECT_TRUE(first.clocked);
    // The ticks ran 0.2 ms and 3 ms after their stamps, so they are 2.8 ms further apart than the
    // stamps' three refreshes.
    EXPECT_NEAR(first.between, 3 * refresh + 2.8 * ms, 1e-12);
    EXPECT_NEAR(first.onCore, 0.001, 1e-12);
    EXPECT_NEAR(first.waiting, 0.02, 1e-12);
    // The process used 11 ms of processor time over the stretch, of which the main thread used 1;
    // the other threads account for the remaining 10.
    EXPECT_NEAR(first.others, 0.011 - 0.001, 1e-12);
    EXPECT_NEAR(first.longestTurn, 4 * ms, 1e-12);
    ASSERT_EQ(first.events.size(), 1u);
    EXPECT_EQ(first.events[0].counter, PerfProbe::Counter::islandBody);
    ASSERT_EQ(first.stacks.size(), 1u);
    EXPECT_EQ(first.stacks[0].frames, (std::vector<std::uint64_t>{9}));
    // About 27.8 ms passed, 1 on a core and 20 waiting. The 6.8 left is less than one refresh of
    // sleep, so waiting decides it.
    EXPECT_EQ(dropCause(first, refresh), DropCause::waitingForCore);

    const DroppedFrame& second = w.drops[1];
    EXPECT_EQ(second.dropped, 1);
    EXPECT_NEAR(second.onCore, 0.012, 1e-12);
    EXPECT_NEAR(second.longestTurn, refresh + 5 * ms, 1e-12);  // whole, though it ends after the stretch
    EXPECT_EQ(second.stacks.size(), 1u);
    EXPECT_TRUE(second.events.empty());
    EXPECT_EQ(dropCause(second, refresh), DropCause::running);

    // Without clocks (or with clocks of other frames) the stretch is the stamps' own.
    rig.clocks.pop_back();
    w = rig.cut();
    ASSERT_EQ(w.drops.size(), 2u);
    EXPECT_FALSE(w.drops[0].clocked);
    EXPECT_EQ(w.drops[0].onCore, 0);
    EXPECT_EQ(w.drops[0].events.size(), 1u);
    EXPECT_EQ(dropCause(w.drops[0], refresh), DropCause::unknown);

    // Without the main thread's account (no schedstat file, or a read that failed) at
    // either end of a stretch, its split is unknown rather than all asleep.
    rig.clocks.push_back(clocksAt(t0 + 7 * refresh + 1 * ms, 1.014, 2.021, 10.026));
    // Index 2 is the reading at the end of the first late stretch and index 4 the one at the end
    // of the second, so each drop loses one of its two ends.
    rig.clocks[2].main = PerfCPU::schedulerTimes(-1);
    // A folder opens without trouble but cannot be read like a file. This reaches the failing read
    // itself, where -1 stands for having no file at all.
    const int folder = ::open("/proc/thread-self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // a read fails
    ASSERT_GE(folder, 0);
    rig.clocks[4].main = PerfCPU::schedulerTimes(folder);
    ::close(folder);
    w = rig.cut();
    ASSERT_EQ(w.drops.size(), 2u);
    for (const DroppedFrame& drop : w.drops) {
        EXPECT_FALSE(drop.clocked);
        EXPECT_EQ(drop.onCore, 0);
        EXPECT_EQ(dropCause(drop, refresh), DropCause::unknown);
    }
    EXPECT_NEAR(w.drops[0].between, 3 * refresh + 2.8 * ms, 1e-12) << "the ticks' own times still bound the stretch";
    EXPECT_EQ(w.drops[0].events.size(), 1u);
}

// The largest of three amounts names the cause: time on a core, time waiting for one, and sleep
// beyond one refresh of 8.3 ms.
TEST(PerfWindow, WhatHeldADroppedFrameBack) {
    struct Case {
        const char* name;
        double between, onCore, waiting;
        DropCause cause;
    };
    // Asleep is what is left of the stretch beyond one refresh's sleep.
    const std::vector<Case> cases = {
        {"its own work", 0.018, 0.012, 0.001, DropCause::running},
        {"other threads on its core", 0.018, 0.001, 0.009, DropCause::waitingForCore},
        {"a wait or a late timer", 0.018, 0.001, 0.0005, DropCause::asleep},
        {"the sleep a frame on time has counts for nothing", 0.0167, 0.004, 0.001, DropCause::running},
        {"running and waiting equal: running", 0.02, 0.005, 0.005, DropCause::running},
        {"asleep beyond a refresh outweighs waiting", 0.025, 0.001, 0.006, DropCause::asleep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DroppedFrame drop;
        // Needed for a verdict: a drop that is not clocked is of unknown cause whatever its other
        // figures say.
        drop.clocked = true;
        drop.between = c.between;
        drop.onCore = c.onCore;
        drop.waiting = c.waiting;
        EXPECT_EQ(dropCause(drop, 0.0083), c.cause);
    }
    EXPECT_EQ(rawValue(DropCause::waitingForCore), "waiting for a core");
}

TEST(PerfWindow, StatisticsInTenthsOfAMillisecondAndTheBinarySearch) {
    using Record = std::map<std::string, double>;
    // With no values there is only n; the percentiles are left out rather than set to 0, so
    // readers must allow for their absence.
    EXPECT_EQ(stats({}), (Record{{"n", 0}}));
    EXPECT_EQ(stats({0.01234}), (Record{{"n", 1}, {"p50", 12.3}, {"p95", 12.3}, {"max", 12.3}}));
    EXPECT_EQ(stats({0.00005}), (Record{{"n", 1}, {"p50", 0.1}, {"p95", 0.1}, {"max", 0.1}}));
    // The input need not be sorted. Percentiles interpolate between neighbours: over 1, 2, 3 and 5
    // ms the 95th lies at position 0.95 × 3 = 2.85, which is 3 + 0.85 × 2 = 4.7.
    EXPECT_EQ(stats({0.005, 0.001, 0.002, 0.003}), (Record{{"n", 4}, {"p50", 2.5}, {"p95", 4.7}, {"max", 5}}));

    const std::vector<double> ascending = {1, 2, 2, 4};
    // The answer is the index of the first element not less than x: the earlier of the two 2s for
    // 2, the next larger element for 3, and the size of the list when everything is smaller.
    for (auto [x, index] : std::vector<std::pair<double, std::size_t>>{{0, 0}, {1, 0}, {2, 1}, {3, 3}, {4, 3}, {5, 4}})
        EXPECT_EQ(lowerBound(ascending, x), index) << x;
    EXPECT_EQ(lowerBound({}, 3), 0u);
}

}  // namespace
}  // namespace quillbay::PerfHarness
