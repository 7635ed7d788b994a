#include "quillbay/program/perf-probe.hpp"

#include <atomic>

#include "platform/capture/capture-clock.hpp"

namespace quillbay {
namespace {

std::atomic<bool> probeEnabled{false};

struct Tally {
    std::array<std::int64_t, PerfProbe::counterCount> counts{};
    std::vector<PerfProbe::Event> events;
};

Tally& tally() {
    static Tally instance;
    return instance;
}

}  // namespace

std::optional<PerfProbe::Counter> PerfProbe::counter(int raw) {
    if (raw < 0 || raw >= static_cast<int>(counterCount)) return std::nullopt;
    return static_cast<Counter>(raw);
}

std::string_view PerfProbe::name(Counter counter) {
    switch (counter) {
    case Counter::islandBody: return "IslandView.body";
    case Counter::reduceMotionReads: return "reduceMotion reads";
    case Counter::tabBarInit: return "TabBar.init (content built)";
    case Counter::panelContentBody: return "PanelContent.body";
    case Counter::tabBarBody: return "TabBar.body";
    case Counter::settingsInit: return "SettingsView.init";
    case Counter::settingsBody: return "SettingsView.body";
    case Counter::settingsTask: return "SettingsView.task";
    case Counter::modelsRefresh: return "ModelInventory.refresh (async wall)";
    case Counter::glowRowBody: return "GlowPreferenceRow.body";
    case Counter::libraryInit: return "LibraryView.init";
    case Counter::libraryBody: return "LibraryView.body";
    case Counter::libraryListAppear: return "LibraryView.list.onAppear";
    case Counter::noteRowBody: return "NoteRow.body";
    case Counter::panelNotice: return "UpdatePoller.panelNotice";
    case Counter::refreshIfStale: return "Library.refreshIfStale";
    case Counter::libraryRefresh: return "Library.refresh (async wall)";
    case Counter::libraryApply: return "Library.refresh.apply";
    case Counter::diagnosticsSnapshot: return "Diagnostics.snapshot";
    case Counter::orderFront: return "NSWindow.orderFrontRegardless";
    case Counter::setFrame: return "NSWindow.setFrame";
    case Counter::mouseLocation: return "NSEvent.mouseLocation";
    }
    return {};
}

bool PerfProbe::enabled() { return probeEnabled.load(std::memory_order_relaxed); }

void PerfProbe::enable() { probeEnabled.store(true, std::memory_order_relaxed); }

double PerfProbe::mediaTime() { return platform::captureClockSeconds(); }

void PerfProbe::record(Counter counter, double start, double end) {
    Tally& all = tally();
    ++all.counts[static_cast<std::size_t>(counter)];
    all.events.push_back({counter, start, end - start});
}

void PerfProbe::mark(Counter counter) {
    Tally& all = tally();
    ++all.counts[static_cast<std::size_t>(counter)];
    all.events.push_back({counter, mediaTime(), 0});
}

void PerfProbe::bump(Counter counter) { ++tally().counts[static_cast<std::size_t>(counter)]; }

const std::array<std::int64_t, PerfProbe::counterCount>& PerfProbe::counts() { return tally().counts; }

const std::vector<PerfProbe::Event>& PerfProbe::events() { return tally().events; }

}  // namespace quillbay
