/*
 * Derives from a Shot what its pictures need. bodyRect feeds the shot's flags, phase, warnings and
 * notice to PanelFrames; presentation(geometry) adds that rectangle's size and its place in the
 * window to the plain presentation(); drawnInput gathers the pointer, focus, presses and choices a
 * picture is drawn with. The Shot methods only read the shot, but a posed presentation is handed
 * out as the same shared object, not as a copy.
 */
#include "quillbay/harness/render-shot.hpp"

#include "quillbay/harness/render-ai-fixtures.hpp"
#include "quillbay/island/model/record-hero-rules.hpp"
#include "quillbay/library/view/note-row.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/shell/panel-frames.hpp"
#include "quillbay/updates/model/update-poller.hpp"

namespace quillbay::harness {

using platform::ui::Rect;

std::string_view outputName(Backdrop backdrop) {
    // The ramp is written as "proof", while the others keep their enumerators' names. A value
    // outside the enumeration drops out of the switch and reads as light.
    switch (backdrop) {
    case Backdrop::light: return "light";
    case Backdrop::dark: return "dark";
    case Backdrop::ramp: return "proof";
    case Backdrop::display: return "display";
    case Backdrop::desktop: return "desktop";
    }
    return "light";
}

DudidGeometry simulatedGeometry(bool hasDudid) {
    DudidGeometry geometry;
    geometry.screenFrame = Rect{0, 0, 1512, 982};
    geometry.menuBarHeight = 24;
    if (hasDudid) {
        // Coordinates run upwards, so the housing at y 950 and 32 high ends at 982, flush with the
        // top of the display.
        geometry.screenName = "Simulated Retina Display";
        // The housing's centre lies 1.5 points right of the display's, as on the real one.
        geometry.dudidRect = Rect{665, 950, 185, 32};
    } else {
        geometry.screenName = "Simulated External Display";
        geometry.fallbackReason = "rendered without a camera housing";
    }
    return geometry;
}

AskAIPose defaultAskAIPose() {
    AskAIPose pose;
    pose.feedback.emplace();
    pose.catalogue = aiCatalogue();
    pose.modeID = std::optional<std::string>{};
    pose.includeMedia = false;
    pose.storeRoot = aiStoreRoot();
    pose.confirmingEmpty = false;
    pose.transcribingNoteIDs.emplace();
    return pose;
}

std::shared_ptr<Presentation> Shot::presentation() const {
    auto p = std::make_shared<Presentation>();
    // One flag sets all three, so the panel is posed fully open or fully closed, not part way.
    p->setExpanded(expanded);
    p->setSurfaceShown(expanded);
    p->setContentShown(expanded);
    p->setHasDudid(hasDudid);
    // The simulated housing's, whatever display the shot is laid out on later.
    p->setDudidHeight(hasDudid ? 32 : 0);
    // Half of the 185 that simulatedGeometry gives the housing; the two places must change
    // together.
    p->setDudidHalfWidth(hasDudid ? 92.5 : 0);
    p->setMode(mode);
    p->setStealth(stealth);
    p->setTranscriptExpanded(transcriptExpanded);
    p->setLiveSpeakerEditing(liveSpeakerEditing);
    return p;
}

std::shared_ptr<Presentation> Shot::presentation(const DudidGeometry& geometry) const {
    if (posedPresentation) return posedPresentation;
    auto p = presentation();
    const Rect window = PanelFrames::windowFrame(geometry, Motion::preset);
    const Rect body = bodyRect(geometry);
    p->setBodySize({body.width, body.height});
    // The body's centre as seen from the window's: a body centred at 757.5 in a window centred at
    // 756 would give 1.5.
    p->setBodyOffsetX(body.midX() - window.midX());
    p->setContentSize(expanded ? platform::ui::Size{body.width, body.height} : platform::ui::Size{0, 0});
    return p;
}

updates::PanelNotice Shot::panelNotice() const {
    return updates::PanelNotice::resolve(posedInstallStep, posedUpdateNotice, posedWhatsNew);
}

RestingInput Shot::input() const {
    RestingInput input;
    const Session::Phase phase = session ? session->phase.get() : Session::Phase::idle();
    // The record control is named by its title, which depends on the phase and on what blocks
    // recording, so it is worked out from the session and not fixed.
    const std::string hero = heroTitle(heroStage(phase.panelPhase(), session ? session->recordBlock() : std::nullopt));
    // A hovered note wins over the hovered flag and is not checked against the tab.
    if (hoveredNoteID) input.pointer = NoteRow::identifier(*hoveredNoteID);
    else if (hovered && mode == Presentation::Mode::recorder)
        input.pointer = phase.kind == Session::Phase::Kind::saved ? std::string("Close") : hero;
    if (heroFocused && mode == Presentation::Mode::recorder) input.focus = hero;
    if (searchFocused && mode == Presentation::Mode::library) input.focus = "Search notes";
    return input;
}

std::vector<InputTarget> Shot::presses() const {
    if (mode == Presentation::Mode::library && transcriptCopied) return {"Copy transcript"};
    if (mode != Presentation::Mode::settings) return {};
    std::vector<InputTarget> presses = askAIPresses(askAIPose);
    if (posedSettings)
        for (InputTarget& target : settingsPresses(*posedSettings)) presses.push_back(std::move(target));
    return presses;
}

RestingInput Shot::drawnInput() const {
    RestingInput drawn = input();
    drawn.presses = presses();
    drawn.appeared = givesOpenNote() || settingsAppeared();
    if (noteVoices) drawn.choices = voiceChoices(*noteVoices);
    return drawn;
}

// An optional counts once it holds a value, so an empty transcript or an empty map of names is
// still given.
bool Shot::givesOpenNote() const { return noteVideo || noteSpeakers || noteTranscript || noteVoices; }

bool Shot::settingsAppeared() const { return mode == Presentation::Mode::settings && posedSettings; }

bool Shot::updateFeedConfigured() const { return posedUpdateFeedConfigured.value_or(UpdatePoller::feedConfigured()); }

Rect Shot::bodyRect(const DudidGeometry& geometry) const {
    PanelFrames::State state;
    state.geometry = geometry;
    state.mode = mode;
    state.transcriptExpanded = transcriptExpanded;
    state.stealthMode = stealth;
    state.updateFeedConfigured = updateFeedConfigured();
    // Without a session the phase and the warnings stay at State's defaults.
    if (session) {
        state.phase = session->phase.get().kind;
        const RecordingWarnings& warnings = session->warnings.get();
        // There is room for one line: a signal warning takes the place of a transcriber one.
        state.warningLine = warnings.signal ? warnings.signal : warnings.transcriber;
        state.systemAudioCaveat = warnings.systemAudio;
    }
    // The first-run hint adds its row only on the idle recorder tab.
    return PanelFrames::bodyRect(state, expanded, panelNotice(), !posedFirstRunHintSeen);
}

}  // namespace quillbay::harness
