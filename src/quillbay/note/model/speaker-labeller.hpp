#pragma once
// Makes the enhanced transcript of a stored note in the background: both channels of its
// recording transcribed again with the user's vocabulary, the speakers told apart, the
// speaker names carried over by voice recognition, and the note rewritten. One job at a
// time; the stage of the running job and the outcome of the last one are observable.
//
// Threads: the labeller lives on the main queue's thread. A job runs on a thread of its
// own and reports its stages and its end through the main queue; a report that arrives
// after the labeller is gone is dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/store/status-document.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"
#include "transcription/multilingual-transcription.hpp"

namespace quillbay {

// What became of a labelling job.
struct SpeakerLabelling {
    enum class Kind { notNeeded, unchanged, labelled, failed, running, cancelled };
    Kind kind = Kind::cancelled;
    std::string message;  // notNeeded and failed
    std::int64_t speakers = 0;  // unchanged and labelled
    std::int64_t dropped = 0;  // stretches the transcriber could not transcribe, both channels

    static SpeakerLabelling notNeeded(std::string text) { return {Kind::notNeeded, std::move(text), 0, 0}; }
    static SpeakerLabelling unchanged(std::int64_t speakers, std::int64_t dropped) { return {Kind::unchanged, {}, speakers, dropped}; }
    static SpeakerLabelling labelled(std::int64_t speakers, std::int64_t dropped) { return {Kind::labelled, {}, speakers, dropped}; }
    static SpeakerLabelling failed(std::string text) { return {Kind::failed, std::move(text), 0, 0}; }
    static SpeakerLabelling running() { return {Kind::running, {}, 0, 0}; }
    static SpeakerLabelling cancelled() { return {Kind::cancelled, {}, 0, 0}; }
    bool operator==(const SpeakerLabelling&) const = default;
};

// "not-needed", "unchanged", "labelled", "failed", "running", "cancelled"; "-" for none.
std::string_view keyWord(const std::optional<SpeakerLabelling>& outcome);

class SpeakerLabeller : public platform::ui::ObservableObject {
public:
    static constexpr std::string_view noAudioText = "This note has no audio in the store.";
    static constexpr std::string_view engineName = "nemotron-multilingual-streaming-0.6b@2240ms";
    static constexpr double systemPresentPeak = 0.06;

    enum class Stage { downloading, transcribing, diarizing, writing, cancelling };

    struct Running {
        std::string note;
        std::string title;
        Stage stage = Stage::transcribing;
        std::chrono::system_clock::time_point began;
        bool operator==(const Running&) const = default;
    };

    struct Finished {
        std::string note;
        SpeakerLabelling outcome;
        bool operator==(const Finished&) const = default;
    };

    using Names = std::map<std::int64_t, std::string>;
    using Terms = std::vector<tarnwick::VocabularyTerm>;
    using Result = transcription::MultilingualTranscription::Result;

    // What a job reaches outside itself; live() is the real transcriber, audio reader,
    // voice service and note writer. Every effect runs on the job's thread.
    struct Effects {
        // One channel at a rate; none when it cannot be read.
        std::function<std::optional<std::vector<float>>(const std::filesystem::path& audio, std::int64_t channel, double rate)> samples;
        // The file's channel count; none when it does not open as audio.
        std::function<std::optional<std::int64_t>(const std::filesystem::path& audio)> channelCount;
        // None when the models are ready, else why not.
        std::function<std::optional<std::string>()> warm;
        std::function<std::optional<Result>(const std::filesystem::path& audio, std::int64_t channel, const Terms& terms,
                                            const platform::CancellationToken& token)>
            segments;
        std::function<Terms(const std::filesystem::path& storeRoot)> vocabulary;
        std::function<bool(const std::filesystem::path& storeRoot)> labelsLoneSpeaker;
        std::function<std::optional<Names>(const std::filesystem::path& storeRoot, const std::string& noteID,
                                           const std::filesystem::path& audio,
                                           const std::vector<std::vector<transcription::SpeakerTurn>>& turnsByChannel,
                                           const std::map<std::string, std::int64_t>& numbers,
                                           const platform::CancellationToken& token)>
            noteEnhanced;
        std::function<void(const std::filesystem::path& storeRoot, const std::string& noteID)> noteRewritten, noteRewriteFailed;
        // Writes the transcript with the engine, "verified", the applied terms and the names.
        std::function<bool(const std::filesystem::path& storeRoot, const std::string& noteID, const std::string& transcript,
                           const std::vector<std::string>& vocabulary, const Names& speakers)>
            rewrite;

        static Effects live();
    };

    explicit SpeakerLabeller(Effects effects = Effects::live(), platform::MainQueue& queue = platform::MainQueue::shared());
    // Cancels a running job and waits for its thread.
    ~SpeakerLabeller() override;

    // Starts a job for the note unless one runs; a note whose audio does not resolve
    // inside the store gets a failed outcome at once and no job.
    void start(const NoteSummary& note, const std::filesystem::path& storeRoot);
    // Asks the running job to stop at its next check.
    void cancel();
    // running while this note's job runs, else the last outcome when it is this note's.
    std::optional<SpeakerLabelling> outcome(const std::string& noteID) const;

    const std::optional<Running>& running() const { return running_; }
    const std::optional<Finished>& lastOutcome() const { return lastOutcome_; }
    // Called on the main thread after a job's outcome is stored.
    void setOnFinished(std::function<void()> action) { onFinished_ = std::move(action); }

    // The job itself: blocking, on any thread; stage is called from that thread.
    static SpeakerLabelling run(const std::filesystem::path& audio, const std::filesystem::path& storeRoot,
                                const NoteSummary& note, const std::function<void(Stage)>& stage,
                                const platform::CancellationToken& token, const Effects& effects);

private:
    void advance(Stage stage, const std::string& noteID);
    void finish(SpeakerLabelling outcome, const std::string& noteID);

    Effects effects_;
    platform::MainQueue& queue_;
    std::optional<Running> running_;
    std::optional<Finished> lastOutcome_;
    std::function<void()> onFinished_;
    platform::CancellationSource cancel_;
    std::jthread job_;
    std::shared_ptr<SpeakerLabeller*> alive_;
};

// What a running job is doing, as the note screen and the saved card say it: "Fetching
// models", "Transcribing", "Finding speakers", "Saving", "Cancelling".
std::string_view stageText(SpeakerLabeller::Stage stage);

}  // namespace quillbay
