#pragma once
// A small English live recogniser that also tells when the speaker has finished: 16 kHz
// samples are cut into overlapping fixed windows, each window's log-mel features go
// through a cache-aware encoder (four caches carried between windows) and the RNN-T
// decoder with its end-of-utterance token. That token starts a debounce timer counted in
// processed audio; once no token has come for eouDebounceMs, the end of the utterance is
// confirmed, timed and reported to a callback.
//
// Public operations are serialised by the object's lock; callbacks run synchronously
// inside the window step, on the calling thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/asr/parakeet/streaming/eou/streaming-chunk-size.hpp"
#include "sonavel/asr/parakeet/streaming/rnnt-decoder.hpp"
#include "sonavel/asr/parakeet/streaming/streaming-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/tokenizer.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/environment-switches.hpp"

namespace sonavel {

class StreamingEouAsrManager : public StreamingAsrManager,
                               public StreamingAsrTokenTimestampProvider,
                               public StreamingAsrRawTokenProvider,
                               public StreamingAsrEouProvider {
public:
    using TextCallback = std::function<void(const std::string&)>;

    static constexpr std::string_view fusedModelFile = "decoder_joint_decision_fused.mlmodelc";

    // Loads nothing. The environment is read at each folder load (SONAVEL_EOU_FUSED).
    StreamingEouAsrManager(platform::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                           std::int64_t eouDebounceMs = 1280, bool debugFeatures = false,
                           EnvironmentLookup environment = liveEnvironment());

    // "Parakeet EOU 120M (<durationMs>ms)": 630 for ms320.
    std::string displayName() const override;

    // Downloads the variant's folder under `to` (default <application support>/Sonavel/
    // Models/parakeet-eou-streaming) when needed, then loads it.
    void loadModels(const std::optional<std::filesystem::path>& to, const std::optional<platform::ModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler);
    // Loads a folder already on disk.
    void loadModels(const std::filesystem::path& from);
    void loadModels() override { loadModels(std::nullopt, std::nullopt, {}); }

    void appendAudio(const platform::AudioBuffer& buffer) override;
    // Appends, then runs the window loop; always "" (text goes to the callbacks).
    std::string process(const platform::AudioBuffer& buffer, const platform::CancellationToken& cancellation = {});
    void processBufferedAudio(const platform::CancellationToken& cancellation = {}) override;
    // Runs at most one last window (zero-padded) over what is buffered, then hands out and
    // clears the transcript; encoder caches, decoder state and counters continue.
    std::string finish(const platform::CancellationToken& cancellation = {}) override;
    void reset() override;
    void cleanup() override;

    // Appends round-toward-zero(seconds × 16000) zeros. Throws std::invalid_argument for a
    // duration that is not finite, is negative, or whose count does not fit in memory's range.
    void injectSilence(double seconds);

    void setEouCallback(TextCallback callback);
    void setPartialCallback(TextCallback callback);
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override { setPartialCallback(std::move(callback)); }

    std::string getPartialTranscript() override;
    std::vector<std::int64_t> getTokenTimestampsMs() override;
    std::vector<std::string> getRawTokenStrings() override;
    std::vector<std::int64_t> getEouTimestampsMs() override;

    // Writes {"count": n, "mel_features": [...]} as pretty-printed JSON; the buffer stays.
    void saveDebugFeatures(const std::filesystem::path& to);

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool eouDetected() const;
    std::int64_t eouDebounceMs() const;
    void setEouDebounceMs(std::int64_t milliseconds);
    platform::ModelConfiguration configuration() const;
    bool debugFeatures() const { return debugFeatures_; }
    std::size_t bufferedSampleCount() const;
    std::int64_t processedChunks() const;
    bool usesFusedDecoder() const;

    // (baseFrame + f) × frameDurationMs for each token frame f.
    static std::vector<std::int64_t> computeTokenTimestampsMs(std::int64_t baseFrame, std::span<const std::int64_t> tokenFrames,
                                                              std::int64_t frameDurationMs);

private:
    void resetStates();
    void resetLocked();
    void runWindows(const platform::CancellationToken& cancellation);
    void processChunkAndDecode(std::span<const float> samples);
    void debounce(bool emittedTokens, bool eouDetectedNow);

    mutable std::recursive_mutex lock_;  // recursive: a callback may read the transcript
    AppLogger logger_{"StreamingEOU"};
    std::int64_t processedChunks_ = 0;
    std::optional<platform::Model> streamingEncoder_, decoder_, joint_;
    std::optional<RnntDecoder> rnntDecoder_;
    AudioConverter audioConverter_{16000.0, false};
    std::optional<Tokenizer> tokenizer_;
    AudioMelSpectrogram melProcessor_;
    const StreamingChunkSize chunkSize_;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    TextCallback eouCallback_;
    TextCallback partialCallback_;
    std::int64_t eouDebounceMs_;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    platform::ModelConfiguration configuration_;
    const bool debugFeatures_;
    std::vector<float> debugFeatureBuffer_;
    std::shared_ptr<platform::MultiArray> preCache_, cacheLastChannel_, cacheLastTime_, cacheLastChannelLen_;
    EnvironmentLookup environment_;
};

}  // namespace sonavel
