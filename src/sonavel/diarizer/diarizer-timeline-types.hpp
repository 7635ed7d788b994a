#pragma once
// The records of the diarizer timeline: its configuration, speaker segments over absolute
// frames, the shared per-slot speakers, chunks of frame-major speaker probabilities (frame f,
// slot s at f × numSpeakers + s) and the timeline's errors.

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/random/uuid.hpp"

namespace sonavel {

enum class DiarizerActivityType { sigmoids, logits };

// The activity one frame of probability p contributes: p itself, or its logit with p
// clamped to [1e-6, 0.999999].
float evaluateActivity(DiarizerActivityType type, float probability);

// Seconds to whole frames, rounded half away from zero. Throws std::invalid_argument when
// the quotient is not finite or does not fit 64 bits.
std::int64_t framesFromSeconds(float seconds, float frameDurationSeconds);

struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 1;  // speaker slots, probabilities per frame; at least 1
    float frameDurationSeconds = 0.08f;  // seconds per frame
    float onsetThreshold = 0.5f;  // a silent slot starts speaking strictly above this
    float offsetThreshold = 0.5f;  // a speaking slot keeps speaking at or above this
    std::int64_t onsetPadFrames = 0;  // frames added before a speech run
    std::int64_t offsetPadFrames = 0;  // frames added after a speech run
    std::int64_t minFramesOn = 0;  // shortest speech run that survives
    std::int64_t minFramesOff = 0;  // widest gap between padded runs that still joins them
    std::optional<std::int64_t> maxStoredFrames;  // finalized frames kept; none keeps all, 0 keeps none
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;  // whether segments are also kept in per-slot speakers

    static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds);
    static DiarizerTimelineConfig sortformerDefault() { return defaultConfig(4, 0.08f); }

    struct InSeconds {
        std::optional<std::int64_t> numSpeakers = std::nullopt;  // else 1
        std::optional<float> frameDurationSeconds = std::nullopt;  // else 0.08
        float onsetThreshold = 0.5f;
        float offsetThreshold = 0.5f;
        float onsetPadSeconds = 0;
        float offsetPadSeconds = 0;
        float minDurationOn = 0;
        float minDurationOff = 0;
        DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
        std::optional<std::int64_t> maxStoredFrames = std::nullopt;
        bool storeSegments = true;
    };
    // The durations become frame counts, rounded half away from zero.
    static DiarizerTimelineConfig fromSeconds(const InSeconds& settings);

    float onsetPadSeconds() const { return frameDurationSeconds * float(onsetPadFrames); }
    float offsetPadSeconds() const { return frameDurationSeconds * float(offsetPadFrames); }
    float minDurationOn() const { return frameDurationSeconds * float(minFramesOn); }
    float minDurationOff() const { return frameDurationSeconds * float(minFramesOff); }
    void setOnsetPadSeconds(float seconds) { onsetPadFrames = framesFromSeconds(seconds, frameDurationSeconds); }
    void setOffsetPadSeconds(float seconds) { offsetPadFrames = framesFromSeconds(seconds, frameDurationSeconds); }
    void setMinDurationOn(float seconds) { minFramesOn = framesFromSeconds(seconds, frameDurationSeconds); }
    void setMinDurationOff(float seconds) { minFramesOff = framesFromSeconds(seconds, frameDurationSeconds); }

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

// One slot's speech over the half-open absolute frames [startFrame, endFrame).
class DiarizerSegment {
public:
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0);
    // Times in seconds, rounded to frames half away from zero.
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    platform::Uuid id;
    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    bool isFinalized;
    float frameDurationSeconds;
    float activity;  // mean per-frame activity over the speech frames

    float startTime() const { return frameDurationSeconds * float(startFrame); }
    float endTime() const { return frameDurationSeconds * float(endFrame); }
    std::int64_t length() const { return endFrame - startFrame; }
    float duration() const { return frameDurationSeconds * float(endFrame - startFrame); }
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Touching segments overlap.
    bool overlaps(const DiarizerSegment& other) const {
        return endFrame >= other.startFrame && other.endFrame >= startFrame;
    }
    // Widens this segment over the other, weighting the activities by length.
    void absorb(const DiarizerSegment& other);
    void extendEnd(std::int64_t frame) { endFrame = std::max(endFrame, frame); }
    void extendStart(std::int64_t frame) { startFrame = std::min(startFrame, frame); }

    // By bounds and slot alone.
    bool operator==(const DiarizerSegment& other) const {
        return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
    }
    bool operator<(const DiarizerSegment& other) const;
};

// One speaker slot's segments, shared between the timeline and its callers. Every operation
// takes the speaker's own lock; the timeline takes it only while holding its own.
class DiarizerSpeaker {
public:
    struct Snapshot {
        std::optional<std::string> name;
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments;
        std::vector<DiarizerSegment> tentativeSegments;
    };

    DiarizerSpeaker(platform::Uuid id, std::int64_t index, std::optional<std::string> name = std::nullopt);
    // A new id; the rest from the snapshot.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const platform::Uuid& id() const { return id_; }
    std::optional<std::string> name() const;
    std::int64_t index() const;
    // The name, else "Speaker <index>".
    std::string description() const;

    std::vector<DiarizerSegment> finalizedSegments() const;
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    void setTentativeSegments(std::vector<DiarizerSegment> segments);

    bool hasSegments() const;
    std::size_t segmentCount() const;
    std::size_t finalizedSegmentCount() const;
    std::size_t tentativeSegmentCount() const;
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    void rename(std::optional<std::string> name);
    void reassign(std::int64_t slot);
    // Moves the tentative segments behind the finalized ones; their flags stay.
    void finalize();
    void reset();
    Snapshot takeSnapshot() const;
    void rollback(const Snapshot& snapshot, bool keepingName);
    void clearTentative(bool keepingCapacity);
    void appendFinalized(const DiarizerSegment& segment);
    void appendTentative(const DiarizerSegment& segment);
    // To the list its flag names.
    void append(const DiarizerSegment& segment);
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    // The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    // Removes what popLast() would when the predicate accepts it; a throwing predicate removes nothing.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    std::optional<DiarizerSegment> popLastUnlocked();

    mutable std::mutex lock_;
    const platform::Uuid id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalized_;
    std::vector<DiarizerSegment> tentative_;
};

struct DiarizerChunkResult {
    std::int64_t startFrame = 0;  // absolute frame of the first finalized frame
    std::vector<float> finalizedPredictions;  // frame-major
    std::int64_t finalizedFrameCount = 0;
    std::vector<float> tentativePredictions;  // frame-major
    std::int64_t tentativeFrameCount = 0;

    std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
    // 0 past the chunk's frames or slots. Throws std::invalid_argument for a negative speaker or frame.
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
};

struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments;
    std::vector<DiarizerSegment> tentativeSegments;
    DiarizerChunkResult chunkResult;
};

class DiarizerTimelineError : public std::exception {
public:
    enum class Case { misalignedFinalizedPredictions, misalignedTentativePredictions };

    DiarizerTimelineError(Case errorCase, std::int64_t length, std::int64_t speakerCount);

    Case errorCase() const { return case_; }
    std::int64_t length() const { return length_; }
    std::int64_t speakerCount() const { return speakerCount_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::int64_t length_;
    std::int64_t speakerCount_;
    std::string description_;
};

}  // namespace sonavel
