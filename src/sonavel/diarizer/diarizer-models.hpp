#pragma once
// The segmentation-embedding diarizer's model set: the powerset segmentation model and the
// speaker-embedding model, found in the local model cache, fetched from the hub when
// missing, and loaded. The hub's loader retries a damaged cache once (delete, fetch
// again, load again) and keeps it for offline mode, cancellation and transient failures.

#include <filesystem>
#include <optional>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/environment-switches.hpp"

namespace sonavel {

// Declared beside the model set; holds nothing.
struct CoreMLDiarizer {};

struct DiarizerModels {
    platform::Model segmentationModel;  // "pyannote_segmentation.mlmodelc"
    platform::Model embeddingModel;  // "wespeaker_v2.mlmodelc"
    double compilationDuration = 0;  // seconds from the start of the load until both were loaded

    static const ModelNameSet& requiredModelNames();

    // Fetches what the cache lacks and loads both models from
    // <parent of folder>/speaker-diarization, whatever the folder's own last name.
    // Throws DiarizerError modelDownloadFailed when a model is missing from what loaded,
    // and what the hub and the model runtime throw.
    static DiarizerModels download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                   const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {},
                                   const TransferContext& context = {});
    // Both exactly download.
    static DiarizerModels load(const std::optional<std::filesystem::path>& folder = std::nullopt,
                               const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                               const DownloadProgressHandler& progressHandler = {}, const TransferContext& context = {});
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                           const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                                           const DownloadProgressHandler& progressHandler = {},
                                           const TransferContext& context = {});

    // Two compiled bundles, segmentation first; the first failure is the runtime's error.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<platform::ModelConfiguration>& configuration = std::nullopt);

    static std::filesystem::path defaultModelsDirectory(const platform::FolderEnvironment& environment =
                                                            platform::FolderEnvironment::live());
    // All compute units, or CPU and neural engine when "CI" is set; low-precision
    // accumulation allowed.
    static platform::ModelConfiguration defaultConfiguration(const EnvironmentLookup& environment = liveEnvironment());
};

}  // namespace sonavel
