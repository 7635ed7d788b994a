#pragma once
// The offline recogniser of the TDT model family: one attached model set, its vocabulary
// and a fixed configuration; one window of 16 kHz samples through preprocessor, encoder
// (or a shorter function of its ladder) and greedy decoding, with recovery from empty
// decodes; token timings, confidences and seam de-duplication.
//
// The recogniser serialises attaching and clean-up only. A transcription works on a
// snapshot of the attached set taken when it starts, because the chunk processor runs
// windows on the calling recogniser itself and calls back into it while its
// transcription runs. The decoder state belongs to the caller.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/asr/parakeet/tdt/asr-models.hpp"
#include "sonavel/asr/parakeet/tdt/tdt-decoder.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-config.hpp"
#include "sonavel/shared/asr-result.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/progress-emitter.hpp"

namespace platform {
class AudioBuffer;
}  // namespace platform

namespace sonavel {

class AsrManager {
public:
    struct WindowProgress {
        std::int64_t index = 0;  // from 0
        std::int64_t windowCount = 0;
        double startSeconds = 0;
        double endSeconds = 0;
        std::string text;
        bool operator==(const WindowProgress&) const = default;
    };
    // Called from any thread.
    using WindowHandler = std::function<void(const WindowProgress&)>;

    // How one pass presents a window's length to the models.
    struct InferenceLengthPolicy {
        static constexpr int encoderFull = 1;       // "mel_length" declared as the mel's full length
        static constexpr int preprocessorFull = 2;  // "audio_length" is the whole buffer
        static constexpr int trimmedTail = 4;       // the last 0.2 s of audio silenced and cut
        int rawValue = 0;
        bool contains(int option) const { return (rawValue & option) != 0; }
        // The set options' names joined by "+", or "actual".
        std::string description() const;
        bool operator==(const InferenceLengthPolicy&) const = default;
    };
    // encoderFull, preprocessorFull, trimmedTail, encoderFull+trimmedTail, preprocessorFull+trimmedTail.
    static const std::array<InferenceLengthPolicy, 5>& emptyDecodeRecoveryPolicies();

    struct InferenceResult {
        TdtHypothesis hypothesis;
        std::int64_t encoderSequenceLength = 0;
    };

    // Token lists after unknown tokens are gone.
    struct TokenLists {
        std::vector<int> tokenIds;
        std::vector<int> timestamps;
        std::vector<float> confidences;
        std::vector<int> tokenDurations;
    };

    struct Deduplication {
        std::vector<int> deduped;
        std::size_t removedCount = 0;
    };

    static constexpr std::int64_t maximumWindowSamples = 240000;  // 15 s
    static constexpr std::int64_t samplesPerEncoderFrame = 1280;  // 80 ms
    static constexpr double secondsPerEncoderFrame = 0.08;

    explicit AsrManager(ASRConfig config = {}, std::optional<AsrModels> models = std::nullopt);
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }

    // The attached set.
    std::optional<platform::Model> preprocessorModel() const;
    std::optional<platform::Model> encoderModel() const;
    std::vector<EncoderLadderFunction> encoderLadder() const;
    std::optional<platform::Model> decoderModel() const;
    std::optional<platform::Model> jointModel() const;
    std::optional<AsrModels> asrModels() const;
    TokenVocabulary vocabulary() const;
    std::set<int> punctuationTokenIds() const;
    void setVocabulary(TokenVocabulary vocabulary);
    void setPunctuationTokenIds(std::set<int> ids);

    // Derived settings.
    int decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    bool hasEncoderLadder() const;
    std::vector<double> encoderLadderSeconds() const;
    int parallelChunkConcurrency() const { return config_.parallelChunkConcurrency; }
    // The override when set; otherwise true without models and for v2 and tdtCtc110m.
    bool melChunkContext() const;
    bool dualDecodeArbitration() const { return config_.dualDecodeArbitration; }
    bool seamGapRepair() const { return config_.seamGapRepair; }
    bool seamTimingRealignment() const { return config_.seamTimingRealignment; }
    double seamGapRepairMinGapSeconds() const { return config_.seamGapRepairMinGapSeconds; }
    platform::PredictionOptions predictionOptions() const { return {}; }

    void setWindowHandler(WindowHandler handler);
    // One report to the handler (when set) with times of frames × 0.08 s.
    void reportWindow(std::int64_t index, std::int64_t windowCount, std::int64_t startFrame, std::int64_t endFrame,
                      const std::vector<int>& tokenIds) const;
    // A recogniser on the same models and configuration; none without models.
    std::unique_ptr<AsrManager> makeWorkerClone() const;
    // The current progress stream, or a new session's.
    ProgressEmitter::Stream transcriptionProgressStream();
    ProgressEmitter& progressEmitter() { return progressEmitter_; }

    bool isAvailable() const;
    void loadModels(const AsrModels& models);
    // Empties the shared array cache.
    void reset();
    // Detaches the models (vocabulary and handler stay) and empties the shared array cache.
    void cleanup();

    // A new array whose element 0 is value.
    static std::shared_ptr<platform::MultiArray> createScalarArray(std::int64_t value, const platform::MultiArray::Shape& shape,
                                                                   platform::MultiArrayDataType dataType);
    // "audio_signal" [1, n] from the shared array cache and "audio_length" [1].
    platform::DictionaryFeatureProvider preparePreprocessorInput(std::span<const float> samples,
                                                                 std::optional<std::int64_t> actualLength = std::nullopt) const;

    // Pieces joined, word marks as blanks, blanks and tabs trimmed; "<unk>", empty and
    // unknown pieces left out.
    std::string convertTokensToText(const std::vector<int>& tokenIds) const;
    // The piece as a timing writes it: word marks as blanks.
    static std::string normalizedTimingToken(std::string_view piece);
    // Every named array; ASRError processingFailed("Missing <key><suffix>") for one that is absent.
    static std::map<std::string, std::shared_ptr<platform::MultiArray>> extractFeatureValues(
        const platform::FeatureProvider& outputs, const std::vector<std::pair<std::string, std::string>>& keys);

    // A whole buffer of 16 kHz samples: up to 15 s as one window on the caller's decoder
    // state, longer audio through the chunk processor (which leaves the state alone).
    // ASRError notInitialized without models, invalidAudioData below 0.3 s.
    ASRResult transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language = std::nullopt,
                                  const platform::CancellationToken& cancellation = {});
    // The same, with a progress session for audio longer than one window.
    ASRResult transcribe(std::span<const float> samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, const platform::CancellationToken& cancellation = {});

    // A PCM buffer, converted to 16 kHz mono first.
    ASRResult transcribe(const platform::AudioBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, const platform::CancellationToken& cancellation = {});
    // An audio file: loaded whole, or streamed from a temporary file when its converted
    // length is estimated above the streaming threshold.
    ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, const platform::CancellationToken& cancellation = {});
    // The file converted into a temporary file, which goes on every outcome, and read
    // window by window by the chunk processor; the decoder state is not used.
    ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt,
                                   const platform::CancellationToken& cancellation = {});

    // One window through the models, with empty-decode recovery for the v3 family.
    // window carries the decoder's pass-through settings (its vocabulary and punctuation
    // are the recogniser's own).
    InferenceResult executeMLInferenceWithTimings(std::span<const float> samples, std::optional<std::int64_t> originalLength,
                                                  std::optional<std::int64_t> actualAudioFrames,
                                                  TdtDecoderState& decoderState, const TdtDecodeWindow& window,
                                                  const platform::CancellationToken& cancellation = {}) const;
    // One pass under a length policy, without recovery.
    InferenceResult runInference(std::span<const float> samples, std::optional<std::int64_t> originalLength,
                                 std::optional<std::int64_t> actualAudioFrames, InferenceLengthPolicy policy,
                                 TdtDecoderState& decoderState, const TdtDecodeWindow& window,
                                 const platform::CancellationToken& cancellation = {}) const;
    // The decoding step of a pass with the version's settings.
    TdtHypothesis tdtDecodeWithTimings(const std::shared_ptr<platform::MultiArray>& encoderOutput,
                                       std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                       TdtDecoderState& decoderState, const TdtDecodeWindow& window,
                                       const platform::CancellationToken& cancellation = {}) const;

    // Samples zero-padded to whole encoder frames when allowed and within one window.
    static std::pair<std::vector<float>, std::int64_t> frameAlignedAudio(std::span<const float> samples, bool allowAlignment);
    // The provider with "mel" cut to its first frames.
    static platform::DictionaryFeatureProvider slicingMel(const platform::FeatureProvider& provider, std::size_t frames);
    // The provider with "mel_length" set to the mel's full length.
    static platform::DictionaryFeatureProvider declaringFullMelLength(const platform::FeatureProvider& provider);
    static bool shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength);
    static bool recoveryIsCredible(const TdtHypothesis& hypothesis);

    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int>& tokenDurations) const;
    float calculateConfidence(std::size_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
    TokenLists droppingUnknownTokens(TokenLists lists) const;
    Deduplication removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                               std::size_t maxOverlap,
                                               const std::optional<std::vector<int>>& previousTimestamps = std::nullopt,
                                               const std::optional<std::vector<int>>& currentTimestamps = std::nullopt,
                                               int frameTolerance = 0,
                                               const std::optional<std::set<int>>& punctuationTokens = std::nullopt) const;

    // One window of a sliding-window stream. The tokens accepted so far (previousTokens,
    // with their global frames when known) are distrusted from their last word on: the
    // decoder restarts a few frames before it and the seam is reconciled, and the caller
    // drops droppedPreviousTokens from the end of its list before appending the window's
    // tokens (their frames relative to the window).
    struct ChunkResult {
        std::vector<int> tokens;
        std::vector<int> timestamps;
        std::vector<float> confidences;
        std::int64_t encoderSequenceLength = 0;
        std::int64_t droppedPreviousTokens = 0;
    };
    ChunkResult transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                const std::vector<int>& previousTokens,
                                const std::optional<std::vector<int>>& previousTokenTimestamps, int globalFrameOffset,
                                bool isLastChunk, std::optional<Language> language = std::nullopt,
                                std::size_t stableTokenFloor = 0, std::size_t previousWindowTokenStart = 0,
                                const platform::CancellationToken& cancellation = {});

    // Word pieces. A piece beginning with the word mark (U+2581) or a blank begins a word.
    struct WordRecord {
        std::string core;  // normalised spelling
        int frame = 0;  // frame of the word's first token
        std::size_t start = 0;  // index of the word's first token
        bool operator==(const WordRecord&) const = default;
    };
    struct SeamDrops {
        std::size_t droppedPrevious = 0;
        std::size_t droppedCurrent = 0;
        bool operator==(const SeamDrops&) const = default;
    };
    // Index of the last word-beginning piece when it is not the first piece.
    static std::optional<std::size_t> trailingWordStartIndex(const std::vector<std::string>& pieces);
    static bool isPunctuationPiece(std::string_view piece);
    static bool startsWordPiece(const std::vector<std::string>& pieces, std::size_t index);
    // One past the last piece of the word that begins at from.
    static std::size_t wordExtent(const std::vector<std::string>& pieces, std::size_t from);
    // Lower case, word marks as blanks, curly apostrophes straight, outer blanks and
    // punctuation stripped.
    static std::string wordCore(std::span<const std::string> pieces);
    static std::vector<WordRecord> words(const std::vector<std::string>& pieces, const std::vector<int>& timestamps,
                                         std::size_t upTo);
    static std::vector<std::string> firstWordPieces(const std::vector<std::string>& pieces);
    static bool spellingsAgree(std::string_view first, std::string_view second);
    static bool opensMidWord(const std::vector<std::string>& pieces, std::optional<AsrModelVersion> modelVersion);
    // Leading tokens that will not change any more.
    static std::size_t stableTokenCount(const std::vector<std::string>& pieces, const std::vector<int>& timestamps,
                                        std::optional<AsrModelVersion> modelVersion);
    std::size_t stableStreamingTokenCount(const std::vector<int>& tokens, const std::vector<int>& timestamps) const;
    // How many trailing previous and leading current tokens to drop at a re-decoded seam;
    // frames are global.
    static SeamDrops reconcileFinalWindowSeam(const std::vector<int>& previousTokens, const std::vector<int>& previousTimestamps,
                                              std::size_t trailingWordStart, const std::vector<int>& currentTokens,
                                              const std::vector<int>& currentTimestamps,
                                              const std::vector<std::string>& currentPieces,
                                              const std::vector<std::string>& previousPieces,
                                              const std::vector<std::string>& suppressedPieces,
                                              const std::vector<int>& suppressedTimestamps, std::size_t stableTokenFloor,
                                              int jitterFrames, int frameTolerance);

private:
    struct Attached {
        std::optional<AsrModels> asrModels{};
        std::optional<platform::Model> preprocessor{};
        std::optional<platform::Model> encoder{};
        std::vector<EncoderLadderFunction> encoderLadder{};
        std::optional<platform::Model> decoder{};
        std::optional<platform::Model> joint{};
        TokenVocabulary vocabulary{};
        std::set<int> punctuationTokenIds{};
    };
    std::shared_ptr<const Attached> snapshot() const;
    template <class Change>
    void change(Change&& apply);

    InferenceResult runInference(const Attached& attached, std::span<const float> samples,
                                 std::optional<std::int64_t> originalLength, std::optional<std::int64_t> actualAudioFrames,
                                 InferenceLengthPolicy policy, TdtDecoderState& decoderState, const TdtDecodeWindow& window,
                                 const platform::CancellationToken& cancellation) const;
    TdtHypothesis decode(const Attached& attached, const std::shared_ptr<platform::MultiArray>& encoderOutput,
                         std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames, TdtDecoderState& decoderState,
                         const TdtDecodeWindow& window, const platform::CancellationToken& cancellation) const;

    AppLogger logger_;
    const ASRConfig config_;
    AudioConverter audioConverter_;
    ProgressEmitter progressEmitter_;
    mutable std::mutex lock_;  // guards attached_ and windowHandler_
    std::shared_ptr<const Attached> attached_;
    WindowHandler windowHandler_;
};

}  // namespace sonavel
