/*
 * Drives LS-EEND streaming by funnelling the public entry points into two steps: queue audio in
 * the feature session, then let flush run the blocks that are ready and hand their probabilities
 * to the timeline. bind supplies the model, session and timeline together, and cleanup drops the
 * model and session together, so both exist or neither does. framesFedToModel_ decides how many
 * leading frames are discarded, so whatever restarts the stream must also zero it. Enrolment
 * borrows the same path with a voice clip, working from snapshots so that a refusal can undo it.
 */
#include "sonavel/diarizer/lseend/lseend-diarizer.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace sonavel {
namespace {

DiarizerTimelineConfig initialConfig(const std::optional<DiarizerTimelineConfig>& given) {
    return given.value_or(DiarizerTimelineConfig::defaultConfig(1, 0.1f));
}

}  // namespace

// timelineConfig_ must stay declared before timeline_ in the class: members initialise in
// declaration order, and the timeline is built from the stored configuration.
LSEENDDiarizer::LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig)
    : timelineConfig_(initialConfig(timelineConfig)), timeline_(std::make_unique<DiarizerTimeline>(timelineConfig_)) {}

// Delegates first so that timelineConfig_ already holds the caller's settings when bind reads
// them.
LSEENDDiarizer::LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(std::move(timelineConfig)) {
    bind(std::move(model));
}

LSEENDDiarizer::LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                               std::optional<DiarizerTimelineConfig> timelineConfig)
    : LSEENDDiarizer(LSEENDModel::loadFromHuggingFace(variant, stepSize, std::nullopt, platform::ComputeUnits::cpuOnly),
                     std::move(timelineConfig)) {}

// Builds the new session and timeline in locals before touching a member, so a throw from either
// constructor leaves the previous binding usable. It does not clear framesFedToModel_ or
// finalized_; initialize does that.
void LSEENDDiarizer::bind(std::shared_ptr<LSEENDModel> model) {
    const LSEENDMetadata& metadata = model->metadata();
    auto session = std::make_unique<LSEENDFeatureProvider>(metadata);
    // Starts from the stored settings and overrides just the two fields the model dictates, so the
    // caller's other timeline settings survive binding another model.
    auto config = timelineConfig_;
    config.numSpeakers = metadata.maxSpeakers;
    config.frameDurationSeconds = metadata.frameDurationSeconds;
    auto timeline = std::make_unique<DiarizerTimeline>(config);

    // metadata refers into the model object; it stays valid after this move because model_ now
    // owns that same object.
    model_ = std::move(model);
    session_ = std::move(session);
    timelineConfig_ = config;
    // Destroys the previous timeline, so a reference obtained earlier from timeline() or
    // processComplete dangles from here on.
    timeline_ = std::move(timeline);
    targetSampleRate_ = metadata.sampleRate;
    modelFrameHz_ = 1.0 / double(metadata.frameDurationSeconds);
    numSpeakers_ = metadata.maxSpeakers;
    isAvailable_ = true;
}

// Clears the counters after bind has succeeded. A count left over from the previous stream would
// make flush skip the new model's warm-up and let its first convDelay frames into the timeline.
void LSEENDDiarizer::initialize(std::shared_ptr<LSEENDModel> model) {
    bind(std::move(model));
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
}

void LSEENDDiarizer::initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                                const std::optional<std::filesystem::path>& cacheDirectory,
                                platform::ComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
    initialize(LSEENDModel::loadFromHuggingFace(variant, stepSize, cacheDirectory, computeUnits, progressHandler));
}

// Checking the session is enough for callers that don't touch the model directly, since bind and
// cleanup change the two together.
void LSEENDDiarizer::requireSession() const {
    if (!session_) throw LSEENDError::notInitialized();
}

void LSEENDDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    if (samples.empty()) return;
    requireSession();
    // Asks for the mel pass at once, so that the blocks this audio completes are already counted
    // by readyChunks in the next flush.
    session_->enqueueAudio(samples, sourceSampleRate, true);
}

// Emits blocks until the session has none left, gathers their frames in one vector and adds them
// to the timeline in a single call. With recordFrames false, as enrolment uses it, the frame count
// stays put and the warm-up is the one the session derived from its decoder mask.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::flush(bool recordFrames, const ProgressCallback& progressCallback) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    const LSEENDMetadata& m = model_->metadata();
    // Input samples that one block advances by, used for progress: a hop of 80, subsampling of 10
    // and chunk of 5 give 4000.
    const std::int64_t blockSamples = m.hopLength * m.subsampling * m.chunkSize;
    const std::int64_t ready = session_->readyChunks();
    std::vector<float> predictions;
    predictions.reserve(std::size_t(ready * m.chunkSize * m.maxSpeakers));
    std::int64_t blocks = 0;
    try {
        while (LSEENDInput* input = session_->emitNextChunk()) {
            if (recordFrames) {
                // Drops what is left of the model's delay, at most one block at a time. With
                // convDelay 9 and chunkSize 5 the first block drops min(5, 9) = 5 frames, the
                // second min(5, 4) = 4, and the third min(5, -1), raised to 0.
                input->setWarmupFrames(std::max<std::int64_t>(0, std::min(m.chunkSize, m.convDelay - framesFedToModel_)));
                framesFedToModel_ += m.chunkSize;
            }
            const auto block = model_->predict(*input);
            predictions.insert(predictions.end(), block.begin(), block.end());
            ++blocks;
            if (progressCallback) progressCallback(blocks * blockSamples, ready * blockSamples, blocks);
        }
    } catch (...) {
        // The model state has moved past these blocks: their frames must not be lost, or
        // every later frame would land one block early.
        if (!predictions.empty()) timeline_->addPredictions(predictions, {});
        throw;
    }
    // Also reached when blocks did run but consisted wholly of warm-up, for which predict returns
    // no values.
    if (predictions.empty()) return std::nullopt;
    return timeline_->addPredictions(predictions, {});
}

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process() { return flush(true); }

std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::process(std::span<const float> samples,
                                                              std::optional<double> sourceSampleRate) {
    addAudio(samples, sourceSampleRate);
    return process();
}

// Pads with silence, runs the last blocks and then closes the timeline; closing it before the
// flush would leave out the final frames. finalized_ is set last, so it stays false if a step
// throws.
std::optional<DiarizerTimelineUpdate> LSEENDDiarizer::finalizeSession() {
    if (finalized_) return std::nullopt;
    requireSession();
    session_->drainRightContextWithSilence(true);
    auto update = flush(true);
    {
        const auto lock = timeline_->lock();
        timeline_->finalizeUnlocked(lock);
    }
    finalized_ = true;
    return update;
}

// Clears queues, model state and counters for a new stream. It dereferences session_ unchecked, so
// the caller must have tested it.
void LSEENDDiarizer::restartStream(bool keepingSpeakers) {
    session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    const auto lock = timeline_->lock();
    timeline_->resetUnlocked(lock, keepingSpeakers);
}

DiarizerTimeline& LSEENDDiarizer::processCompleteWith(const std::function<void()>& enqueue,
                                                      std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) {
    if (!session_ || !model_) throw LSEENDError::notInitialized();
    // The default is worked out before restartStream empties the timeline, so hasSegments still
    // sees the earlier content. The restart must also precede enqueue, because resetting the
    // session clears its queues.
    restartStream(keepingEnrolledSpeakers.value_or(!timeline_->hasSegments()));
    enqueue();
    // Queues the silence without a mel pass; emitNextChunk does that pass when flush asks for its
    // first block.
    if (finalizeOnCompletion) session_->drainRightContextWithSilence(false);
    flush(true, progressCallback);
    if (finalizeOnCompletion) {
        const auto lock = timeline_->lock();
        timeline_->finalizeUnlocked(lock);
        finalized_ = true;
    }
    return *timeline_;
}

DiarizerTimeline& LSEENDDiarizer::processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                                  std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                  const ProgressCallback& progressCallback) {
    // Capturing by reference is fine because enqueue is called before processCompleteWith returns.
    // Empty samples queue nothing, yet the stream is still restarted.
    return processCompleteWith([&] { addAudio(samples, sourceSampleRate); }, keepingEnrolledSpeakers,
                               finalizeOnCompletion, progressCallback);
}

DiarizerTimeline& LSEENDDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                  std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                                  const ProgressCallback& progressCallback) {
    // The lambda may use session_ directly since processCompleteWith tests it before calling
    // enqueue.
    return processCompleteWith([&] { session_->enqueueAudioFile(audioFileURL); }, keepingEnrolledSpeakers,
                               finalizeOnCompletion, progressCallback);
}

// Works without a bound model, unlike restartStream, hence the test on session_.
void LSEENDDiarizer::reset() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    timeline_->reset(false);
}

// timelineConfig_ is kept, so a later initialize still begins with the caller's settings.
void LSEENDDiarizer::cleanup() {
    if (session_) session_->reset();
    framesFedToModel_ = 0;
    finalized_ = false;
    model_.reset();
    session_.reset();
    modelFrameHz_.reset();
    numSpeakers_.reset();
    targetSampleRate_.reset();
    isAvailable_ = false;
}

std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollSpeaker(std::span<const float> audio,
                                                               std::optional<double> sourceSampleRate,
                                                               std::optional<std::string> name,
                                                               bool overwritingAssignedSpeakerName) {
    requireSession();
    const auto sessionSnapshot = session_->takeSnapshot();
    const auto timelineSnapshot = timeline_->takeSnapshot();
    const std::int64_t frames = framesFedToModel_;
    // Undoes an attempt for both refusals and exceptions. finalized_ needs no restoring because
    // the enrolment steps don't change it.
    const auto rollback = [&] {
        session_->rollback(sessionSnapshot, false);
        timeline_->rollback(timelineSnapshot, false);
        framesFedToModel_ = frames;
    };
    try {
        return enrollWithSnapshots(audio, sourceSampleRate, name, overwritingAssignedSpeakerName, rollback);
    } catch (...) {
        // A failed step must not leave the clip's frames or a half-drained queue behind.
        rollback();
        throw;
    }
}

// Runs out the earlier audio, feeds the clip, scores the resulting segments per speaker slot and
// names the best slot. Each refusal calls rollback before returning null; exceptions are left to
// enrollSpeaker, which rolls back itself.
std::shared_ptr<DiarizerSpeaker> LSEENDDiarizer::enrollWithSnapshots(std::span<const float> audio,
                                                                     std::optional<double> sourceSampleRate,
                                                                     const std::optional<std::string>& name,
                                                                     bool overwritingAssignedSpeakerName,
                                                                     const std::function<void()>& rollback) {
    if (timeline_->hasSegments()) logger_.warning("Enrolling speaker mid session. The timeline will be reset if successful.");
    // Pushes earlier audio through first, so that its blocks are not scored as part of the clip.
    session_->drainRightContextWithSilence(true);
    flush(true);

    std::set<std::int64_t> occupied;
    // With a name given, a slot counts as taken only if its speaker is named; without one, any
    // known speaker takes its slot. For a named slot 0 and an unnamed slot 1 that gives {0} and
    // {0, 1}.
    for (const auto& [index, speaker] : timeline_->speakers()) {
        if (!name || speaker->name()) occupied.insert(index);
    }
    const bool overwriteAllowed = overwritingAssignedSpeakerName || !name;

    session_->enqueueAudio(audio, sourceSampleRate, false);
    session_->drainRightContextWithSilence(true);
    const auto update = flush(false);
    // Besides refusing a clip without finalized speech, this guarantees that scores has an entry
    // when scores.begin() is read below.
    if (!update || update->finalizedSegments.empty()) {
        rollback();
        return nullptr;
    }

    std::map<std::int64_t, float> scores;
    for (const auto* segments : {&update->finalizedSegments, &update->tentativeSegments}) {
        for (const auto& segment : *segments) {
            // Weighs activity by length in frames: 0.5 over 20 frames plus 0.9 over 20 frames
            // scores 10 + 18 = 28.
            scores[segment.speakerIndex] += segment.activity * float(segment.endFrame - segment.startFrame);
        }
    }
    // Any free slot beats any occupied one; within each group the highest score wins.
    std::int64_t chosen = scores.begin()->first;
    // With slot 0 occupied and scores of 40, 5 and 12 for slots 0 to 2, slot 1 replaces 0 for
    // being free and slot 2 then beats 1 on score. The comparison is strict and the map is
    // ordered, so a tie keeps the lower index.
    for (const auto& [candidate, score] : scores) {
        const bool free = !occupied.contains(candidate);
        const bool chosenFree = !occupied.contains(chosen);
        const bool higher = score > scores[chosen];
        if ((free && (!chosenFree || higher)) || (!free && !chosenFree && higher)) chosen = candidate;
    }
    // An occupied choice means no free slot scored at all, since a free one would have won.
    if (!overwriteAllowed && occupied.contains(chosen)) {
        rollback();
        return nullptr;
    }
    auto speaker = timeline_->upsertSpeaker(name, chosen);
    if (!speaker) {
        rollback();
        return nullptr;
    }
    {
        // flush put the clip's frames on the timeline; this removes them and keeps the speaker
        // just stored.
        const auto lock = timeline_->lock();
        timeline_->resetUnlocked(lock, true);
    }
    // Makes the next flush discard convDelay frames again. Output lags input by that much, so
    // those frames still belong to the enrolment audio and its padding, not to what follows.
    framesFedToModel_ = 0;
    return speaker;
}

}  // namespace sonavel
