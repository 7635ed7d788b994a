#pragma once
// The offline clustering diarizer of whole recordings. prepare segments the recording and
// embeds every active local speaker of every window, the two side by side (embedding
// consumes windows as segmentation produces them); cluster warm-starts with agglomerative
// clustering, refines with VBx over the PLDA features, holds speaker-count limits with
// k-means, assigns every embedding to a centroid and rebuilds the segments. process chains
// the two.
//
// Model set-up (initialize, prepareModels and the loads that prepare and embedSpans make
// on their own) is serialised by a lock; clustering only reads the models.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "sonavel/diarizer/diarizer-types.hpp"
#include "sonavel/diarizer/offline/extraction/offline-embedding-extractor.hpp"
#include "sonavel/diarizer/offline/offline-diarizer-models.hpp"
#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-sample-source.hpp"
#include "sonavel/shared/download/hf-client.hpp"

namespace sonavel {

// What preparation hands to clustering.
struct PreparedDiarization {
    std::shared_ptr<const AudioSampleSource> audioSource;
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> timedEmbeddings;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double prepareWallSeconds = 0;

    std::size_t embeddingCount() const { return timedEmbeddings.size(); }
    std::int64_t segmentationChunkCount() const { return segmentation.numChunks; }
};

class OfflineDiarizerManager {
public:
    // (chunks completed, chunks expected); called on the segmentation worker, in order.
    using ProgressCallback = std::function<void(std::int64_t completed, std::int64_t expected)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {}) : config_(std::move(config)) {}

    const OfflineDiarizerConfig& config() const { return config_; }
    std::optional<OfflineDiarizerModels> models() const;

    void initialize(OfflineDiarizerModels models);
    // Loads the model set into the folder (the models root without one), warms it up, and
    // on a failure that a fresh copy can cure purges <folder>/speaker-diarization and loads
    // once more. Never purges in offline mode, for a cancellation, a transient network
    // error or a bundle nothing here runs. Without forceRedownload a loaded set stays.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false, const TransferContext& context = {});

    DiarizationResult process(std::span<const float> audio, const ProgressCallback& progressCallback = {},
                              const platform::CancellationToken& cancellation = {});
    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = {},
                              const platform::CancellationToken& cancellation = {});
    // The file is converted to a temporary disk-backed source, removed on every outcome.
    DiarizationResult process(const std::filesystem::path& url, const ProgressCallback& progressCallback = {},
                              const platform::CancellationToken& cancellation = {});

    // Throws the configuration's validation error, OfflineDiarizationError modelNotLoaded
    // ("offline-diarizer") without models, processingFailed when a worker ends without its
    // result, and the first worker failure (which cancels the other).
    PreparedDiarization prepare(std::span<const float> audio, const ProgressCallback& progressCallback = {},
                                const platform::CancellationToken& cancellation = {});
    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                const ProgressCallback& progressCallback = {},
                                const platform::CancellationToken& cancellation = {});

    // Throws OfflineDiarizationError modelNotLoaded without models, noSpeechDetected without
    // embeddings, and the export's failures.
    DiarizationResult cluster(const PreparedDiarization& prepared) const;

    // One embedding per span of seconds, each the mean over its window-sized pieces.
    std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                               const std::vector<std::pair<double, double>>& spans);

    // "S1", "S2", ... by assignment; empty, with a warning, for lists of unequal length.
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                  const std::vector<std::int64_t>& assignments,
                                                                  const AppLogger& logger);

private:
    // Serialises span embedding and builds its extractor on first use.
    class OfflineSpanEmbedder {
    public:
        OfflineSpanEmbedder(OfflineDiarizerModels models, OfflineDiarizerConfig config)
            : models_(std::move(models)), config_(std::move(config)) {}
        std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                                   const std::vector<std::pair<double, double>>& spans);

    private:
        std::mutex lock_;
        OfflineDiarizerModels models_;
        OfflineDiarizerConfig config_;
        std::optional<OfflineEmbeddingExtractor> extractor_;
    };

    void initializeLocked(OfflineDiarizerModels models);
    void prepareModelsLocked(const std::optional<std::filesystem::path>& directory,
                             const std::optional<platform::ModelConfiguration>& configuration, bool forceRedownload,
                             const TransferContext& context);
    // The models, loaded from the default folder first when there are none.
    OfflineDiarizerModels requireModels();
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const platform::Model& model) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                          const std::filesystem::path& path) const;

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    mutable std::mutex setUpLock_;
    std::optional<OfflineDiarizerModels> models_;
    std::shared_ptr<OfflineSpanEmbedder> spanEmbedder_;
};

}  // namespace sonavel
