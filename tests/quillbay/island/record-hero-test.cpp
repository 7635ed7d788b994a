// The record control: its stage and press rules, the disc drawn in every stage, the
// caption's texts and the keyboard's dip on a manual clock.

#include "quillbay/island/view/record-hero.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/accessibility.hpp"
#include "platform/ui/host.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/posed-session.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/recording/model/record-gate.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "support/recording-announcer.hpp"
#include "support/rendered-images.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using Phase = PanelHold::Phase;
using S = HeroStage;

// The stages the disc tests loop over. Nothing ties this list to the enum, so a new stage has to
// be added here by hand.
const S allHeroStages[] = {S::ready, S::preparing, S::starting, S::recording, S::saving, S::saved};

// Each phase is listed with its stage when no gate stands in the way and when the models are still
// loading. The two differ only for idle and failed, the phases from which a recording can begin;
// once one is under way or saved, loading no longer shows.
TEST(RecordHeroRules, TheStageFollowsThePhaseAndTheModelsReadiness) {
    const struct {
        Phase phase;
        S free, loading;
    } cases[] = {
        {Phase::idle, S::ready, S::preparing},   {Phase::failed, S::ready, S::preparing}, {Phase::saved, S::saved, S::saved},
        {Phase::requesting, S::starting, S::starting}, {Phase::recording, S::recording, S::recording},
        {Phase::saving, S::saving, S::saving},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(heroStage(c.phase, std::nullopt), c.free) << int(c.phase);
        EXPECT_EQ(heroStage(c.phase, RecordGate::modelsLoading()), c.loading) << int(c.phase);
        // A busy gate is no reason to show the models loading.
        EXPECT_EQ(heroStage(c.phase, RecordGate::busy(c.phase)), c.free) << int(c.phase);
    }
}

TEST(RecordHeroRules, HotTitlesAndTheHintByStage) {
    const struct {
        S stage;
        const char* title;
        bool enabled;
    } cases[] = {{S::ready, "Start recording", true},          {S::preparing, "Getting the models ready", false},
                 {S::starting, "Starting recording", false},   {S::recording, "Stop recording", true},
                 {S::saving, "Saving recording", false},       {S::saved, "Recording saved", false}};
    // Only ready and recording can be pressed, so only they turn hot under the pointer. The second
    // argument of heroHot is the pointer on the disc, the third the pointer on the caption.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(heroTitle(c.stage), c.title);
        EXPECT_EQ(heroEnabled(c.stage), c.enabled);
        EXPECT_EQ(heroHint(c.stage, "Built-in Microphone"), c.stage == S::ready ? "Records from Built-in Microphone" : "");
        EXPECT_EQ(heroHot(c.stage, true, false), c.enabled);  // a hover in saving stays cold
        // The caption area warms only the ready control.
        EXPECT_EQ(heroHot(c.stage, false, true), c.stage == S::ready);
        EXPECT_FALSE(heroHot(c.stage, false, false));
    }
}

TEST(RecordHeroRules, TheHitAreaIsTheDiscAndWhileReadyTheCaption) {
    const Rect label{0, 0, 280, 138};
    // Asks for the same points with and without the caption. The two points low in the label
    // follow the flag, one of them 5 pt from the left edge because the caption spans the width;
    // the disc's points do not change.
    for (bool caption : {false, true}) {
        const Path path = HeroHitShape{caption}.path(label);
        EXPECT_TRUE(path.contains({140, 40}));
        EXPECT_FALSE(path.contains({102, 2}));  // outside the disc's circle, inside its square
        EXPECT_EQ(path.contains({140, 110}), caption);
        EXPECT_EQ(path.contains({5, 120}), caption);
        EXPECT_FALSE(path.contains({0.5, 80.5}));  // the caption's rounded corner
    }
}

TEST(RecordHeroRules, TheDiscsLooksFollowTheirTables) {
    for (S stage : allHeroStages)
        for (bool hot : {false, true}) {
            SCOPED_TRACE(::testing::Message() << int(stage) << hot);
            // For example, the hot ready core has side 60 and corner 30, while the starting core
            // has side 28, whose half is 14, and so gets corner 7. The saving core is about 11.2
            // wide, and its half, about 5.6, is below 7 and is used instead.
            const HeroCore core = heroCore(stage, hot);
            // The corner is half the side while ready or when that is below 7, else 7.
            EXPECT_DOUBLE_EQ(core.corner, stage == S::ready || core.side / 2 < 7 ? core.side / 2 : 7);
        }
    EXPECT_EQ(heroCore(S::ready, true), (HeroCore{60, 30, 1}));
    EXPECT_EQ(heroCore(S::ready, false), (HeroCore{56, 28, 1}));
    EXPECT_EQ(heroCore(S::recording, true), (HeroCore{30, 7, 1}));
    EXPECT_EQ(heroCore(S::starting, true), (HeroCore{28, 7, 0.5}));
    EXPECT_EQ(heroCore(S::saved, false).opacity, 0);
    // The comparison is strict: the product is rounded to just above the literal 11.2, so a side
    // stored as plain 11.2 would fail.
    EXPECT_GT(heroCore(S::saving, false).side, 11.2);  // 56 × 0.2 in doubles

    EXPECT_EQ(heroRingColor(S::ready, true), Ink::live.opacity(0.9));
    EXPECT_EQ(heroRingColor(S::recording, false), Ink::live.opacity(0.6));
    EXPECT_EQ(heroRingColor(S::saved, true), Ink::sage);
    EXPECT_EQ(heroRingColor(S::preparing, true), Ink::lilac.opacity(0.22));

    using K = HeroHalo::Kind;
    // The ready halo breathes only when the fourth argument is true and the fifth false; in the
    // other two cases it is a steady glow.
    EXPECT_EQ(heroHalo(S::ready, true, 0, true, false), (HeroHalo{K::breathing, 1.0, 1}));
    EXPECT_EQ(heroHalo(S::ready, false, 0, false, false), (HeroHalo{K::glow, 0.8, 1}));
    EXPECT_EQ(heroHalo(S::ready, false, 0, true, true).kind, K::glow);
    // The level is held between 0 and 1 first: 2.0 counts as 1 and gives 1.0 with scale 1.16, -1.0
    // counts as 0 and gives 0.4 with scale 1. A level of 0.5 gives 0.4 + 0.6 × 0.5 = 0.7, and
    // there the last argument keeps the scale at 1.
    EXPECT_EQ(heroHalo(S::recording, false, 2.0f, true, false), (HeroHalo{K::glow, 1.0, 1.16}));
    EXPECT_EQ(heroHalo(S::recording, false, -1.0f, true, false), (HeroHalo{K::glow, 0.4, 1}));
    EXPECT_EQ(heroHalo(S::recording, false, 0.5f, true, true), (HeroHalo{K::glow, 0.7, 1}));
    // Hot and at full level on purpose: neither may bring up a halo in these stages.
    for (S stage : {S::preparing, S::saving, S::saved}) EXPECT_EQ(heroHalo(stage, true, 1, true, false).kind, K::none);
}

// Units that are zero are left out, so 3601 has no minutes, but a length of zero still says "0
// seconds". The longest case is 7322 = 2 × 3600 + 2 × 60 + 2. Negative lengths count as zero.
TEST(RecordHeroRules, TheCaptionSpeaksDurationsInWholeUnits) {
    const struct {
        std::int64_t seconds;
        const char* spoken;
    } cases[] = {{0, "0 seconds"},     {-5, "0 seconds"},  {1, "1 second"},     {59, "59 seconds"},  {60, "1 minute"},
                 {61, "1 minute, 1 second"}, {3600, "1 hour"}, {3601, "1 hour, 1 second"}, {3661, "1 hour, 1 minute, 1 second"},
                 {7322, "2 hours, 2 minutes, 2 seconds"}};
    for (const auto& c : cases) EXPECT_EQ(heroSpeech(c.seconds), c.spoken) << c.seconds;
    // The written clock has no hours and lets the minutes run on, so one hour reads 60:00 here but
    // "1 hour" when spoken.
    EXPECT_EQ(heroCaptionTitle(S::recording, 3600), "60:00");
    EXPECT_EQ(heroCaptionTitle(S::recording, -2), "0:00");
    EXPECT_EQ(heroCaptionTitle(S::starting, 0), "Starting\u2026");
    // A length of zero or less is not worth a duration, so the line falls back to saying where the
    // recording is.
    EXPECT_EQ(heroSavedLine(0), "In your library");
    EXPECT_EQ(heroSavedLine(-1), "In your library");
    EXPECT_EQ(heroSavedLine(42), "0:42 recorded");
}

// ---- the views -------------------------------------------------------------------------

class RecordHeroViewTest : public ::testing::Test {
protected:
    // The host runs on the fixture's clock, so its animations move only when a test advances that
    // clock. It keeps the clock's address and must not outlive the fixture. The environment value
    // is set before the first update.
    std::unique_ptr<ViewHost> hostOf(View view, Size size = {280, 138}) {
        auto h = std::make_unique<ViewHost>(std::move(view), size, &clock);
        h->environment().set(offscreenRender, true);
        return h;
    }
    // Moves the clock in steps of a sixtieth of a second with an update after each, so animations
    // pass through their frames instead of jumping. The default of 2 seconds is about 120 frames.
    void settle(ViewHost& h, double seconds = 2) {
        for (double t = 0; t < seconds; t += 1.0 / 60) {
            clock.advance(1.0 / 60);
            h.update();
        }
    }
    ManualFrameClock clock;
};

// Samples the drawn disc at points of a 96 pt square whose middle is (48, 48). The expected core
// comes from heroCore, so this test compares the drawing with the table that the rules above check
// by number.
TEST_F(RecordHeroViewTest, TheDiscDrawsEachStagesCoreRingAndCheck) {
    for (S stage : allHeroStages) {
        SCOPED_TRACE(heroTitle(stage));
        auto h = hostOf(HeroDisc{stage, 0, false, false, false}, {96, 96});
        settle(*h, 1);
        const Image image = h->render(2, Color::black());
        image.savePng(testsupport::renderedImagePath("record-disc-" + std::to_string(int(stage))));
        const HeroCore core = heroCore(stage, false);
        const Color centre = image.at({48, 48});
        // The saved stage needs checks of its own, because its core has opacity 0 and the green
        // disc with the check takes its place.
        if (stage == S::saved) {
            // The green disc with its dark check over the middle.
            EXPECT_NEAR(image.at({48 - 30, 48}).green, Ink::sage.green, 0.05);
            // Counts dark samples in the middle 36 pt square, taken every half point. Each stands
            // for a quarter of a square point, so more than 40 means a check covering over 10
            // square points, wherever its strokes run.
            int dark = 0;
            for (double y = 30; y < 66; y += 0.5)
                for (double x = 30; x < 66; x += 0.5)
                    if (image.at({x, y}).green < 0.3) ++dark;
            EXPECT_GT(dark, 40);
            EXPECT_LT(centre.red, 0.7);
        } else if (core.opacity == 1) {
            EXPECT_NEAR(centre.red, Ink::live.red, 0.05);
            EXPECT_LT(centre.green, 0.4);
            // Just inside and just outside the core's side.
            EXPECT_GT(image.at({48 + core.side / 2 - 2, 48}).red, 0.8);
            EXPECT_LT(image.at({48 + core.side / 2 + 2, 48}).red, 0.6);
        } else {
            EXPECT_LT(centre.red, 0.75);  // no opaque core
        }
    }
}

// The host first shows saved and stays silent, yet saved is announced when the loop reaches it
// again. So it is the change that speaks and not the stage, and only recording and saved have
// something to say.
TEST_F(RecordHeroViewTest, AStageChangeIsAnnouncedButNotTheFirstStageShown) {
    testsupport::AnnouncerScope announcements;
    auto h = hostOf(HeroDisc{S::saved, 0, false, false, true}, {96, 96});
    settle(*h, 0.2);
    EXPECT_TRUE(announcements.texts().empty());
    for (S stage : {S::ready, S::starting, S::recording, S::saving, S::saved}) {
        // A new root in the same host, so the disc sees its stage change. A new host for each
        // stage would make every stage a first one, and nothing would be announced.
        h->setRoot(HeroDisc{stage, 0, false, false, true});
        settle(*h, 0.2);
    }
    EXPECT_EQ(announcements.texts(), (std::vector<std::string>{"Recording", "Recording saved"}));
}

TEST_F(RecordHeroViewTest, TheFocusedLookDrawsTheRing96PointsAcross) {
    // The focused look is switched on through the environment, so the test needs no key press to
    // move the focus.
    auto h = hostOf(View(HeroDisc{S::saving, 0, false, false, false}).environment(heroFocused, true), {100, 100});
    settle(*h, 1);
    const Image image = h->render(2, Color::black());
    // The ring is 3 pt wide inside a 96 pt square centred in the 100 pt host.
    EXPECT_GT(image.at({3.5, 50}).blue, 0.6);
    EXPECT_LT(image.at({1, 50}).blue, 0.2);
    auto plain = hostOf(HeroDisc{S::saving, 0, false, false, false}, {100, 100});
    settle(*plain, 1);
    EXPECT_LT(plain->render(2, Color::black()).at({3.5, 50}).blue, 0.2);
}

// Takes one hero through ready, recording and saving in the same host. The host holds a copy, so a
// changed field counts only after setRoot.
TEST_F(RecordHeroViewTest, ReadyReadsStartRecordingWithItsHintAndNoCaption) {
    int presses = 0;
    RecordHero hero;
    hero.stage = S::ready;
    hero.device = "USB Mic";
    hero.action = [&] { ++presses; };
    auto h = hostOf(hero);
    settle(*h);
    const AccessibilityNode tree = h->accessibilityTree();
    const AccessibilityNode* button = tree.find("Start recording");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->role, AccessibilityRole::button);
    EXPECT_EQ(button->hint, "Records from USB Mic");
    // Holds pointers into tree, which therefore has to stay alive until the count is done.
    std::vector<const AccessibilityNode*> all;
    std::function<void(const AccessibilityNode&)> walk = [&](const AccessibilityNode& n) {
        all.push_back(&n);
        for (const auto& c : n.children) walk(c);
    };
    walk(tree);
    // The microphone's name is already in the button's hint, so no label may carry it as well.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto* n) { return n->label.find("USB Mic") != std::string::npos; }), 0);
    // A click on the caption starts while ready.
    h->pointerPressed({140, 110});
    h->pointerReleased({140, 110});
    EXPECT_EQ(presses, 1);
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("record-hero-ready"));

    // While recording only the disc stops; the caption reads the clock.
    hero.stage = S::recording;
    hero.elapsedSeconds = 3661;
    h->setRoot(hero);
    settle(*h);
    // The point that started a recording a moment ago; presses staying at 1 shows that the caption
    // no longer acts.
    h->pointerPressed({140, 110});
    h->pointerReleased({140, 110});
    EXPECT_EQ(presses, 1);
    h->pointerPressed({140, 40});
    h->pointerReleased({140, 40});
    EXPECT_EQ(presses, 2);
    const AccessibilityNode recording = h->accessibilityTree();
    const AccessibilityNode* time = recording.find("Recording time");
    ASSERT_NE(time, nullptr);
    // 3661 is 3600 + 60 + 1, read out in words as the value, while the label stays the same.
    EXPECT_EQ(time->value, "1 hour, 1 minute, 1 second");
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("record-hero-recording"));

    // Saving: no button to read or press, the caption says what happens.
    hero.stage = S::saving;
    h->setRoot(hero);
    settle(*h);
    const AccessibilityNode saving = h->accessibilityTree();
    // "Saving recording" is the title the button would have, so its absence means there is no
    // button. The "Saving" found next is the caption.
    EXPECT_EQ(saving.find("Saving recording"), nullptr);
    EXPECT_NE(saving.find("Saving"), nullptr);
    h->pointerPressed({140, 40});
    h->pointerReleased({140, 40});
    EXPECT_EQ(presses, 2);
}

TEST_F(RecordHeroViewTest, TwoSpacesWithinTheDipStartOneRecording) {
    // The start task's thread posts to this queue after the test may have ended, even while
    // the process ends: like the shared queue, it is never destroyed.
    static platform::MainQueue& queue = *new platform::MainQueue;
    testsupport::TemporaryFolder folder;
    SessionEffects effects;
    effects.mainQueue = &queue;
    // This scheduler is never advanced here, so the dip is timed by the frame clock alone.
    effects.scheduler = std::make_shared<platform::ManualScheduler>();
    effects.defaults = platform::UserDefaults::volatileDomain();
    effects.store = QuillStore{folder.path() / "store", false};
    effects.modelsReady = [] { return true; };
    harness::SessionPose pose;
    pose.modelsReady = true;
    auto session = std::make_shared<SessionModel>(harness::posedSession(pose, std::move(effects)));
    int starts = 0;
    session->subscribe([&] {
        // Counts the notices that arrive while the phase is requesting, not calls to start. A
        // second start would raise the number above 1, but so would any other notice sent during
        // that phase.
        if (session->session().phase.get().kind == Session::Phase::Kind::requesting) ++starts;
    });
    auto presentation = std::make_shared<Presentation>();
    presentation->setContentShown(true);
    auto h = hostOf(LiveRecordHero(session, presentation));
    settle(*h, 0.1);
    KeyPress space;
    space.key = Key::space;
    // Tab moves the focus onto the record control, without which Space would not reach it; hence
    // the assertion before going on.
    ASSERT_TRUE(h->keyPressed(KeyPress{Key::tab, "", false, false, false}));
    EXPECT_TRUE(h->keyPressed(space));
    clock.advance(0.05);
    h->update();
    // Comes 0.05 s after the first press, while the dip still runs. The key is taken, so it does
    // not pass on to anything else, but it adds no second start.
    EXPECT_TRUE(h->keyPressed(space));
    EXPECT_EQ(starts, 0);  // the first press waits out its dip
    // These 0.3 s carry the clock past the end of the dip, and the one start happens on the way.
    settle(*h, 0.3);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(session->session().phase.get().kind, Session::Phase::Kind::requesting);
    // Starting: Space passes on.
    EXPECT_FALSE(h->keyPressed(space));
}

}  // namespace
}  // namespace quillbay
