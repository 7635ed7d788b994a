#pragma once
// The observable state and the controller of the one recording the panel shows: its
// phase, meter, live transcript and speaker edits, warnings; start, stop, filing, quit.
//
// Threads: every field is read and written on the main queue's thread. The blocking work
// (the microphone request, the recorder's start and stop, the note writer, fingerprints,
// re-deriving the live transcript after an edit) runs on threads of its own, each holding
// the session, and posts its result back to the main queue, where the staleness checks run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pipeline/note-writer.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/json/json-value.hpp"
#include "platform/power/display-sleep-inhibitor.hpp"
#include "platform/random/uuid.hpp"
#include "platform/time/time-zone.hpp"
#include "quillbay/program/permissions.hpp"
#include "quillbay/recording/model/display-wake-assertion.hpp"
#include "quillbay/store/quill-store.hpp"
#include "quillbay/recording/model/recorder.hpp"
#include "quillbay/panel/model/live-speaker-menu.hpp"
#include "transcription/live-transcript.hpp"
#include "quillbay/panel/model/panel-hold.hpp"
#include "quillbay/recording/model/record-gate.hpp"
#include "quillbay/recording/model/record-screen.hpp"

namespace quillbay {

class Session;

// One observable field: the value and one change callback, told only on a real change.
template <class T>
class Observed {
public:
    explicit Observed(T initial = T{}) : value_(std::move(initial)) {}
    const T& get() const { return value_; }
    std::function<void()> onChange;

    // Whether it changed. The session writes its fields as it runs; a harness writes them
    // to show a session in a fixed state.
    bool set(T value) {
        if (value == value_) return false;
        value_ = std::move(value);
        if (onChange) onChange();
        return true;
    }

private:
    T value_;
};

// What the session needs of one recording's capture chain; Recorder behind it when live.
class SessionRecorder {
public:
    struct Callbacks {
        std::function<void(const transcription::LiveTranscriptDerived&)> onTranscript;
        std::function<void(bool live)> onSystemAudioLive;
        std::function<void(const std::string& note)> onModelNote;
        std::function<void(const std::string& warning)> onFileFailed;
        std::function<void(const std::string& caveat)> onSystemAudioCaveat;
    };

    virtual ~SessionRecorder() = default;
    // Before start; they are called on the main queue.
    virtual void setCallbacks(Callbacks callbacks) = 0;
    // Off the main thread; throws when the audio file or the microphone cannot start.
    virtual void start() = 0;
    // Off the main thread; none after abandon.
    virtual std::optional<Recorder::Outcome> stop() = 0;
    // On the main thread: ends and removes the recording's files.
    virtual void abandon() = 0;
    virtual Recorder::MeterReading takeMeterReading() = 0;
    virtual void setOverrides(transcription::LiveSpeakerOverrides overrides) = 0;
    virtual double micBacklogSeconds() = 0;
    virtual double systemBacklogSeconds() = 0;

    static std::unique_ptr<SessionRecorder> over(std::unique_ptr<Recorder> recorder);
};

// The room a folder's file system has left.
struct FreeSpace {
    std::int64_t availableBytes = 0;  // to an unprivileged writer
    bool readOnly = false;
};

// What the session reaches outside itself; tests pass their own.
struct SessionEffects {
    platform::MainQueue* mainQueue = nullptr;
    std::shared_ptr<platform::Scheduler> scheduler;  // the clock of the meter and the copied flag
    std::shared_ptr<platform::UserDefaults> defaults;
    QuillStore store;
    std::function<Permissions::Access()> requestMicrophone;  // blocks until answered
    std::function<void()> refreshPermissions;
    std::function<std::optional<std::string>(Permissions::PermissionKind, Permissions::Access)> remedy;
    std::function<bool()> promptingAllowed;
    std::function<bool()> screenRecordingHeld;  // never prompts
    std::function<void()> requestScreenRecording;  // prompts; run on a thread of its own, not awaited
    std::function<void()> screenRecordingPrompted;
    std::function<std::optional<std::string>()> defaultInputName;
    std::function<std::unique_ptr<SessionRecorder>(const std::filesystem::path& inbox, const std::string& stem,
                                                   Recorder::Options options)>
        makeRecorder;
    // Whether the speech models are loaded (the application's warm-up).
    std::function<bool()> modelsReady;
    std::function<pipeline::NoteWriter::WriteResult(const std::filesystem::path& root,
                                                    const pipeline::NoteWriter::Recording& recording)>
        writeNote;
    // Fingerprints a filed note's speakers; whether any speaker was recognised or withdrawn.
    std::function<bool(const std::filesystem::path& root, const std::string& noteID, const std::filesystem::path& audio,
                       const std::vector<std::vector<transcription::SpeakerTurn>>& turnsByChannel,
                       const std::map<std::string, std::int64_t>& numbers)>
        fingerprint;
    // Puts plain text on the general pasteboard.
    std::function<void(const std::string& text)> copyText;
    std::shared_ptr<platform::DisplaySleepInhibitor> displayInhibitor;
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    // The clock of terminate's wait.
    std::function<std::chrono::steady_clock::time_point()> monotonicNow = std::chrono::steady_clock::now;
    std::function<platform::TimeZone()> zone = platform::TimeZone::current;
    std::function<platform::Uuid()> newRecordingID = platform::Uuid::random;
    // Told each step of a start, from the click to the recorder's start.
    std::function<void(const char* step)> trace;
    // The developer trace: what the user is told in other words (the store's own reason).
    std::function<void(const std::string& line)> developerTrace;
    // The room left for the store's inbox; none when it cannot be told.
    std::function<std::optional<FreeSpace>(const std::filesystem::path& folder)> freeSpace;

    static SessionEffects live();
};

class Session : public std::enable_shared_from_this<Session> {
public:
    struct Phase {
        enum class Kind { idle, requesting, recording, saving, saved, failed };

        Kind kind = Kind::idle;
        std::string noteID;  // saved
        std::string path;  // saved: the note file
        std::string message;  // failed: the sentence for the user

        static Phase idle() { return {}; }
        static Phase requesting() { return {Kind::requesting, {}, {}, {}}; }
        static Phase recording() { return {Kind::recording, {}, {}, {}}; }
        static Phase saving() { return {Kind::saving, {}, {}, {}}; }
        static Phase saved(std::string noteID, std::string path) { return {Kind::saved, std::move(noteID), std::move(path), {}}; }
        static Phase failed(std::string message) { return {Kind::failed, {}, {}, std::move(message)}; }

        // "idle", "requesting", "recording", "saving", "saved" or "failed".
        std::string_view word() const;
        PanelHold::Phase panelPhase() const;
        bool operator==(const Phase&) const = default;
    };

    struct Remedy {
        Permissions::PermissionKind kind = Permissions::PermissionKind::microphone;
        std::string text;
        bool operator==(const Remedy&) const = default;
    };

    static constexpr std::size_t meterHistory = 44;
    static constexpr double meterInterval = 1.0 / 30;  // seconds between meter ticks
    static constexpr double terminateSeconds = 15.0;
    static constexpr double tooShortSeconds = 0.25;  // recordings this short or shorter are discarded
    static constexpr float micSoundRMS = 0.005f;  // above this the microphone hears something
    static constexpr double signalWarningSeconds = 4.0;
    // A recording starts only with room for this much audio (96 kbit/s AAC) in the inbox.
    static constexpr double freeSpaceSeconds = 600;
    static constexpr std::int64_t audioBytesPerSecond = 96000 / 8;

    // What is said instead of starting, or none when the inbox has room to record.
    static std::optional<std::string> noRoomToRecord(const std::filesystem::path& inbox, const FreeSpace& space);

    // Touches no file and starts nothing.
    static std::shared_ptr<Session> make(SessionEffects effects);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Observed<Phase> phase;
    Observed<float> level{0.0f};
    Observed<std::vector<float>> levels{std::vector<float>(meterHistory, 0.0f)};
    Observed<double> elapsed{0.0};  // seconds of mixed audio
    Observed<std::int64_t> elapsedSeconds{0};
    Observed<bool> stoppedARecording{false};
    Observed<std::string> settledText;
    Observed<std::vector<transcription::LivePanelRun>> panelRuns;
    Observed<std::map<std::string, std::int64_t>> panelNumbers;  // slot to printed number of panelRuns
    Observed<std::size_t> settledSpeakers{0};
    Observed<std::size_t> settledTextLength{0};
    Observed<transcription::LiveSpeakerOverrides> overrides;
    Observed<LiveEditGate> liveEdits;
    Observed<std::vector<transcription::LivePanelRun>> runsBeforeEdit;
    Observed<std::int64_t> editsApplied{0};
    Observed<std::string> volatileText;
    Observed<RecordingWarnings> warnings;
    Observed<std::optional<Remedy>> remedy;
    Observed<std::string> inputDeviceName;
    Observed<bool> hasSystemChannel{false};
    Observed<bool> captureScreen{false};
    Observed<bool> copiedTranscript{false};

    std::function<void(bool open)> onPresentationChange;
    std::function<void()> onNoteWritten;
    std::function<void()> onPhaseChange;
    std::function<void()> onLiveEditsEnded;

    // Runs the phase change effects even when the phase is equal.
    void setPhase(Phase phase);
    void setCaptureScreen(bool capture) { captureScreen.set(capture); }
    // None when a recording may start.
    std::optional<RecordGate> recordBlock() const;

    // Callers start only when the phase is not recording and the record gate is none.
    void start();
    // Stops a running recording and files it.
    void stop();
    // Stops and files a running recording and runs the main queue until filing ends, 15 s at most.
    void terminate();
    // Ends a running recording without filing it: the capture stops, its partial files go,
    // and the phase is idle again.
    void discard();
    void dismissSaved();
    // The meter's level (0...1) and the seconds recorded: the level joins the end of the
    // history, which keeps its length. The harness's simulated meter publishes here too.
    void publishMeter(float level, double elapsed);

    void nameSpeaker(const std::string& slot, const std::string& name, std::int64_t recording);
    void moveLine(const transcription::LiveBlock& block, const transcription::LiveSpeakerOverrides::Target& target,
                  std::int64_t recording);
    void copyTranscript();

    // A flat snapshot for the diagnostics file.
    platform::JsonValue diagnostics() const;

    const QuillStore& store() const { return effects_.store; }
    std::int64_t transcriptsReceived() const { return transcriptsReceived_; }
    std::int64_t editsMade() const { return editsMade_; }

private:
    explicit Session(SessionEffects effects);

    // Start.
    void startTask();
    bool decideSystemAudio();
    void beginRecording(bool systemAudio);
    // The recorder's note of its live transcription, as a warning of this recording.
    void noteTranscriber(const std::string& note);
    void noteSystemAudio(const std::string& caveat);
    void recorderStarted(const std::shared_ptr<SessionRecorder>& recorder, const std::string& error);
    // Stop and filing.
    void finishSaving(std::optional<Recorder::Outcome> outcome);
    void fileRecording(Recorder::Outcome outcome);
    // audioFile: the name of the recording's audio, which stays in the inbox when no note is written.
    void noteFiled(const pipeline::NoteWriter::WriteResult& result, const transcription::LiveTranscript& transcript,
                   const std::string& audioFile);
    void fingerprint(const pipeline::NoteWriter::Written& written, const transcription::LiveTranscript& transcript);
    void scheduleCopiedRevert(double seconds);
    // Meter and warnings.
    void startMeter();
    void stopMeter();
    void tick();
    void setElapsed(double seconds);
    // Live transcript and edits.
    void receive(const transcription::LiveTranscriptDerived& derived);
    void show(const transcription::LiveTranscriptDerived& derived);
    void setSettled(const transcription::LiveTranscriptDerived* derived);
    void setPanelRuns(std::vector<transcription::LivePanelRun> runs);
    void overridesChanged();
    void rederiveForEdit();

    void clearWarnings();
    RecordingWarnings::Stage stage() const;
    bool modelsReady() const;
    // Runs job on a thread of its own that holds the session.
    void inBackground(std::function<void(const std::shared_ptr<Session>&)> job);
    // Posts job to the main queue, run only while the session exists.
    void onMain(std::function<void(Session&)> job);

    SessionEffects effects_;
    platform::MainQueue& mainQueue_;
    DisplayWakeAssertion displayWakeAssertion_;
    std::shared_ptr<SessionRecorder> recorder_;
    platform::MainQueueTimer meterTimer_;
    platform::MainQueueTimer copiedRevertTimer_;
    std::chrono::system_clock::time_point startedAt_;
    platform::Uuid recordingID_;
    std::string stem_;
    transcription::LiveTranscript transcript_;
    transcription::LiveSpeakerOverrides shownOverrides_;
    bool micPeakSeen_ = false;
    // The recorder's model note that came before the recording was reported started.
    std::optional<std::string> noteWhileStarting_;
    std::optional<std::string> systemAudioWhileStarting_;
    double backlog_ = 0;
    double backlogPeak_ = 0;
    std::int64_t transcriptsReceived_ = 0;
    std::int64_t editsMade_ = 0;
};

}  // namespace quillbay
