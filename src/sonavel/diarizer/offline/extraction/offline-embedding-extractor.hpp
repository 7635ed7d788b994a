#pragma once
// Speaker embeddings for the offline clustering diarizer. The model stack: the filter-bank
// model turns a window of samples into features ("audio" → "fbank_features", recentred on
// the frames that hold signal), and the embedding model turns features plus one weight per
// frame into one 256-value embedding ("fbank_features", "weights" → "embedding"); input
// sizes come from the models' declarations. On top of it, the extraction pass turns a
// stream of segmentation chunks into one timed embedding with its PLDA projection per
// active local speaker, and span embedding embeds given stretches of the audio.
//
// Copies share the models and the scratch pool; one pass at a time per extractor and its
// copies.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/channel.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"
#include "sonavel/diarizer/offline/plda-transform.hpp"
#include "sonavel/shared/ane-memory-optimizer.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-sample-source.hpp"

namespace sonavel {

class OfflineEmbeddingExtractor {
public:
    // Throws OfflineDiarizationError modelNotLoaded, after logging the same message as an
    // error, when a model lacks a feature the stack needs.
    OfflineEmbeddingExtractor(platform::Model fbankModel, platform::Model embeddingModel,
                              std::shared_ptr<PLDATransform> pldaTransform, OfflineDiarizerConfig config);

    const std::string fbankInputName = "audio";
    const std::string fbankOutputName = "fbank_features";
    const std::string fbankFeatureName = "fbank_features";
    const std::string weightInputName = "weights";
    const std::string embeddingOutputName = "embedding";

    const platform::MultiArray::Shape& fbankInputShape() const { return fbankInputShape_; }
    const platform::MultiArray::Shape& weightInputShape() const { return weightInputShape_; }
    std::int64_t audioSampleCount() const { return audioSampleCount_; }
    std::int64_t weightFrameCount() const { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const { return modelBatchLimit_; }
    const OfflineDiarizerConfig& config() const { return config_; }

    // Sizes from a declaration: the last usable dimension, else the fallback.
    static std::int64_t resolveElementCount(const std::optional<platform::MultiArrayConstraint>& constraint,
                                            std::int64_t fallback);
    static std::int64_t dimensionHint(const platform::MultiArrayConstraint& constraint);
    static platform::MultiArray::Shape sanitizedShape(const platform::MultiArrayConstraint& constraint,
                                                      const std::vector<std::int64_t>& fallback);
    static platform::MultiArray::Shape sanitizedShape(const platform::MultiArray::Shape& shape,
                                                      const std::vector<std::int64_t>& fallback);

    // Zero-filled inputs holding the first valid samples or weights.
    std::shared_ptr<platform::MultiArray> prepareFbankInput(std::span<const float> chunk, std::int64_t length) const;
    std::shared_ptr<platform::MultiArray> prepareWeightsInput(std::span<const float> weights) const;

    // One recentred feature array per input, in order; one embedding per features array,
    // read by its data type and strides. Throw OfflineDiarizationError processingFailed for
    // missing or miscounted outputs, and the models' errors.
    std::vector<std::shared_ptr<platform::MultiArray>> runFbankBatch(
        const std::vector<std::shared_ptr<platform::MultiArray>>& audioArrays) const;
    std::vector<std::vector<float>> runEmbeddingBatch(const std::vector<std::shared_ptr<platform::MultiArray>>& fbankFeatures,
                                                      const std::shared_ptr<platform::MultiArray>& weightsArray) const;
    std::shared_ptr<platform::MultiArray> runFbankModel(const std::shared_ptr<platform::MultiArray>& audioArray) const;
    std::vector<float> runEmbeddingModel(const std::shared_ptr<platform::MultiArray>& fbankFeatures,
                                         const std::shared_ptr<platform::MultiArray>& weightsArray) const;

    // Subtracts from each feature row the mean over the frames whose samples are not all
    // zero, when some frames are silent and some are not; float32 [., ., rows, frames] only.
    static void recenterOnSignal(platform::MultiArray& features, const platform::MultiArray& audio);

    // Both models once on silence.
    void performEmbeddingWarmup() const;

    // The extraction pass: one timed embedding per chunk and active local speaker, in
    // chunk and slot order, with its rho projection. Throws OfflineDiarizationError
    // (processingFailed for a chunk whose frame rows are shorter than its first, for
    // miscounted batches; modelNotLoaded "PLDA transform" when embeddings need a
    // transform there is none of), the stream's failure, the cancellation, and what the
    // models, the source and the transform throw.
    std::vector<TimedEmbedding> extractEmbeddings(std::span<const float> audio, const SegmentationOutput& segmentation,
                                                  const platform::CancellationToken& cancellation = {});
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const SegmentationOutput& segmentation,
                                                  const platform::CancellationToken& cancellation = {});
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const platform::ChannelReceiver<SegmentationChunk>& segmentationStream,
                                                  const platform::CancellationToken& cancellation = {});

    // Spans in seconds, every frame weighing the same. embedSpan embeds the first window of
    // its span; embedSpans cuts each span into near-equal pieces of at most one window and
    // averages their embeddings. Throw OfflineDiarizationError invalidSpan and
    // processingFailed as sampleRange says, invalidConfiguration for a window of no sample.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds,
                                 const platform::CancellationToken& cancellation = {}) const;
    std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                               const std::vector<std::pair<double, double>>& spans,
                                               const platform::CancellationToken& cancellation = {}) const;

    struct Piece {
        std::size_t span;
        std::int64_t lower;  // sample positions, half open
        std::int64_t upper;
    };
    std::vector<std::vector<float>> embedWindows(const AudioSampleSource& audioSource, const std::vector<Piece>& pieces,
                                                 std::size_t spanCount,
                                                 const platform::CancellationToken& cancellation = {}) const;
    static std::pair<std::int64_t, std::int64_t> sampleRange(double startSeconds, double endSeconds, double sampleRate,
                                                             std::int64_t sampleCount);
    static std::vector<std::pair<std::int64_t, std::int64_t>> spanPieces(std::pair<std::int64_t, std::int64_t> range,
                                                                         std::int64_t windowLength);

    // "[Profiling] <message>" on standard error.
    static void emitProfileLog(const std::string& message);

private:
    std::int64_t windowSamples() const;

    platform::Model fbankModel_;
    platform::Model embeddingModel_;
    std::shared_ptr<PLDATransform> pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
    platform::MultiArray::Shape fbankInputShape_;
    platform::MultiArray::Shape weightInputShape_;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = 1;
    std::int64_t modelBatchLimit_ = 1;
};

}  // namespace sonavel
