#pragma once
// The multilingual streaming recogniser: one object per audio stream. 16 kHz mono samples
// are cut into chunks; each chunk becomes log-mel features with the previous chunk's last
// mel frames in front, the cache-aware encoder turns them into 80 ms encoder frames, and
// greedy transducer decoding turns those into token ids, text, the detected language and
// one timing per token.
//
// A variant is loaded once per process into a SharedNemotronMultilingualModels value and
// handed to every recogniser (loadFromShared); loadModels binds one recogniser to a folder
// on its own. Public operations are serialised by the object's lock: drive one stream
// from one thread, or wait for each call before the next.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-mel-extractor.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-multilingual-streaming-config.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-multilingual-tokenizer.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-partial-text.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-vocabulary-bias.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-result.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/download/download-types.hpp"

namespace sonavel {

using SharedModel = std::shared_ptr<const platform::Model>;
using ArrayRef = std::shared_ptr<platform::MultiArray>;

// The loaded models, configuration and token table of one variant; never written after
// the preload, read by many recognisers at once.
struct SharedNemotronMultilingualModels {
    SharedModel encoder;  // always present
    SharedModel decoder;  // bare prediction network
    SharedModel joint;  // bare joint
    SharedModel decoderJoint;  // the B1 path
    SharedModel decoderJointArgmax;  // the B2 path
    SharedModel decoderJointNoEncProj;  // the B3+B1 path
    SharedModel jointNoEncProjBatched;  // the smart speculative-blank path
    bool encoderIsStateful = false;  // each recogniser then makes its own state
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    platform::ModelConfiguration mlConfiguration;  // the base configuration every model was loaded with
};

struct NemotronDecodeStats {
    std::int64_t tokenCount = 0;
    std::optional<std::string> detectedLanguage;
    std::int64_t processedChunks = 0;
    bool operator==(const NemotronDecodeStats&) const = default;
};

struct NemotronFinishResult {
    std::string text;
    std::vector<TokenTiming> timings;
};

class StreamingNemotronMultilingualAsrManager {
public:
    using PartialCallback = std::function<void(const std::string&)>;

    // The six outputs fed back as inputs of a later call; never given output backings.
    static const std::set<std::string, std::less<>>& loopbackOutputNames();

    // No model is loaded. Without a configuration: CPU and neural engine, with
    // low-precision accumulation allowed.
    explicit StreamingNemotronMultilingualAsrManager(std::optional<platform::ModelConfiguration> configuration = {});
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

    // The configuration for one model: base unless the variable names other compute units
    // (CPU, CPU_ONLY, CPU_AND_GPU, ALL, CPU_AND_NE in any case); read at every call.
    static platform::ModelConfiguration computeUnitOverride(std::string_view name, const platform::ModelConfiguration& base,
                                                            const AppLogger& logger);
    // Output backings for every fixed-shape output that is not fed back; none when there is none.
    static std::optional<platform::PredictionOptions> makePredictionOptions(const platform::Model* model);

    // Loading from a folder: metadata.json, tokenizer.json, encoder and whichever decoding
    // models it holds (packages compiled once, kept beside them), then a warm-up.
    void loadModels(const std::filesystem::path& directory);
    // The compiled bundle for the two names, compiling a package once into the cache name.
    std::filesystem::path locateModelBundle(const std::filesystem::path& directory, std::string_view compiled,
                                            std::string_view uncompiled);

    // Shared model set of one variant.
    // The variant folder <models>/nemotron-multilingual/<latin|multilingual>/<ms>ms, fetched
    // from the hub unless it is cached (a cached token table with a second "<blank>" is repaired).
    static std::filesystem::path downloadVariant(std::string_view languageCode, std::int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to,
                                                 const DownloadProgressHandler& progressHandler);
    // "latin" for codes beginning en, es, fr, it, pt or de (any case), else "multilingual".
    static std::string languageDirectory(std::string_view languageCode);
    static SharedNemotronMultilingualModels preloadShared(const std::filesystem::path& directory,
                                                          const std::optional<platform::ModelConfiguration>& configuration);
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        std::string_view languageCode, std::int64_t chunkMs, const std::optional<std::filesystem::path>& to,
        const std::optional<platform::ModelConfiguration>& configuration, const DownloadProgressHandler& progressHandler);
    void loadFromShared(const SharedNemotronMultilingualModels& shared);

    // Streaming interface.
    void setPartialCallback(PartialCallback callback);
    void setLanguage(const std::optional<std::string>& languageCode);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    // Throws std::out_of_range for an id outside the signed 32-bit range.
    void setPromptId(std::int64_t promptId);
    std::int64_t promptId() const;
    std::optional<std::string> detectedLanguage() const;
    void applyForcedPrefixIfNeeded();
    void appendAudio(const platform::AudioBuffer& buffer);
    std::string process(const platform::AudioBuffer& buffer, const platform::CancellationToken& cancellation = {});
    // Runs every whole chunk; always returns "" (the running text goes to the callback).
    std::string process(std::span<const float> samples, const platform::CancellationToken& cancellation = {});
    std::string finish(const platform::CancellationToken& cancellation = {});
    NemotronFinishResult finishWithTokenTimings(const platform::CancellationToken& cancellation = {});
    std::string getPartialTranscript();
    std::vector<TokenTiming> getTokenTimings() const;
    NemotronDecodeStats lastDecodeStats() const;
    void reset();
    void cleanup();
    static std::string tidyTerminalPunctuation(std::string_view text, const std::optional<std::string>& language);

    // Custom vocabulary: the terms become a decoding bias (an empty list removes it). With
    // only the arg-max decoder for single steps, decoder_joint is loaded from the model
    // folder for it.
    void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
    // A bias is installed and a decoding path that gives logits is loaded.
    bool vocabularyBiasPrefersLogits() const;

    // Read-only views.
    NemotronMultilingualStreamingConfig config() const;
    platform::ModelConfiguration mlConfiguration() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool append);
    std::uint64_t prepNanos() const { return prepNanos_; }
    std::uint64_t encNanos() const { return encNanos_; }
    std::uint64_t decNanos() const { return decNanos_; }
    std::int64_t chunkCount() const { return chunkCount_; }
    std::int64_t vadSkipCount() const { return vadSkipCount_; }
    std::int64_t specWindowsTotal() const { return specWindowsTotal_; }
    std::int64_t specWindowsAllBlank() const { return specWindowsAllBlank_; }
    std::int64_t specWindowsHitNonBlank() const { return specWindowsHitNonBlank_; }
    std::int64_t detectedBlankSpanCount() const { return detectedBlankSpanCount_; }
    std::int64_t blankRescueCount() const { return blankRescueCount_; }
    std::int64_t jointNoEncProjBatchedK() const;

    // What a test or a benchmark looks at inside the stream.
    struct Inspection {
        std::shared_ptr<const platform::MultiArray> cacheChannel, cacheTime, cacheLen, melCache, hState, cState;
        std::shared_ptr<const platform::ModelState> encoderState;
        bool hasPrefetchedEncoded = false;
        std::int32_t lastToken = 0;
        std::int32_t currentPromptId = 0;
        std::int64_t absoluteFrameBase = 0;
        std::int64_t processedChunks = 0;
        std::int64_t vadConsecutiveLowChunks = 0;
        std::vector<std::int64_t> accumulatedTokenIds;
        std::size_t bufferedSamples = 0;  // samples not yet consumed
        SharedModel encoder;
        std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
        std::shared_ptr<const platform::MultiArray> encoderStepBuf, encoderProjStepBuf, tokenInputBuf, tokenLenBuf;
    };
    Inspection inspect() const;

    // Per-stream state back to the start of a stream (fresh caches and decoder state).
    void resetStates();

private:
    struct PrefetchResult;
    struct ChunkSnapshot;

    void resetStatesLocked();
    void resetRescueState();
    void resetLocked();
    std::string finishLocked(const platform::CancellationToken& cancellation);
    void requireReady() const;
    void applyForcedPrefixLocked();
    // Seeds the decoder when the forced prefix is on; a failure is logged, not passed on.
    void seedForcedPrefixLogged();
    // Runs the buffered whole chunks; with holdLast, only those whose look-ahead chunk is
    // buffered too, since more samples follow.
    void processBufferedChunks(const platform::CancellationToken& cancellation, bool holdLast = false);
    void loadSetUpAfterModels();
    void logSmartSpeculativeDecision();
    bool readBatchedK();
    void makePredictionOptionsForModels();
    void finishRescueAndPublish();
    void makeStepBuffers();
    void warmupModels();

    // Chunk pipeline and decoding.
    enum class DecodingPath { b3b1, b2, b1, bare };
    struct StepResult {
        std::int64_t token = 0;
        ArrayRef h, c;
    };
    void processChunkTracked(std::span<const float> samples, std::optional<std::span<const float>> nextChunkSamples);
    void processChunk(std::span<const float> samples, std::optional<std::span<const float>> nextChunkSamples);
    void requireEncoderOutputShapes(const platform::MultiArray& encoded, const platform::MultiArray* encoderProj) const;
    std::future<std::optional<PrefetchResult>> startPrefetch(std::span<const float> nextChunkSamples, std::stop_token stop);
    void runGreedyFrames(const ArrayRef& encoded, const ArrayRef& encoderProj, std::size_t frames, std::int32_t& token,
                         ArrayRef& h, ArrayRef& c, std::vector<std::int64_t>& newTokens);
    void runSpeculativeBlankDecode(const ArrayRef& encoded, const ArrayRef& encoderProj, std::size_t frames,
                                   std::int32_t& token, ArrayRef& h, ArrayRef& c, std::vector<std::int64_t>& newTokens);
    // Throws the no-decode-path error when no loaded model can take the step.
    DecodingPath choosePath(bool hasProjectionStep) const;
    StepResult runDecodingStep(DecodingPath path, std::int32_t token, const ArrayRef& h, const ArrayRef& c,
                               const ArrayRef& encoderStepArray, const ArrayRef& projectionStep, bool reuseBuffers,
                               bool drain);
    void emitToken(std::int64_t tokenId, std::size_t frameInChunk, std::int32_t& token, ArrayRef& h, ArrayRef& c,
                   const ArrayRef& hOut, const ArrayRef& cOut, std::vector<std::int64_t>& newTokens);
    void appendTokenTiming(std::int64_t tokenId, std::size_t frameInChunk);
    std::optional<std::string> tokenizerPiece(std::int64_t tokenId) const;
    std::int64_t selectToken(const platform::MultiArray& logits);
    ArrayRef tokenInput(std::int32_t token, bool reuseBuffers);
    ArrayRef tokenLengthInput(bool reuseBuffers);
    ArrayRef encoderStep(const ArrayRef& encoded, std::size_t frame);
    ArrayRef encoderProjStep(const ArrayRef& encoderProj, std::size_t frame);
    void publishPartialTranscript(const PartialCallback& callback, bool isFinal);
    bool prefersLogitsLocked() const;
    void rebuildVocabularyBiasLocked();
    void loadLogitsStepDecoderForVocabulary();
    // The bias's choice over a row of scores, given its arg max: a candidate wins only
    // when its score plus its boost is strictly higher.
    std::int64_t biasedChoice(std::int64_t best, std::size_t count, const std::function<float(std::int64_t)>& score);
    void resetBiasMatchState();

    // Chunk buffers.
    ArrayRef prependMelCache(const platform::MultiArray& chunkMel) const;
    ArrayRef extractMelCache(const platform::MultiArray& chunkMel) const;

    // Blank-span rescue.
    void updateRescueSpans(std::span<const float> chunk, std::int64_t chunkStartFrame);
    void closeSpanAndMaybeRescue();
    void rescueDecode(std::vector<float> span, std::int64_t spanStartFrame, std::int64_t spanEndFrame);
    void resetEncoderAndDecoderState();
    // The same rules as the static ones below over the stream's own lists, walked from
    // their end: timings are in time order, so only the tail near the cut is visited.
    bool recentLexicalToken(std::int64_t startFrame, std::int64_t lastSpeechFrame) const;
    std::size_t publicationCount() const;

public:
    // A span of audible windows still open, as the publication rule sees it.
    struct OpenSpan {
        std::int64_t startFrame = 0;
        std::int64_t lastSpeechFrame = 0;
        std::int64_t preRollFrames = 0;
        bool overflowed = false;
    };
    // Whether a scalar of the text is a letter, a mark or a number.
    static bool containsLexicalContent(std::string_view text);
    // Whether a lexical token starts within one frame before the span and five frames after its last audible window.
    static bool spanEmittedLexicalToken(const std::vector<TokenTiming>& timings, std::int64_t startFrame,
                                        std::int64_t lastSpeechFrame);
    // The ids published as partial text: all but the tail a pending or future rescue could still fill.
    static std::vector<std::int64_t> partialPublicationTokenIds(const std::vector<std::int64_t>& liveIds,
                                                                const std::vector<TokenTiming>& liveTimings,
                                                                const std::set<std::int64_t>& langTagTokenIds,
                                                                const std::optional<OpenSpan>& openSpan,
                                                                std::int64_t nextSpanStartFrame);

    // The copy rules of the chunk buffers, also run by the prefetch outside the lock.
    static ArrayRef prependMelCachePure(const platform::MultiArray* melCache, const platform::MultiArray& chunkMel,
                                        std::int64_t totalMelFrames, std::int64_t melFeatures, std::int64_t preEncodeCache);
    static ArrayRef extractMelCachePure(const platform::MultiArray& chunkMel, std::int64_t melFeatures,
                                        std::int64_t preEncodeCache);
    static void fillEncoderStep(platform::MultiArray& destination, const platform::MultiArray& encoded, std::size_t timeIndex);
    static ArrayRef extractEncoderStep(const platform::MultiArray& encoded, std::size_t timeIndex);
    static void fillEncoderProjStep(platform::MultiArray& destination, const platform::MultiArray& encoderProj,
                                    std::size_t timeIndex);
    static ArrayRef extractEncoderProjStep(const platform::MultiArray& encoderProj, std::size_t timeIndex);
    static ArrayRef sliceDecoderOutput(const platform::MultiArray& decoderOut);

private:
    mutable std::mutex lock_;

    // Services.
    AppLogger logger_{"NemotronMultilingualStreaming"};
    std::optional<NemotronMelExtractor> melExtractor_;
    std::optional<NemotronMelExtractor> prefetchMelExtractor_;
    SharedModel encoder_, decoder_, joint_, decoderJoint_, decoderJointArgmax_, decoderJointNoEncProj_,
        jointNoEncProjBatched_;
    std::int64_t jointNoEncProjBatchedK_ = 8;
    AudioConverter audioConverter_{16000.0, false};
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    NemotronMultilingualStreamingConfig config_;
    bool appendTerminalPunctuation_ = false;

    // Audio not yet consumed.
    std::vector<float> audioBuffer_;
    std::size_t audioBufferOffset_ = 0;

    // Transcript of the current stream.
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<CustomVocabularyTerm> vocabularyTerms_;
    std::unique_ptr<NemotronVocabularyBias> vocabularyBias_;
    std::optional<std::filesystem::path> modelDirectory_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::int64_t absoluteFrameBase_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    std::optional<std::string> firstDetectedLanguage_;

    // Encoder state.
    ArrayRef cacheChannel_, cacheTime_, cacheLen_;
    std::shared_ptr<platform::ModelState> encoderState_;
    ArrayRef melCache_;
    ArrayRef prefetchedMel_;

    // Prediction options, one per model.
    std::optional<platform::PredictionOptions> encoderPredictionOptions_, decoderPredictionOptions_,
        jointPredictionOptions_, decoderJointPredictionOptions_, decoderJointArgmaxPredictionOptions_,
        decoderJointNoEncProjPredictionOptions_, jointNoEncProjBatchedPredictionOptions_;

    // Reusable step buffers.
    ArrayRef encoderStepBuf_, encoderProjStepBuf_, encProjReusable_, encProjBatchReusable_, tokenInputBuf_, tokenLenBuf_;

    // Work computed ahead for the next chunk.
    ArrayRef prefetchedEncoded_, prefetchedEncoderProj_, prefetchedCacheChannel_, prefetchedCacheTime_,
        prefetchedCacheLen_;

    // Counters; atomics so that their views need no lock.
    std::atomic<std::uint64_t> prepNanos_{0}, encNanos_{0}, decNanos_{0};
    std::atomic<std::int64_t> chunkCount_{0}, vadSkipCount_{0}, specWindowsTotal_{0}, specWindowsAllBlank_{0},
        specWindowsHitNonBlank_{0};
    std::int64_t vadConsecutiveLowChunks_ = 0;

    // Blank-span rescue tracking.
    std::int64_t rescueFrameCursor_ = 0;
    bool rescueSpanOpen_ = false;
    std::int64_t rescueSpanStartFrame_ = 0, rescueSpanLastSpeechFrame_ = 0, rescueSpanSpeechWindows_ = 0,
                 rescueSpanPreRollFrames_ = 0, rescueSilentWindowRun_ = 0;
    std::vector<float> rescueSpanAudio_;
    bool rescueSpanOverflowed_ = false;
    std::vector<float> rescuePreRollTail_;
    bool inBlankRescue_ = false;
    std::atomic<std::int64_t> detectedBlankSpanCount_{0}, blankRescueCount_{0};

    // Decoder state.
    ArrayRef hState_, cState_;
    std::int32_t lastToken_ = 13087;

    // Language.
    std::int32_t currentPromptId_ = 101;
    std::optional<std::string> currentLanguageCode_;
    bool useForcedPrefix_ = false;

    // Partial text.
    PartialCallback partialCallback_;
    std::int64_t partialPublicationSuppressionDepth_ = 0;
    std::optional<std::string> lastDeliveredPartialText_;
    NemotronPartialText partialText_;  // the running text, extended token by token

    // Stream progress and the last finish.
    std::int64_t processedChunks_ = 0;
    std::int64_t lastFinishTokenCount_ = 0;
    std::optional<std::string> lastFinishDetectedLanguage_;
    std::int64_t lastFinishProcessedChunks_ = 0;
    // Set when a chunk failed after changing encoder state that cannot be put back (a
    // stateful encoder's model state): the stream takes no audio until reset().
    bool needsReset_ = false;
    std::vector<float> logitsScratch_;
    // A rescue that failed after its chunk was decoded: reported once the chunk is consumed.
    std::exception_ptr pendingRescueFailure_;  // logits that are not one contiguous float32 run

    platform::ModelConfiguration mlConfiguration_;
};

}  // namespace sonavel
