// One frame of each of the application's windows as a user meets them, drawn at scale 2 into
// an image kept across frames: the panel's library with 200 notes, a note's screen and the
// settings pane (each in the open panel's window), and the onboarding window, each against
// an empty view of its own size drawn the same way. Each window and its empty frame take
// turns frame by frame, so that a machine's changing load falls on both alike.
// Reported per window: the median and the 99th percentile of 300 frames of each, in
// milliseconds, on one thread.

#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/render-stage.hpp"
#include "quillbay/onboarding/view/onboarding-view.hpp"
#include "frame-timing.hpp"

namespace {

const int described = benchreport::describe("an empty view of each window's size drawn the same way, frame by frame in turn",
                                              "median and 99th percentile of 300 frames of each",
                                              "1");

using namespace quillbay;
using namespace quillbay::harness;
namespace ui = platform::ui;

constexpr int frames = 300;
constexpr double scale = 2;
constexpr int notes = 200;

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

struct Window {
    std::string name;
    ui::View view;
    ui::Size size;
};

Window panelWindow(std::string name, Shot shot) {
    const ui::Size size = placement(shot, Backdrop::light).window.size();
    return {std::move(name), posedIsland(shot).environment(offscreenRender, true), size};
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
    note.posedTranscript = settledSentence();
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

using benchtiming::millisecondsOf;
using benchtiming::percentile;

void eachWindowAgainstAnEmptyFrame(benchmark::State& state) {
    ui::ensureApplication();
    const std::vector<Window> list = windows();
    for (auto _ : state) {
        for (const Window& window : list) {
            ui::ViewHost host(window.view, window.size);
            ui::ViewHost empty(ui::ColorFill(ui::Color::clear()), window.size);
            ui::Image drawn, emptyDrawn;
            std::vector<double> times, emptyTimes;
            for (int frame = 0; frame < frames; ++frame) {
                times.push_back(millisecondsOf([&] {
                    host.render(drawn, scale, ui::Color::black());
                    benchmark::DoNotOptimize(drawn.words().data());
                }));
                emptyTimes.push_back(millisecondsOf([&] {
                    empty.render(emptyDrawn, scale, ui::Color::black());
                    benchmark::DoNotOptimize(emptyDrawn.words().data());
                }));
            }
            state.counters[window.name + "_median_ms"] = percentile(times, 0.5);
            state.counters[window.name + "_p99_ms"] = percentile(times, 0.99);
            state.counters[window.name + "_empty_median_ms"] = percentile(emptyTimes, 0.5);
            state.counters[window.name + "_empty_p99_ms"] = percentile(emptyTimes, 0.99);
        }
    }
    state.counters["threads"] = 1;
}

}  // namespace

BENCHMARK(eachWindowAgainstAnEmptyFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
