#pragma once
// The offline clustering diarizer's settings, the records its stages pass on (segmentation
// of windows, timed embeddings, the VBx result) and its errors.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sonavel {

class OfflineDiarizationError : public std::exception {
public:
    enum class Case {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        invalidSpan,
        noSpeechDetected,
    };

    static OfflineDiarizationError modelNotLoaded(std::string text) { return {Case::modelNotLoaded, std::move(text)}; }
    static OfflineDiarizationError invalidConfiguration(std::string text) { return {Case::invalidConfiguration, std::move(text)}; }
    static OfflineDiarizationError invalidBatchSize(std::string text) { return {Case::invalidBatchSize, std::move(text)}; }
    static OfflineDiarizationError processingFailed(std::string text) { return {Case::processingFailed, std::move(text)}; }
    static OfflineDiarizationError exportFailed(std::string text) { return {Case::exportFailed, std::move(text)}; }
    static OfflineDiarizationError invalidSpan(std::string text) { return {Case::invalidSpan, std::move(text)}; }
    static OfflineDiarizationError noSpeechDetected() { return {Case::noSpeechDetected, {}}; }

    Case errorCase() const { return case_; }
    const std::string& text() const { return text_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    OfflineDiarizationError(Case errorCase, std::string text);

    Case case_;
    std::string text_;
    std::string description_;
};

struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0;  // seconds per analysis window
        std::int64_t sampleRate = 16000;  // Hz
        double minDurationOn = 0.0;  // seconds
        double minDurationOff = 0.0;  // seconds
        double stepRatio = 0.2;  // distance between window starts, as a fraction of the window
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;  // never above the onset threshold
        std::int64_t batchSize = 32;  // windows per segmentation call, 1 to 32
        static Segmentation community() { return {}; }
        bool operator==(const Segmentation&) const = default;
    };

    struct MaskSimilarity {
        float threshold;
        bool operator==(const MaskSimilarity&) const = default;
    };
    // Whether a speaker slot whose mask hardly changed may reuse its previous embedding.
    using EmbeddingSkipStrategy = std::variant<MaskSimilarity, std::monostate>;

    struct Embedding {
        std::int64_t batchSize = 32;  // embedding and PLDA batch, 1 to 32
        bool excludeOverlap = true;  // frames with overlapping speakers weigh nothing
        double minSegmentDurationSeconds = 1.0;  // overlap-free speech before the overlap-free mask is used
        EmbeddingSkipStrategy skipStrategy = std::monostate{};
        static Embedding community() { return {}; }
        bool operator==(const Embedding&) const = default;
    };

    struct Clustering {
        double threshold = 0.6;  // distance threshold of the agglomerative warm start
        double warmStartFa = 0.07;  // VBx Fa
        double warmStartFb = 0.8;  // VBx Fb
        std::optional<std::int64_t> minSpeakers = std::nullopt;
        std::optional<std::int64_t> maxSpeakers = std::nullopt;
        std::optional<std::int64_t> numSpeakers = std::nullopt;
        bool constrainedAssignment = true;  // embeddings of one window go to distinct clusters
        static Clustering community() { return {}; }
        bool operator==(const Clustering&) const = default;
    };

    struct VBx {
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;
        static VBx community() { return {}; }
        bool operator==(const VBx&) const = default;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = false;
        static PostProcessing community() { return {}; }
        bool operator==(const PostProcessing&) const = default;
    };

    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4;  // shortest span re-embedded
        static ZeroVoteReembed disabled() { return {}; }
        bool operator==(const ZeroVoteReembed&) const = default;
    };

    struct Export {
        std::optional<std::string> embeddingsPath = std::nullopt;  // JSON export of all embeddings; none: no export
        static Export none() { return {}; }
        bool operator==(const Export&) const = default;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    ZeroVoteReembed zeroVoteReembed;
    Export exportSettings;  // "export"
    bool exposeChunkEmbeddings = false;

    static OfflineDiarizerConfig defaultConfig() { return {}; }

    struct Flat {
        double clusteringThreshold, Fa, Fb, windowDuration;
        std::int64_t sampleRate;
        double segmentationStepRatio;
        std::int64_t embeddingBatchSize;
        bool embeddingExcludeOverlap;
        EmbeddingSkipStrategy embeddingSkipStrategy;
        double minSegmentDuration, minGapDuration;
        bool exclusiveSegments;
        float speechOnsetThreshold, speechOffsetThreshold;
        double segmentationMinDurationOn, segmentationMinDurationOff;
        std::int64_t maxVBxIterations;
        double convergenceTolerance;
        std::optional<std::string> embeddingExportPath;
    };
    // The segmentation batch is 32, no speaker limits, constrained assignment, no re-embedding.
    static OfflineDiarizerConfig fromFlat(const Flat& flat);

    double& clusteringThreshold() { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    std::int64_t& sampleRate() { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() { return exportSettings.embeddingsPath; }

    // windowDurationSeconds × sampleRate, truncated; validate() makes sure it fits.
    std::int64_t samplesPerWindow() const;
    // stepRatio × samplesPerWindow, truncated, at least 1.
    std::int64_t samplesPerStep() const;

    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    // Throws OfflineDiarizationError at the first rule broken.
    void validate() const;

    bool operator==(const OfflineDiarizerConfig&) const = default;
};

struct SegmentationChunk {
    std::int64_t chunkIndex;
    double chunkOffsetSeconds;  // start of the window in the audio
    double frameDuration;  // seconds per segmentation frame
    std::vector<std::vector<float>> logProbs;  // per frame, per powerset class
    std::vector<std::vector<float>> speakerWeights;  // per frame, per local speaker
};

struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;  // window, frame, class
    std::vector<std::vector<std::vector<float>>> speakerWeights;  // window, frame, local speaker
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;  // per window
    std::int64_t numSpeakers = 0;  // local speakers per window
    std::vector<double> chunkOffsets;  // seconds
    double frameDuration = 0;
};

struct TimedEmbedding {
    std::int64_t chunkIndex;
    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    std::vector<float> frameWeights;
    double startTime;  // seconds in the audio
    double endTime;
    std::vector<float> embedding256;
    std::vector<double> rho128;  // PLDA features
};

struct VBxOutput {
    static constexpr double activeClusterEpsilon = 1e-7;

    std::vector<std::vector<double>> gamma;  // per training embedding, per cluster
    std::vector<double> pi;  // cluster weights
    std::vector<std::vector<std::int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;
    std::int64_t numClusters = 0;
    std::vector<double> elbos;  // after each iteration
    bool wasAdjusted = false;  // the speaker-count stage changed the clustering
    std::optional<std::int64_t> originalClusterCount = std::nullopt;

    // Distinct best columns of gamma's rows; activeClusterCount() without any.
    std::int64_t assignedClusterCount() const;
    // Entries of pi above the epsilon; numClusters when pi is empty.
    std::int64_t activeClusterCount() const;
};

}  // namespace sonavel
