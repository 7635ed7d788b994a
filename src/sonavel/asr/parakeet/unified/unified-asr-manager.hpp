#pragma once
// The offline unified recogniser: a whole recording is cut into 15 s windows that overlap
// by 2 s; each window runs through the offline encoder and a fresh greedy decoder, the
// windows' tokens are joined at their seams by the chunk merger, and the result becomes
// text, token timings and a recognition result, rescored when vocabulary boosting is
// configured. As a live recogniser it collects the audio and transcribes it at finish.
//
// Public operations are serialised by the object's lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/vocabulary-boosting-session.hpp"
#include "sonavel/asr/parakeet/streaming/streaming-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/tokenizer.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "sonavel/asr/parakeet/unified/unified-config.hpp"
#include "sonavel/asr/parakeet/unified/unified-front-end.hpp"
#include "sonavel/asr/parakeet/unified/unified-rnnt-decoder.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-result.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/download/download-types.hpp"

namespace sonavel {

struct CtcModels;
class CustomVocabularyContext;

// 15 s windows rounded down to whole encoder frames, overlapping by 2 s (at most half a
// window, whole frames).
struct UnifiedBatchLayout {
    UnifiedConfig config;

    std::int64_t windowFrames() const { return config.sampleRate * 15 / config.frameSamples; }
    std::int64_t windowSamples() const { return windowFrames() * config.frameSamples; }
    std::int64_t overlapSamples() const {
        return std::min(windowSamples() / 2, 2 * config.sampleRate) / config.frameSamples * config.frameSamples;
    }
    std::int64_t strideSamples() const { return windowSamples() - overlapSamples(); }
    // A window starts at every stride whose previous window ends before the audio does.
    std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;
};

class UnifiedAsrManager : public StreamingAsrManager {
public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
    };

    // Loads nothing. Without a configuration: CPU and neural engine, low-precision
    // accumulation allowed.
    UnifiedAsrManager(std::optional<platform::ModelConfiguration> configuration, UnifiedConfig config,
                      UnifiedEncoderPrecision encoderPrecision);

    // The family's name and " (offline 15s batch)".
    std::string displayName() const override;

    void loadModels(const std::optional<std::filesystem::path>& to, const std::optional<platform::ModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler);
    void loadModels(const std::filesystem::path& from);
    void loadModels() override { loadModels(std::nullopt, std::nullopt, {}); }

    // A failure keeps the previous session.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config,
                                     VocabularyBoostingSession::Thresholds thresholds);

    std::string transcribe(std::span<const float> samples);
    std::string transcribe(const platform::AudioBuffer& buffer);
    ASRResult transcribeDetailed(std::span<const float> samples);
    TranscriptionWithTimings transcribeWithTimings(std::span<const float> samples);

    // The live face: audio is collected and transcribed whole at finish.
    void appendAudio(const platform::AudioBuffer& buffer) override;
    void processBufferedAudio(const platform::CancellationToken& cancellation = {}) override;
    std::string finish(const platform::CancellationToken& cancellation = {}) override;
    void reset() override;
    void cleanup() override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() override;

    UnifiedConfig config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    const UnifiedBatchLayout& layout() const { return layout_; }
    platform::ModelConfiguration mlConfiguration() const;
    void setMlConfiguration(platform::ModelConfiguration configuration);

    // One timing per token whose id has a piece ("▁" as a space), clamped so that none
    // overlaps the next; the last ends by clipDuration when given.
    static std::vector<TokenTiming> tokenTimings(const std::vector<DecodedToken>& tokens, double secondsPerFrame,
                                                 const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                                 std::optional<double> clipDuration);
    // The encoder-frame bounds of each window of a recording, in order.
    static std::vector<WindowFrames> windowFrames(const UnifiedBatchLayout& layout, std::int64_t totalSamples);
    // The result with the rescored text and the terms and replacements that applied.
    static ASRResult applying(const VocabularyRescorer::RescoreOutput& output, const ASRResult& result);

private:
    void loadFolderLocked(const std::filesystem::path& from);
    std::vector<DecodedToken> decodedTokens(std::span<const float> samples);
    std::vector<DecodedToken> transcribeWindow(std::span<const float> samples, std::int64_t chunkStart, std::int64_t chunkEnd);
    std::string textOf(const std::vector<DecodedToken>& tokens) const;
    std::string transcribeLocked(std::span<const float> samples);

    mutable std::recursive_mutex lock_;
    AppLogger logger_{"UnifiedOffline"};
    std::optional<platform::Model> encoder_, decoder_, jointDecision_;
    std::optional<UnifiedRnntDecoder> rnntDecoder_;
    std::optional<Tokenizer> tokenizer_;
    std::optional<UnifiedMelExtractor> melExtractor_;
    std::shared_ptr<platform::MultiArray> promptIdArray_;
    AudioConverter audioConverter_{16000.0, false};
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const UnifiedBatchLayout layout_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
    PartialTranscriptCallback partialCallback_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    platform::ModelConfiguration mlConfiguration_;
};

}  // namespace sonavel
