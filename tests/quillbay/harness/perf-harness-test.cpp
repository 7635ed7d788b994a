// The --perf mode's options, posed defaults, aim points and printed forms.

#include "quillbay/harness/perf-harness.hpp"

#include <filesystem>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/defaults/user-defaults.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/harness/perf-rig.hpp"
#include "quillbay/design/dudid-geometry.hpp"
#include "support/support.hpp"

namespace quillbay::PerfHarness {
namespace {

using platform::ui::Rect;

// Checks the parts of the perf harness that can be tested without opening a panel: option parsing,
// default posing, aim geometry, the simulated meter, printed forms, the preferences verdict and
// the veto check. Most tests feed literal inputs to one function and compare the result with a
// literal; the meter is compared with numpy instead. The tests on defaults and preferences work on
// files in a temporary folder and compare what is saved before and after, because a perf run has
// to leave the user's settings as they were. Tests share no state, so they can run in any order.
TEST(PerfOptions, ParsesTheCommandLineAndFallsBackOnWhatItCannotRead) {
    const Options defaults = Options::parse({"quillbay", "--perf"});
    EXPECT_EQ(defaults.scenarios, (std::vector<std::string>{"hover", "library", "record", "idle"}));
    EXPECT_EQ(defaults.reps, 20);
    EXPECT_EQ(defaults.coldReps, 5);
    EXPECT_EQ(defaults.meterSeconds, 6);
    EXPECT_EQ(defaults.states,
              (std::vector<TabState>{TabState::recorderCold, TabState::library, TabState::settings, TabState::recorder}));
    EXPECT_EQ(defaults.out, std::nullopt);
    EXPECT_TRUE(defaults.diagnosticsTimer);
    EXPECT_FALSE(defaults.profile);

    struct Case {
        std::vector<std::string> arguments;
        std::function<void(const Options&)> check;
    };
    using Names = std::vector<std::string>;
    using States = std::vector<TabState>;
    // A number that parses is raised to the option's minimum, while text that does not parse as a
    // whole keeps the default. So "-3" gives 1 repetition but "3x" gives 20. Cold repetitions may
    // be 0, so "-1" gives 0 there. Lists drop empty and unknown names and keep the order given,
    // and a list with no known name ends up empty rather than falling back to the default states.
    const std::vector<Case> cases = {
        {{"--scenario", "idle,hover"}, [](const Options& o) { EXPECT_EQ(o.scenarios, (Names{"idle", "hover"})); }},
        {{"--scenario", ",recording,,"}, [](const Options& o) { EXPECT_EQ(o.scenarios, (Names{"recording"})); }},
        {{"--reps", "0"}, [](const Options& o) { EXPECT_EQ(o.reps, 1); }},
        {{"--reps", "-3"}, [](const Options& o) { EXPECT_EQ(o.reps, 1); }},
        {{"--reps", "+7"}, [](const Options& o) { EXPECT_EQ(o.reps, 7); }},
        {{"--reps", "x"}, [](const Options& o) { EXPECT_EQ(o.reps, 20); }},
        {{"--reps", "3x"}, [](const Options& o) { EXPECT_EQ(o.reps, 20); }},
        {{"--cold-reps", "-1"}, [](const Options& o) { EXPECT_EQ(o.coldReps, 0); }},
        {{"--cold-reps", ""}, [](const Options& o) { EXPECT_EQ(o.coldReps, 5); }},
        {{"--meter-seconds", "60"}, [](const Options& o) { EXPECT_EQ(o.meterSeconds, 60); }},
        {{"--meter-seconds", "0"}, [](const Options& o) { EXPECT_EQ(o.meterSeconds, 1); }},
        {{"--meter-seconds", "1.5"}, [](const Options& o) { EXPECT_EQ(o.meterSeconds, 6); }},
        {{"--states", "settings,nonsense,library"},
         [](const Options& o) { EXPECT_EQ(o.states, (States{TabState::settings, TabState::library})); }},
        {{"--states", "recorder-before-library,recorder"},
         [](const Options& o) { EXPECT_EQ(o.states, (States{TabState::recorderCold, TabState::recorder})); }},
        {{"--states", "nonsense,,other"}, [](const Options& o) { EXPECT_TRUE(o.states.empty()); }},
        {{"--out", "/tmp/report.json", "--out", "second"}, [](const Options& o) { EXPECT_EQ(o.out, "/tmp/report.json"); }},
        {{"--reps", "2", "--out"}, [](const Options& o) { EXPECT_EQ(o.out, std::nullopt); }},
        {{"--no-diagnostics-timer", "--profile"}, [](const Options& o) {
             EXPECT_FALSE(o.diagnosticsTimer);
             EXPECT_TRUE(o.profile);
         }},
        // A flag's name taken as another option's value still counts as the flag.
        {{"--out", "--profile"}, [](const Options& o) {
             EXPECT_EQ(o.out, "--profile");
             EXPECT_TRUE(o.profile);
         }},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"quillbay", "--perf"};
        // The case's arguments follow the program name and --perf, as on a real command line.
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
        c.check(Options::parse(arguments));
    }
    // Each state's printed name must parse back to the same state, or --states could not select
    // it.
    for (TabState state : defaults.states) EXPECT_EQ(tabState(rawValue(state)), state);
}

// Posed values lie over the saved ones: reads find them first, while the file keeps what the user
// had.
TEST(PerfDefaults, PosedKeysAreReadFirstAndNeverSaved) {
    testsupport::TemporaryFolder folder;
    // With XDG_CONFIG_HOME and the home folder both inside the temporary folder, the persistent
    // store cannot touch the real settings of whoever runs the test.
    platform::FolderEnvironment environment{
        .variable = [&](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return (folder / "config").string();
            return std::nullopt;
        },
        .home = [&] { return folder.path(); },
    };
    auto defaults = platform::UserDefaults::persistent("quillbay", environment);
    defaults->setBool("com.tarnwick.dudid.glowWhileRecording", true);
    defaults->setString("other", "kept");
    // Taken after both writes and before posing, so it holds glowWhileRecording as true, the
    // opposite of its posed value.
    const std::string saved = testsupport::readFile(*defaults->file());
    int told = 0;
    auto registration = defaults->observe([&] { ++told; });

    poseDefaults(*defaults);
    // One notification for each of the three posed keys checked below.
    EXPECT_EQ(told, 3);
    EXPECT_EQ(defaults->boolean("com.tarnwick.dudid.dudidHoverSeen"), true);
    EXPECT_EQ(defaults->boolean("com.tarnwick.dudid.firstRunHintSeen"), true);
    EXPECT_EQ(defaults->boolean("com.tarnwick.dudid.glowWhileRecording"), false);
    EXPECT_EQ(defaults->string("other"), "kept");
    // A write under a posed key is saved, but the posed value still answers.
    defaults->setBool("com.tarnwick.dudid.dudidHoverSeen", false);
    EXPECT_EQ(defaults->boolean("com.tarnwick.dudid.dudidHoverSeen"), true);
    // Takes the false just saved out of the file again, so the file can be compared with the
    // earlier snapshot byte for byte.
    defaults->remove("com.tarnwick.dudid.dudidHoverSeen");
    EXPECT_EQ(testsupport::readFile(*defaults->file()), saved);

    // A second store on the same file, with nothing posed, shows what was really saved: the glow
    // is still true and the hover key is absent.
    auto reopened = platform::UserDefaults::persistent("quillbay", environment);
    EXPECT_EQ(reopened->boolean("com.tarnwick.dudid.glowWhileRecording"), true);
    EXPECT_EQ(reopened->boolean("com.tarnwick.dudid.dudidHoverSeen"), std::nullopt);
}

TEST(PerfDefaults, APosingStoreWritesOnlyTheOverlay) {
    testsupport::TemporaryFolder folder;
    const auto domain = platform::UserDefaults::atFile(folder / "quillbay.json");
    domain->setString("saved", "as it was");
    domain->setBool("flag", true);
    const std::string saved = testsupport::readFile(folder / "quillbay.json");
    int told = 0;
    auto registration = domain->observe([&] { ++told; });

    PosingDefaults posing(domain);
    EXPECT_EQ(posing.string("saved"), "as it was");
    posing.setString("saved", "posed");
    posing.setBool("new", true);
    // The key exists in the file, so removing it has to hide the saved true and not merely drop an
    // overlay entry.
    posing.remove("flag");
    posing.synchronize();
    // Two sets and one removal make three notifications; synchronize() adds none.
    EXPECT_EQ(told, 3);
    // Every reader of the domain sees the writes, the store's own reads included.
    for (const platform::DefaultsStore* reader : {static_cast<const platform::DefaultsStore*>(&posing),
                                                  static_cast<const platform::DefaultsStore*>(domain.get())}) {
        EXPECT_EQ(reader->string("saved"), "posed");
        EXPECT_EQ(reader->boolean("new"), true);
        EXPECT_EQ(reader->boolean("flag"), std::nullopt);
    }
    EXPECT_EQ(posing.object("flag"), std::nullopt);
    // Writing after a removal makes the key visible again. The value false tells this apart from
    // nullopt, which a key still hidden would give.
    posing.setBool("flag", false);
    EXPECT_EQ(posing.boolean("flag"), false);

    // The file is unchanged even though synchronize() was called with posed values pending.
    EXPECT_EQ(testsupport::readFile(folder / "quillbay.json"), saved);
    const auto reopened = platform::UserDefaults::atFile(folder / "quillbay.json");
    EXPECT_EQ(reopened->string("saved"), "as it was");
    EXPECT_EQ(reopened->boolean("flag"), true);
    EXPECT_EQ(reopened->boolean("new"), std::nullopt);
}

// Rectangles have their origin at the bottom left with y growing upward, so a body hanging from
// the top of the screen has its max-y near 982.
TEST(PerfAim, TheCollapsedBodyTheHeldBodyAndTheAwayPoint) {
    DudidGeometry plain;
    plain.screenFrame = {0, 0, 1512, 982};
    plain.menuBarHeight = 24;
    const Rect collapsed = collapsedBodyRect(plain);
    // Centred on the screen: 664 + 184 / 2 = 756, half of 1512. Its top is 892 + 60 = 952, which
    // is 6 below the menu bar's lower edge at 982 - 24 = 958.
    EXPECT_EQ(collapsed, (Rect{664, 892, 184, 60}));
    EXPECT_EQ(collapsed.midX(), 756);
    EXPECT_EQ(collapsed.midY(), 922);
    const auto away = awayPoint(plain);
    // A fifth of the width and a quarter of the height: 1512 / 5 = 302.4 and 982 / 4 = 245.5, well
    // below the body.
    EXPECT_NEAR(away.x, 302.4, 1e-9);
    EXPECT_NEAR(away.y, 245.5, 1e-9);

    DudidGeometry notched = plain;
    notched.dudidRect = Rect{665, 950, 185, 32};
    // The body follows the dudid's centre, 757.5, and not the screen's 756. It is 18 wider on each
    // side (185 + 36 = 221) and reaches 34 below it (32 + 34 = 66), with its top at 982.
    EXPECT_EQ(collapsedBodyRect(notched), (Rect{647, 916, 221, 66}));

    Presentation presentation;
    presentation.setHasDudid(true);
    presentation.setExpanded(true);
    presentation.setBodySize({400, 200});
    const Rect panel{456, 682, 600, 300};  // mid-x 756, max-y 982
    // The expanded body is 44 narrower and 3 shorter than the size set: 400 - 44 = 356 and 200 - 3
    // = 197. Centred on 756 it starts at 578, and hung from 982 it starts at 785.
    EXPECT_EQ(heldBody(panel, presentation), (Rect{578, 785, 356, 197}));
    presentation.setBodyOffsetX(-10);
    EXPECT_EQ(heldBody(panel, presentation), (Rect{568, 785, 356, 197}));
    presentation.setExpanded(false);
    // Collapsed, the width loses 6 instead of 44, giving 394. The offset of -10 still applies: 756
    // - 10 - 197 = 549.
    EXPECT_EQ(heldBody(panel, presentation), (Rect{549, 785, 394, 197}));
    presentation.setBodySize({0, 200});
    // A width of zero gives the empty rectangle, not one with a negative width.
    EXPECT_EQ(heldBody(panel, presentation), Rect{});
}

TEST(PerfMeter, TheSimulatedLevelIsTheFormulaClampedToOne) {
    // Both sine terms vanish at time 0, which leaves the constant 0.42.
    EXPECT_EQ(simulatedMeterLevel(0), 0.42f);
    std::ostringstream times;
    std::vector<double> ts;
    // Uneven steps, so the level is not sampled at one fixed phase. Every seventh step goes back
    // in time (0.0333 - 0.06), which a level depending on time alone must not mind.
    for (int i = 0; i < 400; ++i) ts.push_back(i * 0.0333 + (i % 7) * 0.01);
    // Seventeen significant digits carry a double through text unchanged, so numpy works on
    // exactly the same times.
    for (double t : ts) times << fmt::format("{:.17g} ", t);
    // The oracle computes the formula separately and rounds to float32, the precision
    // simulatedMeterLevel returns.
    const auto oracle = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import sys, numpy as np\n"
         "t = np.array([float(x) for x in sys.argv[1].split()])\n"
         "v = 0.3 * np.sin(2.3 * t) * np.sin(0.7 * t) + 0.42 + 0.12 * np.sin(17 * t)\n"
         "print(' '.join(repr(float(x)) for x in np.clip(v, 0, 1).astype(np.float32)))\n",
         times.str()});
    ASSERT_EQ(oracle.status, 0) << oracle.error;
    std::istringstream values(oracle.output);
    for (double t : ts) {
        double expected = 0;
        values >> expected;
        const float level = simulatedMeterLevel(t);
        EXPECT_GE(level, 0);
        EXPECT_LE(level, 1);
        EXPECT_NEAR(level, expected, 1e-6) << t;
    }
}

// A double prints as the shortest text that reads back to the same value, with ".0" kept on whole
// numbers; hence 0.1 + 0.2 shows all its digits.
TEST(PerfPrinted, NumbersAndDictionaries) {
    for (auto [value, text] : std::vector<std::pair<double, const char*>>{
             {87.3, "87.3"}, {100, "100.0"}, {0, "0.0"}, {0.457, "0.457"}, {-2.5, "-2.5"}, {0.1 + 0.2, "0.30000000000000004"}})
        EXPECT_EQ(printed(value), text);
    EXPECT_EQ(printed(std::map<std::string, double>{}), "[:]");
    EXPECT_EQ(printed(std::map<std::string, double>{{"n", 0}}), "[\"n\": 0.0]");
    EXPECT_EQ(printed(std::map<std::string, double>{{"max", 12.3}, {"n", 1}}), "[\"max\": 12.3, \"n\": 1.0]");
    // Integer maps print without a decimal point, unlike the double maps above. Entries come in
    // key order, as std::map holds them.
    EXPECT_EQ(printed(std::map<std::string, std::int64_t>{{"IslandView.body", 3}, {"TabBar.body", 12}}),
              "[\"IslandView.body\": 3, \"TabBar.body\": 12]");
    EXPECT_EQ(printed(std::map<std::string, std::int64_t>{}), "[:]");
}

// The saved domain is compared as a whole dictionary: the same members in another order or
// spacing are untouched, any changed, added or removed member is not.
TEST(PerfPreferences, TheSavedDictionaryIsComparedAsAWhole) {
    testsupport::TemporaryFolder folder;
    const std::filesystem::path file = folder / "quillbay.json";
    // The file does not exist yet. That reads as zero keys, and missing both times counts as
    // untouched.
    const SavedPreferences none = SavedPreferences::read(file);
    EXPECT_EQ(none.keys, 0u);
    EXPECT_EQ(preferencesLine("quillbay", none, SavedPreferences::read(file)), "PASS  preferences untouched (quillbay, 0 keys)");

    const std::string saved = R"({"a": 1, "b": {"c": [true, "x"]}})";
    struct Case {
        std::string later;
        bool untouched;
    };
    // An added member counts as a change even when its value is null, and so does a file that no
    // longer parses.
    const std::vector<Case> cases = {
        {saved, true},
        {"{\"b\":{\"c\":[true,\"x\"]},\n \"a\":1}\n", true},
        {R"({"a": 2, "b": {"c": [true, "x"]}})", false},
        {R"({"a": 1, "b": {"c": [true, "x"]}, "d": null})", false},
        {R"({"b": {"c": [true, "x"]}})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        // Each case starts again from the saved text, since the case before left its own version
        // in the file.
        testsupport::writeFile(file, saved);
        const SavedPreferences before = SavedPreferences::read(file);
        // Counts top-level members only: "a" and "b", not the nested "c".
        EXPECT_EQ(before.keys, 2u);
        testsupport::writeFile(file, c.later);
        const std::string line = preferencesLine("quillbay", before, SavedPreferences::read(file));
        EXPECT_EQ(line, c.untouched ? "PASS  preferences untouched (quillbay, 2 keys)" : "FAIL  preferences changed in quillbay")
            << c.later;
    }
    testsupport::writeFile(file, saved);
    const SavedPreferences before = SavedPreferences::read(file);
    // A file that disappears after the first reading is a change, unlike one that was missing from
    // the start.
    std::filesystem::remove(file);
    EXPECT_EQ(preferencesLine("quillbay", before, SavedPreferences::read(file)), "FAIL  preferences changed in quillbay");
}

TEST(PerfRig, TheVetoCheckLogsOneMissPerDeparture) {
    using Intent = Rig::Intent;
    // The body spans x from 578 to 934 and y from 785 to 982. Both points share x 700, so the
    // height alone decides: 900 is inside, 700 lies below the bottom edge.
    const Rect body{578, 785, 356, 197};
    const std::optional<platform::ui::Point> inside = platform::ui::Point{700, 900};
    const std::optional<platform::ui::Point> outside = platform::ui::Point{700, 700};
    struct Case {
        bool expanded;
        Intent intent;
        std::optional<platform::ui::Point> pointer;
        Rect body;
        // The result of the previous check, passed in by the caller; vetoCheck reports a miss
        // where this is true and the new result is false.
        bool vetoHeld;
        bool held;
        bool missed;
    };
    // When the panel is collapsed, or the intent is away or leaving, an outside pointer is
    // expected: nothing is missed and the veto returns to held, ready to report the next
    // departure. An unknown pointer position is no miss either.
    const std::vector<Case> cases = {
        {true, Intent::bodyCenter, inside, body, true, true, false},
        {true, Intent::bodyCenter, outside, body, true, false, true},
        {true, Intent::bodyCenter, outside, body, false, false, false},  // still outside: no second miss
        {true, Intent::housing, outside, body, true, false, true},
        {true, Intent::bodyEdge, outside, body, true, false, true},
        {true, Intent::bodyCenter, inside, Rect{}, true, false, true},  // a body without a size holds nothing
        {true, Intent::away, outside, body, false, true, false},
        {true, Intent::leaving, outside, body, false, true, false},
        {false, Intent::bodyCenter, outside, body, false, true, false},
        {true, Intent::bodyCenter, std::nullopt, body, true, true, false},
        // Left and bottom edges are inside, right and top edges outside.
        {true, Intent::bodyCenter, platform::ui::Point{578, 785}, body, true, true, false},
        {true, Intent::bodyCenter, platform::ui::Point{934, 900}, body, true, false, true},
        {true, Intent::bodyCenter, platform::ui::Point{700, 982}, body, true, false, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const VetoCheck check = vetoCheck(c.expanded, c.intent, c.pointer, c.body, c.vetoHeld);
        EXPECT_EQ(check.held, c.held) << i;
        EXPECT_EQ(check.missed, c.missed) << i;
    }
    // A pointer that stays outside for many frames yields exactly one miss.
    bool held = true;
    int misses = 0;
    for (int frame = 0; frame < 50; ++frame) {
        const VetoCheck check = vetoCheck(true, Intent::bodyCenter, outside, body, held);
        misses += check.missed;
        // Feeding the result back is what limits the misses: frame 0 goes from held to not held
        // and counts one, and the other 49 start from not held. With held left true, all 50 would
        // count.
        held = check.held;
    }
    EXPECT_EQ(misses, 1);
    EXPECT_EQ(rawValue(Intent::bodyEdge), "body-edge");
    EXPECT_EQ(rawValue(Intent::bodyCenter), "body-center");
}

}  // namespace
}  // namespace quillbay::PerfHarness
