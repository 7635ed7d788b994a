/*
 * Loads the engine's Core ML models and hands them out by stage or by token count. loadIfNeeded()
 * comes first: it finds the model folder and fills stages_ in enum order, and the getters throw
 * while what they need is absent. bertModel() and samplerModel() share bucketModel(), which picks
 * the default stage or a larger bucket kept in a map. The public methods take lock_ before they
 * touch this state, and the private helpers rely on their caller holding it, so a slow download or
 * load makes other callers wait.
 */
#include "sonavel/tts/styletts2/styletts2-model-store.hpp"

#include <chrono>

#include <fmt/format.h>

#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/styletts2/styletts2-constants.hpp"
#include "sonavel/tts/styletts2/styletts2-error.hpp"
#include "sonavel/tts/styletts2/styletts2-resource-downloader.hpp"

namespace fs = std::filesystem;

namespace sonavel {

using platform::ComputeUnits;

std::string_view StyleTTS2ModelStore::fileName(Stage stage) {
    namespace names = ModelNames::StyleTTS2;
    // There is no default case, so a compiler's switch warning can point to a newly added stage
    // without a file. The empty return is reached only by a value outside the enumerators.
    switch (stage) {
        case Stage::textEncoder: return names::textEncoderFile;
        case Stage::bert: return names::bertFile;
        case Stage::refEncoder: return names::refEncoderFile;
        case Stage::fusedDiffusionSampler: return names::fusedDiffusionSamplerFile;
        case Stage::durationPredictor: return names::durationPredictorFile;
        case Stage::fusedF0nHarSource: return names::fusedF0nHarSourceFile;
        case Stage::decoderPre: return names::decoderPreFile;
        case Stage::decoderUpsample: return names::decoderUpsampleFile;
    }
    return {};
}

ComputeUnits StyleTTS2ModelStore::stageComputeUnits(Stage stage, ComputeUnits engineUnits) {
    // The engine's setting matters only when it is cpuOnly. With any other value the table below
    // decides alone, so cpuAndGPU still gives the BERT stage all units.
    if (engineUnits == ComputeUnits::cpuOnly) return ComputeUnits::cpuOnly;
    switch (stage) {
        case Stage::bert:
        case Stage::fusedDiffusionSampler: return ComputeUnits::all;
        case Stage::refEncoder: return ComputeUnits::cpuAndGPU;
        case Stage::decoderPre: return ComputeUnits::cpuAndNeuralEngine;
        default: return ComputeUnits::cpuOnly;
    }
}

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, ComputeUnits computeUnits, platform::FolderEnvironment folders)
    : directory_(std::move(directory)), computeUnits_(computeUnits), folders_(std::move(folders)) {}

platform::Model StyleTTS2ModelStore::load(const fs::path& folder, const std::string& file, ComputeUnits units) const {
    const fs::path bundle = folder / file;
    // Checking for the bundle first tells a missing file apart from one that exists but fails to
    // load, which becomes corruptedModel below.
    if (!fs::exists(bundle)) throw StyleTTS2Error::modelFileNotFound(file);
    try {
        return platform::Model::load(bundle, {.computeUnits = units});
    } catch (const std::exception& error) {
        throw StyleTTS2Error::corruptedModel(file, error.what());
    }
}

void StyleTTS2ModelStore::loadIfNeeded() {
    const std::lock_guard hold(lock_);
    if (stages_[0]) return;
    const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_, {}, folders_);
    // Set before any stage loads, so the folder stays known even if a load below throws.
    repoDirectory_ = folder;
    logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "…");
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < stageCount; ++i) {
        // The loop index doubles as the enum value, and the getters index stages_ the same way.
        // stageCount must therefore match the number of enumerators.
        const auto stage = static_cast<Stage>(i);
        const std::string file(fileName(stage));
        stages_[i] = load(folder, file, stageComputeUnits(stage, computeUnits_));
        logger_.info("Loaded " + file);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info(fmt::format("StyleTTS2 default models loaded in {:.2f}s", seconds));
}

platform::Model StyleTTS2ModelStore::stage(Stage stage) const {
    const std::lock_guard hold(lock_);
    const auto& model = stages_[static_cast<std::size_t>(stage)];
    if (!model) throw StyleTTS2Error::notInitialized();
    // Returned by value, so the caller holds no reference into stages_, which unload() may reset
    // once the lock is released.
    return *model;
}

int StyleTTS2ModelStore::resolveBucket(long long tokenCount) {
    // The first match is the smallest fit only because the sizes ascend: 65 tokens give 128, and
    // 256 still gives 256.
    for (const int bucket : StyleTTS2Constants::bucketTokenSizes) {
        if (bucket >= tokenCount) return bucket;
    }
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

platform::Model StyleTTS2ModelStore::bucketModel(Stage stage, long long tokenCount, std::map<int, platform::Model>& loaded) {
    // Short inputs use the default stage and need no bucket files. With the limit at 57, a count
    // of 58 already goes to the 64-token bucket.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) {
        const auto& model = stages_[static_cast<std::size_t>(stage)];
        if (!model) throw StyleTTS2Error::notInitialized();
        return *model;
    }
    const int bucket = resolveBucket(tokenCount);
    // A bucket loaded earlier is returned before any file check or download.
    if (const auto found = loaded.find(bucket); found != loaded.end()) return found->second;
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    StyleTTS2ResourceDownloader::ensureBucket(bucket, *repoDirectory_);
    // Every stage other than BERT gets the sampler's name here, so callers may pass only those two
    // stages, each with its own map.
    const std::string file =
        fmt::format("{}_t{}.mlmodelc", stage == Stage::bert ? ModelNames::StyleTTS2::bert : ModelNames::StyleTTS2::fusedDiffusionSampler, bucket);
    const ComputeUnits units = computeUnits_ == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::all;
    platform::Model model = load(*repoDirectory_, file, units);
    logger_.info("Loaded " + file);
    // Stored only after a successful load, so a failed one leaves no entry and the next call tries
    // again.
    loaded.insert_or_assign(bucket, model);
    return model;
}

platform::Model StyleTTS2ModelStore::bertModel(long long tokenCount) {
    const std::lock_guard hold(lock_);
    return bucketModel(Stage::bert, tokenCount, bucketBertModels_);
}

platform::Model StyleTTS2ModelStore::samplerModel(long long tokenCount) {
    const std::lock_guard hold(lock_);
    return bucketModel(Stage::fusedDiffusionSampler, tokenCount, bucketSamplerModels_);
}

fs::path StyleTTS2ModelStore::repoDir() const {
    const std::lock_guard hold(lock_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

void StyleTTS2ModelStore::unload() {
    const std::lock_guard hold(lock_);
    // repoDirectory_ is kept on purpose of the contract in the header: afterwards a count that
    // needs a bucket loads it again by itself, while a short one throws notInitialized until
    // loadIfNeeded() has run.
    for (auto& model : stages_) model.reset();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
}

}  // namespace sonavel
