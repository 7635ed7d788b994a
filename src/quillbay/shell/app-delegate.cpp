#include "quillbay/shell/app-delegate.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "pipeline/voice-recognition-service.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/host/x11-display.hpp"
#include "platform/ui/application.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/recording/permissions.hpp"
#include "quillbay/recording/session.hpp"
#include "quillbay/shell/model-warmup.hpp"
#include "quillbay/shell/shell-texts.hpp"
#include "quillbay/shell/single-instance-guard.hpp"
#include "quillbay/shell/trace.hpp"
#include "quillbay/updates/update-poller.hpp"
#include "quillbay/updates/updater.hpp"
#include "quillbay/updates/updates-window.hpp"
#include "tarnwick/ingest/inbox-handover.hpp"
#include "tarnwick/ingest/ingest-log.hpp"

namespace quillbay::shell {

namespace {

constexpr double inboxSettleSeconds = 2.0;

}  // namespace

AppDelegateEffects AppDelegateEffects::live() {
    AppDelegateEffects live;
    live.claimSingleInstance = [] { return SingleInstanceGuard::yieldIfAnotherCopyIsRunning(SingleInstanceEffects::live()); };
    live.refreshPermissions = [] { Permissions::refreshLastKnown(); };
    live.resolveStore = [] { return QuillStore::resolve(); };
    live.recoverInbox = [](const std::filesystem::path& inbox) {
        tarnwick::sweepStrayInboxPartFiles(inbox, inboxSettleSeconds, std::nullopt, std::nullopt, tarnwick::ingestStdout);
        tarnwick::surfaceStrandedInboxRecordings(inbox, inboxSettleSeconds, std::nullopt, std::nullopt, tarnwick::ingestStdout);
    };
    live.sweepVoices = [](const std::filesystem::path& root) {
        std::thread([root] { pipeline::VoiceRecognitionService::shared(root).sweep(); }).detach();
    };
    live.makeSession = [](std::function<bool()> modelsReady) {
        SessionEffects effects = SessionEffects::live();
        effects.modelsReady = std::move(modelsReady);
        return Session::make(std::move(effects));
    };
    live.makeMenuBar = [](std::shared_ptr<Session> session, MenuBarItem::Actions actions) {
        return std::make_unique<MenuBarItem>(std::move(session), std::move(actions), MenuBarItemEffects::live());
    };
    live.warmup = &ModelWarmup::shared();
    live.observeActivation = platform::ui::onActivation;
    live.alert = platform::ui::runAlert;
    live.activate = platform::ui::activateApplication;
    live.runFor = [](double seconds) { platform::ui::processEvents(static_cast<int>(seconds * 1000)); };
    live.trace = [](const std::function<std::string()>& message) { Trace::log(message); };
    live.updater = &Updater::shared();
    live.applicationsWritable = [] { return UpdatePoller::applicationsWritable(); };
    return live;
}

const std::vector<AppDelegate::Step>& AppDelegate::startupSteps() {
    static const std::vector<Step> steps = {
        {1, "SingleInstanceGuard", &AppDelegate::guardSingleInstance},
        {2, "main menu", &AppDelegate::installMainMenu},
        {3, "Permissions", &AppDelegate::refreshPermissions},
        {4, "inbox recovery", &AppDelegate::recoverInbox},
        {5, "Library", nullptr},
        {6, "voice data sweep", &AppDelegate::sweepVoices},
        {7, "Session", &AppDelegate::makeSession},
        {8, "DudidWindowController", nullptr},
        {9, "session callbacks", &AppDelegate::connectSession},
        {10, "Library refresh", nullptr},
        {11, "InstalledAIApps", nullptr},
        {12, "activation and screen observers", &AppDelegate::observeActivation},
        {13, "Diagnostics", nullptr},
        {14, "diagnostics timer", nullptr},
        {15, "MenuBarItem", &AppDelegate::makeMenuBar},
        {16, "OnboardingWindow", nullptr},
        {17, "ModelWarmup", &AppDelegate::startWarmup},
        {18, "DictationController", nullptr},
        {19, "Updater", &AppDelegate::startUpdater},
    };
    return steps;
}

std::string AppDelegate::notBuiltLine(const Step& step) {
    return fmt::format("start-up step {} ({}) is not built yet", step.number, step.component);
}

AppDelegate::AppDelegate(AppDelegateEffects effects) : effects_(std::move(effects)) {}

AppDelegate::~AppDelegate() { self_.reset(); }

void AppDelegate::trace(const std::function<std::string()>& message) const {
    if (effects_.trace) effects_.trace(message);
}

void AppDelegate::applicationDidFinishLaunching() {
    for (const Step& step : startupSteps()) {
        if (step.run) (this->*step.run)();
        else trace([&] { return notBuiltLine(step); });
    }
}

void AppDelegate::guardSingleInstance() {
    if (!effects_.claimSingleInstance) return;
    instanceLock = effects_.claimSingleInstance();
    if (!instanceLock) return;
    // Another copy that starts hands its activation over to this one.
    instanceLock->listen([activate = effects_.activate] {
        platform::MainQueue::shared().post([activate] {
            if (activate) activate();
        });
    });
}

void AppDelegate::installMainMenu() { shell::installMainMenu(); }

void AppDelegate::refreshPermissions() {
    if (effects_.refreshPermissions) effects_.refreshPermissions();
}

void AppDelegate::recoverInbox() {
    if (effects_.resolveStore && effects_.recoverInbox) effects_.recoverInbox(effects_.resolveStore().inbox());
}

void AppDelegate::sweepVoices() {
    if (effects_.resolveStore && effects_.sweepVoices) effects_.sweepVoices(effects_.resolveStore().root);
}

void AppDelegate::makeSession() {
    ModelWarmup* warmup = effects_.warmup;
    session = effects_.makeSession([warmup] { return warmup && warmup->isReady(); });
}

void AppDelegate::connectSession() {
    const std::weak_ptr<AppDelegate*> weak = self_;
    session->onPhaseChange = [weak] {
        if (auto self = weak.lock(); self && (*self)->menuBar) (*self)->menuBar->refresh();
    };
    // The presentation and the library's refresh follow the notch window and the library.
    trace([] { return std::string("start-up step 9 (session presentation and library callbacks) is not built yet"); });
}

void AppDelegate::observeActivation() {
    if (effects_.observeActivation) effects_.observeActivation(effects_.refreshPermissions);
    trace([] { return std::string("start-up step 12 (screen changes of the DudidWindowController) is not built yet"); });
}

void AppDelegate::makeMenuBar() {
    // The screens the tray opens are filled in as they land.
    MenuBarItem::Actions actions;
    if (effects_.updater) actions.onCheckForUpdates = [session = session] { UpdatesWindow::present(session); };
    menuBar = effects_.makeMenuBar(session, std::move(actions));
}

void AppDelegate::startWarmup() {
    if (effects_.warmup) effects_.warmup->start();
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
        return installGate(*updater, recording, writable);
    });
}

bool AppDelegate::installGate(Updater& updater, bool isRecording, bool applicationsWritable) {
    auto step = updates::UpdateInstallStep::start(isRecording, applicationsWritable);
    if (step.kind == updates::UpdateInstallStep::Kind::downloading) return true;
    // A background check's refusal shows nowhere; the offer stays on the poller.
    if (updater.checkWasUserInitiated()) updater.setStep(std::move(step));
    return false;
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate() {
    if (!session || session->phase.get().kind != Session::Phase::Kind::recording) return TerminateReply::now;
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
    // The main queue belongs to the thread that touches it first.
    platform::MainQueue::shared();
    if (const auto problem = platform::x11DisplayProblem()) {
        std::fputs(fmt::format("quillbay: {}\n", *problem).c_str(), stderr);
        return 1;
    }
    platform::ui::ensureApplication();
    if (const auto& icon = AppIconLoader::image()) platform::ui::setApplicationIcon(*icon);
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
    const int status = platform::ui::runEventLoop();
    Trace::shared().flush();
    return status;
}

}  // namespace quillbay::shell
