/*
 * Names, locates, downloads and loads the files of one Paraformer precision. The precision is
 * turned into encoder and decoder names in one place each, and both the list of required files and
 * the loader use those names, so what is checked for is also what gets loaded. Folder handling,
 * fetching and recovery are passed on to FamilyModelFolder and ModelHub. downloadAndLoad() joins
 * the parts by giving the hub the required files and a callback that runs load().
 */
#include "sonavel/asr/paraformer/paraformer-models.hpp"

#include <fmt/format.h>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/shared/family-model-folder.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::ParaformerZh;

const AppLogger& modelsLogger() {
    static const AppLogger instance("ParaformerModels");
    return instance;
}

constexpr std::string_view displayName = "Paraformer";

std::string_view encoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? names::encoderInt8 : names::encoder;
}

std::string_view decoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? names::decoderInt8 : names::decoder;
}

// Sets the compute units and leaves the other options at their defaults.
platform::ModelConfiguration configuration(platform::ComputeUnits computeUnits) {
    platform::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return configuration;
}

}  // namespace

std::string_view rawValue(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

// Inverse of rawValue(): the two must be changed together when a precision is added.
std::optional<ParaformerPrecision> paraformerPrecision(std::string_view rawValue) {
    if (rawValue == "fp16") return ParaformerPrecision::fp16;
    if (rawValue == "int8") return ParaformerPrecision::int8;
    return std::nullopt;
}

// The encoder and decoder names carry no extension, because load() uses them bare, so the bundle
// suffix is added here. A folder complete for fp16 does not count as complete for int8 unless it
// also holds that encoder and decoder.
std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
    return {std::string(names::preprocessorFile), std::string(encoderName(precision)) + ".mlmodelc",
            std::string(names::cifAlphasFile), std::string(decoderName(precision)) + ".mlmodelc",
            std::string(names::vocabularyFile)};
}

fs::path ParaformerModels::modelsRootDirectory(const platform::FolderEnvironment& environment) {
    return FamilyModelFolder::modelsRootDirectory(environment);
}

fs::path ParaformerModels::repositoryDirectory(const platform::FolderEnvironment& environment) {
    return FamilyModelFolder::repositoryDirectory(Repo::paraformerLargeZh, environment);
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) {
    return FamilyModelFolder::modelsExist(folder, requiredFiles(precision));
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler, const TransferContext& context,
                                    const platform::FolderEnvironment& environment) {
    const FamilyModelFolder::Family family{Repo::paraformerLargeZh, displayName, modelsLogger()};
    return FamilyModelFolder::download(family, std::nullopt, requiredFiles(precision), force, progressHandler, context,
                                       environment);
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const TransferContext& context,
                                                   const platform::FolderEnvironment& environment) {
    // The hub is given the root directory while load() reads the repository folder. Both must come
    // from the same environment, or the files would be fetched to one place and looked for in
    // another.
    const fs::path folder = repositoryDirectory(environment);
    // The callback captures folder and precision by reference, which is sound because both outlive
    // this call. It may run a second time after a recovery, so it must not use up what it
    // captures.
    return ModelHub::loadWithRecovery(
        Repo::paraformerLargeZh, modelsRootDirectory(environment), requiredFiles(precision), std::nullopt,
        DownloadConfig{}, progressHandler, [&] { return load(folder, precision); }, context);
}

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision) {
    // The front end is kept on the CPU, while the other three models may also use the Neural
    // Engine.
    const auto cpuOnly = configuration(platform::ComputeUnits::cpuOnly);
    const auto neuralEngine = configuration(platform::ComputeUnits::cpuAndNeuralEngine);
    auto preprocessor = FamilyModelFolder::loadModel(displayName, names::preprocessor, folder, cpuOnly);
    auto encoder = FamilyModelFolder::loadModel(displayName, encoderName(precision), folder, neuralEngine);
    auto cifAlphas = FamilyModelFolder::loadModel(displayName, names::cifAlphas, folder, neuralEngine);
    auto decoder = FamilyModelFolder::loadModel(displayName, decoderName(precision), folder, neuralEngine);
    auto vocabulary = FamilyModelFolder::loadVocabulary(folder);
    // The vocabulary's size has to be read before the moves below empty it.
    modelsLogger().info(fmt::format("Loaded Paraformer (encoder/decoder: {}, vocab: {})", rawValue(precision),
                              vocabulary.size()));
    // Aggregate initialisation goes by position, so this order must match the member order in the
    // struct. Four members share one type, and swapping two of them would still compile.
    return {std::move(preprocessor), std::move(encoder), std::move(cifAlphas), std::move(decoder), std::move(vocabulary)};
}

}  // namespace sonavel
