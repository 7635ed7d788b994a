/*
 * Turns per-frame speaker probabilities, arriving in chunks, into speech segments for each speaker
 * slot. A chunk's finalized values run through the detector first and leave their state in
 * scratches_; the frame cursor then advances, and the tentative values run on copies of that
 * state, so the next chunk can replace them. Segments leave through emit, which adds them to the
 * returned update and, when storing is on, to the slot's speaker. Stored predictions may be
 * trimmed to a window while the cursor still counts the dropped frames, so lookups work back from
 * the cursor. The mutex is not recursive, so private helpers leave locking to their callers.
 */
#include "sonavel/diarizer/diarizer-timeline.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace sonavel {

namespace {

const DiarizerTimelineConfig& validated(const DiarizerTimelineConfig& config) {
    if (config.numSpeakers < 1) {
        throw std::invalid_argument(fmt::format("a timeline of {} speakers", config.numSpeakers));
    }
    if (config.maxStoredFrames && *config.maxStoredFrames < 0) {
        throw std::invalid_argument(fmt::format("a timeline keeping {} frames", *config.maxStoredFrames));
    }
    return config;
}

constexpr float quietNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// config_ is declared before scratches_, so validated() has rejected a count below 1 before the
// count is converted to an unsigned size here.
DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(validated(config)), scratches_(std::size_t(config_.numSpeakers)) {}

DiarizerTimeline::DiarizerTimeline(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    // The delegated constructor has finished, so the members rebuild() locks and fills already
    // exist.
    rebuild(finalizedPredictions, tentativePredictions, false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    checkSnapshot(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // With storeSegments off the snapshot's speakers are dropped; predictions, cursor and detector
    // state are still taken over.
    if (config_.storeSegments) {
        for (const auto& [slot, speaker] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
    }
}

// The detector indexes scratches_ by slot and the lookups assume whole frames, so the scratch
// count must equal the speaker count and both lists must divide by it.
void DiarizerTimeline::checkSnapshot(const Snapshot& snapshot) const {
    const auto n = std::size_t(config_.numSpeakers);
    if (snapshot.scratches.size() != n || snapshot.finalizedPredictions.size() % n != 0 ||
        snapshot.tentativePredictions.size() % n != 0) {
        throw std::invalid_argument(fmt::format("a snapshot of {} slots for a timeline of {} speakers",
                                                snapshot.scratches.size(), config_.numSpeakers));
    }
    for (const auto& [slot, speaker] : snapshot.speakers) {
        if (slot < 0 || slot >= config_.numSpeakers) {
            throw std::invalid_argument(fmt::format("a snapshot speaker in slot {} of {}", slot, config_.numSpeakers));
        }
    }
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(mutex_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(mutex_);
    return tentativePredictions_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(mutex_);
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(mutex_);
    // The division is exact, because lists that are not whole frames are rejected before they are
    // stored.
    return std::int64_t(tentativePredictions_.size()) / config_.numSpeakers;
}

std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(mutex_);
    return finalizedCursorFrame_ + std::int64_t(tentativePredictions_.size()) / config_.numSpeakers;
}

// The durations read config_ without the lock because it is const; the frame getters they call
// take the lock themselves.
float DiarizerTimeline::finalizedDuration() const { return config_.frameDurationSeconds * float(numFinalizedFrames()); }
float DiarizerTimeline::tentativeDuration() const { return config_.frameDurationSeconds * float(numTentativeFrames()); }
float DiarizerTimeline::duration() const { return config_.frameDurationSeconds * float(numFrames()); }

// The map is a copy, but its pointers lead to the live speakers, so later chunks show through them
// while newly added slots do not.
std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>> DiarizerTimeline::speakers() const {
    std::lock_guard guard(mutex_);
    return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(mutex_);
    for (const auto& [slot, speaker] : speakers_) {
        if (speaker->hasSegments()) return true;
    }
    return false;
}

std::vector<DiarizerTimeline::SegmentScratch> DiarizerTimeline::scratches() const {
    std::lock_guard guard(mutex_);
    return scratches_;
}

void DiarizerTimeline::verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const {
    const auto n = std::size_t(config_.numSpeakers);
    using Case = DiarizerTimelineError::Case;
    if (finalized % n != 0) throw DiarizerTimelineError(Case::misalignedFinalizedPredictions, std::int64_t(finalized), config_.numSpeakers);
    if (tentative % n != 0) throw DiarizerTimelineError(Case::misalignedTentativePredictions, std::int64_t(tentative), config_.numSpeakers);
}

// Drops the oldest frames and leaves the cursor alone. The limit is a multiple of the speaker
// count, so the list still starts on a frame boundary: with 2 speakers and 2 kept frames the limit
// is 4, and a list of 10 values loses its first 6.
void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    const auto limit = std::size_t(*config_.maxStoredFrames) * std::size_t(config_.numSpeakers);
    if (finalizedPredictions_.size() > limit) {
        finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                    finalizedPredictions_.end() - std::ptrdiff_t(limit));
    }
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::span<const float> finalized,
                                                        std::span<const float> tentative) {
    // The lock is held from reading the cursor until the chunk is added, so no other chunk can
    // move the cursor in between.
    const Lock held(mutex_);
    const auto n = std::size_t(config_.numSpeakers);
    DiarizerChunkResult chunk{finalizedCursorFrame_, {finalized.begin(), finalized.end()},
                              std::int64_t(finalized.size() / n), {tentative.begin(), tentative.end()},
                              std::int64_t(tentative.size() / n)};
    return addChunkUnlocked(held, chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    const Lock held(mutex_);
    return addChunkUnlocked(held, chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(const Lock&, const DiarizerChunkResult& chunk) {
    verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    const auto frames = std::int64_t(chunk.finalizedPredictions.size()) / config_.numSpeakers;
    if (chunk.finalizedFrameCount != frames) {
        throw std::invalid_argument(fmt::format("a chunk of {} finalized frames claims {}", frames, chunk.finalizedFrameCount));
    }
    // An unset maxStoredFrames also compares unequal to 0, so only an explicit 0 skips the
    // storing.
    if (config_.maxStoredFrames != 0) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    tentativePredictions_ = chunk.tentativePredictions;
    // These segments came from the previous tentative frames, which this chunk replaces; the
    // trailing pass below builds them anew.
    for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);
    DiarizerTimelineUpdate update{{}, {}, chunk};
    updateSegments(chunk.finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
    // The detector numbers frames from the cursor, so it must move between the passes: at cursor
    // 100 with 10 finalized frames, the first tentative frame is 110.
    finalizedCursorFrame_ += chunk.finalizedFrameCount;
    // Runs even without tentative frames, so that a segment still open or waiting after the
    // finalized frames is reported as tentative.
    updateSegments(chunk.tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
    return update;
}

void DiarizerTimeline::finalize() {
    const Lock held(mutex_);
    finalizeUnlocked(held);
}

void DiarizerTimeline::finalizeUnlocked(const Lock&) {
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(), tentativePredictions_.end());
    // Counts the frames from the tentative list, so this must come before the list is cleared.
    finalizedCursorFrame_ += std::int64_t(tentativePredictions_.size()) / config_.numSpeakers;
    tentativePredictions_.clear();
    for (const auto& [slot, speaker] : speakers_) speaker->finalize();
    // Trimming after the append also empties the list when the window is 0 frames.
    trimPredictions();
}

// Frame numbering restarts at 0, so the detector state, which holds absolute frames, has to go
// with it. Speakers are left to the caller.
void DiarizerTimeline::clearState() {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    scratches_.assign(std::size_t(config_.numSpeakers), SegmentScratch{});
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    const Lock held(mutex_);
    resetUnlocked(held, keepingSpeakers);
}

void DiarizerTimeline::resetUnlocked(const Lock&, bool keepingSpeakers) {
    clearState();
    if (!keepingSpeakers) {
        // Only the map lets go of the speakers; one that a caller still holds stays alive with its
        // contents untouched.
        speakers_.clear();
        return;
    }
    for (const auto& [slot, speaker] : speakers_) speaker->reset();
}

// The predicate runs while mutex_ is held, so it must not call the timeline's locking methods. It
// can read the speaker it is given, whose own lock is free.
void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate) {
    const Lock held(mutex_);
    clearState();
    std::erase_if(speakers_, [&](const auto& entry) { return !predicate(*entry.second); });
    for (const auto& [slot, speaker] : speakers_) speaker->reset();
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(std::span<const float> finalized, std::span<const float> tentative,
                                                 bool keepingSpeakers, bool isComplete) {
    const Lock held(mutex_);
    // Checked before the reset, so a misaligned list throws with the old contents intact.
    verifyPredictionCounts(finalized.size(), tentative.size());
    resetUnlocked(held, keepingSpeakers);
    finalizedPredictions_.assign(finalized.begin(), finalized.end());
    tentativePredictions_.assign(tentative.begin(), tentative.end());
    const auto n = std::size_t(config_.numSpeakers);
    // Copies the full lists before any trimming, so the update carries every frame passed in even
    // when the timeline keeps fewer.
    DiarizerTimelineUpdate update{{}, {}, {0, finalizedPredictions_, std::int64_t(finalized.size() / n),
                                           tentativePredictions_, std::int64_t(tentative.size() / n)}};
    updateSegments(finalized, true, false, update.finalizedSegments, update.tentativeSegments);
    finalizedCursorFrame_ = std::int64_t(finalized.size() / n);
    updateSegments(tentative, false, true, update.finalizedSegments, update.tentativeSegments);
    // The update is already filled here: segments from the tentative pass stay in its tentative
    // list although the speakers now hold them as finalized.
    if (isComplete) {
        finalizeUnlocked(held);
    } else {
        trimPredictions();
    }
    return update;
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(mutex_);
    Snapshot snapshot;
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers[slot] = speaker->takeSnapshot();
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard guard(mutex_);
    // Comes before the first assignment, so a snapshot that does not fit leaves the timeline
    // unchanged.
    checkSnapshot(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    // Speakers are rolled back in place, so pointers held by callers stay valid; a saved slot that
    // has no speaker now is not given one.
    for (const auto& [slot, saved] : snapshot.speakers) {
        if (const auto current = speakers_.find(slot); current != speakers_.end()) {
            current->second->rollback(saved, keepingSpeakers);
        }
    }
    if (!keepingSpeakers) {
        std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
    }
}

// A requested slot is returned even when occupied; only the search looks for a free one. With
// slots 0 and 2 of 4 taken, the search gives 1.
std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> atIndex) const {
    if (atIndex) {
        if (*atIndex < 0 || *atIndex >= config_.numSpeakers) return std::nullopt;
        return atIndex;
    }
    for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
        if (!speakers_.contains(slot)) return slot;
    }
    return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<std::int64_t> atIndex) {
    std::lock_guard guard(mutex_);
    const auto slot = chooseSlot(atIndex);
    if (!slot) return nullptr;
    // Reached only for a requested slot, since the search returns free ones. The speaker object
    // and its segments stay.
    if (const auto held = speakers_.find(*slot); held != speakers_.end()) {
        held->second->rename(std::move(name));
        return held->second;
    }
    auto speaker = std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), *slot, std::move(name));
    speakers_[*slot] = speaker;
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<std::int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    std::lock_guard guard(mutex_);
    const auto slot = chooseSlot(atIndex);
    if (!slot || !speaker) return nullptr;
    auto& scratch = scratches_[std::size_t(*slot)];
    if (transferCurrentSegment) {
        const auto held = speakers_.find(*slot);
        // scratch.speaking means a run was open at the end of the finalized frames. Comparing the
        // pointers keeps a speaker from handing a segment to itself.
        if (scratch.speaking && held != speakers_.end() && held->second != speaker) {
            const std::int64_t openStart = scratch.startFrame;
            // Segments of earlier stretches start before the open one, so the start test leaves
            // them with the old speaker. At most one segment moves, the last.
            if (auto moved = held->second->popLastIf([&](const DiarizerSegment& s) { return s.startFrame >= openStart; })) {
                speaker->append(*moved);
            }
        }
    } else {
        // Forgets the open or waiting stretch, so frames heard so far cannot end up in a segment
        // of the new speaker; if the slot is still above onset, a new run starts at the next
        // finalized frame.
        scratch = SegmentScratch{};
    }
    speaker->reassign(*slot);
    speakers_[*slot] = speaker;
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment) {
    std::lock_guard guard(mutex_);
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    // Happens even if the slot has no speaker. Without it a run in progress carries on, and emit
    // creates a fresh speaker for the slot when it is reported.
    if (clearCurrentSegment) scratches_[std::size_t(atIndex)] = SegmentScratch{};
    const auto held = speakers_.find(atIndex);
    if (held == speakers_.end()) return nullptr;
    auto speaker = held->second;
    speakers_.erase(held);
    return speaker;
}

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    if (speaker < 0) throw std::invalid_argument(fmt::format("probability of speaker {}", speaker));
    std::lock_guard guard(mutex_);
    const std::int64_t n = config_.numSpeakers;
    const auto stored = std::int64_t(finalizedPredictions_.size());
    // The stored window ends at the cursor, so the index counts back from the end. With 2
    // speakers, cursor 10 and 6 stored values (frames 7 to 9), frame 8 gives -4 + 6 = 2, and frame
    // 6 gives -2, outside the window.
    const std::int64_t i = (frame - finalizedCursorFrame_) * n + stored;
    if (i < 0 || i >= stored || speaker >= n) return quietNaN;
    return finalizedPredictions_[std::size_t(i + speaker)];
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    if (speaker < 0) throw std::invalid_argument(fmt::format("probability of speaker {}", speaker));
    std::lock_guard guard(mutex_);
    const std::int64_t n = config_.numSpeakers;
    // Tentative frames begin at the cursor, so with 2 speakers and cursor 10, frame 11 starts at
    // index 2.
    const std::int64_t j = (frame - finalizedCursorFrame_) * n;
    if (j < 0 || j >= std::int64_t(tentativePredictions_.size()) || speaker >= n) return quietNaN;
    return tentativePredictions_[std::size_t(j + speaker)];
}

// Builds one segment, with the mean activity of its speech frames, or 0 when there are none. A
// slot without a speaker gets one here on its first stored segment; the caller's list receives the
// segment whether or not it is stored.
void DiarizerTimeline::emit(std::int64_t slot, std::int64_t start, std::int64_t end, float sum, std::int64_t count,
                            bool finalizedPass, std::vector<DiarizerSegment>& out) {
    const float activity = count >= 1 ? sum / float(count) : 0.0f;
    DiarizerSegment segment(slot, start, end, finalizedPass, config_.frameDurationSeconds, activity);
    if (config_.storeSegments) {
        auto& speaker = speakers_[slot];
        if (!speaker) speaker = std::make_shared<DiarizerSpeaker>(platform::Uuid::random(), slot);
        if (finalizedPass) {
            speaker->appendFinalized(segment);
        } else {
            speaker->appendTentative(segment);
        }
    }
    out.push_back(std::move(segment));
}

// Runs the two-threshold detector over each slot. At most one of speaking and hasSegment is set:
// closing a run may set hasSegment, opening one clears it. The unmerged fields describe the
// current run, the others the stretch it may join, so a run that proves too short can be dropped
// without trace. A NaN probability fails both threshold tests and so counts as silence.
void DiarizerTimeline::updateSegments(std::span<const float> predictions, bool finalizedPass, bool trailing,
                                      std::vector<DiarizerSegment>& finalizedOut,
                                      std::vector<DiarizerSegment>& tentativeOut) {
    if (predictions.empty() && !trailing) return;
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t first = finalizedCursorFrame_;
    const std::int64_t frames = std::int64_t(predictions.size()) / n;
    const std::int64_t end = first + frames;
    const std::int64_t pad = config_.onsetPadFrames + config_.offsetPadFrames;
    // Run bounds are compared with their pads included, so the pads are added to the minimum too.
    // With pads 1 and 2 and minFramesOn 3, speech in frames 10 to 12 spans [9, 15), and 15 >= 9 +
    // 6 just passes.
    const std::int64_t minRun = pad + config_.minFramesOn;
    // The next chunk can open a run at frame end at the earliest, padded back by onsetPadFrames. A
    // stretch that ends before this limit is too far away to be joined by it. With end 100, pads 1
    // and 2 and minFramesOff 5 the limit is 92: a stretch ending at 91 reaches only 96, short of
    // 99.
    const std::int64_t limit = finalizedPass ? end - config_.minFramesOff - pad : SegmentScratch::noFrame;
    auto& out = finalizedPass ? finalizedOut : tentativeOut;

    for (std::int64_t slot = 0; slot < n; ++slot) {
        // A copy, written back only by the finalized pass; the tentative pass throws its changes
        // away.
        SegmentScratch st = scratches_[std::size_t(slot)];
        for (std::int64_t i = 0; i < frames; ++i) {
            const std::int64_t frame = first + i;
            const float p = predictions[std::size_t(i * n + slot)];
            if (st.speaking) {
                if (p >= config_.offsetThreshold) {
                    st.unmergedActivitySum += evaluateActivity(config_.activityType, p);
                    st.unmergedActiveFrameCount += 1;
                    continue;
                }
                // frame is the first silent one, so this is an exclusive end.
                const std::int64_t runEnd = frame + config_.offsetPadFrames;
                // The run's sums join the stretch only when it is long enough on its own, so a
                // dropped run does not alter the mean activity.
                if (runEnd >= st.unmergedStartFrame + minRun) {
                    st.activeFrameCount += st.unmergedActiveFrameCount;
                    st.activitySum += st.unmergedActivitySum;
                    st.endFrame = runEnd;
                    st.hasSegment = true;
                } else {
                    // A dropped run leaves a pending segment it reopened as it was.
                    st.hasSegment = st.endFrame >= st.startFrame + minRun;
                }
                st.speaking = false;
            } else if (p > config_.onsetThreshold) {
                const std::int64_t runStart = frame - config_.onsetPadFrames;
                st.unmergedStartFrame = runStart;
                st.unmergedActivitySum = evaluateActivity(config_.activityType, p);
                st.unmergedActiveFrameCount = 1;
                // Joining keeps startFrame and the sums, and the gap adds no speech frames. With a
                // stretch ending at 20, minFramesOff 3 and onset pad 1, speech at frame 24 starts
                // at 23 and joins; at frame 25 it starts at 24, and the old stretch is emitted.
                if (st.hasSegment && st.endFrame + config_.minFramesOff >= runStart) {
                    st.hasSegment = false;
                } else if (st.hasSegment) {
                    emit(slot, st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount, finalizedPass, out);
                    st.startFrame = runStart;
                    st.activitySum = 0;
                    st.activeFrameCount = 0;
                    st.hasSegment = false;
                } else {
                    // The sums are already 0 here: they are cleared whenever a stretch is emitted
                    // from the carried state, and a dropped run never adds to them.
                    st.startFrame = runStart;
                }
                st.speaking = true;
            }
        }
        if (finalizedPass) {
            // Once no later run can join it, the stretch becomes final; otherwise it waits in the
            // scratch for the next chunk and the trailing pass shows it as tentative.
            if (st.hasSegment && st.endFrame < limit) {
                emit(slot, st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount, true, out);
                st.hasSegment = false;
                st.activitySum = 0;
                st.activeFrameCount = 0;
            }
            scratches_[std::size_t(slot)] = st;
            continue;
        }
        if (!trailing) continue;
        if (st.speaking) {
            // The open run is treated as if it ended with the last known frame.
            const std::int64_t tail = end + config_.offsetPadFrames;
            if (tail >= st.startFrame + minRun) {
                // This fails only for a run that joined an earlier stretch and is still too short,
                // so the earlier bounds are reported. With no pads, minFramesOn 3, a stretch [0,
                // 10) and a joined run from 12, end 13 gives [0, 10) and end 15 gives [0, 15).
                if (tail >= st.unmergedStartFrame + minRun) {
                    emit(slot, st.startFrame, tail, st.activitySum + st.unmergedActivitySum,
                         st.activeFrameCount + st.unmergedActiveFrameCount, false, out);
                } else {
                    emit(slot, st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount, false, out);
                }
            }
        } else if (st.hasSegment) {
            emit(slot, st.startFrame, st.endFrame, st.activitySum, st.activeFrameCount, false, out);
        }
    }
}

}  // namespace sonavel
