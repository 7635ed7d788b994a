// What the hover scenario makes of its cycles: stack grouping, phase summaries, the state
// summary and its printed table, flapping and the instruction share, on made-up records.

#include "quillbay/harness/perf-summary.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace quillbay::PerfHarness {
namespace {

using platform::JsonValue;

// Gives the sample's two times the same value. The tests here care for one moment at most, so only
// the frames vary between samples. The frames are listed innermost first.
PerfStackSample stackOf(double time, std::vector<std::uint64_t> frames) { return {time, time, std::move(frames)}; }

// Keeps nested lookups short. They read from the inside out: at(at(x, "a"), "b") is the entry b of
// the entry a of x.
const JsonValue& at(const JsonValue& v, std::string_view key) { return v.at(key); }

// Runs each name through the three decisions a frame passes on its way into a ranking: is it
// plumbing, under which key is it counted, and which filters let it in.
TEST(PerfStacks, PlumbingGroupingAndFilters) {
    struct Case {
        std::string name;
        bool plumbing;
        std::string key;
        bool app;
        bool system;
    };
    // The key loses only a trailing place made of a .cpp or .hpp file and a line number, so
    // bodyRect(x) keeps its argument list while (panel-frames.hpp:7) goes. A .c file, or a .cpp
    // without a line, stays in the key. The app and system filters do not split the names between
    // them: libc, glib, QtCore and libstdc++ pass neither. PerfHarness::run is plumbing although
    // it holds neither main nor start.
    const std::vector<Case> cases = {
        {"Quillbay`quillbay::IslandBody::draw() (island-view.cpp:120)", false, "Quillbay`quillbay::IslandBody::draw()", true, false},
        {"Quillbay`quillbay::PanelFrames::bodyRect(x) (panel-frames.hpp:7)", false, "Quillbay`quillbay::PanelFrames::bodyRect(x)", true,
         false},
        // A location that is no source of ours keeps the whole name.
        {"libQt6Gui.so.6`QPainter::drawImage (qpainter.c:10)", false, "libQt6Gui.so.6`QPainter::drawImage (qpainter.c:10)", false, true},
        {"libX11.so.6`_XReply (x.cpp)", false, "libX11.so.6`_XReply (x.cpp)", false, true},
        {"libfontconfig.so.1`FcFontMatch", false, "libfontconfig.so.1`FcFontMatch", false, true},
        {"libc.so.6`__poll", false, "libc.so.6`__poll", false, false},
        {"ld-linux-x86-64.so.2`_dl_lookup", false, "ld-linux-x86-64.so.2`_dl_lookup", false, false},
        {"libglib-2.0.so.0`g_main_context_iterate", true, "libglib-2.0.so.0`g_main_context_iterate", false, false},
        {"libglib-2.0.so.0`g_hash_table_lookup", false, "libglib-2.0.so.0`g_hash_table_lookup", false, false},
        {"libQt6Core.so.6`QTimer::timeout", false, "libQt6Core.so.6`QTimer::timeout", false, false},
        {"libstdc++.so.6`operator new", false, "libstdc++.so.6`operator new", false, false},
        // Plain substrings: any name holding main or start is plumbing.
        {"Quillbay`main", true, "Quillbay`main", true, false},
        {"libc.so.6`__libc_start_call_main", true, "libc.so.6`__libc_start_call_main", false, false},
        {"Quillbay`quillbay::domainName()", true, "Quillbay`quillbay::domainName()", true, false},
        {"Quillbay`quillbay::PerfHarness::run() (perf-run.cpp:3)", true, "Quillbay`quillbay::PerfHarness::run()", true, false},
        {"libpulse.so.0`pa_mainloop_poll", true, "libpulse.so.0`pa_mainloop_poll", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPlumbing(c.name), c.plumbing) << c.name;
        EXPECT_EQ(groupingKey(c.name), c.key) << c.name;
        // The two narrow filters are asked about the key rather than the full name, so cutting off
        // the place must not change the verdict.
        EXPECT_EQ(admits(FrameFilter::app, groupingKey(c.name)), c.app) << c.name;
        EXPECT_EQ(admits(FrameFilter::system, groupingKey(c.name)), c.system) << c.name;
        EXPECT_TRUE(admits(FrameFilter::all, c.name));
    }
}

// Three samples with four named addresses and a nameless one. Each sample's addresses become keys,
// repeats within the sample are dropped, and a key's share is the number of samples holding it
// divided by all samples.
TEST(PerfStacks, TopFramesCountEachKeyOncePerSample) {
    const Names names = {{1, "Quillbay`f (a.cpp:1)"}, {2, "Quillbay`f (a.cpp:2)"}, {3, "libX11.so.6`_XReply"}, {4, "Quillbay`main"}};
    // A recursive f counts once per sample; 0xabc has no name.
    const std::vector<PerfStackSample> samples = {stackOf(0, {1, 2, 1, 4}), stackOf(0, {3, 0xabc, 2}), stackOf(0, {3})};
    // A limit of 10 is more than there are keys, so nothing is cut off here; the limit itself is
    // tried further down with 1.
    const JsonValue rows = topFrames(samples, names, 10);
    // Addresses 1 and 2 differ only in the line and merge into one key, main is plumbing and gets
    // no row, and 0xabc appears as its own hex text. That leaves three rows.
    ASSERT_EQ(rows.asArray().size(), 3u);
    // Rows are looked up by key, since two of them tie at two samples and their counts do not
    // settle which comes first.
    std::map<std::string, std::pair<std::int64_t, double>> found;
    for (const auto& row : rows.asArray())
        found[row.at("frame").asString()] = {row.at("samples").asInt64(), row.at("share").asDouble()};
    // f is in the first and second sample, three times in the first alone: 2 of 3 is 0.666,
    // rounded to 0.67. Counting every occurrence would give 4.
    EXPECT_EQ(found["Quillbay`f"], (std::pair<std::int64_t, double>{2, 0.67}));
    EXPECT_EQ(found["libX11.so.6`_XReply"], (std::pair<std::int64_t, double>{2, 0.67}));
    EXPECT_EQ(found["0xabc"], (std::pair<std::int64_t, double>{1, 0.33}));
    // The example is the first full name met, its line included; the ranking is by count.
    EXPECT_EQ(rows.asArray()[0].at("example").asString(), "Quillbay`f (a.cpp:1)");
    // Only 0xabc has a count of 1, so the ranking must put it last.
    EXPECT_EQ(rows.asArray()[2].at("frame").asString(), "0xabc");
    EXPECT_EQ(topFrames(samples, names, 1).asArray().size(), 1u);
    // Only f belongs to the app; the X11 frame and the nameless address are both turned away.
    EXPECT_EQ(topFrames(samples, names, 10, FrameFilter::app).asArray().size(), 1u);
    EXPECT_TRUE(topFrames({}, names, 10).asArray().empty());
}

// Everything but the start keeps its default, so a test sets just the fields its figures come
// from.
Window windowWith(double start) {
    Window w;
    w.start = start;
    return w;
}

// Follows hand-filled windows, one per repetition, into the summary's totals, medians and
// examples. The windows need not agree with themselves: each figure is checked against the field
// it is drawn from.
TEST(PerfPhase, SummaryOfFabricatedWindows) {
    // With no windows the summary is empty, even when a trigger time is passed in.
    EXPECT_TRUE(phaseSummary({}, {0.001}, {}, {}).asObject().empty());

    Window drops = windowWith(10);
    drops.frames = 12;
    drops.intervals = {0.0083, 0.033};
    drops.first = {0.033};
    drops.rest = {0.0083};
    drops.droppedFirst = 3;
    drops.busyFirst = {0.0084, 0.0085};  // only the longer one is over the refresh
    // All three spans add up to the busy time per move: 8.4 + 8.5 + 20 = 36.9 ms. The 20 ms span
    // is absent from busyFirst, so it does not raise the count of long spans in the first 250 ms.
    drops.busyAll = {0.0084, 0.0085, 0.02};
    // Against the window's start at 10 this turn has an offset of 10 ms, and it lasts 20 ms.
    drops.worstTurn = PerfRunLoopRecorder::Span{10.01, 10.03};
    // Summed per counter these give 2 + 4 = 6 ms and two calls, reported under the name and the
    // name with (calls).
    drops.eventsFirst = {{PerfProbe::Counter::islandBody, 10.0, 0.002}, {PerfProbe::Counter::islandBody, 10.1, 0.004}};
    // The last argument is a separate list of events, from which the worst turn gets its calls:
    // 10.02 lies between 10.01 and 10.03, so its 3.5 ms is printed beside the counter's name.
    const JsonValue one = phaseSummary({drops}, {}, {}, {{PerfProbe::Counter::islandBody, 10.02, 0.0035}});
    EXPECT_EQ(at(one, "reps").asInt64(), 1);
    EXPECT_EQ(at(one, "dropped_first_100ms_total").asInt64(), 3);
    EXPECT_EQ(at(one, "dropped_rest_total").asInt64(), 0);
    // With a single repetition any percentile is that repetition's own value, here its 3 dropped
    // frames.
    EXPECT_EQ(at(one, "dropped_per_rep_p95").asDouble(), 3.0);
    EXPECT_EQ(at(one, "reps_with_drops").asInt64(), 1);
    EXPECT_EQ(at(one, "busy_spans_over_refresh_first_250ms_median").asDouble(), 1.0);
    EXPECT_EQ(at(one, "busy_ms_per_move_median").asDouble(), 36.9);
    // No trigger times and no profile were given, and their keys are left out rather than set to
    // zero. A reader has to look them up with find.
    EXPECT_EQ(one.find("sync_trigger_ms"), nullptr);
    EXPECT_EQ(one.find("profile_samples"), nullptr);
    EXPECT_NEAR(at(at(one, "first_250ms_time_in_ms"), "IslandView.body").asDouble(), 6.0, 1e-9);
    EXPECT_EQ(at(at(one, "first_250ms_time_in_ms"), "IslandView.body (calls)").asDouble(), 2.0);
    const JsonValue& turn = at(one, "worst_turns").asArray().at(0);
    EXPECT_EQ(at(turn, "offset_ms").asDouble(), 10.0);
    EXPECT_EQ(at(turn, "duration_ms").asDouble(), 20.0);
    EXPECT_EQ(at(turn, "calls").asArray().at(0).asString(), "IslandView.body 3.5");

    // A counter seen in one window of four: the median over all four, the empty ones 0.
    std::vector<Window> four(4, windowWith(0));
    // The four windows give 0, 0, 4 and 0 ms, whose median is 0. Taking the median over just the
    // window that saw the counter would report 4 ms.
    four[2].eventsFirst = {{PerfProbe::Counter::setFrame, 0, 0.004}};
    const JsonValue pooled = phaseSummary(four, {0.001, 0.002}, {}, {});
    EXPECT_EQ(at(at(pooled, "first_250ms_time_in_ms"), "NSWindow.setFrame").asDouble(), 0.0);
    EXPECT_EQ(at(at(pooled, "first_250ms_time_in_ms"), "NSWindow.setFrame (calls)").asDouble(), 0.0);
    // The trigger times are a list of their own: n is 2 although there are four windows.
    EXPECT_EQ(at(at(pooled, "sync_trigger_ms"), "n").asDouble(), 2.0);
    // Windows without a worst turn add no entry, but unlike the trigger times the key itself is
    // still there.
    EXPECT_TRUE(at(pooled, "worst_turns").asArray().empty());

    // Example stall stacks: of 10 long samples those numbered 0, 3 and 6.
    Window stalls = windowWith(0);
    // Each stack is nine frames deep and repeats one address that tells the sample's number. Ten
    // samples for three examples make a step of 10 / 3 = 3 in whole numbers. Sample 9 is on that
    // step too, but three have been taken by then.
    for (int i = 0; i < 10; ++i) stalls.stacks.push_back(stackOf(i, std::vector<std::uint64_t>(9, 0x100 + i)));
    const JsonValue examples = at(phaseSummary({stalls}, {}, {}, {}), "stall_example_stacks");
    ASSERT_EQ(examples.asArray().size(), 3u);
    EXPECT_EQ(examples.asArray()[0].asArray()[0].asString(), "0x100");
    EXPECT_EQ(examples.asArray()[1].asArray()[0].asString(), "0x103");
    EXPECT_EQ(examples.asArray()[2].asArray()[0].asString(), "0x106");
    // The window starts at 0, so only the sample at 0.01 s is within the first 20 ms. Both share
    // the innermost address and make one row with two samples.
    stalls.profile = {stackOf(0.01, {0x1}), stackOf(0.5, {0x1})};
    const JsonValue profiled = phaseSummary({stalls}, {}, {}, {});
    EXPECT_EQ(at(profiled, "profile_samples").asInt64(), 2);
    EXPECT_EQ(at(profiled, "profile_first_20ms_samples").asInt64(), 1);
    EXPECT_EQ(at(at(profiled, "profile_innermost").asArray().at(0), "samples").asInt64(), 2);
}

// Builds a cycle on a fixed timetable from its opening: the call returns after 2 ms, the pointer
// leaves at 1.5 s and the collapse starts at 1.8 s, which makes a grace of 300 ms. Index 0 is the
// cold one. The tab fields keep their defaults, meaning no tab change, until a test sets them.
Cycle cycleOf(TabState state, std::int64_t index, double open) {
    Cycle c;
    c.state = state;
    c.index = index;
    c.cold = index == 0;
    c.open = open;
    c.openSync = open + 0.002;
    c.openLength = 0.45;
    c.leave = open + 1.5;
    c.collapse = open + 1.8;
    c.collapseLength = 0.468;
    // The counts are running totals at successive moments, and a phase's share is the difference
    // between two of them. Three body passes by the time the opening has settled and none later
    // give 3 per open; a later snapshot must therefore carry the earlier counts along.
    c.countsAfterOpenSettled[std::size_t(PerfProbe::Counter::islandBody)] = 3;
    c.countsBeforeLeave = c.countsAfterOpenSettled;
    c.countsAtEnd = c.countsBeforeLeave;
    // The only rise between leaving and the end. It lets the test see that these reads are kept
    // out of the counts per close.
    c.countsAtEnd[std::size_t(PerfProbe::Counter::mouseLocation)] = 50;
    return c;
}

// Takes cycles through summarize and then summaryLines, once with a single cycle without a tab and
// once with one cold and two warm cycles that change tabs.
TEST(PerfHoverSummary, StatesAndTheirPrintedReport) {
    SummaryInputs inputs;
    // Stands in for cutting a real recording: every window is empty but for its start. Phases thus
    // have repetitions but no frames, which is why the table below shows dashes.
    inputs.window = [](double start, double) { return windowWith(start); };
    // One event for each cycle that matters: 1 ms after the opening at 100, 300 ms after the one
    // at 110, and 200 ms after the tab change at 121.
    inputs.events = {{PerfProbe::Counter::islandBody, 100.001, 0.001},
                     {PerfProbe::Counter::islandBody, 110.3, 0.001},
                     {PerfProbe::Counter::islandBody, 121.2, 0.001}};
    // Encloses the body pass at 100.001, so this turn's 3.5 ms is reported with that pass.
    inputs.turns = {{100.0005, 100.004}};

    // One cycle is both the cold and the only warm one.
    const JsonValue single = summarize(TabState::recorder, {cycleOf(TabState::recorder, 0, 100)}, inputs);
    EXPECT_EQ(at(single, "cycles").asInt64(), 1);
    EXPECT_EQ(at(at(single, "reveal"), "reps").asInt64(), 1);
    EXPECT_EQ(at(at(single, "reveal_cold"), "reps").asInt64(), 1);
    // Without a tab change the tab phase and its counts are left out altogether, while the fixed
    // records move_ms and synchronous_passes keep a tab entry of 0.
    EXPECT_EQ(single.find("tab"), nullptr);
    EXPECT_EQ(single.find("counts_per_tab"), nullptr);
    EXPECT_EQ(at(at(single, "move_ms"), "tab").asDouble(), 0.0);
    // The pass at 100.001 falls between the trigger at 100 and the call's return at 100.002, so it
    // ran within the call.
    EXPECT_EQ(at(at(single, "synchronous_passes"), "reveal").asDouble(), 1.0);
    EXPECT_EQ(at(at(single, "synchronous_passes"), "tab").asDouble(), 0.0);
    EXPECT_EQ(at(single, "grace_ms").asDouble(), 300.0);
    EXPECT_EQ(at(at(single, "counts_per_open"), "IslandView.body").asDouble(), 3.0);
    EXPECT_TRUE(at(single, "counts_per_close").asObject().empty());  // pointer reads never count
    EXPECT_EQ(at(at(at(single, "reveal_first_body_pass"), "trigger_to_pass_ms"), "p50").asDouble(), 1.0);
    EXPECT_EQ(at(at(at(single, "reveal_first_body_pass"), "run_loop_turn_ms"), "p50").asDouble(), 3.5);

    // The cold cycle counts as tainted but stays out of the warm medians.
    std::vector<Cycle> library = {cycleOf(TabState::library, 0, 0), cycleOf(TabState::library, 1, 110), cycleOf(TabState::library, 2, 120)};
    library[0].tainted = true;
    library[0].openLength = 9;
    for (auto& c : library) {
        // The change comes 1 s after opening, before the pointer leaves at 1.5 s, and its call
        // returns after 1 ms. That is the 1.0/1.0 in the table's tab row.
        c.tab = c.open + 1;
        c.tabSync = c.open + 1.001;
        c.tabLength = 0.612;
        // Set before leaving and again at the end: the rise since the opening settled counts as 2
        // per tab, and an equal total at the end adds nothing to the close.
        c.countsBeforeLeave[std::size_t(PerfProbe::Counter::tabBarBody)] = 2;
        c.countsAtEnd[std::size_t(PerfProbe::Counter::tabBarBody)] = 2;
    }
    const JsonValue summary = summarize(TabState::library, library, inputs);
    EXPECT_EQ(at(summary, "tainted_cycles").asInt64(), 1);
    EXPECT_EQ(at(summary, "cycles").asInt64(), 3);
    EXPECT_EQ(at(at(summary, "move_ms"), "reveal").asDouble(), 450.0);
    EXPECT_EQ(at(at(summary, "move_ms"), "tab").asDouble(), 612.0);
    // Only the two warm cycles make up the tab phase, though cycles above counts all three.
    EXPECT_EQ(at(at(summary, "tab"), "reps").asInt64(), 2);
    EXPECT_EQ(at(at(summary, "counts_per_tab"), "TabBar.body").asDouble(), 2.0);
    // Of the two warm cycles only the one opened at 120 has a body pass after its tab change. The
    // other's event, at 110.3, comes before its tab change at 111, and the pass at 121.2 is too
    // late to be credited to it.
    EXPECT_EQ(at(at(at(summary, "tab_first_body_pass"), "trigger_to_pass_ms"), "n").asDouble(), 1.0);

    const std::vector<std::string> lines = summaryLines(TabState::library, summary);
    // Stops the test before the indexing below could read past the end. The closing line is
    // checked through back(), so further lines may stand in between.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "== hover library ==");
    EXPECT_EQ(lines[2],
              "phase        frames  int p50/p95/max ms   first100ms p95/max  dropped first/rest (reps)  lat250 p95/max ms  busy250 max "
              "p50/max ms  sync p50/max ms");
    // Empty statistics print as dashes, and 0/1 in brackets is repetitions with drops out of all.
    // The 2.0/2.0 is the 2 ms from open to openSync.
    EXPECT_EQ(lines[3], "reveal_cold      0  -/-/-                -/-                 0/0 (0/1)                  -/-                0.0/0.0"
                        "                 2.0/2.0");
    EXPECT_EQ(lines[4].substr(0, 12), "reveal      ");
    EXPECT_EQ(lines[5].substr(0, 12), "tab         ");
    EXPECT_EQ(lines[5].substr(lines[5].size() - 7), "1.0/1.0");
    EXPECT_EQ(lines[6].substr(0, 12), "collapse    ");
    // A collapse has no trigger call to time, hence dashes where the other rows have a figure.
    EXPECT_EQ(lines[6].substr(lines[6].size() - 3), "-/-");
    EXPECT_EQ(lines[7], "counts per open: IslandView.body 3");
    EXPECT_EQ(lines[8], "counts per tab: TabBar.body 2");
    // The bracketed record is printed as it is, with its keys in alphabetical order. Its n of 2 is
    // the warm cycles alone, while the tainted count includes the cold one.
    EXPECT_EQ(lines.back(), "main-thread CPU per open (median): 0.0 ms; DudidWindowController.body(for:\u2026) [\"max\": 0.0, \"n\": 2.0, "
                            "\"p50\": 0.0, \"p95\": 0.0] ms; collapse grace (median) 300.0 ms; tainted cycles 1");
}

// The same drops are reported twice, as printed lines up to a limit and as a JSON array without
// one. The refresh passed in is 10 ms.
TEST(PerfDrops, EachDroppedFrameALineAndARowByWhatHeldItBack) {
    Window w = windowWith(10);
    EXPECT_TRUE(droppedFrameLines(w, 0.01, {}, 5).empty());
    EXPECT_TRUE(droppedFramesValue(w, 0.01, {}).asArray().empty());

    DroppedFrame waited;
    waited.stamp = 12.5;
    waited.interval = 0.03;
    waited.dropped = 2;
    waited.clocked = true;
    // Of the 31 ms between ticks, 1 was spent on a core and 20 waiting for one, which leaves 10
    // asleep. Sleep counts towards the cause only beyond one refresh, here 10 - 10 = 0, so waiting
    // wins.
    waited.between = 0.031;
    waited.onCore = 0.001;
    waited.waiting = 0.02;
    waited.others = 0.015;
    waited.longestTurn = 0.0004;
    waited.events = {{PerfProbe::Counter::islandBody, 12.49, 0.0012}};
    // 0x20 and 0x30 are two lines of one function and merge into a single entry.
    waited.stacks = {stackOf(12.49, {0x10, 0x20}), stackOf(12.495, {0x10, 0x30}), stackOf(12.496, {0x40, 0x20})};
    DroppedFrame unclocked;
    unclocked.stamp = 13;
    unclocked.interval = 0.02;
    unclocked.dropped = 1;
    // The entry without clocks stands in twice, so a limit of 2 leaves one over.
    w.drops = {waited, unclocked, unclocked};
    const Names names = {{0x10, "libc.so.6`poll"}, {0x20, "Quillbay`draw (a.cpp:3)"}, {0x30, "Quillbay`draw (a.cpp:9)"},
                         {0x40, "Quillbay`fill (b.cpp:1)"}};

    const std::vector<std::string> lines = droppedFrameLines(w, 0.01, names, 2);
    ASSERT_EQ(lines.size(), 4u);
    // The totals count dropped frames, not entries: two entries of 1 are unknown 2, and the single
    // entry of 2 is waiting for a core 2.
    EXPECT_EQ(lines[0], "  dropped frames by what held them: unknown 2, waiting for a core 2");
    // The offset is 12.5 less the window's start at 10. The frames are not ranked by count: draw
    // is in all three samples, yet poll, in two of them, comes first.
    EXPECT_EQ(lines[1],
              "  +2.500 s 30.0 ms (2 dropped, waiting for a core): ticks 31.0 ms apart, main thread on a core 1.0, waiting for one "
              "20.0, asleep 10.0; other threads on a core 15.0; longest turn 0.4; probes IslandView.body 1.2; 3 stacks: "
              "libc.so.6`poll < Quillbay`draw < Quillbay`fill");
    // Without clocks the split of the time is left out, since its zeros would read as
    // measurements; the longest turn is still printed.
    EXPECT_EQ(lines[2], "  +3.000 s 20.0 ms (1 dropped, unknown); longest turn 0.0");
    EXPECT_EQ(lines[3], "  \u2026and 1 more");

    const JsonValue rows = droppedFramesValue(w, 0.01, names);
    // All three entries are here, including the one the printed list only counts as more.
    ASSERT_EQ(rows.asArray().size(), 3u);
    const JsonValue& row = rows.asArray()[0];
    EXPECT_EQ(at(row, "offset_ms").asDouble(), 2500);
    EXPECT_EQ(at(row, "dropped").asInt64(), 2);
    EXPECT_EQ(at(row, "cause").asString(), "waiting for a core");
    EXPECT_EQ(at(row, "main_waiting_ms").asDouble(), 20);
    EXPECT_EQ(at(row, "others_on_core_ms").asDouble(), 15);
    EXPECT_EQ(at(row, "stack_samples").asInt64(), 3);
    EXPECT_EQ(describe(at(row, "frames")), "[\"libc.so.6`poll\", \"Quillbay`draw\", \"Quillbay`fill\"]");
}

// A column is exactly as wide as asked. A text that fills it gets no space after it, and a longer
// one loses its end, so 123456.7 becomes "123456." in a column of 21. Width is counted in
// characters: the arrow is one, though it takes three bytes in UTF-8, and a cut must not split it.
TEST(PerfHoverSummary, ColumnsArePaddedAndCut) {
    EXPECT_EQ(pad("abc", 5), "abc  ");
    EXPECT_EQ(pad("1234.5/1234.5/12345.6", 21), "1234.5/1234.5/12345.6");
    EXPECT_EQ(pad("1234.5/1234.5/123456.7", 21), "1234.5/1234.5/123456.");
    EXPECT_EQ(pad("trigger\u2192pass", 9), "trigger\u2192p");
    EXPECT_EQ(pad("", 2), "  ");
}

// The pointer's place and its 0.01234 s of stillness are the same each time; the latter is
// reported as 12.3 ms.
Rig::Transition transitionOf(bool expanded, Rig::Intent intent, bool duringCall) {
    return {1.0, expanded, {756, 922}, 0.01234, intent, duringCall};
}

// A transition is expected if its direction fits what the pointer was doing and how it came about;
// the rest are listed. First with nothing at all, then with a mix that goes over the limits of the
// lists.
TEST(PerfFlapping, ExpectedAndUnexpectedTransitions) {
    const Flapping none = flapping({}, {}, {}, 0, {});
    EXPECT_EQ(at(none.report, "transitions").asInt64(), 0);
    EXPECT_EQ(at(none.report, "expected_transitions").asInt64(), 0);
    EXPECT_EQ(none.lines.at(2), "transitions 0 (expected 0), unexpected 0; Island .onHover calls 0 (0 inside); departure-veto misses "
                                "with the pointer on the panel 0");
    // Empty input still yields every key, so a reader can count on all ten being there.
    EXPECT_EQ(none.report.asObject().size(), 10u);

    using Intent = Rig::Intent;
    std::vector<Rig::Transition> transitions = {
        transitionOf(true, Intent::housing, true),   // expected
        transitionOf(false, Intent::leaving, false),  // expected
        transitionOf(false, Intent::away, false),     // closed by something else
        transitionOf(true, Intent::housing, false),   // opened by the panel's own tracking
    };
    // Nine closings with the pointer in the middle of the body bring the total to 13, of which 11
    // are unexpected, one more than is printed.
    for (int i = 0; i < 9; ++i) transitions.push_back(transitionOf(false, Intent::bodyCenter, false));
    std::vector<Rig::HoverCall> calls;
    // Even calls are inside, which makes 10 of 20, and the first three happen while expanded.
    for (int i = 0; i < 20; ++i) calls.push_back({double(i), i % 2 == 0, false, {0, 0}, {double(i), 5}, i < 3});
    // The third field sets this call apart: it is left out, or the totals would be 21 calls and 11
    // inside.
    calls.push_back({30, true, true, {1, 1}, {0, 0}, false});
    const std::vector<Rig::VetoMiss> misses = {{2.0, Intent::bodyCenter, {700, 700}, {578, 785, 356, 197}}};
    std::vector<Cycle> cycles(12);
    cycles[3].tainted = true;
    cycles[4].waitedForRealPointer = true;
    // The 2.5 is the pointer's last move. The miss at 2.0 is measured against it, giving -500 ms.
    const Flapping report = flapping(transitions, calls, misses, 2.5, cycles);
    EXPECT_EQ(at(report.report, "transitions").asInt64(), 13);
    // Two for each of the 12 cycles, one opening and one closing. It does not depend on how the 13
    // transitions were judged.
    EXPECT_EQ(at(report.report, "expected_transitions").asInt64(), 24);
    const auto& unexpected = at(report.report, "unexpected_transitions").asArray();
    ASSERT_EQ(unexpected.size(), 11u);
    EXPECT_EQ(at(unexpected[0], "intent").asString(), "away");
    EXPECT_EQ(at(unexpected[1], "expanded").asBool(), true);
    EXPECT_EQ(at(unexpected[0], "pointer_still_for_ms").asDouble(), 12.3);
    EXPECT_EQ(at(report.report, "island_hover_calls").asInt64(), 20);
    EXPECT_EQ(at(report.report, "island_hover_calls_inside").asInt64(), 10);
    EXPECT_EQ(at(report.report, "island_hover_calls_while_expanded").asInt64(), 3);
    // The list of real pointer places stops at eight of the twenty calls.
    EXPECT_EQ(at(report.report, "island_hover_calls_real_pointer").asArray().size(), 8u);
    const auto& miss = at(report.report, "veto_misses_with_pointer_on_panel").asArray().at(0);
    EXPECT_EQ(at(miss, "pointer_still_for_ms").asDouble(), -500.0);  // the pointer moved again later
    EXPECT_EQ(at(at(miss, "rect"), "w").asDouble(), 356.0);
    EXPECT_EQ(at(report.report, "tainted_cycles").asInt64(), 1);
    EXPECT_EQ(at(report.report, "cycles_that_waited_for_the_real_pointer").asInt64(), 1);
    // Ten unexpected lines of eleven, then the miss.
    ASSERT_EQ(report.lines.size(), 3u + 10u + 1u);
    EXPECT_EQ(report.lines[2], "transitions 13 (expected 24), unexpected 11; Island .onHover calls 20 (10 inside); departure-veto "
                               "misses with the pointer on the panel 1");
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(report.lines[3].rfind("  unexpected: [", 0), 0u);
    EXPECT_NE(report.lines[3].find("\"intent\": \"away\""), std::string::npos);
    EXPECT_NE(report.lines[3].find("\"pointer\": [756.0, 922.0]"), std::string::npos);
    EXPECT_EQ(report.lines.back().rfind("  veto miss: [", 0), 0u);
}

// The share is the second counter's rise as a percentage of the first's, rounded to a tenth.
// Unsigned subtraction keeps a rise right across a wrap: from 2^64 - 10 to 990 is 1000.
TEST(PerfHoverShare, DifferencesWrapAroundTwoToTheSixtyFour) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        InstructionCounts before, after;
        double share;
    };
    // Two equal readings give a rise of 0 and must yield 0, not a division by zero.
    const std::vector<Case> cases = {
        {{0, 0}, {1000, 873}, 87.3},
        {{500, 500}, {500, 500}, 0.0},
        {{top - 9, top - 4}, {990, 995}, 100.0},  // both counters wrapped: 1000 and 1000
        {{top, 0}, {999, 0}, 0.0},
        {{0, 0}, {3, 2}, 66.7},
        {{0, 0}, {2000, 1}, 0.1},  // 0.05 rounds away from zero
    };
    for (const auto& c : cases) EXPECT_EQ(performanceShare(c.before, c.after), c.share);
}

}  // namespace
}  // namespace quillbay::PerfHarness
