#pragma once
// One posed state of the notch panel as the render harness draws it: the display it sits
// on, whether it is open and on which tab, its posed session and library and every posed
// flag the island accepts; and the two values derived from a shot on a display, the body
// rectangle and the presentation the island is hosted with. The harnesses that compare
// pictures with one another all take them from here.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/design/dudid-geometry.hpp"
#include "quillbay/harness/posed-ask-ai.hpp"
#include "quillbay/harness/posed-note-voices.hpp"
#include "quillbay/harness/posed-settings.hpp"
#include "quillbay/harness/posed-vocabulary.hpp"
#include "quillbay/harness/resting-input.hpp"
#include "quillbay/island/model/island-rules.hpp"
#include "quillbay/note/model/note-video.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "updates/panel-notice.hpp"

namespace quillbay {
class Library;
class Session;
}  // namespace quillbay

namespace quillbay::harness {

// The look of the simulated screen behind the panel, in drawing order of a shot.
enum class Backdrop { light, dark, ramp, display, desktop };
// The folder and summary name: "light", "dark", "proof", "display", "desktop".
std::string_view outputName(Backdrop backdrop);

// The two simulated displays: 1512 × 982 points, with the 185 × 32 housing at x 665, y 950
// or without one.
DudidGeometry simulatedGeometry(bool hasDudid);

// The Ask-AI pose of every shot that names none: the sample catalogue and store, nothing
// chosen, copied or transcribing.
AskAIPose defaultAskAIPose();

struct Shot {
    std::string name;  // the stem of its files
    bool hasDudid = false;
    bool expanded = false;
    Presentation::Mode mode = Presentation::Mode::recorder;
    // The pointer rests on the record control, or on the close button of a saved card.
    bool hovered = false;
    // The pointer rests on this note's row of the library.
    std::optional<std::string> hoveredNoteID;
    // The library's search field holds the keyboard.
    bool searchFocused = false;
    // The note screen's transcript just copied: its Copy transcript pressed.
    bool transcriptCopied = false;
    // The keyboard focus rests on the record control.
    bool heroFocused = false;
    std::shared_ptr<Session> session;
    std::shared_ptr<Library> library;
    // What the open note's screen recording reads as, its poster read at once; none: no
    // screen recording is read.
    std::optional<NoteVideoState> noteVideo;
    // The transcript the store keeps for the open note; none: the sample store's.
    std::optional<std::string> noteTranscript;
    // The speaker names the store keeps for the open note; none: the sample store's.
    std::optional<std::map<std::int64_t, std::string>> noteSpeakers;
    // The voice marks and suggestions of the open note, and the recognition step its
    // pictures take; none: no voices are read.
    std::optional<NoteVoicesPose> noteVoices;
    std::optional<bool> posedScreenRecordingGranted;
    bool posedFirstRunHintSeen = true;
    bool transcriptExpanded = false;
    std::optional<LiveSpeakerEditing> liveSpeakerEditing;
    bool glowing = false;
    bool glowWhileRecording = false;
    bool stealth = false;
    updates::UpdateNotice::Notice posedUpdateNotice = updates::UpdateNotice::Notice::none();
    updates::UpdateInstallStep posedInstallStep = updates::UpdateInstallStep::idle();
    std::optional<updates::PanelNotice::WhatsNew> posedWhatsNew;
    // None: whether this build has an update feed address.
    std::optional<bool> posedUpdateFeedConfigured;
    std::optional<bool> posedUpdateChecksEnabled;
    AskAIPose askAIPose = defaultAskAIPose();
    // What the settings pane reads; none: the live sources.
    std::optional<PosedSettings> posedSettings;
    // The vocabulary editor's pose; none: the editor shows its file.
    std::optional<VocabularyPose> vocabularyPose;
    std::vector<Backdrop> backdrops = {Backdrop::light, Backdrop::dark};
    // Used as it stands in place of one built from the shot.
    std::shared_ptr<Presentation> posedPresentation;
    // A film's frame: the motion stopped at this moment.
    std::optional<Midflight> midflight;

    // A new presentation carrying the shot's flags, housing sizes of the simulated display.
    std::shared_ptr<Presentation> presentation() const;
    // The presentation to host the island with on the display: the posed one unchanged,
    // else a new one with the body's size and offset from the window's centre.
    std::shared_ptr<Presentation> presentation(const DudidGeometry& geometry) const;
    // The panel body in display coordinates (y up).
    platform::ui::Rect bodyRect(const DudidGeometry& geometry) const;
    // The notice the idle panel shows: the install step, else what's new, else the offer.
    updates::PanelNotice panelNotice() const;
    bool updateFeedConfigured() const;
    // Where the pointer and the focus rest in the shot's pictures.
    RestingInput input() const;
    // What its pictures press first: on the settings tab, what reaches its Ask-AI pose and
    // its settings' state; on
    // the library's, the note screen's Copy transcript when the copy is shown.
    std::vector<InputTarget> presses() const;
    // Whether it gives the open note's transcript, names, voices or screen recording: its
    // pictures are then drawn once the note screen has appeared, having read them.
    bool givesOpenNote() const;
    // Whether its pictures are drawn once the settings pane has appeared: its models' check,
    // which finishes at once, is then what they show.
    bool settingsAppeared() const;
    // Both, and the choices its voices take: the input a picture of the shot is drawn with.
    RestingInput drawnInput() const;
};

}  // namespace quillbay::harness
