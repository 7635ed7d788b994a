/*
 * Brings the CTC mel-spectrogram and encoder models and their vocabulary from disk or hub into one
 * CtcModels value. There are two routes. The hub route fetches and loads the models one after the
 * other, giving each its own share of the progress range, and needs the folder to carry the
 * variant's own name. The direct route opens what lies in the given folder and never calls the
 * hub. Both run the mel model on the CPU and the encoder on CPU and Neural Engine, and both read
 * the vocabulary last, so a returned value has one that is not empty.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-models.hpp"

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ml/model-compiler.hpp"
#include "sonavel/asr/parakeet/tdt/asr-models-error.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::ComputeUnits;

// Built on first use, which the language makes thread-safe, so calls during static initialisation
// also find a finished logger.
const AppLogger& logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

std::string computeUnitsName(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when an enumerator is added and not handled above.
    return "unknown";
}

// One model of the pair through the hub: fetched when missing, loaded, purged and
// fetched again once when the load fails for a reason a fresh copy can cure.
platform::Model loadThroughHub(Repo repo, const fs::path& base, const std::string& file, ComputeUnits units,
                               const DownloadProgressHandler& progress, const TransferContext& context) {
    auto loaded = ModelHub::loadWithRecovery(
        repo, base, {file}, std::nullopt, DownloadConfig{}, progress,
        [&] { return ModelHub::loadModels(repo, {file}, base, units, std::nullopt, DownloadConfig{}, progress, context); },
        context);
    // The result is keyed by the file name that was asked for. A load that ends without an entry
    // for it counts as failed, so callers never get an empty model.
    auto model = loaded.find(file);
    if (model == loaded.end())
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    return model->second;
}

void checkFolderName(const fs::path& folder, CtcModelVariant variant) {
    // The hub fetches into <parent>/<folder name> while the vocabulary is read from the
    // folder given: with another name the two would come from different places.
    const std::string& expected = folderName(repo(variant));
    // The comparison is exact and looks at the last path component only. A path that ends in a
    // separator has an empty last component, so it is refused as well.
    if (folder.filename() != expected)
        throw AsrModelsError::loadingFailed(
            fmt::format("CTC model folder {} is not named {}", folder.string(), expected));
}

// Tries the file as a model that is ready to load, and falls back to compiling it as a package. If
// the fallback fails too, the caller sees the fallback's error, not the first one.
platform::Model loadDirectModel(const fs::path& folder, std::string_view file, std::string_view shortName,
                                const platform::ModelConfiguration& configuration) {
    fs::path path = folder / file;
    // Checked before loading, so an absent file is reported as modelNotFound and not taken for a
    // bundle that needs compiling.
    if (!fs::exists(path)) throw AsrModelsError::modelNotFound(std::string(shortName), path);
    try {
        platform::Model model = platform::Model::load(path, configuration);
        logger().info(fmt::format("Loaded {} directly from: {}", shortName, path.string()));
        return model;
    } catch (const std::exception&) {
        logger().info("Direct load failed, attempting compilation...");
    }
    return platform::loadModelPackage(path, configuration);
}

}  // namespace

// This choice, like those in displayName and repo, treats every value other than ctc110m as the
// 0.6B model. A third variant therefore has to be added by hand in all three and in
// allCtcModelVariants, as the compiler will not point them out.
std::string_view rawValue(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

// Inverts rawValue by trying each listed variant, so the two cannot drift apart. The match is
// exact: "ctc110m" is found, "CTC110M" gives none.
std::optional<CtcModelVariant> ctcModelVariant(std::string_view raw) {
    for (CtcModelVariant variant : allCtcModelVariants)
        if (rawValue(variant) == raw) return variant;
    return std::nullopt;
}

std::string_view displayName(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repo(CtcModelVariant variant) {
    return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

// The encoder's configuration, and the one a CtcModels value reports. The hub calls in load and
// download name the same compute units themselves, so a change here has to be made there too.
platform::ModelConfiguration CtcModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

platform::ModelConfiguration CtcModels::melSpectrogramConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuOnly);
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant, const platform::FolderEnvironment& environment) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant), environment);
}

// The error_code overloads turn a file system error, such as an unreadable parent folder, into
// false where the plain ones would throw.
bool CtcModels::modelsExist(const fs::path& folder) {
    std::error_code error;
    return fs::exists(folder / ModelNames::CTC::melSpectrogramPath, error) &&
           fs::exists(folder / ModelNames::CTC::audioEncoderPath, error) &&
           fs::exists(folder / ModelNames::CTC::vocabularyPath, error);
}

// Maps one step's 0 to 1 range onto its slice of the whole. With of = 2, a fraction of 0.5 becomes
// 0.25 in step 0 and 0.5 + 0.5 * 0.5 = 0.75 in step 1. Needs of >= 1 and 0 <= step < of. An empty
// handler gives an empty one back, so the result can be tested in the same way.
DownloadProgressHandler CtcModels::scaledProgressHandler(const DownloadProgressHandler& handler, int step, int of) {
    if (!handler) return {};
    const double offset = static_cast<double>(step) / of;
    const double scale = 1.0 / of;
    const bool lastStep = step == of - 1;
    // The handler is captured by value, so the returned function may outlive the caller's object.
    return [handler, offset, scale, lastStep](const DownloadProgress& progress) {
        // Compiling reports that name a model pass from every step. The unnamed ones pass only
        // from the last, so with two steps they appear only in the upper half of the range.
        if (!lastStep) {
            auto* compiling = std::get_if<DownloadPhase::Compiling>(&progress.phase.value);
            if (compiling != nullptr && compiling->modelName.empty()) return;
        }
        handler(DownloadProgress{offset + progress.fractionCompleted * scale, progress.phase});
    };
}

TokenIdMap CtcModels::loadVocabulary(const fs::path& folder) {
    fs::path file = folder / ModelNames::CTC::vocabularyPath;
    if (!fs::exists(file)) throw AsrModelsError::modelNotFound(std::string(ModelNames::CTC::vocabularyPath), file);
    auto vocabulary = readTokenIdMap(platform::JsonValue::parse(platform::readFileContents(file)));
    // An empty table would leave every id unnamed and the blank's place unknown.
    if (!vocabulary || vocabulary->empty())
        throw AsrModelsError::loadingFailed(fmt::format("CTC vocabulary at {} holds no tokens", file.string()));
    logger().info(fmt::format("Loaded CTC vocabulary with {} tokens from {}", vocabulary->size(), file.string()));
    // The explicit move is needed: returning a dereferenced optional would otherwise copy the
    // whole table.
    return std::move(*vocabulary);
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& folder, CtcModelVariant variant,
                                     const DownloadProgressHandler& progressHandler, const TransferContext& context) {
    // value_or evaluates its argument first, so the default directory is worked out even when a
    // folder is given.
    return load(folder.value_or(defaultCacheDirectory(variant)), variant, progressHandler, context);
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant, const DownloadProgressHandler& progressHandler,
                          const TransferContext& context) {
    logger().info(fmt::format("Loading CTC models ({}) from: {}", displayName(variant), folder.string()));
    // Comes before any hub call, so a wrongly named folder is refused without a transfer.
    checkFolderName(folder, variant);
    // The hub takes the parent and adds the repository's folder name itself. After the check
    // above, the two together give the folder again.
    const fs::path base = folder.parent_path();
    const Repo repository = repo(variant);
    platform::Model mel = loadThroughHub(repository, base, std::string(ModelNames::CTC::melSpectrogramPath),
                                         ComputeUnits::cpuOnly, scaledProgressHandler(progressHandler, 0, 2), context);
    platform::Model encoder =
        loadThroughHub(repository, base, std::string(ModelNames::CTC::audioEncoderPath), ComputeUnits::cpuAndNeuralEngine,
                       scaledProgressHandler(progressHandler, 1, 2), context);
    // Must follow both hub calls: on a first run the folder may not exist until they have filled
    // it.
    TokenIdMap vocabulary = loadVocabulary(folder);
    logger().info(fmt::format("Successfully loaded CTC models ({}) and vocabulary", displayName(variant)));
    return CtcModels{std::move(mel), std::move(encoder), defaultConfiguration(), std::move(vocabulary), variant,
                     base / folderName(repository)};
}

fs::path CtcModels::download(const std::optional<fs::path>& given, CtcModelVariant variant, bool force,
                             const DownloadProgressHandler& progressHandler, const TransferContext& context) {
    const fs::path folder = given.value_or(defaultCacheDirectory(variant));
    logger().info(fmt::format("Preparing CTC models ({}) at: {}", displayName(variant), folder.string()));
    checkFolderName(folder, variant);
    const fs::path base = folder.parent_path();
    const Repo repository = repo(variant);
    // A forced run replaces the files first and then goes on to the two loads below. Without
    // force, finding all three files ends the call early, and neither model is opened.
    if (force) {
        // The cache in use stays until a complete fresh copy takes its place.
        ModelHub::downloadReplacing(repository, base, std::nullopt, {}, DownloadConfig{}, progressHandler, context);
    } else if (modelsExist(folder)) {
        logger().info("CTC models already present at: " + folder.string());
        return folder;
    }
    // The loaded models are dropped at once. The calls are made for their effect on the folder:
    // fetching what is absent, and showing that each file loads, with the same recovery as in
    // load.
    loadThroughHub(repository, base, std::string(ModelNames::CTC::melSpectrogramPath), ComputeUnits::cpuOnly,
                   scaledProgressHandler(progressHandler, 0, 2), context);
    loadThroughHub(repository, base, std::string(ModelNames::CTC::audioEncoderPath), ComputeUnits::cpuAndNeuralEngine,
                   scaledProgressHandler(progressHandler, 1, 2), context);
    logger().info(fmt::format("Successfully downloaded CTC models ({})", displayName(variant)));
    return folder;
}

// Has no folder name check, because nothing is fetched and all three files come from the folder
// given. The variant is only recorded in the result; it is not compared with the files.
CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    // Kept in one variable so that the encoder's load, the log line and the returned value agree
    // on the configuration.
    const platform::ModelConfiguration encoderConfiguration = defaultConfiguration();
    platform::Model mel = loadDirectModel(folder, ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::melSpectrogram,
                                          melSpectrogramConfiguration());
    platform::Model encoder =
        loadDirectModel(folder, ModelNames::CTC::audioEncoderPath, ModelNames::CTC::audioEncoder, encoderConfiguration);
    logger().info(fmt::format("CTC encoder loaded with computeUnits: {} (MelSpectrogram: cpuOnly)",
                              computeUnitsName(encoderConfiguration.computeUnits)));
    TokenIdMap vocabulary = loadVocabulary(folder);
    logger().info(fmt::format("Successfully loaded CTC models directly ({} vocab tokens)", vocabulary.size()));
    return CtcModels{std::move(mel), std::move(encoder), encoderConfiguration, std::move(vocabulary), variant, folder};
}

}  // namespace sonavel
