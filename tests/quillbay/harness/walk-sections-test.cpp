// The onboarding walk's checks over hand-built trees: one state's measurement and semantics;
// the close cases and the next launch they predict.

#include "quillbay/harness/walk-sections.hpp"

#include <gtest/gtest.h>

#include "quillbay/harness/hand-built-tree.hpp"

namespace quillbay::harness::OnboardingWalk {
namespace {

using platform::ui::Rect;
using testsupport::Fake;
using testsupport::element;
using testsupport::node;

// Rectangles are x, y, width and height, with y growing downwards. The content's bottom edge lies
// at 50 + 488 = 538.
const Rect content{100, 50, 560, 488};
// Both rectangles end at 538, so they differ at the top alone: bottom clearances come out the same
// against either, while a top clearance shows which one was used.
const Rect window{100, 22, 560, 516};  // with a title bar of 28 above the content

// The welcome step as the window shows it: its counter, title, copy and Continue.
struct WelcomeTree {
    // The nodes are held as shared pointers in fields of their own, so a case can alter a single
    // one before tree() is called and leave the rest as they are.
    std::shared_ptr<Fake> counter = node("AXStaticText", "Step 1 of 6", Rect{300, 90, 120, 18});
    std::shared_ptr<Fake> title = node("AXHeading", "Voice notes from the notch", Rect{250, 220, 200, 20});
    std::shared_ptr<Fake> copy = node("AXStaticText", "Press record, talk, press stop.", Rect{140, 260, 480, 40});
    // The bottom edge is 500 + 22 = 522, which is 16 above the content's.
    std::shared_ptr<Fake> button = node("AXButton", "Continue", Rect{340, 500, 80, 22});
    // Nodes added by a case. They land inside the scroll area, after the title and the copy.
    std::vector<std::shared_ptr<Fake>> extra;

    // The counter and the button sit beside the scroll area and not in it. Content in the scroll
    // area is therefore held to the area's own edges, which are tighter than those of the window's
    // content.
    AXElement tree() const {
        std::vector<std::shared_ptr<Fake>> inBand = {title, copy};
        inBand.insert(inBand.end(), extra.begin(), extra.end());
        // The scroll area ends at 124 + 343 = 467, the edge that the copy is moved past in the
        // cases below.
        return element(node("AXGroup", "", content, {counter, node("AXScrollArea", "", Rect{116, 124, 528, 343}, inBand), button}));
    }
};

TEST(WalkMeasure, AStateInsideItsAreaPassesWithItsClearances) {
    const WelcomeTree welcome;
    const Measurement m = measure(welcome.tree(), content, window, Pose{});
    // GoogleTest evaluates the streamed text when the expectation fails, so front() is not called
    // on an empty list here.
    EXPECT_TRUE(m.failures.empty()) << m.failures.front();
    // The count covers the button; the counter, the heading and the copy are not controls.
    EXPECT_EQ(m.controls, 1);
    EXPECT_EQ(m.bottomClearance, 538 - 522);  // Continue's bottom edge up to the area's
    EXPECT_EQ(m.topClearance, 90 - 22);  // the counter below the window's top edge
}

// Each case changes a passing tree in one respect and compares the whole list of failures. A
// second message caused by the same change would fail the case too.
TEST(WalkMeasure, FailuresOfOneStateInTheOrderFound) {
    struct Case {
        const char* name;
        std::function<void(WelcomeTree&)> change;
        std::vector<std::string> failures;
    };
    // The tolerance is half a point. Copy at 430 with a height of 37.5 ends at 467.5, half a point
    // past the scroll area's 467, and passes. A height of 37.6 ends 0.6 past it and is reported
    // with that distance.
    const std::vector<Case> cases = {
        {"a missing control: one failure",
         [](WelcomeTree& t) { t.button->givenLabel = "Next"; },
         {"\"Continue\" is not in the accessibility tree"}},
        {"half a point past the scroll area is within tolerance",
         [](WelcomeTree& t) { t.copy->givenFrame = Rect{140, 430, 480, 37.5}; },
         {}},
        {"0.6 past it is not",
         [](WelcomeTree& t) { t.copy->givenFrame = Rect{140, 430, 480, 37.6}; },
         {"\"Press record, talk, press stop.\" (AXStaticText) 0.6pt below the visible bottom edge"}},
        {"content without a frame",
         [](WelcomeTree& t) { t.copy->givenFrame.reset(); },
         {"\"Press record, talk, press stop.\" (AXStaticText) has no frame"}},
        {"an unlabelled image and a labelled one, in tree order",
         [](WelcomeTree& t) {
             t.extra = {node("AXImage", "", Rect{300, 150, 80, 80}), node("AXImage", "Badge", Rect{370, 220, 18, 18})};
         },
         {"an image is exposed to accessibility: (unlabelled), \"Badge\""}},
        {"a heading too many, both listed",
         [](WelcomeTree& t) { t.extra = {node("AXHeading", "Welcome", Rect{300, 300, 80, 20})}; },
         {"headings are [\"Voice notes from the notch\", \"Welcome\"], expected the title alone"}},
        {"a counter that reads wrong",
         [](WelcomeTree& t) { t.counter->givenLabel = "Step 1 of 5"; },
         {"nothing reads \"Step 1 of 6\""}},
        {"an unnamed button and \"Granted\" as a button",
         [](WelcomeTree& t) {
             // Nameless buttons and buttons reading "Granted" are separate checks, so this case
             // gives two messages. The half point in 140.5 shows that frames are printed with one
             // decimal.
             t.extra = {node("AXButton", "", Rect{140.5, 440, 20, 20}), node("AXButton", "Granted", Rect{200, 440, 60, 20})};
         },
         {"a button has no name (frame (140.5, 440.0, 20.0, 20.0))", "\"Granted\" is exposed as a button"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree for each case, since the change writes into the nodes themselves and would
        // otherwise carry over to the next.
        WelcomeTree welcome;
        c.change(welcome);
        EXPECT_EQ(measure(welcome.tree(), content, window, Pose{}).failures, c.failures);
    }
    // Content moves the top clearance and never the bottom one, and is no control.
    WelcomeTree high;
    // This text starts at y 40, above the content's top at 50 but below the window's at 22. The
    // highest thing drawn now sets the top clearance, 18 in place of the counter's 68.
    high.extra = {node("AXStaticText", "high", Rect{140, 40, 40, 10})};
    const Measurement m = measure(high.tree(), content, window, Pose{});
    EXPECT_EQ(m.topClearance, 40 - 22);
    EXPECT_EQ(m.bottomClearance, 16);
    EXPECT_EQ(m.controls, 1);
}

TEST(WalkSemantics, TheStatusTextAndTheSwitchesOfAState) {
    using P = ScreenRecordingPreview;
    // Builds a tree whose counter and heading are right for the step, so that any message left
    // comes from the check under test. The extra nodes follow those two.
    const auto tree = [](OnboardingStep step, std::vector<std::shared_ptr<Fake>> more) {
        std::vector<std::shared_ptr<Fake>> kids = {node("AXStaticText", stepCounter(step), Rect{300, 90, 120, 18}),
                                                   node("AXHeading", stepTitle(step), Rect{250, 220, 200, 20})};
        kids.insert(kids.end(), more.begin(), more.end());
        return element(node("AXGroup", "", content, kids));
    };
    const std::string waiting =
        "Quillbay could not read the screen of this session yet. Reopen it once you are in an X11 session — the tour picks up "
        "right here.";
    // Three states of the screen recording step want three different texts. Waiting without the
    // grant wants the long explanation, waiting with it "Screen Recording is on", and a grant
    // without waiting the plain confirmation. The trees hold none of them, so the message names
    // the text that was looked for.
    EXPECT_EQ(semantics(tree(OnboardingStep::screenRecording, {}), Pose{OnboardingStep::screenRecording, Access::granted, P::notAsked, false, true, true}),
              std::vector<std::string>{"nothing reads \"" + waiting + "\""});
    EXPECT_EQ(semantics(tree(OnboardingStep::screenRecording, {}), Pose{OnboardingStep::screenRecording, Access::granted, P::granted, false, true, true}),
              std::vector<std::string>{"nothing reads \"Screen Recording is on\""});
    EXPECT_EQ(semantics(tree(OnboardingStep::screenRecording, {}), Pose{OnboardingStep::screenRecording, Access::granted, P::granted}),
              std::vector<std::string>{"nothing reads \"Screen Recording access granted\""});
    EXPECT_EQ(semantics(tree(OnboardingStep::microphone, {}), Pose{OnboardingStep::microphone, Access::granted}),
              std::vector<std::string>{"nothing reads \"Microphone access granted\""});
    // A refused microphone has no status text to look for, so the same bare tree passes.
    EXPECT_TRUE(semantics(tree(OnboardingStep::microphone, {}), Pose{OnboardingStep::microphone, Access::denied}).empty());

    // Makes a switch or something in its place. A value of none stands for a control that reports
    // nothing, which is not the same as reporting "0".
    const auto toggle = [](const std::string& label, std::string role, std::optional<std::string> value) {
        auto fake = node(std::move(role), label, Rect{140, 300, 200, 24});
        fake->givenValue = std::move(value);
        // The parameter has been moved from by now, so the role is read back from the node. A
        // check box keeps its role without this subrole and must still be accepted as a switch.
        if (fake->givenRole == "AXSwitch") fake->givenSubrole = "AXSwitch";
        return fake;
    };
    // The fourth field is the refused login item. It lowers the expected value of the login switch
    // to 0 and leaves the menu bar switch at 1.
    const Pose refused{OnboardingStep::preferences, Access::granted, P::granted, true};
    EXPECT_TRUE(semantics(tree(OnboardingStep::preferences, {toggle("Open Quillbay at login", "AXSwitch", "0"),
                                                             toggle("Show in the menu bar", "AXCheckBox", "1")}),
                          refused)
                    .empty());
    // With the login item refused, the login switch must read off.
    EXPECT_EQ(semantics(tree(OnboardingStep::preferences, {toggle("Open Quillbay at login", "AXSwitch", "1"),
                                                           toggle("Show in the menu bar", "AXSwitch", "1")}),
                        refused),
              std::vector<std::string>{"\"Open Quillbay at login\" reports 1, expected 0"});
    // One control can earn two messages: the button has the wrong role and also reports no value.
    // The text "on" is not taken for a switch value and is reported like a missing one.
    EXPECT_EQ(semantics(tree(OnboardingStep::preferences, {toggle("Open Quillbay at login", "AXButton", std::nullopt),
                                                           toggle("Show in the menu bar", "AXSwitch", "on")}),
                        Pose{OnboardingStep::preferences}),
              (std::vector<std::string>{"\"Open Quillbay at login\" is a AXButton, not a switch", "\"Open Quillbay at login\" reports no value, expected 1",
                                        "\"Show in the menu bar\" reports no value, expected 1"}));
    // A missing switch is the expected-control check's to report.
    EXPECT_TRUE(semantics(tree(OnboardingStep::preferences, {}), Pose{OnboardingStep::preferences}).empty());
    // An empty tree: nothing to name, no buttons to check.
    EXPECT_EQ(semantics(element(node("AXGroup")), Pose{}),
              (std::vector<std::string>{"headings are [], expected the title alone", "nothing reads \"Step 1 of 6\""}));
}

// The second argument chooses between the two welcome titles, with and without a notch. The
// counter starts at 1, so the step at index 2 reads "Step 3 of 6".
TEST(WalkSections, StepTitlesAndCounters) {
    EXPECT_EQ(stepTitle(OnboardingStep::welcome, true), "Voice notes from the notch");
    EXPECT_EQ(stepTitle(OnboardingStep::welcome, false), "Voice notes from the top of your screen");
    EXPECT_EQ(stepTitle(OnboardingStep::dictation), "Dictate anywhere: double-tap Ctrl");
    EXPECT_EQ(stepTitle(OnboardingStep::handOff), "That's everything");
    EXPECT_EQ(stepCounter(OnboardingStep::screenRecording), "Step 3 of 6");
}

TEST(WalkClosing, TheSevenCasesAndTheNextLaunchTheyPredict) {
    const auto cases = closeCases();
    // The cases are read by index below, so a wrong count has to stop the test here.
    ASSERT_EQ(cases.size(), 7u);
    EXPECT_EQ(cases[1].name, "Continue, then close at microphone");
    EXPECT_EQ(cases[1].pressThrough, std::vector<std::string>{"Continue"});
    // A close on the last step counts as finishing: a completion is expected and no step to resume
    // at.
    EXPECT_EQ(cases[4].expectCompleted, "onboarding-walk");
    EXPECT_EQ(cases[4].expectResume, std::nullopt);
    // A replay closed part way: the older completion stays in the store, and the next launch still
    // returns to the step that was left.
    EXPECT_EQ(cases[5].alreadyCompleted, "0.0.1");
    EXPECT_EQ(cases[5].expectResume, OnboardingStep::microphone);

    // None in a field means that the key is not written at all, which the launches below keep
    // apart from a flag stored as false.
    struct Case {
        const char* name;
        std::optional<bool> inProgress;
        std::optional<std::string> step, completed;
        std::optional<OnboardingStep> next;
    };
    // The rows give the order of precedence. A tour in progress resumes at its step even over a
    // completion. Without the flag, a completion means that nothing opens. With neither, a known
    // step is still used, and an unknown or absent one falls back to welcome.
    const Case launches[] = {
        {"nothing stored: welcome", std::nullopt, std::nullopt, std::nullopt, OnboardingStep::welcome},
        {"in progress at a step: that step", true, "preferences", std::nullopt, OnboardingStep::preferences},
        {"in progress over a completion: the step", true, "microphone", "0.0.1", OnboardingStep::microphone},
        {"a completion and not in progress: nothing", false, "microphone", "0.0.1", std::nullopt},
        {"an unknown step, not in progress: welcome", std::nullopt, "later", std::nullopt, OnboardingStep::welcome},
        {"a step without the flag: the step", std::nullopt, "dictation", std::nullopt, OnboardingStep::dictation},
    };
    for (const Case& c : launches) {
        SCOPED_TRACE(c.name);
        // A store for each row, so that a key written for one launch cannot answer for the next.
        QuillDefaults defaults;
        if (c.inProgress) defaults.setBool(OnboardingWindow::inProgressKey, *c.inProgress);
        if (c.step) defaults.setString(OnboardingWindow::stepKey, *c.step);
        if (c.completed) defaults.setString(OnboardingWindow::completedVersionKey, *c.completed);
        EXPECT_EQ(nextLaunch(defaults), c.next);
    }
}

}  // namespace
}  // namespace quillbay::harness::OnboardingWalk
