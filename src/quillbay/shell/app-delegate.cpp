#include "quillbay/shell/app-delegate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "pipeline/voice-recognition-service.hpp"
#include "platform/bus/bus-signal-watch.hpp"
#include "platform/capture/sound-server.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/host/startup-memory.hpp"
#include "platform/host/x11-display.hpp"
#include "platform/power/shutdown-inhibitor.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/loop-scheduler.hpp"
#include "platform/ui/status-item.hpp"
#include "quillbay/ai/model/installed-ai-apps.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/dictation/model/dictation-controller.hpp"
#include "quillbay/dictation/view/dictation-pill.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/library/model/panel-library.hpp"
#include "quillbay/note/model/speaker-labeller.hpp"
#include "quillbay/onboarding/view/onboarding-window.hpp"
#include "quillbay/program/permissions.hpp"
#include "quillbay/program/trace.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/settings/model/system-facts.hpp"
#include "quillbay/settings/view/settings-view.hpp"
#include "quillbay/shell/diagnostics.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"
#include "quillbay/shell/update-line.hpp"
#include "quillbay/shell/model-warmup.hpp"
#include "quillbay/shell/shell-texts.hpp"
#include "quillbay/shell/single-instance-guard.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "quillbay/updates/model/updater.hpp"
#include "quillbay/updates/view/updates-window.hpp"
#include "tarnwick/ingest/inbox-handover.hpp"
#include "tarnwick/ingest/ingest-log.hpp"
#include "tarnwick/ingest/ingest-recordings.hpp"

namespace quillbay::shell {

namespace {

constexpr double inboxSettleSeconds = 2.0;

}  // namespace

std::shared_ptr<Library> makeLiveLibrary(const QuillStore& store) {
    auto library = std::make_shared<Library>(store, LibraryEffects::live());
    // The application's own library keeps the AI folder up to date as it reads it.
    library->setSyncsAIFolder(true);
    return library;
}

std::shared_ptr<const settings::SettingsSession> settingsSession(std::shared_ptr<SessionModel> session) {
    if (!session) return nullptr;
    settings::SettingsSession read;
    read.session = session->shared();
    read.inputDeviceName = [held = read.session] { return held->inputDeviceName.get(); };
    read.changes = std::move(session);
    return std::make_shared<const settings::SettingsSession>(std::move(read));
}

std::unique_ptr<DudidWindowController> makeLiveWindowController(std::shared_ptr<SessionModel> session, PanelLibrary& panelLibrary,
                                                                std::shared_ptr<Library> library, bool waitsToShow) {
    DudidWindowControllerEffects panel = DudidWindowControllerEffects::live();
    panel.waitsToShow = waitsToShow;
    panel.library = library;
    if (library) {
        // The saved card shows the library's own labeller, the one its note screens run.
        panel.labeller = std::shared_ptr<SpeakerLabeller>(library, &library->labeller());
        settings::SettingsEffects live = settings::SettingsEffects::live();
        live.startTour = [] { OnboardingWindow::presentFromStart(); };
        live.updateFeedConfigured = UpdatePoller::feedConfigured;
        live.updates = settingsUpdatesOver(UpdatePoller::shared(), Updater::shared());
        live.presentUpdates = [](std::shared_ptr<Session> session) { UpdatesWindow::present(std::move(session)); };
        auto settingsEffects = std::make_shared<const settings::SettingsEffects>(std::move(live));
        panel.screens.settings = [library, read = settingsSession(session), settingsEffects] {
            return platform::ui::View(settings::SettingsView{library, read, settingsEffects});
        };
        panel.settingsShown = [library] {
            SystemFacts::shared().refresh();
            library->checkModels();
        };
    }
    return std::make_unique<DudidWindowController>(std::move(session), panelLibrary, std::move(panel));
}

AppDelegateEffects AppDelegateEffects::live() {
    AppDelegateEffects live;
    // Its timers' work is the main queue's: the loop wakes for them itself.
    live.scheduler = platform::ui::loopScheduler();
    live.claimSingleInstance = [] { return SingleInstanceGuard::yieldIfAnotherCopyIsRunning(SingleInstanceEffects::live()); };
    live.refreshPermissions = [] { Permissions::refreshLastKnown(); };
    live.resolveStore = [] { return QuillStore::resolve(); };
    live.recoverInbox = [](const std::filesystem::path& inbox) {
        // What a crash left is filed now, not at the next ingest the user asks for.
        auto recover = [inbox] {
            try {
                tarnwick::fileRecordingsACrashLeft(tarnwick::Store(inbox.parent_path()), inboxSettleSeconds,
                                                   platform::TimeZone::current(), tarnwick::ingestStdout);
            } catch (const std::exception& error) {
                tarnwick::ingestStdout(std::string("  could not file the recordings a crash left: ") + error.what());
            }
        };
        recover();
        // A crash just before this launch left a file too fresh to touch: it is filed once it
        // has settled, off the main thread.
        if (auto wait = tarnwick::strandedRecordingsSettleIn(inbox, inboxSettleSeconds, std::nullopt, std::nullopt)) {
            std::thread([recover, wait = *wait] {
                std::this_thread::sleep_for(std::chrono::duration<double>(wait + 0.1));
                recover();
            }).detach();
        }
    };
    live.sweepVoices = [](const std::filesystem::path& root) {
        std::thread([root] { pipeline::VoiceRecognitionService::shared(root).sweep(); }).detach();
    };
    live.makeSession = [](std::function<bool()> modelsReady) {
        SessionEffects effects = SessionEffects::live();
        effects.modelsReady = std::move(modelsReady);
        return Session::make(std::move(effects));
    };
    live.makeLibrary = makeLiveLibrary;
    live.makeWindowController = [](std::shared_ptr<SessionModel> session, PanelLibrary& panelLibrary, std::shared_ptr<Library> library) {
        return makeLiveWindowController(std::move(session), panelLibrary, std::move(library), true);
    };
    live.makeMenuBar = [](std::shared_ptr<Session> session, MenuBarItem::Actions actions) {
        return std::make_unique<MenuBarItem>(std::move(session), std::move(actions), MenuBarItemEffects::live());
    };
    live.detectInstalledAIApps = [] { InstalledAIApps::shared().refresh(InstalledAIApps::Priority::utility); };
    live.warmup = &ModelWarmup::shared();
    live.atRest = [] {
        const auto release = platform::releaseStartupMemory();
        program::Trace::log([&] {
            return fmt::format("at rest: {} kB of the program's pages let go, heap {}", release.programBytes / 1024,
                               release.heapTrimmed ? "trimmed" : "had nothing to trim");
        });
    };
    live.makeDictation = [](std::shared_ptr<Session> session) {
        auto effects = dictation::DictationController::Effects::live(session);
        effects.pill = std::make_shared<dictation::DictationPill>();
        return std::make_unique<dictation::DictationController>(std::move(effects));
    };
    live.observeActivation = platform::ui::onActivation;
    live.observeScreens = [](std::function<void()> observer) { platform::ui::observeScreens(std::move(observer)); };
    live.defaults = platform::UserDefaults::standard();
    live.writeDiagnostics = [](const Session* session, const DudidWindowController* window) {
        Diagnostics::write(Diagnostics::snapshot(session, window));
    };
    live.alert = platform::ui::runAlert;
    live.trayAvailable = platform::ui::StatusItem::isAvailable;
    live.printError = [](const std::string& line) { std::fputs((line + "\n").c_str(), stderr); };
    live.activate = [] { platform::ui::activateApplication(); };
    live.bringWindowsForward = platform::ui::activateApplication;
    live.runFor = [](double seconds) { platform::ui::processEvents(static_cast<int>(seconds * 1000)); };
    live.trace = [](const std::function<std::string()>& message) { program::Trace::log(message); };
    live.presentOnboarding = [](std::function<void()> handOff) {
        OnboardingWindow::presentIfNeeded(OnboardingWindow::Dependencies::live(), std::move(handOff));
    };
    live.welcomeTour = [] { OnboardingWindow::presentFromStart(); };
    live.updater = &Updater::shared();
    live.applicationsWritable = [] { return UpdatePoller::applicationsWritable(); };
    live.shutdownInhibitor = platform::makeLogindInhibitor();
    live.observeShutdown = [](std::function<void()> preparing) -> std::shared_ptr<void> {
        auto opening = platform::BusSignalWatch::open(
            "org.freedesktop.login1.Manager", "PrepareForShutdown",
            [preparing = std::move(preparing)](const std::string& starting) {
                if (starting == "true") preparing();
            },
            platform::MainQueue::shared(), platform::BusSignalWatch::Bus::system);
        if (!opening.watch) program::Trace::log([&] { return "no shutdown signal: " + opening.problem; });
        return opening.watch;
    };
    live.requestTermination = platform::ui::requestTermination;
    live.nextTurn = [](std::function<void()> job) { platform::MainQueue::shared().post(std::move(job)); };
    // The accessibility bridge asks the session bus and the X server before it answers: the
    // start makes it once the item is shown, before the first window.
    live.trayRead = platform::ui::joinAccessibility;
    return live;
}

const std::vector<AppDelegate::Step>& AppDelegate::startupSteps() {
    static const std::vector<Step> steps = {
        {1, "SingleInstanceGuard", &AppDelegate::guardSingleInstance},
        {2, "main menu", &AppDelegate::installMainMenu},
        {3, "Permissions", &AppDelegate::refreshPermissions},
        {4, "inbox recovery", &AppDelegate::recoverInbox},
        {5, "Library", &AppDelegate::makeLibrary},
        {6, "voice data sweep", &AppDelegate::sweepVoices},
        {7, "Session", &AppDelegate::makeSession},
        {8, "DudidWindowController", &AppDelegate::makeWindowController},
        {9, "session callbacks", &AppDelegate::connectSession},
        {10, "Library refresh", &AppDelegate::refreshLibrary},
        {11, "InstalledAIApps", &AppDelegate::detectInstalledAIApps},
        {12, "activation and screen observers", &AppDelegate::observeActivation},
        {13, "Diagnostics", &AppDelegate::writeFirstDiagnostics},
        {14, "diagnostics timer", &AppDelegate::startDiagnosticsTimer},
        {15, "MenuBarItem", &AppDelegate::makeMenuBar},
        {16, "OnboardingWindow", &AppDelegate::presentOnboarding},
        {17, "ModelWarmup", &AppDelegate::startWarmup},
        {18, "DictationController", &AppDelegate::startDictation},
        {19, "Updater", &AppDelegate::startUpdater},
    };
    return steps;
}

std::string AppDelegate::notBuiltLine(const Step& step) {
    return fmt::format("start-up step {} ({}) is not built yet", step.number, step.component);
}

AppDelegate::AppDelegate(AppDelegateEffects effects) : effects_(std::move(effects)) {}

AppDelegate::~AppDelegate() {
    self_.reset();
    diagnosticsTimer.reset();
    restTimer.reset();
    trayWatch_.reset();
    // The controller observes the session's model: it goes first.
    window.reset();
}

void AppDelegate::trace(const std::function<std::string()>& message) const {
    if (effects_.trace) effects_.trace(message);
}

void AppDelegate::applicationDidFinishLaunching() { runSteps(0); }

void AppDelegate::runSteps(std::size_t from) {
    const auto& steps = startupSteps();
    static const auto trayStep = static_cast<std::size_t>(
        std::find_if(steps.begin(), steps.end(), [](const Step& step) { return step.run == &AppDelegate::makeMenuBar; }) -
        steps.begin());
    for (std::size_t index = from; index < steps.size(); ++index) {
        if (effects_.nextTurn && index > trayStep && index > from) {
            auto resume = [weak = std::weak_ptr<AppDelegate*>(self_), index] {
                if (auto self = weak.lock()) (*self)->runSteps(index);
            };
            if (index == trayStep + 1) afterTrayRead(std::move(resume));
            else effects_.nextTurn(std::move(resume));
            return;
        }
        // The notch comes on the screen after the tray item, before the walk-through.
        if (index == trayStep + 1) {
            if (effects_.trayRead) effects_.trayRead();
            if (window) window->showFirst();
        }
        const Step& step = steps[index];
        if (step.run) (this->*step.run)();
        else trace([&] { return notBuiltLine(step); });
    }
    launched_ = true;
    if (!effects_.atRest) return;
    if (!effects_.warmup) return comeToRest();
    effects_.warmup->whenLoadsEnded([weak = std::weak_ptr<AppDelegate*>(self_)] {
        if (auto self = weak.lock()) (*self)->comeToRest();
    });
}

void AppDelegate::comeToRest() {
    restTimer = std::make_unique<platform::MainQueueTimer>(effects_.queue ? *effects_.queue : platform::MainQueue::shared(),
                                                           effects_.scheduler ? effects_.scheduler : platform::Scheduler::shared());
    restTimer->scheduleOnce(platform::Scheduler::seconds(restSettleSeconds), [atRest = effects_.atRest] { atRest(); });
}

void AppDelegate::afterTrayRead(std::function<void()> resume) {
    auto later = [next = effects_.nextTurn, resume = std::move(resume)] { next(resume); };
    if (menuBar) menuBar->whenRead(trayReadSeconds, std::move(later));
    else later();
}

void AppDelegate::guardSingleInstance() {
    if (!effects_.claimSingleInstance) return;
    instanceLock = effects_.claimSingleInstance();
    if (!instanceLock) return;
    // Another copy that starts hands its activation over to this one.
    platform::MainQueue* queue = effects_.queue ? effects_.queue : &platform::MainQueue::shared();
    instanceLock->listen([queue, weak = std::weak_ptr<AppDelegate*>(self_)] {
        queue->post([weak] {
            if (auto self = weak.lock()) (*self)->handOverActivation();
        });
    });
}

void AppDelegate::handOverActivation() {
    // The open windows come forward; with none open, the panel is the way in.
    if (effects_.bringWindowsForward && effects_.bringWindowsForward()) return;
    openLibrary();
}

void AppDelegate::openLibrary() {
    if (!window) return;
    window->setLibrary(true);  // finds the notch and opens the panel itself
    window->openedByCommand();
}

void AppDelegate::installMainMenu() { shell::installMainMenu(); }

void AppDelegate::refreshPermissions() {
    if (effects_.refreshPermissions) effects_.refreshPermissions();
}

void AppDelegate::recoverInbox() {
    if (effects_.resolveStore && effects_.recoverInbox) effects_.recoverInbox(effects_.resolveStore().inbox());
}

void AppDelegate::makeLibrary() {
    if (effects_.resolveStore && effects_.makeLibrary) library = effects_.makeLibrary(effects_.resolveStore());
}

void AppDelegate::refreshLibrary() {
    if (library) library->refresh();
}

void AppDelegate::sweepVoices() {
    if (effects_.resolveStore && effects_.sweepVoices) effects_.sweepVoices(effects_.resolveStore().root);
}

void AppDelegate::detectInstalledAIApps() {
    if (effects_.detectInstalledAIApps) effects_.detectInstalledAIApps();
}

void AppDelegate::makeSession() {
    ModelWarmup* warmup = effects_.warmup;
    session = effects_.makeSession([warmup] { return warmup && warmup->isReady(); });
}

void AppDelegate::makeWindowController() {
    if (!effects_.makeWindowController) return;
    sessionModel = std::make_shared<SessionModel>(session);
    panelLibrary = std::make_unique<TracingPanelLibrary>(library.get(), [this](const std::string& line) {
        trace([&] { return line; });
    });
    window = effects_.makeWindowController(sessionModel, *panelLibrary, library);
}

void AppDelegate::connectSession() {
    const std::weak_ptr<AppDelegate*> weak = self_;
    session->onPresentationChange = [weak](bool expanded) {
        if (auto self = weak.lock()) (*self)->presentationChanged(expanded);
    };
    session->onPhaseChange = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if ((*self)->menuBar) (*self)->menuBar->refresh();
        (*self)->followRecordingForShutdown();
    };
    // A shutdown files the running recording as SIGTERM does; the inhibitor gave it the time.
    if (effects_.observeShutdown && effects_.requestTermination) {
        shutdownWatch_ = effects_.observeShutdown([weak] {
            auto self = weak.lock();
            if (!self) return;
            (*self)->trace([] { return std::string("the machine is shutting down: terminating"); });
            (*self)->effects_.requestTermination();
        });
    }
    // A written note, or a note whose speakers were recognised after filing, refreshes the library.
    session->onNoteWritten = [weak] {
        auto self = weak.lock();
        if (self && (*self)->library) (*self)->library->refresh();
    };
}

void AppDelegate::followRecordingForShutdown() {
    platform::ShutdownInhibitor* inhibitor = effects_.shutdownInhibitor.get();
    if (!inhibitor || !session) return;
    const auto kind = session->phase.get().kind;
    const bool busy = kind == Session::Phase::Kind::recording || kind == Session::Phase::Kind::saving;
    if (!busy) {
        inhibitor->release();
        return;
    }
    if (inhibitor->held()) return;
    if (auto refusal = inhibitor->hold("Quillbay", std::string(texts::shutdownInhibitorReason))) {
        trace([&] { return "no shutdown inhibitor while recording: " + *refusal; });
    }
}

void AppDelegate::presentationChanged(bool expanded) {
    if (!window) return;
    const bool opening = expanded && !window->presentation().expanded();
    // Turned away only while the panel is closed and the notch hidden or in stealth mode.
    if (opening && (!window->dudidShown() || (effects_.defaults && StealthMode::isOn(*effects_.defaults)))) return;
    if (opening) {
        window->setLibrary(false);
        window->markDudidFound("the panel was opened");
    } else if (expanded) {
        // Open already on the library or the settings: the recording is shown instead.
        window->switchMode(Presentation::Mode::recorder);
        window->markDudidFound("the panel was opened");
    }
    window->expand(expanded);
    if (opening) window->openedByCommand();
}

void AppDelegate::observeActivation() {
    if (effects_.observeActivation) effects_.observeActivation(effects_.refreshPermissions);
    const std::weak_ptr<AppDelegate*> weak = self_;
    if (effects_.observeScreens) effects_.observeScreens([weak] {
        if (auto self = weak.lock(); self && (*self)->window) (*self)->window->screensChanged();
    });
}

void AppDelegate::writeDiagnosticsIfChanged() {
    if (effects_.writeDiagnostics) effects_.writeDiagnostics(session.get(), window.get());
}

void AppDelegate::writeFirstDiagnostics() { writeDiagnosticsIfChanged(); }

void AppDelegate::startDiagnosticsTimer() {
    if (!effects_.writeDiagnostics) return;
    diagnosticsTimer = std::make_unique<platform::MainQueueTimer>(
        effects_.queue ? *effects_.queue : platform::MainQueue::shared(),
        effects_.scheduler ? effects_.scheduler : platform::Scheduler::shared());
    const std::weak_ptr<AppDelegate*> weak = self_;
    diagnosticsTimer->scheduleRepeating(platform::Scheduler::seconds(diagnosticsSeconds), [weak] {
        if (auto self = weak.lock()) (*self)->writeDiagnosticsIfChanged();
    });
}

void AppDelegate::makeMenuBar() {
    MenuBarItem::Actions actions;
    actions.onWelcomeTour = effects_.welcomeTour;
    if (window) {
        const std::weak_ptr<AppDelegate*> weak = self_;
        actions.onLibrary = [weak] {
            if (auto self = weak.lock()) (*self)->openLibrary();
        };
        actions.onSettings = [weak] {
            if (auto self = weak.lock(); self && (*self)->window) {
                (*self)->window->markDudidFound("a tab");
                (*self)->window->switchMode(Presentation::Mode::settings);
                (*self)->window->openedByCommand();
            }
        };
    }
    if (effects_.updater) actions.onCheckForUpdates = [session = session] { UpdatesWindow::present(session); };
    // The other screens the tray opens are filled in as they land.
    menuBar = effects_.makeMenuBar(session, std::move(actions));
    // The tray item waits for a tray to appear; until then the notch is the way in. An item
    // a tray took has the answer already, and the main thread goes back to the tray host's
    // first questions without asking the desktop again.
    const bool taken = menuBar && menuBar->inTray();
    if (effects_.trayAvailable && !taken && !effects_.trayAvailable()) {
        trace([] { return std::string("no system tray"); });
        if (effects_.printError) effects_.printError(std::string(texts::noSystemTray));
        if (window) window->setTrayAbsent(true);
        watchForTray();
    }
}

void AppDelegate::watchForTray() {
    trayWatch_ = std::make_unique<platform::MainQueueTimer>(effects_.queue ? *effects_.queue : platform::MainQueue::shared(),
                                                            effects_.scheduler ? effects_.scheduler : platform::Scheduler::shared());
    const std::weak_ptr<AppDelegate*> weak = self_;
    trayWatch_->scheduleRepeating(platform::Scheduler::seconds(trayRecheckSeconds), [weak] {
        auto self = weak.lock();
        if (!self || !(*self)->effects_.trayAvailable()) return;
        AppDelegate& delegate = **self;
        delegate.trayWatch_->invalidate();
        delegate.trace([] { return std::string("a system tray appeared"); });
        // The stored switches count again, as they were left.
        if (delegate.window) delegate.window->setTrayAbsent(false);
        if (delegate.menuBar) delegate.menuBar->refresh();
    });
}

void AppDelegate::presentOnboarding() {
    if (!effects_.presentOnboarding) return;
    // The last step hands over to the notch panel, which opens to show where it lives.
    effects_.presentOnboarding([weak = std::weak_ptr<AppDelegate*>(self_)] {
        if (auto self = weak.lock(); self && (*self)->window) (*self)->window->pulseForFirstRun();
    });
}

void AppDelegate::startWarmup() {
    if (effects_.warmup) effects_.warmup->start();
}

void AppDelegate::startDictation() {
    if (!effects_.makeDictation) return;
    dictation = effects_.makeDictation(session);
    if (!dictation) return;
    // The panel's glow follows dictation as it follows a recording.
    const std::weak_ptr<AppDelegate*> weak = self_;
    dictation->onActiveChange = [weak](bool active) {
        const auto self = weak.lock();
        if (!self || !(*self)->window) return;
        DudidWindowController& window = *(*self)->window;
        if (window.dictating == active) return;
        window.dictating = active;
        window.syncGlow(std::nullopt);
    };
    dictation->start();
}

void AppDelegate::startUpdater() {
    Updater* updater = effects_.updater;
    if (!updater) return;
    const std::weak_ptr<AppDelegate*> weak = self_;
    updater->start([weak, updater](const updates::UpdateItem&) {
        const auto self = weak.lock();
        const auto& current = self ? (*self)->session : nullptr;
        const bool recording = current && current->phase.get().kind == Session::Phase::Kind::recording;
        const bool writable = self && (*self)->effects_.applicationsWritable && (*self)->effects_.applicationsWritable();
        return installGate(*updater, recording, writable, UpdatePoller::installedByPackage());
    });
}

bool AppDelegate::installGate(Updater& updater, bool isRecording, bool applicationsWritable, bool installedByPackage) {
    auto step = updates::UpdateInstallStep::start(isRecording, applicationsWritable, installedByPackage);
    if (step.kind == updates::UpdateInstallStep::Kind::downloading) return true;
    // A background check's refusal shows nowhere; the offer stays on the poller.
    if (updater.checkWasUserInitiated()) updater.setStep(std::move(step));
    return false;
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (!session || session->phase.get().kind != Session::Phase::Kind::recording) return TerminateReply::now;
    trace([] { return std::string("quitting during a recording: asking what to do with it"); });
    if (effects_.activate) effects_.activate();
    const std::size_t choice = effects_.alert(platform::ui::Alert{
        std::string(texts::recordingInProgress),
        std::string(texts::recordingInProgressDetail),
        {std::string(texts::stopAndSave), std::string(texts::cancel), std::string(texts::discardAndQuit)},
        1,
    });
    if (choice == 1) return TerminateReply::cancel;
    if (choice == 2) {
        session->discard();
        return TerminateReply::now;
    }
    session->stop();
    const auto deadline = effects_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(stopAndSaveSeconds));
    const auto busy = [this] {
        const auto kind = session->phase.get().kind;
        return kind == Session::Phase::Kind::requesting || kind == Session::Phase::Kind::recording ||
               kind == Session::Phase::Kind::saving;
    };
    while (session && busy() && effects_.now() < deadline) effects_.runFor(waitSliceSeconds);
    return TerminateReply::now;
}

void AppDelegate::applicationWillTerminate() {
    if (session) session->terminate();
    // After the recording is filed: a staged update takes the installed copy's place now.
    if (effects_.updater) effects_.updater->applicationWillTerminate();
}

void installMainMenu() {}

int runApplication() {
    // Everything below belongs to the desktop user: a start through sudo would take root's
    // sound server, bus and store.
    if (const char* sudoUser = std::getenv("SUDO_USER"); sudoUser && *sudoUser) {
        std::fputs((std::string(texts::startedThroughSudo) + "\n").c_str(), stderr);
        return 1;
    }
    // X11 windows everywhere, through XWayland in a Wayland session (the modes and tests
    // ask for offscreen).
    const char* platformName = std::getenv("QT_QPA_PLATFORM");
    if (!platformName || std::string_view(platformName) != "offscreen") ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
    const char* sessionType = std::getenv("XDG_SESSION_TYPE");
    const bool wayland = (waylandDisplay && *waylandDisplay) || (sessionType && std::string_view(sessionType) == "wayland");
    // The main queue belongs to the thread that touches it first.
    platform::MainQueue::shared();
    if (const auto problem = platform::x11DisplayProblem()) {
        std::fputs(fmt::format("quillbay: {}\n", *problem).c_str(), stderr);
        return 1;
    }
    if (wayland) {
        program::Trace::log([] { return std::string("a Wayland session: the windows are X11 windows through XWayland"); });
        std::fputs((std::string(texts::waylandSession) + "\n").c_str(), stderr);
    }
    // The tray item's host is asked on the bus, and the sound server whose answer the
    // permissions read takes is reached, while the application object is made: loading
    // libpulse then holds the object up, but less than it holds the steps up after it.
    // The object's platform plugin is loaded first: loading libpulse holds the dynamic
    // loader for milliseconds, which the object otherwise waited out at the plugin, and
    // overlaps the object's questions to the X server instead.
    platform::ui::StatusItem::askForTrayAhead();
    platform::ui::loadPlatformPluginAhead();
    platform::SoundServer::connectSharedAhead();
    platform::ui::ensureApplicationJoiningAccessibilityLater();
    // The tray item's icon is looked for in the desktop's theme while the steps before the
    // item run.
    platform::ui::StatusItem::findTrayIconAhead();
    if (const auto& icon = AppIconLoader::image()) platform::ui::setApplicationIcon(*icon);
    int status = 0;
    {
        AppDelegate delegate(AppDelegateEffects::live());
        bool ending = false;
        const auto terminate = [&] {
            if (ending) return;
            ending = true;
            delegate.applicationWillTerminate();
            platform::ui::quitEventLoop(0);
        };
        platform::ui::onQuitRequest([&] {
            if (delegate.applicationShouldTerminate() == AppDelegate::TerminateReply::now) terminate();
        });
        platform::ui::onTerminationRequest(terminate);
        delegate.applicationDidFinishLaunching();
        status = platform::ui::runEventLoop();
    }
    program::Trace::shared().flush();
    std::fflush(nullptr);
    // Model loads may still be running (a first download takes minutes): the static loaders'
    // destructors would wait for them, and the libraries they use are torn down under them
    // by the exit handlers. Everything worth keeping is written by now.
    std::_Exit(status);
}

}  // namespace quillbay::shell
