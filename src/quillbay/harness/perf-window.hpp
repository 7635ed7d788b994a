#pragma once
// A measured step cut out of the recordings afterwards as a time window: the frame
// intervals in it (and those of its first moments), dropped frames, ping latencies, busy
// turns of the main loop, probe events and stack samples; and the statistics record every
// report of the harness uses for a list of durations.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillbay/harness/perf-instruments.hpp"
#include "quillbay/program/perf-probe.hpp"

namespace quillbay::PerfHarness {

// What the instruments have recorded so far, read in place.
struct Recordings {
    std::span<const double> frames;  // ascending
    double refreshInterval = 1.0 / 120;
    std::span<const PerfRunLoopRecorder::Span> turns;
    std::span<const PerfWatchdog::Latency> latencies;
    std::span<const PerfStackSample> stacks;
    std::span<const PerfStackSample> profile;  // empty without a profiler
    std::span<const PerfProbe::Event> events;
    std::span<const PerfFrameRecorder::Clocks> clocks;  // one per frame, or none
};

// A frame that came late enough to drop others, with what the main thread did from the tick
// before it to its own.
struct DroppedFrame {
    double stamp = 0;         // the late frame's
    double interval = 0;      // seconds from the stamp before
    std::int64_t dropped = 0;
    double between = 0;       // seconds from the tick before to this one, as they ran
    bool clocked = false;     // the main thread's account was read at both ticks (else the next three are 0)
    double onCore = 0;        // the main thread's seconds on a core in that stretch
    double waiting = 0;       // its seconds runnable but without a core
    double others = 0;        // the process's other threads' seconds on a core
    double longestTurn = 0;   // the longest main-loop turn overlapping the stretch, whole
    std::vector<PerfProbe::Event> events;  // started in the stretch
    std::vector<PerfStackSample> stacks;   // copied in the stretch
};

// What held a late frame back, from the larger of the main thread's time on a core, its
// time waiting for one and its sleep beyond one refresh interval (an on-time frame's):
// running (its own work), waiting for a core (other threads, of the process or not), asleep
// (blocked in a wait, or woken late by its timer); unknown without the main thread's account.
enum class DropCause { unknown, running, waitingForCore, asleep };
DropCause dropCause(const DroppedFrame& drop, double refreshInterval);
std::string_view rawValue(DropCause cause);

struct Window {
    std::vector<double> intervals;  // seconds, in time order
    std::vector<double> first;      // intervals that began before start + early
    std::vector<double> rest;
    std::int64_t droppedFirst = 0;
    std::int64_t droppedRest = 0;
    std::int64_t frames = 0;  // stamps in the window
    std::vector<double> latencyFirst;  // pings sent up to start + attribution
    std::vector<double> latencyAll;
    std::vector<double> busyFirst;  // overlapping turns that began by start + attribution
    std::vector<double> busyAll;    // every overlapping turn, whole
    double start = 0;
    std::optional<PerfRunLoopRecorder::Span> worstTurn;
    std::vector<PerfProbe::Event> eventsFirst;  // started from 1 ms before start to start + attribution
    std::vector<PerfStackSample> stacks;
    std::vector<PerfStackSample> profile;
    std::vector<DroppedFrame> drops;  // in time order
};

// The window [start, start + length]; early and attribution bound its leading parts.
Window window(const Recordings& rig, double start, double length, double early, double attribution);

// {"n": 0} for no values, else "n", "p50", "p95" and "max" in milliseconds to 0.1 ms.
std::map<std::string, double> stats(const std::vector<double>& seconds);

// The index of the first element not less than x (the count when every one is less).
std::size_t lowerBound(std::span<const double> ascending, double x);

}  // namespace quillbay::PerfHarness
