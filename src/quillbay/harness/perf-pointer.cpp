#include "quillbay/harness/perf-pointer.hpp"

#include "platform/ui/hooks.hpp"
#include "quillbay/program/perf-probe.hpp"

namespace quillbay {

namespace {

// Records counter around a call when the probe was on at its start and still is at its end.
void timed(PerfProbe::Counter counter, const std::function<void()>& real) {
    const double start = PerfProbe::enabled() ? PerfProbe::mediaTime() : 0;
    real();
    if (PerfProbe::enabled() && start > 0) PerfProbe::record(counter, start, PerfProbe::mediaTime());
}

}  // namespace

void PerfPointer::install() {
    realLocation = platform::ui::realPointerLocation;
    platform::ui::hookPointerLocation([] {
        if (PerfProbe::enabled()) PerfProbe::bump(PerfProbe::Counter::mouseLocation);
        return virtualLocation ? *virtualLocation : realLocation();
    });
    platform::ui::hookPointerCrossing([](bool entered, const std::function<void(bool)>& real) {
        if (!virtualLocation) real(entered);
    });
}

void PerfPointer::moveTo(platform::ui::Point location) {
    virtualLocation = location;
    movedAt = PerfProbe::mediaTime();
}

void PerfSwizzles::countReduceMotionReads() {
    // Timed, not only counted: a read may wait on the window system.
    platform::ui::hookReduceMotion([](const std::function<bool()>& real) {
        bool reduce = false;
        timed(PerfProbe::Counter::reduceMotionReads, [&] { reduce = real(); });
        return reduce;
    });
}

void PerfSwizzles::timeOrderFront() {
    platform::ui::hookRaiseWindow([](const std::function<void()>& real) { timed(PerfProbe::Counter::orderFront, real); });
}

void PerfSwizzles::timeSetFrame() {
    platform::ui::hookSetWindowFrame([](const std::function<void()>& real) { timed(PerfProbe::Counter::setFrame, real); });
}

}  // namespace quillbay
