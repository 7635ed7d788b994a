/*
 * Turns a bundle folder into loaded Core ML models and a mapped embedding table. downloadAndLoad
 * picks the required files, hands load to the hub's recovering loader as a callback, and recasts a
 * failure when disk space is short. load reads the pack configuration before any model, because
 * the embedding's size, the stage packages and the functions to load all come from it; stages,
 * head and encoder then go through loadModel. Free disk space comes from a passed-in function,
 * asked once for the warning before loading and again after a failure.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-models.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/ml/model-compiler.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
    static const AppLogger instance("LFM3AudioModels");
    return instance;
}

bool onGPU(platform::ComputeUnits units) {
    // "all" counts as a GPU placement because it leaves Core ML free to choose the GPU.
    return units == platform::ComputeUnits::cpuAndGPU || units == platform::ComputeUnits::all;
}

// Drops folder and last extension, so "x.mlpackage" becomes "x"; loadModel adds the folder and the
// extension for each of the two forms it looks for.
std::string stem(const std::string& package) { return fs::path(package).stem().string(); }

// rows x width x 2 bytes, refused when negative or beyond what a size can hold.
std::size_t embeddingBytes(std::int64_t rows, std::int64_t width) {
    // Checked before the casts below, since a negative count would turn into a huge unsigned one.
    if (rows < 0 || width < 0) throw LFM3AudioError::invalidModel("embedding shape");
    std::size_t bytes = 0;
    // Each product is checked before the next uses it: 1000 rows of 2048 give 2048000, then
    // 4096000 bytes. The last test also keeps the result within a signed 64-bit size.
    if (__builtin_mul_overflow(std::size_t(rows), std::size_t(width), &bytes) ||
        __builtin_mul_overflow(bytes, std::size_t(2), &bytes) ||
        bytes > std::size_t(std::numeric_limits<std::int64_t>::max())) {
        throw LFM3AudioError::invalidModel("embedding shape");
    }
    return bytes;
}

}  // namespace

LFM3AudioLoadEffects LFM3AudioLoadEffects::live() {
    return {[] { return MLModelConfigurationUtils::defaultModelsDirectory(); }, LFM3AudioConfig::freeDiskBytes, {}};
}

platform::Model LFM3AudioModels::loadModel(const std::string& name, const fs::path& folder,
                                           const std::optional<std::string>& function, platform::ComputeUnits units) {
    const fs::path compiled = folder / ModelNames::LFM3Audio::compiledModelFile(name);
    const fs::path package = folder / "coreml" / (name + ".mlpackage");
    const platform::ModelConfiguration configuration{.computeUnits = units, .functionName = function};
    // With an error code, exists reports a failed lookup as false instead of throwing, so an
    // unreadable path counts as absent. The compiled model wins when both forms exist, and an
    // error while loading it is passed on without trying the package.
    std::error_code error;
    if (fs::exists(compiled, error)) return platform::Model::load(compiled, configuration);
    if (fs::exists(package, error)) return platform::loadModelPackage(package, configuration);
    throw LFM3AudioError::modelNotFound(ModelNames::LFM3Audio::compiledModelFile(name));
}

void LFM3AudioModels::warnIfLowDisk(const LFM3AudioComputeUnits& computeUnits,
                                    const std::function<std::optional<std::int64_t>()>& freeDiskBytes) {
    // Free space is not even queried unless one of these three placements can use the GPU.
    if (!onGPU(computeUnits.languageModel) && !onGPU(computeUnits.offlineEncoder) && !onGPU(computeUnits.depthDecoder)) {
        return;
    }
    const auto free = freeDiskBytes();
    // Unknown free space gives no warning, and neither does exactly 30000000000 bytes; one byte
    // less does, and is shown as 29 GB because the division truncates.
    if (!free || *free > lowDiskBytes - 1) return;
    logger().warning(fmt::format(
        "Only {} GB free disk. A first LFM3-Audio load compiles several GB of GPU kernels into the Core ML cache, and "
        "below {} GB free the system can purge them mid-load (load errors, or an MPSGraphTensorData abort on the first "
        "prediction). Free up disk space if that happens.",
        *free / 1000000000, lowDiskBytes / 1000000000));
}

LFM3AudioModels LFM3AudioModels::load(const fs::path& folder, LFM3AudioBackend backend,
                                      const std::optional<fs::path>& coreAIDirectory, bool includeSpeech,
                                      const LFM3AudioComputeUnits& computeUnits,
                                      const std::function<std::optional<std::int64_t>()>& freeDiskBytes) {
    if (backend == LFM3AudioBackend::coreAI) throw LFM3AudioError::unsupportedPlatform(LFM3AudioError::coreAIUnsupportedText());
    warnIfLowDisk(computeUnits, freeDiskBytes);
    auto config = LFM3AudioPackConfig::load(folder / ModelNames::LFM3Audio::packConfigFile);
    // The pack configuration's own validation does not look at the shape, so its length is checked
    // here before both entries are read.
    if (config.embedding.shape.size() != 2) throw LFM3AudioError::invalidModel("embedding shape");
    const std::int64_t rows = config.embedding.shape[0], width = config.embedding.shape[1];
    auto table = LFM3AudioTables::mapped(folder / ModelNames::LFM3Audio::embeddingFile, embeddingBytes(rows, width));
    const fs::path tokenizer = folder / ModelNames::LFM3Audio::tokenizerFile;
    std::error_code error;
    if (!fs::exists(tokenizer, error)) throw LFM3AudioError::modelNotFound(std::string(ModelNames::LFM3Audio::tokenizerFile));

    std::map<std::string, LFM3AudioStageModel> stages;
    for (const auto& plan : config.callPlans()) {
        // The plan's row count decides whether its functions load now or on first use.
        const bool deferred = LFM3AudioConfig::deferredPrefillRows().contains(int(plan.q));
        for (std::size_t k = 0; k < plan.calls.size(); ++k) {
            const std::string& function = plan.calls[k];
            // The stage index is part of the key because one function name can occur in several
            // stages. Plans [a, b] and [a, c] give 0:a, 1:b and 1:c, so stage 0 is shared. The
            // first plan to name a key also settles whether it is deferred.
            const std::string key = fmt::format("{}:{}", k, function);
            if (stages.contains(key)) continue;
            // Call lists can come straight from the configuration file and be longer than the
            // stage list, so the index is checked before use.
            if (k >= config.stages.size()) throw LFM3AudioError::invalidModel(fmt::format("stage {}", k));
            const std::string name = stem(config.stages[k].package);
            if (deferred) {
                const auto units = computeUnits.languageModel;
                // Captured by value, because the closure runs after this loop, and usually after
                // load itself, has ended. A model file missing for a deferred stage therefore
                // shows up only at first use.
                stages.emplace(key, LFM3AudioStageModel::deferred([name, function, folder, units] {
                                   logger().info(fmt::format("Loading backbone {} {} on first use", name, function));
                                   return loadModel(name, folder, function, units);
                               }));
            } else {
                stages.emplace(key, LFM3AudioStageModel::loaded(loadModel(name, folder, function, computeUnits.languageModel)));
            }
        }
    }
    auto head = loadModel(stem(config.head.package), folder, std::nullopt, computeUnits.languageModel);

    const std::string encoderName(ModelNames::LFM3Audio::encoder);
    std::map<int, platform::Model> encoder;
    // The 12-token function gets the live encoder's placement; the offline sizes below come from
    // the same package under their own placement, 96 tokens as function "n96".
    encoder.emplace(12, loadModel(encoderName, folder, "n12", computeUnits.liveEncoder));
    for (int tokens : LFM3AudioConfig::offlineEncoderTokens()) {
        encoder.emplace(tokens, loadModel(encoderName, folder, "n" + std::to_string(tokens), computeUnits.offlineEncoder));
    }

    std::optional<LFM3AudioSpeechModels> speech;
    if (includeSpeech) speech = LFM3AudioSpeechModels::load(folder, std::nullopt, computeUnits);
    logger().info(fmt::format("Loaded LFM3-Audio-2B (coreml, speech: {})", speech ? "true" : "false"));

    // Taken before speech is moved into the result.
    const bool includesSpeech = speech.has_value();
    return LFM3AudioModels{
        .backend = backend,
        .includesSpeech = includesSpeech,
        .config = std::move(config),
        .embedding = {std::size_t(rows), std::size_t(width), std::move(table)},
        .tokenizerURL = tokenizer,
        .languageModel = CoreMLLanguageModel{std::move(stages), std::move(head)},
        .encoder = std::move(encoder),
        .speech = std::move(speech),
    };
}

LFM3AudioModels LFM3AudioModels::downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                 const LFM3AudioComputeUnits& computeUnits,
                                                 const DownloadProgressHandler& progressHandler,
                                                 const LFM3AudioLoadEffects& effects) {
    if (backend == LFM3AudioBackend::coreAI) throw LFM3AudioError::unsupportedPlatform(LFM3AudioError::coreAIUnsupportedText());
    const fs::path root = effects.modelsRoot();
    const fs::path bundle = root / folderName(Repo::lfm3Audio);
    const fs::path coreAI = root / folderName(Repo::lfm3AudioCoreAI);
    // No variant stands for the full set, speech included; the same value picks the required files
    // and goes to the loader.
    const std::optional<std::string> variant = includeSpeech ? std::nullopt : std::optional<std::string>("recognition");
    const auto required = ModelNames::LFM3Audio::requiredModels(variant);
    return ModelHub::loadWithRecovery(
        Repo::lfm3Audio, root, std::set<std::string>(required.begin(), required.end()), variant, DownloadConfig{},
        progressHandler,
        [&] {
            try {
                return load(bundle, backend, coreAI, includeSpeech, computeUnits, effects.freeDiskBytes);
            } catch (const std::exception& failure) {
                // Measured again, since the load itself may have filled the disk with compiled
                // kernels.
                const auto free = effects.freeDiskBytes();
                // The bare throw keeps the original exception and its type when space is unknown
                // or sufficient. With 12 GB free the failure becomes lowDiskSpace, which carries
                // the original message along.
                if (!free || *free >= lowDiskBytes) throw;
                throw LFM3AudioError::lowDiskSpace(*free, failure.what());
            }
        },
        effects.context);
}

}  // namespace sonavel
