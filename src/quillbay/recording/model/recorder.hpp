#pragma once
// The capture chain of one recording. The microphone and, when allowed, the computer's
// own audio with the screen meet in the mixer on the recording's serial mix queue; every
// mixed 20 ms stereo frame is written to the audio file (and the screen movie), metered,
// and resampled per lane to 16 kHz for that lane's analyzer, whose updates become the
// live transcript. Lane trouble becomes caveat sentences, never errors. Stop drains and
// finishes everything and returns the outcome; abandon throws the recording away.
//
// Threads: lane events, watchdogs and every callback to the owner run on the main queue;
// buffers, the mixer, the writers and the analyzers' input on the mix queue. stateLock
// and meterLock are never held together, across a hop or across a wait. The recorder is
// made, and destroyed, on the main queue's thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/screen-grabber.hpp"
#include "platform/capture/sound-server.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/concurrency/serial-executor.hpp"
#include "quillbay/recording/model/lane-analysis.hpp"
#include "quillbay/recording/model/mic-source.hpp"
#include "quillbay/recording/model/recording-writer.hpp"
#include "quillbay/recording/model/system-source.hpp"
#include "quillbay/recording/model/digital-silence.hpp"
#include "transcription/live-speaker-overrides.hpp"
#include "transcription/live-transcript.hpp"
#include "quillbay/recording/model/meter-level.hpp"
#include "quillbay/recording/model/output-route.hpp"
#include "quillbay/recording/model/recording-mixer.hpp"
#include "transcription/vocabulary-aliases.hpp"

namespace quillbay {

// What the recorder reaches outside itself; tests pass their own.
struct RecorderEffects {
    std::shared_ptr<platform::SoundServer> soundServer;  // the microphone and the output's monitor
    std::shared_ptr<platform::ScreenGrabber> screenGrabber;
    platform::MainQueue* mainQueue = nullptr;
    std::shared_ptr<platform::Scheduler> scheduler;  // the clock of the watchdogs
    std::function<AudioOutputRoute()> outputRoute;
    // The main display, whose size the screen movie is made for; none when there is no display.
    std::function<std::optional<platform::ScreenDisplay>()> mainDisplay;
    RecordingWriterSettings writerSettings;
    SystemSourceSettings systemSourceSettings;
    std::function<std::unique_ptr<LaneAnalyzer>(const std::string& prefix)> makeAnalyzer;
    std::function<std::unique_ptr<LaneResampler>(double from, double to)> makeResampler;
    // The store vocabulary's alias replacements, read once per recording.
    std::function<std::vector<transcription::VocabularyRescoring::Replacement>()> aliases;
    std::function<bool()> microphoneAuthorized;
    // Why the live words cannot come soon: the live recogniser's models are not on disk, so
    // its load waits for a download. None when they are there (or it cannot be told).
    std::function<std::optional<std::string>()> liveModelsMissing;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // Told each step between the start and the first sample kept in the file, as it happens.
    std::function<void(const char* step)> trace;

    // The process's servers, display, queues and clock, the pipeline's channel analyzers
    // and stream resampler, and the store vocabulary's aliases.
    static RecorderEffects live();
};

class Recorder {
public:
    struct Options {
        bool captureScreen = false;  // honoured only together with systemAudio
        bool systemAudio = false;  // false when screen-recording access is missing
    };

    struct Started {
        double sampleRate = 0;  // of the microphone, Hz
    };

    struct MeterReading {
        float level = 0;  // 0 to 1, the louder lane, held at its peak since the last reading
        float micRMS = 0;  // held at its peak since the last reading
        double elapsed = 0;  // seconds mixed so far
    };

    struct Outcome {
        std::filesystem::path audio;
        std::optional<std::filesystem::path> video;  // a movie that finished cleanly
        double duration = 0;  // seconds, whole 20 ms frames
        transcription::LiveTranscript transcript;
        bool sawMicSignal = false;  // a microphone sample reached 0.06
        bool sawSystemAudio = false;
        std::vector<std::string> caveats;  // in the order added, none twice
        bool onlyDigitalSilence = false;
        // Why the audio file stopped being written during the recording ("the disk is
        // full"), and how many seconds of audio it kept.
        std::optional<std::string> fileFailure;
        double keptSeconds = 0;

        bool operator==(const Outcome&) const = default;
    };

    // Why system audio is not captured while playback goes into the room.
    static constexpr const char* playbackIntoTheRoom =
        "System audio was not captured: playback was on the speakers, where the microphone already records it.";
    // The two caveats that describe what was expected, not a problem.
    static const std::set<std::string>& expectedCaveats();

    static constexpr double sampleRate = 48000;
    static constexpr int frameLength = 960;
    static constexpr double watchdogSeconds = 2.0;
    // Seconds the model preparation may take before a missing model is told; the user must
    // learn within two seconds of record that no words will come, however long a download
    // takes to fail.
    static constexpr double modelNoteSeconds = 1.2;

    // Builds the chain; starts nothing and creates no file.
    Recorder(const std::filesystem::path& inbox, const std::string& stem, Options options, RecorderEffects effects);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Set before start; called on the main queue.
    std::function<void(const transcription::LiveTranscriptDerived&)> onTranscript;
    std::function<void(bool live)> onSystemAudioLive;
    // The models' problem for the user; an empty note withdraws one told early, when the
    // models arrived after all.
    std::function<void(const std::string& note)> onModelNote;
    // Why system audio is not captured, as its caveat says, when that is decided or fails.
    std::function<void(const std::string& caveat)> onSystemAudioCaveat;
    // Told once, as soon as the audio file can no longer be written; the recording goes on.
    std::function<void(const std::string& warning)> onFileFailed;

    // The cause of a failed write in words: "the disk is full", "the store is read-only",
    // else the writer's own sentence.
    static std::string fileFailureCause(int errorNumber, const std::string& description);

    // Off the main thread. Throws the audio writer's or the microphone's error.
    Started start();
    // Off the main thread; never throws. A second call, or one made while another runs,
    // gives the first call's outcome; none after abandon.
    std::optional<Outcome> stop();
    // On the main thread: ends the recording and removes its files; no outcome.
    void abandon();

    MeterReading takeMeterReading();
    // Returns once the mix queue has handled the buffers queued before the call.
    void waitForQueuedAudio();
    MicSource::Diagnostics micDiagnostics();
    // Seconds from start until both lanes' models were prepared (ready or given up); none before.
    std::optional<double> modelsReadySeconds();
    // The user's live speaker corrections, used by the next live transcript.
    void setOverrides(transcription::LiveSpeakerOverrides overrides);
    double micBacklogSeconds();
    double systemBacklogSeconds();

    const std::filesystem::path& audioURL() const { return audioURL_; }
    const std::optional<std::filesystem::path>& videoURL() const { return videoURL_; }
    std::vector<std::string> caveats();

private:
    using Frames = std::vector<MixedFrame>;
    enum class Check { startDelivery, silentAtStart, restarted };

    // Main queue.
    void onMain(std::function<void()> job);
    void micStopped(const std::string& reason);
    void micRestarted(MicSource::Started started);
    // A check of whether the microphone delivered within the next 2 s; a newer one supersedes it.
    void armMicWatchdog(Check check, double elapsedAtRestart = 0);
    void micDigitallySilent();
    void systemStarted();
    void systemFailed(const std::string& message);
    void systemStopped(const std::string& reason);
    void stopSystemLane();
    void startSystemLane();
    // Mix queue.
    void micArrived(std::vector<float> samples, std::optional<double> hostSeconds);
    void systemArrived(std::vector<float> samples, double seconds);
    void videoArrived(const platform::VideoFrame& frame);
    void handle(const Frames& frames);
    // The audio writer has just failed, atSeconds into the recording.
    void fileFailed(double atSeconds);
    void fileStalled(int errorNumber, double atSeconds);
    // Hands each lane's pending 16 kHz samples on once there are 0.1 s of them, or any at all when forced.
    void ingestPending(bool force);
    // Any thread.
    void note(const std::string& sentence);
    void trace(const char* step);
    std::string elapsedText();
    void watch(LaneAnalyzer& analyzer, std::stop_token stop);
    Outcome runStop();

    std::filesystem::path audioURL_;
    std::optional<std::filesystem::path> videoURL_;
    Options options_;
    RecorderEffects effects_;
    std::shared_ptr<char> life_ = std::make_shared<char>();  // main-queue jobs hold it weakly

    // Mix queue.
    RecordingMixer mixer_;
    std::unique_ptr<LaneResampler> micResampler_;
    std::unique_ptr<LaneResampler> micAnalysis_;
    std::unique_ptr<LaneResampler> systemAnalysis_;
    std::vector<float> micPending_;
    std::vector<float> systemPending_;
    double micRate_ = 0;
    DigitalSilence micEngineSilence_;
    DigitalSilence micRecordingSilence_;
    bool systemHeardSample_ = false;
    std::unique_ptr<RecordingWriter> audioWriter_;
    std::unique_ptr<RecordingWriter> videoWriter_;
    // The microphone runs before its resampler and the audio file exist, so that the
    // recording begins at the click: its buffers, and then its mixed frames, wait here.
    std::vector<std::pair<std::vector<float>, std::optional<double>>> micEarly_;
    Frames unwritten_;
    bool writerPending_ = true;  // until the audio writer is installed, or the recording abandoned
    bool firstBufferTraced_ = false;
    bool firstFrameTraced_ = false;
    bool firstKeptTraced_ = false;
    std::optional<std::string> fileFailure_;  // the cause, once told
    double fileFailedAt_ = 0;  // seconds into the recording
    std::optional<std::string> fileStall_;  // the cause, once the disk refused the file and it was held
    double fileStalledAt_ = 0;

    std::unique_ptr<LaneAnalyzer> micAnalyzer_;
    std::unique_ptr<LaneAnalyzer> systemAnalyzer_;

    std::mutex meterLock_;
    MeterPeakHold levelHold_;
    MeterPeakHold micRMSHold_;
    double elapsed_ = 0;
    float micPeak_ = 0;
    float systemPeak_ = 0;

    std::mutex stateLock_;
    std::vector<transcription::VocabularyRescoring::Replacement> aliases_;
    transcription::LiveSpeakerOverrides overrides_;
    std::shared_ptr<SystemSource> system_;
    std::vector<std::string> caveats_;
    std::chrono::steady_clock::time_point startedAt_;
    std::optional<SystemSource::VideoSize> plannedVideoSize_;
    std::optional<MicSource::Diagnostics> micDiagnosticsAtStop_;
    std::optional<double> modelsReadySeconds_;
    int micBuffers_ = 0;
    int micWatchdogToken_ = 0;
    int digitallySilentEngines_ = 0;
    bool stopped_ = false;

    // Who stops: the first stop runs, later ones wait for its outcome.
    std::mutex stopLock_;
    std::condition_variable stopDone_;
    enum class Ending { none, stopping, stopped, abandoned };
    Ending ending_ = Ending::none;
    std::optional<Outcome> finalOutcome_;

    MicSource mic_;
    std::vector<std::jthread> tasks_;  // preparation, watchers, system starts and stops
    std::mutex tasksLock_;
    // Last: destroyed first, running what is queued while everything above still stands.
    platform::SerialExecutor mixQueue_;
};

}  // namespace quillbay
