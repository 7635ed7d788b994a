#pragma once
// The application of a normal start: its start-up, one ordered list of named steps run on
// the main thread, and its quit. It owns the session, the tray item and the other areas'
// controllers for the life of the process. A step whose area is not part of this build yet
// traces so; an area that lands fills its step.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/process/instance-lock.hpp"
#include "platform/ui/alert.hpp"
#include "quillbay/shell/menu-bar-item.hpp"
#include "quillbay/store/quill-store.hpp"

namespace platform {
class ShutdownInhibitor;
}

namespace quillbay {
class DudidWindowController;
class Library;
class PanelLibrary;
class Session;
class SessionModel;
class Updater;
}

namespace quillbay::dictation {
class DictationController;
}

namespace quillbay::settings {
struct SettingsSession;
}

namespace quillbay::shell {

class ModelWarmup;

struct AppDelegateEffects {
    // The single-instance step: the lock this copy holds, or none (it may exit there).
    std::function<std::unique_ptr<platform::InstanceLock>()> claimSingleInstance;
    std::function<void()> refreshPermissions;
    std::function<QuillStore()> resolveStore;
    // Sweeps the inbox's stray partial files and surfaces stranded recordings.
    std::function<void(const std::filesystem::path& inbox)> recoverInbox;
    // Starts the voice data's sweep in the background.
    std::function<void(const std::filesystem::path& storeRoot)> sweepVoices;
    // The library model over the store; none: the panel reads no status.
    std::function<std::shared_ptr<Library>(const QuillStore&)> makeLibrary;
    // The session, its record gate following modelsReady.
    std::function<std::shared_ptr<Session>(std::function<bool()> modelsReady)> makeSession;
    // The notch panel's controller over the session's one observable model and the library.
    std::function<std::unique_ptr<DudidWindowController>(std::shared_ptr<SessionModel>, PanelLibrary&, std::shared_ptr<Library>)>
        makeWindowController;
    std::function<std::unique_ptr<MenuBarItem>(std::shared_ptr<Session>, MenuBarItem::Actions)> makeMenuBar;
    // Starts looking for the installed AI apps in the background, behind everything else.
    std::function<void()> detectInstalledAIApps;
    ModelWarmup* warmup = nullptr;
    // Runs once, restSettleSeconds after the launch's steps are done and the warm-up's loads
    // have ended (gives back what only start-up used); none runs nothing.
    std::function<void()> atRest;
    // The dictation controller over the session, with its pill on the desktop; none when
    // this start has no dictation.
    std::function<std::unique_ptr<dictation::DictationController>(std::shared_ptr<Session>)> makeDictation;
    // Registers what runs when the application becomes active, and when screens come, go
    // or change.
    std::function<void(std::function<void()>)> observeActivation;
    std::function<void(std::function<void()>)> observeScreens;
    std::shared_ptr<platform::UserDefaults> defaults;  // where the notch switches are read
    // Writes the diagnostics snapshot of the session and the panel's controller (either may
    // be missing) when it changed; none leaves the diagnostics out.
    std::function<void(const Session*, const DudidWindowController*)> writeDiagnostics;
    // Where the diagnostics timer runs, and its clock.
    platform::MainQueue* queue = nullptr;
    std::shared_ptr<platform::Scheduler> scheduler;
    // The modal alert; returns the index of the button chosen.
    std::function<std::size_t(const platform::ui::Alert&)> alert;
    // Whether the desktop shows tray icons at all.
    std::function<bool()> trayAvailable;
    std::function<void(const std::string& line)> printError;  // a line on standard error
    // Brings the application to the front, even when another one is active.
    std::function<void()> activate;
    // Brings the application's windows forward for a second start; whether an ordinary
    // window (walk-through, Updates, Use with AI) was among them.
    std::function<bool()> bringWindowsForward;
    // Runs the main run loop for a slice of seconds.
    std::function<void(double seconds)> runFor;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::function<void(const std::function<std::string()>&)> trace;
    // Opens the first-run walk-through when it is due, finishing with the hand-off given (and
    // keeping it for the tours opened later); none leaves it out.
    std::function<void(std::function<void()> handOff)> presentOnboarding;
    // Opens the walk-through from its first step (the tray's welcome-tour entry).
    std::function<void()> welcomeTour;
    // The updater started last; none leaves updates out.
    Updater* updater = nullptr;
    // Whether the running copy can replace itself.
    std::function<bool()> applicationsWritable;
    // Held while a recording runs or is being filed, so that shutdown and sleep wait for
    // it; none holds nothing.
    std::shared_ptr<platform::ShutdownInhibitor> shutdownInhibitor;
    // Calls the handler when the machine is about to shut down; what it returns keeps
    // watching. None watches nothing.
    std::function<std::shared_ptr<void>(std::function<void()>)> observeShutdown;
    // The termination step, as SIGTERM runs it.
    std::function<void()> requestTermination;
    // Runs a job on a later turn of the event loop. Given, the steps after the tray item's
    // wait until the tray host has read the new item (at most trayReadSeconds), and then a
    // turn each, so that nothing the item does not need (the notch's first paint, the
    // walk-through, the warm-up, dictation, the updater) holds its answers; none runs every
    // step at once.
    std::function<void(std::function<void()>)> nextTurn;
    // Runs once the tray host has read the item (or its wait ended), before the notch comes
    // on the screen: what the start put off so as not to hold the item's answers.
    std::function<void()> trayRead;

    static AppDelegateEffects live();
};

class AppDelegate {
public:
    struct Step {
        int number;
        std::string_view component;
        void (AppDelegate::*run)();  // none until the component is built
    };
    // The start-up, in order.
    static const std::vector<Step>& startupSteps();
    // "start-up step 5 (Library) is not built yet"
    static std::string notBuiltLine(const Step& step);

    enum class TerminateReply { now, cancel };

    static constexpr double stopAndSaveSeconds = 15.0;  // the longest wait for the filing
    static constexpr double waitSliceSeconds = 1.0 / 30;
    static constexpr double diagnosticsSeconds = 1.0;  // the diagnostics timer's period
    static constexpr double trayRecheckSeconds = 2.0;  // how often a start without a tray looks for one
    static constexpr double trayReadSeconds = 0.25;  // the longest a start waits for the tray host to read its item
    // From the loads' end to at rest: the start's last turns (the focus tracker's first read,
    // the pill's first export, the first diagnostics tick, the windows giving back their
    // pictures a second after their last frame) run meanwhile, so that what they touch is not
    // given back only to fault straight in again.
    static constexpr double restSettleSeconds = 1.5;

    explicit AppDelegate(AppDelegateEffects effects);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Runs every start-up step, in order; with nextTurn, the steps after the tray item's on
    // later turns of the event loop.
    void applicationDidFinishLaunching();
    // Whether the last start-up step has run.
    bool launched() const { return launched_; }
    // Asked on every quit request; during a recording it asks the user what to do with it.
    TerminateReply applicationShouldTerminate();
    // Just before the process ends: a recording still running is stopped and filed.
    void applicationWillTerminate();
    // The install gate: a running recording refuses first, then a copy the package manager
    // installed, then a copy that cannot replace itself. A refusal of a check the user asked for becomes the updater's step.
    static bool installGate(Updater& updater, bool isRecording, bool applicationsWritable, bool installedByPackage = false);
    // The diagnostics timer's work: the snapshot, written only when it changed.
    void writeDiagnosticsIfChanged();
    // Closing the last window never quits.
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    std::shared_ptr<Library> library;
    std::shared_ptr<Session> session;
    std::shared_ptr<SessionModel> sessionModel;
    std::unique_ptr<PanelLibrary> panelLibrary;
    std::unique_ptr<DudidWindowController> window;
    std::unique_ptr<MenuBarItem> menuBar;
    std::unique_ptr<platform::InstanceLock> instanceLock;
    std::unique_ptr<platform::MainQueueTimer> diagnosticsTimer;
    std::unique_ptr<platform::MainQueueTimer> restTimer;
    std::unique_ptr<dictation::DictationController> dictation;

private:
    // Runs the start-up steps from the index given on.
    void runSteps(std::size_t from);
    // Runs atRest once restSettleSeconds have passed.
    void comeToRest();
    // Runs resume on a later turn once the tray host has read the new item.
    void afterTrayRead(std::function<void()> resume);
    void guardSingleInstance();
    void installMainMenu();
    void refreshPermissions();
    void recoverInbox();
    void makeLibrary();
    void sweepVoices();
    void refreshLibrary();
    void makeSession();
    void makeWindowController();
    void connectSession();
    void detectInstalledAIApps();
    void presentationChanged(bool expanded);
    // Takes or lets go of the shutdown inhibitor as the session's phase says.
    void followRecordingForShutdown();
    // A second start asked this copy to come forward.
    void handOverActivation();
    // The panel open on the library tab, as the tray's "Library" opens it.
    void openLibrary();
    void observeActivation();
    void writeFirstDiagnostics();
    void startDiagnosticsTimer();
    void makeMenuBar();
    // Looks for a tray every trayRecheckSeconds until one appears.
    void watchForTray();
    void presentOnboarding();
    void startWarmup();
    void startDictation();
    void startUpdater();
    void trace(const std::function<std::string()>& message) const;

    AppDelegateEffects effects_;
    std::shared_ptr<void> shutdownWatch_;
    std::unique_ptr<platform::MainQueueTimer> trayWatch_;
    bool launched_ = false;
    std::shared_ptr<AppDelegate*> self_ = std::make_shared<AppDelegate*>(this);
};

// The application's own library over the store and its notch panel's controller, as a
// normal start builds them (the performance harness builds the same). A panel that waits to
// show stays off the screen until its controller's showFirst().
std::shared_ptr<Library> makeLiveLibrary(const QuillStore& store);
std::unique_ptr<DudidWindowController> makeLiveWindowController(std::shared_ptr<SessionModel> session, PanelLibrary& panelLibrary,
                                                                std::shared_ptr<Library> library, bool waitsToShow = false);

// The session as the settings pane reads it (none without a session).
std::shared_ptr<const settings::SettingsSession> settingsSession(std::shared_ptr<SessionModel> session);

// The main menu. There is no global menu bar on this desktop: the edit keys reach the
// focused view through the view layer, and Ctrl-Q quits from every window.
void installMainMenu();

// A normal start: the delegate's start-up, then the event loop until the application quits.
// Needs an X display. Returns the exit status.
int runApplication();

}  // namespace quillbay::shell
