// One frame of each of the application's windows (window-scenes.hpp) as a real window on the
// X display in $DISPLAY shows it at scale 2: the time of the window's paint event, from the
// update Qt asks of it to the window system handed its pixels. Three kinds of frame each:
//  - whole: the window drawn whole, as when it is first shown or uncovered;
//  - hover: the pointer moved down the whole window, 6 points a frame (and across at the foot);
//  - scroll: the largest list wheeled by 8 points a frame, turning back every 60 frames.
// Each frame takes turns with a whole frame of an empty window of the same size, so that a
// machine's changing load falls on both alike. Reported per window and kind: the median and
// 99th percentile of 300 frames in milliseconds, on one thread; and the same of the empty
// frames. Run it under an X server with room for the windows at scale 2 (2400x1600).

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintDeviceWindow>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "frame-timing.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/detail/scroll-shift.hpp"
#include "platform/ui/window.hpp"
#include "window-scenes.hpp"

namespace {

const int described = benchreport::describe("a whole frame of an empty window of each window's size, frame by frame in turn",
                                              "median and 99th percentile of 300 paint events of each kind (whole, hover, scroll)",
                                              "1");

using namespace windowscenes;
using benchtiming::millisecondsOf;
using benchtiming::percentile;

constexpr int frames = 300;

// The Qt window behind a window of ours.
QPaintDeviceWindow* qtWindowOf(const ui::Window& window) {
    for (QWindow* each : QGuiApplication::allWindows())
        if (each->handle() && static_cast<unsigned long>(each->winId()) == window.nativeId()) return dynamic_cast<QPaintDeviceWindow*>(each);
    return nullptr;
}

// The paint event the window system's next frame brings, with whatever waits to be drawn.
double paintMilliseconds(QPaintDeviceWindow* window) {
    return millisecondsOf([&] {
        QEvent request(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(window, &request);
    });
}

void pointerTo(QPaintDeviceWindow* window, ui::Point at) {
    const QPointF local(at.x, at.y);
    QMouseEvent move(QEvent::MouseMove, local, window->mapToGlobal(local), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
}

void eachRealWindowAgainstAnEmptyWindow(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no X display");
        return;
    }
    ui::ensureApplication();
    const std::vector<Scene> list = windows();
    for (auto _ : state) {
        for (const Scene& scene : list) {
            ui::Window window(scene.view, scene.size, scene.name), empty(ui::ColorFill(ui::Color::clear()), scene.size, "empty");
            window.show();
            empty.show();
            if (!window.waitUntilDrawn(10000) || !empty.waitUntilDrawn(10000)) {
                state.SkipWithError("a window was never drawn");
                return;
            }
            // Settled first: what opens with an animation has finished opening.
            ui::processEvents(2000);
            QPaintDeviceWindow* shown = qtWindowOf(window);
            QPaintDeviceWindow* blank = qtWindowOf(empty);
            const auto turn = [&](Figures& figures, const std::function<void()>& change) {
                change();
                figures.times.push_back(paintMilliseconds(shown));
                blank->update();
                figures.emptyTimes.push_back(paintMilliseconds(blank));
            };

            Figures whole;
            for (int frame = 0; frame < frames; ++frame) turn(whole, [&] { shown->update(); });
            report(state, scene.name + "_whole", whole);

            Figures hover;
            for (int frame = 0; frame < frames; ++frame) turn(hover, [&] { pointerTo(shown, pointerAt(frame, scene.size)); });
            report(state, scene.name + "_hover", hover);

            const auto area = listOf(window.host());
            if (!area) continue;
            const ui::Point middle{area->x + area->width / 2, area->y + area->height / 2};
            Figures scroll;
            const long movesBefore = ui::detail::keptPixelMoves();
            for (int frame = 0; frame < frames; ++frame)
                turn(scroll, [&] { window.sendWheel(middle, ((frame / scrollTurn) % 2 == 0 ? scrollStep : -scrollStep) / 60); });
            report(state, scene.name + "_scroll", scroll);
            // How many of the scroll's frames moved the kept pixels.
            state.counters[scene.name + "_scroll_moves"] = static_cast<double>(ui::detail::keptPixelMoves() - movesBefore);
        }
    }
    state.counters["threads"] = 1;
}

}  // namespace

BENCHMARK(eachRealWindowAgainstAnEmptyWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Two device pixels a point, as the other drawing benchmarks draw.
    setenv("QT_SCALE_FACTOR", "2", 0);
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
