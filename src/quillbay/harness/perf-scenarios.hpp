#pragma once
// The --perf run's four scenarios over the rig, each returning its part of the report, and
// the hover cycle the hover scenario repeats. Main thread; each pause runs the event loop.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/json/json-value.hpp"
#include "quillbay/harness/perf-harness.hpp"
#include "quillbay/harness/perf-summary.hpp"

namespace quillbay::PerfHarness {

class Rig;

// One open and close of the panel for the state (index 0 is the cold one).
Cycle hoverCycle(Rig& rig, TabState state, std::int64_t index);
platform::JsonValue hoverScenario(Rig& rig, const Options& options);
platform::JsonValue libraryScenario(Rig& rig);
platform::JsonValue recordingScenario(Rig& rig, const Options& options);
platform::JsonValue idleScenario(Rig& rig);
// One meter window of the recording scenario: what each tick of the meter cost.
platform::JsonValue meterWindow(Rig& rig, const std::function<std::int64_t()>& meter, double seconds, const std::string& label);

// The process's retired instructions, all and those on performance cores, from the moment
// start() was called (threads made after it included); a counter the kernel refuses reads 0.
struct InstructionCounter {
    static void start();
    static InstructionCounts read();
};

}  // namespace quillbay::PerfHarness
