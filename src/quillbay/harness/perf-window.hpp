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
};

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
};

// The window [start, start + length]; early and attribution bound its leading parts.
Window window(const Recordings& rig, double start, double length, double early, double attribution);

// {"n": 0} for no values, else "n", "p50", "p95" and "max" in milliseconds to 0.1 ms.
std::map<std::string, double> stats(const std::vector<double>& seconds);

// The index of the first element not less than x (the count when every one is less).
std::size_t lowerBound(std::span<const double> ascending, double x);

}  // namespace quillbay::PerfHarness
