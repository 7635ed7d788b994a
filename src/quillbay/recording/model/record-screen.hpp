#pragma once
// What the record screen says while a recording runs: its phases and the events that
// move between them, the notice under the recording control, and the two warnings
// (no sound reaching the microphone, and the transcriber's) it shows.

#include <optional>
#include <string>

namespace quillbay {

struct RecordingFlags {
    bool modelFailed = false;  // the live models failed to load: the transcript is made after stopping
    bool liveTranscript = true;  // the live transcript is being kept

    bool operator==(const RecordingFlags&) const = default;
};

struct RecordPhase {
    enum class Kind {
        recording,
        paused,
        idle,
        pending,  // a start was asked for before the models were ready
        micDenied,
        inputFailed,
        saving,
    };
    Kind kind = Kind::idle;
    RecordingFlags flags;  // carried by recording and paused only

    static RecordPhase recording(RecordingFlags flags = {}) { return {Kind::recording, flags}; }
    static RecordPhase paused(RecordingFlags flags) { return {Kind::paused, flags}; }
    static RecordPhase of(Kind kind) { return {kind, {}}; }

    bool operator==(const RecordPhase& other) const;
};

struct RecordEvent {
    enum class Kind {
        modelsReady,
        interruptionEnded,
        start,
        micDenied,
        inputFailed,
        retry,
        memoryPressure,  // the system is short of memory
        interruptionBegan,
        resume,
        stop,
        saved,
        requestWhileNotReady,
        gateReady,
        cancel,
    };
    Kind kind = Kind::start;
    bool transcribing = false;  // modelsReady
    bool diarizing = false;  // modelsReady
    bool shouldResume = false;  // interruptionEnded

    static RecordEvent modelsReady(bool transcribing, bool diarizing) {
        return {Kind::modelsReady, transcribing, diarizing, false};
    }
    static RecordEvent interruptionEnded(bool shouldResume) { return {Kind::interruptionEnded, false, false, shouldResume}; }
    static RecordEvent of(Kind kind) { return {kind, false, false, false}; }

    bool operator==(const RecordEvent&) const = default;
};

namespace RecordScreen {

RecordPhase reduce(const RecordPhase& phase, const RecordEvent& event);
std::optional<std::string> notice(const RecordPhase& phase);
// Recording or paused.
bool isCapturing(const RecordPhase& phase);

}  // namespace RecordScreen

struct RecordingWarnings {
    // The recording session's phases without their payloads.
    enum class Stage { idle, requesting, recording, saving, saved, failed };

    std::optional<std::string> signal;  // no sound reaches the microphone
    std::optional<std::string> transcriber;
    std::optional<std::string> file;  // the audio file can no longer be written
    // Why the second channel stays silent ("System audio was not captured: …"); shown as a
    // caption, not a warning, since playback into the room is expected.
    std::optional<std::string> systemAudio;

    // Warnings live at recording and saving.
    static bool apply(Stage stage);
    // Leaving recording and saving clears both warnings.
    void enter(Stage stage);
    // At recording only; none clears the signal warning.
    void meter(std::optional<std::string> text, Stage stage);
    // At recording and saving only; an empty text withdraws the note.
    void transcriberNoted(std::string text, Stage stage);
    // At recording and saving only.
    void fileFailed(std::string text, Stage stage);
    // At recording and saving only.
    void systemAudioNoted(std::string text, Stage stage);
    // The file warning wins, then the signal warning.
    std::optional<std::string> line() const;

    bool operator==(const RecordingWarnings&) const = default;
};

}  // namespace quillbay
