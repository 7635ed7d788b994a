// The onboarding walk's fakes and records: the in-memory defaults with their write counts,
// the recorder and its effects, the tour's dependencies, the poses, scenarios and stored
// progress; the report helpers; and the real walk-through window kept to its fake store.

#include "quillbay/harness/walk-fixtures.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/harness/onboarding-walk.hpp"

namespace quillbay::harness::OnboardingWalk {
namespace {

using platform::JsonValue;

// Writes are counted per key, and a key nobody has set answers 0. The typed readers convert
// nothing: a value of another type reads as none, the same as an absent key, so a caller that must
// tell the two apart has to ask object().
TEST(QuillDefaults, KeepsValuesInMemoryAndCountsEveryWrite) {
    QuillDefaults defaults;
    EXPECT_EQ(defaults.writes("k"), 0);
    defaults.setBool("flag", true);
    defaults.setBool("flag", true);  // the same value again is a write too
    EXPECT_EQ(defaults.writes("flag"), 2);
    EXPECT_EQ(defaults.boolean("flag"), true);

    // A text such as "yes" could pass for a flag in a looser store, and so could the number 1
    // below. Both must read as none, or a check for a stored flag would accept a value of the
    // wrong type.
    defaults.setString("text", "yes");
    EXPECT_EQ(defaults.boolean("text"), std::nullopt);  // a text is no flag
    EXPECT_EQ(defaults.string("text"), "yes");
    EXPECT_EQ(defaults.string("flag"), std::nullopt);
    defaults.setInteger("one", 1);
    EXPECT_EQ(defaults.boolean("one"), std::nullopt);  // nor is a number

    // Setting none removes the key and still counts; a removal does not.
    defaults.set("text", JsonValue());
    // Two writes were counted for this key: the text itself, then the none that removed it. The
    // count outlives the value, so a test can still see that a key was touched after it is gone.
    EXPECT_EQ(defaults.object("text"), std::nullopt);
    EXPECT_EQ(defaults.writes("text"), 2);
    defaults.remove("flag");
    EXPECT_EQ(defaults.object("flag"), std::nullopt);
    EXPECT_EQ(defaults.writes("flag"), 2);
    // Of the three keys used, "text" was set to none and "flag" was removed, so the one still
    // holding a value is listed.
    EXPECT_EQ(defaults.keys(), std::vector<std::string>{"one"});
    // Nothing is expected of this call beyond returning; the values live in memory.
    defaults.synchronize();
}

// effects() hands out a set of callables that append their name, and their argument where they
// take one, to the recorder's list. The flag decides how the login item answers and leaves the
// recording as it is.
TEST(WalkRecorder, EffectsRecordTheirCallsAndARefusingLoginItemFailsOnlyWhenTurnedOn) {
    Recorder recorder;
    const auto refusing = recorder.effects(true);
    // Turning the login item off succeeds even when refusal is asked for, so the failure below
    // comes from the combination of refusing and turning on.
    EXPECT_EQ(refusing.setLoginItemEnabled(false), std::nullopt);
    const auto failure = refusing.setLoginItemEnabled(true);
    // An assertion and not an expectation, because the next line reads through the optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->underlying, std::string(Recorder::refused));
    refusing.setMenuBarVisible(false);
    refusing.revealNotes();
    refusing.openMicrophoneSettings();
    refusing.openScreenRecordingSettings();
    // A second set of effects from the same recorder adds to the same list, which is why
    // "setLoginItemEnabled(true)" appears twice below: once refused, once accepted.
    EXPECT_EQ(recorder.effects(false).setLoginItemEnabled(true), std::nullopt);
    // A copy shares the list.
    const Recorder copy = recorder;
    // The copy is const and still records, so the list is held by reference behind both recorders.
    // Effects and dependencies can therefore hold a recorder by value and the test still sees
    // their calls in its own.
    copy.record("by the copy");
    // The refused call is in the list as well: recording does not depend on the outcome. The order
    // is the order of the calls, across both sets of effects and the copy.
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"setLoginItemEnabled(false)", "setLoginItemEnabled(true)", "setMenuBarVisible(false)",
                                                          "revealNotes", "openMicrophoneSettings", "openScreenRecordingSettings",
                                                          "setLoginItemEnabled(true)", "by the copy"}));
}

// The three callbacks let a test step in at the moment a prompt or a relaunch is asked for.
// Recorder and callbacks write to separate lists, so the order between them has to be caught from
// inside a callback.
TEST(TourDependencies, FakeEveryEffectAndAnswerOnTheMainQueue) {
    auto defaults = std::make_shared<QuillDefaults>();
    Recorder recorder;
    std::vector<std::string> order;
    const auto dependencies = tourDependencies(
        defaults, recorder, ScreenRecordingPreview::askedNotGranted, false, 2.0, [&] { order.push_back("microphone callback"); },
        [&] {
            order.push_back("screen callback");
            // Noting the length of the recorder's list here shows which came first. "calls 0"
            // means the prompt was not yet recorded while the callback ran; "calls 1" would mean
            // the reverse order.
            order.push_back("calls " + std::to_string(recorder.calls().size()));
        },
        [&] { order.push_back("relaunch callback"); });
    EXPECT_EQ(dependencies.defaults, defaults);
    EXPECT_EQ(dependencies.currentVersion, "onboarding-walk");
    EXPECT_TRUE(dependencies.hasDudid());
    // Asked but not granted counts as not granted here, while readings() keeps the finer state.
    EXPECT_FALSE(dependencies.screenRecordingGranted());
    EXPECT_FALSE(dependencies.activates);
    EXPECT_EQ(dependencies.confirmationBeat, 2.0);
    EXPECT_EQ(dependencies.readings().microphone, Access::notDetermined);
    EXPECT_EQ(dependencies.readings().screenRecording, ScreenRecordingPreview::askedNotGranted);
    EXPECT_EQ(dependencies.readings().accessibilityGranted, false);

    // An optional keeps "no answer yet" apart from "answered no". With a plain bool starting at
    // false, an answer that never arrived would look like a refusal.
    std::optional<bool> answer;
    dependencies.requestScreenRecording([&](bool granted) { answer = granted; });
    // The callback ran before the call was recorded; the answer comes on the next turn.
    EXPECT_EQ(order, (std::vector<std::string>{"screen callback", "calls 0"}));
    EXPECT_EQ(recorder.calls(), std::vector<std::string>{"TCC screen recording prompt"});
    EXPECT_FALSE(answer);
    // The answer is queued on the main queue, so a caller can finish its own turn before it hears
    // back. Without this run the optional would stay empty.
    platform::MainQueue::shared().runPending();
    EXPECT_EQ(answer, false);

    // The microphone's answer carries no value: the callback says that the prompt is over, and the
    // caller has to take the outcome from the readings.
    bool answered = false;
    dependencies.requestMicrophone([&] { answered = true; });
    dependencies.requestAccessibility();
    dependencies.relaunch();
    platform::MainQueue::shared().runPending();
    EXPECT_TRUE(answered);
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"TCC screen recording prompt", "TCC microphone prompt", "TCC accessibility prompt",
                                                          "relaunch"}));
    // The effects inside the dependencies write to the recorder passed in, so prompts and effects
    // share one list in the order they happened.
    dependencies.effects.revealNotes();
    EXPECT_EQ(recorder.calls().back(), "revealNotes");
    EXPECT_TRUE(tourDependencies(defaults, recorder, ScreenRecordingPreview::granted, true).screenRecordingGranted());
    // With the beat left out, none is passed on instead of a number, so the fixture does not
    // choose a duration itself.
    EXPECT_EQ(tourDependencies(defaults, recorder, ScreenRecordingPreview::granted, true).confirmationBeat, std::nullopt);
}

// The order of Pose::all() is part of what is tested, since the indexes below spell it out. The
// no-notch flag turns fastest, then the login item, waiting, screen recording, microphone and at
// last the step.
TEST(WalkPose, EveryCombinationInItsOrderWithItsControlsAndPrimaryAction) {
    const auto all = Pose::all();
    // Six steps, three microphone states, three screen recording states and three flags: 6 × 3 × 3
    // × 2 × 2 × 2 = 432. The assertion guards the fixed indexes used below.
    ASSERT_EQ(all.size(), 432u);
    EXPECT_EQ(all.front(), (Pose{OnboardingStep::welcome, Access::notDetermined, ScreenRecordingPreview::notAsked, false, true, false}));
    EXPECT_EQ(all[1], (Pose{OnboardingStep::welcome, Access::notDetermined, ScreenRecordingPreview::notAsked, false, false, false}));
    EXPECT_EQ(all[2], (Pose{OnboardingStep::welcome, Access::notDetermined, ScreenRecordingPreview::notAsked, true, true, false}));
    // Waiting is the last field of a pose but not the fastest to turn: it changes after the four
    // combinations of login item and notch. One screen recording state therefore takes 8 poses,
    // one microphone state 24 and one step 72.
    EXPECT_EQ(all[4].awaiting, true);
    EXPECT_EQ(all[8].screenRecording, ScreenRecordingPreview::askedNotGranted);
    EXPECT_EQ(all[24].microphone, Access::granted);
    EXPECT_EQ(all[72].step, OnboardingStep::microphone);
    // The last index is 5 × 72 + 2 × 24 + 2 × 8 + 4 + 2 + 1 = 431, every part at its last value.
    EXPECT_EQ(all.back(), (Pose{OnboardingStep::handOff, Access::denied, ScreenRecordingPreview::granted, true, false, true}));

    struct Case {
        Pose pose;
        std::vector<std::string> controls;
        std::string primary;
    };
    using S = OnboardingStep;
    using P = ScreenRecordingPreview;
    // Fields left out take the pose's defaults: not determined, not asked, login item accepted,
    // notch present, not waiting. The screen recording rows show the precedence: a grant beats
    // waiting, and waiting beats whether the prompt was asked. The microphone's state is set in
    // those rows too and changes nothing there.
    const Case cases[] = {
        {{S::welcome}, {"Continue"}, "advance"},
        {{S::microphone, Access::notDetermined}, {"Allow microphone", "Skip"}, "grant microphone"},
        {{S::microphone, Access::granted}, {"Continue"}, "advance"},
        {{S::microphone, Access::denied}, {"Open Settings", "Skip"}, "openMicrophoneSettings"},
        // Never posed, but expected all the same.
        {{S::microphone, Access::restricted}, {"Open Settings", "Skip"}, "openMicrophoneSettings"},
        {{S::screenRecording, Access::denied, P::granted, false, true, false}, {"Continue"}, "advance"},
        // Granted while waiting: Continue, not Reopen now.
        {{S::screenRecording, Access::denied, P::granted, false, true, true}, {"Continue"}, "advance"},
        {{S::screenRecording, Access::granted, P::notAsked, false, true, true}, {"Reopen now", "Skip"}, "reopen"},
        {{S::screenRecording, Access::granted, P::askedNotGranted, false, true, true}, {"Reopen now", "Skip"}, "reopen"},
        {{S::screenRecording, Access::granted, P::askedNotGranted}, {"Try again", "Skip"}, "grant screen recording"},
        {{S::screenRecording, Access::granted, P::notAsked}, {"Allow screen recording", "Skip"}, "grant screen recording"},
        {{S::dictation}, {"Turn on", "Not now"}, "grant accessibility"},
        {{S::preferences, Access::granted, P::granted, true}, {"Open Quillbay at login", "Show in the menu bar", "Reveal", "Continue"}, "advance"},
        {{S::handOff}, {"Start using it"}, "finish"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pose.description());
        EXPECT_EQ(c.pose.expectedControls(), c.controls);
        EXPECT_EQ(c.pose.primaryAction(), c.primary);
    }
}

// The description is a row of fixed-width columns for the report, while the file name joins the
// same parts with underscores and labels them, so that a picture can be traced to its pose by name
// alone.
TEST(WalkPose, DescriptionsAreColumnsAndFileNamesSayEveryPart) {
    const Pose first;
    EXPECT_EQ(first.fileName(), "welcome_mic-not-determined_sr-notAsked_not-waiting_login-ok_dudid");
    const Pose other{OnboardingStep::screenRecording, Access::denied, ScreenRecordingPreview::askedNotGranted, true, false, true};
    EXPECT_EQ(other.fileName(), "screenRecording_mic-denied_sr-askedNotGranted_waiting_login-failed_no-notch");
    // "askedNotGranted" is 15 characters wide in a column of 16, "notAsked" 8: one blank and eight.
    EXPECT_EQ(other.description(), "screenRecording denied         askedNotGranted yes   failed  no    ");
    EXPECT_EQ(first.description(), "welcome         not-determined notAsked        no    ok      yes   ");
    // The columns are 16, 15, 16, 6, 8 and 6 characters wide, 67 together. A longer word for any
    // state would push the columns after it out of line and show up here.
    for (const Pose& pose : Pose::all()) ASSERT_EQ(pose.description().size(), 67u) << pose.fileName();
    EXPECT_EQ(pad("screenRecording", 16), "screenRecording ");
    // A text that already fills its column still gets one blank, so neighbouring columns cannot
    // run together. These 16 characters in a column of 16 come back as 17.
    EXPECT_EQ(pad("sixteen chars!!!", 16), "sixteen chars!!! ");
    EXPECT_EQ(pad("", 6), "      ");
    // Columns count characters: a dash of three bytes is one.
    EXPECT_EQ(pad("a\u2014b", 5), "a\u2014b  ");
}

// A scenario is a pose without the step and the waiting flag, as those change while the tour is
// walked: 3 × 3 × 2 × 2 = 36. The notch turns fastest, then the login item, so index 3 has both at
// their second value.
TEST(WalkScenario, ThirtySixCombinationsAndTheControlThatMovesEachStepOn) {
    const auto all = Scenario::all();
    ASSERT_EQ(all.size(), 36u);
    EXPECT_EQ(all.front(), (Scenario{Access::notDetermined, ScreenRecordingPreview::notAsked, false, true}));
    EXPECT_EQ(all[3], (Scenario{Access::notDetermined, ScreenRecordingPreview::notAsked, true, false}));
    EXPECT_EQ(all.back(), (Scenario{Access::denied, ScreenRecordingPreview::granted, true, false}));
    EXPECT_EQ(all.front().description(), "not-determined notAsked        ok      yes   ");
    // The widths are those of the matching pose columns: 15 + 16 + 8 + 6 = 45.
    for (const Scenario& scenario : all) ASSERT_EQ(scenario.description().size(), 45u);

    using S = OnboardingStep;
    // The two scenarios sit at opposite ends. The login item is refused in the one with all access
    // granted, which shows that a refusal there does not keep Continue from moving the preferences
    // step on.
    const Scenario granted{Access::granted, ScreenRecordingPreview::granted, true, true};
    const Scenario refused{Access::denied, ScreenRecordingPreview::askedNotGranted, false, false};
    const std::vector<std::string> grantedControls = {"Continue", "Continue", "Continue", "Not now", "Continue", "Start using it"};
    const std::vector<std::string> refusedControls = {"Continue", "Skip", "Skip", "Not now", "Continue", "Start using it"};
    for (const S step : S::allCases()) {
        SCOPED_TRACE(std::string(step.rawValue()));
        // The lists follow the order of the steps, so index() picks the entry. The scenarios
        // differ at the microphone and screen recording steps alone, where Skip stands in for
        // Continue; dictation is left by "Not now" in both.
        EXPECT_EQ(granted.advancingControl(step), grantedControls[static_cast<std::size_t>(step.index())]);
        EXPECT_EQ(refused.advancingControl(step), refusedControls[static_cast<std::size_t>(step.index())]);
    }
}

// Absent flags read as false and an absent step as none, so an empty store and one whose progress
// was removed give the same record.
TEST(WalkStored, ReadsTheProgressKeys) {
    QuillDefaults empty;
    const Stored none(empty);
    EXPECT_EQ(none, (Stored{false, std::nullopt, false}));
    EXPECT_EQ(none.description(), "in progress false, step none, waiting false");
    QuillDefaults defaults;
    defaults.setBool(OnboardingWindow::inProgressKey, true);
    defaults.setString(OnboardingWindow::stepKey, "screenRecording");
    defaults.setBool(OnboardingWindow::awaitingKey, true);
    EXPECT_EQ(Stored(defaults).description(), "in progress true, step screenRecording, waiting true");
}

// Whether a number is whole is decided before rounding: 12.96 is not whole and becomes "13.0",
// while 12.0 becomes "12". Negative zero loses its sign, and arithmetic noise as in
// 0.6000000000000227 disappears in the one decimal.
TEST(WalkFormat, WholeNumbersWithoutAPointOthersWithOneDecimal) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {{3.0, "3"}, {12.0, "12"}, {-3.0, "-3"}, {-0.0, "0"}, {2.5, "2.5"}, {12.96, "13.0"}, {15.4, "15.4"},
                          {0.6000000000000227, "0.6"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format(c.value), c.text);
    }
}

// Keys from both snapshots are gathered, so a removed key and an added one count as changed just
// like a new value. The result is sorted by key and not grouped by kind of change.
TEST(WalkIsolation, ChangedKeysAreEveryKeyWhoseValueDiffersOnEitherSide) {
    const PreferenceSnapshot before = {{"quillbay:a", "1"}, {"quillbay:b", "true"}, {"quillbay:gone", "\"x\""}};
    const PreferenceSnapshot after = {{"quillbay:a", "1"}, {"quillbay:b", "false"}, {"quillbay:added", "2"}};
    EXPECT_EQ(changedKeys(before, after), (std::vector<std::string>{"quillbay:added", "quillbay:b", "quillbay:gone"}));
    EXPECT_TRUE(changedKeys(before, before).empty());
}

// The window keeps its progress in the store it is given: a whole tour leaves the keys in
// the fake and nothing in the user's own preferences.
TEST(WalkFixtures, TheRealWalkThroughWindowWritesOnlyToItsFakeStore) {
    // Taken before the window exists and compared again at the end, so a write at any point of the
    // tour shows.
    const PreferenceSnapshot real = realPreferences();
    auto defaults = std::make_shared<QuillDefaults>();
    Recorder recorder;
    int finished = 0;
    // An assertion, as the rest of the test needs the window. The empty store holds neither
    // progress nor a completed version, so the tour is due.
    ASSERT_TRUE(OnboardingWindow::presentIfNeeded(tourDependencies(defaults, recorder, ScreenRecordingPreview::notAsked, false),
                                                  [&] { ++finished; }));
    const auto controller = OnboardingWindow::open();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(Stored(*defaults), (Stored{true, "welcome", false}));
    // The loop ends when no window is open or when the tour says it is over. open() is asked anew
    // in each round, while the controller is the one taken at the start.
    while (OnboardingWindow::open() && !controller->isOver()) {
        const auto view = controller->content();
        // The view is taken fresh for the step of this round. On dictation the grant is asked for
        // first and the step then moved on like the others, which gives the single prompt the
        // recorder shows at the end.
        if (controller->step() == OnboardingStep::dictation) view.onGrantAccessibility();
        if (controller->step() == OnboardingStep::handOff) view.onFinish();
        else view.onAdvance();
        // Work the step put on the main queue has to run before the next round reads the
        // controller again.
        platform::MainQueue::shared().runPending();
    }
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(defaults->string(OnboardingWindow::completedVersionKey), "onboarding-walk");
    EXPECT_EQ(defaults->writes(OnboardingWindow::completedVersionKey), 1);
    // Shown once and moved on five times: six writes of the step, then removed.
    EXPECT_EQ(defaults->writes(OnboardingWindow::stepKey), 6);
    // Finishing takes the three progress keys away, so the store reads like one that never began a
    // tour. The write counts above still tell the two apart.
    EXPECT_EQ(Stored(*defaults), (Stored{false, std::nullopt, false}));
    // What outlives the tour, sorted by key. The step and the two progress flags are missing here
    // because they were removed, although they were written along the way.
    EXPECT_EQ(defaults->keys(), (std::vector<std::string>{"com.tarnwick.dudid.dudidHoverSeen", "com.tarnwick.dudid.onboardingCompletedVersion",
                                                          "dictationEnabled"}));
    EXPECT_EQ(recorder.calls(), std::vector<std::string>{"TCC accessibility prompt"});
    EXPECT_EQ(realPreferences(), real);
    OnboardingWindow::simulateTermination();
    platform::MainQueue::shared().runPending();
}

}  // namespace
}  // namespace quillbay::harness::OnboardingWalk
