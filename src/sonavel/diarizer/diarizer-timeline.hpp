#pragma once
// The shared output of the end-to-end diarizers: it stores per-frame speaker probabilities
// chunk by chunk (finalized frames for good, tentative ones until the next chunk), turns
// them into speaker segments with a hysteresis detector (two thresholds, pads, a minimum run
// and a joinable gap) and keeps per-slot speakers holding both kinds of segment.
//
// Frame numbers are absolute since the last reset. One lock serialises every operation;
// a speaker's lock is only ever taken while the timeline's is held. A diarizer that must do
// several steps atomically takes lock() and calls the Unlocked forms with it.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sonavel/diarizer/diarizer-timeline-types.hpp"

namespace sonavel {

class DiarizerTimeline {
public:
    // The per-slot state of the segment detector, carried from finalized frames only.
    struct SegmentScratch {
        static constexpr std::int64_t noFrame = std::numeric_limits<std::int64_t>::min();
        bool speaking = false;  // a run is open
        bool hasSegment = false;  // a closed, accepted stretch waits for a later run to join it
        std::int64_t startFrame = noFrame;  // padded bounds of the pending segment
        std::int64_t endFrame = noFrame;
        float activitySum = 0;
        std::int64_t activeFrameCount = 0;
        std::int64_t unmergedStartFrame = noFrame;  // padded start of the current or last run
        float unmergedActivitySum = 0;
        std::int64_t unmergedActiveFrameCount = 0;
        bool operator==(const SegmentScratch&) const = default;
    };

    struct Snapshot {
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches;
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    // Names which speakers a caller keeps on a reset; the timeline itself takes a flag or predicate.
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    // Proof that the caller holds the timeline's lock.
    class Lock {
    public:
        explicit Lock(std::mutex& mutex) : guard_(mutex) {}

    private:
        std::unique_lock<std::mutex> guard_;
    };

    // Throw std::invalid_argument for fewer than one speaker or a negative maxStoredFrames.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // From whole prediction lists; throws DiarizerTimelineError for a misaligned list.
    DiarizerTimeline(std::span<const float> finalizedPredictions, std::span<const float> tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(std::span<const float> allPredictions, DiarizerTimelineConfig config, bool isComplete)
        : DiarizerTimeline(allPredictions, {}, std::move(config), isComplete) {}
    // Throws std::invalid_argument for a snapshot of another speaker count.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot) : DiarizerTimeline(snapshot.snapshot, snapshot.config) {}
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const { return config_; }
    std::int64_t speakerCapacity() const { return config_.numSpeakers; }

    Lock lock() const { return Lock(mutex_); }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;
    // The timeline's own speaker objects, by slot.
    std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>> speakers() const;
    bool hasSegments() const;

    // Throw DiarizerTimelineError for a misaligned list and std::invalid_argument for a chunk
    // whose finalizedFrameCount is not its list's frame count; nothing changes then.
    DiarizerTimelineUpdate addPredictions(std::span<const float> finalizedPredictions,
                                          std::span<const float> tentativePredictions);
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    DiarizerTimelineUpdate addChunkUnlocked(const Lock&, const DiarizerChunkResult& chunk);

    // The tentative frames and segments become finalized.
    void finalize();
    void finalizeUnlocked(const Lock&);
    void reset(bool keepingSpeakers);
    void resetUnlocked(const Lock&, bool keepingSpeakers);
    // The predicate sees each speaker with its segments still in place.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
    DiarizerTimelineUpdate rebuild(std::span<const float> finalizedPredictions,
                                   std::span<const float> tentativePredictions, bool keepingSpeakers, bool isComplete);

    Snapshot takeSnapshot() const;
    // Throws std::invalid_argument for a snapshot of another speaker count.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);

    // An absent slot takes the lowest free one; none for a slot out of range or no free slot.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                   std::optional<std::int64_t> atIndex = std::nullopt);
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<std::int64_t> atIndex, bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment);

    // NaN outside the stored window or past the last slot. Throw std::invalid_argument for a negative speaker.
    float probability(std::int64_t speaker, std::int64_t frame) const;
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

    // For tests: the detector state of every slot.
    std::vector<SegmentScratch> scratches() const;

private:
    void verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const;
    void checkSnapshot(const Snapshot& snapshot) const;
    void trimPredictions();
    void clearState();
    void updateSegments(std::span<const float> predictions, bool finalizedPass, bool trailing,
                        std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut);
    void emit(std::int64_t slot, std::int64_t start, std::int64_t end, float sum, std::int64_t count, bool finalizedPass,
              std::vector<DiarizerSegment>& out);
    std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> atIndex) const;

    mutable std::mutex mutex_;
    const DiarizerTimelineConfig config_;
    std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>> speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace sonavel
