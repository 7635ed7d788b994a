/*
 * Holds the set-up, reset and read-only views of one streaming recogniser, together with the rules
 * for choosing compute units and preallocating prediction outputs. The constructor gives the
 * decoder a blank last token and the default prompt; resetStatesLocked later builds the encoder
 * caches and decoder states. Public methods that touch the stream take lock_ and then work on the
 * members directly or through a Locked variant. The small array, number and ASCII helpers in
 * nemotron_detail are also used by the RNNT decoder, which builds its model inputs with them.
 */
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"

#include <cctype>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "sonavel/asr/parakeet/streaming/encoder-cache-manager.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/ml-multi-array-extensions.hpp"

namespace sonavel {

using platform::MultiArrayDataType;

namespace nemotron_detail {

// Both limits are accepted: 2147483647 passes, while 2147483648 throws with the name given in
// what. Checking before the cast keeps an oversized id from turning silently into a different one.
std::int32_t narrowTo32(std::int64_t value, std::string_view what) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw ASRError::processingFailed(fmt::format("{} {} does not fit in 32 bits", what, value));
    }
    return static_cast<std::int32_t>(value);
}

std::string uppercasedAscii(std::string_view text) {
    std::string result(text);
    // The cast to unsigned char is required, because toupper has undefined behaviour for a
    // negative char, which a byte of a multi-byte character can be.
    for (auto& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

std::string lowercasedAscii(std::string_view text) {
    std::string result(text);
    for (auto& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

ArrayRef int32Array(const platform::MultiArray::Shape& shape, std::int32_t value) {
    auto array = platform::MultiArray::make(shape, MultiArrayDataType::int32, true, platform::MultiArrayLayout::dense);
    auto* data = array->data<std::int32_t>();
    // A flat index reaches each element because the layout is dense; with padded strides this loop
    // would also have to follow the strides.
    for (std::size_t i = 0; i < array->count(); ++i) data[i] = value;
    return array;
}

ArrayRef float32Zeros(const platform::MultiArray::Shape& shape) {
    return platform::MultiArray::make(shape, MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
}

}  // namespace nemotron_detail

using namespace nemotron_detail;

const std::set<std::string, std::less<>>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
    // Built once, on first use, and shared by all callers. The transparent comparator lets a
    // string_view be looked up without making a temporary string.
    static const std::set<std::string, std::less<>> names = {"h_out",         "c_out",         "cache_channel_out",
                                                             "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<platform::ModelConfiguration> configuration) {
    // A supplied configuration is taken whole; the defaults below are not merged into it.
    if (configuration) {
        mlConfiguration_ = *configuration;
    } else {
        mlConfiguration_.computeUnits = platform::ComputeUnits::cpuAndNeuralEngine;
        mlConfiguration_.allowLowPrecisionAccumulationOnGPU = true;
    }
    // These replace the initial values in the class with those of the default config_. An id
    // outside 32 bits makes construction fail.
    lastToken_ = narrowTo32(config_.blankIdx, "blank_idx");
    currentPromptId_ = narrowTo32(config_.defaultPromptId, "default_prompt_id");
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// The value is upper-cased before an exact comparison, so cpu_only matches the CPU_ONLY row and
// selects cpuOnly. A value with extra characters matches no row, is logged as a warning and leaves
// base in force.
platform::ModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(
    std::string_view name, const platform::ModelConfiguration& base, const AppLogger& logger) {
    auto value = NemotronStreamingSwitches::environmentValue(name);
    if (!value) return base;
    auto upper = uppercasedAscii(*value);
    struct Mapping {
        std::string_view value;
        platform::ComputeUnits units;
        // Used just for the log message, not for the choice of units.
        int raw;
    };
    static constexpr Mapping mappings[] = {
        {"CPU", platform::ComputeUnits::cpuOnly, 0},
        {"CPU_ONLY", platform::ComputeUnits::cpuOnly, 0},
        {"CPU_AND_GPU", platform::ComputeUnits::cpuAndGPU, 1},
        {"ALL", platform::ComputeUnits::all, 2},
        {"CPU_AND_NE", platform::ComputeUnits::cpuAndNeuralEngine, 3},
    };
    for (const auto& mapping : mappings) {
        if (upper != mapping.value) continue;
        // Starts from a default configuration and sets the compute units alone, so other settings
        // of base do not carry over.
        platform::ModelConfiguration configuration;
        configuration.computeUnits = mapping.units;
        logger.info(fmt::format("{}={} → MLComputeUnits.{}", name, upper, mapping.raw));
        return configuration;
    }
    logger.warning(fmt::format("Unknown value for {}: {}; ignoring", name, upper));
    return base;
}

// Walks the model's declared outputs and preallocates an array for those whose shape is known in
// advance. A null model, or one with no suitable output, gives nullopt rather than empty options.
std::optional<platform::PredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const platform::Model* model) {
    if (model == nullptr) return std::nullopt;
    platform::PredictionOptions options;
    for (const auto& [name, description] : model->modelDescription().outputs) {
        // A backing is one array that predictions write into again and again. A fed-back output
        // placed there would be input and output of the next call at once.
        if (loopbackOutputNames().contains(name)) continue;
        if (!description.multiArrayConstraint) continue;
        const auto& shape = description.multiArrayConstraint->shape;
        if (shape.empty()) continue;
        // An output counts as flexible if it carries a shape constraint or if a dimension is below
        // 1. A declared shape of [1, 0, 8], for example, is skipped, since no array of the final
        // size can be made beforehand.
        bool flexible = description.multiArrayConstraint->shapeConstraint.type !=
                        platform::MultiArrayShapeConstraint::Type::unspecified;
        for (auto dimension : shape) flexible = flexible || dimension < 1;
        if (flexible) continue;
        try {
            options.outputBackings[name] = platform::MultiArray::make(shape, description.multiArrayConstraint->dataType,
                                                                      true, platform::MultiArrayLayout::dense);
        } catch (const std::exception&) {
            // Left unbacked: the prediction makes a new array for it.
        }
    }
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

// Per-stream state.

void StreamingNemotronMultilingualAsrManager::resetStates() {
    // The mutex is not recursive, so code that already holds it must call resetStatesLocked
    // instead; calling this method there would lock the same mutex twice.
    std::lock_guard guard(lock_);
    resetStatesLocked();
}

// The caller must hold lock_. Encoder caches, decoder states and rescue tracking start afresh,
// while buffered audio, accumulated tokens, timings and the frame base are not touched here.
void StreamingNemotronMultilingualAsrManager::resetStatesLocked() {
    lastDeliveredPartialText_.reset();
    auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    cacheChannel_ = caches.channel;
    cacheTime_ = caches.time;
    cacheLen_ = caches.len;
    // Before a model is loaded encoder_ is null, and a stateless encoder keeps its context in the
    // cache arrays alone, so a state is made just for a stateful one.
    if (encoder_ && encoder_->isStateful()) encoderState_ = encoder_->makeState();
    cacheLen_->setValue(0, 1);
    melCache_.reset();
    // Results computed ahead belong to the audio that followed the old position. Left in place,
    // they could be taken for the first chunk after the reset.
    prefetchedMel_.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    prefetchedCacheChannel_.reset();
    prefetchedCacheTime_.reset();
    prefetchedCacheLen_.reset();
    // One state vector of decoderHidden values per decoder layer, for a batch of one.
    const std::vector<std::int64_t> stateShape = {config_.decoderLayers, 1, config_.decoderHidden};
    hState_ = EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::float32);
    cState_ = EncoderCacheManager::createZeroArray(stateShape, MultiArrayDataType::float32);
    lastToken_ = narrowTo32(config_.blankIdx, "blank_idx");
    // Cleared after the steps that can throw, so a reset that fails part-way leaves a stream
    // marked as needing one still marked.
    needsReset_ = false;
    resetRescueState();
}

// Drops an open span with its audio and restarts the frame cursor, so later span positions count
// from the reset. The two rescue counts restart too, and so cover the time since the last reset.
void StreamingNemotronMultilingualAsrManager::resetRescueState() {
    rescueFrameCursor_ = 0;
    rescueSpanOpen_ = false;
    rescueSpanStartFrame_ = rescueSpanLastSpeechFrame_ = rescueSpanSpeechWindows_ = rescueSpanPreRollFrames_ =
        rescueSilentWindowRun_ = 0;
    // Clearing keeps the vectors' capacity, so later spans can reuse the memory.
    rescueSpanAudio_.clear();
    rescuePreRollTail_.clear();
    rescueSpanOverflowed_ = false;
    inBlankRescue_ = false;
    detectedBlankSpanCount_ = 0;
    blankRescueCount_ = 0;
}

// Views.

NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    // Returned by value, so the caller's copy stays valid and unchanged after the lock is
    // released.
    std::lock_guard guard(lock_);
    return config_;
}

platform::ModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard guard(lock_);
    return mlConfiguration_;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard guard(lock_);
    return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool append) {
    std::lock_guard guard(lock_);
    appendTerminalPunctuation_ = append;
}

std::int64_t StreamingNemotronMultilingualAsrManager::jointNoEncProjBatchedK() const {
    std::lock_guard guard(lock_);
    return jointNoEncProjBatchedK_;
}

// Reports the figures stored for the last finish, not the running totals of the stream in
// progress.
NemotronDecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard guard(lock_);
    return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

// Numbers and token ids are copied under one lock and so agree with each other. Arrays, models and
// the tokenizer are shared by pointer, so a buffer the stream fills again later also changes in
// the view.
StreamingNemotronMultilingualAsrManager::Inspection StreamingNemotronMultilingualAsrManager::inspect() const {
    std::lock_guard guard(lock_);
    Inspection view;
    view.cacheChannel = cacheChannel_;
    view.cacheTime = cacheTime_;
    view.cacheLen = cacheLen_;
    view.melCache = melCache_;
    view.hState = hState_;
    view.cState = cState_;
    view.encoderState = encoderState_;
    view.hasPrefetchedEncoded = prefetchedEncoded_ != nullptr;
    view.lastToken = lastToken_;
    view.currentPromptId = currentPromptId_;
    view.absoluteFrameBase = absoluteFrameBase_;
    view.processedChunks = processedChunks_;
    view.vadConsecutiveLowChunks = vadConsecutiveLowChunks_;
    view.accumulatedTokenIds = accumulatedTokenIds_;
    // Consumed samples may still sit at the front of the buffer: 20000 stored with an offset of
    // 17920 leaves 2080. The offset must not pass the size, or the unsigned subtraction wraps.
    view.bufferedSamples = audioBuffer_.size() - audioBufferOffset_;
    view.encoder = encoder_;
    view.tokenizer = tokenizer_;
    view.encoderStepBuf = encoderStepBuf_;
    view.encoderProjStepBuf = encoderProjStepBuf_;
    view.tokenInputBuf = tokenInputBuf_;
    view.tokenLenBuf = tokenLenBuf_;
    return view;
}

}  // namespace sonavel
