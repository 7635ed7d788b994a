/*
 * Turns the description of a model set into files on disk and then into loaded models. download
 * checks whether the set is already there and otherwise has ModelHub fetch it by loading it once;
 * load has the hub load the set again, this time keeping the models, and adds the vocabulary
 * table. Both hand the hub the parent of the folder they were given, so that folder should bear
 * the name the hub uses for the repository. Every fact about a set comes from the description
 * passed in, and nothing is kept between calls.
 */
#include "sonavel/asr/parakeet/parakeet-language-models.hpp"

#include <algorithm>
#include <vector>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/asr/parakeet/tdt/asr-models-error.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-cache.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel::ParakeetModelSet {
namespace {

namespace fs = std::filesystem;
using platform::ComputeUnits;

AppLogger logger(const ParakeetModelSetDescription& set) { return AppLogger(set.logCategory); }

// Falls back to encoderFile even when int8 is not wanted, if the set has no full-precision encoder
// or names no file for it. The result refers into set and must not outlive it.
const std::string& chosenEncoder(const ParakeetModelSetDescription& set, bool useInt8Encoder) {
    if (set.hasFp32Encoder && !useInt8Encoder && set.encoderFp32File) return *set.encoderFp32File;
    return set.encoderFile;
}

// symlink_status does not follow links, so a link whose target is gone still counts as present.
// Folders count as well as files, since only not_found is ruled out.
bool present(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

}  // namespace

platform::ModelConfiguration defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

fs::path defaultCacheDirectory(const ParakeetModelSetDescription& set, const platform::FolderEnvironment& environment) {
    return MLModelConfigurationUtils::defaultModelsDirectory(set.repo, environment);
}

// Looks at names, not contents. Either encoder is enough where the set has two, so true does not
// tell which precision is on disk. A set without a joint passes that test by itself.
bool modelsExist(const ParakeetModelSetDescription& set, const fs::path& folder) {
    const bool encoder = set.hasFp32Encoder && set.encoderFp32File
                             ? present(folder / set.encoderFile) || present(folder / *set.encoderFp32File)
                             : present(folder / set.encoderFile);
    return encoder && present(folder / set.preprocessorFile) && present(folder / set.decoderFile) &&
           (!set.jointFile || present(folder / *set.jointFile)) && present(folder / set.vocabularyFile);
}

TokenIdMap loadVocabulary(const ParakeetModelSetDescription& set, const fs::path& folder) {
    const fs::path file = folder / set.vocabularyFile;
    if (!present(file)) throw AsrModelsError::modelNotFound("vocab.json", file);
    const std::string bytes = platform::readFileContents(file);
    const auto unreadable = [] {
        return AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    };
    std::optional<platform::JsonValue> document;
    // Whatever the parser throws becomes the same loadingFailed as a wrong shape, so callers
    // handle one error for an unusable file. Reading happened outside the try, so its errors pass
    // through unchanged.
    try {
        document = platform::JsonValue::parse(bytes);
    } catch (const std::exception&) {
        throw unreadable();
    }
    TokenIdMap vocabulary;
    if (document->kind() == platform::JsonValue::Kind::array) {
        const auto& pieces = document->asArray();
        // Checked before the map is filled: a single non-string piece rejects the whole file
        // instead of leaving a gap in the ids. An empty array passes and gives an empty
        // vocabulary.
        if (!std::ranges::all_of(pieces, [](const auto& piece) { return piece.kind() == platform::JsonValue::Kind::string; })) {
            throw unreadable();
        }
        // The position is the id, so ["a", "b"] gives 0 for "a" and 1 for "b"; reordering the file
        // would change what every token decodes to.
        for (std::size_t i = 0; i < pieces.size(); ++i) vocabulary[std::int64_t(i)] = pieces[i].asString();
    } else if (auto table = readTokenIdMap(*document)) {
        vocabulary = std::move(*table);
    } else {
        throw unreadable();
    }
    logger(set).info("Loaded " + set.displayName + " vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                     file.string());
    return vocabulary;
}

LoadedParakeetModels load(const ParakeetModelSetDescription& set, const fs::path& from, bool useInt8Encoder,
                          const std::optional<platform::ModelConfiguration>& configuration,
                          const DownloadProgressHandler& progressHandler, const TransferContext& context) {
    const auto log = logger(set);
    log.info("Loading " + set.displayName + " models from: " + from.string());
    const platform::ModelConfiguration effective = configuration.value_or(defaultConfiguration());
    const std::string& encoderName = chosenEncoder(set, useInt8Encoder);
    std::vector<std::string> names = {set.preprocessorFile, encoderName, set.decoderFile};
    if (set.jointFile) names.push_back(*set.jointFile);
    // The hub gets the parent because it adds the repository folder itself. A path ending in a
    // separator would break this: the parent_path of "m/set/" is "m/set", not "m". Of the
    // configuration only the compute units reach the hub; the whole of it is returned with the
    // models.
    auto models = ModelHub::loadModels(set.repo, names, from.parent_path(), effective.computeUnits, std::nullopt,
                                       DownloadConfig{}, progressHandler, context);
    const auto model = [&](const std::string& name) -> std::optional<platform::Model> {
        const auto found = models.find(name);
        return found == models.end() ? std::nullopt : std::optional(found->second);
    };
    const auto preprocessor = model(set.preprocessorFile);
    const auto encoder = model(encoderName);
    const auto decoder = model(set.decoderFile);
    if (!preprocessor || !encoder || !decoder) {
        throw AsrModelsError::loadingFailed("Failed to load " + set.displayName + " models (preprocessor, encoder, or decoder missing)");
    }
    std::optional<platform::Model> joint;
    // A joint that the set names but the hub did not return is an error, while a set without one
    // goes on with an empty optional.
    if (set.jointFile) {
        joint = model(*set.jointFile);
        if (!joint) throw AsrModelsError::loadingFailed("Failed to load " + set.displayName + " joint model");
    }
    const std::string label = set.hasFp32Encoder ? (useInt8Encoder ? "int8" : "fp32") : "default";
    log.info("Loaded preprocessor, encoder (" + label + "), decoder" + (joint ? ", and joint" : ""));
    // Read from the given folder itself, not through the hub, and only after the models: a bad
    // vocabulary shows up once the costly part is done.
    auto vocabulary = loadVocabulary(set, from);
    log.info("Successfully loaded " + set.displayName + " models with " + std::to_string(vocabulary.size()) + " tokens");
    return {*preprocessor, *encoder, *decoder, joint, effective, std::move(vocabulary), set.blankId};
}

fs::path download(const ParakeetModelSetDescription& set, const std::optional<fs::path>& to, bool useInt8Encoder,
                  bool downloadBothEncoders, bool force, const DownloadProgressHandler& progressHandler,
                  const TransferContext& context, const platform::FolderEnvironment& environment) {
    const auto log = logger(set);
    const fs::path target = to.value_or(defaultCacheDirectory(set, environment));
    log.info("Preparing " + set.displayName + " models at: " + target.string());
    const fs::path root = target.parent_path();
    if (force) {
        // The folder the hub fills, never a target of another name; under the hub's lock
        // so that no other download or load is working there meanwhile.
        const fs::path folder = root / folderName(set.repo);
        // Taken before the folder is looked at, so the presence test and the removal see the same
        // state. The lock object ends with this branch, before loadModels runs.
        const auto lock = ModelCache::lockFolder(folder, root, context.stop);
        // Only reached with force, which also skips the modelsExist test, so the whole folder
        // goes, including files that are not part of this set.
        if (present(folder)) fs::remove_all(folder);
    } else if (modelsExist(set, target)) {
        log.info(set.displayName + " models already present at: " + target.string());
        return target;
    }
    std::vector<std::string> names = {set.preprocessorFile, set.decoderFile};
    const std::string& chosen = chosenEncoder(set, useInt8Encoder);
    names.push_back(chosen);
    if (set.hasFp32Encoder && downloadBothEncoders && set.encoderFp32File) {
        // The encoder not chosen: with useInt8Encoder that is the full-precision file, without it
        // encoderFile. The comparison below keeps a set that gives both the same name from asking
        // for it twice.
        const std::string& other = useInt8Encoder ? *set.encoderFp32File : set.encoderFile;
        if (other != chosen) names.push_back(other);
    }
    if (set.jointFile) names.push_back(*set.jointFile);
    // Loading proves every file usable; the models go at once.
    ModelHub::loadModels(set.repo, names, root, ComputeUnits::cpuAndNeuralEngine, std::nullopt, DownloadConfig{}, progressHandler,
                         context);
    log.info("Successfully downloaded " + set.displayName + " models");
    return target;
}

}  // namespace sonavel::ParakeetModelSet
