#pragma once
// The value records every whole-file diarizer returns, the segmentation-embedding
// diarizer's settings, and the checks of audio and embeddings before a run.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/random/uuid.hpp"

namespace platform {
class JsonValue;
}

namespace sonavel {

struct DiarizerConfig {
    float clusteringThreshold = 0.7f;  // the speaker database joins below 1.2 × this and refines below 0.8 × this
    float minSpeechDuration = 1.0f;  // seconds of speech a new speaker and a timed segment need
    float minEmbeddingUpdateDuration = 2.0f;  // seconds; handed to the speaker database
    float minSilenceGap = 0.5f;  // seconds; carried for callers
    std::int64_t numClusters = -1;  // carried for callers
    float minActiveFramesCount = 10.0f;  // segmentation frames a local speaker needs to count
    bool debugMode = false;  // whether results carry the speaker database and timings
    float chunkDuration = 10.0f;  // seconds per chunk
    float chunkOverlap = 0.0f;  // seconds shared by consecutive chunks
    bool exposeChunkEmbeddings = false;  // whether results carry the per-chunk embeddings

    static DiarizerConfig defaultConfig() { return {}; }
};

// One speaker's turn. Every construction draws a fresh id; copies keep it.
class TimedSpeakerSegment {
public:
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    platform::Uuid id;
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds;  // on the caller's time axis
    float endTimeSeconds;
    float qualityScore;

    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

struct ChunkEmbedding {
    std::string speakerId;  // the global speaker this local speaker went to
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;  // local slot within the chunk
    double startTimeSeconds = 0;  // of the local speaker's activity, on the caller's time axis
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;  // the PLDA projection where the producer has one, else empty

    platform::JsonValue toJson() const;
    // Throws platform::JsonError when a key is missing or of the wrong kind.
    static ChunkEmbedding fromJson(const platform::JsonValue& json);
    bool operator==(const ChunkEmbedding&) const = default;
};

// Seconds spent in each stage of a run.
struct PipelineTimings {
    PipelineTimings() = default;
    // Computes both totals from the six stages.
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;  // segmentation + embedding extraction + speaker clustering
    double totalProcessingSeconds = 0;  // all six stages

    // Each stage's share of totalProcessingSeconds in percent; empty unless that total is above 0.
    std::map<std::string, double> stagePercentages() const;
    // The label of the slowest stage; ties go to the earlier stage.
    std::string bottleneckStage() const;

    platform::JsonValue toJson() const;
    // Keeps the stored totals as they are. Throws platform::JsonError when a key is missing.
    static PipelineTimings fromJson(const platform::JsonValue& json);
    bool operator==(const PipelineTimings&) const = default;
};

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    // The main embedding of every speaker known at the end of the run.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;  // in the order found
    bool operator==(const AudioValidationResult&) const = default;
};

namespace AudioValidation {
// 16 kHz mono samples: at least a second long and not silent.
AudioValidationResult validateAudio(std::span<const float> samples);
// Finite values whose magnitude is above 0.1.
bool validateEmbedding(std::span<const float> embedding);
}  // namespace AudioValidation

}  // namespace sonavel
