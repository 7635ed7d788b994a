#pragma once
// The CAM++ model pair: a preprocessor from waveform to filter-bank features (CPU only) and
// the network from features to one speaker embedding (CPU and GPU). They live in
// <models root>/campplus, the folder of the hub repository "campplus-coreml", and load from
// their compiled bundles, or from model packages compiled on the way.

#include <filesystem>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"

namespace sonavel {

struct CampPlusModels {
    platform::Model preprocessor;
    platform::Model model;

    // download(force: false) then load of its folder.
    static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {},
                                          const TransferContext& context = {},
                                          const platform::FolderEnvironment& environment =
                                              platform::FolderEnvironment::live());
    // Gives the CAM++ folder. Without force, a folder holding both compiled bundles is used
    // as it is, without the network. With force a fresh copy of the repository replaces the
    // folder only once it is complete, so a failed download keeps the working models.
    // Throws what the hub throws.
    static std::filesystem::path download(bool force, const DownloadProgressHandler& progressHandler = {},
                                          const TransferContext& context = {},
                                          const platform::FolderEnvironment& environment =
                                              platform::FolderEnvironment::live());
    // The preprocessor first, then the network. Throws ASRError processingFailed "CAM++ model
    // not found: <name>" when neither form of a model is in the folder, and what compiling
    // and loading throw.
    static CampPlusModels load(const std::filesystem::path& folder);
    // Both compiled bundles are in the folder.
    static bool modelsExist(const std::filesystem::path& folder);

    // <application support>/Sonavel/Models and its "campplus" folder.
    static std::filesystem::path modelsRootDirectory(const platform::FolderEnvironment& environment =
                                                         platform::FolderEnvironment::live());
    static std::filesystem::path campPlusDirectory(const platform::FolderEnvironment& environment =
                                                       platform::FolderEnvironment::live());
};

}  // namespace sonavel
