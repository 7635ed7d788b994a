/*
 * Audio from appendAudio, process and injectSilence waits in one buffer until runWindows finds a
 * full window there. processChunkAndDecode then computes the features, runs the encoder with the
 * caches left by the window before, decodes, stores the tokens and their times, and tells debounce
 * what it saw. finish sends the remainder through the same step and hands out the text. A folder
 * must be loaded before a window can run. The private steps take no lock themselves and rely on
 * the caller holding it.
 */
#include "sonavel/asr/parakeet/streaming/eou/streaming-eou-asr-manager.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/asr/parakeet/streaming/encoder-cache-manager.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/streaming/streaming-asr-utils.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {

using platform::DictionaryFeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// Converts samples to milliseconds in debounce and seconds to samples in injectSilence, so it has
// to equal the rate audioConverter_ is built with.
constexpr std::int64_t sampleRate = 16000;

}  // namespace

StreamingEouAsrManager::StreamingEouAsrManager(platform::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               std::int64_t eouDebounceMs, bool debugFeatures, EnvironmentLookup environment)
    : melProcessor_(),  // the standard log-mel settings, which StreamingEouAsrManagerDefaults::Mel lists
      chunkSize_(chunkSize),
      eouDebounceMs_(eouDebounceMs),
      configuration_(std::move(configuration)),
      debugFeatures_(debugFeatures),
      environment_(std::move(environment)) {
    logger_.info(fmt::format("Initialized with chunk size: {}ms, EOU debounce: {}ms", geometry(chunkSize_).durationMs,
                             eouDebounceMs_));
}

// Reads only the const chunk size, so it needs no lock.
std::string StreamingEouAsrManager::displayName() const {
    return fmt::format("Parakeet EOU 120M ({}ms)", geometry(chunkSize_).durationMs);
}

void StreamingEouAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                        const std::optional<platform::ModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    {
        // The lock covers the configuration alone and is released before the hub starts, so a long
        // download does not block the other calls. The folder overload, run as the hub's load
        // step, takes it again and picks up the configuration stored here.
        Lock lock(lock_);
        if (configuration) configuration_ = *configuration;
    }
    const auto parent = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming";
    const auto repository = repo(chunkSize_);
    ModelHub::loadWithRecovery(repository, parent, ModelNames::ParakeetEOU::requiredModels(), std::nullopt, DownloadConfig{},
                               progressHandler, [&] { loadModels(parent / folderName(repository)); });
}

// Holds the lock for the whole load, so no window can run while the models are being exchanged.
void StreamingEouAsrManager::loadModels(const std::filesystem::path& from) {
    Lock lock(lock_);
    logger_.info("Loading CoreML models from " + from.string() + "...");
    streamingEncoder_ = platform::Model::load(from / ModelNames::ParakeetEOU::encoderFile, configuration_);
    decoder_ = platform::Model::load(from / ModelNames::ParakeetEOU::decoderFile, configuration_);
    joint_ = platform::Model::load(from / ModelNames::ParakeetEOU::jointFile, configuration_);
    tokenizer_.emplace(from / ModelNames::ParakeetEOU::vocab);
    std::optional<platform::Model> fused;
    if (EnvironmentSwitches::eouFused(environment_)) {
        const auto fusedPath = from / fusedModelFile;
        // A missing fused file is no error: fused stays empty and the decoder gets only the
        // separate decoder and joint.
        if (std::filesystem::exists(fusedPath)) {
            fused = platform::Model::load(fusedPath, configuration_);
            logger_.info("SONAVEL_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning("SONAVEL_EOU_FUSED=1 set but " + std::string(fusedModelFile) + " not found in " + from.string() +
                            "; using reference decoder+joint path");
        }
    }
    // Comes after decoder_ and joint_ are set, since it is built from them.
    rnntDecoder_.emplace(*decoder_, *joint_, std::move(fused));
    // A load starts with fresh caches and no audio, but leaves the transcript, the counters and
    // the end-of-utterance state alone; reset clears those.
    resetStates();
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

// The caller holds the lock. New arrays replace the old pointers, so cache arrays taken over from
// encoder outputs are let go rather than overwritten. The 128 in the first shape is the mel band
// count that processChunkAndDecode also uses.
void StreamingEouAsrManager::resetStates() {
    preCache_ = EncoderCacheManager::createZeroArray({1, 128, geometry(chunkSize_).preCacheSize}, MultiArrayDataType::float32);
    auto caches = EncoderCacheManager::createInitialCaches({.channelShape = {17, 1, 70, 512},
                                                            .timeShape = {17, 1, 512, 8},
                                                            .lenShape = {1}});
    cacheLastChannel_ = std::move(caches.channel);
    cacheLastTime_ = std::move(caches.time);
    cacheLastChannelLen_ = std::move(caches.len);
}

void StreamingEouAsrManager::appendAudio(const platform::AudioBuffer& buffer) {
    Lock lock(lock_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
}

// Appending and decoding happen under one hold of the lock, so no other thread's audio can slip in
// between.
std::string StreamingEouAsrManager::process(const platform::AudioBuffer& buffer, const platform::CancellationToken& cancellation) {
    Lock lock(lock_);
    StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_);
    runWindows(cancellation);
    return {};
}

void StreamingEouAsrManager::processBufferedAudio(const platform::CancellationToken& cancellation) {
    Lock lock(lock_);
    runWindows(cancellation);
}

void StreamingEouAsrManager::runWindows(const platform::CancellationToken& cancellation) {
    const auto& g = geometry(chunkSize_);
    const auto chunk = static_cast<std::size_t>(g.chunkSamples);
    StreamingAsrUtils::forEachWindow(audioBuffer_, chunk, static_cast<std::size_t>(g.shiftSamples),
                                     [&](std::span<const float> window) {
                                         // Checked before each window and not inside it, so a
                                         // cancellation does not leave a window with its caches
                                         // advanced but its tokens lost.
                                         cancellation.throwIfCancelled();
                                         processChunkAndDecode(window);
                                     });
}

// Runs one window from samples to callbacks; the caller holds the lock. The order matters: token
// times need the old window count, and debounce needs the sample clock already moved on.
void StreamingEouAsrManager::processChunkAndDecode(std::span<const float> samples) {
    // Tested before anything changes, so a call without loaded models, or after cleanup, throws
    // with the transcript and counters untouched.
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ || !rnntDecoder_) {
        throw ASRError::notInitialized();
    }
    const auto& g = geometry(chunkSize_);
    auto features = melProcessor_.computeFlat(samples, 0.0f);
    // The dense layout lets the flat copy below put each value in its place: band m, frame t is at
    // m × T + t for T frames.
    auto audioSignal = MultiArray::make({1, 128, static_cast<std::size_t>(features.numFrames)}, MultiArrayDataType::float32,
                                        false, platform::MultiArrayLayout::dense);
    std::copy(features.mel.begin(), features.mel.end(), audioSignal->data<float>());
    // Grows with every window until a reset; finish does not empty it.
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.mel.begin(), features.mel.end());

    auto outputs = streamingEncoder_->prediction(DictionaryFeatureProvider({
        {"audio_signal", audioSignal},
        {"audio_length", nemotron_detail::int32Array({1}, features.melLength)},
        {"pre_cache", preCache_},
        {"cache_last_channel", cacheLastChannel_},
        {"cache_last_time", cacheLastTime_},
        {"cache_last_channel_len", cacheLastChannelLen_},
    }));
    // The new caches become the next window's input, which is how context crosses window borders.
    // An output that is absent leaves the previous cache in use.
    if (auto value = outputs.featureValue("new_pre_cache")) preCache_ = value;
    if (auto value = outputs.featureValue("new_cache_last_channel")) cacheLastChannel_ = value;
    if (auto value = outputs.featureValue("new_cache_last_time")) cacheLastTime_ = value;
    if (auto value = outputs.featureValue("new_cache_last_channel_len")) cacheLastChannelLen_ = value;
    auto encoded = outputs.featureValue("encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");

    // Decodes validOutputLen frames, which together span one shift and not the whole window, so
    // audio shared by overlapping windows is not decoded twice.
    auto decoded = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, g.validOutputLen);
    const bool emitted = !decoded.tokenIds.empty();
    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    if (tokenizer_ && emitted) {
        for (auto id : decoded.tokenIds) {
            // An id without a piece gets a placeholder such as "<id:7>", so the list keeps one
            // string per token, in step with the ids.
            auto piece = tokenizer_->rawToken(id);
            accumulatedRawTokenStrings_.push_back(piece ? *piece : fmt::format("<id:{}>", id));
        }
    }
    if (emitted) {
        // Token frames count from the window's start, so the frames of all earlier windows are
        // added. This needs processedChunks_ before its increment below.
        auto times = computeTokenTimestampsMs(processedChunks_ * g.validOutputLen, decoded.tokenFrames, frameDurationMs(chunkSize_));
        accumulatedTokenTimestampsMs_.insert(accumulatedTokenTimestampsMs_.end(), times.begin(), times.end());
    }
    // Passes the whole transcript since the last finish or reset, not just the new tokens.
    if (partialCallback_ && tokenizer_ && emitted) partialCallback_(tokenizer_->decode(accumulatedTokenIds_));
    // Advances by the shift and not the window length, since overlapping audio would otherwise be
    // counted repeatedly. It precedes debounce, whose "now" is therefore the end of this step.
    totalSamplesProcessed_ += g.shiftSamples;
    debounce(emitted, decoded.eouDetected);
    ++processedChunks_;
}

// Measures the quiet after an end-of-utterance token in processed samples, not wall time. With a
// 1280 ms debounce, a token seen at 32000 samples is confirmed once the clock reaches 52480: 20480
// × 1000 / 16000 = 1280. The recorded time is then 52480 × 1000 / 16000 = 3280 ms.
void StreamingEouAsrManager::debounce(bool emittedTokens, bool eouDetectedNow) {
    // Text wins over the end token: a window that brings both counts as speech and stops the
    // timer.
    if (emittedTokens) {
        eouFirstDetectedAt_.reset();
        return;
    }
    // The end token is needed only to start the timer; later windows without tokens keep it
    // running.
    if (!eouFirstDetectedAt_ && !eouDetectedNow) return;
    const auto now = totalSamplesProcessed_;
    const auto start = eouFirstDetectedAt_.value_or(now);
    eouFirstDetectedAt_ = start;
    // The flag latches, so there is one confirmation until reset, even if speech resumes or finish
    // is called.
    if (eouDetected_) return;
    const auto elapsed = (now - start) * 1000 / sampleRate;
    // A debounce of 0 or less confirms in the very window that brought the end token.
    if (elapsed < eouDebounceMs_) return;
    eouDetected_ = true;
    const auto confirmedAt = now * 1000 / sampleRate;
    logger_.info(fmt::format("EOU confirmed at chunk {} ({}ms)", processedChunks_, confirmedAt));
    accumulatedEouTimestampsMs_.push_back(confirmedAt);
    // Called last, so the callback already finds the flag set and the time recorded.
    if (eouCallback_ && tokenizer_) eouCallback_(tokenizer_->decode(accumulatedTokenIds_));
}

// Cancellation is looked at once, before the remainder. The last window is an ordinary one: it can
// fire both callbacks, and it moves the clock by a full shift even when part of it is padding.
std::string StreamingEouAsrManager::finish(const platform::CancellationToken& cancellation) {
    Lock lock(lock_);
    cancellation.throwIfCancelled();
    StreamingAsrUtils::processRemainingAudio(audioBuffer_, static_cast<std::size_t>(geometry(chunkSize_).chunkSamples),
                                             [&](std::span<const float> window) { processChunkAndDecode(window); });
    if (!tokenizer_) return {};
    auto text = tokenizer_->decode(accumulatedTokenIds_);
    // Cleared only after decoding. The confirmed flag and a running debounce timer survive, so a
    // stream that should report another end needs reset.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    return text;
}

void StreamingEouAsrManager::reset() {
    Lock lock(lock_);
    resetLocked();
}

// Shared by reset and cleanup, with the lock held by the caller. Models, callbacks, configuration
// and debounce length are kept.
void StreamingEouAsrManager::resetLocked() {
    StreamingAsrUtils::resetSharedState(audioBuffer_, accumulatedTokenIds_, processedChunks_);
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    // Must restart together with processedChunks_: end-of-utterance times come from this count and
    // token times from the other, and both have to share one zero.
    totalSamplesProcessed_ = 0;
    try {
        resetStates();
    } catch (...) {
        // Fresh caches are made again at the next load; a reset itself never fails.
    }
    if (rnntDecoder_) rnntDecoder_->resetState();
}

// Afterwards the callbacks and settings remain, but a window throws notInitialized until a folder
// is loaded again.
void StreamingEouAsrManager::cleanup() {
    Lock lock(lock_);
    resetLocked();
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
    logger_.info("StreamingEouAsrManager resources cleaned up");
}

// Only buffers the zeros; they are decoded by the next process, processBufferedAudio or finish.
// Such silence can carry a running debounce to its end.
void StreamingEouAsrManager::injectSilence(double seconds) {
    // The finite test is needed for NaN, which would pass the comparison with 0.
    if (!std::isfinite(seconds) || seconds < 0) {
        throw std::invalid_argument(fmt::format("a silence of {} seconds cannot be injected", seconds));
    }
    // 0.5 s gives 8000 zeros; 0.0001 s gives 1.6, cut to 1.
    const double count = std::trunc(seconds * static_cast<double>(sampleRate));
    Lock lock(lock_);
    // Compared as doubles before the cast, because converting a double too large for size_t is
    // undefined.
    if (count > static_cast<double>(audioBuffer_.max_size() - audioBuffer_.size())) {
        throw std::invalid_argument(fmt::format("a silence of {} seconds is too long to buffer", seconds));
    }
    audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(count), 0.0f);
}

// An empty function switches the callback off, as it is tested before each call.
void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
    Lock lock(lock_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
    Lock lock(lock_);
    partialCallback_ = std::move(callback);
}

// Decodes all ids gathered since the last finish or reset; empty while no tokenizer is loaded.
std::string StreamingEouAsrManager::getPartialTranscript() {
    Lock lock(lock_);
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::vector<std::int64_t> StreamingEouAsrManager::getTokenTimestampsMs() {
    Lock lock(lock_);
    return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() {
    Lock lock(lock_);
    return accumulatedRawTokenStrings_;
}

std::vector<std::int64_t> StreamingEouAsrManager::getEouTimestampsMs() {
    Lock lock(lock_);
    return accumulatedEouTimestampsMs_;
}

// The count is of single values, not frames: one window of 10 frames adds 1280. Windows follow one
// another, each band by band, so a reader must split by window first. Without debugFeatures the
// list is empty.
void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& to) {
    Lock lock(lock_);
    platform::JsonValue::Array features;
    features.reserve(debugFeatureBuffer_.size());
    for (float value : debugFeatureBuffer_) features.push_back(platform::JsonValue::number(value));
    auto json = platform::JsonValue::object({
        {"mel_features", platform::JsonValue::array(std::move(features))},
        {"count", platform::JsonValue::integer(static_cast<std::int64_t>(debugFeatureBuffer_.size()))},
    });
    platform::writeFileAtomically(to, json.dumpPrettySorted());
    logger_.info(fmt::format("Dumped {} features to {}", debugFeatureBuffer_.size(), to.string()));
}

bool StreamingEouAsrManager::eouDetected() const {
    Lock lock(lock_);
    return eouDetected_;
}

std::int64_t StreamingEouAsrManager::eouDebounceMs() const {
    Lock lock(lock_);
    return eouDebounceMs_;
}

// Takes effect at the next window, also for a timer already running.
void StreamingEouAsrManager::setEouDebounceMs(std::int64_t milliseconds) {
    Lock lock(lock_);
    eouDebounceMs_ = milliseconds;
}

platform::ModelConfiguration StreamingEouAsrManager::configuration() const {
    Lock lock(lock_);
    return configuration_;
}

std::size_t StreamingEouAsrManager::bufferedSampleCount() const {
    Lock lock(lock_);
    return audioBuffer_.size();
}

std::int64_t StreamingEouAsrManager::processedChunks() const {
    Lock lock(lock_);
    return processedChunks_;
}

// False before a load and after cleanup, when there is no decoder.
bool StreamingEouAsrManager::usesFusedDecoder() const {
    Lock lock(lock_);
    return rnntDecoder_ && rnntDecoder_->usesFusedModel();
}

// With base frame 8 and 80 ms frames, a token in frame 1 gets (8 + 1) × 80 = 720 ms.
std::vector<std::int64_t> StreamingEouAsrManager::computeTokenTimestampsMs(std::int64_t baseFrame,
                                                                           std::span<const std::int64_t> tokenFrames,
                                                                           std::int64_t frameDurationMs) {
    std::vector<std::int64_t> times;
    times.reserve(tokenFrames.size());
    for (auto frame : tokenFrames) times.push_back((baseFrame + frame) * frameDurationMs);
    return times;
}

}  // namespace sonavel
