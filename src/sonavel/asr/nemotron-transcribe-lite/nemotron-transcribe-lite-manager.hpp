#pragma once
// The Nemotron 3.5 Transcribe Lite recogniser: normalised log-mel features, the encoder over
// 48 s windows keeping their 40 s cores, the CTC head over 600-frame windows of states
// keeping their 500-frame cores, and greedy CTC decoding into words with start times.
// Every operation takes the manager's lock (it guards the mel front end's buffers).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonavel/asr/nemotron-transcribe-lite/nemotron-transcribe-lite-models.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace sonavel {

struct NemotronTranscribeLiteWord {
    std::string text;
    double start = 0;  // seconds from the beginning of the audio
    std::optional<std::int64_t> speaker;  // set by speaker attribution only

    // {"text": …, "start": …} with "speaker" only when present.
    std::string json() const;
    // Throws platform::JsonError for a missing text or start.
    static NemotronTranscribeLiteWord fromJson(std::string_view json);
    bool operator==(const NemotronTranscribeLiteWord&) const = default;
};

struct NemotronTranscribeLiteResult {
    struct Timings {
        double encoderSeconds = 0;
        double ctcSeconds = 0;
        std::optional<double> diarizerSeconds;
        double totalSeconds = 0;
        bool operator==(const Timings&) const = default;
    };
    // A maximal run of consecutive words of one speaker (two absent speakers are equal).
    struct Turn {
        std::optional<std::int64_t> speaker;
        double start = 0;
        std::vector<NemotronTranscribeLiteWord> words;
        std::string text() const;
        bool operator==(const Turn&) const = default;
    };

    std::vector<NemotronTranscribeLiteWord> words;
    double durationSeconds = 0;
    Timings timings;

    std::string text() const;
    std::vector<Turn> turns() const;
    // Audio seconds per second of work; 0 when no time was measured.
    double rtfx() const;
};

class NemotronTranscribeLiteManager {
public:
    // One processing window in the frames of its stage: the core kept, the span fed.
    struct Window {
        std::int64_t start, end, contextStart, contextEnd;
        bool operator==(const Window&) const = default;
    };
    struct EncodedStates {
        std::vector<float> states;  // channel-major: channel c, frame t at c × frames + t
        std::int64_t frames = 0;
    };
    struct GreedyWord {
        double start = 0;
        std::string text;
        bool operator==(const GreedyWord&) const = default;
    };

    // The models' window must hold 400 values and the filter bank 32896 (load checks both).
    explicit NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models);
    static NemotronTranscribeLiteManager load(platform::ComputeUnits computeUnits,
                                              const DownloadProgressHandler& progressHandler = {},
                                              const std::optional<std::filesystem::path>& modelsRoot = std::nullopt,
                                              const TransferContext& context = {});

    const NemotronTranscribeLiteModels& models() const { return models_; }

    // Runs each model once on zeros.
    void warmup();
    // 16 kHz mono samples. Throws ASRError invalidAudioData below 320 samples,
    // processingFailed for missing or short model outputs, and the model's errors.
    NemotronTranscribeLiteResult transcribe(std::span<const float> audio);
    NemotronTranscribeLiteResult transcribe(const std::filesystem::path& audioURL);
    // transcribe() with a speaker on every word, from the offline Nemotron 3 diarizer run
    // over the same samples on a thread of its own meanwhile (loaded, and fetched when not
    // cached, on every call; diarizerCacheDirectory: none for the default models folder).
    // A transcription error is thrown once the diarization has stopped; a diarization error
    // is thrown after the transcription ended, which is then dropped.
    NemotronTranscribeLiteResult transcribeWithSpeakers(
        std::span<const float> audio, platform::ComputeUnits diarizerComputeUnits,
        const std::optional<std::filesystem::path>& diarizerCacheDirectory = std::nullopt,
        const TransferContext& context = {});

    // The stages, also used by speaker attribution.
    EncodedStates encode(std::span<const float> audio);
    std::vector<std::int32_t> runCtcHead(std::span<const float> states, std::int64_t frames);
    static std::vector<GreedyWord> greedyWords(std::span<const std::int32_t> tokenIds,
                                               const std::vector<std::string>& vocabulary);
    // Per band, mean and unbiased deviation over the first valid frames, which become
    // (x − mean) / (deviation + 1e-5); band-major out, the frames past valid stay 0.
    static std::vector<float> normalizePerFeature(std::span<const float> frameMajor, std::int64_t frames,
                                                  std::int64_t valid, std::int64_t nMels);
    // Cores of `core` frames from 0 while below total, each with `context` frames on both sides.
    static std::vector<Window> windows(std::int64_t total, std::int64_t core, std::int64_t context);

private:
    struct Diarization {
        std::vector<float> probabilities;  // frames × 8 speakers, frame-major
        std::int64_t frames = 0;
        double seconds = 0;  // loading included
    };
    static Diarization diarize(std::span<const float> audio, platform::ComputeUnits computeUnits,
                               const std::optional<std::filesystem::path>& cacheDirectory, const TransferContext& context);
    NemotronTranscribeLiteResult transcribeLocked(std::span<const float> audio);
    EncodedStates encodeLocked(std::span<const float> audio);
    std::vector<std::int32_t> runCtcHeadLocked(std::span<const float> states, std::int64_t frames);

    NemotronTranscribeLiteModels models_;
    std::mutex lock_;
    AudioMelSpectrogram mel_;
};

}  // namespace sonavel
