/*
 * Maps an encoder precision to its names and files, and fetches, checks and loads the matching
 * model set. The folder work is left to FamilyModelFolder and the recovery after a failed load to
 * ModelHub; this code supplies the repository, the file set and the compute units. requiredFiles
 * is the shared definition of a complete folder, used by modelsExist, download and downloadAndLoad
 * alike. load itself only reads a folder, so the files have to be there before it is called
 * directly.
 */
#include "sonavel/asr/sensevoice/sensevoice-models.hpp"

#include <fmt/format.h>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/shared/family-model-folder.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::SenseVoice;

const AppLogger& modelsLogger() {
    static const AppLogger instance("SenseVoiceModels");
    return instance;
}

constexpr std::string_view displayName = "SenseVoice";

}  // namespace

// fp16 leaves the switch and takes the final return, so a new precision without a case of its own
// would also be called "fp16". The strings must match those parsed by senseVoiceEncoderPrecision.
std::string_view rawValue(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return "int8";
        case SenseVoiceEncoderPrecision::fp32: return "fp32";
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return "fp16";
}

std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view rawValue) {
    if (rawValue == "fp16") return SenseVoiceEncoderPrecision::fp16;
    if (rawValue == "int8") return SenseVoiceEncoderPrecision::int8;
    if (rawValue == "fp32") return SenseVoiceEncoderPrecision::fp32;
    return std::nullopt;
}

// The name serves both as the stem of the bundle in requiredFiles and as the model name in load,
// so what is fetched and what is opened stay in step.
std::string_view encoderModelName(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return names::encoderInt8;
        case SenseVoiceEncoderPrecision::fp32: return names::encoderFp32;
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return names::encoder;
}

// Only the encoder of the given precision is listed: a folder complete for fp16 does not count as
// complete for int8, which needs "SenseVoiceSmall_int8.mlmodelc".
std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
    return {std::string(names::preprocessorFile), std::string(encoderModelName(precision)) + ".mlmodelc",
            std::string(names::vocabularyFile)};
}

fs::path SenseVoiceModels::modelsRootDirectory(const platform::FolderEnvironment& environment) {
    return FamilyModelFolder::modelsRootDirectory(environment);
}

fs::path SenseVoiceModels::repositoryDirectory(const platform::FolderEnvironment& environment) {
    return FamilyModelFolder::repositoryDirectory(Repo::senseVoiceSmall, environment);
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    return FamilyModelFolder::modelsExist(folder, requiredFiles(precision));
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler, const TransferContext& context,
                                    const platform::FolderEnvironment& environment) {
    const FamilyModelFolder::Family family{Repo::senseVoiceSmall, displayName, modelsLogger()};
    return FamilyModelFolder::download(family, rawValue(precision), requiredFiles(precision), force, progressHandler,
                                       context, environment);
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const TransferContext& context,
                                                   const platform::FolderEnvironment& environment) {
    // The folder to load from and the root given to the hub come from the same environment; with
    // different ones the hub would fill one place and load would read another.
    const fs::path folder = repositoryDirectory(environment);
    // The lambda captures folder and precision by reference, which holds as long as it runs within
    // this call. It may run more than once, so load must not depend on state left by an earlier
    // attempt.
    return ModelHub::loadWithRecovery(
        Repo::senseVoiceSmall, modelsRootDirectory(environment), requiredFiles(precision), rawValue(precision),
        DownloadConfig{}, progressHandler, [&] { return load(folder, precision); }, context);
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    const auto encoderUnits = precision == SenseVoiceEncoderPrecision::fp32 ? platform::ComputeUnits::all
                                                                            : platform::ComputeUnits::cpuAndNeuralEngine;
    auto preprocessor = FamilyModelFolder::loadModel(displayName, names::preprocessor, folder,
                                                     {.computeUnits = platform::ComputeUnits::cpuOnly});
    auto encoder =
        FamilyModelFolder::loadModel(displayName, encoderModelName(precision), folder, {.computeUnits = encoderUnits});
    auto vocabulary = FamilyModelFolder::loadVocabulary(folder);
    // The vocabulary size is logged before the move below empties the local.
    modelsLogger().info(fmt::format("Loaded SenseVoice (encoder: {}, vocab: {})", rawValue(precision), vocabulary.size()));
    // The order follows the members of SenseVoiceModels. The first two have the same type, so
    // swapping them would still compile.
    return {std::move(preprocessor), std::move(encoder), std::move(vocabulary)};
}

}  // namespace sonavel
