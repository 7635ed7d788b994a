#pragma once
// The live analysis of one recording channel: 16 kHz samples are queued as they come and a
// worker of the analyzer's own recognises and diarizes them in order, so recognition never
// runs on the audio path. Models that load late, fail or never arrive only cost the words
// or the speaker turns; the problems are sentences for the user. On finish the analyzer
// waits, within limits, for models still loading and for the final flush, and hands over
// the final words and turns.
//
// Calling order: create; ingest at any time and from any thread; prepare once; read
// segments() and turns() after each update; finish once or more (also when the recording
// is abandoned). The static operations turn the shared models into ready streams and
// diarize whole channels.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/nemotron-model-loader.hpp"
#include "pipeline/speaker-diarizer.hpp"
#include "platform/concurrency/channel.hpp"
#include "platform/concurrency/latest-signal.hpp"
#include "sonavel/shared/asr-result.hpp"
#include "transcription/segment.hpp"

namespace pipeline {

class ChannelAnalyzer {
public:
    // The recogniser stream as the analyzer drives it.
    class Transcriber {
    public:
        virtual ~Transcriber() = default;
        // Recognises every whole chunk of the samples; throws the recogniser's error.
        virtual void process(std::span<const float> samples, const platform::CancellationToken& token) = 0;
        // Every token recognised so far.
        virtual std::vector<sonavel::TokenTiming> tokenTimings() = 0;
        // Flushes the stream: the complete token list.
        virtual std::vector<sonavel::TokenTiming> finishWithTokenTimings(const platform::CancellationToken& token) = 0;
    };

    // The live diarizer stream as the analyzer drives it.
    class Diarizer {
    public:
        virtual ~Diarizer() = default;
        // The complete current turns when a model chunk completed, else none.
        virtual std::optional<std::vector<SpeakerTurn>> append(std::span<const float> samples) = 0;
        virtual std::vector<SpeakerTurn> finish() = 0;
    };

    struct LoadedTranscriber {
        std::unique_ptr<sonavel::StreamingNemotronMultilingualAsrManager> transcriber;  // none without the models
        // "live words unavailable: " and the error without a transcriber; empty when the
        // wait was cancelled.
        std::string problem;
    };
    // A recogniser stream over the shared models that detects the language itself. Never throws.
    static LoadedTranscriber loadTranscriber(const platform::CancellationToken& token = {},
                                             NemotronModelLoader& loader = NemotronModelLoader::shared());

    struct LoadedDiarizer {
        std::unique_ptr<SpeakerDiarizer> diarizer;  // none when the models could not be had
        // "speaker labels unavailable: " and the error without a diarizer; empty when the
        // wait was cancelled.
        std::string problem;
    };
    // Never throws.
    static LoadedDiarizer loadDiarizer(const std::string& prefix, const platform::CancellationToken& token = {},
                                       DiarizerLoader& loader = DiarizerLoader::shared());

    // A whole channel's turns, handed over in 30 s pieces, speakers with too little
    // airtime given to the nearest survivor. Throws the loader's, the diarizer's or a
    // cancellation error (checked before each piece); never partial turns.
    static std::vector<SpeakerTurn> offlineTurns(std::span<const float> samples16k, const std::string& prefix,
                                                 bool shortRecordingFloor, const platform::CancellationToken& token = {},
                                                 DiarizerLoader& loader = DiarizerLoader::shared());

    static constexpr std::size_t offlinePieceSamples = 480'000;  // 30 s at 16 kHz
    static constexpr double pruningAbsoluteFloorSeconds = 5.0;
    static constexpr double pruningRelativeFloor = 0.05;
    static constexpr std::chrono::milliseconds pollInterval{20};
    static constexpr double sampleRate = 16000;

    // What the analyzer reaches outside itself; tests pass their own.
    struct Effects {
        using Clock = std::chrono::steady_clock;
        // A ready stream, or none and its problem sentence (empty when cancelled).
        std::function<std::pair<std::unique_ptr<Transcriber>, std::string>(const platform::CancellationToken&)>
            loadTranscriber;
        std::function<std::pair<std::unique_ptr<Diarizer>, std::string>(const std::string& prefix,
                                                                        const platform::CancellationToken&)>
            loadDiarizer;
        // Whether the live recogniser's and the speaker labels' models are both on disk.
        std::function<bool()> modelsOnDisk;
        std::function<Clock::time_point()> now = Clock::now;
        std::function<void(Clock::duration)> sleep = [](Clock::duration duration) { std::this_thread::sleep_for(duration); };

        // Streams over the given loaders; the models on disk as the model folders say; the
        // steady clock.
        static Effects over(NemotronModelLoader& transcriberModels, DiarizerLoader& diarizerModels);
        // The same over the process's shared loaders.
        static Effects live() { return over(NemotronModelLoader::shared(), DiarizerLoader::shared()); }
    };

    struct Readiness {
        bool transcribing = false;  // the recogniser stream receives the channel's audio
        bool diarizing = false;  // the diarizer stream receives it
        // The recogniser's load failure, the diarizer's, then the late-start sentence.
        std::vector<std::string> problems;
        bool operator==(const Readiness&) const = default;
    };

    struct Final {
        std::vector<transcription::Segment> segments;
        std::vector<SpeakerTurn> turns;
        bool operator==(const Final&) const = default;
    };

    static constexpr const char* liveWordsProblem = "live words unavailable: ";  // followed by why
    static constexpr const char* lateStartProblem = "the recording ended before the models were ready";

    // Loads nothing, starts nothing.
    explicit ChannelAnalyzer(std::string prefix, Effects effects = Effects::live());
    // Stops the worker and a flush still running, and joins them.
    ~ChannelAnalyzer();
    ChannelAnalyzer(const ChannelAnalyzer&) = delete;
    ChannelAnalyzer& operator=(const ChannelAnalyzer&) = delete;

    // Loads both streams and starts the worker; after the first, returns the stored
    // readiness. A cancelled token gives up like a recording that ended first. Blocks.
    // transcriberProblem, when given, hears the recogniser's problem as soon as its load
    // ends, without waiting for the diarizer's.
    Readiness prepare(const platform::CancellationToken& token = {},
                      const std::function<void(const std::string&)>& transcriberProblem = {});
    // Never waits for models or recognition.
    void ingest(std::vector<float> samples);
    std::vector<transcription::Segment> segments() const;
    std::vector<SpeakerTurn> turns() const;
    // Seconds of audio accepted and not yet analysed.
    double backlogSeconds() const;
    // The next change signal (several changes read as one); false once the final phase
    // ended the updates with none pending, or stop was asked.
    bool waitForUpdate(std::stop_token stop = {}) { return updates_.wait(std::move(stop)); }
    // Ends the input, waits for late models and for the flush within limits, and returns
    // the final lists; every call gets the same. Blocks.
    Final finish();

    const std::string& prefix() const { return prefix_; }

private:
    struct FlushBox;
    using Input = std::pair<platform::ChannelSender<std::vector<float>>, platform::ChannelReceiver<std::vector<float>>>;
    ChannelAnalyzer(std::string prefix, Effects effects, Input input);

    void collect(std::stop_token stop);
    Final performFinish();
    Final flush(std::size_t backlog);
    double secondsSince(Effects::Clock::time_point start) const;

    const std::string prefix_;
    const Effects effects_;
    platform::LatestSignal updates_;
    platform::ChannelSender<std::vector<float>> feed_;
    platform::ChannelReceiver<std::vector<float>> input_;

    mutable std::mutex lock_;  // guards every field below; never held across a wait or a model call
    std::unique_ptr<Transcriber> transcriber_;
    std::unique_ptr<Diarizer> diarizer_;
    bool running_ = false;
    bool preparing_ = false;
    bool inputEnded_ = false;
    bool finished_ = false;
    bool prepareFailed_ = false;
    bool workerDone_ = false;
    std::int64_t queuedSamples_ = 0;
    std::vector<transcription::Segment> segments_;
    std::vector<SpeakerTurn> turns_;
    std::optional<Readiness> readiness_;
    std::optional<std::shared_future<Final>> finishing_;
    std::condition_variable_any workerEnded_;

    // Joined by the destructor, flush first.
    std::jthread collector_;
    std::jthread flusher_;
};

}  // namespace pipeline
