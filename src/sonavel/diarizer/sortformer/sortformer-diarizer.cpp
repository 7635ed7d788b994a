/*
 * Diarizes audio as it arrives, or a whole signal at once, and keeps the result in one timeline.
 * Streamed samples pass from the audio buffer through mel frames in the feature buffer to chunks
 * with context; each chunk runs the model together with the speaker cache and FIFO, and the state
 * updater splits its output into confirmed and tentative frames. Whole signals take their chunks
 * from a separate loader but share the model step and the state. Methods ending in Locked expect
 * the caller to hold the lock. After finalizeSession, reset must come before more audio.
 */
#include "sonavel/diarizer/sortformer/sortformer-diarizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "platform/concurrency/cancellation.hpp"
#include "sonavel/diarizer/sortformer/sortformer-error.hpp"
#include "sonavel/shared/audio-converter.hpp"

namespace sonavel {
namespace {

constexpr std::int64_t fftHalf = 256;  // half of the 512-sample DFT: the centred spectrogram's padding

// The timeline has to split flat prediction arrays by the model's speaker count, so that count
// replaces whatever the caller's configuration says.
DiarizerTimelineConfig withSpeakers(DiarizerTimelineConfig config, std::int64_t speakers) {
    config.numSpeakers = speakers;
    return config;
}

std::string namePart(const std::optional<std::string>& name) { return name ? "named '" + *name + "'" : "(no name)"; }

}  // namespace

// The later members are built from config_ and not from the parameter, which has been moved from;
// config_ therefore has to be initialized first.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : config_(std::move(config)),
      timeline_(withSpeakers(std::move(timelineConfig), config_.numSpeakers)),
      state_(config_),
      stateUpdater_(config_) {
    std::lock_guard guard(lock_);
    resetMelStreamLocked();
}

// Returns a copy taken under the lock, so the caller's snapshot does not change while chunks run.
SortformerStreamingState SortformerDiarizer::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

bool SortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    std::lock_guard guard(lock_);
    return numFramesProcessed_;
}

// Reports a mismatch but does not refuse the model. A model without an embedded configuration
// passes without a check.
void SortformerDiarizer::validateConfigMatch(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    if (!embedded) return;
    const SortformerModels::EmbeddedConfig ours{config_.chunkLen, config_.chunkLeftContext, config_.chunkRightContext,
                                                config_.fifoLen, config_.spkcacheLen};
    if (*embedded == ours) return;
    logger_.error(fmt::format(
        "Sortformer config mismatch — diarizer config does not match the loaded model. This produces incorrect and "
        "much slower diarization. diarizer(chunkLen={}, leftCtx={}, rightCtx={}, fifoLen={}, spkcacheLen={}) vs "
        "model(chunkLen={}, leftCtx={}, rightCtx={}, fifoLen={}, spkcacheLen={}). Construct SortformerDiarizer with "
        "the SortformerConfig matching the model variant.",
        ours.chunkLen, ours.chunkLeftContext, ours.chunkRightContext, ours.fifoLen, ours.spkcacheLen, embedded->chunkLen,
        embedded->chunkLeftContext, embedded->chunkRightContext, embedded->fifoLen, embedded->spkcacheLen));
}

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::ComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // Loading and checking happen before the lock is taken, so other calls are not held up, and a
    // load that throws leaves the current session as it was.
    auto models = SortformerModels::load(config_, mainModelPath, computeUnits);
    validateConfigMatch(models);
    // Read now because models is moved from below.
    const double seconds = models.compilationDuration();
    {
        std::lock_guard guard(lock_);
        models_.emplace(std::move(models));
        // Installing models starts a new session: the cache, the buffered audio and the timeline
        // with its speakers are dropped together.
        state_ = SortformerStreamingState(config_);
        resetBuffersLocked(false);
    }
    logger_.info(fmt::format("Sortformer initialized in {:.2f}s", seconds));
}

void SortformerDiarizer::initialize(SortformerModels models) {
    validateConfigMatch(models);
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.info("Sortformer initialized with pre-loaded models");
}

// Restarts only the path from audio to mel frames. The streaming state, the timeline and the chunk
// and frame counters are left alone, which enrollment depends on.
void SortformerDiarizer::resetMelStreamLocked() {
    featureBuffer_.clear();
    startFeat_ = 0;
    lastAudioSample_ = 0;
    melFramesEmitted_ = 0;
    realSamplesReceived_ = 0;
    melInputExhausted_ = false;
    warnedDroppedAudio_ = false;
    // These 256 zeros stand before the first sample, so the first frame is centred on sample 0.
    // They are not counted in realSamplesReceived_.
    audioBuffer_.assign(std::size_t(fftHalf), 0.0f);
}

// Does not touch state_: a caller that wants a fresh session must replace it too, while
// processComplete may keep it on purpose.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_.reset(keepingSpeakers);
    // Room for one chunk with its contexts plus one more core, (112 + 48) × 128 = 20480 values
    // with the defaults, so steady streaming seldom reallocates.
    featureBuffer_.reserve(std::size_t((config_.chunkMelFrames() + config_.coreFrames()) * config_.melFeatures));
}

// Takes no lock, and the whole-signal and enrollment calls use it before they lock. A missing or
// equal rate gives a plain copy.
std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
    if (!sourceSampleRate || *sourceSampleRate == double(config_.sampleRate)) return {samples.begin(), samples.end()};
    if (samples.empty()) return {};
    const AudioConverter converter(double(config_.sampleRate));
    std::vector<float> converted;
    constexpr std::size_t slice = 1u << 20;
    // Converts at most 1048576 samples at a time, which bounds the size of one conversion: 2500000
    // samples go in as two full slices and one of 402848.
    for (std::size_t first = 0; first < samples.size(); first += slice) {
        const auto part = converter.resample(samples.subspan(first, std::min(slice, samples.size() - first)), *sourceSampleRate);
        converted.insert(converted.end(), part.begin(), part.end());
    }
    return converted;
}

void SortformerDiarizer::appendAudioLocked(std::span<const float> samples) {
    // The closing padding is already in the buffer, so samples added now would follow artificial
    // ones. The warning appears once until the mel stream is reset.
    if (melInputExhausted_) {
        if (!warnedDroppedAudio_) {
            logger_.warning("Audio added after finalizeSession is ignored; call reset() to start a new session");
            warnedDroppedAudio_ = true;
        }
        return;
    }
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    realSamplesReceived_ += std::int64_t(samples.size());
    const std::int64_t halfWindow = config_.melWindow / 2;
    // Without this return, integer division would round the negative difference up to 0 and
    // announce one frame for as few as 100 samples.
    if (realSamplesReceived_ < halfWindow) return;
    // A frame is ready once the right half of its window has arrived. 1000 samples give (1000 -
    // 200) / 160 + 1 = 6 frames, the last centred on sample 800 and ending at 1000.
    const std::int64_t available = (realSamplesReceived_ - halfWindow) / config_.melStride + 1;
    if (available > melFramesEmitted_) emitFramesLocked(available - melFramesEmitted_);
}

// Needs a count of at least 1, which both callers check; the index below would otherwise fall
// before the buffer.
void SortformerDiarizer::emitFramesLocked(std::int64_t count) {
    const auto frames = melSpectrogram_.computeFlatTransposed(audioBuffer_, lastAudioSample_,
                                                              AudioMelSpectrogram::PaddingMode::prePadded, int(count));
    featureBuffer_.insert(featureBuffer_.end(), frames.mel.begin(),
                          frames.mel.begin() + std::ptrdiff_t(count * config_.melFeatures));
    const auto consumed = std::size_t(count * config_.melStride);
    // The last sample dropped is kept as the predecessor of the new first one, so pre-emphasis
    // runs on across calls as if the signal were never cut.
    lastAudioSample_ = audioBuffer_[std::min(consumed, audioBuffer_.size()) - 1];
    // Only whole hops are removed, so the next frame's centre is again 256 samples into the
    // buffer. After 1000 samples the buffer holds 1256; six frames remove 960 and leave 296.
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + std::ptrdiff_t(std::min(consumed, audioBuffer_.size())));
    melFramesEmitted_ += count;
}

void SortformerDiarizer::padAndEmitRemainingMelLocked() {
    if (melInputExhausted_) return;
    // Set even when no audio came, so the stream is closed from here on and a second call does
    // nothing.
    melInputExhausted_ = true;
    if (realSamplesReceived_ == 0) return;
    // Counts the frames of the signal with padding on both sides. For 1000 samples that is (1000 +
    // 512 - 400) / 160 + 1 = 7, one more than streaming has emitted.
    const std::int64_t total = (realSamplesReceived_ + 2 * fftHalf - config_.melWindow) / config_.melStride + 1;
    if (total <= melFramesEmitted_) return;
    // The continuation whose pre-emphasis is zero: the padding the centred spectrogram adds.
    const float p = AudioMelSpectrogram::defaultPreemph;
    // Each added sample is p times the one before, so subtracting p times the predecessor leaves
    // zero. Plain zeros would instead leave a step right after the last real sample.
    float value = audioBuffer_.empty() || p == 0 ? 0.0f : audioBuffer_.back();
    for (std::int64_t i = 0; i < fftHalf; ++i) {
        value *= p;
        audioBuffer_.push_back(value);
    }
    emitFramesLocked(total - melFramesEmitted_);
}

// Cuts the next core with the context around it, or returns nothing when there is too little.
// startFeat_ counts frames from the start of the buffer, not of the session.
std::optional<SortformerDiarizer::ChunkFeatures> SortformerDiarizer::getNextChunkFeaturesLocked(bool isFinal) {
    const std::int64_t core = config_.coreFrames();
    const std::int64_t lc = config_.chunkLeftContext * config_.subsamplingFactor;
    const std::int64_t rc = config_.chunkRightContext * config_.subsamplingFactor;
    const std::int64_t melFeatures = config_.melFeatures;
    const std::int64_t available = std::int64_t(featureBuffer_.size()) / melFeatures;
    const std::int64_t end = std::min(available, startFeat_ + core);
    if (startFeat_ >= end) return std::nullopt;
    // While streaming, a chunk waits for its full look-ahead. The first default chunk needs 48 +
    // 56 = 104 mel frames, reached after 103 × 160 + 200 = 16680 samples; a final call takes what
    // is there.
    if (!isFinal && available < end + rc) return std::nullopt;
    // The first chunk has nothing to its left, so it is shorter: 104 frames, against 112 for those
    // that follow.
    const std::int64_t left = std::min(startFeat_, lc);
    const std::int64_t right = std::min(available - end, rc);
    const std::int64_t first = startFeat_ - left;
    ChunkFeatures chunk{std::vector<float>(featureBuffer_.begin() + std::ptrdiff_t(first * melFeatures),
                                           featureBuffer_.begin() + std::ptrdiff_t((end + right) * melFeatures)),
                        end + right - first, left, right};
    // Moves on before the model has run, so a chunk whose inference throws is not offered again.
    startFeat_ = end;
    // The next chunk starts at end and reaches back lc frames, so earlier ones are free. With 104
    // frames buffered and end at 48, 40 are free and stay; with 152 and end at 96, 88 are erased
    // and startFeat_ becomes 8.
    const std::int64_t drop = end - lc;
    // Frames no later chunk reaches go once they are half the buffer: dropped at every
    // chunk, the features of a long recording given whole were moved again for each.
    if (drop > 0 && 2 * drop >= available) {
        featureBuffer_.erase(featureBuffer_.begin(), featureBuffer_.begin() + std::ptrdiff_t(drop * melFeatures));
        startFeat_ -= drop;
    }
    return chunk;
}

// Expects models to be installed, which its callers check. The model reads the cache and FIFO as
// the previous chunk left them, so chunks must run in order.
StreamingUpdateResult SortformerDiarizer::runChunkLocked(const ChunkFeatures& chunk) {
    const auto output = models_->runMainModel(chunk.features, chunk.length, state_.spkcache, state_.spkcacheLength,
                                              state_.fifo, state_.fifoLength, config_);
    // Keeps only the embedding frames the model reports as valid, and never more than it returned.
    const std::size_t keep = std::min(output.chunkEmbeddings.size(),
                                      std::size_t(std::max<std::int64_t>(output.chunkLength, 0) * config_.preEncoderDims));
    const std::span<const float> embeddings(output.chunkEmbeddings.data(), keep);
    // Context is converted from mel to model frames, the left rounded to nearest and the right
    // rounded up: 8 gives 1 on the left, while a final chunk with 12 on the right counts 2.
    const std::int64_t leftContext = (chunk.left + config_.subsamplingFactor / 2) / config_.subsamplingFactor;
    const std::int64_t rightContext = (chunk.right + config_.subsamplingFactor - 1) / config_.subsamplingFactor;
    auto result = stateUpdater_.streamingUpdate(state_, embeddings, output.predictions, leftContext, rightContext);
    ++diarizerChunkIndex_;
    return result;
}

// Runs as many chunks as the buffered features allow and reports them as one update. Returns
// nothing when no frame was confirmed.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    if (!models_) throw SortformerError::notInitialized();
    ChunkRun run;
    const auto deliver = [&]() -> std::optional<DiarizerTimelineUpdate> {
        if (run.finalized.empty()) return std::nullopt;
        DiarizerChunkResult result;
        // The start is the count before this batch; it is advanced only after being stored, so
        // successive updates join without gap or overlap.
        result.startFrame = numFramesProcessed_;
        result.finalizedPredictions = run.finalized;
        result.finalizedFrameCount = run.frames;
        result.tentativePredictions = run.tentative;
        result.tentativeFrameCount = std::int64_t(run.tentative.size()) / config_.numSpeakers;
        numFramesProcessed_ += run.frames;
        return timeline_.addChunk(result);
    };
    try {
        while (auto chunk = getNextChunkFeaturesLocked(false)) {
            const auto result = runChunkLocked(*chunk);
            run.finalized.insert(run.finalized.end(), result.confirmed.begin(), result.confirmed.end());
            // Replaced and not appended: a later chunk's tentative frames supersede those of the
            // one before.
            run.tentative = result.tentative;
            run.frames += result.confirmedFrameCount();
        }
    } catch (...) {
        // Chunks already run advanced the state: their frames must reach the timeline, or
        // every later frame would shift.
        deliver();
        throw;
    }
    return deliver();
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    std::lock_guard guard(lock_);
    // Only buffers audio and its mel frames, so it works before models are installed; inference
    // waits for process().
    appendAudioLocked(normalizeSamples(samples, sourceSampleRate));
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    std::lock_guard guard(lock_);
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    std::lock_guard guard(lock_);
    appendAudioLocked(normalizeSamples(samples, sourceSampleRate));
    // Late audio has been dropped with a warning by now, so there is nothing new to run.
    if (melInputExhausted_) return std::nullopt;
    return processLocked();
}

// Ends the session: the remaining audio runs without waiting for look-ahead, and the tentative
// tail becomes final because no later audio can revise it. A second call returns nothing.
std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    if (finalized_) return std::nullopt;
    padAndEmitRemainingMelLocked();
    std::vector<float> finalized, tentative;
    bool ran = false;
    while (auto chunk = getNextChunkFeaturesLocked(true)) {
        const auto result = runChunkLocked(*chunk);
        finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
        numFramesProcessed_ += result.confirmedFrameCount();
        tentative = result.tentative;
        ran = true;
    }
    // When no features were left to run, the tail is what the last process() left tentative in the
    // timeline.
    if (!ran) tentative = timeline_.tentativePredictions();
    finalized.insert(finalized.end(), tentative.begin(), tentative.end());
    numFramesProcessed_ += std::int64_t(tentative.size()) / config_.numSpeakers;
    std::optional<DiarizerTimelineUpdate> update;
    // The second argument is empty because no tentative frames may remain after the end.
    if (!finalized.empty()) update = timeline_.addPredictions(finalized, {});
    timeline_.finalize();
    finalized_ = true;
    return update;
}

DiarizerTimeline& SortformerDiarizer::processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    const auto audio = normalizeSamples(samples, sourceSampleRate);
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    // Without an explicit choice, any audio or chunk since the last reset means a fresh start.
    // Enrollment ends with both counters at zero, so speakers enrolled just before are kept by
    // default.
    const bool fresh = keepingEnrolledSpeakers ? !*keepingEnrolledSpeakers
                                               : (realSamplesReceived_ > 0 || diarizerChunkIndex_ > 0);
    // When speakers are kept the old state stays, since its cache and FIFO hold the frames of the
    // enrolled voices.
    if (fresh) state_ = SortformerStreamingState(config_);
    resetBuffersLocked(!fresh);

    SortformerFeatureLoader loader(config_, audio);
    std::vector<float> finalized, tentative;
    const auto total = std::int64_t(audio.size());
    while (auto chunk = loader.next()) {
        const auto result = runChunkLocked({std::move(chunk->features), chunk->length, chunk->leftOffset, chunk->rightOffset});
        finalized.insert(finalized.end(), result.confirmed.begin(), result.confirmed.end());
        tentative = result.tentative;
        if (progressCallback) {
            // Each default chunk stands for 48 × 160 = 7680 samples. The last may be partial,
            // hence the cap: 20000 samples report 7680, 15360 and 20000. The callback runs under
            // the lock, so a slow one holds up other threads.
            progressCallback(std::min(total, diarizerChunkIndex_ * config_.coreFrames() * config_.melStride), total,
                             diarizerChunkIndex_);
        }
    }
    // Assigned and not added, since the timeline is rebuilt from frame 0; tentative frames count
    // too.
    numFramesProcessed_ = std::int64_t(finalized.size() + tentative.size()) / config_.numSpeakers;
    if (config_.debugMode) {
        std::printf("[DEBUG] Phase 2 complete: diarizerChunks=%lld, totalProbs=%zu, totalFrames=%lld\n",
                    static_cast<long long>(diarizerChunkIndex_), finalized.size() + tentative.size(),
                    static_cast<long long>(numFramesProcessed_));
        std::fflush(stdout);
    }
    timeline_.rebuild(finalized, tentative, !fresh, finalizeOnCompletion);
    // A reference to the diarizer's own timeline, which later calls change and which lives only as
    // long as the diarizer.
    return timeline_;
}

DiarizerTimeline& SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion, const ProgressCallback& progressCallback) {
    const auto samples = AudioConverter(double(config_.sampleRate)).resampleAudioFile(audioFileURL);
    return processComplete(samples, std::nullopt, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

// Forgets the session and its speakers but keeps the models, so audio can be added again at once,
// also after finalizeSession.
void SortformerDiarizer::reset() {
    std::lock_guard guard(lock_);
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

// Also gives up the models; processing throws notInitialized until an initialize call succeeds.
void SortformerDiarizer::cleanup() {
    std::lock_guard guard(lock_);
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

// Runs a clip of one person through the live model state, so the cache learns the voice, and names
// the slot that was active longest. Returns null when no slot could be enrolled; inference errors
// pass through.
std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeaker(std::span<const float> audio,
                                                                   std::optional<double> sourceSampleRate,
                                                                   std::optional<std::string> name,
                                                                   bool overwritingAssignedSpeakerName) {
    if (audio.empty()) {
        logger_.warning("Failed to enroll speaker " + namePart(name) + " because no speech detected");
        return nullptr;
    }
    const auto clip = normalizeSamples(audio, sourceSampleRate);
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    try {
        auto speaker = enrollSpeakerLocked(clip, name, overwritingAssignedSpeakerName);
        // Reopens the mel stream that the clip's padding closed and zeroes the counters, so real
        // audio starts at frame 0. The streaming state keeps what the clip taught it. The failure
        // path below does the same before rethrowing.
        resetMelStreamLocked();
        diarizerChunkIndex_ = 0;
        numFramesProcessed_ = 0;
        return speaker;
    } catch (...) {
        resetMelStreamLocked();
        diarizerChunkIndex_ = 0;
        numFramesProcessed_ = 0;
        throw;
    }
}

std::shared_ptr<DiarizerSpeaker> SortformerDiarizer::enrollSpeakerLocked(std::span<const float> clip,
                                                                         const std::optional<std::string>& name,
                                                                         bool overwritingAssignedSpeakerName) {
    if (timeline_.hasSegments()) {
        logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
    }
    timeline_.reset(true);
    // The slots known before the clip. A clip can make other slots appear in the timeline, and
    // keepOnly removes those that are not in this set.
    std::set<std::int64_t> kept;
    for (const auto& [index, speaker] : timeline_.speakers()) kept.insert(index);
    // Captures kept by reference, so a slot added to the set later survives the final call.
    const auto keepOnly = [&] {
        timeline_.resetKeepingSpeakersWhere([&](const DiarizerSpeaker& speaker) { return kept.contains(speaker.index()); });
    };

    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    appendAudioLocked(clip);
    // Closes the clip with padding, so the frames at its end are emitted before the chunks are
    // cut.
    padAndEmitRemainingMelLocked();

    std::map<std::int64_t, std::int64_t> totals;
    std::optional<DiarizerTimelineUpdate> last;
    try {
        // One call drains the chunks that are ready, so the loop normally ends on the second.
        // These are streaming chunks with full look-ahead, so a clip that is too short gives no
        // update.
        while (auto update = processLocked()) {
            for (const auto& segment : update->finalizedSegments) {
                totals[segment.speakerIndex] += segment.endFrame - segment.startFrame;
            }
            last = std::move(update);
        }
    } catch (...) {
        // The clip's frames and segments must not stay in the timeline.
        keepOnly();
        throw;
    }
    const auto logEnrolled = [&] {
        logger_.info(fmt::format("Enrolled speaker {} with {} samples ({:.1f}s), spkcache={}, fifo={}", namePart(name),
                                 clip.size(), double(clip.size()) / double(config_.sampleRate), state_.spkcacheLength,
                                 state_.fifoLength));
    };
    if (!last) {
        logger_.warning(fmt::format("Failed to enroll speaker {}: not enough audio was provided. Please provide at least "
                                    "{:.2f} seconds of speech.",
                                    namePart(name),
                                    config_.frameDurationSeconds() * float(config_.chunkLen + config_.chunkRightContext)));
        keepOnly();
        return nullptr;
    }
    // Only the last update's tentative segments are added, because those of earlier updates were
    // provisional and would be counted twice.
    for (const auto& segment : last->tentativeSegments) totals[segment.speakerIndex] += segment.endFrame - segment.startFrame;
    std::optional<std::int64_t> chosen;
    std::int64_t best = 0;
    for (const auto& [index, frames] : totals) {
        // The strict comparison over an ordered map gives a tie to the lowest slot: 40 frames in
        // slot 0 and 55 in slot 2 choose slot 2, while 40 each choose slot 0.
        if (!chosen || frames > best) chosen = index, best = frames;
    }
    if (!chosen || best <= 0) {
        logger_.warning("Failed to enroll speaker " + namePart(name) + " because no speech detected");
        keepOnly();
        logEnrolled();
        return nullptr;
    }
    const auto speakers = timeline_.speakers();
    const auto existing = speakers.find(*chosen);
    // A slot that exists without a name is free to take this one; only a named slot counts as a
    // conflict.
    if (existing != speakers.end() && existing->second->name()) {
        const std::string existingName = *existing->second->name();
        if (!overwritingAssignedSpeakerName) {
            logger_.warning(fmt::format("Failed to enroll speaker {}: diarizer matched existing speaker '{}' at index {} "
                                        "and overwritingAssignedSpeakerName=false",
                                        namePart(name), existingName, *chosen));
            keepOnly();
            return nullptr;
        }
        logger_.warning(fmt::format("Newly-enrolled speaker {} will overwrite the old one named {} at index {}",
                                    namePart(name), existingName, *chosen));
    }
    auto speaker = timeline_.upsertSpeaker(name, *chosen);
    // Must come before keepOnly, which would otherwise remove the newly enrolled slot with the
    // clip's stray ones.
    if (speaker) kept.insert(*chosen);
    keepOnly();
    logEnrolled();
    return speaker;
}

}  // namespace sonavel
