/*
 * Checks the probe's counters and its list of events. Both are shared by the whole process, so
 * bumps and new events are measured against values read beforehand. bump raises a count without
 * adding an event, while mark and record each add one.
 */
#include "quillbay/program/perf-probe.hpp"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

using Counter = PerfProbe::Counter;

TEST(PerfProbe, CountersByRawValueAndTheThreeKindsOfHit) {
    // Raw values run from 0 to 21 without a gap; 22 and -1 lie just outside and give none.
    for (int raw = 0; raw < 22; ++raw) ASSERT_EQ(static_cast<int>(*PerfProbe::counter(raw)), raw);
    EXPECT_FALSE(PerfProbe::counter(22));
    EXPECT_FALSE(PerfProbe::counter(-1));
    EXPECT_EQ(PerfProbe::name(Counter::islandBody), "IslandView.body");
    EXPECT_EQ(PerfProbe::name(Counter::panelNotice), "UpdatePoller.panelNotice");
    EXPECT_EQ(PerfProbe::name(Counter::mouseLocation), "NSEvent.mouseLocation");

    const auto count = [](Counter c) { return PerfProbe::counts()[static_cast<std::size_t>(c)]; };
    const std::size_t events = PerfProbe::events().size();
    const auto bumped = count(Counter::noteRowBody);
    PerfProbe::bump(Counter::noteRowBody);
    EXPECT_EQ(count(Counter::noteRowBody), bumped + 1);
    EXPECT_EQ(PerfProbe::events().size(), events);

    const double before = PerfProbe::mediaTime();
    PerfProbe::mark(Counter::settingsTask);
    ASSERT_EQ(PerfProbe::events().size(), events + 1);
    EXPECT_EQ(PerfProbe::events().back().duration, 0);
    EXPECT_GE(PerfProbe::events().back().start, before);

    PerfProbe::record(Counter::tabBarBody, 5.0, 4.5);
    EXPECT_EQ(PerfProbe::events().back().counter, Counter::tabBarBody);
    // The duration is end minus start, 4.5 - 5.0 = -0.5, and is not clamped to zero.
    EXPECT_EQ(PerfProbe::events().back().duration, -0.5);
    EXPECT_EQ(count(Counter::modelsRefresh), 0);
}

}  // namespace
}  // namespace quillbay
