#pragma once
// The streaming unified recogniser: 16 kHz mono samples are buffered with the global
// index of their first sample; the windower plans windows of left context, chunk and
// look-ahead over them, and each window goes through the mel front end, the streaming
// encoder and the greedy decoder. Every emitted token becomes a text piece and a timing.
// With vocabulary boosting, recent text stays provisional: once about 15 s of audio has
// gathered it is cut at a word start, rescored against that audio and committed.
//
// Public operations are serialised by the object's lock; callbacks run synchronously
// inside them, on the calling thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescoring-result.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/vocabulary-boosting-session.hpp"
#include "sonavel/asr/parakeet/streaming/streaming-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/tokenizer.hpp"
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

class StreamingUnifiedAsrManager : public StreamingAsrManager {
public:
    using ArrayRef = std::shared_ptr<platform::MultiArray>;
    // (encoder outputs by name, local frames [first, end), global frame of local frame 0).
    using EncoderOutputCallback = std::function<void(const std::map<std::string, ArrayRef>& outputs, std::int64_t first,
                                                     std::int64_t end, std::int64_t startFrame)>;

    static constexpr double vocabSegmentSeconds = 15.0;  // audio needed before an unforced rescoring
    static constexpr double vocabPreRollSeconds = 1.0;  // audio kept before the first uncommitted token

    // Loads nothing. Without a configuration: CPU and neural engine, low-precision
    // accumulation allowed.
    StreamingUnifiedAsrManager(std::optional<platform::ModelConfiguration> configuration, UnifiedConfig config,
                               UnifiedEncoderPrecision encoderPrecision);

    // The family's name and the latency, e.g. "Parakeet Unified 0.6B (1120ms)".
    std::string displayName() const override;

    void loadModels(const std::optional<std::filesystem::path>& to, const std::optional<platform::ModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler);
    void loadModels(const std::filesystem::path& from);
    void loadModels() override { loadModels(std::nullopt, std::nullopt, {}); }

    // The text so far becomes committed; later text is rescored segment by segment.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config,
                                     VocabularyBoostingSession::Thresholds thresholds);

    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    void setEncoderOutputCallback(EncoderOutputCallback callback);

    void appendAudio(const platform::AudioBuffer& buffer) override;
    void processBufferedAudio(const platform::CancellationToken& cancellation = {}) override;
    // Decodes the rest with the final flush; later audio is never decoded until a reset.
    std::string finish(const platform::CancellationToken& cancellation = {}) override;
    std::string getPartialTranscript() override;
    // Each takes the pending timings: whichever is called first has them.
    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();
    std::vector<RescoringResult> consumeVocabularyReplacements();
    void reset() override;
    void cleanup() override;

    UnifiedConfig config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    platform::ModelConfiguration mlConfiguration() const;
    void setMlConfiguration(platform::ModelConfiguration configuration);

    // What a test looks at inside the stream.
    struct Inspection {
        std::int64_t samplesGlobalStart = 0;
        std::size_t bufferedSamples = 0;
        std::int64_t consumedSamples = 0;
        std::int64_t decodedFrames = 0;
        std::int64_t processedChunks = 0;
        std::int64_t vocabAudioGlobalStart = 0;
        std::size_t vocabAudioSamples = 0;
        std::size_t provisionalTokens = 0;
        std::string rescoredTranscript;
    };
    Inspection inspect() const;

    // Where the provisional entries are cut: all of them when forced, else before the last
    // one that starts a word (a leading space), provided that is not the first; none otherwise.
    static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
    // The entries starting at or after segmentStartSeconds, with times from there.
    static std::vector<TokenTiming> segmentLocalTimings(const std::vector<TokenTiming>& timings, double segmentStartSeconds);

private:
    void loadFolderLocked(const std::filesystem::path& from);
    void process(bool isFinal);
    void processWindow(const UnifiedStreamingWindower::WindowPlan& plan);
    void addEmissions(const std::vector<UnifiedRnntDecoder::Emission>& emissions);
    void trimBuffer();
    void maybeRescoreSegment(bool force);
    void dropVocabAudio(std::int64_t count);
    std::string currentTranscript() const;
    void resetLocked();

    mutable std::recursive_mutex lock_;  // recursive: a callback may read the transcript
    AppLogger logger_{"UnifiedStreaming"};
    std::optional<platform::Model> encoder_, decoder_, jointDecision_;
    std::optional<UnifiedMelExtractor> melExtractor_;
    ArrayRef promptIdArray_;
    AudioConverter audioConverter_{16000.0, false};
    std::optional<Tokenizer> tokenizer_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    std::vector<float> samples_;
    std::int64_t samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::optional<UnifiedRnntDecoder> rnntDecoder_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    PartialTranscriptCallback partialCallback_;
    EncoderOutputCallback onEncoderOutput_;
    std::int64_t processedChunks_ = 0;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::string rescoredTranscript_;
    std::vector<TokenTiming> vocabTimings_;
    std::vector<float> vocabAudio_;
    std::int64_t vocabAudioGlobalStart_ = 0;
    std::vector<RescoringResult> pendingVocabReplacements_;
    platform::ModelConfiguration mlConfiguration_;
};

// The configuration the unified encoder loads with: an int8 encoder asked to run on all
// processors runs on CPU and neural engine instead.
platform::ModelConfiguration unifiedEncoderConfiguration(const platform::ModelConfiguration& configuration,
                                                         UnifiedEncoderPrecision precision);
// Loads the unified encoder; an int8 one that fails logs why fp16 may help, then rethrows.
platform::Model loadUnifiedEncoder(const std::filesystem::path& bundle, const platform::ModelConfiguration& configuration,
                                   UnifiedEncoderPrecision precision, const AppLogger& logger);
// Loads the family's prediction and joint networks (CPU only), its vocabulary and its prompt
// from folder, each stored before the next is loaded, so a failure keeps what loaded before it.
void loadUnifiedDecoding(const std::filesystem::path& folder, const UnifiedModelFamily& family,
                         std::optional<platform::Model>& decoder, std::optional<platform::Model>& jointDecision,
                         std::optional<Tokenizer>& tokenizer, std::shared_ptr<platform::MultiArray>& promptIdArray);
// Fetches what the family's folder under `to` (default: the models folder) lacks of the
// encoder, the decoding models and the vocabulary, and loads the folder with load.
void loadUnifiedWithRecovery(const UnifiedModelFamily& family, const std::optional<std::filesystem::path>& to,
                             const std::string& encoderFile, std::optional<std::string_view> variant,
                             const DownloadProgressHandler& progressHandler,
                             const std::function<void(const std::filesystem::path&)>& load);

}  // namespace sonavel
