// The model set of one variant, loaded once per process and shared by every recogniser;
// the variant's download into the model cache, with the repair of a damaged cache.

#include <filesystem>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ml/model-compiler.hpp"
#include "platform/text/decimal-integer.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {

namespace fs = std::filesystem;
using platform::Model;
using namespace nemotron_detail;

namespace {

// Every bundle name that preloadShared can ask for. cacheProblem goes through this list, so a stem
// loaded there but absent here would never have its completeness checked.
constexpr std::string_view modelStems[] = {"encoder",         "decoder",
                                           "joint",           "decoder_joint_argmax",
                                           "decoder_joint_noencproj", "decoder_joint",
                                           "joint_noencproj_batched"};

// Whether a second "<blank>" stands under an id other than the configuration's blank.
bool tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath, const fs::path& metadataPath) {
    // Any failure to read or parse either file answers false, so damage of another kind does not
    // start the tokenizer repair. That damage shows up in cacheProblem or when the models are
    // loaded.
    try {
        auto config = NemotronMultilingualStreamingConfig::fromFile(metadataPath);
        auto json = platform::JsonValue::parse(platform::readFileContents(tokenizerPath));
        if (json.kind() != platform::JsonValue::Kind::object) return false;
        // The scan expects a flat object from decimal id to token text. One value of another type
        // means a different layout, in which a "<blank>" proves nothing, so the whole table is
        // checked before any entry is judged.
        for (const auto& [key, value] : json.asObject()) {
            if (value.kind() != platform::JsonValue::Kind::string) return false;
        }
        for (const auto& [key, value] : json.asObject()) {
            if (value.asString() != "<blank>") continue;
            // With a configured blank of 100, an entry "7": "<blank>" answers true while "100":
            // "<blank>" is passed over. Keys that are not decimal integers are ignored.
            auto id = platform::parseDecimalInteger(key);
            if (id && *id != config.blankIdx) return true;
        }
    } catch (const std::exception&) {
        return false;
    }
    return false;
}

// A cached variant is usable when its metadata, token table and every compiled model it
// holds are complete, and the encoder is among them.
std::optional<std::string> cacheProblem(const fs::path& folder) {
    if (!fs::exists(folder / "tokenizer.json")) return "tokenizer.json is missing";
    if (!fs::exists(folder / "encoder.mlmodelc")) return "encoder.mlmodelc is missing";
    // Parsing alone is not enough: requireUsable runs the same check that preloadShared makes, so
    // metadata that would be refused at load time already counts as damage here.
    try {
        requireUsable(NemotronMultilingualStreamingConfig::fromFile(folder / "metadata.json"));
    } catch (const std::exception& error) {
        return std::string("metadata.json is unreadable: ") + error.what();
    }
    // Absent bundles pass, because apart from the encoder each one is optional and preloadShared
    // decides whether the set is sufficient. A bundle folder that exists without its marker is
    // reported, since it would be picked up and loaded.
    for (auto stem : modelStems) {
        auto bundle = folder / (std::string(stem) + ".mlmodelc");
        if (fs::exists(bundle) && !fs::exists(bundle / Model::completenessMarker)) {
            return bundle.filename().string() + " is incomplete";
        }
    }
    return std::nullopt;
}

// Files are expected to land under repositoryFolder/subPath, the folder downloadVariant returns.
// The predicate matches paths containing ".mlpackage", the form that the message in
// downloadVariant says is not fetched.
void downloadFromHub(std::string_view subPath, const fs::path& repositoryFolder, const DownloadProgressHandler& progress) {
    DownloadConfig config{.timeout = 1800, .minStallBytes = 1048576, .stallWindow = 120, .maxConcurrentFiles = 4};
    ModelHub::download(Repo::nemotronMultilingual, subPath, repositoryFolder, config, progress,
                       [](std::string_view path) { return path.find(".mlpackage") != std::string_view::npos; });
}

// Failures that a fresh copy of the variant can cure: damaged or missing files, never a
// model this runtime cannot run, a cancellation or the network.
bool cacheIsToBlame(const std::exception_ptr& failure) {
    // The stored exception is thrown again only to sort it by type; nothing leaves this function.
    try {
        std::rethrow_exception(failure);
    } catch (const platform::ModelError& error) {
        return error.errorCase() == platform::ModelError::Case::damagedBundle ||
               error.errorCase() == platform::ModelError::Case::bundleIncomplete ||
               error.errorCase() == platform::ModelError::Case::bundleNotFound;
    } catch (const platform::JsonError&) {
        return true;
    } catch (const ASRError& error) {
        // preloadShared raises processingFailed for absent metadata, an absent encoder and a set
        // without a decode path, so each of these leads downloadAndPreloadShared to a second
        // fetch.
        return error.errorCase() == ASRError::Case::processingFailed;
    } catch (const platform::FileReadError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Only the start of the lower-cased code counts: "pt-BR" gives "latin", while "ja" and an empty
// code give "multilingual". The result is a folder name in the repository as well as in the cache,
// so both layouts depend on it.
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(std::string_view languageCode) {
    auto lower = lowercasedAscii(languageCode);
    for (std::string_view prefix : {"en", "es", "fr", "it", "pt", "de"}) {
        if (lower.starts_with(prefix)) return "latin";
    }
    return "multilingual";
}

// Returns the variant's folder by one of four routes: a first download, a full refetch of a
// damaged cache, a repair of tokenizer.json alone, or the cache as it stands. The full check comes
// before the tokenizer check, which gives a useful answer only when metadata.json can be read.
fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(std::string_view languageCode, std::int64_t chunkMs,
                                                                  const std::optional<fs::path>& to,
                                                                  const DownloadProgressHandler& progressHandler) {
    AppLogger logger("NemotronMultilingualStreaming");
    // For "fr" and 560 this is "latin/560ms".
    const std::string subPath = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
    const fs::path modelsDirectory = to.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const fs::path repositoryFolder = modelsDirectory / "nemotron-multilingual";
    const fs::path variant = repositoryFolder / subPath;
    const fs::path metadata = variant / "metadata.json";
    // metadata.json stands for the whole variant: without it the variant counts as not downloaded,
    // whatever else the folder holds.
    if (!fs::exists(metadata)) {
        logger.info("Downloading multilingual variant " + subPath + " (.mlmodelc only)...");
        downloadFromHub(subPath, repositoryFolder, progressHandler);
        return variant;
    }
    if (auto problem = cacheProblem(variant)) {
        // A cache left half-written or damaged would fail every launch: fetch it once more.
        logger.warning(fmt::format("Cached multilingual variant at {} is damaged ({}) — downloading it again",
                                   variant.string(), *problem));
        // The whole folder goes, so no file of the damaged copy can end up beside the new ones.
        fs::remove_all(variant);
        downloadFromHub(subPath, repositoryFolder, progressHandler);
        return variant;
    }
    const fs::path tokenizer = variant / "tokenizer.json";
    if (!tokenizerHasCorruptBlankEntry(tokenizer, metadata)) {
        logger.info("Using cached multilingual variant at " + variant.string());
        return variant;
    }
    logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                   " has a corrupt duplicate '<blank>' entry — re-downloading the fixed file");
    fs::path backup = tokenizer;
    // += extends the file name to "tokenizer.json.corrupt"; the / operator would have named a file
    // inside a folder called tokenizer.json.
    backup += ".corrupt";
    std::error_code ignored;
    fs::remove(backup, ignored);
    // Moving the file away leaves its path empty for the download and keeps a copy to return to.
    // This rename uses the throwing form, so if it fails the error reaches the caller before
    // anything is fetched.
    fs::rename(tokenizer, backup);
    try {
        downloadFromHub(subPath, repositoryFolder, progressHandler);
    } catch (const std::exception& error) {
        // Without a new copy the old table goes back, since a variant with a duplicate blank is
        // still preferred to one with no tokenizer. The duplicate is still there, so the next call
        // tries the repair again.
        fs::rename(backup, tokenizer, ignored);
        logger.warning(fmt::format("Could not re-download tokenizer.json ({}); keeping the cached copy", error.what()));
        return variant;
    }
    fs::remove(backup, ignored);
    logger.info("Repaired tokenizer.json for " + subPath);
    return variant;
}

// Builds the complete set or throws; a partly filled set is never returned. The configuration is
// read first because each model is checked against it and the tokenizer needs its language tag
// ids. The result holds the models by shared pointer, so each recogniser that takes it in
// loadFromShared uses the same loaded instances.
SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& directory, const std::optional<platform::ModelConfiguration>& configuration) {
    AppLogger logger("NemotronMultilingualStreaming");
    SharedNemotronMultilingualModels shared;
    // A caller's configuration is taken whole; the defaults below are not merged into it.
    if (configuration) {
        shared.mlConfiguration = *configuration;
    } else {
        shared.mlConfiguration.computeUnits = platform::ComputeUnits::cpuAndNeuralEngine;
        shared.mlConfiguration.allowLowPrecisionAccumulationOnGPU = true;
    }
    logger.info("Preloading shared Nemotron multilingual models from " + directory.string() + "...");
    const auto metadata = directory / "metadata.json";
    // Tested apart from parsing so that the error names the path, and so that it is a
    // processingFailed, which cacheIsToBlame accepts as a reason to fetch again.
    if (!fs::exists(metadata)) throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
    shared.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
    requireUsable(shared.config);
    logger.info(fmt::format("Loaded multilingual config: {}ms chunks, vocab={}, {} prompts", shared.config.chunkMs,
                            shared.config.vocabSize, shared.config.numPrompts));

    // A package form is compiled at every preload; its compiled copy is not kept.
    auto loadShared = [&](std::string_view stem, const platform::ModelConfiguration& modelConfiguration,
                          bool required) -> SharedModel {
        const auto compiled = directory / (std::string(stem) + ".mlmodelc");
        const auto package = directory / (std::string(stem) + ".mlpackage");
        std::shared_ptr<const Model> model;
        // The compiled form wins when both exist, which spares the compilation.
        if (fs::exists(compiled)) {
            model = std::make_shared<const Model>(Model::load(compiled, modelConfiguration));
            if (!required) logger.info(fmt::format("Loaded shared {}.mlmodelc", stem));
        } else if (fs::exists(package)) {
            model = std::make_shared<const Model>(platform::loadModelPackage(package, modelConfiguration));
            if (!required) logger.info(fmt::format("Compiled + loaded shared {}.mlpackage", stem));
        } else if (required) {
            throw ASRError::processingFailed(fmt::format("Neither {}.mlmodelc nor {}.mlpackage found in {}", stem, stem,
                                                         directory.string()));
        } else {
            // A null handle is the normal answer for an optional model; the checks after the loads
            // decide whether the set can decode.
            return nullptr;
        }
        // Optional models are checked too, so a bundle that is present but does not fit the
        // metadata is not quietly accepted.
        requireModelMatchesConfig(*model, stem, shared.config);
        return model;
    };
    shared.encoder = loadShared("encoder", shared.mlConfiguration, true);
    // Only the fact is shared. The state itself belongs to one stream and must not be placed in
    // this set.
    shared.encoderIsStateful = shared.encoder->isStateful();
    if (shared.encoderIsStateful) logger.info("Encoder has MLState — per-stream state will be allocated on consumer init");
    shared.decoder = loadShared("decoder", shared.mlConfiguration, false);
    shared.joint = loadShared("joint", shared.mlConfiguration, false);
    shared.decoderJointArgmax = loadShared("decoder_joint_argmax", shared.mlConfiguration, false);
    // The fused forms are tried in order of preference and at most one is loaded: a folder holding
    // all three yields only decoder_joint_argmax. Changing the order changes which decode path
    // every consumer gets.
    if (!shared.decoderJointArgmax) shared.decoderJointNoEncProj = loadShared("decoder_joint_noencproj", shared.mlConfiguration, false);
    if (!shared.decoderJointArgmax && !shared.decoderJointNoEncProj) {
        shared.decoderJoint = loadShared("decoder_joint", shared.mlConfiguration, false);
    }
    // The batched joint gets its own configuration, derived from the shared one, so that its
    // compute units can be overridden without moving the other models.
    auto batchedConfiguration = computeUnitOverride("SONAVEL_JOINT_BATCHED_CU", shared.mlConfiguration, logger);
    shared.jointNoEncProjBatched = loadShared("joint_noencproj_batched", batchedConfiguration, false);

    const bool fused = shared.decoderJoint || shared.decoderJointArgmax || shared.decoderJointNoEncProj;
    // The bare path needs both halves. A decoder without a joint, and with no fused model beside
    // it, is refused below.
    const bool bare = shared.decoder && shared.joint;
    if (!fused && !bare) {
        throw ASRError::processingFailed("No decode path in " + directory.string() +
                                         ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                         "joint.mlmodelc.");
    }
    // This holds even when a fused model could decode alone: the batched joint is used together
    // with the bare pair, so a folder with only some of them is rejected at load time and not in
    // the middle of a stream.
    if (shared.jointNoEncProjBatched && !bare) {
        throw ASRError::processingFailed(
            "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing — K=4 needs both. Either "
            "add them or remove the smart-spec asset.");
    }
    if (!shared.jointNoEncProjBatched && !shared.decoder && !shared.joint) {
        logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
    }
    shared.tokenizer =
        std::make_shared<const NemotronMultilingualTokenizer>(directory / "tokenizer.json", shared.config.langTagTokenIds);
    logger.info("Shared models preload complete — ready for N consumers");
    return shared;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    std::string_view languageCode, std::int64_t chunkMs, const std::optional<fs::path>& to,
    const std::optional<platform::ModelConfiguration>& configuration, const DownloadProgressHandler& progressHandler) {
    // Kept outside the try block, so a failed download goes straight to the caller and is not
    // taken for a damaged cache.
    auto folder = downloadVariant(languageCode, chunkMs, to, progressHandler);
    try {
        return preloadShared(folder, configuration);
    } catch (...) {
        auto failure = std::current_exception();
        // Offline the folder is kept, because nothing could replace it once deleted. A failure
        // that a new copy cannot cure is passed on unchanged.
        if (ModelHub::offlineMode() || !cacheIsToBlame(failure)) throw;
        // Purged and fetched once more, as loading with recovery does; a second failure stands.
        AppLogger("NemotronMultilingualStreaming")
            .warning("Could not load the cached multilingual variant at " + folder.string() + "; downloading it again");
        // With the folder gone, metadata.json is missing too, so downloadVariant takes its plain
        // download route.
        fs::remove_all(folder);
        folder = downloadVariant(languageCode, chunkMs, to, progressHandler);
        return preloadShared(folder, configuration);
    }
}

// Sets up this recogniser from a preloaded set without loading a model. The handles are shared,
// while the extractors, states and step buffers are its own, so several recognisers can stand on
// one set.
void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
    std::lock_guard guard(lock_);
    mlConfiguration_ = shared.mlConfiguration;
    config_ = shared.config;
    // The blank serves as the previous token at the start of a stream, when nothing has been
    // emitted yet.
    lastToken_ = narrowTo32(config_.blankIdx, "blank_idx");
    currentPromptId_ = narrowTo32(config_.defaultPromptId, "default_prompt_id");
    // emplace discards any extractor from an earlier load; the two are built from the same
    // settings and kept as separate objects.
    melExtractor_.emplace(config_.melFeatures);
    prefetchMelExtractor_.emplace(config_.melFeatures);
    encoder_ = shared.encoder;
    decoder_ = shared.decoder;
    joint_ = shared.joint;
    decoderJoint_ = shared.decoderJoint;
    decoderJointArgmax_ = shared.decoderJointArgmax;
    decoderJointNoEncProj_ = shared.decoderJointNoEncProj;
    jointNoEncProjBatched_ = shared.jointNoEncProjBatched;
    tokenizer_ = shared.tokenizer;
    // These calls come last because they work from the configuration and model handles assigned
    // above. Moved further up, they would see those of an earlier load, or none. resetStatesLocked
    // also counts on the lock taken at the top.
    readBatchedK();
    resetStatesLocked();
    makePredictionOptionsForModels();
    makeStepBuffers();
    logger_.info(fmt::format("Nemotron multilingual manager initialized from shared models ({}ms chunks).", config_.chunkMs));
}

}  // namespace sonavel
