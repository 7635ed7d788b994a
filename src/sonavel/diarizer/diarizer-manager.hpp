#pragma once
// The chunked segmentation-embedding diarizer of whole recordings (16 kHz mono). Each
// chunk is segmented into up to three local speakers; each local speaker that speaks alone
// long enough gets an embedding, which the speaker database attributes to a global speaker
// (joining a known one or founding a new one); its runs of active frames become timed
// segments. The database is the only link between chunks and lives as long as the manager,
// so ids continue across calls. No lock: callers serialise their calls.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonavel/diarizer/clustering/speaker-manager.hpp"
#include "sonavel/diarizer/diarizer-models.hpp"
#include "sonavel/diarizer/diarizer-types.hpp"
#include "sonavel/diarizer/extraction/embedding-extractor.hpp"
#include "sonavel/diarizer/segmentation/segmentation-processor.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

class DiarizerManager {
public:
    static constexpr double frameStepSeconds = 0.016875;  // 270 samples at 16 kHz
    static constexpr double frameWindowSeconds = 0.0619375;  // carried beside the step; enters no computation
    static constexpr std::int64_t segmentationChunkSize = 160'000;  // what the segmentation model always sees

    explicit DiarizerManager(DiarizerConfig config = {});

    const DiarizerConfig& config() const { return config_; }
    bool isAvailable() const { return models_.has_value(); }
    std::optional<platform::Model> segmentationModel() const;

    // Takes the models over and builds a new embedding extractor over their embedding model.
    void initialize(DiarizerModels models);
    // Drops the models; the extractor and the speaker database stay.
    void cleanup();

    AudioValidationResult validateAudio(std::span<const float> samples) const;
    bool validateEmbedding(std::span<const float> embedding) const;
    // Known speakers join the database; a listed id that is already there is dropped.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One embedding over the whole clip, without consulting the database. Throws
    // DiarizerError: notInitialized, processingFailed when the segmentation model declares
    // no usable "segments" shape, embeddingExtractionFailed.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples) const;

    // Throws DiarizerError notInitialized before any work without models, processingFailed
    // before any work for chunk settings the chunking cannot use (a zero step, a sample
    // rate below 1, durations that are not finite or overflow), and the errors of the
    // models and the extractor. A negative step gives no chunks.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate = 16000,
                                                 double atTime = 0,
                                                 const std::function<void(double)>& progressHandler = {});

    SegmentationProcessor segmentationProcessor;
    std::optional<EmbeddingExtractor> embeddingExtractor;
    SpeakerManager speakerManager;

private:
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        std::vector<ChunkEmbedding> chunkEmbeddings;
        double segmentationSeconds = 0;
        double embeddingSeconds = 0;
        double clusteringSeconds = 0;
    };
    struct Chunking {
        std::int64_t chunkSize;
        std::int64_t step;
    };

    Chunking chunking(std::int64_t sampleRate) const;
    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, std::int64_t chunkIndex,
                                                double chunkOffset, const DiarizerModels& models,
                                                std::int64_t chunkSize, std::vector<float>& buffer);
    std::vector<TimedSpeakerSegment> createTimedSegments(const SpeakerActivity& segments, double start, double step,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& ids,
                                                         const std::vector<float>& activities) const;
    static std::vector<ChunkEmbedding> buildChunkEmbeddings(std::int64_t chunkIndex, const std::vector<std::string>& ids,
                                                            const std::vector<std::vector<float>>& embeddings,
                                                            const SpeakerActivity& segments, double start, double step);

    AppLogger logger_{"Diarizer"};
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
};

}  // namespace sonavel
