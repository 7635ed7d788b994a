/*
 * Gets the diarizer's two models loaded and timed, by one of two routes. Given a folder or
 * nothing, download asks the hub loader for the required names under a root directory and picks
 * both models out of the map it returns; downloadIfNeeded and the load that takes a folder merely
 * forward to it. Given two local paths, the other load opens the bundles directly, without the
 * hub. Both routes fall back to defaultConfiguration when the caller passes none, and nothing is
 * kept between calls.
 */
#include "sonavel/diarizer/diarizer-models.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "platform/time/elapsed.hpp"
#include "sonavel/diarizer/diarizer-error.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using platform::secondsSince;

}  // namespace

const ModelNameSet& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& folder,
                                        const std::optional<platform::ModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler, const TransferContext& context) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    const auto start = Clock::now();
    // Give the folder without a trailing slash, because its parent becomes the root: "/cache/a/b"
    // yields "/cache/a", but "/cache/a/b/" yields "/cache/a/b".
    const fs::path directory = folder.value_or(defaultModelsDirectory());
    const platform::ModelConfiguration chosen = configuration.value_or(defaultConfiguration());
    const auto& required = requiredModelNames();
    const std::vector<std::string> names(required.begin(), required.end());
    // Only the root is handed on: the repository folder inside it is always the hub's name.
    const fs::path root = directory.parent_path();

    // Of the chosen configuration, only the compute units are handed to the hub loader.
    auto loaded = ModelHub::loadModels(Repo::diarizer, names, root, chosen.computeUnits, std::nullopt, DownloadConfig{},
                                       progressHandler, context);
    const auto segmentation = loaded.find(std::string(ModelNames::Diarizer::segmentationFile));
    const auto embedding = loaded.find(std::string(ModelNames::Diarizer::embeddingFile));
    // Both lookups are tested before either is dereferenced, so a partial result becomes an error
    // and not a set with one model.
    if (segmentation == loaded.end() || embedding == loaded.end()) throw DiarizerError::modelDownloadFailed();
    // The clock started before the hub call, so the duration includes any fetching as well as the
    // loading.
    return DiarizerModels{segmentation->second, embedding->second, secondsSince(start)};
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& folder,
                                    const std::optional<platform::ModelConfiguration>& configuration,
                                    const DownloadProgressHandler& progressHandler, const TransferContext& context) {
    return download(folder, configuration, progressHandler, context);
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& folder,
                                                const std::optional<platform::ModelConfiguration>& configuration,
                                                const DownloadProgressHandler& progressHandler,
                                                const TransferContext& context) {
    return download(folder, configuration, progressHandler, context);
}

// Two paths select this overload; a single path goes to the hub overload as its folder.
DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<platform::ModelConfiguration>& configuration) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    const platform::ModelConfiguration chosen = configuration.value_or(defaultConfiguration());
    const auto start = Clock::now();
    // The bundles load one after the other, so when the segmentation model throws, the embedding
    // model is not opened.
    platform::Model segmentation = platform::Model::load(localSegmentationModel, chosen);
    platform::Model embedding = platform::Model::load(localEmbeddingModel, chosen);
    return DiarizerModels{std::move(segmentation), std::move(embedding), secondsSince(start)};
}

fs::path DiarizerModels::defaultModelsDirectory(const platform::FolderEnvironment& environment) {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer, environment);
}

// The CI check runs on the lookup passed in, so a caller can get either choice without touching
// the process environment.
platform::ModelConfiguration DiarizerModels::defaultConfiguration(const EnvironmentLookup& environment) {
    return MLModelConfigurationUtils::defaultConfiguration(EnvironmentSwitches::runsInCI(environment)
                                                               ? platform::ComputeUnits::cpuAndNeuralEngine
                                                               : platform::ComputeUnits::all);
}

}  // namespace sonavel
