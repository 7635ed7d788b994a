// The --perf mode run whole by the built program, on the offscreen platform with a private
// store and config folder: its lines, its report and the saved preferences it must not touch.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/private-user.hpp"
#include "support/support.hpp"
#include "support/xvfb-server.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;

// report is the path a run is expected to write, not proof that the file exists.
struct PerfRunResult {
    testsupport::CommandResult command;
    fs::path report;
};

// Runs the quillbay binary that sits beside the test executable and waits for its output. The
// returned report path is fixed at perf.json in the user folder and isn't taken from the options,
// so a caller that wants to read it must pass the same path to --out.
PerfRunResult runPerfMode(const testsupport::TemporaryFolder& user, std::vector<std::string> options) {
    // env takes its options first, then the assignments, then the program with its arguments, so
    // the pushes below must keep that order. Dropping the display and session bus variables keeps
    // the run away from the desktop of whoever runs the tests.
    std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS"};
    for (const auto& [name, value] : testsupport::privateUserEnvironment(user.path())) argv.push_back(name + "=" + value);
    // Placed after the private environment because env lets a later assignment of the same name
    // win.
    argv.push_back("QT_QPA_PLATFORM=offscreen");
    argv.push_back((fs::read_symlink("/proc/self/exe").parent_path() / "quillbay").string());
    argv.push_back("--perf");
    for (auto& option : options) argv.push_back(std::move(option));
    return {testsupport::runCommand(argv), user / "perf.json"};
}

TEST(PerfRun, RecordAndIdleReportWithoutTouchingThePreferences) {
    testsupport::TemporaryFolder user;
    const fs::path saved = user / "config" / "quillbay" / "quillbay.json";
    fs::create_directories(saved.parent_path());
    // The layout and the extra key are deliberate test data: a program that parsed and rewrote
    // this file, even with equal values, would probably change its bytes. The two top-level keys
    // are the "2 keys" expected in the output.
    const std::string preferences = "{\n  \"com.tarnwick.dudid.motionPreset\": \"bouncy\",\n  \"kept\": [1, 2]\n}\n";
    testsupport::writeFile(saved, preferences);
    fs::create_directories(user / "store");

    const PerfRunResult run =
        runPerfMode(user, {"--scenario", "record,idle", "--reps", "1", "--cold-reps", "0", "--out", (user / "perf.json").string()});
    // Fatal, because a failed run would make the text and report checks below fail too and bury
    // the real error.
    ASSERT_EQ(run.command.status, 0) << run.command.output << run.command.error;
    const std::string& out = run.command.output;
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a prefix test.
    EXPECT_EQ(out.rfind("Quillbay --perf\n", 0), 0u) << out;
    EXPECT_NE(out.find("\nbundle none (bare binary), task role unknown (38), main thread QoS "), std::string::npos) << out;
    // The leading newline in these patterns ties the text to the start of a line, and the text
    // after the heading's newline fixes which line follows it.
    EXPECT_NE(out.find("\n== recording (simulated meter at 30 Hz) ==\nclosed: "), std::string::npos) << out;
    EXPECT_NE(out.find("\nopen: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n== idle (collapsed, 10 s) ==\nprocess CPU "), std::string::npos) << out;
    EXPECT_NE(out.find("\ndiagnostics snapshot parts (median ms): "), std::string::npos) << out;
    EXPECT_NE(out.find("\n\u2026the same, each after a second asleep (median ms): "), std::string::npos) << out;
    // One pattern covers three things in order: a blank line, the preferences verdict, and the
    // line naming the report directly after it.
    EXPECT_NE(out.find("\n\nPASS  preferences untouched (quillbay, 2 keys)\nwrote " + run.report.string() + "\n"),
              std::string::npos)
        << out;
    // Compares bytes, independently of the program's own verdict above.
    EXPECT_EQ(testsupport::readFile(saved), preferences);

    // The report, read by Python's own JSON reader.
    const auto check = testsupport::runCommand({testsupport::systemPython(), "-c", R"py(
import json, sys
r = json.load(open(sys.argv[1]))
keys = {"generated", "os", "cpu", "build", "screen", "has_dudid", "display_max_fps", "refresh_interval_ms",
        "notes_in_document", "notes_in_store", "library_load_error", "bundle_id", "task_role", "scenarios",
        "preferences_untouched"}
assert set(r) == keys, sorted(set(r) ^ keys)
assert r["build"] == "release" and r["bundle_id"] == "" and r["preferences_untouched"] is True
assert r["generated"].endswith("Z"), r["generated"]
assert set(r["scenarios"]) == {"record", "idle"}, list(r["scenarios"])
def stats(s, where):
    assert set(s) in ({"n"}, {"n", "p50", "p95", "max"}), (where, s)
    for k, v in s.items():
        if k != "n":
            assert abs(v * 10 - round(v * 10)) < 1e-9, (where, k, v)
    if len(s) > 1:
        assert s["p50"] <= s["p95"] <= s["max"], (where, s)
counters = ["IslandView.body", "PanelContent.body", "TabBar.init (content built)", "TabBar.body", "LibraryView.init",
            "LibraryView.body", "NoteRow.body", "SettingsView.init", "SettingsView.body", "GlowPreferenceRow.body",
            "UpdatePoller.panelNotice"]
for label in ("closed", "open"):
    w = r["scenarios"]["record"][label]
    assert sorted(w["per_tick"]) == sorted(counters), w["per_tick"]
    # About 180 in an undisturbed window; a loaded machine delays the panel's drawing.
    assert 1 <= w["ticks"] <= 200, w["ticks"]
    assert 5.9 < w["seconds"] < 15, w["seconds"]
    for name in ("interval_ms", "main_latency_ms", "busy_span_ms"):
        stats(w[name], label + " " + name)
    assert w["interval_ms"]["n"] > 0, w["interval_ms"]
    assert w["main_latency_ms"]["n"] > 0, w["main_latency_ms"]
idle = r["scenarios"]["idle"]
assert len(idle) == 10, sorted(idle)
assert "NSEvent.mouseLocation" not in idle["calls"], idle["calls"]
assert all(v >= 1 for v in idle["calls"].values()), idle["calls"]
for name in ("main_busy_ms", "main_latency_ms", "diagnostics_snapshot_ms"):
    stats(idle[name], name)
assert idle["diagnostics_snapshot_ms"]["n"] >= 5, idle["diagnostics_snapshot_ms"]
assert idle["main_latency_ms"]["n"] > 0, idle["main_latency_ms"]
parts = {"whole snapshot", "session.diagnostics", "window.diagnostics", "library.diagnostics", "screens", "frontmost app",
         "hotkeys"}
assert set(idle["diagnostics_parts_ms"]) == parts, sorted(idle["diagnostics_parts_ms"])
assert len(idle["diagnostics_parts_after_sleep_ms"]) == 12, sorted(idle["diagnostics_parts_after_sleep_ms"])
assert 9.9 < idle["seconds"] < 15, idle["seconds"]
print("ok")
)py",
                                                 run.report.string()});
    // A failed assert ends the script with a non-zero status and its details in the error output,
    // which is why both streams are shown. The stats helper accepts either a lone n, for no
    // samples, or n with ordered percentiles, and wants at most one decimal: 12.3 times 10 is a
    // whole 123 and passes, while 12.34 gives 123.4 and fails.
    EXPECT_EQ(check.status, 0) << check.output << check.error;
    // The script prints this after its last assert, so an exact match also shows that it ran to
    // the end.
    EXPECT_EQ(check.output, "ok\n");
}

// A longer recording is measured by asking for longer meter windows; both last as long.
TEST(PerfRunEdges, TheMeterWindowsLastAsLongAsAsked) {
    testsupport::TemporaryFolder user;
    fs::create_directories(user / "store");
    // At the 30 Hz of the simulated meter, 3 seconds give about 90 ticks, which is why the script
    // caps them at 100. Its lower bound is just 1, since a busy machine may draw far fewer.
    const PerfRunResult run = runPerfMode(user, {"--scenario", "record", "--meter-seconds", "3", "--out", (user / "perf.json").string()});
    ASSERT_EQ(run.command.status, 0) << run.command.output << run.command.error;
    const auto check = testsupport::runCommand({testsupport::systemPython(), "-c", R"py(
import json, sys
r = json.load(open(sys.argv[1]))["scenarios"]["record"]
for label in ("closed", "open"):
    w = r[label]
    # A loaded machine lengthens a pause a little, never shortens it.
    assert 2.95 < w["seconds"] < 6, (label, w["seconds"])
    assert 1 <= w["ticks"] <= 100, (label, w["ticks"])
print("ok")
)py",
                                                 run.report.string()});
    EXPECT_EQ(check.status, 0) << check.output << check.error;
    EXPECT_EQ(check.output, "ok\n");
}

TEST(PerfRunEdges, AReportThatCannotBeWrittenFailsTheRun) {
    testsupport::TemporaryFolder user;
    fs::create_directories(user / "store");
    // The parent folder is left uncreated, so opening the report for writing must fail.
    const std::string path = (user / "no such folder" / "perf.json").string();
    // The scenario name selects no measurement, which keeps the run short while the closing steps,
    // the preferences check and the report, still take place.
    const PerfRunResult run = runPerfMode(user, {"--scenario", "none", "--out", path});
    EXPECT_EQ(run.command.status, 1) << run.command.output << run.command.error;
    // The preferences verdict comes before the attempt to write, so it passes even though the run
    // as a whole fails. No preferences file was created here, hence 0 keys.
    EXPECT_NE(run.command.output.find("\nPASS  preferences untouched (quillbay, 0 keys)\ncould not write " + path + ": "),
              std::string::npos)
        << run.command.output;
    EXPECT_FALSE(fs::exists(path));
}

TEST(PerfHoverRun, HoverAndLibraryOverAStoreWithTwoTranscribedNotes) {
    testsupport::TemporaryFolder user;
    const fs::path store = user / "store";
    // The two notes differ in folder, source and text, so they count as two in the store and give
    // the library its two rows.
    tarnwick::testing::putNested(store, "2025-03-07-1415-standup", "src-a", "We talked about the release.");
    tarnwick::testing::putNested(store, "2025-03-08-0930-review", "src-b", "The review went well.");

    // Two warm cycles and one cold one for both states. The script expects cycles to be 2, so the
    // cold one is not part of that figure, and looks for it under reveal_cold instead.
    const PerfRunResult run = runPerfMode(user, {"--scenario", "hover,library", "--reps", "2", "--cold-reps", "1", "--states",
                                                 "library,recorder", "--out", (user / "perf.json").string()});
    ASSERT_EQ(run.command.status, 0) << run.command.output << run.command.error;
    const std::string& out = run.command.output;
    // The store and the loaded document are counted separately; equal numbers show that both notes
    // were read in.
    EXPECT_NE(out.find("2 notes in the store (2 in the document)"), std::string::npos) << out;
    EXPECT_NE(out.find("\nhover library: 2 cycles\u2026\n  instructions on performance cores: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n== hover recorder ==\nphase        frames  int p50/p95/max ms"), std::string::npos) << out;
    // The figure matches an opening and a closing per warm cycle: 2 states times 2 cycles times 2
    // is 8. The X server test below has 1 state and 3 cycles, which gives 6.
    EXPECT_NE(out.find("\n== hover flapping ==\ntransitions 8 (expected 8), unexpected 0;"), std::string::npos) << out;
    EXPECT_NE(out.find("\n== library (2 rows) ==\n"), std::string::npos) << out;
    // Opening and closing are repeated 5 times although --reps is 2, and the script checks the
    // same 5 as the sample count in the report.
    EXPECT_NE(out.find("\nopen note (0 s note, 5\u00d7): longest turn in first 250 ms "), std::string::npos) << out;
    EXPECT_NE(out.find("\nclose note (0 s note, 5\u00d7): "), std::string::npos) << out;

    const auto check = testsupport::runCommand({testsupport::systemPython(), "-c", R"py(
import json, sys
r = json.load(open(sys.argv[1]))
hover = r["scenarios"]["hover"]
assert set(hover) == {"library", "recorder", "flapping"}, sorted(hover)
f = hover["flapping"]
assert f["unexpected_transitions"] == [], f["unexpected_transitions"]
assert f["expected_transitions"] == 8 and f["transitions"] == 8, (f["expected_transitions"], f["transitions"])
assert f["tainted_cycles"] == 0 and f["cycles_that_waited_for_the_real_pointer"] == 0, f
for state, tab in (("library", True), ("recorder", False)):
    s = hover[state]
    for phase in ("reveal", "reveal_cold", "collapse"):
        assert s[phase]["reps"] >= 1, (state, phase, s[phase])
    assert ("tab" in s) == tab, (state, sorted(s))
    assert s["cycles"] == 2 and s["tainted_cycles"] == 0, (state, s["cycles"], s["tainted_cycles"])
    assert "performance_core_instruction_percent" in s
    assert set(s["reveal"]["interval_ms"]) in ({"n"}, {"n", "p50", "p95", "max"}), s["reveal"]["interval_ms"]
lib = r["scenarios"]["library"]
assert lib["rows"] == 2, lib
assert "open_note" in lib and "close_note" in lib, sorted(lib)
for key in ("open_note", "close_note"):
    assert set(lib[key]) == {"busy_span_max_first_250ms_ms", "main_latency_first_250ms_ms", "dropped", "interval_ms"}, lib[key]
    assert lib[key]["busy_span_max_first_250ms_ms"]["n"] == 5, lib[key]
print("ok")
)py",
                                                 run.report.string()});
    // The script wants a tab entry for the library state and none for the recorder state. For
    // reveal and collapse it asks for at least one usable repetition, not an exact number. The
    // run's own output is added to the message because the report alone rarely explains a failure.
    EXPECT_EQ(check.status, 0) << check.output << check.error << out;
    EXPECT_EQ(check.output, "ok\n");
}

// On a real X server the real pointer stays where it is while the synthetic one opens the
// panel: at the screen's centre, where a new server puts it, below the open body but inside
// the panel's window. The window sees it come in when mapped and go out when its input
// region is cut; that is no departure of the pointer the run moves.
TEST(PerfHoverRun, TheRealPointersCrossingsOnAnXServerDoNotCloseThePanelUnderTheSyntheticOne) {
    // Declared first, so the server outlives the run and is torn down after the user folder. With
    // this screen size the centre, where the real pointer rests, is at 756, 491.
    testsupport::XvfbServer display{1512, 982};
    testsupport::TemporaryFolder user;
    fs::create_directories(user / "store");
    // Built by hand because runPerfMode forces the offscreen platform, which has no real pointer
    // to cross the window. DISPLAY is not removed here but set below to the private server.
    std::vector<std::string> argv{"env", "-u", "WAYLAND_DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS"};
    for (const auto& [name, value] : testsupport::privateUserEnvironment(user.path())) argv.push_back(name + "=" + value);
    argv.push_back("DISPLAY=" + display.display());
    argv.push_back("QT_QPA_PLATFORM=xcb");
    argv.push_back((fs::read_symlink("/proc/self/exe").parent_path() / "quillbay").string());
    // --out comes last in this list because its value, the report path, is pushed right after the
    // loop.
    for (const std::string option : {"--perf", "--scenario", "hover", "--states", "recorder", "--reps", "3", "--cold-reps", "0", "--out"})
        argv.push_back(option);
    argv.push_back((user / "perf.json").string());
    const testsupport::CommandResult run = testsupport::runCommand(argv);
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    // A real crossing mistaken for a departure would close the panel out of turn and show up as an
    // unexpected transition.
    EXPECT_NE(run.output.find("\n== hover flapping ==\ntransitions 6 (expected 6), unexpected 0;"), std::string::npos) << run.output;

    const auto check = testsupport::runCommand({testsupport::systemPython(), "-c", R"py(
import json, sys
f = json.load(open(sys.argv[1]))["scenarios"]["hover"]["flapping"]
assert f["unexpected_transitions"] == [], f["unexpected_transitions"]
assert f["transitions"] == 6 and f["expected_transitions"] == 6, f
assert f["veto_misses_with_pointer_on_panel"] == [] and f["tainted_cycles"] == 0, f
print("ok")
)py",
                                                 (user / "perf.json").string()});
    // Beyond the printed line, the script requires that no cycle was tainted and that the list of
    // veto misses with the pointer on the panel is empty.
    EXPECT_EQ(check.status, 0) << check.output << check.error << run.output;
    EXPECT_EQ(check.output, "ok\n");
}

// Having nothing to measure is not an error: the run succeeds, prints no library heading and still
// writes a report that gives the reason.
TEST(PerfRunEdges, AStoreWithoutNotesSkipsTheLibrary) {
    testsupport::TemporaryFolder user;
    // The store folder exists but stays empty, so this covers a store with no notes and not a
    // missing one.
    fs::create_directories(user / "store");
    const PerfRunResult run = runPerfMode(user, {"--scenario", "library", "--out", (user / "perf.json").string()});
    ASSERT_EQ(run.command.status, 0) << run.command.output << run.command.error;
    EXPECT_EQ(run.command.output.find("== library"), std::string::npos) << run.command.output;
    // Matches the raw text, so it depends on the report's spacing after the colon as well as on
    // the wording.
    EXPECT_NE(testsupport::readFile(run.report).find("\"skipped\": \"no notes in the document\""), std::string::npos);
}

}  // namespace
}  // namespace quillbay
