#pragma once
// The application's windows as the drawing benchmarks meet them, at scale 2: the panel's
// library with 200 notes, a note's screen and the settings pane (each in the open panel's
// window, drawn as it is live; the note a call of 80 turns), and the onboarding window; with
// where their pointer goes and where their wheel turns.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "frame-timing.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/render-stage.hpp"
#include "quillbay/onboarding/view/onboarding-view.hpp"

namespace windowscenes {

using namespace quillbay;
using namespace quillbay::harness;
namespace ui = platform::ui;

constexpr int notes = 200;
constexpr double hoverStep = 6;       // points the pointer moves down a frame (720 points a second)
constexpr double hoverAcross = 97;    // and across at each return from the foot to the top
constexpr double scrollStep = 8;      // points a frame
constexpr int scrollTurn = 60;        // frames before the scroll turns back

// The sample notes again and again, each copy with an id and title of its own, newest first.
inline StatusDocument libraryOf(int count) {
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
inline std::string callOf(int turns) {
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

struct Scene {
    std::string name;
    ui::View view;
    ui::Size size;
};

inline Scene panelWindow(std::string name, Shot shot) {
    const ui::Size size = placement(shot, Backdrop::light).window.size();
    return {std::move(name), posedIsland(shot, false), size};
}

inline std::vector<Scene> windows() {
    const StatusDocument library = libraryOf(notes);
    const SessionPose resting = restingPose(Session::Phase::idle());
    std::vector<Scene> list;

    Shot notesShot = panelShot("library", true, true, resting, library);
    notesShot.mode = Presentation::Mode::library;
    list.push_back(panelWindow("library_200_notes", notesShot));

    LibraryPose note;
    note.document = library;
    note.screen = Library::Screen::note;
    note.openNoteID = library.notes.front().id;
    Shot noteShot = panelShot("note", true, true, resting, note);
    noteShot.noteTranscript = callOf(80);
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
inline std::optional<ui::Rect> listOf(ui::ViewHost& host) {
    std::optional<ui::Rect> largest;
    for (const auto& element : host.frames())
        if (element.kind == "scroll" && (!largest || element.frame.width * element.frame.height > largest->width * largest->height))
            largest = element.frame;
    return largest;
}

// Where the pointer is at a frame of the hover pass.
inline ui::Point pointerAt(int frame, ui::Size size) {
    const double down = frame * hoverStep;
    const int passes = static_cast<int>(down / size.height);
    return {std::fmod(size.width / 2 + passes * hoverAcross, size.width), std::fmod(down, size.height)};
}

// A kind of frame's times and the empty frames' beside them, reported as median and p99.
struct Figures {
    std::vector<double> times, emptyTimes;
};

inline void report(benchmark::State& state, const std::string& name, const Figures& figures) {
    state.counters[name + "_median_ms"] = benchtiming::percentile(figures.times, 0.5);
    state.counters[name + "_p99_ms"] = benchtiming::percentile(figures.times, 0.99);
    state.counters[name + "_empty_median_ms"] = benchtiming::percentile(figures.emptyTimes, 0.5);
    state.counters[name + "_empty_p99_ms"] = benchtiming::percentile(figures.emptyTimes, 0.99);
}

}  // namespace windowscenes
