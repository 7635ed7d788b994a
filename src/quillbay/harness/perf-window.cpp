/*
 * Cuts one stretch of time out of a run's recordings and measures it. window pairs successive
 * frame stamps into intervals, derives the missed refreshes from their lengths and has
 * droppedFrame gather clocks, turns, events and stacks for each interval that missed some.
 * dropCause judges such a record afterwards, and stats condenses a list of lengths. Frame stamps
 * must ascend and turns be ordered by their end, since both are searched by bisection.
 */
#include "quillbay/harness/perf-window.hpp"

#include <algorithm>
#include <cmath>

namespace quillbay::PerfHarness {

// The index of the first element not below x, or the size if there is none: in 1, 2, 4 an x of 3
// gives 2. Everything before lo is below x, everything from hi on is not.
std::size_t lowerBound(std::span<const double> ascending, double x) {
    std::size_t lo = 0, hi = ascending.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (ascending[mid] < x) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

DropCause dropCause(const DroppedFrame& drop, double refreshInterval) {
    if (!drop.clocked) return DropCause::unknown;
    // Sleeping up to one refresh between frames is normal, so only sleep beyond it counts. With 50
    // ms between ticks, 10 on a core, 5 waiting and a refresh of 16.7, 18.3 remain, the largest
    // share: asleep. Ties go to running first, then to waiting.
    const double asleepBeyond = drop.between - drop.onCore - drop.waiting - refreshInterval;
    if (drop.onCore >= drop.waiting && drop.onCore >= asleepBeyond) return DropCause::running;
    return drop.waiting >= asleepBeyond ? DropCause::waitingForCore : DropCause::asleep;
}

std::string_view rawValue(DropCause cause) {
    switch (cause) {
    case DropCause::unknown: return "unknown";
    case DropCause::running: return "running";
    case DropCause::waitingForCore: return "waiting for a core";
    case DropCause::asleep: return "asleep";
    }
    return {};
}

namespace {

// What the recordings hold of the stretch from the tick of frame index - 1 to its own.
DroppedFrame droppedFrame(const Recordings& rig, std::size_t index, std::int64_t dropped) {
    // The index must be at least 1, as the stamp before it is read; window calls this only once it
    // has a previous stamp.
    DroppedFrame drop;
    drop.stamp = rig.frames[index];
    drop.interval = rig.frames[index] - rig.frames[index - 1];
    drop.dropped = dropped;
    // Without clocks the stretch is the stamps' own; without the main thread's account at
    // both ends its split is not known (zeros would read as a thread asleep).
    double from = rig.frames[index - 1], to = rig.frames[index];
    // Clocks are matched to frames by index, which holds only when there are equally many.
    if (rig.clocks.size() == rig.frames.size()) {
        const auto& before = rig.clocks[index - 1];
        const auto& after = rig.clocks[index];
        from = before.ticked;
        to = after.ticked;
        drop.between = to - from;
        if (before.main.read && after.main.read) {
            drop.clocked = true;
            drop.onCore = after.main.onCore - before.main.onCore;
            drop.waiting = after.main.waiting - before.main.waiting;
            // What the process used beyond its main thread, that is, on its other threads.
            drop.others = (after.processCPU - before.processCPU) - drop.onCore;
        }
    }
    // Turns end in time order.
    auto turn = std::lower_bound(rig.turns.begin(), rig.turns.end(), from,
                                 [](const PerfRunLoopRecorder::Span& span, double at) { return span.end < at; });
    // A turn that reaches into the stretch counts with its full length, including the part
    // outside.
    for (; turn != rig.turns.end() && turn->start <= to; ++turn) drop.longestTurn = std::max(drop.longestTurn, turn->end - turn->start);
    for (const auto& event : rig.events)
        if (event.start >= from && event.start <= to) drop.events.push_back(event);
    for (const auto& sample : rig.stacks)
        if (sample.time >= from && sample.time <= to) drop.stacks.push_back(sample);
    return drop;
}

}  // namespace

// The limit early splits the frame intervals into first and rest, while attribution bounds which
// latencies, turns and events count as belonging to the start.
Window window(const Recordings& rig, double start, double length, double early, double attribution) {
    Window w;
    w.start = start;
    const double end = start + length;

    // The stamp just before the window is the first interval's start, not a frame of it.
    std::size_t i = lowerBound(rig.frames, start);
    if (i > 0) --i;
    std::optional<double> previous;
    for (; i < rig.frames.size() && rig.frames[i] <= end; ++i) {
        const double stamp = rig.frames[i];
        if (previous) {
            const double interval = stamp - *previous;
            w.intervals.push_back(interval);
            // Rounding absorbs jitter: at a refresh of 16.7 ms, 18 ms is one refresh and drops
            // nothing, 50 ms is three and drops two. An interval under half a refresh rounds to 0,
            // hence the floor below.
            const auto refreshes = static_cast<std::int64_t>(std::round(interval / rig.refreshInterval));
            const std::int64_t dropped = std::max<std::int64_t>(refreshes - 1, 0);
            if (dropped > 0) w.drops.push_back(droppedFrame(rig, i, dropped));
            // The interval's beginning decides its group, so one that straddles the limit belongs
            // to the first.
            if (*previous < start + early) {
                w.first.push_back(interval);
                w.droppedFirst += dropped;
            } else {
                w.rest.push_back(interval);
                w.droppedRest += dropped;
            }
        }
        if (stamp >= start) ++w.frames;
        previous = stamp;
    }

    for (const auto& ping : rig.latencies) {
        if (ping.sent < start || ping.sent > end) continue;
        w.latencyAll.push_back(ping.latency);
        if (ping.sent <= start + attribution) w.latencyFirst.push_back(ping.latency);
    }

    for (const auto& turn : rig.turns) {
        // Overlap is enough: a turn begun before the window is kept with its whole duration, and
        // also counts among the first.
        if (turn.end < start || turn.start > end) continue;
        const double duration = turn.end - turn.start;
        w.busyAll.push_back(duration);
        if (turn.start <= start + attribution) w.busyFirst.push_back(duration);
        // Of equally long turns the earlier one stays; turns of no length never qualify.
        if (duration > 0 && (!w.worstTurn || duration > w.worstTurn->end - w.worstTurn->start)) w.worstTurn = turn;
    }

    for (const auto& sample : rig.profile)
        if (sample.time >= start && sample.time <= end) w.profile.push_back(sample);
    // Reaches 1 ms back, so an event stamped just ahead of the start is still kept.
    for (const auto& event : rig.events)
        if (event.start >= start - 0.001 && event.start <= start + attribution) w.eventsFirst.push_back(event);
    for (const auto& sample : rig.stacks)
        if (sample.time >= start && sample.time <= end) w.stacks.push_back(sample);
    return w;
}

std::map<std::string, double> stats(const std::vector<double>& seconds) {
    // An empty list has no percentiles or maximum, so the result holds "n" alone and readers must
    // not count on the other keys.
    if (seconds.empty()) return {{"n", 0}};
    // Seconds to milliseconds with one decimal: 0.01667 becomes 166.7, rounds to 167 and gives
    // 16.7.
    auto milliseconds = [](double value) { return std::round(value * 10000) / 10; };
    return {{"n", static_cast<double>(seconds.size())},
            {"p50", milliseconds(PerfStats::percentile(seconds, 50))},
            {"p95", milliseconds(PerfStats::percentile(seconds, 95))},
            {"max", milliseconds(*std::max_element(seconds.begin(), seconds.end()))}};
}

}  // namespace quillbay::PerfHarness
