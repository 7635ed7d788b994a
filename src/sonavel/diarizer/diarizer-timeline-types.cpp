/*
 * Holds the data a diarization timeline is built from: frame-based segments, the speakers that own
 * them, and per-frame speaker probabilities. Times in seconds are rounded to whole frames on
 * entry, and segments then carry frame bounds. A speaker keeps a finalized and a tentative list;
 * new segments are appended to either, finalize moves the tentative ones over, and a snapshot with
 * rollback restores an earlier state. Both lists, the name and the index share one lock, which
 * each speaker method takes once, except popLastUnlocked, whose caller must already hold it.
 */
#include "sonavel/diarizer/diarizer-timeline-types.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace sonavel {

// Sigmoids pass through unchanged; any other type gives the log-odds, so 0.5 becomes 0. The clamp
// keeps the logarithm finite: a probability of 0 gives about -13.8 and 1 gives about 13.8. NaN
// fails both comparisons and comes out as NaN.
float evaluateActivity(DiarizerActivityType type, float probability) {
    if (type == DiarizerActivityType::sigmoids) return probability;
    float p = probability;
    if (p <= 0.000001f) p = 0.000001f;
    if (p > 0.999999f) p = 0.999999f;
    return std::log(p / (1.0f - p));
}

// Rounds to the nearest frame: 0.5 s at 0.08 s per frame is 6.25, hence 6. Negative times give
// negative frames.
std::int64_t framesFromSeconds(float seconds, float frameDurationSeconds) {
    const float frames = std::round(seconds / frameDurationSeconds);
    // A zero frame duration gives infinity or NaN and is refused here. The limit lies just under
    // the largest 64-bit integer, about 9.22e18, because casting a float beyond that range is
    // undefined.
    if (!std::isfinite(frames) || std::abs(frames) >= 9.2e18f) {
        throw std::invalid_argument(
            fmt::format("{} s at {} s per frame is not a whole number of frames", seconds, frameDurationSeconds));
    }
    return static_cast<std::int64_t>(frames);
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds) {
    DiarizerTimelineConfig config;
    config.numSpeakers = numSpeakers;
    config.frameDurationSeconds = frameDurationSeconds;
    return config;
}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(const InSeconds& settings) {
    DiarizerTimelineConfig config;
    config.numSpeakers = settings.numSpeakers.value_or(1);
    // Assigned ahead of the setters that take seconds, so that any conversion in them sees the
    // final frame duration.
    config.frameDurationSeconds = settings.frameDurationSeconds.value_or(0.08f);
    config.onsetThreshold = settings.onsetThreshold;
    config.offsetThreshold = settings.offsetThreshold;
    config.setOnsetPadSeconds(settings.onsetPadSeconds);
    config.setOffsetPadSeconds(settings.offsetPadSeconds);
    config.setMinDurationOn(settings.minDurationOn);
    config.setMinDurationOff(settings.minDurationOff);
    config.activityType = settings.activityType;
    config.maxStoredFrames = settings.maxStoredFrames;
    config.storeSegments = settings.storeSegments;
    return config;
}

// Each construction draws a fresh random id, so two segments with equal bounds still differ by id.
// The bounds are stored as given, without an order check.
DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                                 bool finalized, float frameDurationSeconds, float activity)
    : id(platform::Uuid::random()),
      speakerIndex(speakerIndex),
      startFrame(startFrame),
      endFrame(endFrame),
      isFinalized(finalized),
      frameDurationSeconds(frameDurationSeconds),
      activity(activity) {}

// Start and end are rounded separately: 0.1 s to 0.5 s at 0.08 s per frame becomes frames 1 to 6.
// Throws std::invalid_argument when either cannot be converted.
DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    return {speakerIndex, framesFromSeconds(startTime, frameDurationSeconds),
            framesFromSeconds(endTime, frameDurationSeconds), finalized, frameDurationSeconds, activity};
}

// Merges the other segment into this one, which keeps its own id, speaker and finalized flag. Any
// gap between the two is covered as well: 0-10 and 20-50 become 0-50.
void DiarizerSegment::absorb(const DiarizerSegment& other) {
    const auto a = float(length()), b = float(other.length());
    // The mean is weighted by the lengths read before the bounds widen: 10 frames at 0.6 and 30 at
    // 0.8 give 0.75. Two empty segments would divide by zero, so they get 0.
    activity = a + b > 0 ? (activity * a + other.activity * b) / (a + b) : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

// Orders by start, then end, then speaker. The id and activity play no part, so segments equal in
// all three fields are equivalent to a sort.
bool DiarizerSegment::operator<(const DiarizerSegment& other) const {
    if (startFrame != other.startFrame) return startFrame < other.startFrame;
    if (endFrame != other.endFrame) return endFrame < other.endFrame;
    return speakerIndex < other.speakerIndex;
}

DiarizerSpeaker::DiarizerSpeaker(platform::Uuid id, std::int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

// A snapshot carries no id, so the restored speaker gets a new one; use rollback to keep the
// identity.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(platform::Uuid::random()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

namespace {

float durationOf(const std::vector<DiarizerSegment>& segments) {
    float total = 0;
    for (const auto& segment : segments) total += segment.duration();
    return total;
}

std::int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
    std::int64_t total = 0;
    for (const auto& segment : segments) total += segment.length();
    return total;
}

// The caller must hold the speaker's lock. The element is copied out before removal, since
// pop_back ends its lifetime.
std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
    if (segments.empty()) return std::nullopt;
    DiarizerSegment last = segments.back();
    segments.pop_back();
    return last;
}

}  // namespace

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard guard(lock_);
    return name_;
}

std::int64_t DiarizerSpeaker::index() const {
    std::lock_guard guard(lock_);
    return index_;
}

// Reads the fields directly, because name() and index() would take the lock a second time.
std::string DiarizerSpeaker::description() const {
    std::lock_guard guard(lock_);
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

// Returns a copy made under the lock, so later changes to the speaker do not reach it.
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard guard(lock_);
    return finalized_;
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard guard(lock_);
    return tentative_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    finalized_ = std::move(segments);
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard guard(lock_);
    tentative_ = std::move(segments);
}

bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard guard(lock_);
    return !finalized_.empty() || !tentative_.empty();
}

std::size_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard guard(lock_);
    return finalized_.size() + tentative_.size();
}

std::size_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard guard(lock_);
    return finalized_.size();
}

std::size_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard guard(lock_);
    return tentative_.size();
}

// A tentative segment wins over any finalized one, and last means last in the list, not latest in
// time.
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard guard(lock_);
    if (!tentative_.empty()) return tentative_.back();
    if (!finalized_.empty()) return finalized_.back();
    return std::nullopt;
}

// Both sums run under one lock. Adding the results of the two separate getters could count a
// segment twice if finalize ran between them.
float DiarizerSpeaker::speechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(finalized_) + durationOf(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(tentative_);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalized_) + framesOf(tentative_);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalized_);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(tentative_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}

// Changes the speaker's own index only; segments already stored keep theirs.
void DiarizerSpeaker::reassign(std::int64_t slot) {
    std::lock_guard guard(lock_);
    index_ = slot;
}

// Tentative segments go behind the finalized ones in their existing order, without sorting or
// merging: 3 and 2 become 5 and 0.
void DiarizerSpeaker::finalize() {
    std::lock_guard guard(lock_);
    finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
    tentative_.clear();
}

// Empties both lists but keeps the id, name and index.
void DiarizerSpeaker::reset() {
    std::lock_guard guard(lock_);
    finalized_.clear();
    tentative_.clear();
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return {name_, index_, finalized_, tentative_};
}

// The id stays as it is. With keepingName, a rename made after the snapshot survives the rollback.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    std::lock_guard guard(lock_);
    index_ = snapshot.index;
    finalized_ = snapshot.finalizedSegments;
    tentative_ = snapshot.tentativeSegments;
    if (!keepingName) name_ = snapshot.name;
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard guard(lock_);
    tentative_.clear();
    // clear() leaves the capacity for reuse; shrink_to_fit is only a request to release it.
    if (!keepingCapacity) tentative_.shrink_to_fit();
}

// The caller picks the list here and in appendTentative; only append goes by the segment's own
// flag.
void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    finalized_.push_back(segment);
}

void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    tentative_.push_back(segment);
}

void DiarizerSpeaker::append(const DiarizerSegment& segment) {
    std::lock_guard guard(lock_);
    (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::lock_guard guard(lock_);
    return popBack(finalized_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::lock_guard guard(lock_);
    return popBack(tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard guard(lock_);
    return popBack(fromFinalized ? finalized_ : tentative_);
}

// Call with the lock held. Finalized segments are touched only once no tentative ones remain.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastUnlocked() {
    if (!tentative_.empty()) return popBack(tentative_);
    return popBack(finalized_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard guard(lock_);
    return popLastUnlocked();
}

// The predicate runs under the lock, so it must not call this speaker's methods. The list is
// chosen in the same order as in popLastUnlocked, so the segment tested is the one removed.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate) {
    std::lock_guard guard(lock_);
    const auto* list = !tentative_.empty() ? &tentative_ : !finalized_.empty() ? &finalized_ : nullptr;
    if (!list || !predicate(list->back())) return std::nullopt;
    return popLastUnlocked();
}

namespace {

void checkQuery(std::int64_t speaker, std::int64_t frame) {
    if (speaker < 0 || frame < 0) {
        throw std::invalid_argument(fmt::format("probability of speaker {} at frame {}", speaker, frame));
    }
}

// Predictions lie frame by frame: with 4 speakers, speaker 1 at frame 2 is element 9. Without the
// speaker check, speaker 4 at frame 2 would read element 12, which is speaker 0 of frame 3.
// Positions past the end read as 0.
float element(const std::vector<float>& predictions, std::int64_t speaker, std::int64_t frame, std::int64_t frames,
              std::int64_t numSpeakers) {
    if (frame >= frames || speaker >= numSpeakers) return 0;
    const auto index = std::size_t(frame * numSpeakers + speaker);
    return index < predictions.size() ? predictions[index] : 0.0f;
}

}  // namespace

// Negative arguments throw, while a frame or speaker beyond the range gives 0. numSpeakers must
// match the layout of the predictions, or the wrong element is read.
float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
    checkQuery(speaker, frame);
    return element(finalizedPredictions, speaker, frame, finalizedFrameCount, numSpeakers);
}

// Frames count from 0 at the first tentative frame, not from the start of the finalized block.
float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame,
                                                std::int64_t numSpeakers) const {
    checkQuery(speaker, frame);
    return element(tentativePredictions, speaker, frame, tentativeFrameCount, numSpeakers);
}

// Builds the message once from the values given, without checking them; any case other than the
// finalized one is worded as tentative.
DiarizerTimelineError::DiarizerTimelineError(Case errorCase, std::int64_t length, std::int64_t speakerCount)
    : case_(errorCase), length_(length), speakerCount_(speakerCount) {
    const char* kind = errorCase == Case::misalignedFinalizedPredictions ? "finalized" : "tentative";
    description_ = fmt::format("The number of {} predictions ({}) isn't a multiple of the speaker count ({}).", kind,
                               length, speakerCount);
}

}  // namespace sonavel
