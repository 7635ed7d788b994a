/*
 * Loads and keeps the models, keys, constants, voices and cloning encoder of one language pack,
 * and hands out copies of them. loadIfNeeded() fetches the pack, loads one of two model sets into
 * a local Loaded and then publishes it whole; until then the model getters throw. Two locks share
 * the work: loadLock_ lets one load run at a time, while lock_ guards the fields for short reads
 * and writes and is free during the slow loads. Where both are held, loadLock_ is taken first. The
 * cloning encoder loads separately, and does not need the synthesis models.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-model-store.hpp"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-resource-downloader.hpp"

namespace fs = std::filesystem;

namespace sonavel {
namespace {

namespace Names = ModelNames::PocketTTS;
using Clock = std::chrono::steady_clock;
using Units = platform::ComputeUnits;

// Uses the steady clock, so a change of the system time does not distort the result. It keeps two
// decimals: 1.234 seconds gives "1.23s".
std::string secondsSince(Clock::time_point start) {
    return fmt::format("{:.2f}s", std::chrono::duration<double>(Clock::now() - start).count());
}

// Returns a copy, which stays usable after the caller's guard ends. The caller must hold lock_,
// since the optional is read here.
template <typename T>
T required(const std::optional<T>& item, const char* message) {
    if (!item) throw PocketTTSError::modelNotFound(message);
    return *item;
}

// The pack folder lies two levels below the repository folder.
fs::path repositoryOf(const fs::path& pack) { return pack.parent_path().parent_path(); }

}  // namespace

PocketTtsModelStore::Effects PocketTtsModelStore::Effects::live() { return {platform::FolderEnvironment::live(), TransferContext{}}; }

// Holding area for one load, filled without lock_ and published at the end. The state pipeline
// leaves the conditioner, flow models and layer keys empty, and the standard set leaves
// stateModels empty; both fill the Mimi decoder and its keys.
struct PocketTtsModelStore::Loaded {
    std::optional<platform::Model> conditioner, flowlmStep, flowDecoder, mimiDecoder;
    std::optional<PocketTtsStateModels> stateModels;
    std::optional<PocketTtsLayerKeys> condKeys, flowlmKeys;
    std::optional<PocketTtsMimiKeys> mimiKeys;
};

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory, PocketTtsPrecision precision,
                                         PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits, Effects effects,
                                         std::optional<PocketTtsCacheGeometry> geometry)
    : language_(language),
      directory_(std::move(directory)),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits),
      effects_(std::move(effects)),
      geometry_(geometry.value_or(PocketTtsCacheGeometry::production(language))) {}

// Loads the pack once. A second caller waits on loadLock_ and then finds the work done. A step
// that throws leaves the model fields unset, so the next call tries again.
void PocketTtsModelStore::loadIfNeeded() {
    std::lock_guard load(loadLock_);
    {
        std::lock_guard guard(lock_);
        // Each placement fills just one of these two: the state pipeline sets stateModelsStore_,
        // the others set condStepModel_. Both must be tested to recognise a finished load.
        if (condStepModel_ || stateModelsStore_) return;
    }
    const auto root = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_, {}, effects_.transfer,
                                                                effects_.folders);
    {
        // The folder is published ahead of the models, so voiceData(), repoDir() and
        // isMimiEncoderAvailable() can use it while the models load, and even if that load then
        // fails.
        std::lock_guard guard(lock_);
        languageRootDirectory_ = root;
    }
    logger_.info(fmt::format("Loading PocketTTS CoreML models (language={}, precision={})...", rawValue(language_),
                             precision_ == PocketTtsPrecision::fp16 ? "fp16" : "int8"));
    Loaded loaded;
    if (placement_ == PocketTtsModelPlacement::aneState) {
        if (!platform::supportsLatestModelFeatures())
            throw PocketTTSError::processingFailed(
                "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).");
        loaded = loadStatePipeline(root);
    } else {
        loaded = loadStandardSet(root);
    }
    // Loaded before anything is published: if this throws, no model is stored, and the early
    // return above cannot mistake a half-finished load for a complete one.
    auto constants = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(root));
    logger_.info("PocketTTS constants loaded");

    // One guard covers all the assignments, so a reader sees either none of the set or all of it,
    // and never models without their keys.
    std::lock_guard guard(lock_);
    condStepModel_ = loaded.conditioner;
    flowlmStepModel_ = loaded.flowlmStep;
    flowDecoderModel_ = loaded.flowDecoder;
    mimiDecoderModel_ = loaded.mimiDecoder;
    stateModelsStore_ = loaded.stateModels;
    condLayerKeys_ = loaded.condKeys;
    flowlmLayerKeys_ = loaded.flowlmKeys;
    mimiDecoderKeysCache_ = loaded.mimiKeys;
    constantsBundle_ = std::move(constants);
}

// Loads the four separate models for the placements other than aneState. The ane placement has its
// own conditioner and flow-LM files, and precision_ selects a file only for the flow LM outside
// ane. The flow decoder and Mimi decoder files are the same for both.
PocketTtsModelStore::Loaded PocketTtsModelStore::loadStandardSet(const fs::path& root) const {
    const auto units = computeUnits_.resolved(placement_);
    const bool ane = placement_ == PocketTtsModelPlacement::ane;
    const auto start = Clock::now();
    const auto load = [&](std::string_view file, Units computeUnits) {
        auto model = platform::Model::load(root / file, {.computeUnits = computeUnits});
        logger_.info(fmt::format("Loaded {} (computeUnits={})", file, pocketTtsLabel(computeUnits)));
        return model;
    };
    Loaded loaded;
    loaded.conditioner = load(ane ? Names::condPrefillAneFile : Names::condPrefillFile, units.conditioner);
    loaded.flowlmStep = load(ane ? Names::flowlmStepAneFile : Names::flowlmStepFile(precision_), units.flowLM);
    loaded.flowDecoder = load(Names::flowDecoderFusedFile, units.flowDecoder);
    loaded.mimiDecoder = load(Names::mimiDecoderFile, units.mimiDecoder);

    const auto layers = static_cast<std::int64_t>(transformerLayers(language_));
    using Kind = PocketTtsLayerKeys::ModelKind;
    // The ane models have fixed output names, so their keys are built from the layer count alone.
    // For the others the names are read from the models just loaded, with the language's layer
    // count as the number to expect.
    if (ane) {
        loaded.condKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::conditioning);
        loaded.flowlmKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM);
    } else {
        loaded.condKeys = PocketTtsLayerKeys::discover(*loaded.conditioner, Kind::conditioning, layers, "cond_prefill", geometry_);
        loaded.flowlmKeys = PocketTtsLayerKeys::discover(*loaded.flowlmStep, Kind::flowLM, layers, "flowlm_step", geometry_);
    }
    loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoder);
    logger_.info("All PocketTTS models loaded in " + secondsSince(start));
    return loaded;
}

// Opens two functions of one bundle as two models, which take the place of the conditioner and
// both flow models. The Mimi decoder is still a file of its own.
PocketTtsModelStore::Loaded PocketTtsModelStore::loadStatePipeline(const fs::path& root) const {
    const auto start = Clock::now();
    // The flow-LM choice governs both functions; the conditioner and flow-decoder choices are not
    // consulted for this placement. Without a choice these run on CPU and neural engine, and the
    // Mimi decoder on CPU only.
    const Units units = computeUnits_.flowLM.value_or(Units::cpuAndNeuralEngine);
    const auto bundle = root / Names::pocketStateFile;
    Loaded loaded;
    auto prefill = platform::Model::load(bundle, {.computeUnits = units, .functionName = std::string(Names::StateFunction::prefill)});
    auto generate = platform::Model::load(bundle, {.computeUnits = units, .functionName = std::string(Names::StateFunction::generate)});
    loaded.stateModels = PocketTtsStateModels{std::move(prefill), std::move(generate)};
    logger_.info(fmt::format("Loaded {} (functions: prefill, generate; computeUnits={})", Names::pocketStateFile, pocketTtsLabel(units)));
    const Units mimiUnits = computeUnits_.mimiDecoder.value_or(Units::cpuOnly);
    loaded.mimiDecoder = platform::Model::load(root / Names::mimiDecoderFile, {.computeUnits = mimiUnits});
    loaded.mimiKeys = PocketTtsMimiKeys::discover(*loaded.mimiDecoder);
    logger_.info(fmt::format("Loaded {} (computeUnits={})", Names::mimiDecoderFile, pocketTtsLabel(mimiUnits)));
    logger_.info("PocketTTS state-pipeline models loaded in " + secondsSince(start));
    return loaded;
}

// Returns a cached voice, or fetches it and caches it. It needs the pack folder that
// loadIfNeeded() sets, and throws modelNotFound without it.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    fs::path root;
    {
        std::lock_guard guard(lock_);
        if (const auto cached = voiceCache_.find(voice); cached != voiceCache_.end()) return cached->second;
        if (!languageRootDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
        root = *languageRootDirectory_;
    }
    // Runs with lock_ released, so getters do not wait on a download. Two callers asking for the
    // same new voice may therefore both fetch it; the later one replaces the cache entry, and each
    // returns its own data.
    auto data = PocketTtsResourceDownloader::ensureVoice(voice, language_, root, geometry_, effects_.transfer);
    std::lock_guard guard(lock_);
    voiceCache_.insert_or_assign(voice, data);
    return data;
}

// Shares loadLock_ with loadIfNeeded(), so it waits for a running model load and two callers do
// not load the encoder twice.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    std::lock_guard load(loadLock_);
    {
        std::lock_guard guard(lock_);
        if (mimiEncoderModel_) return;
    }
    const platform::ModelConfiguration configuration{.computeUnits = computeUnits_.mimiEncoder.value_or(Units::cpuAndGPU)};
    std::optional<fs::path> pack;
    // Only languages other than English look for an encoder in their own pack. If pack stays
    // empty, the shared encoder of the repository is used instead.
    if (!isEnglish(language_)) pack = PocketTtsResourceDownloader::ensurePackMimiEncoder(language_, directory_, effects_.transfer, effects_.folders);
    const bool packLocal = pack.has_value();
    const auto bundle = packLocal ? *pack : PocketTtsResourceDownloader::ensureMimiEncoder(directory_, effects_.transfer, effects_.folders);
    logger_.info(packLocal ? fmt::format("Loading pack-local Mimi encoder ({})...", rawValue(language_))
                           : std::string("Loading Mimi encoder for voice cloning..."));
    const auto start = Clock::now();
    auto encoder = platform::Model::load(bundle, configuration);
    logger_.info("Mimi encoder loaded in " + secondsSince(start));
    // The model and its flag are set under one guard, because the flag decides whether
    // cloneVoice() looks for a speaker projection to go with this encoder.
    std::lock_guard guard(lock_);
    mimiEncoderModel_ = std::move(encoder);
    mimiEncoderIsPackLocal_ = packLocal;
}

// Like the getters below, copies the model out under lock_, so a caller can run it without holding
// the lock. After a state-pipeline load this one, condPrefill(), flowlmStep() and flowDecoder()
// still throw, as their fields stay empty.
platform::Model PocketTtsModelStore::condStep() const {
    std::lock_guard guard(lock_);
    return required(condStepModel_, "PocketTTS cond_step model not loaded");
}
// Reads the same field as condStep(); only the error text differs.
platform::Model PocketTtsModelStore::condPrefill() const {
    std::lock_guard guard(lock_);
    return required(condStepModel_, "PocketTTS cond_prefill model not loaded");
}
platform::Model PocketTtsModelStore::flowlmStep() const {
    std::lock_guard guard(lock_);
    return required(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}
platform::Model PocketTtsModelStore::flowDecoder() const {
    std::lock_guard guard(lock_);
    return required(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}
platform::Model PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard guard(lock_);
    return required(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}
platform::Model PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard guard(lock_);
    return required(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}
// Shares the bundle rather than copying it. It is const, and the pointer keeps it alive for as
// long as the caller holds it.
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard guard(lock_);
    if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    return constantsBundle_;
}
fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard guard(lock_);
    return required(languageRootDirectory_, "PocketTTS repository not loaded");
}
// Filled only by the aneState placement; after a standard load this throws.
PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    std::lock_guard guard(lock_);
    return required(stateModelsStore_, "PocketTTS state models not loaded");
}
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard guard(lock_);
    return required(mimiDecoderKeysCache_, "PocketTTS mimi_decoder keys not discovered");
}
PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    std::lock_guard guard(lock_);
    return required(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}
PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    std::lock_guard guard(lock_);
    return required(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}
// Returns an empty optional where condStepLayerKeys() throws, so a caller can test for the keys.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard guard(lock_);
    return condLayerKeys_;
}
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard guard(lock_);
    return condStepModel_.has_value();
}

// Looks on disk only and downloads nothing, so it is false until loadIfNeeded() has set the pack
// folder, even if an encoder could be fetched. The pack's own encoder is tried first, then the
// shared one two levels up. A file-system error counts as absent.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard guard(lock_);
    if (!languageRootDirectory_) return false;
    std::error_code error;
    if (fs::exists(*languageRootDirectory_ / Names::mimiEncoderV3File, error)) return true;
    return fs::exists(repositoryOf(*languageRootDirectory_) / Names::mimiEncoderFile, error);
}

// Needs loadMimiEncoderIfNeeded() to have run, as mimiEncoder() throws otherwise. A pack-local
// encoder is used without a projection; the shared one gets the speaker projection if its files
// can be read.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
    const auto encoder = mimiEncoder();
    // The guard ends with the lambda, because speakerProjection() below takes lock_ itself.
    const bool packLocal = [&] {
        std::lock_guard guard(lock_);
        return mimiEncoderIsPackLocal_;
    }();
    const auto projection = packLocal ? std::nullopt : speakerProjection();
    return PocketTtsVoiceCloner::cloneVoice(audioFile, encoder, projection);
}

// Follows the same steps as the file overload, for samples already in memory.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
    const auto encoder = mimiEncoder();
    const bool packLocal = [&] {
        std::lock_guard guard(lock_);
        return mimiEncoderIsPackLocal_;
    }();
    const auto projection = packLocal ? std::nullopt : speakerProjection();
    return PocketTtsVoiceCloner::cloneVoice(samples, encoder, projection);
}

// Pairs two tables, one from the repository folder and one from the pack, and caches them once
// both are read. A failure is not cached, so files that arrive later are picked up by the next
// call. Without a pack folder it returns nothing and logs nothing.
std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::speakerProjection() {
    fs::path root;
    {
        std::lock_guard guard(lock_);
        if (speakerProjectionCache_) return speakerProjectionCache_;
        if (!languageRootDirectory_) return std::nullopt;
        root = *languageRootDirectory_;
    }
    // Each file must hold 32768 floats, which at 4 bytes each makes 131072 bytes; loadFloatBin()
    // rejects any other size.
    constexpr std::size_t tableSize = 32768;
    auto pinv = loadFloatBin(repositoryOf(root) / Names::encoderRecoverPinvFile, tableSize);
    std::optional<std::vector<float>> projection;
    // Read only if the first table was found, since one is no use without the other.
    if (pinv) projection = loadFloatBin(root / Names::constantsBinDir / Names::speakerProjWeightFile, tableSize);
    if (pinv && projection) {
        std::lock_guard guard(lock_);
        speakerProjectionCache_ = PocketTtsVoiceCloner::SpeakerProjection{std::move(*pinv), std::move(*projection)};
        return speakerProjectionCache_;
    }
    const std::string language(rawValue(language_));
    // The language affects only the warning, and the result is empty in every case. The four
    // languages listed are told to get the pack-local encoder or the 24-layer variant,
    // english2026Apr gets no warning, and the rest are told which files are needed.
    switch (language_) {
        case PocketTtsLanguage::german:
        case PocketTtsLanguage::italian:
        case PocketTtsLanguage::portuguese:
        case PocketTtsLanguage::spanish:
            logger_.warning("PocketTTS live voice cloning for the " + language + " (6-layer) pack requires the pack-local " +
                            std::string(Names::mimiEncoderV3File) +
                            ", which is unavailable — the shared-encoder fallback produces garbled/truncated output for this pack. "
                            "Retry once the encoder can be downloaded, or use the 24-layer variant (" + language + "_24l)");
            break;
        case PocketTtsLanguage::english2026Apr: break;
        default:
            logger_.warning("PocketTTS speaker projection assets missing for " + language +
                            " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in constants_bin). Live voice "
                            "cloning will not place the voice correctly until they are available");
    }
    return std::nullopt;
}

// A file that cannot be read gives an empty result without a log line, leaving the caller to
// report it. A file of the wrong size is logged here and then treated the same way.
std::optional<std::vector<float>> PocketTtsModelStore::loadFloatBin(const fs::path& file, std::size_t expectedCount) const {
    std::string bytes;
    try {
        bytes = platform::readFileContents(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (bytes.size() != expectedCount * 4) {
        logger_.warning(fmt::format("PocketTTS projection file {} has {} bytes, expected {}; ignoring.", file.filename().string(),
                                    bytes.size(), expectedCount * 4));
        return std::nullopt;
    }
    return PocketTtsConstantsLoader::floatsOf(bytes);
}

}  // namespace sonavel
