#pragma once
// The controller of the notch panel: it builds the panel window and its island view,
// measures the preferred screen, opens and closes the panel, switches its tabs, lends the
// keyboard to a text field and takes it back, turns every change into a body transition
// and settles it at rest, follows the panel's defaults switches, watches the pointer to
// open the panel on the housing and close it when the pointer leaves, takes dropped audio
// files and, while tracing, commands from the session bus. In the running application it
// is the only writer of the presentation model. Main thread only; built once by the shell.

#include <utility>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ui/screens.hpp"
#include "quillbay/island/view/island-inputs.hpp"
#include "quillbay/library/model/panel-library.hpp"
#include "quillbay/design/dudid-geometry.hpp"
#include "quillbay/panel/view/dudid-panel.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "quillbay/panel/model/panel-hold.hpp"
#include "quillbay/panel/model/panel-motion.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/panel/view/dudid-glow.hpp"
#include "quillbay/shell/panel-frames.hpp"
#include "quillbay/store/quill-store.hpp"
#include "updates/panel-notice.hpp"

namespace quillbay {

class Library;
class SpeakerLabeller;
class SessionModel;
class UpdatePoller;
class Updater;

// What the controller reaches outside itself; tests pass their own.
struct DudidWindowControllerEffects {
    platform::MainQueue* queue = nullptr;  // where its timers' actions run
    std::shared_ptr<platform::Scheduler> scheduler;  // the clock of its timers
    std::shared_ptr<platform::UserDefaults> defaults;
    MainThread main;  // where the defaults switches call back
    // The panel's clock in seconds: the transitions' start and the island view's frames.
    std::function<double()> now;
    std::function<std::optional<platform::ui::Screen>()> preferredScreen;
    std::function<platform::ui::Point()> pointerLocation;  // screen coordinates
    std::function<std::unique_ptr<DudidPanel>(platform::ui::View content)> makePanel;
    // The panel stays off the screen until showFirst(): a start answers its tray item first.
    bool waitsToShow = false;
    // Brings the application to the front even when another one is active.
    std::function<void()> activateApplication;
    // Whether tracing is on, and the trace (the message is built only when it is).
    bool tracing = false;
    std::function<void(const std::function<std::string()>&)> trace;
    // The update line the open recorder tab shows, and whether the build names an update
    // feed; observeNotice registers a callback for every change of the notice (none: it
    // never changes).
    std::function<updates::PanelNotice(const Session&)> panelNotice;
    std::function<bool()> updateFeedConfigured;
    std::function<void(std::function<void()>)> observeNotice;
    // What the island's update line reads and its buttons drive (none: no line).
    UpdatePoller* updatePoller = nullptr;
    Updater* updater = nullptr;
    std::function<QuillStore()> resolveStore;
    // The library the panel shows (none: no status to read) and the screens of its tabs.
    std::shared_ptr<Library> library;
    IslandScreens screens;
    // The speaker labeller whose job the saved card names (none: no labelling row).
    std::shared_ptr<SpeakerLabeller> labeller;
    // The settings tab came into view: the pane's facts and models are read again.
    std::function<void()> settingsShown;
    // Starts listening for trace commands; what it returns listens until released (none:
    // nothing could listen).
    std::function<std::shared_ptr<void>(std::function<void(std::string)> command)> listenForCommands;
    // Makes the glow halo behind the panel; none: no halo (without a compositing manager
    // it would paint black).
    std::function<std::unique_ptr<DudidGlowWindow>(bool hasDudid, DudidPanel& behind)> makeGlow;
    // Readies what the open panel's first screen sets its text with, off the frames' way, and
    // then calls ready on the main thread; the first open waits for it (none: it opens at once).
    std::function<void(std::function<void()> ready)> prepareOpening;

    static DudidWindowControllerEffects live();
};

class DudidWindowController {
public:
    static constexpr const char* motionPresetKey = "com.tarnwick.dudid.motionPreset";
    static constexpr const char* firstRunHintSeenKey = "com.tarnwick.dudid.firstRunHintSeen";
    static constexpr const char* traceCommandInterface = "com.tarnwick.dudid.trace";
    static constexpr const char* traceCommandMember = "command";
    static constexpr double openPollSeconds = 0.05;
    static constexpr double closedPollSeconds = 0.1;
    static constexpr double recordingGraceSeconds = 0.05;
    static constexpr double graceSeconds = 0.45;
    static constexpr double stallPollSeconds = 0.008;
    static constexpr double stallSeconds = 0.025;
    static constexpr double firstRunPulseSeconds = 6.0;
    // How long a panel opened by a command waits for the pointer before its absence counts.
    static constexpr double commandOpenSeconds = 4.0;
    // The collection behaviour the panel keeps: every desktop, stationary, out of the
    // window cycle, beside full-screen windows.
    static constexpr unsigned panelCollectionBehavior = 337;

    // Builds everything and shows the panel collapsed at the preferred screen's top centre.
    DudidWindowController(std::shared_ptr<SessionModel> session, PanelLibrary& library, DudidWindowControllerEffects effects);
    ~DudidWindowController();
    DudidWindowController(const DudidWindowController&) = delete;
    DudidWindowController& operator=(const DudidWindowController&) = delete;

    // Opens (true) or closes the panel body.
    void expand(bool open);
    // Opens the panel on the library tab, or closes it back to the recorder tab.
    void setLibrary(bool open);
    // Shows a tab, opening the panel when it is closed.
    void switchMode(Presentation::Mode mode);
    // Lends the keyboard to a text field of the panel.
    void beginTyping();
    // Brings the window frame and the presentation's body up to date with the state, with a
    // transition of the kind or, with none, at once.
    void applyFrame(std::optional<Motion::Kind> motion);
    // Ends a transition that has come to rest (nothing when a newer one replaced it).
    void settle(const Motion::Transition& transition, platform::ui::Size content);
    void syncPanelVisibility();
    void lowerSurfaceIfClosed();
    void syncPresentationToGeometry();
    // The screens changed: the preferred screen's geometry (the old one when there is
    // none), then the frame at once.
    void screensChanged();

    // Pointer watch and hover opening.
    void startPointerWatch();
    void pointerTick();
    std::optional<std::string> holdsOpen();
    void offerHousing(bool inside);
    void markDudidFound(const std::string& reason);
    // Opens the panel for six seconds (the end of the first-run walk-through).
    void pulseForFirstRun();
    // The open panel was opened by a command (the tray, the session, a second start), with
    // the pointer anywhere: its absence from the body counts only once it has been on the
    // body, or after commandOpenSeconds without it.
    void openedByCommand();

    // Dropped files, trace commands and the observers that re-apply the frame.
    void acceptDrop(const std::vector<std::filesystem::path>& files);
    void acceptTraceCommands();
    void traceCommand(const std::string& command);
    void trackRecording();
    void trackPanelNotice();
    void trackTranscriptReading();

    // The glow halo's turn after every frame update and every change of what it follows:
    // whether its window is kept, where it sits and whether it shows.
    void syncGlow(std::optional<Motion::Kind> motion);
    // The halo's window while one is kept.
    DudidGlowWindow* glow() const { return glow_.get(); }

    platform::JsonValue diagnostics() const;
    platform::ui::Rect drawnBodyRect() const;
    // Where the open body would stand on the tab mode in the current state; changes nothing.
    platform::ui::Rect body(Presentation::Mode mode) const;
    bool showsCollapsedTab() const;

    // Without a tray the notch is the way in: it is shown whatever its switch says (the
    // stored value is left as it is).
    void setTrayAbsent(bool absent);
    // Puts the panel on the screen for the first time when it waited to be shown.
    void showFirst();
    // Whether the closed notch is on the screen: its switch, or no tray.
    bool dudidShown() const;

    // Written by the shell from the dictation's activity; the shell calls syncGlow after.
    bool dictating = false;

    const DudidGeometry& geometry() const { return geometry_; }
    Presentation& presentation() { return *presentation_; }
    // The hover and tab callbacks the island view calls, as the pointer's tracking and the
    // tab bar would; replacing one here changes what the panel's own calls reach too.
    IslandCallbacks& islandCallbacks() { return *islandCallbacks_; }
    DudidPanel& panel() { return *panel_; }
    bool tookKey() const { return tookKey_; }
    bool traceHold() const { return traceHold_; }
    const HoverOpenGate& hoverGate() const { return hoverGate_; }
    const std::optional<double>& pointerLeftAt() const { return pointerLeftAt_; }
    // The period of the running pointer watch; none when it is stopped.
    std::optional<double> pointerWatchPeriod() const { return pointerWatchPeriod_; }
    bool listensForCommands() const { return commands_ != nullptr; }
    const DudidHoverFlag& hoverFlag() const { return *hoverFlag_; }

private:
    PanelFrames::State frameState() const;
    updates::PanelNotice panelNotice() const;
    // The idle panel shows its first-run hint until the hint was seen.
    bool showsFirstRunHint() const;
    void endTyping();
    // Clears the speaker card's step; a typing step gives the keyboard back.
    void clearSpeakerEditing();
    void withAnimation(const platform::ui::Animation& animation, const std::function<void()>& body);
    void withoutAnimation(const std::function<void()>& body);
    bool pointerOnHousing() const;
    // The panel takes clicks only where a body is drawn, now or at the running transition's ends.
    void updateInputRegion();
    void trace(const std::function<std::string()>& message) const;
    // A callback that runs job on the controller while it exists.
    template <class... Args>
    std::function<void(Args...)> weakly(std::type_identity_t<std::function<void(DudidWindowController&, Args...)>> job) const;

    DudidWindowControllerEffects effects_;
    std::shared_ptr<SessionModel> session_;
    PanelLibrary& library_;
    std::shared_ptr<DudidWindowController*> self_;  // held weakly by every callback

    DudidGeometry geometry_;
    std::shared_ptr<Presentation> presentation_;
    std::shared_ptr<IslandCallbacks> islandCallbacks_ = std::make_shared<IslandCallbacks>();
    std::unique_ptr<DudidPanel> panel_;
    platform::MainQueueTimer pointerWatch_;
    std::optional<double> pointerWatchPeriod_;
    std::optional<double> pointerLeftAt_;
    std::optional<double> openedByCommandAt_;
    // The window said the pointer left it (under XWayland the polled position stays at the
    // last X window the pointer crossed); an entry clears it.
    bool pointerLeftWindow_ = false;
    bool openingAsked_ = false, openingReady_ = false;
    HoverOpenGate hoverGate_;
    platform::MainQueueTimer contentSettle_;
    std::unique_ptr<DudidHoverFlag> hoverFlag_;
    std::unique_ptr<WatchedFlag> glowWhileRecording_;
    std::unique_ptr<WatchedFlag> dudidVisibility_;
    std::unique_ptr<WatchedFlag> stealthMode_;
    std::unique_ptr<DudidGlowWindow> glow_;
    // Dismissed halos, kept until their fade-out has ended.
    std::vector<std::unique_ptr<DudidGlowWindow>> fadingGlows_;
    bool tookKey_ = false;
    bool traceHold_ = false;
    bool trayAbsent_ = false;
    bool waitingToShow_ = false;

    platform::MainQueueTimer stallWatch_;
    double stallLast_ = 0;
    std::shared_ptr<void> commands_;
    platform::MainQueueTimer firstRunPulse_;
    // What the observers last saw.
    std::optional<Session::Phase> trackedPhase_;
    // The lines under the recording that the open body grows by: the warning, the caveat.
    std::pair<std::optional<std::string>, std::optional<std::string>> trackedLines_;
    bool trackedTranscriptExpanded_ = false;
    std::optional<updates::PanelNotice> trackedNotice_;
    long sessionSubscription_ = 0;
    long presentationSubscription_ = 0;
};

// The island's hold on the library: its changes and status document, its models' check and
// the note a saved card opens (none of them without a library).
IslandLibrary islandLibrary(const std::shared_ptr<Library>& library);

}  // namespace quillbay
