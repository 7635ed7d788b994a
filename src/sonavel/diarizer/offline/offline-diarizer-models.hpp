#pragma once
// The offline clustering diarizer's model set: segmentation, filter bank (always on the
// CPU), embedding and PLDA rho models of the hub repository's "offline" variant, and the
// PLDA vector psi of "plda-parameters.json".

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"

namespace sonavel {

struct OfflineDiarizerModels {
    platform::Model segmentationModel;
    platform::Model fbankModel;
    platform::Model embeddingModel;
    platform::Model pldaRhoModel;
    std::vector<double> pldaPsi;  // as stored; its length is not checked here
    double compilationDuration = 0;  // seconds of the whole load, downloads included

    // The package's models folder, without a repository folder.
    static std::filesystem::path defaultModelsDirectory(const platform::FolderEnvironment& environment =
                                                            platform::FolderEnvironment::live());

    // Fetches what is missing into <folder>/speaker-diarization and loads the models, the
    // main three with the configuration's compute units (all without one), the filter bank
    // on the CPU. Throws OfflineDiarizationError modelNotLoaded ("Segmentation",
    // "Embedding", "PldaRho", "FBank") for a model missing from what loaded, the psi
    // reader's errors, and what the hub and the runtime throw.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                      const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                                      const DownloadProgressHandler& progressHandler = {},
                                      const TransferContext& context = {});
};

}  // namespace sonavel
