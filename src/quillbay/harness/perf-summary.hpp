#pragma once
// What the hover scenario makes of its cycles: one hover cycle's record, the stack rules
// that turn sampled addresses into ranked function names, the summary of one phase pooled
// over its windows, the summary of one tab state with its printed report, and the report
// of the panel opening or closing unasked. Pure functions of cycles, windows, logs and name
// tables, apart from the printing.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json-value.hpp"
#include "quillbay/harness/perf-harness.hpp"
#include "quillbay/harness/perf-rig.hpp"
#include "quillbay/harness/perf-window.hpp"
#include "quillbay/program/perf-probe.hpp"

namespace quillbay::PerfHarness {

using Counts = std::array<std::int64_t, PerfProbe::counterCount>;
using Names = std::map<std::uint64_t, std::string>;

// One open and one close of the panel as the hover scenario drives it; times on the media
// clock, lengths in seconds.
struct Cycle {
    TabState state = TabState::recorder;
    std::int64_t index = 0;
    bool cold = false;
    double open = 0;
    double openSync = 0;
    double openLength = 0;
    std::optional<double> tab;
    std::optional<double> tabSync;
    double tabLength = 0;
    double leave = 0;
    std::optional<double> collapse;
    double collapseLength = 0;
    double end = 0;
    Counts countsBeforeOpen{};
    Counts countsBeforeLeave{};
    Counts countsAfterOpenSettled{};
    Counts countsAtEnd{};
    double mainCPUBeforeOpen = 0;
    double mainCPUAfterOpen = 0;
    double controllerBody = 0;
    bool tainted = false;
    bool waitedForRealPointer = false;
};

// The statistics record of stats() as JSON.
platform::JsonValue statsValue(const std::vector<double>& seconds);
// The printed description of a value: integers in decimal, floats as printed(double),
// texts in double quotes, lists as [a, b], dictionaries as ["key": value, ...] ([:] empty).
std::string describe(const platform::JsonValue& value);

// Event-loop and harness frames, which say nothing about where the time went.
bool isPlumbing(std::string_view name);
// A frame of our own sources without its line ("Quillbay`f (a.cpp:12)" → "Quillbay`f"),
// any other name as it is.
std::string groupingKey(std::string_view name);
// Which frames a ranking admits.
enum class FrameFilter { all, app, system };
bool admits(FrameFilter filter, std::string_view key);
// The keys met in most samples (once per sample), at most limit of them, as rows
// {"frame", "samples", "share", "example"}.
platform::JsonValue topFrames(const std::vector<PerfStackSample>& samples, const Names& names, std::size_t limit,
                              FrameFilter only = FrameFilter::all);
// The windows of one phase pooled; empty for no windows. sync: the trigger calls' lengths
// (none: no "sync_trigger_ms"). events: every probe event of the run.
platform::JsonValue phaseSummary(const std::vector<Window>& windows, const std::vector<double>& sync, const Names& names,
                                 const std::vector<PerfProbe::Event>& events);

// A window's dropped frames as the report gives them: a line by cause, then one line per
// frame (at most limit, then one counting the rest), offsets from the window's start, its
// stack samples named by names; and the same as JSON, every frame.
std::vector<std::string> droppedFrameLines(const Window& window, double refreshInterval, const Names& names, std::size_t limit);
platform::JsonValue droppedFramesValue(const Window& window, double refreshInterval, const Names& names);

// What summarize reads besides the cycles.
struct SummaryInputs {
    std::function<Window(double start, double length)> window;  // early 0.1 s, attribution 0.25 s
    std::vector<PerfProbe::Event> events;
    std::vector<PerfRunLoopRecorder::Span> turns;
    Names names;
};
// One tab state's cycles (in run order) summarised; summaryLines prints it.
platform::JsonValue summarize(TabState state, const std::vector<Cycle>& cycles, const SummaryInputs& inputs);
// The printed report of one state's summary, one line per element.
std::vector<std::string> summaryLines(TabState state, const platform::JsonValue& summary);
// A fixed-width column: text padded with spaces or cut to width.
std::string pad(std::string text, std::size_t width);

// The report and its printed lines.
struct Flapping {
    platform::JsonValue report;
    std::vector<std::string> lines;
};
// Over everything the rig logged; movedAt is the synthetic pointer's last move.
Flapping flapping(const std::vector<Rig::Transition>& transitions, const std::vector<Rig::HoverCall>& hoverCalls,
                  const std::vector<Rig::VetoMiss>& vetoMisses, double movedAt, const std::vector<Cycle>& cycles);

// The share of instructions retired on performance cores, percent to one decimal; the
// differences are taken modulo 2^64, and no instruction at all gives 0.
struct InstructionCounts {
    std::uint64_t total = 0;
    std::uint64_t performance = 0;
};
double performanceShare(const InstructionCounts& before, const InstructionCounts& after);

}  // namespace quillbay::PerfHarness
