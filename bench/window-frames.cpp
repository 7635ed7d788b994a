// One frame of each of the application's windows as a user meets them, drawn at scale 2 into
// an image kept across frames, as the windows keep their pixels: the panel's library with
// 200 notes, a note's screen and the settings pane (each in the open panel's window, drawn
// as it is live: rows made as they come into view, animations running; the note a call of 80
// turns), and the onboarding window. Three kinds of frame each:
//  - whole: the window drawn whole, as when it is first shown or uncovered;
//  - hover: the pointer moved down the whole window, 6 points a frame, and on from the top
//    97 points further across each time it passes the foot; what that changed drawn again;
//  - scroll: the list scrolled by 8 points a frame (a touchpad at display rate), turning back
//    every 60 frames, and what that changed drawn again.
// The clock moves on 1/120 s a frame. Each kind takes turns frame by frame with an empty view
// of the window's size drawn whole, so that a machine's changing load falls on both alike.
// Reported per window and kind: the median and the 99th percentile of 300 frames, in
// milliseconds, on one thread; and the same of the empty frames.

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/ui/application.hpp"
#include "frame-timing.hpp"
#include "window-scenes.hpp"

namespace {

const int described = benchreport::describe("an empty view of each window's size drawn whole, frame by frame in turn",
                                              "median and 99th percentile of 300 frames of each kind (whole, hover, scroll)",
                                              "1");

using namespace windowscenes;

constexpr int frames = 300;
constexpr double scale = 2;
constexpr double frameSeconds = 1.0 / 120;

using benchtiming::millisecondsOf;
using benchtiming::percentile;

void eachWindowAgainstAnEmptyFrame(benchmark::State& state) {
    ui::ensureApplication();
    const std::vector<Scene> list = windows();
    for (auto _ : state) {
        for (const Scene& window : list) {
            ui::ManualFrameClock clock;
            ui::ViewHost host(window.view, window.size, &clock);
            ui::ViewHost empty(ui::ColorFill(ui::Color::clear()), window.size);
            ui::Image drawn, emptyDrawn;
            // Settled first: what opens with an animation has finished opening.
            for (int frame = 0; frame < 240; ++frame) {
                clock.advance(frameSeconds);
                host.renderChanges(drawn, scale, ui::Color::black());
            }
            const auto turn = [&](Figures& figures, const std::function<void()>& frame) {
                clock.advance(frameSeconds);
                figures.times.push_back(millisecondsOf([&] {
                    frame();
                    benchmark::DoNotOptimize(drawn.words().data());
                }));
                figures.emptyTimes.push_back(millisecondsOf([&] {
                    empty.render(emptyDrawn, scale, ui::Color::black());
                    benchmark::DoNotOptimize(emptyDrawn.words().data());
                }));
            };

            Figures whole;
            for (int frame = 0; frame < frames; ++frame) turn(whole, [&] { host.render(drawn, scale, ui::Color::black()); });
            report(state, window.name + "_whole", whole);

            Figures hover;
            for (int frame = 0; frame < frames; ++frame)
                turn(hover, [&] {
                    host.pointerMoved(pointerAt(frame, window.size));
                    host.renderChanges(drawn, scale, ui::Color::black());
                });
            report(state, window.name + "_hover", hover);

            const auto list = listOf(host);
            if (!list) continue;
            const ui::Rect area = *list;
            Figures scroll;
            const ui::Point middle{area.x + area.width / 2, area.y + area.height / 2};
            for (int frame = 0; frame < frames; ++frame)
                turn(scroll, [&] {
                    host.scrolled(middle, 0, (frame / scrollTurn) % 2 == 0 ? scrollStep : -scrollStep);
                    host.renderChanges(drawn, scale, ui::Color::black());
                });
            report(state, window.name + "_scroll", scroll);
        }
    }
    state.counters["threads"] = 1;
}

}  // namespace

BENCHMARK(eachWindowAgainstAnEmptyFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
