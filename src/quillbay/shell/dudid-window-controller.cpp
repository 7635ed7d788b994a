/*
 * Runs a panel at the top of the screen: when it opens and folds, which tab it shows, when it
 * takes the keyboard and when its glow is lit. Pointer polls, view callbacks, defaults switches,
 * session changes and trace commands change the shared Presentation and then mostly end in
 * applyFrame, which works out the body, starts a transition and brings input region, visibility
 * and glow in line. A timer calls settle to finish the transition. Callbacks reach the controller
 * through the cell self_, dropped first in the destructor, so late ones do nothing. The effects
 * struct supplies clock, pointer, screens and services; live() binds it to the real desktop.
 */
#include "quillbay/shell/dudid-window-controller.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/bus/bus-signal-watch.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/loop-scheduler.hpp"
#include "platform/ui/panel-window.hpp"
#include "platform/ui/text-metrics.hpp"
#include "quillbay/ai/view/ask-ai-controls.hpp"
#include "quillbay/island/model/audio-drop.hpp"
#include "quillbay/island/view/island-view.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/library/view/library-view.hpp"
#include "quillbay/onboarding/view/onboarding-window.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "quillbay/panel/model/panel-decisions.hpp"
#include "quillbay/people/view/vocabulary-view.hpp"
#include "quillbay/program/trace.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/shell/update-line.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "quillbay/updates/model/updater.hpp"

namespace quillbay {

using platform::ui::Rect;
using platform::ui::Size;
using Mode = Presentation::Mode;

namespace {

// Polls land on the period's multiples; a difference of clock readings may fall a hair short.
constexpr double clockSlack = 1e-9;

// The panel menu's last items: the island's reveal and quit, and the walk-through from its start.
IslandMenuActions liveIslandMenu() {
    IslandMenuActions menu = IslandMenuActions::live();
    menu.welcomeTour = [] { OnboardingWindow::presentFromStart(); };
    return menu;
}

const char* modeName(Mode mode) {
    switch (mode) {
    case Mode::recorder: return "recorder";
    case Mode::library: return "library";
    case Mode::vocabulary: return "vocabulary";
    case Mode::settings: return "settings";
    }
    // The switch has no default, so a compiler that checks enumerations can point at a mode added
    // without a name. This return is for values outside the four.
    return "recorder";
}

const char* word(bool value) { return value ? "true" : "false"; }

bool isTypingStep(const std::optional<LiveSpeakerEditing>& step) { return step && step->isTyping(); }

platform::Scheduler::Duration seconds(double value) { return platform::Scheduler::seconds(value); }

}  // namespace

IslandLibrary islandLibrary(const std::shared_ptr<Library>& library) {
    // Without a library the island gets an IslandLibrary as its defaults leave it, with none of
    // the callbacks below set.
    if (!library) return {};
    // The three callbacks hold the library weakly: once it is gone, document gives none and the
    // other two do nothing.
    const std::weak_ptr<Library> weak = library;
    IslandLibrary held;
    held.changes = library;
    held.document = [weak]() -> std::optional<StatusDocument> {
        if (auto l = weak.lock()) return l->document();
        return std::nullopt;
    };
    held.checkModels = [weak] {
        if (auto l = weak.lock()) l->checkModels();
    };
    held.openNote = [weak](const std::string& id) {
        auto l = weak.lock();
        if (!l) return;
        // The ids go in before the screen changes, so whoever reacts to the new screen already
        // finds the note named. The screen is left alone when it is the note screen already, which
        // makes opening a second note a change of id alone.
        l->setOpenNoteID(id);
        l->setLastOpenedNoteID(id);
        if (l->screen() != Library::Screen::note) l->setScreen(Library::Screen::note);
    };
    return held;
}

// Wraps a job so that it runs only while the controller exists. It holds the cell self_ weakly,
// not the controller: locking keeps the cell alive during the call but does not hold off the
// destructor. Callbacks and destruction therefore have to happen on the same thread.
// type_identity_t keeps the lambda out of template deduction, so the argument types are spelled
// out at the call, as in weakly<bool>.
template <class... Args>
std::function<void(Args...)> DudidWindowController::weakly(
    std::type_identity_t<std::function<void(DudidWindowController&, Args...)>> job) const {
    std::weak_ptr<DudidWindowController*> weak = self_;
    return [weak, job = std::move(job)](Args... args) {
        if (auto self = weak.lock()) job(**self, args...);
    };
}

// Sets things up in the order they are needed: switches and geometry, then the callbacks and
// models the view takes, then the panel, and after it the handlers and timers that lead to
// applyFrame, which uses panel_ without a test. Anything new that can call applyFrame belongs
// after makePanel.
DudidWindowController::DudidWindowController(std::shared_ptr<SessionModel> session, PanelLibrary& library,
                                             DudidWindowControllerEffects effects)
    : effects_(std::move(effects)),
      session_(std::move(session)),
      library_(library),
      self_(std::make_shared<DudidWindowController*>(this)),
      presentation_(std::make_shared<Presentation>()),
      pointerWatch_(*effects_.queue, effects_.scheduler),
      contentSettle_(*effects_.queue, effects_.scheduler),
      stallWatch_(*effects_.queue, effects_.scheduler),
      firstRunPulse_(*effects_.queue, effects_.scheduler) {
    // The defaults switches start watching here.
    hoverFlag_ = std::make_unique<DudidHoverFlag>(effects_.defaults, effects_.main);
    glowWhileRecording_ = GlowWhileRecording::watch(effects_.defaults, effects_.main);
    dudidVisibility_ = DudidVisibility::watch(effects_.defaults, effects_.main);
    stealthMode_ = StealthMode::watch(effects_.defaults, effects_.main);

    // Set before the first frame, because the window's size is worked out from the preset as well
    // as from the geometry.
    Motion::preset = Motion::presetNamed(effects_.defaults->string(motionPresetKey));
    trace([] { return std::string("motion preset ") + std::string(Motion::rawValue(Motion::preset)); });

    // With no screen at all a stand-by geometry is filled in, so that the controller can still be
    // built; screensChanged replaces it when a screen appears.
    if (auto screen = effects_.preferredScreen ? effects_.preferredScreen() : std::nullopt) {
        geometry_ = DudidGeometry::of(*screen);
    } else {
        geometry_.screenName = "none";
        geometry_.fallbackReason = "no NSScreen at all";
        geometry_.menuBarHeight = 24;
    }
    syncPresentationToGeometry();

    IslandCallbacks& callbacks = *islandCallbacks_;
    // The view's hover is taken as a hint: an entry counts only if the pointer's position, read
    // anew, lies on the housing. On an open panel hover is ignored, as pointerTick watches that
    // state.
    callbacks.onHover = weakly<bool>([](DudidWindowController& c, bool hovering) {
        if (c.presentation_->expanded()) return;
        c.offerHousing(hovering && c.pointerOnHousing());
    });
    callbacks.onLibrary = weakly<bool>([](DudidWindowController& c, bool open) { c.setLibrary(open); });
    callbacks.onTab = weakly<Mode>([](DudidWindowController& c, Mode mode) {
        c.markDudidFound("a tab");
        c.switchMode(mode);
    });
    callbacks.onWantsTyping = weakly<>([](DudidWindowController& c) { c.beginTyping(); });
    callbacks.onDropFiles = weakly<std::vector<std::filesystem::path>>(
        [](DudidWindowController& c, std::vector<std::filesystem::path> files) { c.acceptDrop(files); });
    IslandModels models;
    models.presentation = presentation_;
    models.session = session_;
    models.now = effects_.now;
    models.library = islandLibrary(effects_.library);
    models.labeller = effects_.labeller;
    models.screens = effects_.screens;
    models.defaults = effects_.defaults;
    // The line needs both the poller and the updater; with either missing the island's model is
    // left without one.
    if (effects_.updatePoller && effects_.updater)
        models.updateLine = updateLineOver(*effects_.updatePoller, *effects_.updater, &session_->session());
    models.askAI = savedCardAskAI();
    // The library tab shows the library's window, its search field asking for the keyboard.
    if (effects_.library && !models.screens.library)
        models.screens.library = [model = effects_.library, typing = callbacks.onWantsTyping] {
            // The view takes a bare pointer; the library is held by the closure around it.
            return platform::ui::View(LibraryView(model.get(), typing));
        };
    // The vocabulary tab is the Personalize screen, shown while the panel is open on it; a
    // note opened from a person's page opens in the library tab.
    if (effects_.library && !models.screens.vocabulary)
        models.screens.vocabulary = [model = effects_.library, presentation = presentation_, typing = callbacks.onWantsTyping,
                                     openTab = callbacks.onTab] {
            // The callback below stays with the view, so it holds the presentation weakly and does
            // nothing once that is gone.
            std::weak_ptr<Presentation> weak = presentation;
            return platform::ui::View(VocabularyView{
                typing, presentation->expanded() && presentation->mode() == Mode::vocabulary, model.get(), presentation->pendingPersonID(),
                [weak](std::optional<std::string> id) {
                    if (auto p = weak.lock()) p->setPendingPersonID(std::move(id));
                },
                [model, openTab](const std::string& id) {
                    // The tab first: arriving on the library shows its index.
                    if (openTab) openTab(Mode::library);
                    model->open(id);
                },
                nullptr});
        };
    // The island calls hover and tab through the controller's own copy, which an instrument
    // may wrap after the panel is built.
    IslandCallbacks forwarded = callbacks;
    forwarded.onHover = [held = islandCallbacks_](bool hovering) {
        if (held->onHover) held->onHover(hovering);
    };
    forwarded.onTab = [held = islandCallbacks_](Mode mode) {
        if (held->onTab) held->onTab(mode);
    };
    panel_ = effects_.makePanel(IslandView(std::move(models), std::move(forwarded), liveIslandMenu()));
    // Kept for pointerTick: a pointer that has left the window counts as off the body even if its
    // reported position still lies inside the drawn rectangle.
    panel_->onPointerInside(weakly<bool>([](DudidWindowController& c, bool inside) { c.pointerLeftWindow_ = !inside; }));

    PanelActions::setClosePanel(weakly<>([](DudidWindowController& c) {
        // expand returns early on a closed panel, and on an open one it gives the keyboard back
        // only if a speaker's name was being typed. The separate endTyping covers the other cases.
        c.expand(false);
        c.endTyping();
    }));
    PanelActions::setEndTyping(weakly<>([](DudidWindowController& c) { c.endTyping(); }));
    PanelActions::setReviewPerson(weakly<const std::string&>([](DudidWindowController& c, const std::string& id) {
        // The id goes in before the tab changes, so the vocabulary screen finds it when it is
        // built.
        c.presentation_->setPendingPersonID(id);
        c.markDudidFound("a tab");
        c.switchMode(Mode::vocabulary);
    }));

    session_->session().onLiveEditsEnded = weakly<>([](DudidWindowController& c) { c.clearSpeakerEditing(); });

    hoverFlag_->onChange = weakly<bool>([](DudidWindowController& c, bool value) {
        c.trace([value] { return std::string("dudid hover flag is now ") + word(value); });
        c.syncGlow(std::nullopt);
    });
    glowWhileRecording_->onChange = weakly<bool>([](DudidWindowController& c, bool value) {
        c.trace([value] { return std::string("glow while recording is now ") + word(value); });
        c.syncGlow(std::nullopt);
    });
    stealthMode_->onChange = weakly<bool>([](DudidWindowController& c, bool value) {
        c.trace([value] { return std::string("stealth mode is now ") + word(value); });
        // Stealth is part of the state the frame is worked out from, so switching it may change
        // the body's size and not only its look.
        c.presentation_->setStealth(value);
        c.applyFrame(Motion::Kind::resize);
    });
    dudidVisibility_->onChange = weakly<bool>([](DudidWindowController& c, bool value) {
        c.trace([value] { return std::string("show the notch is now ") + word(value); });
        // Asks dudidShown and not the value handed in: without a tray the notch stays shown
        // whatever the switch says. The watch is restarted because a hidden, closed notch is not
        // polled.
        c.presentation_->setDudidVisible(c.dudidShown());
        c.startPointerWatch();
        c.applyFrame(std::nullopt);
    });

    // The handlers above are for later changes; the values the switches start with are copied by
    // hand.
    presentation_->setStealth(stealthMode_->isOn());
    presentation_->setDudidVisible(dudidShown());
    // Set before the first applyFrame, whose last steps would otherwise put the panel on screen.
    // showFirst or an opening through expand ends the wait.
    waitingToShow_ = effects_.waitsToShow;
    applyFrame(std::nullopt);
    startPointerWatch();
    trackRecording();
    trackPanelNotice();
    trackTranscriptReading();
    acceptTraceCommands();
}

DudidWindowController::~DudidWindowController() {
    // Dropped first, so a callback set off by the unsubscribing below or by a member's destruction
    // no longer reaches this object. The notice observer has no subscription to cancel here and
    // relies on this alone.
    self_.reset();
    if (sessionSubscription_) session_->unsubscribe(sessionSubscription_);
    if (presentationSubscription_) presentation_->unsubscribe(presentationSubscription_);
}

void DudidWindowController::trace(const std::function<std::string()>& message) const {
    // The message comes as a function so that its text is put together only while tracing is on.
    if (effects_.tracing && effects_.trace) effects_.trace(message);
}

void DudidWindowController::withAnimation(const platform::ui::Animation& animation, const std::function<void()>& body) {
    panel_->host().withAnimation(animation, body);
}

void DudidWindowController::withoutAnimation(const std::function<void()>& body) {
    panel_->host().withTransaction(platform::ui::Transaction{std::nullopt, true}, body);
}

// Gathers what the frame rules depend on, afresh at each call. The result is a copy, so a caller
// can alter it to ask "what if", as body() does with the mode.
PanelFrames::State DudidWindowController::frameState() const {
    const Session& session = session_->session();
    PanelFrames::State s;
    s.geometry = geometry_;
    s.mode = presentation_->mode();
    s.expanded = presentation_->expanded();
    s.transcriptExpanded = presentation_->transcriptExpanded();
    s.bodySize = presentation_->bodySize();
    s.bodyOffsetX = presentation_->bodyOffsetX();
    s.phase = session.phase.get().kind;
    s.warningLine = session.warnings.get().line();
    s.systemAudioCaveat = session.warnings.get().systemAudio;
    s.stealthMode = stealthMode_->isOn();
    s.dudidVisible = dudidShown();
    // Empty until the constructor has made the panel.
    s.panelFrame = panel_ ? panel_->frame() : Rect{};
    s.updateFeedConfigured = effects_.updateFeedConfigured && effects_.updateFeedConfigured();
    return s;
}

Rect DudidWindowController::drawnBodyRect() const { return PanelFrames::drawnBodyRect(frameState()); }
bool DudidWindowController::showsCollapsedTab() const { return PanelFrames::showsCollapsedTab(frameState()); }

bool DudidWindowController::pointerOnHousing() const {
    // Measured against the closed shape, tab included when one shows, whether or not the panel is
    // open. expand uses it that way while closing.
    return geometry_.collapsedFrame(showsCollapsedTab()).contains(effects_.pointerLocation());
}

void DudidWindowController::endTyping() {
    // A panel without the keyboard is left untouched, so closing paths can call this freely
    // without the panel being taken off the screen and put back.
    if (!panel_->isKey()) return;
    panel_->resignKey();
    panel_->orderOut();
    panel_->orderFront();
    tookKey_ = false;
}

void DudidWindowController::clearSpeakerEditing() {
    // Copied, because the presentation's own step is cleared next and the question whether it was
    // a typing one is asked after that.
    const std::optional<LiveSpeakerEditing> step = presentation_->liveSpeakerEditing();
    if (!step) return;
    presentation_->setLiveSpeakerEditing(std::nullopt);
    if (isTypingStep(step)) endTyping();
}

// ---- opening, closing, tabs, typing --------------------------------------------------

void DudidWindowController::expand(bool open) {
    Presentation& p = *presentation_;
    // Asking for the state already held changes nothing: no animation starts over, and the pointer
    // watch keeps its count.
    if (open == p.expanded()) return;
    // Opened before the start showed it: it shows now.
    if (open) waitingToShow_ = false;
    trace([open] { return std::string("setExpanded ") + word(open); });
    Motion::Kind kind = Motion::Kind::reveal;
    if (!open) {
        openedByCommandAt_.reset();
        // A pulse folded early is over: its timer must not fold an opening that comes later.
        firstRunPulse_.invalidate();
        // The gate learns whether the pointer is on the housing at the moment of closing;
        // offerHousing asks this same gate before it opens the panel again.
        hoverGate_.panelClosed(pointerOnHousing());
        clearSpeakerEditing();
        kind = Motion::Kind::collapse;
    }
    withAnimation(Motion::animation(kind), [&] {
        p.setExpanded(open);
        // Folding goes back to the recorder, so a later opening by hover starts there and not on
        // the tab last used.
        if (!open) p.setMode(Mode::recorder);
    });
    if (!open) library_.stopPlayer();
    // The poll period differs between open and closed, so the watch starts over. That also clears
    // the time the pointer left.
    startPointerWatch();
    applyFrame(kind);
}

void DudidWindowController::setLibrary(bool open) {
    Presentation& p = *presentation_;
    // A count begun earlier must not fold the panel soon after this call; the grace starts from
    // nothing.
    pointerLeftAt_.reset();
    if (open) {
        markDudidFound("the library");
        library_.showIndex();
        // Chosen before the state changes: an open panel resizes to the library, a closed one is
        // revealed. Asked afterwards, expanded() would be true in both cases.
        const Motion::Kind kind = p.expanded() ? Motion::Kind::resize : Motion::Kind::reveal;
        withAnimation(Motion::animation(kind), [&] {
            p.setMode(Mode::library);
            p.setExpanded(true);
        });
        library_.refreshIfStale(5);
        applyFrame(kind);
        panel_->orderFront();
    } else {
        openedByCommandAt_.reset();
        // A panel already closed only goes back to the recorder: its frame stays as it is,
        // so one opening right after works its frame out once.
        const bool closing = p.expanded();
        if (closing)
            withAnimation(Motion::animation(Motion::Kind::collapse), [&] {
                p.setMode(Mode::recorder);
                p.setExpanded(false);
            });
        else
            p.setMode(Mode::recorder);
        library_.stopPlayer();
        endTyping();
        if (closing) applyFrame(Motion::Kind::collapse);
    }
}

void DudidWindowController::switchMode(Mode mode) {
    Presentation& p = *presentation_;
    // A speaker edit belongs to the tab it was begun on and is dropped when another comes up.
    // Tapping the current tab keeps it.
    if (mode != p.mode()) clearSpeakerEditing();
    pointerLeftAt_.reset();
    if (p.expanded()) {
        if (mode == p.mode()) {
            // Tapping the library tab again returns to the list.
            if (mode == Mode::library) library_.showIndex();
            return;
        }
        // The arriving tab's content is prepared before the mode changes. Going to the recorder is
        // the one case here that stops the player and gives the keyboard back; between the other
        // tabs both stay as they are.
        switch (mode) {
        case Mode::vocabulary: library_.refreshIfStale(5); break;
        case Mode::settings:
            library_.refreshIfStale(5);
            if (effects_.settingsShown) effects_.settingsShown();
            break;
        case Mode::recorder:
            library_.stopPlayer();
            endTyping();
            break;
        case Mode::library:
            library_.showIndex();
            library_.refreshIfStale(5);
            break;
        }
        trace([mode] { return std::string("setMode ") + modeName(mode); });
        withAnimation(Motion::animation(Motion::Kind::resize), [&] { p.setMode(mode); });
        applyFrame(Motion::Kind::resize);
        return;
    }
    // On a closed panel the mode is set first, so expand works out the frame for the wanted tab at
    // once and there is no reveal of the recorder followed by a resize.
    p.setMode(mode);
    if (mode != Mode::recorder) {
        if (mode == Mode::library) library_.showIndex();
        library_.refreshIfStale(5);
    }
    if (mode == Mode::settings && effects_.settingsShown) effects_.settingsShown();
    expand(true);
    panel_->orderFront();
}

void DudidWindowController::beginTyping() {
    panel_->makeKeyAndOrderFront();
    // The application is activated only when the panel did not get the keyboard by itself.
    // tookKey_ then records whether it really has it, not that it was asked for.
    if (!panel_->isKey()) {
        if (effects_.activateApplication) effects_.activateApplication();
        panel_->makeKeyAndOrderFront();
    }
    tookKey_ = panel_->isKey();
}

// ---- the frame update ----------------------------------------------------------------

bool DudidWindowController::showsFirstRunHint() const {
    // A missing setting counts as not seen, so a new user gets the hint. It shows in the idle
    // phase alone and therefore changes the body's height when a recording starts.
    return session_->session().phase.get().kind == Session::Phase::Kind::idle &&
           !effects_.defaults->boolean(firstRunHintSeenKey).value_or(false);
}

updates::PanelNotice DudidWindowController::panelNotice() const {
    return effects_.panelNotice ? effects_.panelNotice(session_->session()) : updates::PanelNotice::silent();
}

Rect DudidWindowController::body(Mode mode) const {
    // Gives the open body a mode would have without switching to it; the argument true asks for
    // the open shape even while the panel is folded.
    PanelFrames::State state = frameState();
    state.mode = mode;
    return PanelFrames::bodyRect(state, true, panelNotice(), showsFirstRunHint());
}

// Brings the window in line with the presentation, so callers change the presentation first and
// call this after. With a kind of motion the body travels from its present shape to the new one;
// with none it jumps there. The window's own frame depends on geometry and preset only and stays
// put while the body changes inside it.
void DudidWindowController::applyFrame(std::optional<Motion::Kind> motion) {
    Presentation& p = *presentation_;
    const Rect f = PanelFrames::windowFrame(geometry_, Motion::preset);
    if (panel_->frame() != f) panel_->setFrame(f);

    const updates::PanelNotice notice = panelNotice();
    const bool hint = showsFirstRunHint();
    const PanelFrames::State state = frameState();
    const Rect b = PanelFrames::bodyRect(state, p.expanded(), notice, hint);
    // The content is sized for the open body even when the panel is closed, so folding does not
    // lay it out again for the small shape.
    const Size c = p.expanded() ? b.size() : PanelFrames::bodyRect(state, true, notice, hint).size();
    // The body's place is kept as the distance between the two centres. A body from 100 to 300 in
    // a window from 0 to 500 has centres 200 and 250, which gives -50.
    const double offsetX = b.midX() - f.midX();

    // The timer of an earlier transition would cut the content to a size that no longer applies.
    contentSettle_.invalidate();
    std::optional<Motion::Transition> made;
    withoutAnimation([&] {
        // The surface has to be there before an opening begins to move; on folding it stays until
        // settle lowers it.
        if (p.expanded() && !p.surfaceShown()) p.setSurfaceShown(true);
        if (motion) {
            // Read before the setters below overwrite the shape. The running transition is passed
            // along as well, since a new move may begin in the middle of an old one.
            const Silhouette current{p.bodySize(), p.bodyOffsetX()};
            made = Motion::transition(*motion, p.transition(), current, Silhouette{b.size(), offsetX}, effects_.now());
        }
        p.setTransition(made);
        p.setBodySize(b.size());
        p.setBodyOffsetX(offsetX);
        // Reached without a motion, and also when Motion::transition gives none: everything takes
        // its final value at once, and no timer is needed.
        if (!made) {
            p.setContentSize(c);
            p.setSurfaceShown(p.expanded());
            p.setContentShown(p.expanded());
        } else {
            const Size old = p.contentSize();
            // While moving, the content gets the larger of old and new in each direction, so
            // neither shape shows a gap. Going from 300 by 80 to 240 by 200 it is 300 by 200, and
            // settle trims it to 240 by 200.
            p.setContentSize({std::max(old.width, c.width), std::max(old.height, c.height)});
        }
    });
    if (made) {
        // The timer carries its own copies of the transition and the final size, which lets settle
        // tell whether it is still the current one.
        contentSettle_.scheduleOnce(seconds(made->duration),
                                    weakly<>([transition = *made, c](DudidWindowController& self) { self.settle(transition, c); }));
    }
    // After a jump the two already agree, so this fade happens only alongside a transition.
    if (p.contentShown() != p.expanded()) {
        const bool expanded = p.expanded();
        withAnimation(Motion::contentAnimation(expanded), [&] { p.setContentShown(expanded); });
    }
    p.setWasExpanded(p.expanded());
    // These three read what was set above, the transition included, and so come last.
    updateInputRegion();
    syncPanelVisibility();
    syncGlow(motion);
}

void DudidWindowController::settle(const Motion::Transition& transition, Size content) {
    Presentation& p = *presentation_;
    // A transition is known by its start time. If another has begun since, or none is left, this
    // end belongs to a move already replaced and must not clear the new one.
    if (!p.transition() || p.transition()->start != transition.start) return;
    withoutAnimation([&] {
        p.setTransition(std::nullopt);
        p.setContentSize(content);
    });
    // The order matters from here: with the transition cleared, the surface may go, the input
    // region shrinks to the final body, and a switched-off notch can at last be ordered out.
    lowerSurfaceIfClosed();
    updateInputRegion();
    syncPanelVisibility();
}

void DudidWindowController::lowerSurfaceIfClosed() {
    Presentation& p = *presentation_;
    // An opening that began in the meantime keeps its surface.
    if (p.expanded() || !p.surfaceShown()) return;
    withAnimation(platform::ui::Animation::easeOut(0.15), [&] { p.setSurfaceShown(false); });
}

void DudidWindowController::syncPanelVisibility() {
    // Until the first showing, visibility is left exactly as it is, in both directions.
    if (waitingToShow_) return;
    const Presentation& p = *presentation_;
    // A switched-off notch stays on screen while it is open or still folding, so the closing move
    // is seen to its end; settle then comes back here.
    if (!dudidShown() && !p.expanded() && !p.transition()) {
        if (panel_->isVisible()) {
            trace([] { return std::string("ordering the panel out: the notch is switched off"); });
            panel_->orderOut();
        }
        return;
    }
    panel_->orderFront();
}

void DudidWindowController::syncPresentationToGeometry() {
    Presentation& p = *presentation_;
    p.setHasDudid(geometry_.hasDudid());
    // Without a housing both measures are zero, so the view can use them without asking which kind
    // of screen it is on.
    p.setDudidHeight(geometry_.dudidRect ? geometry_.dudidRect->height : 0);
    p.setDudidHalfWidth(geometry_.dudidRect ? geometry_.dudidRect->width / 2 : 0);
}

void DudidWindowController::screensChanged() {
    // When no screen is found the last geometry stays in force, and the panel returns to the same
    // place if that screen comes back.
    if (auto screen = effects_.preferredScreen ? effects_.preferredScreen() : std::nullopt) geometry_ = DudidGeometry::of(*screen);
    syncPresentationToGeometry();
    applyFrame(std::nullopt);
}

void DudidWindowController::updateInputRegion() {
    // Clicks beside the body reach the windows below: the panel takes them only where a
    // body is drawn now or will be at the end of the running transition.
    const Presentation& p = *presentation_;
    const Rect f = panel_->frame();
    auto bodyIn = [&](const Silhouette& s) {
        // The region is in the window's own coordinates, measured from its top edge, and undoes
        // the offset made in applyFrame: window 500 wide, offset -50, body 200 wide gives 250 - 50
        // - 100 = 100 for the left edge.
        return Rect{f.width / 2 + s.offsetX - s.size.width / 2, 0, s.size.width, s.size.height};
    };
    Rect region = bodyIn(Silhouette{p.bodySize(), p.bodyOffsetX()});
    if (const auto& t = p.transition()) region = region.united(bodyIn(t->from));
    panel_->setInputRegion(region);
}

void DudidWindowController::showFirst() {
    // Works once. A panel opened before the start showed it has already ended the wait, and its
    // running transition must not be cut off by a frame without motion.
    if (!waitingToShow_) return;
    waitingToShow_ = false;
    applyFrame(std::nullopt);
}

// A missing tray overrides the switch. Code that asks whether the notch shows has to use this; the
// switch by itself is right only for reporting the setting, as diagnostics() does.
bool DudidWindowController::dudidShown() const { return trayAbsent_ || dudidVisibility_->isOn(); }

void DudidWindowController::setTrayAbsent(bool absent) {
    if (trayAbsent_ == absent) return;
    trayAbsent_ = absent;
    trace([absent] { return std::string(absent ? "no tray: the notch is shown" : "a tray: the notch follows its switch"); });
    presentation_->setDudidVisible(dudidShown());
    startPointerWatch();
    applyFrame(std::nullopt);
}

void DudidWindowController::syncGlow(std::optional<Motion::Kind> motion) {
    // A dismissed glow stays in the list until it says it is finished, and is let go at the next
    // sync after that.
    std::erase_if(fadingGlows_, [](const auto& glow) { return glow->dismissed(); });
    const bool found = hoverFlag_->seen();
    const bool whileRecording = glowWhileRecording_->isOn();
    if (!dudidShown() || !GlowPolicy::keepsWindow(found, whileRecording, dictating)) {
        if (glow_) {
            // The window is kept, not destroyed, so that it can fade out. Moving it away leaves
            // glow_ empty, and a later sync makes a new one.
            glow_->dismiss();
            fadingGlows_.push_back(std::move(glow_));
        }
        return;
    }
    // Without a screen there is nowhere to place a halo; an existing glow keeps its place and
    // state.
    if (geometry_.screenFrame.isEmpty()) return;
    const bool recording = session_->session().phase.get().kind == Session::Phase::Kind::recording;
    if (!glow_) {
        // The maker may give nothing, as the live one does without a compositing manager. Each
        // later sync then asks again, so a glow appears once one runs.
        if (effects_.makeGlow) glow_ = effects_.makeGlow(geometry_.hasDudid(), *panel_);
        if (!glow_) return;
    }
    // The body grown by the halo's reach: beside a housing left, right and down (its top is
    // the screen's), else on all four sides, past the top of the screen if need be.
    const Rect body = geometry_.collapsedBody(showsCollapsedTab());
    const double reach = DudidGlow::reach;
    // Heights grow upwards here, so lowering y extends the halo down. With a reach of 40, a body
    // at (600, 868) of 200 by 32 gives (560, 828) and 280 by 72 beside a housing, its top still at
    // 900. Without one the height is 112 and the top 940.
    const Rect halo = geometry_.hasDudid() ? Rect(body.x - reach, body.y - reach, body.width + 2 * reach, body.height + reach)
                                           : Rect(body.x - reach, body.y - reach, body.width + 2 * reach, body.height + 2 * reach);
    const std::optional<double> housingWidth =
        geometry_.dudidRect ? std::optional<double>(geometry_.dudidRect->width) : std::nullopt;
    // Placed before it is shown, so that it does not light up at an old position.
    glow_->place(halo, geometry_.hasDudid(), housingWidth, motion);
    // Keeping the window and lighting it are separate decisions: a glow put out because the panel
    // is open or stealth is on keeps its window for the next time.
    glow_->setShown(GlowPolicy::shows(found, whileRecording, recording, presentation_->expanded(), stealthMode_->isOn(), dictating));
}

platform::JsonValue DudidWindowController::diagnostics() const {
    using platform::JsonValue;
    // Starts from the geometry's own members, so screen facts and panel facts end up side by side
    // in one object.
    JsonValue::Object members = geometry_.describedForDiagnostics().asObject();
    const Presentation& p = *presentation_;
    const Rect f = panel_->frame();
    const Size body = p.bodySize();
    auto add = [&](std::string key, JsonValue value) { members.emplace_back(std::move(key), std::move(value)); };
    add("panel_frame", rectDict(f));
    add("panel_level", JsonValue::integer(panel_->level()));
    add("panel_visible", JsonValue::boolean(panel_->isVisible()));
    add("panel_is_key", JsonValue::boolean(panel_->isKey()));
    add("panel_style_nonactivating", JsonValue::boolean(true));
    add("panel_collection_behavior", JsonValue::integer(panelCollectionBehavior));
    add("expanded", JsonValue::boolean(p.expanded()));
    add("motion_preset", JsonValue::string(std::string(Motion::rawValue(Motion::preset))));
    add("mode", JsonValue::string(modeName(p.mode())));
    add("took_key_for_typing", JsonValue::boolean(tookKey_));
    // In screen coordinates, measured down from the window's top: with the top at 900, a body 200
    // high has y 700. During a transition this is the shape being moved to, as applyFrame stores
    // the target at once.
    add("body_rect", rectDict({f.midX() + p.bodyOffsetX() - body.width / 2, f.maxY() - body.height, body.width, body.height}));
    add("hover_veto_rect", rectDict(drawnBodyRect()));
    add("dudid_hover_seen", JsonValue::boolean(hoverFlag_->seen()));
    add("glow_while_recording", JsonValue::boolean(glowWhileRecording_->isOn()));
    add("show_the_dudid", JsonValue::boolean(dudidVisibility_->isOn()));
    add("stealth_mode", JsonValue::boolean(stealthMode_->isOn()));
    if (glow_) add("glow", glow_->diagnostics());
    return JsonValue::object(std::move(members));
}

// ---- pointer watch and hover opening --------------------------------------------------

void DudidWindowController::startPointerWatch() {
    // Starts from a clean state, so the former period's timer cannot run beside the new one and a
    // grace already counting is given up. Called whenever the open state or the notch's visibility
    // changes.
    pointerWatch_.invalidate();
    pointerWatchPeriod_.reset();
    pointerLeftAt_.reset();
    const bool expanded = presentation_->expanded();
    // A hidden, closed notch is not watched.
    if (!dudidShown() && !expanded) return;
    const double period = expanded ? openPollSeconds : closedPollSeconds;
    pointerWatch_.scheduleRepeating(seconds(period), weakly<>([](DudidWindowController& c) { c.pointerTick(); }));
    pointerWatchPeriod_ = period;
}

// One poll of the pointer. Closed, it just offers the housing. Open, the first of these that
// applies decides: something holds the panel, the pointer is on the body, a command opened it a
// short while ago. If none does, the time since the pointer left is compared with the grace.
void DudidWindowController::pointerTick() {
    const platform::ui::Point at = effects_.pointerLocation();
    if (!presentation_->expanded()) {
        offerHousing(geometry_.collapsedFrame(showsCollapsedTab()).contains(at));
        return;
    }
    if (auto reason = holdsOpen()) {
        // The count is cleared right after, so the trace line appears once per hold and not at
        // each poll.
        if (pointerLeftAt_) trace([&] { return "pointer watch held open: " + *reason; });
        pointerLeftAt_.reset();
        return;
    }
    if (!pointerLeftWindow_ && drawnBodyRect().contains(at)) {
        pointerLeftAt_.reset();
        // The pointer has arrived, so the extra time given to an opening by command is used up;
        // from now on leaving counts as usual.
        openedByCommandAt_.reset();
        markDudidFound("the pointer on the open panel");
        return;
    }
    const double now = effects_.now();
    // Opened from the tray or by another command, the pointer may still be on its way (a
    // tray can sit at any edge of any screen).
    if (openedByCommandAt_) {
        if (now - *openedByCommandAt_ + clockSlack < commandOpenSeconds) {
            // No count runs during this time. The ordinary grace begins at the first poll after
            // it, and the two add up.
            pointerLeftAt_.reset();
            return;
        }
        openedByCommandAt_.reset();
    }
    // The first poll off the body sets the time and so measures zero; later polls keep it until
    // something above clears it.
    const double leftAt = pointerLeftAt_.value_or(now);
    pointerLeftAt_ = leftAt;
    const bool recording = session_->session().phase.get().kind == Session::Phase::Kind::recording;
    const double grace = recording ? recordingGraceSeconds : graceSeconds;
    // The slack matters at the exact limit. With a grace of 0.3, say, a pointer that left at 5.0
    // is due at 5.3, yet 5.3 - 5.0 comes out slightly below 0.3 in floating point and the panel
    // would stay open one poll longer.
    if (now - leftAt + clockSlack >= grace) {
        trace([at] { return fmt::format("collapsing: pointer off the body at ({:.0f},{:.0f})", at.x, at.y); });
        expand(false);
    }
}

// Names what keeps the panel open, or none: the session's phase, text being edited, the trace
// command "hold", and then an open menu. The words go to the trace only; pointerTick acts on there
// being a reason at all.
std::optional<std::string> DudidWindowController::holdsOpen() {
    const bool editing = panel_->editingText();
    const auto reason = PanelHold::reason(session_->session().phase.get().panelPhase(), editing, traceHold_);
    if (reason) return reason->description();
    // A row's menu leaves the panel's confirmation (say) in view: the menu has the pointer.
    if (panel_->menuShowing()) return "a menu of the panel is open";
    return std::nullopt;
}

void DudidWindowController::offerHousing(bool inside) {
    // Both the view's hover and the closed panel's poll come through here, so the gate hears of
    // the pointer leaving as well as of it arriving.
    if (!hoverGate_.pointer(inside)) return;
    const platform::ui::Point at = effects_.pointerLocation();
    trace([at] { return fmt::format("hover in at ({:.0f},{:.0f}) \u2014 opening", at.x, at.y); });
    markDudidFound("hover");
    markDudidFound("the panel was opened");
    if (effects_.prepareOpening && !openingReady_) {
        // The first open waits for its text's faces, loaded while the frames go on, so that
        // its first frame is not held up by the loading; a pointer gone by then opens nothing.
        if (std::exchange(openingAsked_, true)) return;
        effects_.prepareOpening(weakly<>([](DudidWindowController& c) {
            // Marked ready even when the pointer has gone, so the next hover opens without a wait.
            c.openingReady_ = true;
            if (c.pointerOnHousing()) c.expand(true);
        }));
        return;
    }
    expand(true);
}

void DudidWindowController::markDudidFound(const std::string& reason) {
    // The flag is one-way here: the first reason is traced, and later calls do nothing.
    if (hoverFlag_->seen()) return;
    trace([&] { return "dudid found (" + reason + ")"; });
    hoverFlag_->markSeen();
}

void DudidWindowController::openedByCommand() {
    // To be called after the command has opened the panel; on a closed one it records nothing.
    if (presentation_->expanded()) openedByCommandAt_ = effects_.now();
}

void DudidWindowController::pulseForFirstRun() {
    expand(true);
    // This is the longest the pulse lasts. The pointer watch may fold the panel sooner, and
    // expand(false) then cancels this timer.
    firstRunPulse_.scheduleOnce(seconds(firstRunPulseSeconds), weakly<>([](DudidWindowController& c) { c.expand(false); }));
}

// ---- drops, trace commands, observers ---------------------------------------------------

void DudidWindowController::acceptDrop(const std::vector<std::filesystem::path>& files) {
    // Resolved at each drop, so files go to the inbox in force at that moment.
    const QuillStore store = effects_.resolveStore ? effects_.resolveStore() : QuillStore::resolve();
    const AudioDrop::Result result = AudioDrop::accept(files, store.inbox());
    if (!result.copied.empty()) {
        // Refused files of a mixed drop are not reported.
        setLibrary(true);
        library_.startIngest(false);
        return;
    }
    // This text stays when nothing was copied and nothing was refused either, as with an empty
    // drop.
    std::string message = "Nothing usable in that drop.";
    if (!result.rejected.empty()) {
        message = "Not audio this pipeline can open: ";
        // The comma goes before each name but the first: two refused files read "a.txt, b.pdf".
        for (std::size_t i = 0; i < result.rejected.size(); ++i) message += (i ? ", " : "") + result.rejected[i];
    }
    // Opening the tab goes back to the notes list, so the report comes after it, or the
    // user would never see why nothing was filed.
    setLibrary(true);
    library_.report("Drop", message);
}

void DudidWindowController::acceptTraceCommands() {
    // Without tracing neither the stall timer nor the command listener is set up.
    if (!effects_.tracing) return;
    // Set before the timer starts, or the first gap would be measured from whatever the field held
    // before.
    stallLast_ = effects_.now();
    stallWatch_.scheduleRepeating(seconds(stallPollSeconds), weakly<>([](DudidWindowController& c) {
        const double now = c.effects_.now();
        // The timer runs on the thread it watches, so a late tick means that thread was busy. The
        // gap includes the poll period itself: a tick 1.25 seconds after the last is reported as
        // 1250ms.
        const double gap = now - c.stallLast_;
        c.stallLast_ = now;
        if (gap > stallSeconds)
            c.trace([gap] { return fmt::format("!! main thread blocked {}ms", static_cast<long>(gap * 1000)); });
    }));
    if (effects_.listenForCommands)
        commands_ = effects_.listenForCommands(weakly<std::string>([](DudidWindowController& c, std::string command) {
            c.traceCommand(command);
        }));
}

void DudidWindowController::traceCommand(const std::string& command) {
    trace([&] { return "command " + command; });
    if (command == "recorder") return switchMode(Mode::recorder);
    if (command == "library") return switchMode(Mode::library);
    if (command == "vocabulary") return switchMode(Mode::vocabulary);
    if (command == "settings") return switchMode(Mode::settings);
    if (command == "expand") return expand(true);
    if (command == "collapse") return expand(false);
    if (command == "hold") {
        // Read by holdsOpen until "release" comes. It stops the pointer watch from folding the
        // panel, but "collapse" still does, as that calls expand directly.
        traceHold_ = true;
        return;
    }
    if (command == "release") {
        traceHold_ = false;
        return;
    }
    if (command == "record") {
        Session& session = session_->session();
        using Kind = Session::Phase::Kind;
        // One command both starts and stops. Starting needs a phase at rest and no recordBlock; in
        // the remaining phases the command is ignored.
        const Kind kind = session.phase.get().kind;
        if (kind == Kind::recording) session.stop();
        else if ((kind == Kind::idle || kind == Kind::saved || kind == Kind::failed) && !session.recordBlock()) session.start();
        return;
    }
    trace([] { return std::string("  unknown command"); });
}

void DudidWindowController::trackRecording() {
    const auto linesOf = [](const Session& session) {
        const RecordingWarnings& warnings = session.warnings.get();
        return std::make_pair(warnings.line(), warnings.systemAudio);
    };
    // The present state is noted first, so the subscription reacts to differences from it and not
    // to the first notice as such.
    trackedPhase_ = session_->session().phase.get();
    trackedLines_ = linesOf(session_->session());
    sessionSubscription_ = session_->subscribe(weakly<>([linesOf](DudidWindowController& c) {
        // The model may tell of a change in the middle of the session's own work: act after it.
        c.effects_.queue->post(c.weakly<>([linesOf](DudidWindowController& self) {
            // Read when the posted job runs, not when the notice came. Several notices in a row
            // thus lead to one frame: the first job takes up the newest state, and the others find
            // nothing changed.
            const Session::Phase& phase = self.session_->session().phase.get();
            auto lines = linesOf(self.session_->session());
            // A line that comes or goes while the panel is open changes its height.
            if (lines != self.trackedLines_) {
                self.trackedLines_ = std::move(lines);
                if (self.presentation_->expanded()) self.applyFrame(Motion::Kind::resize);
            }
            if (phase == self.trackedPhase_) return;
            self.trackedPhase_ = phase;
            // A closed panel's tab and glow depend on the phase, and applyFrame updates both. On
            // an open one a change of phase alone leads to no new frame from here.
            if (!self.presentation_->expanded()) self.applyFrame(Motion::Kind::resize);
        }));
    }));
}

void DudidWindowController::trackPanelNotice() {
    // With either missing there is nothing to follow, and the unguarded call in the posted job
    // relies on this test.
    if (!effects_.observeNotice || !effects_.panelNotice) return;
    trackedNotice_ = effects_.panelNotice(session_->session());
    effects_.observeNotice(weakly<>([](DudidWindowController& c) {
        c.effects_.queue->post(c.weakly<>([](DudidWindowController& self) {
            // The poller tells of every change of its own; only the panel's line counts here.
            updates::PanelNotice notice = self.effects_.panelNotice(self.session_->session());
            if (notice == self.trackedNotice_) return;
            self.trackedNotice_ = std::move(notice);
            self.applyFrame(Motion::Kind::resize);
        }));
    }));
}

void DudidWindowController::trackTranscriptReading() {
    trackedTranscriptExpanded_ = presentation_->transcriptExpanded();
    presentationSubscription_ = presentation_->subscribe(weakly<>([](DudidWindowController& c) {
        // applyFrame itself writes to the presentation and so may set off this subscriber. The
        // comparison stops that from becoming a loop, and posting the frame keeps it from running
        // inside another setter's notice.
        if (c.presentation_->transcriptExpanded() == c.trackedTranscriptExpanded_) return;
        c.trackedTranscriptExpanded_ = c.presentation_->transcriptExpanded();
        c.effects_.queue->post(c.weakly<>([](DudidWindowController& self) { self.applyFrame(Motion::Kind::resize); }));
    }));
}

}  // namespace quillbay

namespace quillbay {

DudidWindowControllerEffects DudidWindowControllerEffects::live() {
    DudidWindowControllerEffects live;
    live.queue = &platform::MainQueue::shared();
    // Every timer of the controller runs on the main queue: the loop wakes for them itself.
    live.scheduler = platform::ui::loopScheduler();
    live.defaults = platform::UserDefaults::standard();
    live.main = MainThread::of(platform::MainQueue::shared());
    // The clock is shared by the copies made of this function, so their readings can be compared
    // with one another.
    live.now = [clock = std::make_shared<platform::ui::SteadyFrameClock>()] { return clock->now(); };
    live.preferredScreen = [] { return DudidGeometry::preferredScreen(); };
    live.pointerLocation = platform::ui::pointerLocation;
    live.makePanel = DudidPanel::window;
    live.activateApplication = platform::ui::activateApplication;
    // Read once: switching the trace on later does not reach a controller already built from these
    // effects.
    live.tracing = program::Trace::shared().enabled();
    live.trace = [](const std::function<std::string()>& message) { program::Trace::log(message); };
    live.resolveStore = [] { return QuillStore::resolve(); };
    live.panelNotice = [](const Session& session) { return UpdatePoller::shared().panelNotice(&session); };
    live.updateFeedConfigured = [] { return UpdatePoller::feedConfigured(); };
    // The controller lives as long as the process; its callback holds it weakly.
    live.observeNotice = [](std::function<void()> changed) { UpdatePoller::shared().subscribe(std::move(changed)); };
    live.updatePoller = &UpdatePoller::shared();
    live.updater = &Updater::shared();
    live.prepareOpening = [](std::function<void()> ready) { platform::ui::prepareFonts(islandOpeningFonts(), std::move(ready)); };
    live.makeGlow = [](bool hasDudid, DudidPanel& behind) -> std::unique_ptr<DudidGlowWindow> {
        // Nothing would blend the halo's soft light with what lies below: it would paint black.
        if (!platform::ui::compositingManagerRuns()) return nullptr;
        return std::make_unique<DudidGlowWindow>(hasDudid, behind);
    };
    live.listenForCommands = [](std::function<void(std::string)> command) -> std::shared_ptr<void> {
        auto opening = platform::BusSignalWatch::open(DudidWindowController::traceCommandInterface,
                                                      DudidWindowController::traceCommandMember, std::move(command),
                                                      platform::MainQueue::shared());
        // A watch that cannot be opened is reported in the trace and comes back empty; the
        // controller then runs without commands.
        if (!opening.watch) program::Trace::log([&] { return "trace commands: " + opening.problem; });
        return opening.watch;
    };
    return live;
}

}  // namespace quillbay
