// The notch panel's controller on a simulated notched screen, with a manual clock, a
// scripted pointer, a stand-in window and a library that records what it is asked.

#include "quillbay/shell/dudid-window-controller.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/panel-window.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/panel/stand-in-panel.hpp"
#include "support/scheduler-frame-clock.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using platform::ui::Point;
using platform::ui::Rect;
using Mode = Presentation::Mode;
using PhaseKind = Session::Phase::Kind;

// The panel's clock is the manual scheduler's.
using testsupport::SchedulerFrameClock;
using testsupport::schedulerSeconds;

using testsupport::StandInPanel;
using testsupport::StandInPanelState;

// Stands in for the notes library: each call becomes one line of text and has no other effect, so
// a test can compare both the calls and their order with a list. The age is cut to a whole number,
// so 5.0 is written as "refreshIfStale 5".
class RecordingLibrary final : public PanelLibrary {
public:
    void showIndex() override { calls.push_back("showIndex"); }
    void refreshIfStale(double maxAge) override { calls.push_back("refreshIfStale " + std::to_string(static_cast<int>(maxAge))); }
    void stopPlayer() override { calls.push_back("stopPlayer"); }
    void startIngest(bool quiet) override { calls.push_back(quiet ? "startIngest quiet" : "startIngest"); }
    void report(const std::string& label, const std::string& message) override { calls.push_back(label + ": " + message); }
    std::vector<std::string> calls;
};

// Holds a controller and a session together with everything they reach outside themselves. The
// effects read the fixture's fields through this when they are called, so a test that changes
// pointer, notice or screenPresent is heard at the next poll or callback. Time moves only when the
// scheduler is advanced, and posted work runs only when the queue is run, which makes each delay
// below exact to the step.
class DudidWindowControllerTest : public ::testing::Test {
public:
    // The preset is static and shared by all tests in the process, so it is set again before each
    // one; frames and transition tunings are compared against it.
    void SetUp() override { Motion::preset = Motion::Preset::bouncy; }

    // Makes a new session and controller but keeps the clock, defaults, folder, library calls and
    // trace lines, so a test that builds repeatedly clears what it wants to count afresh. Without
    // a controller.reset() before the call, the old controller is destroyed only at the last
    // assignment, after the new one has been constructed.
    void build(bool screen = true) {
        window = StandInPanelState{};  // a new window each time
        DudidWindowControllerEffects effects;
        effects.queue = &queue;
        effects.scheduler = scheduler;
        effects.defaults = defaults;
        effects.main = MainThread::of(queue);
        // The clock is captured as a shared pointer of its own, and it is the same one that drives
        // the timers, so measured times and due times agree.
        effects.now = [s = scheduler] { return schedulerSeconds(*s); };
        // Asked anew at each call, so a test can take the screen away or bring one back between
        // two calls.
        effects.preferredScreen = [this]() -> std::optional<platform::ui::Screen> {
            if (!screenPresent) return std::nullopt;
            return DudidGeometry::preferredScreen(screens);
        };
        // This only ever lowers the flag: a later build() with the default argument does not bring
        // the screen back, the test has to set screenPresent itself.
        if (!screen) screenPresent = false;
        effects.pointerLocation = [this] { return pointer; };
        effects.makePanel = [this](platform::ui::View content) {
            return std::make_unique<StandInPanel>(std::move(content), scheduler, window);
        };
        // Activation has to mark the window active as well, because a window with
        // becomesKeyOnlyWhenActive set takes the key only then.
        effects.activateApplication = [this] {
            ++activations;
            window.active = true;
        };
        effects.tracing = tracing;
        // The message comes as a function and is turned into text here, at the moment of the
        // trace, so the values in it are those of that moment.
        effects.trace = [this](const std::function<std::string()>& message) { lines.push_back(message()); };
        // The session below gets the same folder, so dropped files end up in store/inbox under the
        // test's temporary folder.
        effects.resolveStore = [this] { return QuillStore{folder / "store", false}; };
        effects.panelNotice = [this](const Session&) { return notice; };
        effects.updateFeedConfigured = [] { return true; };
        // Keeps the controller's callback so that a test can announce a change of the notice
        // itself; setting the notice field alone tells the controller nothing.
        effects.observeNotice = [this](std::function<void()> changed) { noticeChanged = std::move(changed); };
        // Copied at this point, so a test must set prepareOpening before build(); left empty, a
        // hover opens the panel without waiting.
        effects.prepareOpening = prepareOpening;
        // The callback is kept so that tests send commands by calling commands("expand") directly.
        // The returned pointer only has to be non-null to stand for a running listener.
        effects.listenForCommands = [this](std::function<void(std::string)> command) -> std::shared_ptr<void> {
            commands = std::move(command);
            return std::make_shared<int>(0);
        };
        // The last argument 0 keeps a platform that the environment already names; otherwise Qt
        // runs offscreen, so the glow window needs no display.
        if (withGlow) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
            // Unlike the panel, the glow is the real DudidGlowWindow, given the fixture's queue
            // and clock and with reduced motion fixed to off, so the desktop's own setting cannot
            // change the result.
            effects.makeGlow = [this](bool hasDudid, DudidPanel& behind) {
                DudidGlowWindow::Effects glow;
                glow.queue = &queue;
                glow.scheduler = scheduler;
                glow.reduceMotion = [] { return false; };
                return std::make_unique<DudidGlowWindow>(hasDudid, behind, std::move(glow));
            };
        }
        // The session shares the controller's queue, clock and defaults, so a phase set by a test
        // reaches the controller's observers when that one queue runs.
        SessionEffects sessionEffects;
        sessionEffects.mainQueue = &queue;
        sessionEffects.scheduler = scheduler;
        sessionEffects.defaults = defaults;
        sessionEffects.store = QuillStore{folder / "store", false};
        // With the models never ready, the "record" command cannot start a recording; tests that
        // need a recording set the phase by hand.
        sessionEffects.modelsReady = [] { return false; };
        session = std::make_shared<SessionModel>(Session::make(std::move(sessionEffects)));
        controller = std::make_unique<DudidWindowController>(session, library, std::move(effects));
    }

    // Moves the clock in 10 ms steps, running what falls due.
    void advance(double seconds) {
        // Work posted before the call runs first, at the present time, and not 10 ms late.
        queue.runPending();
        // The small margin absorbs the rounding of repeated 0.01 additions, which could otherwise
        // add a tiny extra step. A length that is no multiple ends with a shorter step: 0.025 runs
        // as 0.01, 0.01 and 0.005. Small steps also matter to the stall trace, which reports a
        // single jump of 40 ms as a blocked main thread.
        for (double t = 0; t < seconds - 1e-9; t += 0.01) {
            scheduler->advance(platform::Scheduler::seconds(std::min(0.01, seconds - t)));
            // Runs until the queue is empty, since a callback may post further work that belongs
            // to the same moment.
            while (queue.runPending() > 0) {
            }
        }
    }

    // Matches whole lines only; traced() takes a beginning, for lines whose end varies.
    std::size_t count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
    bool traced(const std::string& prefix) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

    Presentation& presentation() { return controller->presentation(); }
    Session& recordingSession() { return session->session(); }
    // These are screen points with y growing upward: the housing lies near the top edge, and the
    // open body reaches down to 800, where the closed one does not.
    Point onHousing() const { return {757, 975}; }
    Point inOpenBody() const { return {757, 800}; }
    Point farAway() const { return {100, 300}; }

    testsupport::TemporaryFolder folder;
    platform::MainQueue queue;
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::vector<platform::ui::Screen> screens = platform::ui::notchedLaptopScreens();
    bool screenPresent = true;
    bool withGlow = false;
    // Has to be set before build(), which passes a copy on to the controller.
    std::function<void(std::function<void()>)> prepareOpening;
    Point pointer{100, 300};
    StandInPanelState window;
    int activations = 0;
    bool tracing = true;
    std::vector<std::string> lines;
    std::function<void(std::string)> commands;
    updates::PanelNotice notice = updates::PanelNotice::silent();
    std::function<void()> noticeChanged;
    RecordingLibrary library;
    std::shared_ptr<SessionModel> session;
    // Declared last so that it is destroyed first: its effects refer to the queue, the window, the
    // library and the other fields above, which must still exist while it goes.
    std::unique_ptr<DudidWindowController> controller;
};

TEST_F(DudidWindowControllerTest, StartsCollapsedAtTheHousingWithItsDiagnostics) {
    build();
    const DudidGeometry& g = controller->geometry();
    ASSERT_TRUE(g.hasDudid());
    EXPECT_EQ(window.frame, PanelFrames::windowFrame(g, Motion::preset));
    EXPECT_TRUE(window.visible);
    EXPECT_FALSE(presentation().expanded());
    EXPECT_TRUE(presentation().hasDudid());
    EXPECT_EQ(presentation().dudidHeight(), g.dudidRect->height);
    EXPECT_EQ(presentation().dudidHalfWidth(), g.dudidRect->width / 2);
    EXPECT_EQ(presentation().bodySize(), g.collapsedBody(false).size());
    EXPECT_FALSE(presentation().transition());
    // A closed panel polls the pointer every 0.1 s and an open one every 0.05 s; the waits in the
    // tests below are chosen around these two periods.
    EXPECT_EQ(controller->pointerWatchPeriod(), 0.1);
    EXPECT_EQ(lines.front(), "motion preset bouncy");
    // Clicks are taken only on the collapsed body.
    ASSERT_TRUE(window.inputRegion);
    EXPECT_EQ(window.inputRegion->size(), g.collapsedBody(false).size());

    // The diagnostics are compared with the geometry and the window, not with fixed coordinates,
    // so they must describe the state the controller really applied.
    const platform::JsonValue d = controller->diagnostics();
    EXPECT_EQ(d.at("screen").asString(), g.screenName);
    EXPECT_TRUE(d.at("has_dudid").asBool());
    EXPECT_EQ(d.at("panel_collection_behavior").asInt64(), 337);
    EXPECT_EQ(d.at("panel_level").asInt64(), platform::ui::PanelWindow::floatingLevel);
    EXPECT_TRUE(d.at("panel_visible").asBool());
    EXPECT_TRUE(d.at("panel_style_nonactivating").asBool());
    EXPECT_FALSE(d.at("expanded").asBool());
    EXPECT_EQ(d.at("mode").asString(), "recorder");
    EXPECT_EQ(d.at("motion_preset").asString(), "bouncy");
    EXPECT_TRUE(d.at("show_the_dudid").asBool());
    EXPECT_FALSE(d.at("stealth_mode").asBool());
    EXPECT_FALSE(d.at("dudid_hover_seen").asBool());
    EXPECT_EQ(d.find("glow"), nullptr);
    // The body rectangle sits at the housing, centred, top edge flush with the screen's.
    const Rect body = g.collapsedBody(false);
    EXPECT_DOUBLE_EQ(d.at("body_rect").at("w").asDouble(), body.width);
    EXPECT_DOUBLE_EQ(d.at("body_rect").at("y").asDouble() + d.at("body_rect").at("h").asDouble(), window.frame.maxY());
    EXPECT_DOUBLE_EQ(d.at("body_rect").at("x").asDouble() + body.width / 2, body.midX());
}

TEST_F(DudidWindowControllerTest, WithoutAScreenItStillBuildsOnTheFallbackGeometry) {
    build(false);
    const platform::JsonValue d = controller->diagnostics();
    // Without a screen the geometry is a fallback with its own name, reason and menu bar height,
    // so the controller can always be built and reported on.
    EXPECT_EQ(d.at("screen").asString(), "none");
    EXPECT_FALSE(d.at("has_dudid").asBool());
    EXPECT_EQ(d.at("fallback_reason").asString(), "no NSScreen at all");
    EXPECT_EQ(d.at("menu_bar_height").asDouble(), 24);
    // Screens that change and still give none keep the old geometry; one that comes is taken.
    controller->screensChanged();
    EXPECT_EQ(controller->geometry().screenName, "none");
    screenPresent = true;
    controller->screensChanged();
    EXPECT_TRUE(controller->geometry().hasDudid());
    EXPECT_EQ(window.frame, PanelFrames::windowFrame(controller->geometry(), Motion::preset));
    EXPECT_TRUE(presentation().hasDudid());
}

TEST_F(DudidWindowControllerTest, ARepeatedExpandChangesNothing) {
    build();
    controller->expand(false);
    EXPECT_EQ(count("setExpanded false"), 0u);
    controller->expand(true);
    ASSERT_TRUE(presentation().transition());
    const double start = presentation().transition()->start;
    // Time has to pass before the second expand(true); at the same instant a restarted transition
    // would have the same start and could not be told from the first.
    advance(0.1);
    controller->expand(true);
    EXPECT_EQ(count("setExpanded true"), 1u);
    EXPECT_EQ(presentation().transition()->start, start);
    EXPECT_TRUE(presentation().expanded());
    EXPECT_TRUE(presentation().surfaceShown());
    EXPECT_EQ(controller->pointerWatchPeriod(), 0.05);
}

TEST_F(DudidWindowControllerTest, ClosingTheLibraryOfAClosedPanelBeforeOpeningItStartsOneTransition) {
    // The application opens the panel on the recorder this way.
    build();
    // Set on the presentation directly, past the controller, so neither a transition nor a library
    // call comes from the preparation.
    presentation().setMode(Mode::library);  // left on the library while closed
    ASSERT_FALSE(presentation().expanded());
    ASSERT_FALSE(presentation().transition());
    std::vector<double> starts;
    // The subscriber runs at each change of the presentation and notes a start only when it
    // differs from the last one noted, so several changes within one transition count once.
    const long token = presentation().subscribe([&] {
        if (const auto& t = presentation().transition(); t && (starts.empty() || starts.back() != t->start)) starts.push_back(t->start);
    });
    // The counter tells a window whose frame was left alone from one that was given the same frame
    // again.
    const int framesBefore = window.framesSet;
    library.calls.clear();
    controller->setLibrary(false);
    EXPECT_EQ(presentation().mode(), Mode::recorder);
    EXPECT_FALSE(presentation().transition());
    EXPECT_EQ(window.framesSet, framesBefore);
    EXPECT_EQ(library.calls, std::vector<std::string>{"stopPlayer"});
    controller->expand(true);
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_TRUE(presentation().expanded());
    EXPECT_EQ(presentation().mode(), Mode::recorder);
    // The subscriber refers to the local vector, so it has to be removed before the test body ends
    // and the vector with it.
    presentation().unsubscribe(token);

    // Open, it still folds with its collapse.
    pointer = inOpenBody();  // kept open by the pointer until then
    advance(2);
    ASSERT_TRUE(presentation().expanded());
    controller->setLibrary(false);
    ASSERT_TRUE(presentation().transition());
    EXPECT_FALSE(presentation().expanded());
}

TEST_F(DudidWindowControllerTest, OnlyTheLastOfTwoFrameUpdatesSettlesAndTheContentNeverShrinks) {
    build();
    // The pointer rests on the body throughout, otherwise the pointer watch would collapse the
    // panel and replace the transitions under test.
    pointer = inOpenBody();
    controller->expand(true);
    const Motion::Transition first = *presentation().transition();
    const platform::ui::Size openContent = presentation().contentSize();
    // Halfway through, the drawn shape is neither the closed nor the open one, so the second
    // transition can only match it by starting from the drawn silhouette.
    advance(first.duration / 2);
    controller->switchMode(Mode::settings);  // a smaller open body, at rest after the first would be
    const Motion::Transition second = *presentation().transition();
    ASSERT_NE(second.start, first.start);
    // Ensures a stretch of time after the first transition's end in which the second still runs;
    // the checks in between would prove nothing without it.
    ASSERT_GT(second.start + second.duration, first.start + first.duration + 0.05);
    // The second starts where the first was drawn, carrying its motion.
    EXPECT_EQ(second.from, first.silhouette(second.start));
    EXPECT_GE(presentation().contentSize().height, openContent.height);

    // Advances to 0.02 s after the first transition's planned end, when its settle timer has come
    // due. The second must still be in place and the content must not have shrunk to the smaller
    // body yet.
    advance(first.start + first.duration - schedulerSeconds(*scheduler) + 0.02);
    ASSERT_TRUE(presentation().transition());
    EXPECT_EQ(presentation().transition()->start, second.start);
    EXPECT_GE(presentation().contentSize().height, openContent.height);

    advance(second.start + second.duration - schedulerSeconds(*scheduler) + 0.02);
    EXPECT_FALSE(presentation().transition());
    EXPECT_EQ(presentation().contentSize(), presentation().bodySize());
    // The panel takes clicks on the settled open body alone.
    EXPECT_EQ(window.inputRegion->size(), presentation().bodySize());

    // A settle timer for a transition that is no longer the presentation's does nothing.
    const platform::ui::Size before = presentation().contentSize();
    // Hands in the finished first transition with an absurd 1 by 1 size: had it been accepted, the
    // content size would show it.
    controller->settle(first, {1, 1});
    EXPECT_EQ(presentation().contentSize(), before);
}

TEST_F(DudidWindowControllerTest, SwitchingTabsFollowsTheTable) {
    struct Case {
        bool open;
        Mode from;
        Mode to;
        std::vector<std::string> libraryCalls;
        bool frameUpdate;
        std::vector<std::string> traced;
    };
    // Each row gives the library calls, whether a transition starts, and the trace lines. Choosing
    // the library again only returns to its list, going to the recorder stops the player, and the
    // other changes ask for a refresh when older than 5 s. From a closed panel a switch is traced
    // as the opening alone, with no setMode line.
    const Case cases[] = {
        {true, Mode::recorder, Mode::library, {"showIndex", "refreshIfStale 5"}, true, {"setMode library"}},
        {true, Mode::library, Mode::library, {"showIndex"}, false, {}},
        {true, Mode::recorder, Mode::recorder, {}, false, {}},
        {true, Mode::settings, Mode::recorder, {"stopPlayer"}, true, {"setMode recorder"}},
        {true, Mode::recorder, Mode::vocabulary, {"refreshIfStale 5"}, true, {"setMode vocabulary"}},
        {true, Mode::library, Mode::settings, {"refreshIfStale 5"}, true, {"setMode settings"}},
        {false, Mode::recorder, Mode::settings, {"refreshIfStale 5"}, true, {"setExpanded true"}},
        {false, Mode::recorder, Mode::library, {"showIndex", "refreshIfStale 5"}, true, {"setExpanded true"}},
        {false, Mode::recorder, Mode::recorder, {}, true, {"setExpanded true"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.open ? "open " : "closed ") + std::to_string(int(c.from)) + " -> " + std::to_string(int(c.to)));
        controller.reset();
        lines.clear();
        pointer = inOpenBody();
        build();
        if (c.open) {
            controller->expand(true);
            // A new controller stands on the recorder, so only another starting tab has to be
            // chosen. The two seconds after it let the transitions settle, so that one found later
            // comes from the switch under test.
            if (c.from != Mode::recorder) controller->switchMode(c.from);
            advance(2);
        }
        // Drops what the preparation wrote, so the comparisons see only the calls and lines of the
        // one switchMode that follows.
        lines.clear();
        library.calls.clear();
        controller->switchMode(c.to);
        EXPECT_EQ(library.calls, c.libraryCalls);
        EXPECT_EQ(presentation().mode(), c.to);
        EXPECT_TRUE(presentation().expanded());
        EXPECT_EQ(presentation().transition().has_value(), c.frameUpdate);
        if (c.frameUpdate) {
            // A closed panel opens with a reveal from its closed body; an open one resizes.
            EXPECT_EQ(presentation().transition()->tuning, Motion::tuning(Motion::preset, c.open ? Motion::Kind::resize
                                                                                              : Motion::Kind::reveal));
        }
        EXPECT_EQ(lines, c.traced);
    }
}

TEST_F(DudidWindowControllerTest, SwitchingToTheRecorderAndClosingGiveTheKeyBack) {
    build();
    // The panel is closed here, so this call opens it as well as choosing the tab.
    controller->switchMode(Mode::settings);
    controller->beginTyping();
    EXPECT_TRUE(controller->tookKey());
    EXPECT_TRUE(window.key);
    controller->switchMode(Mode::recorder);
    EXPECT_FALSE(window.key);
    EXPECT_FALSE(controller->tookKey());
    EXPECT_TRUE(window.visible);  // ordered out and at once in again

    // Closing while a speaker's name is typed clears the card and gives the key back; from the
    // menu step the card goes and the key stays where it is.
    struct Case {
        LiveSpeakerEditing::Step step;
        bool keyAfter;
    };
    // The two steps with a name to type give the key back when the panel closes; the two menu
    // steps only lose their card.
    for (const Case& c : {Case{LiveSpeakerEditing::Step::naming, false}, Case{LiveSpeakerEditing::Step::newSpeaker, false},
                          Case{LiveSpeakerEditing::Step::menu, true}, Case{LiveSpeakerEditing::Step::moving, true}}) {
        SCOPED_TRACE(static_cast<int>(c.step));
        controller->expand(true);
        // Typing begins in each round so that the window holds the key before the collapse;
        // otherwise "key kept" could not be told from "key never taken".
        controller->beginTyping();
        presentation().setLiveSpeakerEditing(LiveSpeakerEditing{c.step, LiveSpeakerMenu({}, {}, {}, 1)});
        controller->expand(false);
        EXPECT_FALSE(presentation().liveSpeakerEditing());
        EXPECT_EQ(window.key, c.keyAfter);
        // The menu steps end with the key still held, so it is taken away by hand before the next
        // round.
        window.key = false;
    }

    // The panel actions reach this controller.
    controller->expand(true);
    controller->beginTyping();
    PanelActions::closePanel();
    EXPECT_FALSE(presentation().expanded());
    EXPECT_FALSE(window.key);
    // One call does three things: it keeps the person's id for the tab to pick up, switches to the
    // vocabulary and opens the closed panel.
    PanelActions::reviewPerson("person-7");
    EXPECT_EQ(presentation().pendingPersonID(), "person-7");
    EXPECT_EQ(presentation().mode(), Mode::vocabulary);
    EXPECT_TRUE(presentation().expanded());
    EXPECT_TRUE(controller->hoverFlag().seen());
}

TEST_F(DudidWindowControllerTest, TypingInAnotherApplicationsTimeActivatesThisOneOnce) {
    build();
    // The first attempt to take the key fails in this state, so beginTyping has to activate the
    // application to get it.
    window.becomesKeyOnlyWhenActive = true;
    window.active = false;
    controller->beginTyping();
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(controller->tookKey());
    EXPECT_TRUE(controller->diagnostics().at("took_key_for_typing").asBool());
    PanelActions::endTyping();
    EXPECT_FALSE(controller->tookKey());
    EXPECT_FALSE(window.key);
}

TEST_F(DudidWindowControllerTest, LeavingTheOpenBodyCollapsesItAfterThePhasesGrace) {
    struct Case {
        PhaseKind phase;
        double grace;
    };
    // While recording the panel folds almost at once, after 0.05 s, and in the other two phases
    // after 0.45 s.
    for (const Case& c : {Case{PhaseKind::recording, 0.05}, Case{PhaseKind::idle, 0.45}, Case{PhaseKind::saved, 0.45}}) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        controller.reset();
        lines.clear();
        // Finding the notch is remembered in the defaults, so reusing them would suppress the
        // "dudid found" line that each round expects exactly once.
        defaults = platform::UserDefaults::volatileDomain();  // the notch is not found yet
        build();
        Session::Phase phase;
        phase.kind = c.phase;
        recordingSession().setPhase(phase);
        pointer = inOpenBody();
        controller->expand(true);
        advance(2);
        EXPECT_TRUE(presentation().expanded());
        EXPECT_TRUE(controller->hoverFlag().seen());
        EXPECT_EQ(count("dudid found (the pointer on the open panel)"), 1u);

        pointer = farAway();
        advance(0.05);  // the first poll off the body starts the count
        ASSERT_TRUE(controller->pointerLeftAt());
        const double leftAt = *controller->pointerLeftAt();
        // Stops just short of the grace: for 0.45 this moves 0.39 s. For 0.05 the result is below
        // zero, so the clock does not move at all and the check is made right after the first
        // poll.
        advance(c.grace - 0.06);
        EXPECT_TRUE(presentation().expanded()) << "collapsed before the grace";
        advance(0.06);
        EXPECT_FALSE(presentation().expanded());
        // The collapse may come later than the grace, because it waits for a poll, but not
        // earlier; the tolerance only covers rounding.
        EXPECT_GE(schedulerSeconds(*scheduler) - leftAt, c.grace - 1e-6);
        EXPECT_EQ(count("collapsing: pointer off the body at (100,300)"), 1u);
        EXPECT_EQ(controller->pointerWatchPeriod(), 0.1);

        // Coming back within the grace starts it afresh.
        controller->expand(true);
        advance(0.05);
        // Two absences of 0.6 of the grace follow, with a return between them. Together they make
        // 1.2 times the grace, so the panel would fold if the first were still counted; with 0.45
        // each is 0.27 s, which alone is too short.
        advance(c.grace * 0.6);
        pointer = inOpenBody();
        advance(0.05);
        EXPECT_FALSE(controller->pointerLeftAt());
        pointer = farAway();
        advance(c.grace * 0.6);
        // The right side is true for both graces, 0.03 against 0.05 and 0.27 against 0.45, so the
        // panel has to be open still.
        EXPECT_EQ(presentation().expanded(), c.grace * 0.6 + 1e-9 < c.grace);
    }
}

TEST_F(DudidWindowControllerTest, EveryHoldKeepsTheOpenPanelAndIsTracedOnlyOverACountdown) {
    struct Case {
        std::string description;
        std::function<void(DudidWindowControllerTest&)> hold;
        std::function<void(DudidWindowControllerTest&)> release;
    };
    const auto phaseHold = [](PhaseKind kind) {
        return [kind](DudidWindowControllerTest& t) {
            Session::Phase phase;
            phase.kind = kind;
            t.recordingSession().setPhase(phase);
        };
    };
    const Case cases[] = {
        {"trace hold", [](DudidWindowControllerTest& t) { t.commands("hold"); },
         [](DudidWindowControllerTest& t) { t.commands("release"); }},
        {"a text field is being edited",
         [](DudidWindowControllerTest& t) {
             // The hold needs a field that is really being edited, so typing is begun and the
             // window is told that it has an edited field.
             t.controller->beginTyping();
             t.window.editing = true;
         },
         [](DudidWindowControllerTest& t) { t.window.editing = false; }},
        {"a menu of the panel is open", [](DudidWindowControllerTest& t) { t.window.menu = true; },
         [](DudidWindowControllerTest& t) { t.window.menu = false; }},
        {"busy (requesting)", phaseHold(PhaseKind::requesting), phaseHold(PhaseKind::idle)},
        {"failed", phaseHold(PhaseKind::failed), phaseHold(PhaseKind::idle)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        controller.reset();
        lines.clear();
        build();
        pointer = inOpenBody();
        controller->expand(true);
        advance(2);
        pointer = farAway();
        // At 0.2 s the count has started but the idle grace of 0.45 s is not over, so the hold
        // arrives in the middle of it.
        advance(0.2);  // a countdown runs
        ASSERT_TRUE(controller->pointerLeftAt());
        c.hold(*this);
        // Three seconds are far beyond the grace and span many polls: the panel must stay, the
        // hold must be traced once and not at each poll, and the count must be dropped instead of
        // paused.
        advance(3);
        EXPECT_TRUE(presentation().expanded());
        EXPECT_EQ(count("pointer watch held open: " + c.description), 1u);
        EXPECT_FALSE(controller->pointerLeftAt());
        // Released, the next poll starts the grace and the panel closes after it.
        c.release(*this);
        // The count begins at the first poll, at most 0.05 s after the release, and then needs
        // 0.45 s. At 0.4 s it cannot be over; at 0.6 s it is, even with one more poll to notice
        // it.
        advance(0.4);
        EXPECT_TRUE(presentation().expanded());
        advance(0.2);
        EXPECT_FALSE(presentation().expanded());
    }
    // The precedence of the reasons.
    using P = PanelHold::Phase;
    // The first flag is the edited text field and the second the trace hold. The trace hold wins
    // over the text field, which wins over the phase; of the phases, only requesting and failed
    // hold the panel by themselves.
    EXPECT_EQ(PanelHold::reason(P::requesting, true, true)->description(), "trace hold");
    EXPECT_EQ(PanelHold::reason(P::failed, true, false)->description(), "a text field is being edited");
    EXPECT_EQ(PanelHold::reason(P::requesting, false, false)->description(), "busy (requesting)");
    EXPECT_EQ(PanelHold::reason(P::failed, false, false)->description(), "failed");
    for (P phase : {P::idle, P::recording, P::saving, P::saved}) EXPECT_FALSE(PanelHold::reason(phase, false, false));
}

TEST_F(DudidWindowControllerTest, TheHousingOpensThePanelOncePerArrival) {
    // The pointer is placed before build(), so the first poll already finds it on the housing. The
    // gate opens only after it has seen the pointer elsewhere.
    pointer = onHousing();
    build();
    advance(0.5);
    EXPECT_FALSE(presentation().expanded()) << "a pointer resting there at launch does not open it";
    pointer = farAway();
    // One closed poll period, long enough for the watch to see the pointer away; moving it off and
    // back between two polls would go unnoticed.
    advance(0.1);
    pointer = onHousing();
    advance(0.1);
    ASSERT_TRUE(presentation().expanded());
    EXPECT_EQ(count("hover in at (757,975) \u2014 opening"), 1u);
    EXPECT_EQ(count("dudid found (hover)"), 1u);
    EXPECT_FALSE(traced("dudid found (the panel was opened)")) << "only the first reason is written";
    EXPECT_TRUE(controller->hoverFlag().seen());
    // The flag is also written to the defaults, so that a later controller on the same defaults
    // knows the notch was found.
    EXPECT_TRUE(defaults->boolean(DudidHoverFlag::key).value_or(false));

    // Closed under the pointer, it stays closed until the pointer left and came back.
    controller->expand(false);
    // Opening used up the gate, and the collapse does not arm it again. Otherwise a pointer still
    // on the housing would reopen the panel at the next poll.
    EXPECT_FALSE(controller->hoverGate().armed);
    advance(1);
    EXPECT_FALSE(presentation().expanded());
    pointer = farAway();
    advance(0.1);
    EXPECT_TRUE(controller->hoverGate().armed);
    pointer = onHousing();
    advance(0.1);
    EXPECT_TRUE(presentation().expanded());

    // The island's hover report goes through the same gate, only while closed.
    controller->expand(false);
    pointer = farAway();
    // Reporting "off" first arms the gate and "on" then opens the panel at once, with no poll in
    // between, since the clock does not move here.
    controller->offerHousing(false);
    pointer = onHousing();
    controller->offerHousing(true);
    EXPECT_TRUE(presentation().expanded());

    // The gate itself.
    HoverOpenGate gate;
    // Unarmed, the gate ignores an arrival. A report of "off" arms it without opening, the next
    // "on" returns true once and disarms it, and staying on returns false.
    EXPECT_FALSE(gate.pointer(true));
    EXPECT_FALSE(gate.pointer(false));
    EXPECT_TRUE(gate.armed);
    EXPECT_TRUE(gate.pointer(true));
    EXPECT_FALSE(gate.armed);
    EXPECT_FALSE(gate.pointer(true));
}

TEST_F(DudidWindowControllerTest, TheFirstHoverOpenWaitsForItsTextToBeReadied) {
    std::vector<std::function<void()>> asked;
    // The callback is kept and not run, so the test decides when the text counts as ready.
    prepareOpening = [&](std::function<void()> ready) { asked.push_back(std::move(ready)); };
    build();
    advance(0.1);
    pointer = onHousing();
    advance(0.1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(presentation().expanded()) << "not before its text is ready";
    pointer = farAway();
    advance(0.1);
    pointer = onHousing();
    advance(0.1);
    EXPECT_EQ(asked.size(), 1u) << "asked once, however often the pointer comes";
    EXPECT_FALSE(presentation().expanded());
    // Calling it opens the panel directly, because the pointer is on the housing at that moment;
    // no poll is needed.
    asked.front()();
    EXPECT_TRUE(presentation().expanded()) << "ready with the pointer on the housing: it opens";

    // Readied while the pointer was gone: nothing opens then, and the next arrival opens at once.
    std::vector<std::function<void()>> second;
    prepareOpening = [&](std::function<void()> ready) { second.push_back(std::move(ready)); };
    pointer = farAway();
    build();
    advance(0.1);
    pointer = onHousing();
    advance(0.1);
    ASSERT_EQ(second.size(), 1u);
    pointer = farAway();
    advance(0.1);
    // Ready now, but with the pointer away nothing may open. The readiness is remembered, though,
    // so the next arrival opens the panel without asking a second time.
    second.front()();
    EXPECT_FALSE(presentation().expanded());
    pointer = onHousing();
    advance(0.1);
    EXPECT_TRUE(presentation().expanded());
    EXPECT_EQ(second.size(), 1u);
}

TEST_F(DudidWindowControllerTest, TheNotchSwitchOrdersTheClosedPanelOutOnceItRests) {
    pointer = inOpenBody();
    build();
    controller->expand(true);
    advance(2);
    DudidVisibility::set(false, *defaults);
    // The controller hears of the changed setting through the queue, so nothing happens until it
    // runs.
    queue.runPending();
    EXPECT_TRUE(traced("show the notch is now false"));
    EXPECT_FALSE(presentation().dudidVisible());
    EXPECT_TRUE(window.visible) << "kept while open";
    EXPECT_EQ(controller->pointerWatchPeriod(), 0.05);

    pointer = farAway();
    controller->expand(false);
    // The switch is already off, but hiding waits for the collapse to settle; ordering the window
    // out earlier would cut the motion short.
    EXPECT_TRUE(window.visible) << "kept while the collapse runs";
    advance(3);
    EXPECT_FALSE(window.visible);
    EXPECT_EQ(count("ordering the panel out: the notch is switched off"), 1u);
    EXPECT_FALSE(controller->pointerWatchPeriod()) << "a hidden, closed notch is not watched";

    // Opening through the library alone leaves the watch off; through expand it starts at 0.05.
    controller->setLibrary(true);
    // The library brings the hidden window back even though the notch is switched off, since an
    // open panel must be seen.
    EXPECT_TRUE(window.visible);
    EXPECT_FALSE(controller->pointerWatchPeriod());
    controller->setLibrary(false);
    advance(3);
    controller->expand(true);
    EXPECT_EQ(controller->pointerWatchPeriod(), 0.05);
    controller->expand(false);
    advance(3);

    DudidVisibility::set(true, *defaults);
    queue.runPending();
    EXPECT_TRUE(window.visible) << "ordered in at once";
    // Only the window returns; the body already has its closed shape, so there is nothing to
    // animate.
    EXPECT_FALSE(presentation().transition());
    EXPECT_EQ(controller->pointerWatchPeriod(), 0.1);
}

TEST_F(DudidWindowControllerTest, TheGlowFollowsThePolicyAroundTheClosedBody) {
    // Has to be set before build(), which gives the controller its makeGlow only then.
    withGlow = true;
    pointer = farAway();
    build();
    // Before the notch was found the halo is the first-run hint, grown 60 points left, right
    // and down from the housing.
    DudidGlowWindow* hint = controller->glow();
    ASSERT_NE(hint, nullptr);
    EXPECT_TRUE(hint->isShown());
    const Rect body = controller->geometry().collapsedBody(false);
    // The closed body touches the top edge, so the halo grows by 60 on three sides: the width by
    // 120, the height by 60, and the lower edge moves down by 60 while the top stays.
    EXPECT_EQ(hint->target(), Rect(body.x - 60, body.y - 60, body.width + 120, body.height + 60));
    EXPECT_EQ(hint->layout().housingWidth(), controller->geometry().dudidRect->width);
    ASSERT_NE(controller->diagnostics().find("glow"), nullptr);
    EXPECT_TRUE(controller->diagnostics().at("glow").at("shown").asBool());

    // Opening hides it and keeps the window; closing shows it again.
    controller->expand(true);
    // Comparing the pointers shows that the same window is kept and only hidden, not replaced.
    EXPECT_EQ(controller->glow(), hint);
    EXPECT_FALSE(hint->isShown());
    controller->expand(false);
    advance(3);
    EXPECT_EQ(controller->glow(), hint);
    EXPECT_TRUE(hint->isShown());

    // Found, with the recording switch off and no dictation: the window goes.
    controller->markDudidFound("a test");
    // The window is destroyed here, so hint must not be used after this line; the checks below ask
    // the controller for its glow each time.
    queue.runPending();
    EXPECT_EQ(controller->glow(), nullptr);
    EXPECT_EQ(controller->diagnostics().find("glow"), nullptr);
    // The switch on: a fresh window, hidden while nothing records.
    GlowWhileRecording::set(true, *defaults);
    queue.runPending();
    ASSERT_NE(controller->glow(), nullptr);
    EXPECT_FALSE(controller->glow()->isShown());
    GlowWhileRecording::set(false, *defaults);
    queue.runPending();
    EXPECT_EQ(controller->glow(), nullptr);

    // Dictating shows it; stealth mode hides it and keeps the window.
    controller->dictating = true;
    // dictating is a plain field that nobody observes, so the policy has to be applied by an
    // explicit call after it changes.
    controller->syncGlow(std::nullopt);
    ASSERT_NE(controller->glow(), nullptr);
    EXPECT_TRUE(controller->glow()->isShown());
    StealthMode::set(true, *defaults);
    queue.runPending();
    ASSERT_NE(controller->glow(), nullptr);
    EXPECT_FALSE(controller->glow()->isShown());
    StealthMode::set(false, *defaults);
    queue.runPending();
    EXPECT_TRUE(controller->glow()->isShown());
    // A hidden notch drops it whatever the policy says.
    DudidVisibility::set(false, *defaults);
    // Dictation is still on and would show the glow; the notch setting takes precedence, and the
    // window goes instead of being hidden.
    queue.runPending();
    EXPECT_EQ(controller->glow(), nullptr);
}

TEST_F(DudidWindowControllerTest, StealthModeResizesAndTheObserversReapplyTheFrame) {
    build();
    StealthMode::set(true, *defaults);
    queue.runPending();
    EXPECT_TRUE(presentation().stealth());
    ASSERT_TRUE(presentation().transition());
    EXPECT_EQ(presentation().transition()->tuning, Motion::tuning(Motion::preset, Motion::Kind::resize));
    EXPECT_TRUE(traced("stealth mode is now true"));
    StealthMode::set(false, *defaults);
    queue.runPending();
    // Lets the stealth transitions finish, so the transition found next can only come from the
    // phase change.
    advance(3);

    // A phase change re-applies the frame of a closed panel with the resize motion...
    Session::Phase recording;
    recording.kind = PhaseKind::recording;
    recordingSession().setPhase(recording);
    queue.runPending();
    ASSERT_TRUE(presentation().transition());
    EXPECT_EQ(presentation().bodySize(), controller->geometry().collapsedBody(true).size()) << "the recording tab shows";
    advance(3);
    // ...and leaves an open one alone.
    pointer = inOpenBody();
    controller->expand(true);
    advance(3);
    Session::Phase saving;
    saving.kind = PhaseKind::saving;
    recordingSession().setPhase(saving);
    queue.runPending();
    EXPECT_FALSE(presentation().transition());

    // Reading the transcript enlarged re-applies it too.
    presentation().setTranscriptExpanded(true);
    queue.runPending();
    ASSERT_TRUE(presentation().transition());
    EXPECT_EQ(presentation().bodySize().height, 498);
    presentation().setTranscriptExpanded(false);
    // The default phase is idle, which the next part needs because the update line is shown on the
    // idle recorder.
    recordingSession().setPhase(Session::Phase{});
    advance(3);

    // So does a new update line (the idle recorder shows it), and only a new one.
    const double plain = presentation().bodySize().height;
    // Checks that the controller has registered its callback before the test calls it; calling an
    // empty function would throw.
    ASSERT_TRUE(noticeChanged);
    noticeChanged();
    queue.runPending();
    EXPECT_FALSE(presentation().transition()) << "the poller changed, its line did not";
    notice = updates::PanelNotice::whatsNew("2.0", std::nullopt);
    noticeChanged();
    queue.runPending();
    ASSERT_TRUE(presentation().transition());
    EXPECT_EQ(presentation().transition()->tuning, Motion::tuning(Motion::preset, Motion::Kind::resize));
    EXPECT_GT(presentation().bodySize().height, plain) << "the line takes room";
}

// A warning or the system-audio caveat that comes while the panel is open makes room for
// itself, and gives it back when it goes.
TEST_F(DudidWindowControllerTest, ALineUnderAnOpenRecordingResizesThePanel) {
    build();
    pointer = inOpenBody();
    Session::Phase recording;
    recording.kind = PhaseKind::recording;
    recordingSession().setPhase(recording);
    controller->expand(true);
    advance(3);
    const double plain = presentation().bodySize().height;
    // This local hides the fixture's trace lines of the same name for the rest of the test.
    RecordingWarnings lines;
    lines.systemAudio = Recorder::playbackIntoTheRoom;
    recordingSession().warnings.set(lines);
    queue.runPending();
    ASSERT_TRUE(presentation().transition());
    advance(3);
    const double withCaveat = presentation().bodySize().height;
    EXPECT_GT(withCaveat, plain);
    // The same object still carries the system-audio caveat, so both lines show and the body has
    // to be higher than with the caveat alone.
    lines.transcriber = "live words unavailable: no network";
    recordingSession().warnings.set(lines);
    queue.runPending();
    advance(3);
    EXPECT_GT(presentation().bodySize().height, withCaveat);
    recordingSession().warnings.set({});
    queue.runPending();
    advance(3);
    // The height must return exactly to the first value, so no room may be left over from a line
    // that has gone.
    EXPECT_EQ(presentation().bodySize().height, plain);
}

TEST_F(DudidWindowControllerTest, APanelOpenedByACommandWaitsForThePointerToComeOrFourSeconds) {
    const Point trayCorner{1500, 10};
    // Left where it is, the pointer's absence counts from 4 s on.
    pointer = trayCorner;
    build();
    controller->setLibrary(true);
    controller->openedByCommand();
    // At 3.9 s no absence is counted yet. Counting starts at 4 s and the idle grace adds 0.45, so
    // the panel folds by about 4.5 s, before the 4.7 s reached next.
    advance(3.9);
    EXPECT_TRUE(presentation().expanded());
    EXPECT_FALSE(controller->pointerLeftAt());
    advance(0.8);
    EXPECT_FALSE(presentation().expanded());

    // Once on the body, leaving it closes the panel after the usual grace.
    controller->switchMode(Mode::settings);
    controller->openedByCommand();
    // Still inside the four seconds. The pointer's arrival ends the special wait, so leaving
    // afterwards needs only the usual 0.45 s plus a poll, which 0.6 s covers.
    advance(1);
    pointer = inOpenBody();
    advance(0.2);
    pointer = trayCorner;
    advance(0.6);
    EXPECT_FALSE(presentation().expanded());

    // A hover opening is no command: its grace starts at the first poll off the body.
    controller->expand(true);
    advance(0.7);
    EXPECT_FALSE(presentation().expanded());
}

TEST_F(DudidWindowControllerTest, TheWindowsLeaveEventCountsAsThePointerOffTheBody) {
    // Under XWayland the polled position stays on the body after the pointer left it.
    pointer = inOpenBody();
    build();
    controller->expand(true);
    advance(1);
    // This is the callback the controller has put on the window; calling it plays the part of the
    // window system's enter and leave events.
    ASSERT_TRUE(window.pointerInside);
    window.pointerInside(false);
    // The pointer field never moves, so the collapse to come can only be due to the leave event.
    // After 0.2 s the grace still runs; after 0.6 s it is over.
    advance(0.2);
    EXPECT_TRUE(presentation().expanded());
    advance(0.4);
    EXPECT_FALSE(presentation().expanded());

    // Coming back in clears it.
    controller->expand(true);
    window.pointerInside(true);
    advance(1);
    EXPECT_TRUE(presentation().expanded());
}

TEST_F(DudidWindowControllerTest, TheFirstRunPulseClosesAfterSixSecondsWhateverThePointerDoes) {
    build();
    // With the pointer on the body the watch would keep the panel open for good, so only the
    // pulse's own timer can close it between 5.9 and 6.1 s.
    pointer = inOpenBody();
    controller->pulseForFirstRun();
    EXPECT_TRUE(presentation().expanded());
    advance(5.9);
    EXPECT_TRUE(presentation().expanded());
    advance(0.2);
    EXPECT_FALSE(presentation().expanded());
}

TEST_F(DudidWindowControllerTest, APulseFoldedEarlyLeavesALaterOpeningAlone) {
    build();
    pointer = farAway();
    controller->pulseForFirstRun();
    // One second is ample for the 0.45 s grace, while the pulse's six-second timer is still to
    // come.
    advance(1);
    ASSERT_FALSE(presentation().expanded());  // the pointer watch folded it
    // The user opens the panel again and stays on it past the pulse's six seconds.
    pointer = inOpenBody();
    controller->expand(true);
    // Seven seconds have now passed since the pulse began, so its timer has come due. It must not
    // fold a panel that was opened again in the meantime.
    advance(6);
    EXPECT_TRUE(presentation().expanded());
}

TEST_F(DudidWindowControllerTest, TraceCommandsDriveThePanel) {
    build();
    ASSERT_TRUE(controller->listensForCommands());
    commands("expand");
    EXPECT_TRUE(presentation().expanded());
    commands("library");
    EXPECT_EQ(presentation().mode(), Mode::library);
    commands("collapse");
    EXPECT_FALSE(presentation().expanded());
    commands("settings");
    EXPECT_TRUE(presentation().expanded());
    EXPECT_EQ(presentation().mode(), Mode::settings);
    commands("hold");
    EXPECT_TRUE(controller->traceHold());
    commands("release");
    EXPECT_FALSE(controller->traceHold());
    // The models are still loading: "record" starts nothing.
    commands("record");
    EXPECT_EQ(recordingSession().phase.get().kind, PhaseKind::idle);
    // Commands are matched by exact case: this one is traced as received and then reported as
    // unknown, and the panel is left alone.
    commands("Expand");
    EXPECT_EQ(count("command Expand"), 1u);
    EXPECT_EQ(count("  unknown command"), 1u);

    // A stall of the main thread is traced with its length.
    advance(0.1);
    // One jump of 40 ms in place of four 10 ms steps looks like a main thread that did not run for
    // that long. Only the leading 4 of the length is compared, so the remaining digits may vary.
    scheduler->advance(platform::Scheduler::seconds(0.04));
    queue.runPending();
    EXPECT_TRUE(traced("!! main thread blocked 4")) << ::testing::PrintToString(lines);
}

TEST_F(DudidWindowControllerTest, WithoutTracingNothingListensAndNothingIsWritten) {
    tracing = false;
    build();
    EXPECT_FALSE(controller->listensForCommands());
    // The function is still empty, which shows that the controller never asked to listen and did
    // not merely ignore what came.
    EXPECT_FALSE(commands);
    controller->expand(true);
    advance(1);
    EXPECT_TRUE(lines.empty());
}

TEST_F(DudidWindowControllerTest, DropsAreCopiedIntoTheInboxOrReported) {
    const fs::path inbox = folder / "store" / "inbox";
    const fs::path dragged = folder / "dragged";
    fs::create_directories(dragged);
    // Each file's content is its own name; only "a.m4a" counts as audio, judged by what the drops
    // below do with it.
    for (const char* name : {"a.m4a", "b.txt", "c.txt"}) testsupport::writeFile(dragged / name, name);
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> libraryCalls;
        std::vector<std::string> inbox;
    };
    // One usable file is enough: it is copied and ingested, and the text file beside it is passed
    // over without a report. With no usable file the report names the rejected ones, and an empty
    // drop gets a message of its own.
    const Case cases[] = {
        {{"a.m4a", "b.txt"}, {"showIndex", "refreshIfStale 5", "startIngest"}, {"a.m4a"}},
        // The report after the tab is open: opening it shows the notes list, which would
        // hide a report made before.
        {{"b.txt", "c.txt"}, {"showIndex", "refreshIfStale 5", "Drop: Not audio this pipeline can open: b.txt, c.txt"}, {}},
        {{}, {"showIndex", "refreshIfStale 5", "Drop: Nothing usable in that drop."}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.files));
        controller.reset();
        build();
        // Clears the copies of the round before, since the store folder outlives each controller.
        fs::remove_all(inbox);
        library.calls.clear();
        std::vector<fs::path> files;
        for (const auto& name : c.files) files.push_back(dragged / name);
        controller->acceptDrop(files);
        EXPECT_EQ(library.calls, c.libraryCalls);
        EXPECT_TRUE(presentation().expanded());
        EXPECT_EQ(presentation().mode(), Mode::library);
        std::vector<std::string> copied;
        // The inbox need not exist when nothing was copied, and iterating over a missing folder
        // would throw.
        if (fs::exists(inbox))
            for (const auto& entry : fs::directory_iterator(inbox)) copied.push_back(entry.path().filename().string());
        EXPECT_EQ(copied, c.inbox);
    }
    // The island's drop target reaches the controller through the view.
    controller.reset();
    build();
    fs::remove_all(inbox);
    platform::ui::ViewHost& host = controller->panel().host();
    host.update();
    // The input region of the closed panel is its body, so the middle of it is a point where a
    // drop must be accepted.
    const Rect body = *window.inputRegion;
    const Point inside{body.midX(), body.midY()};
    EXPECT_TRUE(host.dragFilesMoved(inside));
    // Close to the window's left edge the window is wider than the body, so a drag there is
    // refused.
    EXPECT_FALSE(host.dragFilesMoved({2, window.frame.height - 2}));
    // The file is in the inbox as soon as the drop returns, without the queue being run.
    EXPECT_TRUE(host.dropFiles(inside, {(dragged / "a.m4a").string()}));
    EXPECT_TRUE(fs::exists(inbox / "a.m4a"));
}

}  // namespace
}  // namespace quillbay
