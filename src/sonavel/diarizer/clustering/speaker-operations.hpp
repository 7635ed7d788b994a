#pragma once
// Operations over speaker embeddings and speaker records: the cosine distance every
// comparison of the speaker code uses, the validity test, the assignment rule, history
// upkeep, averaging, and one clean embedding per speaker of a finished diarization.
// Unusable input gives a neutral result (+inf, false, nothing) and one log line under
// "SpeakerUtilities".

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sonavel/diarizer/clustering/speaker-types.hpp"

namespace sonavel {

struct DiarizationResult;

namespace SpeakerUtilities {

struct AssignmentConfig {
    float maxDistanceForAssignment;  // a segment joins a speaker below this distance
    float maxDistanceForUpdate;  // and may update it at this distance or below
    float minSpeakerDuration;  // seconds to update a speaker, and the least of a new one
    float minSegmentDuration;  // seconds to join a speaker by the ordinary rule

    static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
    static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
    static AssignmentConfig current() { return macOS(); }
};

struct AssignmentDecision {
    bool shouldAssign;
    bool shouldUpdate;
    float confidence;  // 1 − distance
    std::string reason;
    bool operator==(const AssignmentDecision&) const = default;
};

struct SpeakerCreationParams {
    std::string id;
    std::string name;
    float duration;
    std::vector<float> embedding;  // normalised
    SpeakerTime createdAt;
    SpeakerTime updatedAt;
};

struct SpeakerCreationFailure {
    std::string message;
};

using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration;
    bool shouldRecalculate;
};

struct ClosestSpeaker {
    std::optional<Speaker> speaker;
    float distance;
};

struct RawEmbeddingAddition {
    std::vector<RawEmbedding> updated;
    bool shouldRecalculate;
};

struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate;
};

struct MergedSpeakers {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration;
    std::optional<std::vector<float>> newMainEmbedding;
};

// From 0 to 2; +inf for empty or unequal lists and for zero magnitudes.
float cosineDistance(std::span<const float> a, std::span<const float> b);
bool validateEmbedding(std::span<const float> embedding, float minMagnitude);
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates);
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config);
// The normalised blend alpha × current + (1 − alpha) × new of both normalised lists.
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha);
// maxCapacity must be at least 1.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& history,
                                                    const platform::Uuid& segmentId, std::span<const float> embedding,
                                                    SpeakerTime timestamp, std::int64_t maxCapacity);
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& history, const platform::Uuid& segmentId);
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const platform::Uuid& segmentId, float alpha,
                                                            float minSegmentDuration);
// maxCapacity must not be negative.
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::int64_t maxCapacity);
// The normalised mean of the vectors as long as the first; none for no vectors or an empty first.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

// One normalised embedding per speaker from the chunk embeddings of a finished result,
// weighted by the clean speech (no other speaker talking) each chunk holds. Speakers that
// fail a test are absent.
std::map<std::string, std::vector<float>> cleanEmbeddingsBySpeaker(const DiarizationResult& result,
                                                                   double minChunkCleanSpeech,
                                                                   double minTotalCleanSpeech,
                                                                   float maxDistanceToMedoid, double minConsensus,
                                                                   std::int64_t minChunks);

}  // namespace SpeakerUtilities
}  // namespace sonavel
