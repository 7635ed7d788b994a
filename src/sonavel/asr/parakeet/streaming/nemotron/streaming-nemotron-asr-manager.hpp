#pragma once
// The English cache-aware streaming recogniser: 16 kHz mono samples are cut into fixed
// chunks (560, 1120 or 2240 ms); each chunk's mel frames, with the previous chunk's last
// frames in front, go through the streaming encoder once, and greedy RNN-T decoding
// turns the encoder frames into tokens, text and one timing per token. Loading ends with a
// probe that fails the load when the encoder answers only zeros.
//
// Public operations are serialised by the object's lock; callbacks run synchronously
// inside the chunk step, on the calling thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-chunk-size.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-mel-extractor.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-config.hpp"
#include "sonavel/asr/parakeet/streaming/streaming-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/tokenizer.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-result.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/download/download-types.hpp"

namespace sonavel {

class StreamingNemotronAsrManager : public StreamingAsrManager {
public:
    using ArrayRef = std::shared_ptr<platform::MultiArray>;
    // (non-cache encoder outputs by name, frames [first, end) of the chunk, the stream's
    // frame before the chunk).
    using EncoderOutputCallback = std::function<void(const std::map<std::string, ArrayRef>& outputs, std::int64_t first,
                                                     std::int64_t end, std::int64_t frameBase)>;

    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
    };

    static constexpr int maxSymbolsPerFrame = 10;
    static const std::set<std::string>& encoderCacheOutputNames();

    // Loads nothing. Without a configuration: CPU and neural engine, low-precision
    // accumulation allowed. Without a chunk size the 2240 ms folder is chosen.
    explicit StreamingNemotronAsrManager(std::optional<platform::ModelConfiguration> configuration = {},
                                         std::optional<NemotronChunkSize> requestedChunkSize = {});

    // "Nemotron 0.6B (<chunkMs>ms)".
    std::string displayName() const override;

    // Downloads "nemotron-streaming/<ms>ms" under `to` (default <application support>/
    // Sonavel/Models) when needed, then loads it.
    void loadModels(const std::optional<std::filesystem::path>& to, const std::optional<platform::ModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler);
    // Loads a folder on disk: metadata.json (when present; refused with ASRError
    // processingFailed when the recogniser cannot run on it), the models, the token table,
    // fresh state and the encoder probe.
    void loadModels(const std::filesystem::path& from);
    void loadModels() override { loadModels(std::nullopt, std::nullopt, {}); }

    void setPartialCallback(PartialTranscriptCallback callback);
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
    // Nothing removes the observer.
    void setEncoderOutputCallback(EncoderOutputCallback callback);

    void appendAudio(const platform::AudioBuffer& buffer) override;
    void processBufferedAudio(const platform::CancellationToken& cancellation = {}) override;
    // Appends and runs every whole chunk; always "".
    std::string process(const platform::AudioBuffer& buffer, const platform::CancellationToken& cancellation = {});
    // One final zero-padded chunk over what is buffered (none for an empty buffer); the
    // text since the last finish. Caches, decoder state and frame count continue.
    std::string finish(const platform::CancellationToken& cancellation = {}) override;
    FinishResult finishWithTokenTimings(const platform::CancellationToken& cancellation = {});
    std::string getPartialTranscript() override;
    std::vector<TokenTiming> getTokenTimings() const;
    void reset() override;
    void cleanup() override;

    NemotronStreamingConfig config() const;
    platform::ModelConfiguration mlConfiguration() const;
    std::size_t bufferedSampleCount() const;
    std::int64_t processedChunks() const;
    std::int64_t absoluteFrameBase() const;

    // The chunk's mel columns behind the cached ones, as the encoder takes them.
    static ArrayRef prependMelCache(const platform::MultiArray* melCache, const platform::MultiArray& chunkMel,
                                    const NemotronStreamingConfig& config);
    static ArrayRef extractMelCache(const platform::MultiArray& chunkMel, const NemotronStreamingConfig& config);

private:
    struct Decoding;

    void loadFolderLocked(const std::filesystem::path& from);
    void resetStates();
    void resetLocked();
    bool encoderProducesNonZeroOutput();
    void requireModels() const;
    void runChunks(const platform::CancellationToken& cancellation);
    std::string finishLocked(const platform::CancellationToken& cancellation);
    void processChunk(std::span<const float> samples);
    void decodeFrame(Decoding& decoding, const platform::MultiArray& encoded, std::size_t frame);

    mutable std::recursive_mutex lock_;  // recursive: a callback may read the transcript
    AppLogger logger_{"NemotronStreaming"};
    std::optional<NemotronMelExtractor> melExtractor_;
    std::optional<platform::Model> encoder_, decoder_, joint_, decoderJoint_;
    AudioConverter audioConverter_{16000.0, false};
    std::optional<Tokenizer> tokenizer_;
    NemotronStreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::int64_t absoluteFrameBase_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    ArrayRef cacheChannel_, cacheTime_, cacheLen_, melCache_, hState_, cState_;
    std::int32_t lastToken_ = 1024;
    PartialTranscriptCallback partialCallback_;
    EncoderOutputCallback onEncoderOutput_;
    std::optional<NemotronChunkSize> requestedChunkSize_;
    std::int64_t processedChunks_ = 0;
    platform::ModelConfiguration mlConfiguration_;
};

}  // namespace sonavel
