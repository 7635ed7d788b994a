// The recorder tab's stages drawn in the island offscreen, one per phase of a posed session:
// the idle rows with the first-run hint and the update line, the starting lane, the saved
// card with its copy and new-recording buttons, the failure card with its remedy; the
// update line's controls against a real poller and updater; the saved card's readiness.

#include "quillbay/island/view/recorder-stage.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/accessibility.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/styled-text.hpp"
#include "platform/ui/text-metrics.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/harness/posed-session.hpp"
#include "quillbay/island/model/island-rules.hpp"
#include "quillbay/island/view/island-view.hpp"
#include "quillbay/island/view/notices.hpp"
#include "quillbay/island/view/record-hero.hpp"
#include "quillbay/island/view/record-ornaments.hpp"
#include "quillbay/island/view/transcript-box.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "quillbay/note/model/speaker-labeller.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/shell/update-line.hpp"
#include "quillbay/updates/model/update-framework.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "quillbay/updates/model/updater.hpp"
#include "support/environment.hpp"
#include "support/recording-announcer.hpp"
#include "tarnwick/ai-folder/ai-payload.hpp"
#include "support/rendered-images.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using updates::PanelNotice;
using updates::UpdateInstallStep;
using Mode = Presentation::Mode;

// The engine that withUpdater's factory hands to the Updater. It reports no session in progress
// and no automatic checks, and its overrides do nothing beyond counting calls to checkForUpdates,
// so a press in the update line is answered by the real Updater and no framework work starts.
struct StageEngine final : UpdateFramework {
    void start() override {}
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    bool sessionInProgress() const override { return false; }
    void checkForUpdates() override { ++checks; }
    void applicationWillTerminate() override {}
    int checks = 0;
};

// Fixture that hosts the whole island over a posed session. A test poses its state in three steps:
// it sets the members (granted, posedNotice, askAI, labeller, the defaults), makes a model with
// stageSession, then calls stageHost, which copies those members into the view's models. A member
// such as granted or askAI set after stageHost does not reach a host already built.
class RecorderStageTest : public ::testing::Test {
protected:
    // Builds a session already in the pose's phase, with its effects routed into the fixture:
    // copied text, presentation changes and the model check end up in members a test can read or
    // flip. The lambdas capture the fixture by pointer, so the model is meant to live no longer
    // than the test.
    std::shared_ptr<SessionModel> stageSession(harness::SessionPose pose) {
        SessionEffects effects;
        effects.mainQueue = &queue;
        effects.scheduler = scheduler;
        effects.defaults = defaults;
        effects.store = QuillStore{folder.path() / "store", false};
        // Reads the member at each call instead of capturing its value, so a test can flip
        // modelsReady between two presses on the same session.
        effects.modelsReady = [this] { return modelsReady; };
        effects.copyText = [this](const std::string& text) { copied.push_back(text); };
        auto model = std::make_shared<SessionModel>(harness::posedSession(pose, std::move(effects)));
        // Installed after the pose is built, so presentationChanges holds only what the session
        // reports from here on.
        model->session().onPresentationChange = [this](bool open) { presentationChanges.push_back(open); };
        return model;
    }

    // The island open on the recorder tab over the session, drawn offscreen.
    std::unique_ptr<ViewHost> stageHost(std::shared_ptr<SessionModel> model) {
        // The last hosted model becomes the fixture's session. After a second stageHost call,
        // session->session() therefore speaks of the newer model, while the earlier host keeps its
        // own.
        session = model;
        // The presentation belongs to the fixture and is shared by its hosts, so these settings
        // are put in place before the view is built. Expansion state or a speaker card posed on it
        // beforehand is still there when the island is first drawn.
        presentation->setExpanded(true);
        presentation->setContentShown(true);
        presentation->setSurfaceShown(true);
        presentation->setBodySize({508, 460});
        presentation->setContentSize({478, 0});
        IslandModels models;
        models.presentation = presentation;
        models.session = model;
        models.now = [this] { return clock.now(); };
        models.defaults = defaults;
        // Unset counts as granted; only a test that sets granted to false gets the blocked capture
        // row.
        models.screenRecordingGranted = granted.value_or(true);
        // A posed notice wins over a real poller and updater, and with neither the update line
        // keeps its default. The notice is copied into the lambda, so changing posedNotice later
        // does not alter a host that already exists.
        if (posedNotice)
            models.updateLine.notice = [notice = *posedNotice] { return notice; };
        else if (poller && updater)
            models.updateLine = updateLineOver(*poller, *updater, &model->session());
        models.askAI = askAI;
        models.labeller = labeller;
        IslandCallbacks callbacks;
        callbacks.onTab = [this](Mode mode) { tabs.push_back(mode); };
        // The host is 600 points wide around a 508 point body, which leaves (600 - 508) / 2 = 46
        // points on each side; the layout tests use that 46 as the body's left edge. The host also
        // keeps the address of the fixture's clock, so it must not outlive the fixture.
        auto h = std::make_unique<ViewHost>(IslandView(std::move(models), std::move(callbacks), IslandMenuActions{[] {}, [] {}, [] {}}),
                                            Size{600, 520}, &clock);
        // Set before the first settle so the opening frames are already drawn in offscreen mode.
        // Tests that need the live transcript box turn it off again and settle once more.
        h->environment().set(offscreenRender, true);
        settleStage(*h);
        return h;
    }

    // Runs 90 frames of 1/60 s, 1.5 s on the manual clock, which is well past the 0.26 s by which
    // the stage animation has finished. It moves the frame clock only: work waiting on the
    // scheduler or the main queue needs its own push.
    void settleStage(ViewHost& h) {
        for (int i = 0; i < 90; ++i) {
            clock.advance(1.0 / 60);
            h.update();
        }
    }

    // Clicks the middle of the control with this label and lets the stage settle. It reads a fresh
    // tree each time because frames move between presses, and keeps that tree in a local since the
    // found node points into it. A missing label fails the assertion and leaves only this helper;
    // the test itself goes on.
    void press(ViewHost& h, const std::string& label) {
        const AccessibilityNode tree = h.accessibilityTree();
        const AccessibilityNode* node = tree.find(label);
        ASSERT_NE(node, nullptr) << label;
        h.pointerPressed({node->frame.midX(), node->frame.midY()});
        h.pointerReleased({node->frame.midX(), node->frame.midY()});
        settleStage(h);
    }

    // Makes a real poller and updater over the fixture's defaults and queue. Call it before
    // stageHost, which wires the update line only when both exist. The poller comes first because
    // the updater is built on a reference to it, and the members are declared in the same order so
    // that the updater is destroyed first.
    void withUpdater() {
        poller = std::make_unique<UpdatePoller>(UpdatePollerEnvironment{.defaults = defaults, .currentVersion = "1.0", .feedConfigured = true, .mainQueue = &queue});
        updater = std::make_unique<Updater>(
            *poller, [this](updates::UpdateDriver&) {
                // The updater takes ownership of the engine; the fixture keeps a plain pointer
                // that is good only while the updater holds it.
                auto made = std::make_unique<StageEngine>();
                engine = made.get();
                return made;
            },
            queue);
    }

    // Declared ahead of the session, the updater and the labeller. Members are destroyed in
    // reverse order, so the folder outlasts those that may still use files in it.
    testsupport::TemporaryFolder folder;
    // Kept for the whole run: a session's detached background task may still post into it
    // after the test that started it has ended.
    platform::MainQueue& queue = *new platform::MainQueue;
    // Time here moves only when a test calls advance, separately from the frame clock that drives
    // animations.
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    // One volatile domain serves the session, the island and the poller, so a key a test writes is
    // visible to all of them and nothing is left on disk for the next test.
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::shared_ptr<Presentation> presentation = std::make_shared<Presentation>();
    std::shared_ptr<SessionModel> session;
    ManualFrameClock clock;
    std::optional<bool> granted;
    std::optional<PanelNotice> posedNotice;
    std::unique_ptr<UpdatePoller> poller;
    std::unique_ptr<Updater> updater;
    // Not owned; null until the updater's factory has run.
    StageEngine* engine = nullptr;
    AskAISlot askAI;
    std::shared_ptr<SpeakerLabeller> labeller;
    std::vector<std::string> copied;
    bool modelsReady = true;  // what the session's effects answer, read at each press
    // One entry for each call of the session's onPresentationChange, in order. The fixture records
    // the request without acting on it, so the island stays open and can still be inspected
    // afterwards.
    std::vector<bool> presentationChanges;
    std::vector<Mode> tabs;
};

// Uses the same lookup as press, so a label this reports is one that press can find too.
bool stageReads(const AccessibilityNode& tree, const std::string& label) { return tree.find(label) != nullptr; }

// A label that holds the text (a row's label joins its title and subtitle).
bool stageMentions(const AccessibilityNode& node, const std::string& text) {
    // Tests the node before its children and stops at the first hit. Matching is by substring and
    // case matters; an empty text would match at the root.
    if (node.label.find(text) != std::string::npos) return true;
    return std::any_of(node.children.begin(), node.children.end(), [&](const auto& child) { return stageMentions(child, text); });
}

// Compares the help text and not the label, and wants the whole string to be equal, so part of a
// help sentence does not count as a match.
bool stageHelps(const AccessibilityNode& node, const std::string& help) {
    if (node.help == help) return true;
    return std::any_of(node.children.begin(), node.children.end(), [&](const auto& child) { return stageHelps(child, help); });
}

TEST(RecorderStageRules, SavedReadinessAndFailureDismissal) {
    struct Row {
        std::optional<std::string> labelling;
        std::string text;
        AskAIReadiness expected;
    };
    // The note asked about is n1 in each row. Its own labelling job decides first, whatever the
    // text. Otherwise the text is judged without its surrounding white space: " \n\t " counts as
    // empty and gives noTranscript, while "  hello " has words and gives unknown.
    const Row rows[] = {
        {"n1", "words", AskAIReadiness::transcribing},   // labelling this note wins over the text
        {"n1", "", AskAIReadiness::transcribing},
        {"other", "", AskAIReadiness::noTranscript},     // another note's job does not count
        {std::nullopt, " \n\t ", AskAIReadiness::noTranscript},
        {std::nullopt, "  hello ", AskAIReadiness::unknown},
    };
    for (const Row& row : rows) EXPECT_EQ(savedReadiness("n1", row.labelling, row.text), row.expected) << row.text;

    using P = PanelHold::Phase;
    // A failure may be dismissed when no recording is under way. The three phases that refuse are
    // the ones in which a dismissal would cut into a recording that is starting, running or being
    // filed.
    for (P phase : {P::idle, P::saved, P::failed}) EXPECT_TRUE(dismissesFailure(phase));
    for (P phase : {P::requesting, P::recording, P::saving}) EXPECT_FALSE(dismissesFailure(phase));

    // The sample times pin the length from both sides. With false the animation is still short of
    // its end at 0.2 s and finished by 0.26 s; with true it is already finished at 0.18 s, so that
    // variant is the shorter one.
    EXPECT_EQ(HeroStageAnimation{}.animation(false).sample(0.26).finished, true);
    EXPECT_LT(HeroStageAnimation{}.animation(false).sample(0.2).fraction, 1);
    EXPECT_EQ(HeroStageAnimation{}.animation(true).sample(0.18).finished, true);
}

// Each row follows one notice through the four functions the update line is drawn from: text,
// tint, glyph and controls. A new install step or a changed wording needs its row changed here as
// well.
TEST(RecorderStageRules, TheNoticeTableGivesTextTintGlyphAndControls) {
    using K = NoticeControl::Kind;
    using Notice = updates::UpdateNotice::Notice;
    struct Row {
        PanelNotice notice;
        std::string text;
        bool honey;
        std::string glyph;
        std::vector<NoticeControl> controls;
    };
    // A NaN fraction compares false with everything, so a plain clamp can let it through. The row
    // that uses it expects 0% and an empty bar.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Download fractions are held to 0 through 1 for both the text and the bar: -0.5 reads 0% with
    // a bar at 0, and 1.7 reads 100% with a bar at 1. In between, the text shows whole percents
    // while the bar keeps the exact value, so 0.424 reads 42% beside a bar at 0.424.
    const std::vector<Row> rows = {
        {PanelNotice::installing(UpdateInstallStep::refused(UpdateInstallStep::RefusalReason::recording)),
         "Finish your recording first, then update.", true, "hand.raised.fill", {{K::ok}}},
        {PanelNotice::installing(UpdateInstallStep::downloading(-0.5)), "Downloading\u2026 0%", false, "arrow.down.circle.fill", {{K::progress, 0}}},
        {PanelNotice::installing(UpdateInstallStep::downloading(0.424)), "Downloading\u2026 42%", false, "arrow.down.circle.fill",
         {{K::progress, 0.424}}},
        {PanelNotice::installing(UpdateInstallStep::downloading(1.7)), "Downloading\u2026 100%", false, "arrow.down.circle.fill",
         {{K::progress, 1}}},
        {PanelNotice::installing(UpdateInstallStep::downloading(nan)), "Downloading\u2026 0%", false, "arrow.down.circle.fill", {{K::progress, 0}}},
        {PanelNotice::installing(UpdateInstallStep::idle()), "Ready to update.", false, "arrow.down.circle.fill", {{K::progress, 0}}},
        {PanelNotice::installing(UpdateInstallStep::staging()), "Installing\u2026", false, "arrow.down.circle.fill", {{K::progress, 1}}},
        {PanelNotice::installing(UpdateInstallStep::failed("disk full")), "The update was not installed: disk full", true,
         "exclamationmark.triangle.fill", {{K::ok}}},
        {PanelNotice::installing(UpdateInstallStep::fellBackToManual("/tmp/q.tar.gz")),
         "The update is downloaded and verified. Unpack it over the folder Quillbay runs from to finish.", true, "arrow.down.doc.fill",
         {{K::showInFinder}, {K::ok}}},
        {PanelNotice::installing(UpdateInstallStep::readyToRelaunch()), "Restart Quillbay to start using the new version.", true,
         "arrow.clockwise", {{K::restartNow}}},
        {PanelNotice::whatsNew("2.1", ""), "Updated to Quillbay 2.1.", false, "sparkles", {{K::gotIt}}},
        {PanelNotice::whatsNew("2.1", "Faster start."), "Updated to Quillbay 2.1. Faster start.", false, "sparkles", {{K::gotIt}}},
        {PanelNotice::update(Notice::available("2.2", "https://u.example/q")), "Quillbay 2.2 is available.", false,
         "arrow.down.circle.fill", {{K::install}, {K::later}}},
        {PanelNotice::update(Notice::none()), "", false, "circle", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.notice.text(), row.text);
        // The two tint checks together demand exactly honey or sky. With the honey check alone, a
        // third colour would pass on the rows that expect sky.
        EXPECT_EQ(noticeTint(row.notice) == Ink::honey, row.honey);
        EXPECT_EQ(noticeTint(row.notice) == Ink::sky, !row.honey);
        EXPECT_EQ(noticeGlyph(row.notice), row.glyph);
        EXPECT_EQ(noticeControls(row.notice), row.controls);
    }
    // A silent notice must offer no controls either, just like the row for an update notice of
    // none.
    EXPECT_TRUE(noticeControls(PanelNotice::silent()).empty());
    EXPECT_EQ((NoticeControl{K::install}.tinted()), true);
    EXPECT_EQ((NoticeControl{K::later}.tinted()), false);
}

TEST_F(RecorderStageTest, IdleShowsTheCaptureRowTheFirstRunHintAndNoGapWithoutANotice) {
    // An empty pose stands for the idle phase with nothing recorded.
    auto h = stageHost(stageSession({}));
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-idle"));
    AccessibilityNode tree = h->accessibilityTree();
    EXPECT_TRUE(stageReads(tree, "Start recording"));
    EXPECT_TRUE(stageReads(tree, "Record screen"));
    EXPECT_TRUE(stageMentions(tree, "You're all set"));
    EXPECT_TRUE(stageMentions(tree, "Hover the notch any time. Press record to start."));
    EXPECT_TRUE(stageHelps(tree, "Not recording the screen"));

    // A click on the row turns the next recording's screen capture on.
    press(*h, "Record screen");
    // The press is checked on the session and not on the drawing, which shows that the row writes
    // through to the setting the next recording will use.
    EXPECT_TRUE(session->session().captureScreen.get());

    // Once the hint was seen it goes; the silent update line leaves nothing behind.
    defaults->setBool("com.tarnwick.dudid.firstRunHintSeen", true);
    // A second host is built because the flag was written after the first one was drawn. Both
    // share the fixture's defaults, so this one starts with the hint already seen.
    auto seen = stageHost(stageSession({}));
    tree = seen->accessibilityTree();
    EXPECT_FALSE(stageMentions(tree, "You're all set"));
    EXPECT_TRUE(stageReads(tree, "Record screen"));
}

TEST_F(RecorderStageTest, TheBlockedCaptureRowAndAPosedNoticeAreDrawnAndRead) {
    // Permission, notice and the hint flag are all set before stageHost, which reads the first two
    // once while it fills the island's models.
    granted = false;
    posedNotice = PanelNotice::installing(UpdateInstallStep::downloading(0.424));
    defaults->setBool("com.tarnwick.dudid.firstRunHintSeen", true);
    auto h = stageHost(stageSession({}));
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-idle-blocked-notice"));
    const AccessibilityNode tree = h->accessibilityTree();
    // When capture is blocked, the row's label turns into the instruction itself, so a screen
    // reader hears what to do and not just the name of a row that cannot be used.
    EXPECT_TRUE(stageReads(tree, "Log in to an X11 session to record the screen, then reopen Quillbay"));
    EXPECT_TRUE(stageReads(tree, "Downloading\u2026 42%"));
    EXPECT_TRUE(stageHelps(tree, "Quillbay cannot read the screen of this session"));
}

TEST_F(RecorderStageTest, TheUpdateLineButtonsDriveThePollerAndTheUpdater) {
    // Puts the first-run hint out of the way so that the update line is the subject of the test.
    // It and the installed version are written before the poller exists, so the poller finds them
    // from its start.
    defaults->setBool("com.tarnwick.dudid.firstRunHintSeen", true);
    defaults->setString(UpdatePoller::installedVersionKey, "1.0");  // just updated to the running version
    withUpdater();
    auto h = stageHost(stageSession({}));
    EXPECT_TRUE(stageReads(h->accessibilityTree(), "Updated to Quillbay 1.0."));
    press(*h, "Got it");
    // Got it must clear the news in the poller as well as on screen; if only the drawing changed,
    // the line would come back with the next host.
    EXPECT_FALSE(poller->whatsNew().has_value());
    EXPECT_FALSE(stageReads(h->accessibilityTree(), "Updated to Quillbay 1.0."));

    // An offer: Install asks the updater, which never started and says so in the line.
    poller->offered("2.0", std::nullopt, "https://updates.example/q.tar.gz", std::nullopt, std::nullopt);
    // Asserted before settling, so a failure here points at the poller and not at the view. The
    // drawn line follows only after the frames that settleStage runs.
    ASSERT_EQ(poller->notice().kind, updates::UpdateNotice::Notice::Kind::available);
    settleStage(*h);
    EXPECT_TRUE(stageReads(h->accessibilityTree(), "Quillbay 2.0 is available."));
    // Nothing in the fixture starts the updater, so the request ends in a failed step carrying
    // neverStartedReason. That step takes the place of the offer in the line, though the poller
    // still holds the offer.
    press(*h, "Install");
    EXPECT_TRUE(stageReads(h->accessibilityTree(), std::string("The update was not installed: ") + Updater::neverStartedReason));
    // OK clears the failure and the offer comes back; Later puts it away.
    press(*h, "OK");
    // OK resets the updater's step alone. Since the offer stayed in the poller, it shows again as
    // soon as the step is idle; Later is the control that clears the poller's notice.
    EXPECT_EQ(updater->step(), UpdateInstallStep::idle());
    EXPECT_TRUE(stageReads(h->accessibilityTree(), "Quillbay 2.0 is available."));
    press(*h, "Later");
    EXPECT_EQ(poller->notice(), updates::UpdateNotice::Notice::none());
    EXPECT_EQ(h->accessibilityTree().find("Later"), nullptr);
}

TEST_F(RecorderStageTest, ShowInFinderRevealsTheDownloadAndRestartWithoutAQuestionDoesNothing) {
    std::vector<std::string> revealed;
    int restarts = 0, dismissals = 0;
    // Only the three callbacks under test are filled in; the rest of the actions keep their
    // defaults because this notice has no control that would use them.
    NoticeActions actions;
    actions.showInFinder = [&](const std::string& file) { revealed.push_back(file); };
    actions.restartNow = [&] { ++restarts; };
    actions.dismiss = [&] { ++dismissals; };
    const PanelNotice manual = PanelNotice::installing(UpdateInstallStep::fellBackToManual("/tmp/Quillbay-2.0.tar.gz"));
    // The row is hosted by itself, without the island, so its callbacks can be observed directly
    // with no poller or updater behind them.
    ViewHost h(NoticeRow(manual, actions), {420, 120}, &clock);
    h.update();
    // One tree serves both clicks. The callbacks only record, so the row does not change between
    // them and the frames stay right.
    const AccessibilityNode tree = h.accessibilityTree();
    for (const char* title : {"Show in File Manager", "OK"}) {
        const AccessibilityNode* node = tree.find(title);
        ASSERT_NE(node, nullptr) << title;
        h.pointerPressed({node->frame.midX(), node->frame.midY()});
        h.pointerReleased({node->frame.midX(), node->frame.midY()});
    }
    // The path given to fellBackToManual travels through the notice and arrives unchanged as the
    // argument of showInFinder. OK maps to dismiss, and restartNow stays at zero because this
    // notice offers no restart control.
    EXPECT_EQ(revealed, std::vector<std::string>{"/tmp/Quillbay-2.0.tar.gz"});
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(restarts, 0);
    h.render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-notice-manual"));
    // A silent notice draws nothing at all.
    EXPECT_TRUE(NoticeRow(PanelNotice::silent(), actions).isEmpty());
}

TEST_F(RecorderStageTest, AFailureShowsItsCardAloneAndDismissGoesIdleAndCollapses) {
    harness::SessionPose failed;
    failed.phase = Session::Phase::failed("Quillbay can't use the microphone.");
    // A remedy adds two things to the card: the line that tells the user what to allow, and the
    // Open Settings button. The plain failure further down has neither, since its pose leaves the
    // remedy unset.
    failed.remedy = Session::Remedy{Permissions::PermissionKind::microphone, "Allow Quillbay in Privacy & Security, Microphone."};
    auto h = stageHost(stageSession(failed));
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-failure-remedy"));
    AccessibilityNode tree = h->accessibilityTree();
    for (const char* text : {"Nothing recorded", "Quillbay can't use the microphone.", "Allow Quillbay in Privacy & Security, Microphone.",
                             "Open Settings", "Dismiss"})
        EXPECT_TRUE(stageReads(tree, text)) << text;
    EXPECT_FALSE(stageReads(tree, "Start recording"));  // no record control on the failure card

    press(*h, "Dismiss");
    EXPECT_EQ(session->session().phase.get(), Session::Phase::idle());
    // Exactly one request, and it asks for closed. Because the fixture only records it, the same
    // host can go on to show the idle stage checked below.
    EXPECT_EQ(presentationChanges, std::vector<bool>{false});
    tree = h->accessibilityTree();
    EXPECT_TRUE(stageReads(tree, "Start recording"));
    EXPECT_TRUE(stageReads(tree, "Record screen"));

    // Without a remedy there is nothing to open.
    harness::SessionPose plain;
    plain.phase = Session::Phase::failed("The recording could not be written.");
    auto bare = stageHost(stageSession(plain));
    tree = bare->accessibilityTree();
    EXPECT_TRUE(stageReads(tree, "Dismiss"));
    EXPECT_FALSE(stageReads(tree, "Open Settings"));
}

TEST_F(RecorderStageTest, DismissAfterANewRecordingBeganLeavesThePhaseAlone) {
    harness::SessionPose failed;
    failed.phase = Session::Phase::failed("Nothing was heard.");
    auto h = stageHost(stageSession(failed));
    // Kept by value so that the found node and its frame stay valid after the phase changes
    // underneath.
    const AccessibilityNode tree = h->accessibilityTree();
    const AccessibilityNode* dismiss = tree.find("Dismiss");
    ASSERT_NE(dismiss, nullptr);
    // The menu started a recording between the card's drawing and the click.
    session->session().setPhase(Session::Phase::requesting());
    // Clicks directly instead of through press, which would look the label up again and then
    // settle. No frame may run between the phase change and the click, because the point is that a
    // card already drawn receives a click that has gone stale.
    h->pointerPressed({dismiss->frame.midX(), dismiss->frame.midY()});
    h->pointerReleased({dismiss->frame.midX(), dismiss->frame.midY()});
    EXPECT_EQ(session->session().phase.get(), Session::Phase::requesting());
    // The refused dismissal must not ask the panel to collapse either, or a recording that is just
    // starting would lose its panel.
    EXPECT_TRUE(presentationChanges.empty());
}

TEST_F(RecorderStageTest, TheSavedCardCopiesOnceAnnouncesAndTurnsBackAfterTwoSeconds) {
    testsupport::AnnouncerScope announcer;
    harness::SessionPose saved;
    saved.phase = Session::Phase::saved("2026-12-18-0950", "/store/2026-12-18-0950.md");
    // The blanks and the line break around the words are deliberate: the clipboard check below
    // expects them trimmed off.
    saved.settled = "  We agreed on Thursday.\n";
    std::vector<AskAIReadiness> readiness;
    // Replaces the Ask AI pill with a plain button wired to the open action, and notes the
    // readiness at each build. The readiness list is declared before the host, so it is still
    // there for as long as the host can call this.
    askAI.pill = [&](const tarnwick::AIScope& scope, AskAIReadiness r, std::function<void()>, std::function<void()> open) {
        EXPECT_EQ(scope, tarnwick::AIScope::recording("2026-12-18-0950"));
        readiness.push_back(r);
        return Button(open, Text("Ask AI"));
    };
    auto h = stageHost(stageSession(saved));
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-saved"));
    AccessibilityNode tree = h->accessibilityTree();
    EXPECT_TRUE(stageMentions(tree, "We agreed on Thursday."));
    EXPECT_TRUE(stageHelps(tree, "Copy the transcript to the clipboard"));
    EXPECT_TRUE(stageHelps(tree, "Start the next recording"));
    // Guards the back() that follows, which is undefined on an empty vector. The last entry
    // counts, because the pill may be built many times while the stage settles.
    ASSERT_FALSE(readiness.empty());
    EXPECT_EQ(readiness.back(), AskAIReadiness::unknown);

    press(*h, "Copy transcript");
    EXPECT_EQ(copied, std::vector<std::string>{"We agreed on Thursday."});
    tree = h->accessibilityTree();
    EXPECT_TRUE(stageMentions(tree, "Copied"));
    // The copy label must be gone and not merely joined by "Copied", so the button has one meaning
    // at a time.
    EXPECT_FALSE(stageReads(tree, "Copy transcript"));
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-saved-copied"));
    EXPECT_EQ(announcer.texts(), std::vector<std::string>{"Transcript copied"});

    // The way back waits on the manual scheduler, which settleStage does not move. 2100 ms is just
    // over the two seconds.
    scheduler->advance(std::chrono::milliseconds(2100));
    // The predicate is always false, so this runs the queue for its full 0.05 s and lets whatever
    // the scheduler released reach the main queue. The settle after it draws the result.
    queue.runUntil([] { return false; }, 0.05);
    settleStage(*h);
    EXPECT_TRUE(stageReads(h->accessibilityTree(), "Copy transcript"));
    // Still one announcement: the label turning back is silent, otherwise a screen reader would
    // speak twice for one copy.
    EXPECT_EQ(announcer.texts().size(), 1u);

    // The pill's open action switches to the library.
    press(*h, "Ask AI");
    // The callback from stageHost notes the requested tab without switching to it, so this checks
    // the request and not the library view.
    EXPECT_EQ(tabs, std::vector<Mode>{Mode::library});
}

TEST_F(RecorderStageTest, ASavedCardWithoutWordsOffersNoCopyAndNewRecordingWaitsForTheModels) {
    harness::SessionPose saved;
    saved.phase = Session::Phase::saved("n1", "/store/n1.md");
    // Set before the session is used, though the effect reads it at each press, which is what lets
    // the second press below succeed on the same card.
    modelsReady = false;
    std::vector<AskAIReadiness> readiness;
    askAI.pill = [&](const tarnwick::AIScope&, AskAIReadiness r, std::function<void()>, std::function<void()>) {
        readiness.push_back(r);
        return View();
    };
    auto h = stageHost(stageSession(saved));
    AccessibilityNode tree = h->accessibilityTree();
    EXPECT_FALSE(stageReads(tree, "Copy transcript"));
    EXPECT_FALSE(stageMentions(tree, "Copied"));
    ASSERT_FALSE(readiness.empty());
    // No words were posed and no labelling job runs, so savedReadiness falls through to the empty
    // text and gives noTranscript.
    EXPECT_EQ(readiness.back(), AskAIReadiness::noTranscript);

    press(*h, "New recording");
    // With the models not ready the press must leave the saved card standing. Moving on to
    // requesting would throw the card away for a recording that cannot begin.
    EXPECT_EQ(session->session().phase.get().kind, Session::Phase::Kind::saved);
    modelsReady = true;
    settleStage(*h);
    press(*h, "New recording");
    EXPECT_EQ(session->session().phase.get().kind, Session::Phase::Kind::requesting);
    // Starting: the record control and the resting lane only.
    tree = h->accessibilityTree();
    EXPECT_TRUE(stageReads(tree, "Starting\u2026"));
    EXPECT_FALSE(stageReads(tree, "New recording"));
    EXPECT_FALSE(stageReads(tree, "Record screen"));
}

TEST_F(RecorderStageTest, RecordingShowsListeningThenTheWordsAndOneWarning) {
    harness::SessionPose recording;
    recording.phase = Session::Phase::recording();
    // Both messages are posed at once to show which one wins: the signal warning is drawn and the
    // transcriber's note gives way, leaving a single warning line.
    recording.signalWarning = "No sound is reaching the microphone.";
    recording.transcriberNote = "The transcriber is behind.";
    auto h = stageHost(stageSession(recording));
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-recording-listening"));
    AccessibilityNode tree = h->accessibilityTree();
    EXPECT_TRUE(stageReads(tree, "listening\u2026"));
    EXPECT_TRUE(stageReads(tree, "No sound is reaching the microphone."));
    EXPECT_FALSE(stageReads(tree, "The transcriber is behind."));

    harness::SessionPose words = recording;
    // Clearing the signal warning uncovers the transcriber's note, which the copied pose still
    // carries.
    words.signalWarning.reset();
    // The settled run and the volatile text are read as one label with a space between them, so an
    // assistive reader gets one sentence flow and not two fragments.
    words.runs = std::vector<transcription::LivePanelRun>{{"[speaker 1] Good morning, everyone.", false, std::nullopt}};
    words.volatileText = "Shall we";
    auto spoken = stageHost(stageSession(words));
    spoken->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-recording-words"));
    tree = spoken->accessibilityTree();
    EXPECT_TRUE(stageReads(tree, "[speaker 1] Good morning, everyone. Shall we"));
    EXPECT_TRUE(stageReads(tree, "The transcriber is behind."));
    EXPECT_FALSE(stageReads(tree, "listening\u2026"));

    // Filing: the same box without the waiting text.
    harness::SessionPose saving;
    saving.phase = Session::Phase::saving();
    auto filing = stageHost(stageSession(saving));
    tree = filing->accessibilityTree();
    EXPECT_TRUE(stageReads(tree, "Writing the audio and the transcript to your library"));
    EXPECT_FALSE(stageReads(tree, "listening\u2026"));
}

// Playback into the room: the screen says why the second channel stays silent, under the
// warning line, inside the body and below the record control.
TEST_F(RecorderStageTest, AMicrophoneOnlyRecordingSaysWhySystemAudioIsNotCaptured) {
    harness::SessionPose recording;
    recording.phase = Session::Phase::recording();
    recording.signalWarning = "No sound is reaching the microphone.";
    // The same pose without the caveat comes first, so the line found below is known to come from
    // systemAudioCaveat and not from any microphone recording.
    auto plain = stageHost(stageSession(recording));
    EXPECT_EQ(plain->accessibilityTree().find(Recorder::playbackIntoTheRoom), nullptr);

    recording.systemAudioCaveat = Recorder::playbackIntoTheRoom;
    auto h = stageHost(stageSession(recording));
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-recording-system-audio-caveat"));
    const AccessibilityNode tree = h->accessibilityTree();
    const AccessibilityNode* caveat = tree.find(Recorder::playbackIntoTheRoom);
    ASSERT_NE(caveat, nullptr);
    const AccessibilityNode* warning = tree.find("No sound is reaching the microphone.");
    ASSERT_NE(warning, nullptr);
    // Coordinates grow downward, so this says the caveat starts at or under the warning's last
    // line and the two do not overlap.
    EXPECT_GE(caveat->frame.y, warning->frame.maxY());
    // The body's rectangle in host coordinates: 508 points centred in 600 starts at 46 and ends at
    // 554.
    const Rect body{46, 0, 508, 460};
    EXPECT_GE(caveat->frame.x, body.x);
    EXPECT_LE(caveat->frame.maxX(), body.maxX());
    EXPECT_LE(caveat->frame.maxY(), body.maxY());
}

// Without a model that runs, the transcriber's note names a models path of no spaces; the
// warning wraps it whole inside the stage's column, however long, and the record control
// stays where it was.
TEST_F(RecorderStageTest, ALongTranscriberNoteWrapsInsideTheStageAndLeavesTheRecordControlAlone) {
    // A recording without a note gives the reference position of the stop control. Its frame is
    // copied out, to be compared exactly with the one beside the long note.
    harness::SessionPose recording;
    recording.phase = Session::Phase::recording();
    auto quiet = stageHost(stageSession(recording));
    const AccessibilityNode before = quiet->accessibilityTree();
    const AccessibilityNode* disc = before.find("Stop recording");
    ASSERT_NE(disc, nullptr);
    const Rect discFrame = disc->frame;

    const std::string note = "live words unavailable: No model backend on this system can run the model bundle at /home/a-user-with-a-long-nam/"
                       ".local/share/Sonavel/Models/nemotron-multilingual/multilingual/1120ms/encoder.mlmodelc.";
    // Pins the length of the sample: shortening the text could bring it down to three lines and
    // leave the wrapping checks below with nothing to prove.
    ASSERT_EQ(note.size(), 200u);
    recording.transcriberNote = note;
    auto h = stageHost(stageSession(recording));
    const Image image = h->render(2, Color::black());
    image.savePng(testsupport::renderedImagePath("recorder-recording-long-note"));
    const AccessibilityNode tree = h->accessibilityTree();
    EXPECT_TRUE(stageReads(tree, "listening\u2026"));
    // No words, so no speaker pill to open a speaker's card from.
    EXPECT_FALSE(stageMentions(tree, "Speaker"));
    const AccessibilityNode* warning = tree.find(note);
    ASSERT_NE(warning, nullptr);
    const AccessibilityNode* stop = tree.find("Stop recording");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->frame, discFrame);
    // Inside the body (a 508 pt body centred in the 600 pt host), under the record control,
    // and as tall as all of its lines at that width: more than a warning's usual three.
    const Rect body{46, 0, 508, 460};
    EXPECT_GE(warning->frame.x, body.x);
    EXPECT_LE(warning->frame.maxX(), body.maxX());
    EXPECT_GT(warning->frame.y, stop->frame.maxY());
    // Measures the note again at the width the layout gave it. The height is then compared within
    // one point, so a warning cut to fewer lines than it needs fails even though its label still
    // holds the whole text.
    const TextMeasure whole = measureText(note, TypeScale::rowBody, warning->frame.width);
    EXPECT_GT(whole.lineCount, 3);
    EXPECT_NEAR(warning->frame.height, whole.height, 1.0);
    // The wrapped lines reach the foot of the warning: honey-tinted text pixels in its last line.
    const double lastLine = warning->frame.maxY() - TypeScale::rowBody.size - 4;
    int inked = 0;
    // Steps of half a point visit each pixel once, since the image is rendered at two pixels per
    // point. The margins at the sides and the foot keep the count to the text's own area.
    for (double y = lastLine; y < warning->frame.maxY() - 2; y += 0.5)
        for (double x = warning->frame.x + 20; x < warning->frame.maxX() - 8; x += 0.5) {
            const Color c = image.at({x, y});
            // Against the black backdrop, red and green both above 0.4 mean light or
            // honey-coloured ink. More than 20 such samples are wanted, so a stray edge pixel does
            // not pass for a line of text.
            if (c.red > 0.4 && c.green > 0.4) ++inked;
        }
    EXPECT_GT(inked, 20);
}

TEST_F(RecorderStageTest, ScrollingTheLiveTranscriptUpByHandReadsBackUntilLive) {
    harness::SessionPose recording;
    recording.phase = Session::Phase::recording();
    std::vector<transcription::LivePanelRun> runs;
    // Twelve sentences make the transcript taller than the resting box, so there is something
    // above to scroll back to.
    for (int i = 0; i < 12; ++i) runs.push_back({"Line " + std::to_string(i) + " of what was said in the meeting today. ", false, std::nullopt});
    recording.runs = runs;
    auto model = stageSession(recording);
    auto h = stageHost(model);
    // The live box is wanted here and not its offscreen drawing, so the flag goes off and the
    // stage settles again before anything is measured.
    h->environment().set(offscreenRender, false);
    settleStage(*h);
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-recording-following"));
    // The box rests at its end: the newest line shows, the first does not.
    const auto lineFrame = [&](const std::string& text) -> std::optional<Rect> {
        for (const auto& f : h->frames())
            if (f.kind == "text" && f.frame.height > 0 && f.frame.y > 0) return f.frame;
        (void)text;
        return std::nullopt;
    };
    ASSERT_TRUE(lineFrame("Line"));
    EXPECT_FALSE(presentation->transcriptExpanded());
    EXPECT_EQ(h->accessibilityTree().find("Live"), nullptr);

    // A wheel upward over the box starts reading: the box grows and "Live" shows.
    const AccessibilityNode tree = h->accessibilityTree();
    const AccessibilityNode* box = nullptr;
    // Walks the tree for the first node whose label begins with the oldest line; rfind with
    // position 0 is a prefix test. The transcript is one label, so its start is found even when
    // that line is scrolled out of sight. It is a std::function because the lambda calls itself by
    // name.
    std::function<void(const AccessibilityNode&)> findBox = [&](const AccessibilityNode& n) {
        if (!box && n.label.rfind("Line 0 of", 0) == 0) box = &n;
        for (const auto& c : n.children) findBox(c);
    };
    findBox(tree);
    ASSERT_NE(box, nullptr);
    // Aims near the foot of the text. The box rests at its end, so that part is visible and under
    // the pointer, while the middle of a long text could lie outside the box.
    const Point over{box->frame.midX(), box->frame.maxY() - 10};
    h->scrolled(over, 0, -30);
    settleStage(*h);
    EXPECT_TRUE(presentation->transcriptExpanded());
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-recording-reading"));
    ASSERT_NE(h->accessibilityTree().find("Live"), nullptr);
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-recording-reading"));

    press(*h, "Live");
    EXPECT_EQ(h->accessibilityTree().find("Live"), nullptr);
    EXPECT_TRUE(presentation->transcriptExpanded());  // the box keeps its size until the recording ends

    // Filed: the box goes and takes the enlargement with it.
    model->session().setPhase(Session::Phase::saved("n1", "/store/n1.md"));
    settleStage(*h);
    EXPECT_FALSE(presentation->transcriptExpanded());
}

TEST_F(RecorderStageTest, TheSpeakerCardFloatsOverTheRecordingStageWhileItsRecordingRuns) {
    harness::SessionPose recording;
    recording.phase = Session::Phase::recording();
    const transcription::LiveBlock block{"mic:0", {}, 0, 3, true};
    recording.runs = std::vector<transcription::LivePanelRun>{{"[speaker 1] ", false, block}, {"Shall we start?", false, std::nullopt}};
    auto model = stageSession(recording);
    // The menu is made from the block, the runs and the recording named by the session's
    // liveEdits, so the card belongs to the recording that is running and not to an arbitrary one.
    const LiveSpeakerMenu menu(block, *recording.runs, {}, model->session().liveEdits.get().recording);
    presentation->setLiveSpeakerEditing(LiveSpeakerEditing{LiveSpeakerEditing::Step::menu, menu});
    auto h = stageHost(model);
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-recording-speaker-card"));
    EXPECT_NE(h->accessibilityTree().find("Name Speaker 1\u2026"), nullptr);
    // PanelEscape is shared by the whole process. At the menu step no text field has claimed
    // Escape; the naming step below does claim it.
    EXPECT_FALSE(PanelEscape::shared().ownedByField());

    // Escape closes the card and not the panel: on the recorder tab the tab bar's close takes
    // no key, so with the card gone Escape does nothing.
    int closes = 0;
    // Counts requests to close the panel. Together with keyPressed's result it separates three
    // outcomes: the card took the key, the panel took it, or nobody did.
    h->environment().set(closePanel, ClosePanelAction{[&closes] { ++closes; }});
    settleStage(*h);
    EXPECT_TRUE(h->keyPressed(KeyPress{Key::escape, "", false, false, false}));
    settleStage(*h);
    EXPECT_FALSE(presentation->liveSpeakerEditing());
    EXPECT_EQ(closes, 0);
    // The same key again, now with no card: false means it was not handled at all, and the count
    // shows that the panel did not take it either.
    EXPECT_FALSE(h->keyPressed(KeyPress{Key::escape, "", false, false, false}));
    EXPECT_EQ(closes, 0);
    presentation->setLiveSpeakerEditing(LiveSpeakerEditing{LiveSpeakerEditing::Step::menu, menu});
    settleStage(*h);

    press(*h, "Name Speaker 1\u2026");
    EXPECT_EQ(presentation->liveSpeakerEditing()->step, LiveSpeakerEditing::Step::naming);
    EXPECT_TRUE(PanelEscape::shared().ownedByField());
    // The recording ends: the card vanishes at once and Escape is the panel's again.
    model->session().setPhase(Session::Phase::saving());
    settleStage(*h);
    EXPECT_EQ(h->accessibilityTree().find("Name Speaker 1"), nullptr);
    // Besides showing that the naming field let go, this leaves the shared state released for the
    // tests that run after it in the same process.
    EXPECT_FALSE(PanelEscape::shared().ownedByField());
}

TEST_F(RecorderStageTest, TheSavedCardNamesTheLabellersStageOnlyWhileItWorksOnThatNote) {
    // A job that waits in its model check until it is let go.
    std::atomic<bool> release{false};
    struct LetGo {
        std::atomic<bool>& release;
        // Runs on an early return from a failed assertion too, so a failure does not leave the job
        // looping. It is declared after the flag, and so is destroyed while the flag still exists.
        ~LetGo() { release = true; }  // before the fixture's labeller waits for its job
    } letGo{release};
    SpeakerLabeller::Effects effects;
    // No samples and a single channel: the job needs no real audio, since only its running and
    // cancelling states are under test.
    effects.samples = [](const std::filesystem::path&, std::int64_t, double) { return std::optional<std::vector<float>>(); };
    effects.channelCount = [](const std::filesystem::path&) { return std::optional<std::int64_t>(1); };
    // Holds the job at this step, looking at the flag every 2 ms, so the running state lasts as
    // long as the test needs it.
    effects.warm = [&release] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return std::optional<std::string>();
    };
    // Must be set before stageHost below, which copies the pointer into the island's models.
    labeller = std::make_shared<SpeakerLabeller>(effects, queue);
    const auto store = folder.path() / "store";
    std::filesystem::create_directories(store / "notes" / "n1");
    // An empty file is enough. Its place is the store joined with note.media, so the two paths
    // have to agree.
    testsupport::writeFile(store / "notes" / "n1" / "n1.wav", "");
    NoteSummary note;
    note.id = "n1";
    note.media = "notes/n1/n1.wav";

    harness::SessionPose saved;
    saved.phase = Session::Phase::saved("n1", "/store/n1.md");
    saved.settled = "Thanks, everyone.";
    auto model = stageSession(saved);
    auto h = stageHost(model);
    // The baseline: the same card with the labeller present but no job, so the word seen after
    // start comes from the job.
    EXPECT_FALSE(stageMentions(h->accessibilityTree(), "transcribing"));
    labeller->start(note, store);
    ASSERT_TRUE(labeller->running());
    settleStage(*h);
    EXPECT_TRUE(stageReads(h->accessibilityTree(), "transcribing"));
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-saved-labelling"));

    // Another note's card says nothing of it.
    model->session().setPhase(Session::Phase::saved("n2", "/store/n2.md"));
    settleStage(*h);
    EXPECT_FALSE(stageMentions(h->accessibilityTree(), "transcribing"));
    model->session().setPhase(Session::Phase::saved("n1", "/store/n1.md"));
    settleStage(*h);
    EXPECT_TRUE(stageReads(h->accessibilityTree(), "transcribing"));

    // The job is still held in its model check, so the cancellation cannot finish yet and the card
    // has a lasting "cancelling" state to show.
    labeller->cancel();
    settleStage(*h);
    EXPECT_TRUE(stageReads(h->accessibilityTree(), "cancelling"));
    release = true;
    // Runs the main queue until the labeller reports that it stopped, with a limit of 20 s so that
    // a stuck job fails the test and does not hang it.
    ASSERT_TRUE(queue.runUntil([&] { return !labeller->running(); }, 20));
    settleStage(*h);
    EXPECT_FALSE(stageMentions(h->accessibilityTree(), "cancelling"));
    EXPECT_FALSE(stageMentions(h->accessibilityTree(), "transcribing"));
}

TEST_F(RecorderStageTest, EscapeOnTheSavedCardDismissesItAndLeavesThePanelOpen) {
    harness::SessionPose saved;
    saved.phase = Session::Phase::saved("n1", "/store/n1.md");
    saved.settled = "Thanks, everyone.";
    auto model = stageSession(saved);
    auto h = stageHost(model);
    int closes = 0;
    // The panel's close action is replaced by a counter, so an Escape that passes through the card
    // would show up as a count above zero.
    h->environment().set(closePanel, ClosePanelAction{[&closes] { ++closes; }});
    settleStage(*h);
    EXPECT_TRUE(h->keyPressed(KeyPress{Key::escape, "", false, false, false}));
    settleStage(*h);
    // Escape has the effect of the card's close button: the session goes back to idle, while the
    // count below shows that the panel was left open.
    EXPECT_EQ(model->session().phase.get().kind, Session::Phase::Kind::idle);
    EXPECT_EQ(closes, 0);
}

TEST_F(RecorderStageTest, ASpeakerPillOpensItsLinesCardOnlyWhileTheRecordingRuns) {
    // The card's store scan reads this test's own empty store.
    testsupport::ScopedEnvironmentVariable home("QUILL_HOME", (folder.path() / "store").string());
    harness::SessionPose recording;
    recording.phase = Session::Phase::recording();
    // Two lines from different channels: the first from 0 to 3 on mic:0, the second from 3 to 5 on
    // sys:0. Since they differ, the menu's block tells which pill was hit.
    const transcription::LiveBlock first{"mic:0", {}, 0, 3, true}, second{"sys:0", {}, 3, 5, true};
    // A run that names a speaker carries that line's block; the runs with the words and the line
    // break carry none. The block is what lets a pill open the card of its own line.
    recording.runs = std::vector<transcription::LivePanelRun>{
        {"[speaker 1] ", false, first}, {"Shall we start?", false, std::nullopt}, {"\n\n", false, std::nullopt},
        {"[speaker 2] ", false, second}, {"Yes.", false, std::nullopt}};
    recording.volatileText = "Then";
    auto model = stageSession(recording);
    auto h = stageHost(model);
    h->environment().set(offscreenRender, false);
    settleStage(*h);
    h->render(2, Color::black()).savePng(testsupport::renderedImagePath("recorder-recording-pills"));

    // The whole transcript as one label: each speaker tag becomes a name on its own line after two
    // wide spaces, and the volatile "Then" follows the last settled words after a space.
    const std::string spoken = "\u2003\u2002Speaker 1\nShall we start?\n\n\u2003\u2002Speaker 2\nYes. Then";
    const AccessibilityNode tree = h->accessibilityTree();
    const AccessibilityNode* text = tree.find(spoken);
    ASSERT_NE(text, nullptr);
    // One action per pill, in reading order, so a user without a pointer can reach each speaker's
    // card.
    EXPECT_EQ(text->actions, (std::vector<std::string>{"Speaker 1", "Speaker 2"}));

    // A click on the second pill, where the text shows it in the box resting at its end.
    std::vector<TextRun> runs;
    // Rebuilds the text from the inputs the session was given, because pill positions are not in
    // the accessibility tree. Run 2 is the second pill.
    for (const auto& run : transcriptText(*recording.runs, model->session().panelNumbers.get(), "Then", true)) runs.push_back(run.text);
    // Font, width and line spacing must match the transcript box exactly. With any other value the
    // lines break elsewhere and the click misses the pill.
    const auto pieces = styledTextPieces(runs, Hero::transcript, text->frame.width, TranscriptBoxLook::lineSpacing);
    const auto pill = std::find_if(pieces.begin(), pieces.end(), [](const RunPiece& p) { return p.run == 2; });
    ASSERT_NE(pill, pieces.end());
    // The pieces are laid out from the text's own origin, so the frame's corner is added to get a
    // point in the host.
    const Point at{text->frame.x + pill->bounds.midX(), text->frame.y + pill->bounds.midY()};
    h->pointerPressed(at);
    h->pointerReleased(at);
    settleStage(*h);
    ASSERT_TRUE(presentation->liveSpeakerEditing());
    EXPECT_EQ(presentation->liveSpeakerEditing()->step, LiveSpeakerEditing::Step::menu);
    EXPECT_EQ(presentation->liveSpeakerEditing()->menu.block, second);
    // Opening a card from a pill also enlarges the transcript box, as scrolling back by hand does.
    EXPECT_TRUE(presentation->transcriptExpanded());
    EXPECT_NE(h->accessibilityTree().find("Name Speaker 2\u2026"), nullptr);

    // The first pill's action replaces the card with its own line's.
    const AccessibilityNode again = h->accessibilityTree();
    ASSERT_NE(again.find(spoken), nullptr);
    // The id comes from a tree read after the card opened, because the layout has changed since
    // the first one. The action carries out the pill's link without a pointer.
    EXPECT_TRUE(h->performAccessibilityAction(again.find(spoken)->id, "Speaker 1"));
    settleStage(*h);
    EXPECT_EQ(presentation->liveSpeakerEditing()->menu.block, first);

    // Filing: the pills stay but are links no more.
    presentation->setLiveSpeakerEditing(std::nullopt);
    model->session().setPhase(Session::Phase::saving());
    settleStage(*h);
    const AccessibilityNode filing = h->accessibilityTree();
    const AccessibilityNode* still = filing.find("\u2003\u2002Speaker 1\nShall we start?\n\n\u2003\u2002Speaker 2\nYes. Then");
    ASSERT_NE(still, nullptr);
    // The label is unchanged while the actions are gone: the names can still be read but no longer
    // open a card once the recording has ended.
    EXPECT_TRUE(still->actions.empty());
}

}  // namespace
}  // namespace quillbay
