/*
 * Turns a recording into tokens, and tokens into text, timings or a detailed result. The
 * transcribe calls and finish share one path: decodedTokens cuts the samples into windows,
 * transcribeWindow runs the mel front end, encoder and greedy decoder on each, and the merged
 * tokens go to textOf and, where needed, tokenTimings. A vocabulary boosting session, when set,
 * may then replace the text. The models, decoder and tokenizer are filled by loadModels and
 * emptied by cleanup; transcribing without them throws notInitialized. Appended audio waits in
 * bufferedSamples_ until finish sends it down the same path.
 */
#include "sonavel/asr/parakeet/unified/unified-asr-manager.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-models.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/unified/streaming-unified-asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/audio-sample-source.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {

using platform::ComputeUnits;
using Lock = std::lock_guard<std::recursive_mutex>;

// Gives the first sample of each window; empty input has no windows. With 16000 Hz and 1280-sample
// frames a window is 187 frames (239360 samples), the overlap 25 frames (32000) and the stride 162
// frames (207360). The overlap is capped at half a window, which keeps the stride above zero so
// that the loop ends.
std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
    if (totalSamples < 1) return {};
    std::vector<std::int64_t> starts = {0};
    const auto stride = strideSamples();
    if (stride >= totalSamples) return starts;
    for (std::int64_t k = 1;; ++k) {
        const auto start = k * stride;
        if (start >= totalSamples) break;
        // start + overlap is where the previous window ends, so a start counts only if audio
        // remains beyond that point. With the numbers above, 239360 samples need one window, since
        // 207360 + 32000 is not below the total; one more sample adds a second window at 207360.
        if (start + overlapSamples() < totalSamples) starts.push_back(start);
    }
    return starts;
}

// The layout copies config_, not the parameter, which has been moved from by then. This relies on
// config_ being declared before layout_ in the class, because members are initialised in
// declaration order.
UnifiedAsrManager::UnifiedAsrManager(std::optional<platform::ModelConfiguration> configuration, UnifiedConfig config,
                                     UnifiedEncoderPrecision encoderPrecision)
    : config_(std::move(config)),
      encoderPrecision_(encoderPrecision),
      layout_{config_},
      mlConfiguration_(configuration ? *configuration
                                     : MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine)) {}

std::string UnifiedAsrManager::displayName() const { return config_.family.displayName() + " (offline 15s batch)"; }

void UnifiedAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                   const std::optional<platform::ModelConfiguration>& configuration,
                                   const DownloadProgressHandler& progressHandler) {
    {
        // The lock covers only the stored configuration and is released before the download, so
        // other operations are not held up by it. The new configuration stays stored even if
        // fetching or loading fails.
        Lock lock(lock_);
        if (configuration) mlConfiguration_ = *configuration;
    }
    const auto base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    const auto& family = config_.family;
    // These must be the same files that loadFolderLocked opens; a file added there has to be added
    // here too, or it would not be asked for.
    const ModelNameSet required = {family.offlineEncoderFile(encoderPrecision_), family.decoderFile(),
                                   family.jointDecisionFile(), family.vocab()};
    const std::string_view variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline";
    ModelHub::loadWithRecovery(family.repo(), base, required, variant, DownloadConfig{}, progressHandler,
                               [&] { loadModels(base / folderName(family.repo())); });
}

void UnifiedAsrManager::loadModels(const std::filesystem::path& from) {
    Lock lock(lock_);
    loadFolderLocked(from);
}

// Expects the caller to hold the lock. Each part is stored as soon as it has loaded, so a throw
// midway keeps the parts before it. The decoder and mel extractor come last, and transcribeWindow
// checks for both, so a first load that failed is refused there.
void UnifiedAsrManager::loadFolderLocked(const std::filesystem::path& from) {
    const auto& family = config_.family;
    logger_.info("Loading " + family.displayName() + " offline CoreML models from " + from.string() + "...");
    const platform::ModelConfiguration cpuOnly{.computeUnits = ComputeUnits::cpuOnly};
    encoder_ = loadUnifiedEncoder(from / family.offlineEncoderFile(encoderPrecision_), mlConfiguration_, encoderPrecision_,
                                  logger_);
    decoder_ = platform::Model::load(from / family.decoderFile(), cpuOnly);
    jointDecision_ = platform::Model::load(from / family.jointDecisionFile(), cpuOnly);
    tokenizer_.emplace(from / family.vocab());
    // Stays null for a family without a prompt id, and transcribeWindow passes it on as it is.
    promptIdArray_.reset();
    if (auto prompt = family.promptId()) promptIdArray_ = nemotron_detail::int32Array({1}, static_cast<std::int32_t>(*prompt));
    rnntDecoder_.emplace(*decoder_, *jointDecision_, config_);
    // This size must match the zero-filled buffer in transcribeWindow. It is a full 15 s, which
    // can be slightly more than a window, because windows are rounded down to whole frames: 240000
    // against 239360 samples.
    melExtractor_.emplace(config_, 15 * config_.sampleRate);
    logger_.info(family.displayName() + " offline models loaded (15 s window, 2 s overlap).");
}

void UnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                                    const std::optional<VocabularyRescorer::Config>& config,
                                                    VocabularyBoostingSession::Thresholds thresholds) {
    // Built before the lock is taken: a throw here leaves the session in use untouched, and a
    // running transcription does not delay the construction. Only the swap needs the lock.
    auto session = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? config : VocabularyBoostingSession::itnDefaultConfig(), thresholds);
    Lock lock(lock_);
    vocabularyBoosting_ = std::move(session);
    logger_.info(fmt::format("Vocabulary boosting configured with {} terms", vocabulary.terms.size()));
}

// Decodes samples [chunkStart, chunkEnd) into tokens whose frames count from the start of the
// recording. The range must lie inside samples and be no longer than 15 s, or the copy would run
// past the buffer; chunkStart must be a whole number of frames for the frame offset to be exact.
std::vector<DecodedToken> UnifiedAsrManager::transcribeWindow(std::span<const float> samples, std::int64_t chunkStart,
                                                              std::int64_t chunkEnd) {
    if (!melExtractor_ || !encoder_ || !rnntDecoder_) throw ASRError::notInitialized();
    std::vector<float> buffer(static_cast<std::size_t>(15 * config_.sampleRate), 0.0f);
    std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, buffer.begin());
    // The buffer always has the full 15 s length, with zeros after a short window, so the count of
    // real samples is passed beside it.
    auto [mel, length] = melExtractor_->features(buffer, chunkEnd - chunkStart);
    auto outputs = encoder_->prediction(UnifiedEncoderFeatureProvider(mel, length, promptIdArray_));
    auto encoded = outputs.featureValue("encoder");
    auto encodedLength = outputs.featureValue("encoder_length");
    if (!encoded || !encodedLength || encoded->shape().size() < 3) {
        throw ASRError::processingFailed("Unified encoder failed to produce output");
    }
    // Windows overlap, so this one begins with audio the previous window has already decoded.
    // State carried over would belong to a later point in the recording than this window's first
    // frame.
    rnntDecoder_->reset();
    // The reported length is held between 0 and the size of the output's third dimension, so
    // decoding cannot read frames the array does not have.
    const auto valid = std::clamp<std::int64_t>(static_cast<std::int64_t>(encodedLength->value(0)), 0,
                                                static_cast<std::int64_t>(encoded->shape()[2]));
    std::vector<DecodedToken> tokens;
    // The last argument moves local frames to recording frames: a window starting at sample 207360
    // with 1280-sample frames begins at frame 162. Merging, sorting and timings all depend on this
    // common scale.
    for (const auto& emission : rnntDecoder_->decode(*encoded, 0, valid, chunkStart / config_.frameSamples)) {
        tokens.push_back({static_cast<int>(emission.token), emission.frame, emission.prob, 0});
    }
    return tokens;
}

// Starts divide exactly, being whole strides, while the end of the last window is rounded down.
// For 240000 samples and 1280-sample frames the result is {0, 187} and {162, 187}; a recording
// shorter than one frame gives {0, 0}.
std::vector<WindowFrames> UnifiedAsrManager::windowFrames(const UnifiedBatchLayout& layout, std::int64_t totalSamples) {
    std::vector<WindowFrames> frames;
    const auto frameSamples = layout.config.frameSamples;
    for (auto start : layout.chunkStarts(totalSamples)) {
        frames.push_back({start / frameSamples, std::min(totalSamples, start + layout.windowSamples()) / frameSamples});
    }
    return frames;
}

// Expects the lock to be held and the tokenizer to be loaded, which the callers check first. Empty
// input produces no windows, so no model runs and the token list is empty.
std::vector<DecodedToken> UnifiedAsrManager::decodedTokens(std::span<const float> samples) {
    const auto total = static_cast<std::int64_t>(samples.size());
    const ChunkProcessor merger(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(samples.begin(), samples.end())),
                                total, 2.0, 1280, 0);
    TokenVocabulary vocabulary;
    for (const auto& [id, piece] : tokenizer_->vocabulary()) vocabulary.emplace(static_cast<int>(id), piece);
    const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    std::vector<DecodedToken> merged;
    std::optional<WindowFrames> previous;
    for (const auto& frames : windowFrames(layout_, total)) {
        const auto start = frames.decodeStart * config_.frameSamples;
        // The end is worked out again in samples, because the frame bound is rounded down: 187
        // frames of 1280 would stop at 239360 and lose the last 640 samples of a 240000-sample
        // recording.
        auto tokens = transcribeWindow(samples, start, std::min(total, start + layout_.windowSamples()));
        // Tests for tokens, not for the first window: as long as earlier windows were silent there
        // is nothing to join, and the new tokens are taken whole.
        if (merged.empty()) {
            merged = std::move(tokens);
        } else {
            std::optional<SeamWindows> seam;
            if (config_.seamTimingRealignment && previous) seam = SeamWindows{*previous, frames};
            merged = merger.mergeChunks(merged, tokens, spliceSafe, caseVariants, seam);
        }
        // Updated even when a window gave no tokens, so the seam always describes two neighbouring
        // windows.
        previous = frames;
    }
    // The sort is stable because several tokens can share one frame, and their emission order is
    // the spelling order. tokenTimings also counts on ascending timestamps.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const DecodedToken& a, const DecodedToken& b) { return a.timestamp < b.timestamp; });
    return merger.collapseSeamWordDuplicates(merged, vocabulary);
}

// Joins the pieces first, then turns word marks into spaces and trims, so that only the outer
// spaces go: "▁he", "llo", "▁you" becomes "hello you". Ids without a piece are skipped.
std::string UnifiedAsrManager::textOf(const std::vector<DecodedToken>& tokens) const {
    std::string text;
    for (const auto& token : tokens) {
        if (const auto* piece = tokenizer_->piece(token.token)) text += *piece;
    }
    return platform::trimmingSpacesAndTabs(replacingWordMarks(text));
}

std::vector<TokenTiming> UnifiedAsrManager::tokenTimings(const std::vector<DecodedToken>& tokens, double secondsPerFrame,
                                                         const std::unordered_map<std::int64_t, std::string>& vocabulary,
                                                         std::optional<double> clipDuration) {
    std::vector<TokenTiming> timings;
    for (const auto& token : tokens) {
        auto piece = vocabulary.find(token.token);
        if (piece == vocabulary.end()) continue;
        const double start = static_cast<double>(token.timestamp) * secondsPerFrame;
        // A token is first given one full frame, then shortened when the next one starts sooner.
        // At 0.08 s per frame, tokens at frames 10, 10 and 12 become 0.80–0.80, 0.80–0.88 and
        // 0.96–1.04. The max keeps an end from falling before its own start if timestamps were out
        // of order.
        if (!timings.empty() && timings.back().endTime > start) {
            timings.back().endTime = std::max(start, timings.back().startTime);
        }
        timings.push_back({.token = replacingWordMarks(piece->second),
                           .tokenId = token.token,
                           .startTime = start,
                           .endTime = start + secondsPerFrame,
                           .confidence = token.confidence});
    }
    // The last frame can reach past the audio: in a 1.0 s clip the token ending at 1.04 above is
    // cut to 1.0. An end is never moved before its start.
    if (clipDuration && !timings.empty() && timings.back().endTime > *clipDuration) {
        timings.back().endTime = std::max(*clipDuration, timings.back().startTime);
    }
    return timings;
}

// Only replacements marked shouldReplace are reported, while the detected terms are taken over
// unfiltered. Empty lists become nullopt, so a present list has at least one entry. Timings and
// confidence stay those of the original tokens.
ASRResult UnifiedAsrManager::applying(const VocabularyRescorer::RescoreOutput& output, const ASRResult& result) {
    std::vector<RescoringResult> applied;
    std::vector<std::string> terms;
    for (const auto& replacement : output.replacements) {
        if (!replacement.shouldReplace) continue;
        applied.push_back(replacement);
        if (replacement.replacementWord) terms.push_back(*replacement.replacementWord);
    }
    auto copy = result;
    copy.text = output.text;
    copy.ctcDetectedTerms = output.detectedTerms;
    copy.ctcReplacements = applied.empty() ? std::nullopt : std::optional(applied);
    copy.ctcAppliedTerms = terms.empty() ? std::nullopt : std::optional(terms);
    return copy;
}

std::string UnifiedAsrManager::transcribe(std::span<const float> samples) {
    Lock lock(lock_);
    return transcribeLocked(samples);
}

// Expects the lock to be held. Timings are computed only when boosting is configured, since the
// rescorer needs them; if it returns nothing, the plain text stands.
std::string UnifiedAsrManager::transcribeLocked(std::span<const float> samples) {
    if (!tokenizer_) throw ASRError::notInitialized();
    auto tokens = decodedTokens(samples);
    auto text = textOf(tokens);
    if (vocabularyBoosting_) {
        const auto timings = tokenTimings(tokens, static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate),
                                          tokenizer_->vocabulary(),
                                          static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate));
        if (auto output = vocabularyBoosting_->rescore(text, timings, samples)) return output->text;
    }
    return text;
}

std::string UnifiedAsrManager::transcribe(const platform::AudioBuffer& buffer) {
    auto samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples);
}

ASRResult UnifiedAsrManager::transcribeDetailed(std::span<const float> samples) {
    Lock lock(lock_);
    // Taken after the lock, so processingTime leaves out waiting for another caller but includes
    // rescoring.
    const auto started = std::chrono::steady_clock::now();
    if (!tokenizer_) throw ASRError::notInitialized();
    const double seconds = static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate);
    auto tokens = decodedTokens(samples);
    ASRResult result;
    result.text = textOf(tokens);
    auto timings = tokenTimings(tokens, static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate),
                                tokenizer_->vocabulary(), seconds);
    if (platform::trimmingWhitespaceAndNewlines(result.text).empty()) {
        result.confidence = 0.1f;
    } else if (tokens.empty()) {
        result.confidence = 0.5f;
    } else {
        // The mean of the token confidences, kept within 0.1 to 1: 0.9 and 0.7 give 0.8. Tokens
        // without a piece count too, although they add no text.
        float sum = 0;
        for (const auto& token : tokens) sum += token.confidence;
        result.confidence = std::clamp(sum / static_cast<float>(tokens.size()), 0.1f, 1.0f);
    }
    result.duration = seconds;
    result.tokenTimings = timings;
    std::optional<VocabularyRescorer::RescoreOutput> output;
    if (vocabularyBoosting_) output = vocabularyBoosting_->rescore(result.text, timings, samples);
    // Set before applying copies the result, so the rescored copy carries it as well.
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return output ? applying(*output, result) : result;
}

// Rescoring changes only the text. The timings still describe the decoded tokens, so their pieces
// need not spell the returned text.
UnifiedAsrManager::TranscriptionWithTimings UnifiedAsrManager::transcribeWithTimings(std::span<const float> samples) {
    Lock lock(lock_);
    if (!tokenizer_) throw ASRError::notInitialized();
    auto tokens = decodedTokens(samples);
    TranscriptionWithTimings result{textOf(tokens),
                                    tokenTimings(tokens, static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate),
                                                 tokenizer_->vocabulary(),
                                                 static_cast<double>(samples.size()) / static_cast<double>(config_.sampleRate))};
    if (vocabularyBoosting_) {
        if (auto output = vocabularyBoosting_->rescore(result.text, result.tokenTimings, samples)) result.text = output->text;
    }
    return result;
}

void UnifiedAsrManager::appendAudio(const platform::AudioBuffer& buffer) {
    Lock lock(lock_);
    auto samples = audioConverter_.resampleBuffer(buffer);
    bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

// Decodes nothing and ignores the token, so a caller that polls after each append sees no new
// partial transcript before finish.
void UnifiedAsrManager::processBufferedAudio(const platform::CancellationToken&) {}

std::string UnifiedAsrManager::finish(const platform::CancellationToken& cancellation) {
    Lock lock(lock_);
    // Cancellation is looked at only here; once transcription has begun it runs to the end.
    cancellation.throwIfCancelled();
    auto text = transcribeLocked(bufferedSamples_);
    // Cleared only after transcription has succeeded, so a throw, for instance because no models
    // are loaded, keeps the audio for another finish.
    bufferedSamples_.clear();
    lastTranscript_ = text;
    // Runs on the calling thread with the lock held. The lock is recursive and lastTranscript_ is
    // already set, so the callback can call getPartialTranscript and gets this text.
    if (partialCallback_) partialCallback_(text);
    return text;
}

// Forgets the audio and the last transcript, but keeps the models, the boosting session and the
// callback, so new audio can follow at once.
void UnifiedAsrManager::reset() {
    Lock lock(lock_);
    bufferedSamples_.clear();
    lastTranscript_.clear();
    if (rnntDecoder_) rnntDecoder_->reset();
}

void UnifiedAsrManager::cleanup() {
    Lock lock(lock_);
    try {
        // reset takes the lock a second time, which works only because the mutex is recursive.
        reset();
    } catch (...) {
        // Clean-up releases the models whatever the reset met.
    }
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    melExtractor_.reset();
    // Without a tokenizer the transcribe calls and finish throw notInitialized until models are
    // loaded again. The boosting session, the callback and the model configuration survive the
    // clean-up.
    tokenizer_.reset();
    logger_.info("UnifiedAsrManager resources cleaned up");
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    Lock lock(lock_);
    partialCallback_ = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() {
    Lock lock(lock_);
    return lastTranscript_;
}

platform::ModelConfiguration UnifiedAsrManager::mlConfiguration() const {
    Lock lock(lock_);
    return mlConfiguration_;
}

// Takes effect at the next load of the encoder; one already loaded keeps the configuration it was
// loaded with.
void UnifiedAsrManager::setMlConfiguration(platform::ModelConfiguration configuration) {
    Lock lock(lock_);
    mlConfiguration_ = std::move(configuration);
}

}  // namespace sonavel
