/*
 * Turns audio arriving in pieces into a growing transcript. appendAudio only queues converted
 * samples. processBufferedAudio and finish then take windows from the windower, run the encoder on
 * each, and pass the frames not yet decoded to the token decoder. Positions are counted from the
 * start of the stream, so buffers can be trimmed as long as their global start moves with them.
 * With vocabulary boosting on, tokens wait in vocabTimings_ beside their own copy of the audio
 * until a segment is rescored into the settled text. Models must be loaded before processing, and
 * lock_ guards the stream state.
 */
#include "sonavel/asr/parakeet/unified/streaming-unified-asr-manager.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-models.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/streaming/streaming-asr-utils.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {

using platform::ComputeUnits;
using platform::MultiArray;
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// A timing appended after its predecessor is clamped so that the two do not overlap.
void appendClamped(std::vector<TokenTiming>& timings, TokenTiming timing) {
    // The earlier timing gives way and the new one is stored as it came. After 1.00-1.08, a timing
    // starting at 1.04 cuts the earlier end to 1.04. The max keeps the end from falling before its
    // own start, so a new start of 0.95 leaves 1.00-1.00.
    if (!timings.empty() && timing.startTime < timings.back().endTime) {
        timings.back().endTime = std::max(timing.startTime, timings.back().startTime);
    }
    timings.push_back(std::move(timing));
}

std::string joinedTexts(std::span<const TokenTiming> timings) {
    std::string text;
    for (const auto& timing : timings) text += timing.token;
    return text;
}

}  // namespace

platform::ModelConfiguration unifiedEncoderConfiguration(const platform::ModelConfiguration& configuration,
                                                         UnifiedEncoderPrecision precision) {
    // Only the pairing of int8 with all units is narrowed. Any other choice the caller made, such
    // as CPU only, is passed through unchanged.
    if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == ComputeUnits::all) {
        return {.computeUnits = ComputeUnits::cpuAndNeuralEngine};
    }
    return configuration;
}

platform::Model loadUnifiedEncoder(const std::filesystem::path& bundle, const platform::ModelConfiguration& configuration,
                                   UnifiedEncoderPrecision precision, const AppLogger& logger) {
    try {
        return platform::Model::load(bundle, unifiedEncoderConfiguration(configuration, precision));
    } catch (const std::exception& error) {
        // The hint is logged for int8 alone, and the original exception still reaches the caller
        // in either case.
        if (precision == UnifiedEncoderPrecision::int8) {
            logger.error(std::string("int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot "
                                     "build an execution plan on any compute unit even from an intact download — retry "
                                     "with encoderPrecision: .fp16. Underlying error: ") +
                         error.what());
        }
        throw;
    }
}

void loadUnifiedDecoding(const std::filesystem::path& folder, const UnifiedModelFamily& family,
                         std::optional<platform::Model>& decoder, std::optional<platform::Model>& jointDecision,
                         std::optional<Tokenizer>& tokenizer, std::shared_ptr<platform::MultiArray>& promptIdArray) {
    // These two models run on the CPU whatever compute units the caller configured for the
    // encoder.
    const platform::ModelConfiguration cpuOnly{.computeUnits = ComputeUnits::cpuOnly};
    decoder = platform::Model::load(folder / family.decoderFile(), cpuOnly);
    jointDecision = platform::Model::load(folder / family.jointDecisionFile(), cpuOnly);
    tokenizer.emplace(folder / family.vocab());
    // Cleared first so that loading a family without a prompt id does not keep the array of a
    // family loaded earlier.
    promptIdArray.reset();
    if (auto prompt = family.promptId()) promptIdArray = nemotron_detail::int32Array({1}, static_cast<std::int32_t>(*prompt));
}

void loadUnifiedWithRecovery(const UnifiedModelFamily& family, const std::optional<std::filesystem::path>& to,
                             const std::string& encoderFile, std::optional<std::string_view> variant,
                             const DownloadProgressHandler& progressHandler,
                             const std::function<void(const std::filesystem::path&)>& load) {
    const auto base = to ? *to : MLModelConfigurationUtils::defaultModelsDirectory();
    // The same file names that the load callback opens later. A file added to loading has to be
    // added here as well, or it is not asked for.
    const ModelNameSet required = {encoderFile, family.decoderFile(), family.jointDecisionFile(), family.vocab()};
    ModelHub::loadWithRecovery(family.repo(), base, required, variant, DownloadConfig{}, progressHandler,
                               [&] { load(base / folderName(family.repo())); });
}

// The parameter is moved into config_, so windower_ has to read the member and not the parameter.
// Members are initialised in declaration order, which means config_ must stay declared before
// windower_.
StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<platform::ModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : config_(std::move(config)),
      encoderPrecision_(encoderPrecision),
      windower_{.config = config_},
      mlConfiguration_(configuration ? *configuration
                                     : MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine)) {}

std::string StreamingUnifiedAsrManager::displayName() const {
    return fmt::format("{} ({}ms)", config_.family.displayName(), config_.latencyMs());
}

void StreamingUnifiedAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                            const std::optional<platform::ModelConfiguration>& configuration,
                                            const DownloadProgressHandler& progressHandler) {
    {
        // The lock covers just this assignment and is released before the download, so other calls
        // are not held up by it. The callback below takes the lock again once the folder is ready
        // to load.
        Lock lock(lock_);
        if (configuration) mlConfiguration_ = *configuration;
    }
    std::optional<std::string_view> variant;
    if (encoderPrecision_ == UnifiedEncoderPrecision::fp16) variant = "fp16";
    loadUnifiedWithRecovery(config_.family, to, config_.family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
                            variant, progressHandler, [this](const std::filesystem::path& folder) { loadModels(folder); });
}

void StreamingUnifiedAsrManager::loadModels(const std::filesystem::path& from) {
    Lock lock(lock_);
    loadFolderLocked(from);
}

// The caller holds lock_. Stream state is left alone, so audio appended before loading is still
// there to be processed afterwards.
void StreamingUnifiedAsrManager::loadFolderLocked(const std::filesystem::path& from) {
    const auto& family = config_.family;
    logger_.info("Loading " + family.displayName() + " CoreML models from " + from.string() + "...");
    encoder_ = loadUnifiedEncoder(from / family.streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
                                  mlConfiguration_, encoderPrecision_, logger_);
    loadUnifiedDecoding(from, family, decoder_, jointDecision_, tokenizer_, promptIdArray_);
    // Built from the two models loaded just above, so it has to be made again whenever they are
    // replaced.
    rnntDecoder_.emplace(*decoder_, *jointDecision_, config_);
    melExtractor_.emplace(config_, config_.windowSamples());
    logger_.info(fmt::format("{} models loaded (latency {}ms).", family.displayName(), config_.latencyMs()));
}

void StreamingUnifiedAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                             const CtcModels& ctcModels,
                                                             const std::optional<VocabularyRescorer::Config>& config,
                                                             VocabularyBoostingSession::Thresholds thresholds) {
    Lock lock(lock_);
    vocabularyBoosting_ = std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? config : VocabularyBoostingSession::itnDefaultConfig(), thresholds);
    vocabAudio_.clear();
    // The global position of the next sample to arrive: with a buffer starting at 32000 and
    // holding 16000 samples, 48000. Audio already queued is not copied over, so tokens later
    // decoded from it start before this point and their segment keeps its text without rescoring.
    vocabAudioGlobalStart_ = samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size());
    // With boosting on, currentTranscript no longer reads transcriptCache_, so the text so far
    // moves to the settled part. Clearing the cache keeps it from being added twice if boosting is
    // configured again.
    rescoredTranscript_ += transcriptCache_;
    transcriptCache_.clear();
    logger_.info(fmt::format("Vocabulary boosting configured with {} terms", vocabulary.terms.size()));
}

// The callback runs on the processing thread while lock_ is held. The mutex is recursive, so it
// can ask for the transcript without deadlock, but other threads wait until it returns.
void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    Lock lock(lock_);
    partialCallback_ = std::move(callback);
}

void StreamingUnifiedAsrManager::setEncoderOutputCallback(EncoderOutputCallback callback) {
    Lock lock(lock_);
    onEncoderOutput_ = std::move(callback);
}

void StreamingUnifiedAsrManager::appendAudio(const platform::AudioBuffer& buffer) {
    Lock lock(lock_);
    auto converted = audioConverter_.resampleBuffer(buffer);
    samples_.insert(samples_.end(), converted.begin(), converted.end());
    // A second copy is kept because the two buffers are trimmed at different points: samples_ by
    // window position, vocabAudio_ by the tokens still waiting to be rescored.
    if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), converted.begin(), converted.end());
}

void StreamingUnifiedAsrManager::processBufferedAudio(const platform::CancellationToken& cancellation) {
    Lock lock(lock_);
    // Cancellation is looked at once, before the work. Windows already under way run to the end.
    cancellation.throwIfCancelled();
    process(false);
}

// Flushes the remaining audio and rescores all waiting tokens. Nothing is cleared, so the
// transcript and positions stay until reset.
std::string StreamingUnifiedAsrManager::finish(const platform::CancellationToken& cancellation) {
    Lock lock(lock_);
    cancellation.throwIfCancelled();
    if (!tokenizer_) throw ASRError::notInitialized();
    process(true);
    return currentTranscript();
}

void StreamingUnifiedAsrManager::process(bool isFinal) {
    if (!melExtractor_ || !encoder_ || !decoder_ || !jointDecision_) throw ASRError::notInitialized();
    // The windower is given the total number of samples ever received, not the buffer size, so
    // trimming does not change what it sees.
    while (auto plan = windower_.nextWindow(samplesGlobalStart_ + static_cast<std::int64_t>(samples_.size()), isFinal)) {
        processWindow(*plan);
    }
    // Once, after the windows: trimmed at every window, a buffer given whole was moved
    // again for each of them.
    trimBuffer();
    // Must follow the windows, since they add the tokens that it settles.
    maybeRescoreSegment(isFinal);
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::WindowPlan& plan) {
    if (!melExtractor_ || !encoder_) throw ASRError::notInitialized();
    // Global positions become buffer offsets: with a buffer starting at 20000, a window from 36000
    // to 52000 reads offsets 16000 to 32000. A negative offset means the audio was already
    // trimmed.
    const auto a = plan.startSample - samplesGlobalStart_;
    const auto b = plan.endSample - samplesGlobalStart_;
    if (a < 0 || b > static_cast<std::int64_t>(samples_.size())) {
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    }
    // The window always has full length, with zeros after the real samples. The true count, b - a,
    // goes to the mel extractor separately.
    std::vector<float> window(static_cast<std::size_t>(config_.windowSamples()), 0.0f);
    std::copy(samples_.begin() + a, samples_.begin() + b, window.begin());
    auto [mel, length] = melExtractor_->features(window, b - a);
    auto outputs = encoder_->prediction(UnifiedEncoderFeatureProvider(mel, length, promptIdArray_));
    auto encoded = outputs.featureValue("encoder");
    auto encodedLength = outputs.featureValue("encoder_length");
    if (!encoded || !encodedLength) throw ASRError::processingFailed("Unified encoder failed to produce output");
    const auto n = static_cast<std::int64_t>(encodedLength->value(0));
    const auto frames = static_cast<std::int64_t>(encoded->shape().size() > 2 ? encoded->shape()[2] : 0);
    // Picks the frames of this window that are new and have their right context. With 100 frames
    // decoded, a window starting at frame 90, 40 output frames of which 38 are valid, and 8 of
    // right context, s is 10 and e is 30. Frames 100 to 119 are decoded and the count becomes 120.
    // Overlap between windows is therefore never decoded twice.
    const auto s = windower_.decodedFrames - plan.startFrame;
    const auto e = std::min(frames, n) - plan.rightContextFrames;
    if (s >= 0 && s < e) {
        windower_.decodedFrames = plan.startFrame + e;
        if (rnntDecoder_) {
            if (onEncoderOutput_) {
                std::map<std::string, ArrayRef> all(outputs.features().begin(), outputs.features().end());
                onEncoderOutput_(all, s, e, plan.startFrame);
            }
            auto emissions = rnntDecoder_->decode(*encoded, s, e, plan.startFrame);
            for (const auto& emission : emissions) accumulatedTokenIds_.push_back(emission.token);
            if (tokenizer_ && !emissions.empty()) addEmissions(emissions);
            ++processedChunks_;
            if (!emissions.empty() && partialCallback_) partialCallback_(currentTranscript());
            return;
        }
    }
    // A window that yields no new frames is still counted as processed.
    ++processedChunks_;
}

void StreamingUnifiedAsrManager::addEmissions(const std::vector<UnifiedRnntDecoder::Emission>& emissions) {
    const double frameDuration = static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
    for (const auto& emission : emissions) {
        const auto* piece = tokenizer_->piece(emission.token);
        if (piece == nullptr) continue;
        // The frame counts from the start of the stream, because these times are later compared
        // with the global start of the vocabulary audio. With 1280 samples per frame at 16000 Hz a
        // frame lasts 0.08 s, so frame 25 spans 2.00 to 2.08.
        const double start = frameDuration * static_cast<double>(emission.frame);
        TokenTiming timing{.token = replacingWordMarks(*piece),
                           .tokenId = emission.token,
                           .startTime = start,
                           .endTime = start + frameDuration,
                           .confidence = emission.prob};
        // Passed as a copy, so the token is still intact for whichever branch below uses it.
        appendClamped(pendingTokenTimings_, timing);
        if (vocabularyBoosting_) {
            appendClamped(vocabTimings_, std::move(timing));
        } else {
            transcriptCache_ += timing.token;
        }
    }
}

void StreamingUnifiedAsrManager::trimBuffer() {
    // One whole window before the consumed position is kept, since a later window may reach back
    // that far. With 100000 consumed, a window of 80000 and a buffer starting at 5000, 15000
    // samples go and the buffer starts at 20000.
    const auto keepFrom = windower_.consumedSamples - config_.windowSamples();
    if (keepFrom > samplesGlobalStart_ && static_cast<std::int64_t>(samples_.size()) >= keepFrom - samplesGlobalStart_) {
        samples_.erase(samples_.begin(), samples_.begin() + (keepFrom - samplesGlobalStart_));
        samplesGlobalStart_ = keepFrom;
    }
}

// Trimming applies to the returned text only. The stored parts keep their leading spaces, which
// separate words when more text is joined on.
std::string StreamingUnifiedAsrManager::currentTranscript() const {
    if (!vocabularyBoosting_) return platform::trimmingSpacesAndTabs(transcriptCache_);
    return platform::trimmingSpacesAndTabs(rescoredTranscript_ + joinedTexts(vocabTimings_));
}

// Returns how many leading timings can be settled. Without force it cuts before the last token
// that opens a word, because that word may still grow: " hel", "lo", " wor" gives 2. Index 0 is
// not tried, as a cut there would settle nothing, so a single unfinished word gives none.
std::optional<std::size_t> StreamingUnifiedAsrManager::vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force) {
    if (timings.empty()) return std::nullopt;
    if (force) return timings.size();
    for (std::size_t i = timings.size(); i-- > 1;) {
        if (timings[i].token.starts_with(' ')) return i;
    }
    return std::nullopt;
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                                         double segmentStartSeconds) {
    std::vector<TokenTiming> local;
    for (const auto& timing : timings) {
        // A token that starts before the kept audio has nothing to be rescored against and is left
        // out. The caller notices this by comparing the counts. For a segment starting at 12.0 s,
        // a timing of 12.40-12.48 becomes 0.40-0.48.
        if (timing.startTime < segmentStartSeconds) continue;
        auto shifted = timing;
        shifted.startTime = timing.startTime - segmentStartSeconds;
        shifted.endTime = std::max(timing.endTime - segmentStartSeconds, 0.0);
        local.push_back(std::move(shifted));
    }
    return local;
}

// Removes samples from the front and moves the global start by the same amount, so token times
// still match the audio. The count must not exceed the buffer size; the callers see to that.
void StreamingUnifiedAsrManager::dropVocabAudio(std::int64_t count) {
    if (count <= 0) return;
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + count);
    vocabAudioGlobalStart_ += count;
}

void StreamingUnifiedAsrManager::maybeRescoreSegment(bool force) {
    if (!vocabularyBoosting_) return;
    const auto kept = static_cast<std::int64_t>(vocabAudio_.size());
    if (vocabTimings_.empty()) {
        // With no tokens waiting, as in a long silence, the buffer is held to the latest window's
        // worth of samples, from which tokens may still come.
        if (kept > config_.windowSamples()) dropVocabAudio(kept - config_.windowSamples());
        return;
    }
    // Rescoring waits until enough audio has gathered, except at the end of the stream, when
    // whatever is left is settled.
    if (!force && kept < static_cast<std::int64_t>(vocabSegmentSeconds * static_cast<double>(config_.sampleRate))) return;
    const auto cut = vocabSegmentCut(vocabTimings_, force);
    if (!cut) return;
    const std::span<const TokenTiming> segment(vocabTimings_.data(), *cut);
    const auto segmentText = joinedTexts(segment);
    const auto local = segmentLocalTimings({segment.begin(), segment.end()},
                                           static_cast<double>(vocabAudioGlobalStart_) / static_cast<double>(config_.sampleRate));
    std::string newText = segmentText;
    // Rescoring needs audio for every token of the segment. If even one was left out, the text is
    // settled as decoded.
    if (local.size() == *cut) {
        if (auto output = vocabularyBoosting_->rescore(segmentText, local, vocabAudio_)) {
            for (const auto& replacement : output->replacements) {
                if (replacement.shouldReplace) pendingVocabReplacements_.push_back(replacement);
            }
            // The segment's leading space is put back before the rescored text, so that its first
            // word does not run into the text already settled.
            if (output->wasModified) newText = (segmentText.starts_with(' ') ? " " : "") + output->text;
        }
    }
    // The text is added and its timings are removed in the same step, so currentTranscript shows
    // it exactly once. The segment span points into vocabTimings_ and must not be used after the
    // erase.
    rescoredTranscript_ += newText;
    vocabTimings_.erase(vocabTimings_.begin(), vocabTimings_.begin() + static_cast<std::ptrdiff_t>(*cut));
    if (!vocabTimings_.empty()) {
        // Audio is kept from a little before the next waiting token. With a pre-roll of 0.5 s at
        // 16000 Hz and a token at 12.0 s, that is sample 184000. If the buffer already starts
        // later, nothing is dropped.
        const auto keepFrom = static_cast<std::int64_t>((vocabTimings_.front().startTime - vocabPreRollSeconds) *
                                                        static_cast<double>(config_.sampleRate));
        if (vocabAudioGlobalStart_ < keepFrom) {
            dropVocabAudio(std::min(static_cast<std::int64_t>(vocabAudio_.size()), keepFrom - vocabAudioGlobalStart_));
        }
    } else {
        dropVocabAudio(static_cast<std::int64_t>(vocabAudio_.size()));
    }
    // Decoded text was already reported window by window, so only a changed segment calls for
    // another report. It comes last, when text, timings and audio agree again.
    if (newText != segmentText && partialCallback_) partialCallback_(currentTranscript());
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() {
    Lock lock(lock_);
    return currentTranscript();
}

// Each timing is handed out once. After the list is emptied, the next token has no predecessor
// here, so a timing already taken is no longer shortened.
std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    Lock lock(lock_);
    std::vector<TokenTiming> taken(pendingTokenTimings_.begin(), pendingTokenTimings_.end());
    pendingTokenTimings_.clear();
    return taken;
}

// Draws on the same list as consumeTokenTimings, so tokens taken by one are gone for the other,
// and words are built only from tokens since the last take.
std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() { return buildWordTimings(consumeTokenTimings()); }

std::vector<RescoringResult> StreamingUnifiedAsrManager::consumeVocabularyReplacements() {
    Lock lock(lock_);
    std::vector<RescoringResult> taken(pendingVocabReplacements_.begin(), pendingVocabReplacements_.end());
    pendingVocabReplacements_.clear();
    return taken;
}

void StreamingUnifiedAsrManager::reset() {
    Lock lock(lock_);
    resetLocked();
}

// Buffers and global positions return to zero together, because offsets are found by subtracting
// one from the other. Models, callbacks and the boosting session stay, so a new stream can start
// at once.
void StreamingUnifiedAsrManager::resetLocked() {
    samples_.clear();
    samplesGlobalStart_ = 0;
    windower_.consumedSamples = 0;
    windower_.decodedFrames = 0;
    windower_.finalFlushEmitted = false;
    accumulatedTokenIds_.clear();
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    rescoredTranscript_.clear();
    vocabTimings_.clear();
    vocabAudio_.clear();
    pendingVocabReplacements_.clear();
    processedChunks_ = 0;
    vocabAudioGlobalStart_ = 0;
    if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::cleanup() {
    Lock lock(lock_);
    try {
        resetLocked();
    } catch (...) {
        // Clean-up releases the models whatever the reset met.
    }
    // Once these are gone, processing and finish throw notInitialized until models are loaded
    // again.
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    melExtractor_.reset();
    logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

platform::ModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
    Lock lock(lock_);
    return mlConfiguration_;
}

// Takes effect at the next load. Models already loaded keep the configuration they were loaded
// with.
void StreamingUnifiedAsrManager::setMlConfiguration(platform::ModelConfiguration configuration) {
    Lock lock(lock_);
    mlConfiguration_ = std::move(configuration);
}

StreamingUnifiedAsrManager::Inspection StreamingUnifiedAsrManager::inspect() const {
    Lock lock(lock_);
    // The values are matched to the fields of Inspection by position, so the two orders must
    // change together. One lock covers all of them, which makes the snapshot consistent.
    return {samplesGlobalStart_,        samples_.size(),     windower_.consumedSamples, windower_.decodedFrames,
            processedChunks_,           vocabAudioGlobalStart_, vocabAudio_.size(),    vocabTimings_.size(),
            rescoredTranscript_};
}

}  // namespace sonavel
