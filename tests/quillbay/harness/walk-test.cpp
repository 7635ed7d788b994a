// The walks in real windows on a private X server: the Updates walk of the built program over
// the real Updates window, and the walk probe's cases (a view with faults, the focus, keys,
// clicks, colours, stacking, a write to the user's defaults during a walk).

#include <gtest/gtest.h>

#include <sstream>

#include "platform/ui/image.hpp"
#include "quillbay/harness/updates-shots.hpp"
#include "support/private-user.hpp"
#include "support/support.hpp"
#include "support/xvfb-server.hpp"
#include "updates/updates-report.hpp"

namespace quillbay::harness {
namespace {

namespace fs = std::filesystem;

// Resolves the running test binary through /proc and looks beside it, so the programs are found
// whatever the working directory is. They have to be built into the same folder as the tests.
fs::path program(const std::string& name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// Blank lines stay in the list as empty strings, and checks by index count on them. A newline at
// the very end of the output adds no extra line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A report column: text and blanks up to width characters (ASCII texts only here).
std::string col(const std::string& text, std::size_t width) { return text + std::string(text.size() < width ? width - text.size() : 1, ' '); }

// Returns what follows the prefix, in the order of the output. The prefix has to stand at the
// start of the line, so "before " does not pick up a line that begins with "focused before ".
std::vector<std::string> withPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    return found;
}

// A private X server and a user of its own, with a preference of the user's stored.
struct WalkDesktop {
    // The order of these members matters, as they are initialised from top to bottom: the
    // environment is built from the user's folder, and the preferences path from the environment.
    testsupport::XvfbServer display{1512, 982};
    testsupport::TemporaryFolder user;
    std::map<std::string, std::string> environment = testsupport::privateUserEnvironment(user.path());
    fs::path preferences = fs::path(environment.at("XDG_CONFIG_HOME")) / "quillbay" / "quillbay.json";
    // Kept as the exact text, so that a test can compare the file after a run and notice a rewrite
    // that changes nothing but the layout.
    const std::string stored = "{\n  \"com.tarnwick.dudid.glowEnabled\" : false\n}\n";

    WalkDesktop() {
        // The folder has to exist before the file can be written into it.
        fs::create_directories(preferences.parent_path());
        testsupport::writeFile(preferences, stored);
    }

    // The command goes through env, which takes its options first, then the assignments, then the
    // program. QUILL_HOME and the session bus address are removed, so values from the tester's own
    // session do not reach the program; the private user's variables and display are set instead.
    testsupport::CommandResult run(const fs::path& executable, const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv{"env", "-u", "QUILL_HOME", "-u", "DBUS_SESSION_BUS_ADDRESS"};
        for (const auto& [name, value] : environment) argv.push_back(name + "=" + value);
        argv.push_back("DISPLAY=" + display.display());
        // Asks Qt for its X11 platform, so that the windows really open on the private server.
        argv.push_back("QT_QPA_PLATFORM=xcb");
        argv.push_back(executable.string());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testsupport::runCommand(argv);
    }
    testsupport::CommandResult probe(const std::vector<std::string>& arguments) const { return run(program("walk-probe"), arguments); }
};

// The report is read from the top down: heading, reachability, keyboard, isolation, summary. The
// snapshots and the user's preference file are then checked on disk.
TEST(UpdatesWalkRun, EveryStatePassesInTheRealWindowWithItsKeysAndSnapshots) {
    WalkDesktop desktop;
    const fs::path shots = desktop.user / "shots";
    const auto result = desktop.run(program("quillbay"), {"--render", "--updates-walk", "--keyboard", "--out", shots.string()});
    EXPECT_EQ(result.status, 0) << result.output << result.error;
    const auto lines = linesOf(result.output);
    ASSERT_GE(lines.size(), 2u) << result.output;
    EXPECT_EQ(lines[0], "Quillbay --updates-walk");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "== Reachability and semantics: 17 states, measured in the live window ==");
    // Without a window manager the window is its content: no title bar.
    EXPECT_EQ(lines[3], "window 560×624, titlebar 0pt, visible content area 560×624");
    // Both the reachability rows and the keyboard rows begin this way, so the loop below has to
    // tell them apart by their text.
    const auto passes = withPrefix(lines, "PASS  updates-");
    std::size_t reachable = 0;
    for (const auto& shot : updatesShots()) {
        SCOPED_TRACE(shot.name);
        bool found = false;
        // The blank after the name keeps one state from matching another whose name merely starts
        // the same. The words about controls and footer pick the reachability row, since a
        // keyboard row carries the same name.
        for (const auto& line : passes)
            if (line.starts_with(shot.name.substr(std::string("updates-").size()) + " ") && line.find(" controls; footer ") != std::string::npos) {
                found = true;
                // The footer stands 16 points above the window's bottom edge.
                EXPECT_NE(line.find("; footer 16pt above the bottom edge; "), std::string::npos) << line;
            }
        reachable += found ? 1 : 0;
        EXPECT_TRUE(found) << result.output;
        EXPECT_TRUE(fs::is_regular_file(shots / (shot.name + ".png")));
    }
    // Counting the states found ties the list of shots to the 17 in the heading: a shot added to
    // or dropped from the list fails here.
    EXPECT_EQ(reachable, 17u);
    // Compares whole lines, so a count or an ending that differs is not found.
    const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("reachability: 17/17 states pass")) << result.output;
    EXPECT_EQ(withPrefix(lines, "tightest state: ").size(), 1u);
    EXPECT_TRUE(has("== Keyboard: Return presses the footer's action; Escape and Ctrl-W close; Tab, ring, Space =="));
    EXPECT_TRUE(has("The desktop's keyboard navigation plays no part here"));
    // Three keys and the Tab check in each of three states.
    for (const std::string state : {"updates-03-up-to-date", "updates-04-available", "updates-08-disabled"}) {
        SCOPED_TRACE(state);
        const auto rows = withPrefix(lines, "PASS  " + state);
        // An assertion, because the rows are read by index next.
        ASSERT_EQ(rows.size(), 5u) << result.output;  // its reachability row, three keys, Tab
        // What Return should do depends on the state, so its row is checked up to the wanted
        // action alone. Escape and Ctrl-W mean done in all three states and are compared with
        // their result.
        EXPECT_NE(rows[1].find("Return  wanted "), std::string::npos) << rows[1];
        EXPECT_NE(rows[2].find("Escape  wanted done, got [done]"), std::string::npos) << rows[2];
        EXPECT_NE(rows[3].find("Ctrl-W  wanted done, got [done]"), std::string::npos) << rows[3];
        EXPECT_NE(rows[4].find("Tab     "), std::string::npos) << rows[4];
        // The row gives the ring's contrast as a ratio to 1, followed by the result of pressing
        // Space. The ratio itself is left open.
        EXPECT_NE(rows[4].find(":1; Space "), std::string::npos) << rows[4];
    }
    // The name takes 20 characters of a column of 40, so 20 blanks follow it before the key. This
    // is the one state whose Return action is spelled out: it installs.
    EXPECT_NE(result.output.find("PASS  updates-04-available" + std::string(40 - 20, ' ') + "Return  wanted install, got [install]"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
    // The one key is the preference stored by WalkDesktop. Reading it shows that the check looked
    // at this user's file and did not compare two empty sets.
    EXPECT_TRUE(has("PASS  real preferences untouched (1 keys read before and after)")) << result.output;
    // Runs from the heading to the end of the output, so nothing may follow the verdict. Should
    // the heading be absent, the list is empty and the comparison fails.
    const std::vector<std::string> summary(std::find(lines.begin(), lines.end(), "== Summary =="), lines.end());
    // Twelve keyboard checks: three states with three keys and one Tab check each.
    EXPECT_EQ(summary, (std::vector<std::string>{"== Summary ==", "PASS  reachability: 17/17", "PASS  keyboard: 12/12",
                                                 "PASS  isolation: 1/1", "updates walk passed"}));
    // The text on disk must be the same to the byte, which is stricter than the walk's own
    // comparison of keys and values.
    EXPECT_EQ(testsupport::readFile(desktop.preferences), desktop.stored);
    // A snapshot is the window's own pixels, at its size.
    const auto picture = platform::ui::Image::load(shots / "updates-03-up-to-date.png");
    // The same 560 × 624 that the report gives for the window, so the picture holds the whole
    // window and is not scaled.
    EXPECT_EQ(picture.width(), 560);
    EXPECT_EQ(picture.height(), 624);
}

TEST(UpdatesWalkMeasure, AViewWithAButtonPastTheBottomAnImageAndAHeadingTooManyFailsWithEachProblem) {
    WalkDesktop desktop;
    // This mode of the probe exits with 0 although the view does not pass: it prints the
    // measurement, and the judging is done here.
    const auto result = desktop.probe({"broken-view"});
    ASSERT_EQ(result.status, 0) << result.output << result.error;
    const auto lines = linesOf(result.output);
    const auto state = withPrefix(lines, "state ");
    ASSERT_EQ(state.size(), 1u) << result.output;
    UpdatesShot shot;
    // The probe names the state it used, and the facts of that state are looked up again so that
    // the expected title can be worked out from them.
    for (const auto& each : updatesShots())
        if (each.name == state.front()) shot = each;
    // The title comes from the same report the window draws from, so a change of wording does not
    // break the expectation below.
    const auto report = updates::UpdatesReport::resolve(shot.facts.status, shot.facts.install, shot.facts.offeredVersion, shot.facts.notes);
    // Preconditions of the expected list: with inline text or without a Close button the window
    // would hold other things and other messages would be right.
    ASSERT_TRUE(report.updateInline.empty());
    ASSERT_TRUE(report.showsClose());
    const std::string title = report.update.title();
    EXPECT_EQ(withPrefix(lines, "controls "), std::vector<std::string>{"2"});
    // Negative, because the button ends 3 points below the edge. The list of problems gives the
    // same distance twice, once for the button and once for the footer that should stand 16 above.
    EXPECT_EQ(withPrefix(lines, "footer "), std::vector<std::string>{"-3"});
    EXPECT_EQ(withPrefix(lines, "problem "),
              (std::vector<std::string>{
                  "\"Close\" (AXButton) 3pt below the visible bottom edge",
                  "the footer sits -3pt above the bottom edge, not 16",
                  "headings are [\"Quillbay\", \"" + title + "\", \"Release notes\"], expected [\"Quillbay\", \"" + title + "\"]",
                  "an image is exposed to accessibility: [\"Up-to-date mark\" (AXImage)]",
              }))
        << result.output;
}

// The probe writes one key of its own during a walk of a single state. That state passes, yet the
// whole walk must fail, and the message has to name the key so that the writer can be found.
TEST(UpdatesWalkIsolation, AWriteToTheUsersOwnDefaultsDuringAWalkFailsItNamingTheKey) {
    WalkDesktop desktop;
    const auto result = desktop.probe({"isolation"});
    // Unlike the probe modes that print a result and exit with 0, this one passes on the walk's
    // own exit status.
    EXPECT_EQ(result.status, 1) << result.output << result.error;
    const auto lines = linesOf(result.output);
    const std::vector<std::string> tail(std::find(lines.begin(), lines.end(), "== Isolation =="), lines.end());
    // Without --keyboard the summary holds reachability and isolation only.
    EXPECT_EQ(tail, (std::vector<std::string>{"== Isolation ==", "FAIL  real preferences changed: quillbay:com.tarnwick.dudid.walkProbe", "",
                                              "== Summary ==", "PASS  reachability: 1/1", "FAIL  isolation: 0/1", "updates walk FAILED"}))
        << result.output;
}

TEST(OnboardingWalkRun, EverySectionPassesOverTheRealWalkThroughAndTheUsersPreferencesStayUntouched) {
    WalkDesktop desktop;
    // Neither of the two folders exists yet, so the walk has to create the whole path for its
    // pictures.
    const fs::path out = desktop.user / "nested" / "walk";
    const auto result = desktop.run(program("quillbay"), {"--onboarding-walk", "--out", out.string()});
    EXPECT_EQ(result.status, 0) << result.output << result.error;
    const auto lines = linesOf(result.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Quillbay --onboarding-walk");
    const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    // Whole lines, looked up anywhere in the output. The headings state how much was to be covered
    // and the count lines how much passed, so a section that quietly ran fewer cases fails on one
    // or the other.
    for (const std::string heading : {
             "== 1. Reachability and semantics: 432 states, measured in the live window ==",
             "== 2. Walk: 36 scenarios × accessibility, welcome to finish(), Continue and Skip only ==",
             "== 3. Closing the window: 7 cases ==",
             "== 4. Keyboard: Return, Tab, the focus ring and Space on every step ==",
             "== 5. Welcome Tour… ==",
             "== 6. Resume after termination: every step, first run and replay, ended without a word and launched again through presentIfNeeded ==",
             "reachability: 432/432 states pass",
             "walk: 36/36 walks reach finish(); 0 pointer clicks re-sent after another app took focus mid-click",
             "closing: 7/7 cases",
             "keyboard: 16/16",
             "welcome tour: 4/4",
             "resume after termination: 22/22",
             "PASS  real preferences untouched (quillbay; 1 keys read before and after)",
         })
        EXPECT_TRUE(has(heading)) << heading << "\n" << result.output;
    EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
    // The order of the sections is fixed here, as is the absence of anything after the verdict.
    const std::vector<std::string> summary(std::find(lines.begin(), lines.end(), "== Summary =="), lines.end());
    EXPECT_EQ(summary, (std::vector<std::string>{"== Summary ==", "PASS  reachability: 432/432", "PASS  walk: 36/36", "PASS  closing: 7/7",
                                                 "PASS  keyboard: 16/16", "PASS  welcome tour: 4/4", "PASS  resume after termination: 22/22",
                                                 "PASS  isolation: 1/1", "onboarding walk passed"}));
    // A picture of every measured pose, named by it.
    EXPECT_TRUE(fs::is_regular_file(out / "welcome_mic-not-determined_sr-notAsked_not-waiting_login-ok_dudid.png"));
    // The last pose of the list, as the one before is the first, so both ends of the run left a
    // picture.
    EXPECT_TRUE(fs::is_regular_file(out / "handOff_mic-denied_sr-granted_waiting_login-failed_no-notch.png"));
    // The folder holds exactly as many entries as there are poses. Two poses sharing a file name
    // would overwrite each other and leave fewer; a stray file would leave more.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 432);
    EXPECT_EQ(testsupport::readFile(desktop.preferences), desktop.stored);
}

TEST(OnboardingWalkPointer, WithThePointerEveryScenarioIsWalkedByClicksToo) {
    WalkDesktop desktop;
    // Runs the second section by itself, with the pointer added. The report of a section starts
    // with a blank line, so its heading is the second line.
    const auto result = desktop.probe({"section", "2", "--pointer"});
    ASSERT_EQ(result.status, 0) << result.output << result.error;
    const auto lines = linesOf(result.output);
    EXPECT_EQ(lines.front(), "");
    EXPECT_EQ(lines[1], "== 2. Walk: 36 scenarios × accessibility and pointer, welcome to finish(), Continue and Skip only ==");
    // The way of walking fills a column of 14 characters: "pointer" and seven blanks.
    EXPECT_EQ(withPrefix(lines, "PASS  pointer       ").size(), 36u) << result.output;
    // The 36 scenarios are walked twice, once through accessibility and once by clicks, which
    // makes 72.
    EXPECT_EQ(withPrefix(lines, "result "), std::vector<std::string>{"walk 72/72"}) << result.output;
}

// Walk-throughs broken on purpose fail where they should, naming the state and the fault.
TEST(OnboardingWalkBrokenWalk, AContinueThatDoesNotAdvanceFailsTheWalkNamingTheScenarioAndStep) {
    WalkDesktop desktop;
    // The probe exits with 0 even though walks fail, as failing is what it was asked to show. The
    // verdict is in the rows and in the result line.
    const auto result = desktop.probe({"broken-walk"});
    ASSERT_EQ(result.status, 0) << result.output << result.error;
    const auto lines = linesOf(result.output);
    std::vector<std::string> failed = withPrefix(lines, "FAIL  ");
    std::vector<std::string> expected;
    // The failing scenarios are those with both microphone and screen recording granted; login
    // item and notch are free, which gives 2 × 2 = 4 rows. The literals are already padded to
    // their columns of 8 and 6.
    for (const std::string login : {"ok      ", "refused "})
        for (const std::string notch : {"yes   ", "no    "})
            expected.push_back(col("accessibility", 14) + col("granted", 15) + col("granted", 16) + login + notch +
                               "at preferences: pressing \"Continue\" did not advance");
    // Both lists are sorted, so the test depends on which scenarios fail and not on the order they
    // are walked in.
    std::sort(failed.begin(), failed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(failed, expected) << result.output;
    // The other 32 of the 36 still reach the end, so the broken step does not spill over into
    // scenarios it should not touch.
    EXPECT_EQ(withPrefix(lines, "result "), std::vector<std::string>{"walk 32/36"});
}

TEST(OnboardingWalkBrokenClose, ACloseOnTheLastStepThatRecordsNoCompletionFailsTheClosing) {
    WalkDesktop desktop;
    const auto result = desktop.probe({"broken-close"});
    ASSERT_EQ(result.status, 0) << result.output << result.error;
    const auto lines = linesOf(result.output);
    // The same missing completion shows differently in the two cases. On a first run nothing is
    // stored, so the next launch starts again at welcome, a second complaint in the same row. On a
    // replay the older "0.0.1" still keeps the tour from reopening, so the version is the single
    // complaint.
    EXPECT_EQ(withPrefix(lines, "FAIL  "),
              (std::vector<std::string>{
                  col("close at handOff", 40) + "completion is absent, expected \"onboarding-walk\"; next launch resumes at welcome, "
                                                  "expected no reopening",
                  col("replayed tour, close at handOff", 40) + "completion is \"0.0.1\", expected \"onboarding-walk\"",
              }))
        << result.output;
    // A close part way records no completion anyway, so it must pass with its full message.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "PASS  " + col("close at welcome", 40) + "handed off; no completion recorded; resumes at welcome"),
              lines.end())
        << result.output;
    // Two of the seven closes end on the last step and fail; the other five are untouched.
    EXPECT_EQ(withPrefix(lines, "result "), std::vector<std::string>{"closing 5/7"});
}

// The broken step is dictation, and both of its rows fail: Return on it, and the walk through its
// controls by Tab.
TEST(OnboardingWalkBrokenKeyboard, AControlTabSkipsAndARingThatDoesNotStandOutFailTheKeyboard) {
    WalkDesktop desktop;
    const auto result = desktop.probe({"broken-keyboard"});
    ASSERT_EQ(result.status, 0) << result.output << result.error;
    const auto lines = linesOf(result.output);
    // One row gathers all complaints about Tab and the ring. The focus stayed on "Turn on" where
    // "Not now" was due, and both measured contrasts are 1.0, which is no difference at all,
    // against the 3:1 that is asked for.
    EXPECT_EQ(withPrefix(lines, "FAIL  "),
              (std::vector<std::string>{
                  col("Return on dictation", 44) + "expected grant accessibility; got nothing",
                  col("Tab, ring and Space on dictation", 44) + "focus went Turn on → Turn on, expected Turn on → Not now; a focus ring "
                                                                "measured under 3:1 (1.0, 1.0)",
              }))
        << result.output;
    // Two rows of sixteen fail, so the remaining steps are not drawn in.
    EXPECT_EQ(withPrefix(lines, "result "), std::vector<std::string>{"keyboard 14/16"});
}

// The rows fall into three groups: those that must pass in full, one failure compared word for
// word, and others checked for the complaint about the step.
TEST(OnboardingWalkBrokenResume, ARelaunchThatResumesAtTheWrongStepFailsTheResume) {
    WalkDesktop desktop;
    const auto result = desktop.probe({"broken-resume"});
    ASSERT_EQ(result.status, 0) << result.output << result.error;
    const auto lines = linesOf(result.output);
    // Finds the first row that starts with the name, passed or failed, so that a comparison shows
    // the line really printed. A missing row gives a placeholder that equals no expected text.
    const auto row = [&](const std::string& name) {
        for (const auto& line : lines)
            if (line.starts_with("PASS  " + name) || line.starts_with("FAIL  " + name)) return line;
        return std::string("(no row)");
    };
    // Nothing comes before welcome, and the scenarios whose relaunch takes no keyboard read right.
    for (const std::string name : {"first run, ended at welcome", "replay, ended at welcome", "first run, finished: the next launch opens nothing",
                                   "a landed grant under VoiceOver waits for Continue",
                                   "the microphone dialog buries the window: it comes back in front"})
        EXPECT_EQ(row(name), "PASS  " + name) << result.output;
    // One wrong step brings several complaints, as the controller's step, the title, the counter
    // and the controls are each compared with what the microphone step should show.
    EXPECT_EQ(row("first run, ended at microphone"),
              "FAIL  " + col("first run, ended at microphone", 62) +
                  "the controller came back at welcome; the window does not show \"Quillbay needs your microphone\"; nothing reads "
                  "\"Step 2 of 6\"; no \"Allow microphone\"; no \"Skip\"")
        << result.output;
    // The step named after these words differs from row to row, so the check stops before it.
    for (const std::string name : {"replay, ended at handOff", "Reopen now: written down and let go of before the relaunch",
                                   "replay closed while step 3 waits: the next launch waits again"})
        EXPECT_NE(row(name).find("the controller came back at "), std::string::npos) << row(name);
    // Six rows pass; five of them are named above.
    EXPECT_EQ(withPrefix(lines, "result "), std::vector<std::string>{"resume after termination 6/22"}) << result.output;
}

// After each close case and each resume scenario, what the walk's fake store holds: every
// key written, its value (none once removed) and its writes, as the tour's steps make them.
TEST(OnboardingWalkStores, EachCaseLeavesTheKeysAndWriteCountsItsStepsMake) {
    WalkDesktop desktop;
    const auto result = desktop.probe({"stores"});
    ASSERT_EQ(result.status, 0) << result.output << result.error;
    const auto lines = linesOf(result.output);
    // What one case is expected to leave in the store. Counts are kept beside values because a key
    // written too often can still end with the right value.
    struct Keys {
        int hover;
        // The text as the probe prints it: "true", "false", or "none" for a key that was written
        // and then removed.
        std::string awaiting;
        int progressWrites;  // of the awaiting, in-progress and step keys alike
        // Empty when no completion was ever written. The key is then missing from the line
        // altogether and not shown as none.
        std::optional<std::pair<std::string, int>> completed;
        std::string inProgress, step;
    };
    // Writes the expected line in the probe's own form: the keys in alphabetical order, each with
    // its value and its number of writes in brackets. A text value carries its quotes.
    const auto shown = [](const std::string& prefix, const Keys& k) {
        std::string line = prefix + ": dudidHoverSeen=false(" + std::to_string(k.hover) + ")";
        line += " onboardingAwaitingScreenRecording=" + k.awaiting + "(" + std::to_string(k.progressWrites) + ")";
        if (k.completed) line += " onboardingCompletedVersion=\"" + k.completed->first + "\"(" + std::to_string(k.completed->second) + ")";
        line += " onboardingInProgress=" + k.inProgress + "(" + std::to_string(k.progressWrites) + ")";
        line += " onboardingStep=" + k.step + "(" + std::to_string(k.progressWrites) + ")";
        return line;
    };
    // A tour left part way: the progress flag is on, the step is stored as a quoted text, and the
    // three progress keys share one count because they are written together.
    const auto open = [](int hover, int writes, const std::string& step, bool waiting = false,
                         std::optional<std::pair<std::string, int>> completed = std::nullopt) {
        return Keys{hover, waiting ? "true" : "false", writes, completed, "true", "\"" + step + "\""};
    };
    // A finished tour: the progress keys read none and keep their count, as a removal is not a
    // write. The window was shown once, hence the single hover write.
    const auto finished = [](int writes, std::pair<std::string, int> completed) {
        return Keys{1, "none", writes, completed, "none", "none"};
    };
    // Shown once (each progress key written, the glow flag cleared), once more for every
    // step moved on, every close part way, every wait for the grant, every relaunch.
    const std::vector<Keys> closes = {
        open(1, 2, "welcome"), open(1, 3, "microphone"), open(1, 2, "screenRecording"), open(1, 2, "preferences"),
        finished(1, {"onboarding-walk", 1}), open(1, 2, "microphone", false, std::pair{std::string("0.0.1"), 1}),
        finished(1, {"onboarding-walk", 2}),
    };
    // The probe numbers its rows from 1. Row 2, for example, stands for "Continue, then close at
    // microphone" and expects 3 progress writes: one when shown, one for Continue, one for the
    // close.
    for (std::size_t i = 0; i < closes.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_NE(std::find(lines.begin(), lines.end(), shown("close " + std::to_string(i + 1), closes[i])), lines.end())
            << shown("close " + std::to_string(i + 1), closes[i]) << "\n" << result.output;
    }
    // The order must match the order in which the probe runs its scenarios, since rows are matched
    // by number: nine for a first run, the same nine for a replay, then four single ones, 22 in
    // all.
    std::vector<Keys> resumes;
    for (const bool replay : {false, true}) {
        // A replay starts from a store that already holds a completed version. Storing it is one
        // write, which is why finishing brings a replay to 2 and a first run to 1.
        const auto completed = replay ? std::optional(std::pair{std::string("0.4.2"), 1}) : std::nullopt;
        const char* steps[] = {"welcome", "microphone", "screenRecording"};
        // One write when first shown, one for each step moved on and one at the relaunch: ended at
        // welcome that is 2, at microphone 3, at screen recording 4. The hover key counts 2, as
        // the window was shown twice.
        for (int k = 0; k < 3; ++k) resumes.push_back(open(2, k + 2, steps[k], false, completed));
        // Reaching screen recording takes 3 writes, waiting for the grant 1, the relaunch 1 and
        // moving on to dictation 1, which makes 6.
        resumes.push_back(open(2, 6, "dictation", false, completed));  // the grant landed: confirmed, moved on
        // The same path without the last move: 3 + 1 + 1 = 5, and the waiting flag stays on.
        resumes.push_back(open(2, 5, "screenRecording", true, completed));  // nothing landed: still waiting
        // Dictation without a wait is also 5: one showing, three moves and the relaunch.
        // Preferences and handOff follow with one more each.
        resumes.push_back(open(2, 5, "dictation", false, completed));
        resumes.push_back(open(2, 6, "preferences", false, completed));
        resumes.push_back(open(2, 7, "handOff", false, completed));
        // Six writes are the first showing and the five moves. No write is added by the next
        // launch, because after a finish it opens nothing.
        resumes.push_back(finished(6, {"onboarding-walk", replay ? 2 : 1}));
    }
    resumes.push_back(open(2, 6, "screenRecording", true, std::pair{std::string("0.4.2"), 1}));  // Reopen now
    resumes.push_back(open(1, 3, "dictation"));  // staged waiting, shown, Continue
    resumes.push_back(open(2, 6, "screenRecording", true, std::pair{std::string("0.4.2"), 1}));  // closed while waiting
    resumes.push_back(open(1, 2, "microphone"));  // the microphone dialog
    // Guards the numbering: with an entry too many or too few, rows would be compared with the
    // wrong scenario or left out.
    ASSERT_EQ(resumes.size(), 22u);
    // As with the closes, the printed number is one more than the index.
    for (std::size_t i = 0; i < resumes.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_NE(std::find(lines.begin(), lines.end(), shown("resume " + std::to_string(i + 1), resumes[i])), lines.end())
            << shown("resume " + std::to_string(i + 1), resumes[i]) << "\n" << result.output;
    }
    // The scenarios themselves must pass as well; otherwise the stores would describe tours that
    // went wrong.
    EXPECT_EQ(withPrefix(lines, "result "), (std::vector<std::string>{"closing 7/7", "resume after termination 22/22"}));
}

TEST(AXElementLive, TheFocusedControlFollowsTheHostsFocus) {
    WalkDesktop desktop;
    const auto result = desktop.probe({"focus"});
    ASSERT_EQ(result.status, 0) << result.output << result.error;
    const auto lines = linesOf(result.output);
    // The window has to hold the keyboard before anything about focus inside it can be trusted, so
    // this is looked at first.
    EXPECT_EQ(withPrefix(lines, "key "), std::vector<std::string>{"true"}) << result.output;
    // Nothing focused: the host holds the focus, which names no control.
    EXPECT_EQ(withPrefix(lines, "before "), std::vector<std::string>{"none"});
    // The host view itself has the focus here. The lookup of a focused control must answer none
    // for it and not offer the host as if it were one.
    EXPECT_EQ(withPrefix(lines, "focused before "), std::vector<std::string>{"AXHostingView"});
    // The rows carry a running number, the control's label and its role, so the focus has to
    // arrive at the three buttons in this order.
    EXPECT_EQ(withPrefix(lines, "after "), (std::vector<std::string>{"1 First AXButton", "2 Second AXButton", "3 Third AXButton"}));
}

TEST(WalkDriverLive, KeysClicksColoursAndTheStackingOfRealWindows) {
    WalkDesktop desktop;
    const auto result = desktop.probe({"windows"});
    ASSERT_EQ(result.status, 0) << result.output << result.error;
    const auto lines = linesOf(result.output);
    // Exactly one line must carry the name. With none or several, the count comes back as text, so
    // a mismatch shows at once whether the line was missing or repeated.
    const auto value = [&](const std::string& name) {
        const auto found = withPrefix(lines, name + ": ");
        return found.size() == 1 ? found.front() : "(" + std::to_string(found.size()) + " lines)";
    };
    EXPECT_EQ(value("frontmost"), "true") << result.output;
    EXPECT_EQ(value("button"), "true");
    // The click made the window key first, then pressed the button once.
    EXPECT_EQ(value("click"), "true");
    // A click can do two things, raise the window and press what lies under it. One press and one
    // click show that making the window key did not swallow the click or double it.
    EXPECT_EQ(value("presses"), "1");
    EXPECT_EQ(value("clicks"), "1");
    EXPECT_EQ(value("key w"), "true");
    // A key code the walks do not press posts nothing.
    EXPECT_EQ(value("key unknown"), "true");
    // The list of keys heard has this one entry, so the unknown key did nothing although its call
    // returned true as well.
    EXPECT_EQ(withPrefix(lines, "heard: "), std::vector<std::string>{"w+control"});
    // The size of the picture bounds the colour lookups below: valid columns end at 299 and rows
    // at 239.
    EXPECT_EQ(value("bitmap"), "300x240");
    EXPECT_EQ(value("colour corner"), "10,20,30");
    EXPECT_EQ(value("colour red"), "200,30,40");
    // A point on the right or bottom edge lies just outside the picture and has no colour, while
    // the one inside the bottom still shows the background. Reading at the edge must give none and
    // not a neighbouring pixel.
    EXPECT_EQ(value("colour right-edge"), "none");
    EXPECT_EQ(value("colour bottom-edge"), "none");
    EXPECT_EQ(value("colour inside-bottom"), "10,20,30");
    // Asked after another window was put on top: the covered window must lose its place in front,
    // and the one above must report it.
    EXPECT_EQ(value("frontmost under another"), "false");
    EXPECT_EQ(value("other frontmost"), "true");
    // The beginning is fixed and the rest is searched in pieces, as what the hit test finds is
    // described in words that the test does not pin down.
    EXPECT_TRUE(value("focus state").starts_with("[key true, active true, frontmost ")) << value("focus state");
    // The button's centre, in the window's points, and something drawn there.
    EXPECT_NE(value("focus state").find(", hit-test at (150, 60) finds "), std::string::npos) << value("focus state");
    // The text before this matches whether or not something was found, so an empty hit has to be
    // ruled out separately.
    EXPECT_FALSE(value("focus state").ends_with("finds nothing]")) << value("focus state");
}

}  // namespace
}  // namespace quillbay::harness
