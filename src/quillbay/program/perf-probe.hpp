#pragma once
// The performance harness's tally in production code: how often chosen views and model
// operations run and how long some of them take. Nothing is recorded until the harness
// switches it on; with it off a probe point is one load of a flag and reads no clock.
// Probe points and the harness run on the main thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillbay {

class PerfProbe {
public:
    enum class Counter {
        islandBody,
        reduceMotionReads,
        tabBarInit,
        panelContentBody,
        tabBarBody,
        settingsInit,
        settingsBody,
        settingsTask,
        modelsRefresh,
        glowRowBody,
        libraryInit,
        libraryBody,
        libraryListAppear,
        noteRowBody,
        panelNotice,
        refreshIfStale,
        libraryRefresh,
        libraryApply,
        diagnosticsSnapshot,
        orderFront,
        setFrame,
        mouseLocation,
    };
    static constexpr std::size_t counterCount = 22;

    struct Event {
        Counter counter;
        double start;     // seconds on the media clock
        double duration;  // seconds; 0 for a mark
    };

    // The counter of a raw value 0...21, none beyond.
    static std::optional<Counter> counter(int raw);
    static std::string_view name(Counter counter);

    static bool enabled();
    // Set once by the harness at the start of a run.
    static void enable();

    // The monotonic clock every probe time is read from (the capture clock).
    static double mediaTime();

    // One hit of a timed point: counts it and keeps the span. Callers test enabled() first.
    static void record(Counter counter, double start, double end);
    // One hit of a mark: counts it and keeps an event of duration 0 stamped now.
    static void mark(Counter counter);
    // One hit of a count-only point.
    static void bump(Counter counter);

    static const std::array<std::int64_t, counterCount>& counts();
    static const std::vector<Event>& events();
};

}  // namespace quillbay
