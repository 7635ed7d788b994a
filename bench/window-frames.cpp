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
#include "platform/json/json-value.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/render-stage.hpp"
#include "quillbay/onboarding/view/onboarding-view.hpp"
#include "frame-timing.hpp"

namespace {

const int described = benchreport::describe("an empty view of each window's size drawn whole, frame by frame in turn",
                                              "median and 99th percentile of 300 frames of each kind (whole, hover, scroll)",
                                              "1");

using namespace quillbay;
using namespace quillbay::harness;
namespace ui = platform::ui;

constexpr int frames = 300;
constexpr double scale = 2;
constexpr int notes = 200;
constexpr double frameSeconds = 1.0 / 120;
constexpr double hoverStep = 6;       // points the pointer moves down a frame (720 points a second)
constexpr double hoverAcross = 97;    // and across at each return from the foot to the top
constexpr double scrollStep = 8;      // points a frame
constexpr int scrollTurn = 60;        // frames before the scroll turns back

// The sample notes again and again, each copy with an id and title of its own, newest first.
StatusDocument libraryOf(int count) {
    std::vector<platform::JsonValue> records;
    const auto& samples = defaultNotes();
    for (int i = 0; i < count; ++i) {
        auto members = samples[static_cast<std::size_t>(i) % samples.size()].asObject();
        for (auto& [key, value] : members) {
            if (key == "id") value = platform::JsonValue::string(value.asString() + "-" + std::to_string(i));
            if (key == "title") value = platform::JsonValue::string(value.asString() + " " + std::to_string(i));
        }
        records.push_back(platform::JsonValue::object(std::move(members)));
    }
    return document(records, {}, count, 0, true, "ok");
}

// A call of many turns, two speakers taking them in turn: long enough to scroll through.
std::string callOf(int turns) {
    const char* sentences[] = {"Thanks for jumping on. Where did we land with the numbers for the quarter?",
                               "Revenue is fine. The churn number is not, and I want the cohort split before the deck goes out.",
                               "Can you have that by Thursday?", "If finance sends the export tonight, yes. I'll chase them this afternoon."};
    std::string text;
    for (int turn = 0; turn < turns; ++turn) {
        const int seconds = turn * 7;
        if (turn) text += "\n\n";
        text += "[" + std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") + std::to_string(seconds % 60) + "] [speaker " +
                std::to_string(turn % 2 + 1) + "] " + sentences[turn % 4];
    }
    return text;
}

struct Window {
    std::string name;
    ui::View view;
    ui::Size size;
};

Window panelWindow(std::string name, Shot shot) {
    const ui::Size size = placement(shot, Backdrop::light).window.size();
    return {std::move(name), posedIsland(shot, false), size};
}

std::vector<Window> windows() {
    const StatusDocument library = libraryOf(notes);
    const SessionPose resting = restingPose(Session::Phase::idle());
    std::vector<Window> list;

    Shot notesShot = panelShot("library", true, true, resting, library);
    notesShot.mode = Presentation::Mode::library;
    list.push_back(panelWindow("library_200_notes", notesShot));

    LibraryPose note;
    note.document = library;
    note.screen = Library::Screen::note;
    note.openNoteID = library.notes.front().id;
    note.posedTranscript = callOf(80);
    Shot noteShot = panelShot("note", true, true, resting, note);
    noteShot.mode = Presentation::Mode::library;
    list.push_back(panelWindow("note_screen", noteShot));

    Shot settingsShot = panelShot("settings", true, true, resting, fullDocument());
    settingsShot.mode = Presentation::Mode::settings;
    list.push_back(panelWindow("settings", settingsShot));

    OnboardingView onboarding;
    onboarding.effects = OnboardingView::Effects::live();
    for (auto* callback : {&onboarding.onAdvance, &onboarding.onGrantMicrophone, &onboarding.onOpenMicrophoneSettings,
                           &onboarding.onGrantScreenRecording, &onboarding.onOpenScreenRecordingSettings, &onboarding.onReopen,
                           &onboarding.onGrantAccessibility, &onboarding.onFinish})
        *callback = [] {};
    list.push_back({"onboarding", ui::View(onboarding).frame(560, 488), {560, 488}});
    return list;
}

// The window's largest scroll view, where the wheel goes; none in a window
// without one.
std::optional<ui::Rect> listOf(ui::ViewHost& host) {
    std::optional<ui::Rect> largest;
    for (const auto& element : host.frames())
        if (element.kind == "scroll" && (!largest || element.frame.width * element.frame.height > largest->width * largest->height))
            largest = element.frame;
    return largest;
}

// Where the pointer is at a frame of the hover pass.
ui::Point pointerAt(int frame, ui::Size size) {
    const double down = frame * hoverStep;
    const int passes = static_cast<int>(down / size.height);
    return {std::fmod(size.width / 2 + passes * hoverAcross, size.width), std::fmod(down, size.height)};
}

using benchtiming::millisecondsOf;
using benchtiming::percentile;

struct Figures {
    std::vector<double> times, emptyTimes;
};

void report(benchmark::State& state, const std::string& name, const Figures& figures) {
    state.counters[name + "_median_ms"] = percentile(figures.times, 0.5);
    state.counters[name + "_p99_ms"] = percentile(figures.times, 0.99);
    state.counters[name + "_empty_median_ms"] = percentile(figures.emptyTimes, 0.5);
    state.counters[name + "_empty_p99_ms"] = percentile(figures.emptyTimes, 0.99);
}

void eachWindowAgainstAnEmptyFrame(benchmark::State& state) {
    ui::ensureApplication();
    const std::vector<Window> list = windows();
    for (auto _ : state) {
        for (const Window& window : list) {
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
