#include "quillbay/onboarding/view/onboarding-window.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/window.hpp"

namespace quillbay {
namespace {

using S = OnboardingStep;
using W = OnboardingWindow;

// What the walk-through left in the defaults.
struct Keys {
    // An empty value means the key is absent, which differs from a stored false: finishing removes
    // the three progress keys, while a first launch stores awaiting as false.
    std::optional<bool> inProgress;
    std::optional<std::string> step;
    std::optional<bool> awaiting;
    std::optional<std::string> completed;
    bool operator==(const Keys&) const = default;
};

// Lets a failed EXPECT_EQ print the keys readably. It has to stay in the namespace of Keys, where
// argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const Keys& keys) {
    const auto b = [](const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "none"; };
    return out << "{inProgress " << b(keys.inProgress) << ", step " << keys.step.value_or("none") << ", awaiting "
               << b(keys.awaiting) << ", completed " << keys.completed.value_or("none") << "}";
}

class OnboardingWindowTest : public ::testing::Test {
public:
    // Copies beat, readings, accessibilityTrusted and the shared pointers as they stand now, so a
    // test must set those before present(). The lambdas capture the fixture instead and see later
    // changes, such as granted flipping while the window is open.
    W::Dependencies dependencies() {
        W::Dependencies d;
        d.defaults = defaults;
        d.currentVersion = "3.1";
        d.hasDudid = [] { return false; };
        // The answer is held, not given, so a test picks the moment; a still empty
        // microphoneAnswer also proves that no request was made.
        d.requestMicrophone = [this](std::function<void()> answered) { microphoneAnswer = std::move(answered); };
        d.screenRecordingGranted = [this] { return granted; };
        d.requestScreenRecording = [this](std::function<void(bool)> answered) {
            ++screenRequests;
            screenAnswer = std::move(answered);
        };
        d.requestAccessibility = [this] { ++accessibilityRequests; };
        d.relaunch = [this] {
            ++relaunches;
            // The quit is under way: the progress is already on disk.
            keysAtRelaunch = keys();
        };
        d.readings = readings;
        d.accessibilityTrusted = accessibilityTrusted;
        d.effects.openMicrophoneSettings = [this] { ++settingsOpened; };
        d.effects.openScreenRecordingSettings = [this] { ++settingsOpened; };
        d.activates = false;
        d.confirmationBeat = beat;
        d.scheduler = scheduler;
        return d;
    }

    // True when a walk-through is on screen afterwards, including one that was already open; false
    // when the stored keys call for none.
    bool present() {
        return W::presentIfNeeded(dependencies(), [this] { ++finishes; });
    }
    // Null once the walk-through is over, so tests fetch it again after a step that may end it.
    std::shared_ptr<W> controller() { return W::open(); }
    // In a call such as press(controller()->content().onAdvance), the temporary shared pointer
    // lives until the whole statement ends, so the controller survives the callback and the pump
    // even when the press finishes the walk-through.
    void press(const std::function<void()>& callback) {
        callback();
        pump();
    }
    void pump() { platform::MainQueue::shared().runPending(); }
    // The assertion is fatal for this helper alone: on a null window it returns here and the
    // calling test carries on.
    void closeWindow() {
        ASSERT_NE(controller()->window(), nullptr);
        controller()->window()->close();
        pump();
    }
    // Steps can't be skipped, so this presses Continue until the step matches. Missing the target
    // runs past the hand-off, which finishes the walk-through; controller() is then null and the
    // loop ends.
    void advanceTo(OnboardingStep step) {
        while (controller() && controller()->step() != step) press(controller()->content().onAdvance);
    }
    // Writes what an earlier launch would have left, so it belongs before present().
    void seed(std::string step, bool awaiting) {
        defaults->setBool(W::inProgressKey, true);
        defaults->setString(W::stepKey, std::move(step));
        defaults->setBool(W::awaitingKey, awaiting);
    }
    // The order must match the fields of Keys: two of them share a type, and swapping those would
    // still compile.
    Keys keys() const {
        return {defaults->boolean(W::inProgressKey), defaults->string(W::stepKey), defaults->boolean(W::awaitingKey),
                defaults->string(W::completedVersionKey)};
    }
    // The window's callbacks point into this fixture, so the walk-through ends and the queue
    // drains before the members are destroyed.
    void TearDown() override {
        W::simulateTermination();
        pump();
    }

    // Held by pointer so that a looping test can swap in an empty domain for the next pass; keys()
    // then reads the new one.
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    // Seconds between a confirmed grant and the automatic move to the next step; empty means no
    // automatic move.
    std::optional<double> beat = 2.0;
    bool granted = false;
    int finishes = 0;
    int relaunches = 0;
    int screenRequests = 0;
    int accessibilityRequests = 0;
    int settingsOpened = 0;
    Keys keysAtRelaunch;
    std::function<void()> microphoneAnswer;
    std::function<void(bool)> screenAnswer;
    std::function<OnboardingView::Readings()> readings;
    std::function<bool()> accessibilityTrusted;
};

TEST_F(OnboardingWindowTest, TheViewShowsThePermissionsAsReadAtEachRebuild) {
    using Access = Permissions::Access;
    using Preview = OnboardingView::ScreenRecordingPreview;
    // Captured by reference below, so assigning to it changes what the open window reads at its
    // next content() call.
    OnboardingView::Readings now{Access::denied, Preview::askedNotGranted, false};
    readings = [&now] { return now; };
    ASSERT_TRUE(present());
    EXPECT_EQ(controller()->content().readings, now);
    now = {Access::granted, Preview::granted, true};
    EXPECT_EQ(controller()->content().readings, now);

    // Where the screen reader's trust is asked, it answers for accessibility, once.
    W::simulateTermination();
    int asked = 0;
    // False on the first call and true from the second on. If the window asked again, the second
    // reading would turn true and asked would reach 2. The readings still say true for
    // accessibility, so false also shows that this answer wins.
    accessibilityTrusted = [&asked] { return ++asked > 1; };
    ASSERT_TRUE(present());
    EXPECT_FALSE(controller()->content().readings.accessibilityGranted);
    EXPECT_FALSE(controller()->content().readings.accessibilityGranted);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(controller()->content().readings.microphone, Access::granted);
}

TEST_F(OnboardingWindowTest, FirstLaunchOpensAtWelcomeInAFixedWindow) {
    // Set to true beforehand so that the false expected below must have been written by the first
    // launch.
    defaults->setBool("com.tarnwick.dudid.dudidHoverSeen", true);
    ASSERT_TRUE(present());
    ASSERT_NE(controller(), nullptr);
    EXPECT_EQ(controller()->step(), S::welcome);
    EXPECT_EQ(keys(), (Keys{true, "welcome", false, std::nullopt}));
    EXPECT_EQ(defaults->boolean("com.tarnwick.dudid.dudidHoverSeen"), false);
    auto* window = controller()->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->host().size().width, W::contentWidth);
    EXPECT_EQ(window->host().size().height, W::contentHeight);
    // A second launch-time call brings the same window forward at its own step.
    press(controller()->content().onAdvance);
    ASSERT_TRUE(present());
    EXPECT_EQ(controller()->step(), S::microphone);
    EXPECT_EQ(finishes, 0);
}

// The ways out of the walk-through and what the next launch does after each.
TEST_F(OnboardingWindowTest, EveryWayOutLeavesItsKeys) {
    struct Case {
        const char* name;
        // Takes the fixture as an argument because the lambdas capture nothing.
        std::function<void(OnboardingWindowTest&)> run;
        Keys expected;
        int finishes;
        // Empty when the next launch should present nothing.
        std::optional<OnboardingStep> nextLaunch;
    };
    const std::vector<Case> cases = {
        {"closed part way",
         [](OnboardingWindowTest& t) {
             // A close part way still calls the finish handler once, but stores no completed
             // version, so the step stays for the next launch.
             t.advanceTo(S::microphone);
             t.closeWindow();
         },
         {true, "microphone", false, std::nullopt}, 1, S::microphone},
        {"finished with the last button",
         [](OnboardingWindowTest& t) {
             t.advanceTo(S::handOff);
             t.press(t.controller()->content().onFinish);
         },
         {std::nullopt, std::nullopt, std::nullopt, "3.1"}, 1, std::nullopt},
        {"closed at the hand-off",
         [](OnboardingWindowTest& t) {
             t.advanceTo(S::handOff);
             t.closeWindow();
         },
         {std::nullopt, std::nullopt, std::nullopt, "3.1"}, 1, std::nullopt},
        {"advancing past the hand-off finishes",
         [](OnboardingWindowTest& t) {
             t.advanceTo(S::handOff);
             t.press(t.controller()->content().onAdvance);
         },
         {std::nullopt, std::nullopt, std::nullopt, "3.1"}, 1, std::nullopt},
        {"quit while waiting",
         [](OnboardingWindowTest& t) {
             t.advanceTo(S::screenRecording);
             t.press(t.controller()->content().onGrantScreenRecording);
             // Keeps the controller alive after open() lets go of it, so its window and a late
             // close can still be checked.
             const auto held = t.controller();
             platform::ui::emitApplicationSignal(platform::ui::ApplicationSignal::aboutToQuit);
             // The window went with the event loop, and its close recorded nothing further.
             EXPECT_EQ(t.controller(), nullptr);
             EXPECT_EQ(held->window(), nullptr);
             held->windowWillClose();
         },
         {true, "screenRecording", true, std::nullopt}, 0, S::screenRecording},
        {"the process dies",
         [](OnboardingWindowTest& t) {
             t.advanceTo(S::dictation);
             W::simulateTermination();
         },
         {true, "dictation", false, std::nullopt}, 0, S::dictation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before present(), which passes this pointer on; otherwise the previous case's
        // keys would decide the opening step.
        defaults = platform::UserDefaults::volatileDomain();
        finishes = 0;
        ASSERT_TRUE(present());
        c.run(*this);
        pump();
        EXPECT_EQ(keys(), c.expected);
        EXPECT_EQ(finishes, c.finishes);
        EXPECT_EQ(controller(), nullptr);
        // The next launch.
        EXPECT_EQ(present(), c.nextLaunch.has_value());
        if (c.nextLaunch) {
            ASSERT_NE(controller(), nullptr);
            EXPECT_EQ(controller()->step(), *c.nextLaunch);
            // A stored waiting flag comes back only at the screen-recording step.
            EXPECT_EQ(controller()->awaitingScreenRecording(), c.expected.awaiting.value_or(false));
        }
        // Without this, the next pass would bring the resumed window forward instead of starting
        // from its own empty defaults.
        W::simulateTermination();
        pump();
    }
}

TEST_F(OnboardingWindowTest, ARelaunchWithALandedGrantConfirmsAndMovesOnAfterTheBeat) {
    seed("screenRecording", true);
    granted = true;
    ASSERT_TRUE(present());
    EXPECT_EQ(controller()->step(), S::screenRecording);
    EXPECT_TRUE(controller()->awaitingScreenRecording());
    EXPECT_TRUE(controller()->confirmationScheduled());
    // Stops just short of the 2.0 second beat; the 0.1 below completes it. The pump in between
    // shows that nothing was queued early.
    scheduler->advance(platform::Scheduler::seconds(1.9));
    pump();
    EXPECT_EQ(controller()->step(), S::screenRecording);
    scheduler->advance(platform::Scheduler::seconds(0.1));
    pump();
    EXPECT_EQ(controller()->step(), S::dictation);
    EXPECT_EQ(keys(), (Keys{true, "dictation", false, std::nullopt}));
    pump();
    EXPECT_FALSE(controller()->confirmationScheduled());
    EXPECT_EQ(finishes, 0);
}

TEST_F(OnboardingWindowTest, WithoutABeatTheConfirmationWaitsForContinue) {
    beat = std::nullopt;
    seed("screenRecording", true);
    granted = true;
    ASSERT_TRUE(present());
    EXPECT_FALSE(controller()->confirmationScheduled());
    scheduler->advance(platform::Scheduler::seconds(60));
    pump();
    EXPECT_EQ(controller()->step(), S::screenRecording);
    press(controller()->content().onAdvance);
    EXPECT_EQ(keys(), (Keys{true, "dictation", false, std::nullopt}));
}

TEST_F(OnboardingWindowTest, AnEarlierContinueCancelsTheScheduledConfirmation) {
    seed("screenRecording", true);
    granted = true;
    ASSERT_TRUE(present());
    press(controller()->content().onAdvance);
    // Two presses go from screen recording through dictation to preferences. A confirmation still
    // scheduled would fire at 2 seconds and push the step past preferences.
    press(controller()->content().onAdvance);
    EXPECT_EQ(controller()->step(), S::preferences);
    scheduler->advance(platform::Scheduler::seconds(2));
    pump();
    EXPECT_EQ(controller()->step(), S::preferences);
}

TEST_F(OnboardingWindowTest, AWaitingFlagNextToAnotherStepIsDropped) {
    seed("dictation", true);
    ASSERT_TRUE(present());
    EXPECT_EQ(controller()->step(), S::dictation);
    EXPECT_FALSE(controller()->awaitingScreenRecording());
    // The stored flag was seeded true, so false here means that opening rewrote it on disk, not
    // just in memory.
    EXPECT_EQ(keys(), (Keys{true, "dictation", false, std::nullopt}));
}

TEST_F(OnboardingWindowTest, StaleCallbacksChangeNothing) {
    ASSERT_TRUE(present());
    // A copy, because content() gives the view of the current step; this one keeps the callbacks
    // made for welcome.
    const OnboardingView welcome = controller()->content();
    press(welcome.onAdvance);
    EXPECT_EQ(controller()->step(), S::microphone);
    // The welcome view's button again, after the controller moved on.
    press(welcome.onAdvance);
    EXPECT_EQ(controller()->step(), S::microphone);
    // Screen recording asked from another step is ignored.
    press(controller()->content().onGrantScreenRecording);
    EXPECT_EQ(screenRequests, 0);
    EXPECT_FALSE(controller()->awaitingScreenRecording());
    // Accessibility away from the dictation step neither asks nor switches dictation on.
    press(controller()->content().onGrantAccessibility);
    EXPECT_EQ(accessibilityRequests, 0);
    // Empty rather than false: the setting was never written.
    EXPECT_EQ(defaults->boolean("dictationEnabled"), std::nullopt);

    const auto held = controller();
    advanceTo(S::handOff);
    const OnboardingView last = controller()->content();
    press(last.onFinish);
    press(last.onFinish);
    press(last.onAdvance);
    press(welcome.onGrantMicrophone);
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(microphoneAnswer, nullptr);
    EXPECT_TRUE(held->isOver());
    held->windowWillClose();
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(keys(), (Keys{std::nullopt, std::nullopt, std::nullopt, "3.1"}));
}

TEST_F(OnboardingWindowTest, AGrantUsableOnlyAfterARelaunchRelaunchesWithTheWaitOnDisk) {
    seed("screenRecording", false);
    ASSERT_TRUE(present());
    press(controller()->content().onGrantScreenRecording);
    EXPECT_EQ(screenRequests, 1);
    EXPECT_TRUE(controller()->awaitingScreenRecording());
    EXPECT_EQ(keys(), (Keys{true, "screenRecording", true, std::nullopt}));
    ASSERT_TRUE(screenAnswer);
    // Answered true while granted is still false: permission was given but this process can't use
    // it yet, and that combination triggers the relaunch.
    screenAnswer(true);
    pump();
    EXPECT_EQ(relaunches, 1);
    EXPECT_EQ(keysAtRelaunch, (Keys{true, "screenRecording", true, std::nullopt}));
    // The quit did not happen: the window is live again, and a close counts as one part way.
    closeWindow();
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(keys(), (Keys{true, "screenRecording", true, std::nullopt}));
}

TEST_F(OnboardingWindowTest, ARefusedOrAlreadyUsableGrantWaitsWithoutRelaunching) {
    for (const bool usable : {false, true}) {
        defaults = platform::UserDefaults::volatileDomain();
        seed("screenRecording", false);
        granted = false;
        ASSERT_TRUE(present());
        press(controller()->content().onGrantScreenRecording);
        // Set before the answer arrives, so a true answer finds the grant already usable and needs
        // no relaunch. The relaunch counter isn't reset between passes, so zero covers both.
        granted = usable;
        screenAnswer(usable);
        pump();
        EXPECT_EQ(relaunches, 0);
        EXPECT_TRUE(controller()->awaitingScreenRecording());
        // Coming back to the application looks again: a usable grant is confirmed.
        platform::ui::emitApplicationSignal(platform::ui::ApplicationSignal::becameActive);
        pump();
        EXPECT_EQ(controller()->confirmationScheduled(), usable);
        W::simulateTermination();
        pump();
    }
}

TEST_F(OnboardingWindowTest, SettingsAndPromptsSendTheUserAwayAndBack) {
    seed("microphone", false);
    ASSERT_TRUE(present());
    press(controller()->content().onGrantMicrophone);
    ASSERT_TRUE(microphoneAnswer);
    microphoneAnswer();
    pump();
    press(controller()->content().onOpenMicrophoneSettings);
    EXPECT_EQ(settingsOpened, 1);
    press(controller()->content().onAdvance);
    press(controller()->content().onOpenScreenRecordingSettings);
    EXPECT_EQ(settingsOpened, 2);
    // Opening the settings page starts the wait just as the grant button does, although no request
    // was made.
    EXPECT_EQ(keys(), (Keys{true, "screenRecording", true, std::nullopt}));
    press(controller()->content().onAdvance);
    press(controller()->content().onGrantAccessibility);
    EXPECT_EQ(accessibilityRequests, 1);
    // Dictation is switched on by the press itself; the accessibility request has no answer to
    // wait for.
    EXPECT_EQ(defaults->boolean("dictationEnabled"), true);
}

TEST_F(OnboardingWindowTest, FromTheStartOverACompletedWalkThrough) {
    // Older than the current 3.1, yet a completed walk-through isn't presented again by itself.
    defaults->setString(W::completedVersionKey, "2.0");
    EXPECT_FALSE(present());
    EXPECT_EQ(controller(), nullptr);
    W::presentFromStart(dependencies(), [this] { ++finishes; });
    ASSERT_NE(controller(), nullptr);
    EXPECT_EQ(controller()->step(), S::welcome);
    press(controller()->content().onAdvance);
    // A second request brings the open window forward without resetting its step.
    W::presentFromStart(dependencies(), [] {});
    EXPECT_EQ(controller()->step(), S::microphone);
    closeWindow();
    // The earlier completion stays beside the replay's progress, and progress takes precedence at
    // the next launch.
    EXPECT_EQ(keys(), (Keys{true, "microphone", false, "2.0"}));
    // The replay closed part way resumes at its step even over the completion.
    ASSERT_TRUE(present());
    EXPECT_EQ(controller()->step(), S::microphone);
}

}  // namespace
}  // namespace quillbay
