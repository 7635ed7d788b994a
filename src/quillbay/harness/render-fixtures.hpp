#pragma once
// The sample data every posed state of the render harness is built from: the sample
// notes and the blocker record in the store's own status JSON shape, the posed status
// documents decoded as the library decodes a real store's, the poster frame of a posed
// screen recording, the meter levels, live transcript runs, ingest runs, the offered
// update and the unknown voices. The sample values are made once per process and shared;
// every builder makes new values.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json/json-value.hpp"
#include "quillbay/harness/posed-library.hpp"
#include "quillbay/harness/posed-session.hpp"
#include "quillbay/store/status-document.hpp"
#include "tarnwick/voices/voice-groups.hpp"
#include "transcription/live-panel.hpp"
#include "updates/update-notice.hpp"

namespace platform::ui {
class Image;
}

namespace quillbay::harness {

// A fixture that does not serialise or decode; the render run reports the reason.
class FixtureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The nine sample notes, newest first by their capture time (relative to the first use).
const std::vector<platform::JsonValue>& defaultNotes();
// Two damaged notes (an untitled pending one, one without a summary), then the first five.
const std::vector<platform::JsonValue>& notesWithBrokenOnes();
// Why Voice Memos cannot be read yet: posed only where a Voice Memos library is.
const platform::JsonValue& fullDiskAccess();
// Two note files that cannot be parsed: the blocker a store here meets.
const platform::JsonValue& unreadableNotes();

// The status JSON of a posed store, its times relative to now; notes none: the sample ones.
platform::JsonValue documentTree(const std::optional<std::vector<platform::JsonValue>>& notes,
                                 const std::vector<platform::JsonValue>& blockers, std::int64_t noteCount,
                                 std::int64_t noTranscript, bool exists, const std::string& voiceMemosAccess);
// The same through JSON text and the library's decoder, so it is shaped as a real store's.
// Throws FixtureError naming what did not serialise or decode.
StatusDocument document(const std::optional<std::vector<platform::JsonValue>>& notes,
                        const std::vector<platform::JsonValue>& blockers, std::int64_t noteCount, std::int64_t noTranscript,
                        bool exists, const std::string& voiceMemosAccess);
// The ordinary library: the sample notes, 258 notes of which 4 wait for a transcript.
StatusDocument fullDocument();

// A still of a mock application window, 640 × 416 pixels; none when it could not be drawn.
std::shared_ptr<const platform::ui::Image> posterFrame();

// The sample recording's words: 223 characters about capture being free.
const std::string& settledSentence();

// The pieces of the text between separators, empty ones left out.
std::vector<std::string> piecesOf(const std::string& text, char separator);

// A status document's record of a note, as the store writes a memo's.
struct NoteRecord {
    std::string id, title, summary, preview;
    std::chrono::system_clock::time_point captured;  // written in whole seconds, UTC
    std::string source = "hotkey";
    std::string quality = "ok";
    bool distilled = false;
    std::vector<std::string> topics = {}, people = {}, projects = {};
    std::optional<std::string> waveform = {};
    double duration = 0;
    bool video = false;
    // The files' place in the store without an extension; empty: "notes/<id>/<id>".
    std::string stem = {};
    platform::JsonValue json() const;
};

// Meter levels, 44 each, oldest first.
const std::vector<float>& silence();
const std::vector<float>& quiet();
const std::vector<float>& speech();
const std::vector<float>& loud();
// The seeded level envelope behind quiet, speech and loud.
std::vector<float> envelope(std::uint64_t seed, double gain, double period);

// The second speaker's block, on the system channel.
const transcription::LiveBlock& liveSpeakerBlock();
// Eleven runs: a microphone speaker (named ruan, or numbered), speaker 2 and a third
// speaker (named third, or numbered) on the system channel, and a pending line of the first.
std::vector<transcription::LivePanelRun> liveSpeakerRuns(const std::optional<std::string>& ruan,
                                                         const std::optional<std::string>& third);
// Speaker n + 1 on system slot n, saying "Yes.".
std::vector<transcription::LivePanelRun> extraSpeakerRuns(int n);

// The Voice Memos import, running and failed; new line ids and start time on every call.
Library::RunState runningIngest();
Library::RunState failedIngest();

const std::string& updateDownload();
const updates::UpdateNotice::Notice& updateAvailable();

// A group of one speaker number across notes, led by the first note given.
tarnwick::UnknownVoice unknownVoice(const std::vector<std::string>& noteIDs, std::int64_t speaker, double seconds);

// What a posed session reaches: a volatile defaults domain, so nothing of a render ever
// reaches the user's preferences, and no store, recorder or pasteboard.
SessionEffects posedSessionEffects();
std::shared_ptr<Session> posedSession(const SessionPose& pose);
// A library frozen in the pose over the sample store "/home/you/quill" with a volatile
// defaults domain, so nothing of a picture comes from the user's own store or preferences.
std::shared_ptr<Library> posedLibrary(LibraryPose pose);

}  // namespace quillbay::harness
