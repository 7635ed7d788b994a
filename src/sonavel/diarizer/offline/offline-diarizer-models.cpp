/*
 * Gathers the four models and the psi vector that offline diarization runs on. load asks the hub
 * for them in two calls, because compute units apply to a whole call and the filter bank needs its
 * own. Each call returns a map keyed by file name, from which take picks the models or throws. The
 * psi vector is read from the same folder after both calls, and the finished set carries the time
 * all of this took.
 */
#include "sonavel/diarizer/offline/offline-diarizer-models.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"
#include "sonavel/diarizer/offline/plda-parameters.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::OfflineDiarizer;
using platform::ComputeUnits;

constexpr std::string_view offlineVariant = "offline";

// Serves the log line only. The final return covers a value outside the listed enumerators, which
// the switch would let fall through.
std::string unitsName(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return ".cpuOnly";
        case ComputeUnits::cpuAndGPU: return ".cpuAndGPU";
        case ComputeUnits::all: return ".all";
        case ComputeUnits::cpuAndNeuralEngine: return ".cpuAndNeuralEngine";
    }
    return ".unknown";
}

// Looks a model up by file name; role is used only to name the missing one in the error.
platform::Model take(const std::map<std::string, platform::Model>& loaded, std::string_view file, std::string_view role) {
    const auto found = loaded.find(std::string(file));
    if (found == loaded.end()) throw OfflineDiarizationError::modelNotLoaded(std::string(role));
    return found->second;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory(const platform::FolderEnvironment& environment) {
    return MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt, environment);
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& given,
                                                  const std::optional<platform::ModelConfiguration>& configuration,
                                                  const DownloadProgressHandler& progressHandler,
                                                  const TransferContext& context) {
    const AppLogger logger("OfflineDiarizerModels");
    const fs::path folder = given.value_or(defaultModelsDirectory());
    logger.info("Loading offline diarization models from " + folder.string());
    const auto start = std::chrono::steady_clock::now();
    // The computeUnits field is the only part of the configuration used here.
    const ComputeUnits units = configuration ? configuration->computeUnits : ComputeUnits::all;

    const std::vector<std::string> main = {std::string(Names::segmentationFile), std::string(Names::embeddingFile),
                                           std::string(Names::pldaRhoFile)};
    const auto loaded =
        ModelHub::loadModels(Repo::diarizer, main, folder, units, offlineVariant, DownloadConfig{}, progressHandler, context);
    // Checked one by one, so the error names the first model that is missing.
    platform::Model segmentation = take(loaded, Names::segmentationFile, "Segmentation");
    platform::Model embedding = take(loaded, Names::embeddingFile, "Embedding");
    platform::Model pldaRho = take(loaded, Names::pldaRhoFile, "PldaRho");

    // Fixed to the CPU whatever the configuration asks for, which is why this file cannot join the
    // list above.
    const auto fbankGroup = ModelHub::loadModels(Repo::diarizer, {std::string(Names::fbankFile)}, folder,
                                                 ComputeUnits::cpuOnly, offlineVariant, DownloadConfig{},
                                                 progressHandler, context);
    platform::Model fbank = take(fbankGroup, Names::fbankFile, "FBank");
    std::vector<double> psi = PLDAParameters::readPsi(folder);

    // Taken after the psi vector is read, so it covers both hub calls and that read.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger.info(fmt::format("Offline diarization models ready (compile: {:.2f}s, computeUnits: "
                            "segmentation/embedding/plda={}, fbank=.cpuOnly)",
                            seconds, unitsName(units)));
    return OfflineDiarizerModels{std::move(segmentation), std::move(fbank), std::move(embedding), std::move(pldaRho),
                                 std::move(psi), seconds};
}

}  // namespace sonavel
