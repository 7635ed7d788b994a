#include "quillbay/shell/app-delegate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <deque>
#include <optional>
#include <thread>

#include "platform/concurrency/main-queue.hpp"
#include "platform/power/shutdown-inhibitor.hpp"
#include "platform/process/instance-lock.hpp"
#include "quillbay/dictation/model/dictation-controller.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"
#include "quillbay/panel/stand-in-panel.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/shell/diagnostics.hpp"
#include "quillbay/shell/model-warmup.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "quillbay/updates/model/updater.hpp"
#include "support/support.hpp"
#include "fake-status-item.hpp"

namespace quillbay::shell {
namespace {

namespace fs = std::filesystem;
using Kind = Session::Phase::Kind;

// A capture chain that starts at once and stops with a recording too short to file.
struct ShortRecording final : SessionRecorder {
    explicit ShortRecording(bool& abandoned) : abandoned_(abandoned) {}
    void setCallbacks(Callbacks) override {}
    void start() override {}
    std::optional<Recorder::Outcome> stop() override {
        Recorder::Outcome outcome;
        outcome.duration = 0.1;
        return outcome;
    }
    void abandon() override { abandoned_ = true; }
    Recorder::MeterReading takeMeterReading() override { return {}; }
    void setOverrides(transcription::LiveSpeakerOverrides) override {}
    double micBacklogSeconds() override { return 0; }
    double systemBacklogSeconds() override { return 0; }

private:
    bool& abandoned_;
};

// An update engine that only counts what the delegate asks of it.
struct CountingUpdateEngine final : UpdateFramework {
    explicit CountingUpdateEngine(int& terminations) : terminations_(terminations) {}
    void start() override {}
    bool automaticallyChecksForUpdates() const override { return true; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    bool sessionInProgress() const override { return false; }
    void checkForUpdates() override {}
    void applicationWillTerminate() override { ++terminations_; }

private:
    int& terminations_;
};

class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateEffects effects() {
        AppDelegateEffects effects;
        effects.claimSingleInstance = [this] {
            steps.push_back("single instance");
            if (!withLock) return std::unique_ptr<platform::InstanceLock>();
            return platform::InstanceLock::tryAcquire(folder / "instance");
        };
        effects.trayAvailable = [this] { return trayShown; };
        effects.printError = [this](const std::string& line) { errors.push_back(line); };
        effects.bringWindowsForward = [this] {
            ++broughtForward;
            return windowsOpen;
        };
        effects.refreshPermissions = [this] { steps.push_back("permissions"); };
        effects.resolveStore = [this] { return QuillStore{folder / "store", false}; };
        effects.recoverInbox = [this](const fs::path& inbox) { steps.push_back("recover " + inbox.filename().string()); };
        effects.sweepVoices = [this](const fs::path& root) { steps.push_back("sweep " + root.filename().string()); };
        effects.detectInstalledAIApps = [this] { steps.push_back("detect AI apps"); };
        effects.makeSession = [this](std::function<bool()> modelsReady) {
            steps.push_back("session");
            SessionEffects session;
            session.mainQueue = &queue;
            session.scheduler = scheduler;
            session.defaults = defaults;
            session.store = QuillStore{folder / "store", false};
            session.modelsReady = std::move(modelsReady);
            session.makeRecorder = [this](const fs::path&, const std::string&, Recorder::Options) {
                return std::make_unique<ShortRecording>(abandoned);
            };
            session.writeNote = [this](const fs::path&, const pipeline::NoteWriter::Recording&) {
                ++notesWritten;
                return pipeline::NoteWriter::WriteResult(pipeline::NoteWriter::WriteError("not in this test"));
            };
            return Session::make(std::move(session));
        };
        effects.makeMenuBar = [this](std::shared_ptr<Session> session, MenuBarItem::Actions actions) {
            steps.push_back("menu bar");
            MenuBarItemEffects item;
            item.defaults = defaults;
            item.main = MainThread::of(queue);
            item.makeStatusItem = [this] { return std::make_unique<fakes::FakeStatusItem>(tray); };
            item.warmup = warmup.get();
            return std::make_unique<MenuBarItem>(std::move(session), std::move(actions), std::move(item));
        };
        effects.warmup = warmup.get();
        effects.presentOnboarding = [this](std::function<void()> handOff) {
            steps.push_back("onboarding");
            onboardingHandOff = std::move(handOff);
        };
        effects.makeDictation = [this](std::shared_ptr<Session> session) {
            steps.push_back(session ? "dictation over the session" : "dictation without a session");
            if (!withDictation) return std::unique_ptr<dictation::DictationController>();
            // Switched off: the controller never reaches for the desktop's input.
            defaults->set("dictationEnabled", platform::JsonValue::boolean(false));
            dictation::DictationController::Effects controller;
            controller.queue = &queue;
            controller.scheduler = scheduler;
            controller.defaults = defaults;
            controller.inserter.queue = &queue;
            controller.inserter.scheduler = scheduler;
            return std::make_unique<dictation::DictationController>(std::move(controller));
        };
        effects.observeActivation = [this](std::function<void()> onActive) {
            steps.push_back("observe activation");
            activation = std::move(onActive);
        };
        // The panel's own tests drive a controller; here its steps are mostly only counted.
        effects.makeWindowController = [this](std::shared_ptr<SessionModel> model, PanelLibrary& library, std::shared_ptr<Library>) {
            steps.push_back("window controller");
            if (!withWindow) return std::unique_ptr<DudidWindowController>();
            DudidWindowControllerEffects panel;
            panel.queue = &queue;
            panel.scheduler = scheduler;
            panel.defaults = defaults;
            panel.main = MainThread::of(queue);
            panel.now = [s = scheduler] { return testsupport::schedulerSeconds(*s); };
            panel.preferredScreen = [] { return DudidGeometry::preferredScreen(platform::ui::notchedLaptopScreens()); };
            panel.pointerLocation = [] { return platform::ui::Point{100, 300}; };
            panel.makePanel = [this](platform::ui::View content) {
                return std::make_unique<testsupport::StandInPanel>(std::move(content), scheduler, panelWindow);
            };
            panel.waitsToShow = panelWaitsToShow;
            panel.resolveStore = [this] { return QuillStore{folder / "store", false}; };
            panel.makeGlow = [this](bool hasDudid, DudidPanel& behind) {
                ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
                DudidGlowWindow::Effects glow;
                glow.queue = &queue;
                glow.scheduler = scheduler;
                glow.reduceMotion = [] { return true; };
                return std::make_unique<DudidGlowWindow>(hasDudid, behind, std::move(glow));
            };
            return std::make_unique<DudidWindowController>(std::move(model), library, std::move(panel));
        };
        effects.writeDiagnostics = [this](const Session* session, const DudidWindowController* window) {
            steps.push_back("diagnostics");
            snapshots.push_back(Diagnostics::snapshot(session, window, DiagnosticsFacts{}));
        };
        effects.queue = &queue;
        effects.scheduler = scheduler;
        effects.observeScreens = [this](std::function<void()>) { steps.push_back("observe screens"); };
        effects.alert = [this](const platform::ui::Alert& alert) {
            alerts.push_back(alert);
            return answer;
        };
        effects.activate = [this] { steps.push_back("activate"); };
        effects.runFor = [this](double seconds) { queue.runFor(seconds); };
        effects.trace = [this](const std::function<std::string()>& message) { steps.push_back("trace: " + message()); };
        effects.shutdownInhibitor = inhibitor;
        effects.observeShutdown = [this](std::function<void()> preparing) {
            shuttingDown = std::move(preparing);
            return std::make_shared<int>(0);
        };
        effects.requestTermination = [this] { ++terminationsRequested; };
        if (extraEffects) extraEffects(effects);
        return effects;
    }

    void SetUp() override {
        ModelWarmupEffects warm;
        warm.isDownloaded = [](transcription::ModelFeature) { return false; };
        warm.mainQueue = &queue;
        warm.scheduler = scheduler;
        warmup = std::make_unique<ModelWarmup>(warm);
    }

    void launch() {
        delegate = std::make_unique<AppDelegate>(effects());
        delegate->applicationDidFinishLaunching();
        // The warm-up's first look, then the tray's refresh it asks for.
        queue.runPending();
        queue.runPending();
    }
    void record() {
        delegate->session->start();
        ASSERT_TRUE(queue.runUntil([&] { return delegate->session->phase.get().kind == Kind::recording; }, 10.0));
    }

    testsupport::TemporaryFolder folder;
    platform::MainQueue queue;
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::unique_ptr<ModelWarmup> warmup;
    fakes::FakeTray tray;
    std::vector<std::string> steps;
    std::function<void()> activation;
    std::vector<platform::ui::Alert> alerts;
    std::size_t answer = 1;
    bool abandoned = false;
    int notesWritten = 0;
    bool withWindow = false;
    bool panelWaitsToShow = false;  // the panel stays off the screen until the delegate shows it
    bool withLock = false;
    bool trayShown = true;  // the desktop shows tray icons
    std::vector<std::string> errors;
    bool windowsOpen = false;  // an ordinary window is open for a second start to bring forward
    int broughtForward = 0;
    bool withDictation = false;
    testsupport::StandInPanelState panelWindow;
    std::vector<platform::JsonValue> snapshots;
    std::shared_ptr<platform::FakeShutdownInhibitor> inhibitor = std::make_shared<platform::FakeShutdownInhibitor>();
    std::function<void()> shuttingDown;
    int terminationsRequested = 0;
    std::function<void()> onboardingHandOff;  // what the walk-through's last step runs
    std::function<void(AppDelegateEffects&)> extraEffects;  // a test's own changes to the effects
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, StartsUpInOneOrderAndNamesWhatIsNotBuiltYet) {
    launch();
    EXPECT_EQ(steps, (std::vector<std::string>{
                         "single instance",
                         "permissions",
                         "recover inbox",
                         "sweep store",
                         "session",
                         "window controller",
                         "detect AI apps",
                         "observe activation",
                         "observe screens",
                         "diagnostics",
                         "menu bar",
                         "onboarding",
                         "dictation over the session",
                     }));
    std::vector<int> numbers;
    for (const auto& step : AppDelegate::startupSteps()) numbers.push_back(step.number);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));

    // The warm-up started (its models are missing, so it settled at once) and the tray followed it.
    EXPECT_TRUE(warmup->isReady());
    EXPECT_TRUE(tray.alive);
    EXPECT_EQ(tray.entry("tray.record").title, "Start recording");
    // Becoming active refreshes the permissions.
    steps.clear();
    activation();
    EXPECT_EQ(steps, std::vector<std::string>{"permissions"});
    EXPECT_FALSE(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
}

// The live start hands the steps after the tray item to later turns of the event loop, one
// step a turn, so that the tray host's first questions are answered before them; the order
// is the same as when every step runs at once.
TEST_F(AppDelegateTest, GivenTurnsOfTheLoopTheStepsAfterTheTrayItemWaitATurnEach) {
    launch();
    const std::vector<std::string> atOnce = steps;
    delegate.reset();
    steps.clear();
    SetUp();  // a warm-up not started yet

    UpdatePoller poller({.defaults = defaults, .currentVersion = "1.0", .feedConfigured = true, .osVersion = {12}, .mainQueue = &queue});
    int terminations = 0;
    Updater updater(poller, [&](updates::UpdateDriver&) { return std::make_unique<CountingUpdateEngine>(terminations); }, queue);
    std::deque<std::function<void()>> turns;
    extraEffects = [&](AppDelegateEffects& effects) {
        effects.updater = &updater;
        effects.nextTurn = [&](std::function<void()> job) { turns.push_back(std::move(job)); };
    };
    delegate = std::make_unique<AppDelegate>(effects());
    delegate->applicationDidFinishLaunching();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "menu bar");
    // The item is up, waiting for the warm-up as it does in every start until its first look.
    EXPECT_TRUE(tray.alive);
    EXPECT_EQ(tray.entry("tray.record").title, "Getting the models ready");
    EXPECT_FALSE(delegate->launched());

    struct Turn {
        std::vector<std::string> steps;  // what the turn adds
        bool warmupReady;  // after the queue has run what the turn posted
        bool updaterStarted;
    };
    const std::vector<Turn> expected = {
        {{"onboarding"}, false, false},
        {{}, true, false},
        {{"dictation over the session"}, true, false},
        {{}, true, true},
    };
    for (std::size_t turn = 0; turn < expected.size(); ++turn) {
        SCOPED_TRACE(turn);
        ASSERT_EQ(turns.size(), 1u);
        EXPECT_FALSE(delegate->launched());
        auto job = std::move(turns.front());
        turns.pop_front();
        const std::size_t before = steps.size();
        job();
        queue.runPending();
        queue.runPending();
        EXPECT_EQ(std::vector<std::string>(steps.begin() + static_cast<std::ptrdiff_t>(before), steps.end()), expected[turn].steps);
        EXPECT_EQ(warmup->isReady(), expected[turn].warmupReady);
        EXPECT_EQ(updater.hasStarted(), expected[turn].updaterStarted);
    }
    EXPECT_TRUE(turns.empty());
    EXPECT_TRUE(delegate->launched());
    EXPECT_EQ(steps, atOnce);
    EXPECT_EQ(tray.entry("tray.record").title, "Start recording");
    // A turn that comes after the application has gone does nothing.
    delegate = std::make_unique<AppDelegate>(effects());
    delegate->applicationDidFinishLaunching();
    ASSERT_EQ(turns.size(), 1u);
    delegate.reset();
    steps.clear();
    turns.front()();
    EXPECT_TRUE(steps.empty());
}

// The live start answers its tray item first: until the tray host has read it, the notch
// stays off the screen and the steps after the tray item wait; they then run a turn each,
// in the same order. A user who opens the panel from the tray meanwhile sees it at once.
TEST_F(AppDelegateTest, GivenATrayHostTheNotchAndTheLaterStepsWaitUntilItHasReadTheTrayItem) {
    withWindow = true;
    launch();
    const std::vector<std::string> atOnce = steps;
    ASSERT_TRUE(panelWindow.visible);
    delegate.reset();

    struct Case {
        const char* name;
        bool libraryChosenFirst;  // the tray's "Library" is chosen before the host has read the item
    };
    for (const Case c : {Case{"the host reads it", false}, Case{"the library is opened first", true}}) {
        SCOPED_TRACE(c.name);
        steps.clear();
        panelWindow = {};
        SetUp();
        tray.holdsReads = true;
        tray.read = nullptr;
        panelWaitsToShow = true;
        std::deque<std::function<void()>> turns;
        // What the start put off until the item is read (the accessibility bridge) runs once,
        // before the notch shows.
        int trayReads = 0;
        std::optional<bool> notchShownAtTrayRead;
        extraEffects = [&](AppDelegateEffects& effects) {
            effects.nextTurn = [&](std::function<void()> job) { turns.push_back(std::move(job)); };
            effects.trayRead = [&] {
                ++trayReads;
                notchShownAtTrayRead = panelWindow.visible;
            };
        };
        delegate = std::make_unique<AppDelegate>(effects());
        delegate->applicationDidFinishLaunching();
        queue.runPending();
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), "menu bar");
        EXPECT_EQ(trayReads, 0);
        EXPECT_TRUE(tray.alive);
        EXPECT_EQ(tray.readSeconds, AppDelegate::trayReadSeconds);
        ASSERT_TRUE(tray.read);
        EXPECT_TRUE(turns.empty());
        EXPECT_FALSE(panelWindow.visible);

        if (c.libraryChosenFirst) {
            tray.choose("tray.library");
            queue.runPending();
            EXPECT_TRUE(panelWindow.visible);
            EXPECT_TRUE(delegate->window->presentation().expanded());
            EXPECT_EQ(std::count(steps.begin(), steps.end(), "onboarding"), 0);
        }

        std::exchange(tray.read, nullptr)();
        ASSERT_EQ(turns.size(), 1u);
        EXPECT_EQ(panelWindow.visible, c.libraryChosenFirst);
        EXPECT_EQ(trayReads, 0);
        while (!turns.empty()) {
            auto job = std::move(turns.front());
            turns.pop_front();
            job();
            queue.runPending();
            EXPECT_TRUE(panelWindow.visible);
        }
        EXPECT_TRUE(delegate->launched());
        EXPECT_EQ(trayReads, 1);
        EXPECT_EQ(notchShownAtTrayRead, c.libraryChosenFirst);
        std::erase_if(steps, [](const std::string& step) { return step.starts_with("trace: "); });
        EXPECT_EQ(steps, atOnce);
        delegate.reset();
    }
}

TEST_F(AppDelegateTest, AWrittenNoteRefreshesTheLibrary) {
    // The library reads the store on its own thread and answers on the process's queue.
    auto reads = std::make_shared<std::atomic<int>>(0);
    platform::MainQueue& shared = platform::MainQueue::shared();
    std::shared_ptr<Library> library;
    extraEffects = [&](AppDelegateEffects& effects) {
        effects.makeLibrary = [&, reads](const QuillStore& store) {
            LibraryEffects made;
            made.readStatus = [reads](const fs::path&) -> LibraryEffects::StatusResult {
                ++*reads;
                return StatusDocument{};
            };
            made.countInbox = [](const fs::path&) { return std::int64_t{0}; };
            made.defaults = defaults;
            library = std::make_shared<Library>(store, std::move(made));
            return library;
        };
    };
    launch();
    ASSERT_TRUE(library);
    ASSERT_TRUE(shared.runUntil([&] { return *reads == 1 && !library->loading(); }, 10.0));
    ASSERT_TRUE(delegate->session->onNoteWritten);
    delegate->session->onNoteWritten();
    EXPECT_TRUE(shared.runUntil([&] { return *reads == 2 && !library->loading(); }, 10.0));
}

// What only start-up used is given back once, the settling time after both the steps are
// done and the warm-up's loads have ended, whichever comes last.
TEST_F(AppDelegateTest, ComesToRestOnceTheStepsAreDoneAndTheWarmupsLoadsHaveEnded) {
    struct Case {
        const char* name;
        bool loadsEndFirst;  // before the steps after the tray item have run
    };
    const Case cases[] = {{"the loads end after the steps", false}, {"the loads end before the last steps", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        steps.clear();
        std::atomic<bool> released{false};
        ModelWarmupEffects warm;
        warm.isDownloaded = [](transcription::ModelFeature) { return true; };
        warm.loadRecogniser = [&released](const platform::CancellationToken& token) {
            while (!released.load() && !token.isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        warm.mainQueue = &queue;
        warm.scheduler = scheduler;
        warmup = std::make_unique<ModelWarmup>(warm);
        int rested = 0;
        std::deque<std::function<void()>> turns;
        extraEffects = [&](AppDelegateEffects& effects) {
            effects.atRest = [&] {
                ++rested;
                steps.push_back("at rest");
            };
            if (c.loadsEndFirst) effects.nextTurn = [&](std::function<void()> job) { turns.push_back(std::move(job)); };
        };
        launch();
        queue.runFor(0.2);
        EXPECT_EQ(rested, 0);
        released = true;
        if (c.loadsEndFirst) {
            // A turn at a time until the warm-up, which one of them starts, has settled.
            while (!warmup->isReady() && !turns.empty()) {
                auto job = std::move(turns.front());
                turns.pop_front();
                job();
                queue.runUntil([&] { return warmup->isReady(); }, 0.5);
            }
            ASSERT_TRUE(warmup->isReady());
            queue.runFor(0.2);
            ASSERT_FALSE(turns.empty());
            EXPECT_FALSE(delegate->launched());
            EXPECT_EQ(rested, 0);
            while (!turns.empty()) {
                auto job = std::move(turns.front());
                turns.pop_front();
                job();
            }
            EXPECT_TRUE(delegate->launched());
        } else {
            EXPECT_TRUE(delegate->launched());
            ASSERT_TRUE(queue.runUntil([&] { return warmup->isReady(); }, 10.0));
            queue.runFor(0.2);
        }
        // The start's last turns run first: nothing is given back before the settling time.
        const double settle = AppDelegate::restSettleSeconds;
        scheduler->advance(platform::Scheduler::seconds(settle - 0.05));
        queue.runFor(0.2);
        EXPECT_EQ(rested, 0);
        scheduler->advance(platform::Scheduler::seconds(0.1));
        ASSERT_TRUE(queue.runUntil([&] { return rested == 1; }, 10.0));
        EXPECT_EQ(steps.back(), "at rest");
        scheduler->advance(platform::Scheduler::seconds(10 * settle));
        queue.runFor(0.2);
        EXPECT_EQ(rested, 1);
        delegate.reset();
        warmup.reset();
    }
}

TEST_F(AppDelegateTest, TheUpdaterStartsLastWithAGateThatWaitsForTheRecording) {
    UpdatePoller poller({.defaults = defaults, .currentVersion = "1.0", .feedConfigured = true, .osVersion = {12}, .mainQueue = &queue});
    int terminations = 0;
    Updater updater(poller, [&](updates::UpdateDriver&) { return std::make_unique<CountingUpdateEngine>(terminations); }, queue);
    bool writable = true;
    delegate = std::make_unique<AppDelegate>([&] {
        auto withUpdater = effects();
        withUpdater.updater = &updater;
        withUpdater.applicationsWritable = [&] { return writable; };
        return withUpdater;
    }());
    delegate->applicationDidFinishLaunching();
    queue.runPending();
    queue.runPending();
    EXPECT_TRUE(updater.hasStarted());

    std::vector<updates::UpdateChoice> answers;
    const auto found = [&] {
        updates::UpdateItem item;
        item.feed = {"2.0", std::nullopt, "https://updates.example/q.tar.gz", std::nullopt, std::nullopt};
        updater.checkForUpdates();
        updater.driver()->updateFound(item, [&](updates::UpdateChoice choice) { answers.push_back(choice); });
    };
    record();
    found();
    EXPECT_EQ(updater.step().userFacingText(), "Finish your recording first, then update.");
    EXPECT_EQ(poller.panelNotice(delegate->session.get()).text(), "Finish your recording first, then update.");
    delegate->session->stop();
    ASSERT_TRUE(queue.runUntil([&] { return delegate->session->phase.get().kind != Kind::recording; }, 10.0));
    updater.dismiss();
    writable = false;
    found();
    EXPECT_EQ(updater.step(), updates::UpdateInstallStep::refused(updates::UpdateInstallStep::RefusalReason::applicationsNotWritable));
    updater.dismiss();
    writable = true;
    found();
    // Allowing sets no step: the engine's download does.
    EXPECT_EQ(updater.step(), updates::UpdateInstallStep::idle());
    EXPECT_EQ(answers, (std::vector<updates::UpdateChoice>{updates::UpdateChoice::dismiss, updates::UpdateChoice::dismiss,
                                                            updates::UpdateChoice::install}));
    delegate->applicationWillTerminate();
    EXPECT_EQ(terminations, 1);
}

TEST_F(AppDelegateTest, QuittingAsksOnlyDuringARecording) {
    launch();
    EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::now);
    EXPECT_TRUE(alerts.empty());

    record();
    // The tray follows the session's phase.
    EXPECT_EQ(tray.entry("tray.record").title, "Stop recording");
    answer = 1;  // Cancel
    EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::cancel);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "A recording is in progress.");
    EXPECT_EQ(alerts[0].informativeText, "Stop and save it, or discard it and quit. Discarding cannot be undone.");
    EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Stop and Save", "Cancel", "Discard and Quit"}));
    EXPECT_EQ(alerts[0].cancelButton, 1u);
    EXPECT_EQ(delegate->session->phase.get().kind, Kind::recording);
    EXPECT_NE(std::find(steps.begin(), steps.end(), "activate"), steps.end());

    answer = 2;  // Discard and Quit
    EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::now);
    EXPECT_TRUE(abandoned);
    EXPECT_EQ(delegate->session->phase.get().kind, Kind::idle);
    delegate->applicationWillTerminate();
    EXPECT_EQ(notesWritten, 0);
}

TEST_F(AppDelegateTest, StopAndSaveWaitsForTheFilingBeforeQuitting) {
    launch();
    record();
    answer = 0;  // Stop and Save
    EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::now);
    // The recording was too short to file: the wait ended with the filing, not at 15 s.
    EXPECT_EQ(delegate->session->phase.get().kind, Kind::idle);
    EXPECT_FALSE(abandoned);
    EXPECT_EQ(tray.entry("tray.record").title, "Start recording");
}

// Shutdown and sleep wait while a recording runs or is filed; the machine announcing its
// shutdown runs the termination step, which files it.
TEST_F(AppDelegateTest, ARecordingHoldsOffShutdownAndAShutdownTerminates) {
    launch();
    EXPECT_FALSE(inhibitor->held());
    record();
    EXPECT_TRUE(inhibitor->held());
    EXPECT_EQ(inhibitor->holds, std::vector<std::string>{"Quillbay: A recording is being filed"});
    ASSERT_TRUE(shuttingDown);
    shuttingDown();
    EXPECT_EQ(terminationsRequested, 1);
    delegate->session->stop();
    ASSERT_TRUE(queue.runUntil([&] { return delegate->session->phase.get().kind == Kind::idle; }, 10.0));
    EXPECT_FALSE(inhibitor->held());

    // Refused, the recording goes on and the refusal is traced.
    inhibitor->refusal = "org.freedesktop.DBus.Error.AccessDenied: no";
    record();
    EXPECT_FALSE(inhibitor->held());
    EXPECT_NE(std::find(steps.begin(), steps.end(),
                        "trace: no shutdown inhibitor while recording: org.freedesktop.DBus.Error.AccessDenied: no"),
              steps.end());
    EXPECT_EQ(delegate->session->phase.get().kind, Kind::recording);
}

TEST_F(AppDelegateTest, DiagnosticsAreWrittenAtLaunchAndThenEverySecond) {
    withWindow = true;
    launch();
    ASSERT_EQ(snapshots.size(), 1u);
    // The snapshot describes the session and the panel's controller the delegate holds.
    ASSERT_NE(snapshots[0].find("window"), nullptr);
    ASSERT_NE(snapshots[0].find("session"), nullptr);
    EXPECT_EQ(snapshots[0].at("window").dumpPrettySorted(), delegate->window->diagnostics().dumpPrettySorted());
    EXPECT_EQ(snapshots[0].at("session").at("phase").asString(), "idle");
    EXPECT_EQ(snapshots[0].find("library"), nullptr);

    const auto advance = [&](double seconds) {
        scheduler->advance(platform::Scheduler::seconds(seconds));
        queue.runPending();
    };
    advance(0.9);
    EXPECT_EQ(snapshots.size(), 1u);
    advance(0.1);
    EXPECT_EQ(snapshots.size(), 2u);
    for (int second = 0; second < 3; ++second) advance(1.0);
    EXPECT_EQ(snapshots.size(), 5u);
    // A recording shows in the next tick's snapshot.
    record();
    advance(1.0);
    EXPECT_EQ(snapshots.back().at("session").dumpPrettySorted(), delegate->session->diagnostics().dumpPrettySorted());
    EXPECT_EQ(snapshots.back().at("session").at("phase").asString(), "recording");

    // The timer holds the delegate weakly: nothing is written once it is gone.
    const std::size_t written = snapshots.size();
    delegate.reset();
    advance(2.0);
    EXPECT_EQ(snapshots.size(), written);
}

TEST_F(AppDelegateTest, ASecondStartBringsTheOpenWindowsForwardOrOpensTheLibrary) {
    withWindow = true;
    withLock = true;
    launch();
    ASSERT_TRUE(delegate->instanceLock);
    const auto secondStart = [&](int handOvers) {
        ASSERT_TRUE(platform::InstanceLock::requestActivation(folder / "instance"));
        ASSERT_TRUE(queue.runUntil([&] { return broughtForward == handOvers; }, 10.0));
        queue.runPending();
    };
    // An open window (the walk-through, say) comes forward; the panel stays closed.
    windowsOpen = true;
    secondStart(1);
    EXPECT_FALSE(delegate->window->presentation().expanded());
    // With none open the panel opens on the library tab, as the tray's "Library" does.
    windowsOpen = false;
    secondStart(2);
    EXPECT_TRUE(delegate->window->presentation().expanded());
    EXPECT_EQ(delegate->window->presentation().mode(), Presentation::Mode::library);
}

// Finishing the walk-through hands over to the notch panel: it opens to show where Quillbay
// lives, and folds away when the pulse ends (the pointer watch may fold it sooner).
TEST_F(AppDelegateTest, TheWalkThroughsHandOffOpensThePanelForAMoment) {
    withWindow = true;
    launch();
    ASSERT_TRUE(onboardingHandOff);
    EXPECT_FALSE(delegate->window->presentation().expanded());
    onboardingHandOff();
    queue.runPending();
    EXPECT_TRUE(delegate->window->presentation().expanded());
    scheduler->advance(platform::Scheduler::seconds(DudidWindowController::firstRunPulseSeconds + 0.5));
    queue.runPending();
    EXPECT_FALSE(delegate->window->presentation().expanded());
    // A hand-off that comes after the application has gone does nothing.
    delegate.reset();
    onboardingHandOff();
}

TEST_F(AppDelegateTest, WithoutATrayTheNotchIsShownWhateverItsSwitchSays) {
    DudidVisibility::set(false, *defaults);
    withWindow = true;
    trayShown = false;
    launch();
    EXPECT_EQ(errors, std::vector<std::string>{
                          "quillbay: this desktop shows no tray icons; hover the top centre of the screen to open Quillbay"});
    EXPECT_NE(std::find(steps.begin(), steps.end(), "trace: no system tray"), steps.end());
    EXPECT_TRUE(delegate->window->dudidShown());
    EXPECT_TRUE(delegate->window->presentation().dudidVisible());
    EXPECT_TRUE(panelWindow.visible);
    EXPECT_FALSE(DudidVisibility::isOn(*defaults));  // the stored choice is left alone
    // The session's request to open the panel is not turned away.
    delegate->session->onPresentationChange(true);
    EXPECT_TRUE(delegate->window->presentation().expanded());
}

// An item a tray took tells the start that the desktop shows tray items: the desktop is
// asked only about an item no tray took, which waits for one.
TEST_F(AppDelegateTest, OnlyAnItemNoTrayTookAsksTheDesktopForATray) {
    struct Case {
        bool taken;  // the item found a tray when it was made
        bool desktopShowsTray;
        int asked;  // the desktop's answers the start asked for
        bool warned;
    };
    for (const Case c : {Case{true, true, 0, false}, Case{false, true, 1, false}, Case{false, false, 1, true}}) {
        SCOPED_TRACE(testing::Message() << "taken " << c.taken << ", tray " << c.desktopShowsTray);
        delegate.reset();
        errors.clear();
        steps.clear();
        tray.taken = c.taken;
        trayShown = c.desktopShowsTray;
        int asked = 0;
        extraEffects = [&](AppDelegateEffects& effects) {
            effects.trayAvailable = [&] {
                ++asked;
                return trayShown;
            };
        };
        launch();
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(errors.size(), c.warned ? 1u : 0u);
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "trace: no system tray"), c.warned ? 1 : 0);
        EXPECT_TRUE(tray.alive);
    }
}

TEST_F(AppDelegateTest, ATrayThatAppearsLaterGivesTheNotchBackToItsStoredSwitch) {
    DudidVisibility::set(false, *defaults);
    withWindow = true;
    trayShown = false;
    launch();
    const auto advance = [&](double seconds) {
        scheduler->advance(platform::Scheduler::seconds(seconds));
        queue.runPending();
    };
    const auto appeared = [&] { return std::count(steps.begin(), steps.end(), "trace: a system tray appeared"); };
    advance(AppDelegate::trayRecheckSeconds * 3);
    EXPECT_EQ(appeared(), 0);
    EXPECT_TRUE(delegate->window->dudidShown());
    EXPECT_TRUE(panelWindow.visible);

    trayShown = true;
    advance(AppDelegate::trayRecheckSeconds);
    EXPECT_EQ(appeared(), 1);
    // "Show the Dudid" was stored off: with a tray to open Quillbay from, the notch goes.
    EXPECT_FALSE(delegate->window->dudidShown());
    EXPECT_FALSE(delegate->window->presentation().dudidVisible());
    EXPECT_FALSE(panelWindow.visible);
    EXPECT_FALSE(DudidVisibility::isOn(*defaults));
    delegate->session->onPresentationChange(true);
    EXPECT_FALSE(delegate->window->presentation().expanded());
    // Looked for once more it is not found again.
    advance(AppDelegate::trayRecheckSeconds * 3);
    EXPECT_EQ(appeared(), 1);
    EXPECT_EQ(errors.size(), 1u);
}

// The session asks for the panel (a recording started from the tray, say) while it is open
// on another tab: the panel stays open and shows the recorder.
TEST_F(AppDelegateTest, ASessionsRequestLeavesAnOpenLibraryOrSettingsTabForTheRecorder) {
    withWindow = true;
    launch();
    delegate->window->setLibrary(true);
    queue.runPending();
    for (const auto tab : {Presentation::Mode::library, Presentation::Mode::settings}) {
        SCOPED_TRACE(tab == Presentation::Mode::library ? "library" : "settings");
        delegate->window->switchMode(tab);
        queue.runPending();
        ASSERT_TRUE(delegate->window->presentation().expanded());
        ASSERT_EQ(delegate->window->presentation().mode(), tab);
        delegate->session->onPresentationChange(true);
        queue.runPending();
        EXPECT_TRUE(delegate->window->presentation().expanded());
        EXPECT_EQ(delegate->window->presentation().mode(), Presentation::Mode::recorder);
    }
}

TEST_F(AppDelegateTest, WithATrayTheSwitchHidesTheNotch) {
    DudidVisibility::set(false, *defaults);
    withWindow = true;
    launch();
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(delegate->window->dudidShown());
    EXPECT_FALSE(panelWindow.visible);
    delegate->session->onPresentationChange(true);
    EXPECT_FALSE(delegate->window->presentation().expanded());
}

TEST_F(AppDelegateTest, DictationsActivityReachesThePanelsGlowOncePerChange) {
    // The notch was found and the recording switch is off: only dictation keeps a halo.
    defaults->setBool(DudidHoverFlag::key, true);
    withWindow = true;
    withDictation = true;
    launch();
    ASSERT_TRUE(delegate->dictation && delegate->window);
    EXPECT_EQ(delegate->window->glow(), nullptr);
    ASSERT_TRUE(delegate->dictation->onActiveChange);

    delegate->dictation->onActiveChange(true);
    EXPECT_TRUE(delegate->window->dictating);
    const DudidGlowWindow* glow = delegate->window->glow();
    ASSERT_NE(glow, nullptr);
    EXPECT_TRUE(glow->isShown());
    delegate->dictation->onActiveChange(true);  // no change: the same halo
    EXPECT_EQ(delegate->window->glow(), glow);
    delegate->dictation->onActiveChange(false);
    EXPECT_FALSE(delegate->window->dictating);
    EXPECT_EQ(delegate->window->glow(), nullptr);
}

}  // namespace
}  // namespace quillbay::shell
