// The record disc while recording, drawn each meter tick as the panel draws it: 900 ticks at
// 30 per second of the disc under the harness's simulated level (its glow scaled and faded by
// the level), at scale 1 and 2, against an empty view of the same size drawn the same way,
// each into an image kept across ticks. The two take turns tick by tick, so that a machine's
// changing load falls on both alike. Reported: the median and the 99th percentile of each, in
// milliseconds, on the clock and in the process's processor time.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "frame-timing.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/host.hpp"
#include "quillbay/harness/perf-harness.hpp"
#include "quillbay/island/view/record-hero.hpp"

namespace {

const int described = benchreport::describe("an empty view of the same size drawn the same way, tick by tick in turn",
                                              "median and 99th percentile of 900 ticks", "1");

using namespace quillbay;
using benchtiming::percentile;
using benchtiming::timeInto;

constexpr int ticks = 900;
constexpr double tickSeconds = 1.0 / 30;

// One view's times over a run: on the clock and in processor time.
struct Times {
    std::vector<double> clock, processor;
    void report(benchmark::State& state, const std::string& name) const {
        state.counters[name + "_median_ms"] = percentile(clock, 0.5);
        state.counters[name + "_p99_ms"] = percentile(clock, 0.99);
        state.counters[name + "_cpu_median_ms"] = percentile(processor, 0.5);
        state.counters[name + "_cpu_p99_ms"] = percentile(processor, 0.99);
    }
};

void recordingDiscAgainstAnEmptyView(benchmark::State& state) {
    platform::ui::ensureApplication();
    const double scale = static_cast<double>(state.range(0));
    const platform::ui::Size size{HeroDisc::focusSide, HeroDisc::focusSide};
    platform::ui::ManualFrameClock clock;
    platform::ui::ViewHost disc(HeroDisc{HeroStage::recording, 0, false, false, true}, size, &clock);
    platform::ui::ViewHost empty(platform::ui::ColorFill(platform::ui::Color::clear()), size, &clock);
    platform::ui::Image discImage, emptyImage;
    for (auto _ : state) {
        Times discTimes, emptyTimes;
        for (int tick = 0; tick < ticks; ++tick) {
            disc.setRoot(HeroDisc{HeroStage::recording, PerfHarness::simulatedMeterLevel(tick * tickSeconds), false, false, true});
            clock.advance(tickSeconds);
            disc.update();
            timeInto(discTimes.clock, discTimes.processor, [&] {
                disc.render(discImage, scale);
                benchmark::DoNotOptimize(discImage.words().data());
            });
            timeInto(emptyTimes.clock, emptyTimes.processor, [&] {
                empty.render(emptyImage, scale);
                benchmark::DoNotOptimize(emptyImage.words().data());
            });
        }
        discTimes.report(state, "disc");
        emptyTimes.report(state, "empty");
    }
}

}  // namespace

BENCHMARK(recordingDiscAgainstAnEmptyView)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
