/*
 * Downloads, checks and loads the Core ML models and the vocabulary of each recogniser version. A
 * table holds what differs between versions, and small lookup functions turn a version and
 * precision into the file names that download() and load() put in their plans. A caller's path
 * counts by its parent, the root the hub fills; modelFolder() swaps the last part for the
 * repository's folder name. Both entry points check the platform first and then ask the hub for
 * one model at a time. load() also adds the encoder's shorter or longer functions, an optional CTC
 * head and the parsed vocabulary.
 */
#include "sonavel/asr/parakeet/tdt/asr-models.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/errors/domain-error.hpp"
#include "platform/files/files.hpp"
#include "sonavel/asr/parakeet/tdt/asr-models-error.hpp"
#include "sonavel/shared/download/model-cache.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"
#include "sonavel/shared/number-text.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::ComputeUnits;

struct VersionShape {
    int blankId;
    int decoderLayers;
    int encoderHiddenSize;
    // True when there is no separate encoder file: encoderFile() then returns nothing and the load
    // plans hold no encoder step.
    bool fused;
    bool v3Family;
    Repo repo;
    const char* platformName;  // checked against the runtime; null: no check
};

// The enumerator's numeric value is the row index, so the rows must keep the order of those
// values. A new version needs a row here and an entry in allAsrModelVersions() and in the search
// order of inferredVersion().
const VersionShape& shape(AsrModelVersion version) {
    static const std::array<VersionShape, 10> shapes{{
        {1024, 2, 1024, false, false, Repo::parakeetV2, nullptr},
        {8192, 2, 1024, false, true, Repo::parakeetV3, nullptr},
        {8192, 2, 1024, false, true, Repo::parakeetRedux, "Parakeet Redux"},
        {8192, 2, 1024, false, true, Repo::parakeetUltra, nullptr},
        {8192, 2, 1024, false, true, Repo::phonon2, "Phonon-2"},
        {8192, 2, 1024, false, true, Repo::phonon25, "Phonon-2.5"},
        {8192, 2, 1024, false, true, Repo::bark3, "Bark 3.0"},
        {8192, 2, 1024, false, true, Repo::bark3Clean, "Bark 3.0 Clean"},
        {1024, 1, 512, true, false, Repo::parakeetTdtCtc110m, nullptr},
        {3072, 2, 1024, false, false, Repo::parakeetJa, nullptr},
    }};
    return shapes[static_cast<std::size_t>(version)];
}

// Only the parent of target counts: "/m/anything" and "/m/other" both give the repository's folder
// under "/m". The path must not end in a separator, since the parent of "/m/anything/" is
// "/m/anything" and the result would land one level deeper.
fs::path modelFolder(const fs::path& target, AsrModelVersion version) {
    return target.parent_path() / folderName(repo(version));
}

// One source for the revision, so that the cache test in download() and the vocabulary URL in
// ensureVocabularyDownloaded() refer to the same one.
std::string pinnedRevision(AsrModelVersion version) {
    const Repo r = repo(version);
    return ModelRegistry::mapRevision(remotePath(r), revision(r));
}

// Gives the hub calls an owned string in place of the view from hubVariant(). An absent variant
// stays absent rather than becoming an empty string.
std::optional<std::string> variantText(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    const auto variant = hubVariant(version, precision);
    return variant ? std::optional<std::string>(*variant) : std::nullopt;
}

// One step of a load plan. The units are kept per file because the preprocessor, the encoder and
// the rest can run on different ones.
struct ModelSpec {
    std::string fileName;
    ComputeUnits computeUnits;
};

// The mel frames the model takes: the last dimension of its "mel" input.
std::optional<int> melFrameCount(const platform::Model& model) {
    const auto& inputs = model.modelDescription().inputs;
    const auto mel = inputs.find("mel");
    // Without a usable "mel" shape the result is empty, and loadEncoderLadder() falls back on the
    // length written in the function's name.
    if (mel == inputs.end() || !mel->second.multiArrayConstraint) return std::nullopt;
    const auto& dims = mel->second.multiArrayConstraint->shape;
    if (dims.empty()) return std::nullopt;
    return static_cast<int>(dims.back());
}

// The milliseconds of a function named "enc_<digits>ms".
std::optional<std::int64_t> ladderMilliseconds(std::string_view name) {
    // The prefix and suffix take 6 characters, and what lies between is the number: "enc_5000ms"
    // has 10 characters, so 4 are read from position 4, giving 5000.
    if (name.size() < 6 || !name.starts_with("enc_") || !name.ends_with("ms")) return std::nullopt;
    return parseInt64(name.substr(4, name.size() - 6));
}

}  // namespace

const std::array<AsrModelVersion, 10>& allAsrModelVersions() {
    using V = AsrModelVersion;
    static const std::array<V, 10> versions{V::v2,     V::v3,    V::redux,      V::ultra,      V::phonon2,
                                            V::phonon25, V::bark3, V::bark3Clean, V::tdtCtc110m, V::tdtJa};
    return versions;
}

int blankId(AsrModelVersion version) { return shape(version).blankId; }
int decoderLayers(AsrModelVersion version) { return shape(version).decoderLayers; }
int encoderHiddenSize(AsrModelVersion version) { return shape(version).encoderHiddenSize; }
bool hasFusedEncoder(AsrModelVersion version) { return shape(version).fused; }
bool isV3Family(AsrModelVersion version) { return shape(version).v3Family; }
Repo repo(AsrModelVersion version) { return shape(version).repo; }

// The same file name for every version; the repository folder tells them apart. For a fused
// version this is the file that load() relies on in place of an encoder.
std::string_view preprocessorFile(AsrModelVersion) { return ModelNames::ASR::preprocessorFile; }

// Precision matters for v3 alone; the other split versions have one encoder name. Callers may
// dereference the result without a test only after ruling out a fused encoder.
std::optional<std::string_view> encoderFile(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (hasFusedEncoder(version)) return std::nullopt;
    if (version == AsrModelVersion::v3) return encoderFileName(precision);
    return ModelNames::ASR::encoderFile;
}

std::string_view decoderFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile;
}

std::string_view jointFile(AsrModelVersion version) {
    // Tested first because tdtJa lies outside the v3 family and would otherwise fall through to
    // the plain joint file.
    if (version == AsrModelVersion::tdtJa) return ModelNames::TDTJa::jointFile;
    return isV3Family(version) ? ModelNames::ASR::jointV3File : ModelNames::ASR::jointFile;
}

std::string_view vocabularyFile(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile : ModelNames::ASR::vocabularyFile;
}

std::optional<std::string_view> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version != AsrModelVersion::v3) return std::nullopt;
    return rawValue(precision);
}

const std::set<std::string>& AsrModels::requiredModelNames() {
    // This is the v2 list, built on the first call and then kept. For another version call
    // getRequiredModels() with that version.
    static const std::set<std::string> names = getRequiredModels(AsrModelVersion::v2);
    return names;
}

const AppLogger& AsrModels::logger() {
    static const AppLogger logger("AsrModels");
    return logger;
}

void AsrModels::checkPlatformSupport(AsrModelVersion version) {
    const char* name = shape(version).platformName;
    // A null name marks a version without a platform requirement. For the others the exception
    // comes before download() or load() touches the disk or the network.
    if (!name || platform::supportsLatestModelFeatures()) return;
    throw AsrModelsError::loadingFailed(std::string(name) +
                                        " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). "
                                        "Use AsrModelVersion.ultra on iOS 17 / macOS 14.");
}

ComputeUnits AsrModels::resolvedEncoderComputeUnits(AsrModelVersion version, ComputeUnits configuration,
                                                    std::optional<ComputeUnits> requested) {
    // Outside phonon25 an explicit request wins over the configuration, with no further test.
    if (version != AsrModelVersion::phonon25) return requested.value_or(configuration);
    // Without a request, CPU-only is kept and any other configuration is replaced by the GPU: the
    // default cpuAndNeuralEngine becomes cpuAndGPU. An explicit request is not replaced, so asking
    // for cpuAndNeuralEngine reaches the throw below.
    const ComputeUnits units =
        requested.value_or(configuration == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndGPU);
    if (units == ComputeUnits::cpuOnly || units == ComputeUnits::cpuAndGPU) return units;
    throw AsrModelsError::loadingFailed(
        "Phonon-2.5 supports the GPU encoder or CPU-only diagnostics; ANE encoder parity is not validated. "
        "Use encoderComputeUnits: .cpuAndGPU.");
}

std::set<std::string> AsrModels::getRequiredModels(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    switch (version) {
    case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(encoderPrecision);
    case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
    default:
        // The rest of the v3 family. These names must agree with encoderFile(), decoderFile() and
        // jointFile(), or modelsExist() would check for other files than load() asks for.
        return {std::string(ModelNames::ASR::preprocessorFile), std::string(ModelNames::ASR::encoderFile),
                std::string(ModelNames::ASR::decoderFile), std::string(ModelNames::ASR::jointV3File)};
    }
}

platform::ModelConfiguration AsrModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

platform::ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
    platform::ModelConfiguration configuration;
    // The presence of the variable decides, not its value: CI set to "0" or to nothing still
    // selects the CPU.
    configuration.computeUnits = std::getenv("CI") ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    return configuration;
}

platform::PredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version, const platform::FolderEnvironment& environment) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo(version), environment);
}

std::optional<AsrModelVersion> AsrModels::inferredVersion(const fs::path& folder) {
    using V = AsrModelVersion;
    // The order decides the second pass below, where the first folder name found inside the path
    // wins. If one name is contained in another, the longer one has to come first, which is why
    // phonon25 precedes phonon2 and bark3Clean precedes bark3.
    static const std::array<V, 10> order{V::tdtCtc110m, V::v2,      V::v3,         V::redux, V::ultra,
                                         V::phonon25,   V::phonon2, V::bark3Clean, V::bark3, V::tdtJa};
    const auto lower = [](std::string text) {
        // The parameter is unsigned char because std::tolower is undefined for negative values,
        // which a plain char can hold for non-ASCII bytes.
        std::ranges::transform(text, text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return text;
    };
    const std::string last = lower(folder.filename().string());
    const std::string path = lower(folder.string());
    // An exact match on the last path part goes first, so that a parent folder can't decide. For a
    // v3 folder lying inside a v2 folder this pass gives v3, while the search through the whole
    // path could stop at v2.
    for (const V version : order) {
        if (lower(folderName(repo(version))) == last) return version;
    }
    for (const V version : order) {
        if (path.find(lower(folderName(repo(version)))) != std::string::npos) return version;
    }
    return std::nullopt;
}

// Files go to the repository folder beside target, yet the path returned is target itself. That is
// fine to pass on, as load() and modelsExist() map it to the same folder.
fs::path AsrModels::download(const std::optional<fs::path>& target, bool force, AsrModelVersion version,
                             ParakeetEncoderPrecision encoderPrecision, std::optional<ComputeUnits> encoderComputeUnits,
                             const DownloadProgressHandler& progressHandler, const TransferContext& context) {
    checkPlatformSupport(version);
    const fs::path destination = target.value_or(defaultCacheDirectory(version));
    logger().info("Downloading ASR models to: " + destination.string());
    const Repo r = repo(version);
    const auto variant = variantText(version, encoderPrecision);
    const fs::path root = destination.parent_path();
    const fs::path folder = modelFolder(destination, version);
    // Being current is not enough to skip the work: the early return below also needs every
    // required model and the vocabulary to be present.
    const bool current = ModelCache::isCurrent(folder, pinnedRevision(version));

    if (force) {
        // The repository folder the hub fills, never a target of another name; under the
        // hub's lock so that no other download is writing there meanwhile.
        const auto lock = ModelCache::lockFolder(folder, root, context.stop);
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // present and is removed. The lock ends with this block, before the hub calls below.
        if (fs::symlink_status(folder).type() != fs::file_type::not_found) fs::remove_all(folder);
    } else if (current && modelsExist(destination, version, encoderPrecision)) {
        logger().info("ASR models already present at: " + destination.string());
        return destination;
    }

    const ComputeUnits defaults = defaultConfiguration().computeUnits;
    std::vector<ModelSpec> plan;
    // With a fused encoder the preprocessor gets the default units. In a split model it stays on
    // the CPU and only the encoder gets the units resolved for it.
    if (hasFusedEncoder(version)) {
        plan.push_back({std::string(preprocessorFile(version)), defaults});
    } else {
        plan.push_back({std::string(preprocessorFile(version)), ComputeUnits::cpuOnly});
        // The dereference holds because encoderFile() is empty only for fused versions, which took
        // the other branch.
        plan.push_back({std::string(*encoderFile(version, encoderPrecision)),
                        resolvedEncoderComputeUnits(version, defaults, encoderComputeUnits)});
    }
    plan.push_back({std::string(decoderFile(version)), defaults});
    plan.push_back({std::string(jointFile(version)), defaults});

    // One hub call per file, since a call takes a single compute-units value. The returned models
    // are dropped; here the call serves to bring the files to disk, and an exception ends the
    // whole download.
    for (const auto& spec : plan) {
        ModelHub::loadModels(r, {spec.fileName}, root, spec.computeUnits, variant, DownloadConfig{}, progressHandler,
                             context);
    }
    // The vocabulary is not part of the plan, so it is looked for once the models are in place and
    // fetched only if absent.
    ensureVocabularyDownloaded(version, encoderPrecision, destination, context);
    logger().info("Successfully downloaded ASR models");
    return destination;
}

bool AsrModels::modelsExist(const fs::path& target, AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision) {
    auto required = getRequiredModels(version, encoderPrecision);
    // The set absorbs the name if the required list already holds it.
    required.insert(std::string(vocabularyFile(version)));
    try {
        return ModelCache::incompleteFiles(modelFolder(target, version), required).empty();
    } catch (...) {
        // A folder that can't be examined counts as incomplete, so callers get a plain answer and
        // no exception.
        return false;
    }
}

bool AsrModels::modelsExist(const fs::path& target) {
    // A path that names no known repository is treated as v3. The precision is fixed at int8,
    // which matters for v3 only; to ask about another v3 encoder, use the overload that takes a
    // precision.
    return modelsExist(target, inferredVersion(target).value_or(AsrModelVersion::v3), ParakeetEncoderPrecision::int8);
}

// Checks the default cache folder in two stages: first that the files are complete, then that each
// model really loads. The vocabulary is covered by the first stage only; its contents are not
// parsed.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                             const platform::FolderEnvironment& environment) {
    const fs::path folder = defaultCacheDirectory(version, environment);
    if (!modelsExist(folder, version, encoderPrecision)) {
        logger().info("Model validation failed: model files not found");
        return false;
    }
    std::vector<std::pair<std::string, std::string>> labelled{{"Preprocessor", std::string(preprocessorFile(version))}};
    // A fused version has no encoder entry, so three models are tried instead of four.
    if (const auto encoder = encoderFile(version, encoderPrecision)) labelled.emplace_back("Encoder", *encoder);
    labelled.emplace_back("Decoder", decoderFile(version));
    labelled.emplace_back("Joint", jointFile(version));
    const platform::ModelConfiguration configuration{.computeUnits = ComputeUnits::cpuOnly};
    for (const auto& [label, file] : labelled) {
        try {
            // The loaded model is discarded at once; only whether loading throws matters. The
            // first failure is logged with its label and ends the check.
            platform::Model::load(folder / file, configuration);
        } catch (...) {
            logger().error("Model validation failed: " + label + " - " +
                           platform::errorDescription(std::current_exception()));
            return false;
        }
    }
    return true;
}

// The precision is unnamed because the vocabulary file depends on the version alone.
void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision,
                                           const fs::path& targetDir, const TransferContext& context) {
    const fs::path folder = modelFolder(targetDir, version);
    const std::string fileName(vocabularyFile(version));
    const fs::path file = folder / fileName;
    if (fs::symlink_status(file).type() != fs::file_type::not_found) return;
    logger().info("Vocabulary " + fileName + " missing after model download; fetching directly");
    const Repo r = repo(version);
    const std::string url = ModelRegistry::resolveModel(remotePath(r), fileName, pinnedRevision(version));
    // Fetched before the lock is taken, so that others waiting for the folder are held up by the
    // write and not by the network. Presence is not tested again under the lock, so a file that
    // appeared meanwhile is overwritten.
    const std::string bytes = ModelHub::fetchFile(url, fileName, 4, 1.0, context);
    {
        const auto lock = ModelCache::lockFolder(folder, targetDir.parent_path(), context.stop);
        // The folder may not exist yet; an existing one is no error.
        fs::create_directories(folder);
        platform::writeFileAtomically(file, bytes);
    }
    // Whole kilobytes, rounded down: 1500 bytes are logged as 1 KB and anything under 1024 bytes
    // as 0 KB.
    logger().info(fmt::format("Downloaded vocabulary {} ({} KB)", fileName, bytes.size() / 1024));
}

// Accepts two layouts: an array, where the position is the token id, or an object, where the
// member name is the id. Failures leave as AsrModelsError, with modelNotFound kept for a missing
// file.
TokenVocabulary AsrModels::parseVocabulary(const fs::path& file) {
    if (fs::symlink_status(file).type() == fs::file_type::not_found) {
        logger().warning("Vocabulary file not found at " + file.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(file.filename().string(), file);
    }
    TokenVocabulary vocabulary;
    try {
        // Members in document order, so that of two names for one id the later wins.
        const auto document = nlohmann::ordered_json::parse(platform::readFileContents(file));
        const auto unexpected = [] { return AsrModelsError::loadingFailed("Vocabulary file has unexpected format"); };
        if (document.is_array()) {
            // ["a", "b"] gives 0 for "a" and 1 for "b". A single entry that is not a string
            // rejects the whole file, since leaving it out would hide a gap in the ids.
            for (std::size_t i = 0; i < document.size(); ++i) {
                if (!document[i].is_string()) throw unexpected();
                vocabulary[static_cast<int>(i)] = document[i].get<std::string>();
            }
        } else if (document.is_object()) {
            for (const auto& [name, value] : document.items()) {
                // The value is tested before the name, so a non-string value is an error even
                // under a name that would be skipped.
                if (!value.is_string()) throw unexpected();
                const auto id = parseInt64(name);
                // Names that are not integers, or that don't fit an int such as 3000000000, are
                // passed over without failing the file. This also keeps the cast below from
                // changing the id.
                if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) continue;
                vocabulary[static_cast<int>(*id)] = value.get<std::string>();
            }
        } else {
            // Not an AsrModelsError, so it lands in the general handler below, which logs this
            // text and reports a parsing failure.
            throw std::runtime_error("The top level of the document is neither an array nor an object.");
        }
    } catch (const AsrModelsError&) {
        // Lets the "unexpected format" error through unchanged; the general handler would
        // otherwise replace its message.
        throw;
    } catch (...) {
        logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " +
                       platform::errorDescription(std::current_exception()));
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    logger().info(fmt::format("Loaded vocabulary with {} tokens from {}", vocabulary.size(), file.string()));
    return vocabulary;
}

TokenVocabulary AsrModels::loadVocabulary(const fs::path& target, AsrModelVersion version) {
    return parseVocabulary(modelFolder(target, version) / vocabularyFile(version));
}

// Collects the encoder functions of one bundle that are built for different audio lengths, ordered
// from short to long. The ladder is an extra: an older platform, an unreadable function list or no
// matching name gives an empty result and not an error.
std::vector<EncoderLadderFunction> AsrModels::loadEncoderLadder(const fs::path& bundle, ComputeUnits computeUnits,
                                                                const platform::Model& defaultEncoder) {
    if (!platform::supportsLatestModelFeatures()) return {};
    std::vector<std::string> names;
    try {
        names = platform::Model::functionNames(bundle);
    } catch (...) {
        return {};
    }
    const auto defaultFrames = melFrameCount(defaultEncoder);
    std::vector<EncoderLadderFunction> ladder;
    for (const auto& name : names) {
        const auto milliseconds = ladderMilliseconds(name);
        if (!milliseconds) continue;
        const double seconds = double(*milliseconds) / 1000.0;
        // Counts 100 frames per second plus one: "enc_5000ms" is 5.0 seconds and so 501 frames.
        const int expectedFrames = static_cast<int>(seconds * 100.0) + 1;
        // The default encoder already is the function of this length, so it is reused and not
        // loaded a second time. If its frame count is unknown, nothing matches and each named
        // function is loaded.
        if (defaultFrames && *defaultFrames == expectedFrames) {
            ladder.push_back({seconds, *defaultFrames, defaultEncoder});
            continue;
        }
        platform::ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
        // The bundle is the same for each load; this name selects which of its functions the model
        // runs.
        configuration.functionName = name;
        const auto started = std::chrono::steady_clock::now();
        try {
            auto model = platform::Model::load(bundle, configuration);
            const double elapsed =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            // The shape declared by the model takes precedence over the count worked out from its
            // name.
            const int frames = melFrameCount(model).value_or(expectedFrames);
            ladder.push_back({seconds, frames, std::move(model)});
            logger().info(fmt::format("Loaded encoder function {} in {:.0f} ms", name, elapsed));
        } catch (...) {
            // A function that fails is left out and the loop goes on, so the ladder can have fewer
            // steps than the bundle has functions.
            logger().warning("Encoder function " + name +
                             " failed to load: " + platform::errorDescription(std::current_exception()));
        }
    }
    // The bundle's listing order is not relied on. Functions of equal length keep their order
    // among themselves.
    std::ranges::stable_sort(ladder, {}, &EncoderLadderFunction::seconds);
    return ladder;
}

AsrModels AsrModels::load(const fs::path& from, const std::optional<platform::ModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                          std::optional<ComputeUnits> encoderComputeUnits,
                          const DownloadProgressHandler& progressHandler, const TransferContext& context) {
    checkPlatformSupport(version);
    logger().info("Loading ASR models from: " + from.string());
    // Of this configuration only the compute units reach the hub calls; the whole of it is stored
    // in the result.
    const platform::ModelConfiguration effective = configuration.value_or(defaultConfiguration());
    const ComputeUnits units = effective.computeUnits;
    const fs::path root = from.parent_path();
    const Repo r = repo(version);
    const auto variant = variantText(version, encoderPrecision);
    const DownloadConfig downloadConfig{};
    // Loads one file from one repository. An empty result means the hub returned without that
    // file, which lets each caller choose its own error; exceptions from the hub pass straight
    // through.
    const auto hubLoad = [&](Repo source, const std::string& file, ComputeUnits fileUnits,
                             const std::optional<std::string>& fileVariant) -> std::optional<platform::Model> {
        auto loaded = ModelHub::loadModels(source, {file}, root, fileUnits, fileVariant, downloadConfig,
                                           progressHandler, context);
        const auto found = loaded.find(file);
        if (found == loaded.end()) return std::nullopt;
        return std::move(found->second);
    };

    std::vector<ModelSpec> plan;
    ComputeUnits encoderUnits = units;
    if (hasFusedEncoder(version)) {
        plan.push_back({std::string(preprocessorFile(version)), units});
    } else {
        // Resolved before any model is loaded, so an unsupported request for phonon25 fails early.
        encoderUnits = resolvedEncoderComputeUnits(version, units, encoderComputeUnits);
        plan.push_back({std::string(preprocessorFile(version)), ComputeUnits::cpuOnly});
        plan.push_back({std::string(*encoderFile(version, encoderPrecision)), encoderUnits});
    }
    std::map<std::string, platform::Model> kept;
    for (const auto& spec : plan) {
        // A missing model is not an error yet; the lookups after the loop decide which message to
        // throw.
        if (auto model = hubLoad(r, spec.fileName, spec.computeUnits, variant)) {
            kept.emplace(spec.fileName, std::move(*model));
            logger().info("Loaded " + spec.fileName + " with compute units: " + platform::computeUnitsText(spec.computeUnits));
        }
    }
    const auto preprocessor = kept.find(std::string(preprocessorFile(version)));
    if (preprocessor == kept.end()) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");

    std::optional<platform::Model> encoder;
    std::vector<EncoderLadderFunction> ladder;
    if (const auto file = encoderFile(version, encoderPrecision)) {
        const auto found = kept.find(std::string(*file));
        if (found == kept.end()) {
            throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
        }
        // A copy, because the map keeps its entry. The ladder is loaded with encoderUnits, the
        // same units as this encoder.
        encoder = found->second;
        // The bundle the encoder came from, so that ladder and encoder are one bundle's.
        ladder = loadEncoderLadder(encoder->bundle(), encoderUnits, *encoder);
        if (!ladder.empty()) {
            std::string lengths;
            for (const auto& function : ladder) {
                lengths += (lengths.empty() ? "" : ", ") + doubleText(function.seconds) + " s";
            }
            logger().info("Encoder ladder: " + lengths);
        }
    }

    const std::string decoderName(decoderFile(version));
    // The decoder and joint use the configured units, not the encoder's. With the defaults,
    // phonon25 runs its encoder on cpuAndGPU and these two on cpuAndNeuralEngine.
    auto decoder = hubLoad(r, decoderName, units, variant);
    if (!decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");

    const std::string jointName(jointFile(version));
    auto joint = hubLoad(r, jointName, units, variant);
    if (!joint) {
        throw AsrModelsError::loadingFailed(
            "Failed to load joint model " + jointName +
            (isV3Family(version) ? " (required for v3; delete the models directory to force a fresh download)" : ""));
    }
    logger().info("Loaded " + jointName);

    std::optional<platform::Model> ctcHead;
    // The CTC head is optional and sought for this version only: first in the local folder, then
    // in a repository of its own. Failure in both places leaves it empty and the load goes on.
    if (version == AsrModelVersion::tdtCtc110m) {
        const std::string headName(ModelNames::ASR::ctcHeadFile);
        const fs::path local = root / folderName(r) / headName;
        if (fs::symlink_status(local).type() != fs::file_type::not_found) {
            try {
                ctcHead = platform::Model::load(local, platform::ModelConfiguration{.computeUnits = units});
                logger().info("[Beta] Loaded CTC head model from local directory");
            } catch (...) {
                logger().warning("CTC head model found but failed to load: " + local.string());
            }
        }
        // Also reached when a local head exists but did not load, so a broken local file still
        // leads to the hub.
        if (!ctcHead) {
            try {
                ctcHead = hubLoad(Repo::parakeetCtc110m, headName, units, std::nullopt);
                if (ctcHead) logger().info("[Beta] Loaded CTC head model from HF repo");
            } catch (...) {
                logger().warning("CTC head model not available: " + platform::errorDescription(std::current_exception()));
            }
        }
    }

    // This step only reads the file. If it is missing or malformed the whole load throws, even
    // though the models are ready.
    auto vocabulary = loadVocabulary(from, version);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    // The stored configuration is the general one; an encoder override is not reflected in it.
    return AsrModels{std::move(encoder), preprocessor->second, std::move(*decoder), std::move(*joint), std::move(ctcHead),
                     std::move(ladder),  effective,            std::move(vocabulary), version};
}

}  // namespace sonavel
