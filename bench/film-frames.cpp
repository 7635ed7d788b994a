// The film harness's frames: 60 frames (one second) of the live-transcript beat of the
// default film, each posed, drawn through the camera at 960 × 540 points and scale 2 and
// written as PNG, against writing a plain fill of the same size the same way, taking turns
// frame by frame so that a machine's changing load falls on both alike.
// Reported: the median and the 99th percentile of each, in milliseconds.

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/ui/application.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/harness/film-harness.hpp"
#include "frame-timing.hpp"
#include "support/support.hpp"

namespace {

using namespace quillbay::harness;

using benchtiming::millisecondsOf;
using benchtiming::percentile;

void filmFramesAgainstAPlainFill(benchmark::State& state) {
    platform::ui::ensureApplication();
    testsupport::TemporaryFolder folder;
    FilmHarness::output = {960, 540};
    FilmHarness::pixelScale = 2;
    const std::vector<FilmHarness::Beat> beats = FilmHarness::script();
    const auto speaking = std::find_if(beats.begin(), beats.end(), [](const auto& beat) { return beat.name == "speaking"; });
    const platform::ui::View fill = platform::ui::ColorFill(platform::ui::Color::rgb255(30, 40, 60));
    int failures = 0;
    for (auto _ : state) {
        std::vector<double> filmTimes, fillTimes;
        for (int j = 0; j < 60; ++j) {
            // Two seconds in: the transcript is growing and the meter moving.
            const double t = 2 + j / 60.0;
            const double progress = (120.0 + j) / (speaking->frames() - 1);
            filmTimes.push_back(millisecondsOf([&] {
                const auto frame = speaking->state(t);
                if (FilmHarness::write(FilmHarness::stageView(frame, speaking->camera(progress)), std::nullopt, folder / "film.png"))
                    ++failures;
            }));
            fillTimes.push_back(millisecondsOf([&] {
                if (FilmHarness::write(fill, std::nullopt, folder / "fill.png")) ++failures;
            }));
        }
        state.counters["film_median_ms"] = percentile(filmTimes, 0.5);
        state.counters["film_p99_ms"] = percentile(filmTimes, 0.99);
        state.counters["fill_median_ms"] = percentile(fillTimes, 0.5);
        state.counters["fill_p99_ms"] = percentile(fillTimes, 0.99);
    }
    state.counters["failures"] = failures;
}

}  // namespace

BENCHMARK(filmFramesAgainstAPlainFill)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
