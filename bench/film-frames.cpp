// The film harness's frames: 60 frames (one second) of the live-transcript beat of the
// default film, each posed, drawn through the camera at 960 × 540 points and scale 2 and
// written as PNG, against the render harness drawing the same frame's shot on its own (the
// panel on the dark backdrop at scale 2, written as PNG), taking turns frame by frame so
// that a machine's changing load falls on both alike.
// Reported: frames per second of each over the 60, and their median and 99th percentile
// in milliseconds.

#include <algorithm>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/harness/film-harness.hpp"
#include "quillbay/harness/render-run.hpp"
#include "frame-timing.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("the render harness's draw of each frame's shot on its own, frame by frame in turn",
                                              "frames per second over the 60 frames, their median and 99th percentile",
                                              "1");

using namespace quillbay::harness;

using benchtiming::millisecondsOf;
using benchtiming::percentile;

double framesPerSecond(const std::vector<double>& milliseconds) {
    return 1000.0 * static_cast<double>(milliseconds.size()) / std::accumulate(milliseconds.begin(), milliseconds.end(), 0.0);
}

void filmFramesAgainstTheSingleShotDraw(benchmark::State& state) {
    platform::ui::ensureApplication();
    testsupport::TemporaryFolder folder;
    FilmHarness::output = {960, 540};
    FilmHarness::pixelScale = 2;
    const std::vector<FilmHarness::Beat> beats = FilmHarness::script();
    const auto speaking = std::find_if(beats.begin(), beats.end(), [](const auto& beat) { return beat.name == "speaking"; });
    int failures = 0;
    for (auto _ : state) {
        std::vector<double> filmTimes, shotTimes;
        for (int j = 0; j < 60; ++j) {
            // Two seconds in: the transcript is growing and the meter moving.
            const double t = 2 + j / 60.0;
            const double progress = (120.0 + j) / (speaking->frames() - 1);
            filmTimes.push_back(millisecondsOf([&] {
                const auto frame = speaking->state(t);
                if (FilmHarness::write(FilmHarness::stageView(frame, speaking->camera(progress)), std::nullopt, folder / "film.png"))
                    ++failures;
            }));
            shotTimes.push_back(millisecondsOf([&] {
                const Shot shot = FilmHarness::posedShot(speaking->state(t));
                if (!draw(shot, Backdrop::dark, folder / "shot.png").ok()) ++failures;
            }));
        }
        state.counters["film_frames_per_s"] = framesPerSecond(filmTimes);
        state.counters["draw_shots_per_s"] = framesPerSecond(shotTimes);
        state.counters["film_median_ms"] = percentile(filmTimes, 0.5);
        state.counters["film_p99_ms"] = percentile(filmTimes, 0.99);
        state.counters["draw_median_ms"] = percentile(shotTimes, 0.5);
        state.counters["draw_p99_ms"] = percentile(shotTimes, 0.99);
    }
    state.counters["failures"] = failures;
}

}  // namespace

BENCHMARK(filmFramesAgainstTheSingleShotDraw)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
