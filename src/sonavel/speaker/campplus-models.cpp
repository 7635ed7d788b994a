/*
 * Finds the CAM++ pair on disk, fetches it from the hub when needed and opens both models.
 * downloadAndLoad joins the two halves: download settles on a folder, and load reads both models
 * from it. That folder is derived from the environment argument, while load and modelsExist use
 * just the path they are handed.
 */
#include "sonavel/speaker/campplus-models.hpp"

#include <string>

#include "platform/ml/model-compiler.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// Built on the first call and then reused; C++ makes the construction of a local static
// thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("CampPlusModels");
    return instance;
}

// The compiled bundle wins when both forms are present, which spares compiling the package. The
// error_code overload of exists reports failure as false instead of throwing a filesystem error,
// so a path that cannot be examined counts as absent.
platform::Model loadModel(std::string_view name, const fs::path& folder, const platform::ModelConfiguration& configuration) {
    const fs::path compiled = folder / (std::string(name) + ".mlmodelc");
    const fs::path package = folder / (std::string(name) + ".mlpackage");
    std::error_code error;
    if (fs::exists(compiled, error)) return platform::Model::load(compiled, configuration);
    if (fs::exists(package, error)) return platform::loadModelPackage(package, configuration);
    throw ASRError::processingFailed("CAM++ model not found: " + std::string(name));
}

}  // namespace

fs::path CampPlusModels::modelsRootDirectory(const platform::FolderEnvironment& environment) {
    return MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt, environment);
}

fs::path CampPlusModels::campPlusDirectory(const platform::FolderEnvironment& environment) {
    return modelsRootDirectory(environment) / folderName(Repo::campPlus);
}

// One file alone is not enough, so a half-filled folder goes back to the hub. Only presence is
// tested, not the contents.
bool CampPlusModels::modelsExist(const fs::path& folder) {
    std::error_code error;
    return fs::exists(folder / ModelNames::CampPlus::preprocessorFile, error) &&
           fs::exists(folder / ModelNames::CampPlus::modelFile, error);
}

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler,
                                  const TransferContext& context, const platform::FolderEnvironment& environment) {
    const fs::path root = modelsRootDirectory(environment);
    // The hub is given the root but the caller gets this subfolder, so folderName(Repo::campPlus)
    // must match the folder the hub fills.
    const fs::path folder = campPlusDirectory(environment);
    if (!force && modelsExist(folder)) {
        logger().info("CAM++ models already present at: " + folder.string());
        return folder;
    }
    logger().info("Downloading CAM++ models from HuggingFace...");
    if (force) {
        // Deleting first would lose working models to a failed download.
        ModelHub::downloadReplacing(Repo::campPlus, root, std::nullopt, {}, DownloadConfig{}, progressHandler, context);
    } else {
        ModelHub::download(Repo::campPlus, root, std::nullopt, {}, DownloadConfig{}, progressHandler, std::nullopt, context);
    }
    return folder;
}

CampPlusModels CampPlusModels::load(const fs::path& folder) {
    const auto preprocessorConfiguration = MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuOnly);
    const auto networkConfiguration = MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuAndGPU);
    platform::Model preprocessor = loadModel(ModelNames::CampPlus::preprocessor, folder, preprocessorConfiguration);
    // If this load throws, the preprocessor already loaded is released as the function unwinds.
    platform::Model network = loadModel(ModelNames::CampPlus::model, folder, networkConfiguration);
    logger().info("Loaded CAM++ speaker-embedding models");
    // Both members have the same type, so swapping the two arguments would still compile; their
    // order must follow the struct's declaration.
    return CampPlusModels{std::move(preprocessor), std::move(network)};
}

CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler,
                                               const TransferContext& context,
                                               const platform::FolderEnvironment& environment) {
    // A download that throws ends the call before load is reached.
    return load(download(false, progressHandler, context, environment));
}

}  // namespace sonavel
