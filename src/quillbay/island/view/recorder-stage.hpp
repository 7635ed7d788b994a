#pragma once
// What the recorder tab shows under the record control, one stage per phase of the
// session: the idle rows, the resting lane while a recording starts, the live lane with the
// transcript while it runs and while it is filed, the saved card; and, in place of all of
// it, the failure card. The plain cards take values and actions; LiveRecorderStage binds
// them to the session, the presentation and the library.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/view.hpp"
#include "quillbay/ai/model/ask-ai-readiness.hpp"
#include "quillbay/ai/view/ask-ai-controls.hpp"
#include "quillbay/island/view/notices.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "updates/panel-notice.hpp"

namespace platform {
class UserDefaults;
}
namespace tarnwick {
struct AIScope;
}

namespace quillbay {

class LiveSpeakerControl;
class SpeakerLabeller;
class SessionModel;
class TranscriptReading;

// Labelling is running for the note and says so; otherwise the trimmed transcript decides.
AskAIReadiness savedReadiness(const std::string& noteID, const std::optional<std::string>& labellingNoteID,
                              const std::string& settledText);

// A speaker-labelling job as the saved card shows it.
struct LabellingRow {
    std::string noteID;
    std::string stage;  // "Finding speakers", shown in lower case
    bool operator==(const LabellingRow&) const = default;
};

struct SavedStageCard {
    std::string noteID;
    std::string settledText;
    bool copied = false;
    std::optional<LabellingRow> labelling;  // the job running now, for any note
    bool spinnerSpins = false;
    std::function<void()> copy;
    std::function<void()> newRecording;
    std::function<void()> openNote;
    std::function<void()> ask;
    AskAISlot askAI;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

// The card of a recording that failed: the message, the permission's remedy with the way
// to its settings, and Dismiss.
struct FailureCard {
    std::string message;
    std::optional<std::string> remedy;
    std::function<void()> openSettings;  // only with a remedy
    std::function<void()> dismiss;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    static constexpr int messageLines = 5;

    // The message as it reads: a command between back-quotes is set in a fixed-width face,
    // the back-quotes dropped; an unpaired back-quote stays as written. Each piece is its
    // text and whether it is code.
    static std::vector<std::pair<std::string, bool>> pieces(const std::string& message);
};

// The header-and-body layout of a stage card; fills frames it to the whole area, leading
// and vertically centred.
platform::ui::View StageCard(std::string icon, platform::ui::Color tint, std::string title, platform::ui::Color titleTint, bool fills,
                             platform::ui::View content);

// The warning line: the signal's warning first, else the transcriber's, else nothing.
platform::ui::View RecordingWarning(const std::optional<std::string>& signal, const std::optional<std::string>& transcriber);
// Why the second channel stays silent, in a quiet caption under the warning line.
platform::ui::View SystemAudioCaveat(const std::string& caveat);
// Points above that caption.
inline constexpr double systemAudioCaveatSpacing = 6;

struct RecorderStageModels {
    std::shared_ptr<Presentation> presentation;
    std::shared_ptr<SessionModel> session;
    std::function<void(const std::string& noteID)> openNote;  // in the library (none: nothing to open)
    std::shared_ptr<SpeakerLabeller> labeller;  // none: no labelling row
    std::shared_ptr<TranscriptReading> reading;  // the live transcript's, kept across recordings
    std::shared_ptr<LiveSpeakerControl> speakers;  // the speaker card's
    std::function<void()> onWantsTyping;
    std::function<void(Presentation::Mode)> onTab;
    bool screenRecordingGranted = true;
    std::shared_ptr<platform::UserDefaults> defaults;  // where the first-run hint is marked seen
    UpdateLine updateLine;
    AskAISlot askAI;
};

// The failure card while the session failed, else the record control over the stage.
platform::ui::View LiveRecorderTab(RecorderStageModels models);

}  // namespace quillbay
