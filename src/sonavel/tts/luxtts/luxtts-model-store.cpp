/*
 * Brings the model files of one variant onto disk and hands out the loaded models. loadIfNeeded
 * comes first: it has ensureModels find or fetch the folder, remembers that folder and loads from
 * it. vocoder loads its models later, out of the remembered folder. The mutex is held through
 * downloads and loads, so other callers wait rather than start the same work twice.
 */
#include "sonavel/tts/luxtts/luxtts-model-store.hpp"

#include <chrono>

#include <fmt/format.h>

#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/luxtts/luxtts-error.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace fs = std::filesystem;

namespace sonavel {

using platform::ComputeUnits;

namespace LuxTtsResourceDownloader {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("LuxTtsResourceDownloader");
    return instance;
}

}  // namespace

fs::path ensureModels(const std::optional<fs::path>& directory, const std::string& variant, const DownloadProgressHandler& progressHandler,
                      const platform::FolderEnvironment& folders) {
    const ModelNameSet required = ModelNames::LuxTts::requiredFiles(variant);  // refuses a variant that is no plain name
    const fs::path root = TtsCacheDirectory::modelsRoot(directory, folders);
    const fs::path folder = root / folderName(Repo::luxtts);
    bool complete = true;
    // Only presence is tested, not content, and one missing file is enough to start the download.
    for (const auto& name : required) complete = complete && fs::exists(folder / name);
    if (complete) {
        logger().info("LuxTTS assets found in cache at " + folder.string());
        return folder;
    }
    logger().info(fmt::format("Downloading LuxTTS CoreML assets ({}/) from HuggingFace…", variant));
    try {
        ModelHub::download(Repo::luxtts, root, std::string_view(variant), {}, DownloadConfig{}, progressHandler);
    } catch (const std::exception& error) {
        throw LuxTtsError::downloadFailed(error.what());
    }
    return folder;
}

}  // namespace LuxTtsResourceDownloader

LuxTtsModelStore::LuxTtsModelStore(std::optional<fs::path> directory, std::string variant, std::optional<ComputeUnits> computeUnitsOverride,
                                   platform::FolderEnvironment folders)
    : directory_(std::move(directory)), variant_(std::move(variant)), computeUnitsOverride_(computeUnitsOverride), folders_(std::move(folders)) {}

ComputeUnits LuxTtsModelStore::stageUnits() const {
    if (computeUnitsOverride_) return *computeUnitsOverride_;
    return variant_ == ModelNames::LuxTts::aneVariant ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::cpuAndGPU;
}

// Takes no lock itself, so loadIfNeeded and vocoder can call it while they hold lock_, a
// std::mutex that one thread must not lock twice.
platform::Model LuxTtsModelStore::loadModel(const fs::path& folder, const std::string& file, ComputeUnits units) const {
    const fs::path bundle = folder / file;
    // Tested outside the try, so a missing bundle is reported as modelFileNotFound and is not
    // turned into corruptedModel by the catch below.
    if (!fs::exists(bundle)) throw LuxTtsError::modelFileNotFound(file);
    try {
        auto model = platform::Model::load(bundle, {.computeUnits = units});
        logger_.info("Loaded " + file);
        return model;
    } catch (const std::exception& error) {
        throw LuxTtsError::corruptedModel(file, error.what());
    }
}

void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
    const std::lock_guard hold(lock_);
    if (textEncoderModel_) return;
    const fs::path folder = LuxTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler, folders_);
    // Set before the models load; vocoder depends on this folder and not on the encoder or the
    // decoder.
    repoDirectory_ = folder;
    logger_.info(fmt::format("Loading LuxTTS CoreML models ({}/) from {}…", variant_, folder.string()));
    // Started after ensureModels, so the logged seconds leave out the download.
    const auto start = std::chrono::steady_clock::now();
    textEncoderModel_ = loadModel(folder, ModelNames::LuxTts::textEncoderFile(variant_), stageUnits());
    fmDecoderModel_ = loadModel(folder, ModelNames::LuxTts::fmDecoderFile(variant_), stageUnits());
    loadedTokenizer_ = std::make_shared<const LuxTtsTokenizer>(folder / ModelNames::LuxTts::tokensFile);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info(fmt::format("LuxTTS models loaded in {:.2f}s", seconds));
}

platform::Model LuxTtsModelStore::textEncoder() const {
    const std::lock_guard hold(lock_);
    if (!textEncoderModel_) throw LuxTtsError::notInitialized();
    return *textEncoderModel_;
}

platform::Model LuxTtsModelStore::fmDecoder() const {
    const std::lock_guard hold(lock_);
    if (!fmDecoderModel_) throw LuxTtsError::notInitialized();
    return *fmDecoderModel_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsModelStore::tokenizer() const {
    const std::lock_guard hold(lock_);
    if (!loadedTokenizer_) throw LuxTtsError::notInitialized();
    // The caller shares ownership, so a table already handed out outlives unload.
    return loadedTokenizer_;
}

platform::Model LuxTtsModelStore::vocoder(int bucket) {
    const std::lock_guard hold(lock_);
    // A cached bucket is returned without looking at the folder or the disk.
    if (const auto found = vocoderModels_.find(bucket); found != vocoderModels_.end()) return found->second;
    if (!repoDirectory_) throw LuxTtsError::notInitialized();
    const std::string file(bucket == 282 ? ModelNames::LuxTts::vocoder282File : ModelNames::LuxTts::vocoder555File);
    // Does not go through stageUnits: without an override the vocoder runs on CPU and GPU even for
    // the variant whose encoder and decoder use the Neural Engine.
    auto model = loadModel(*repoDirectory_, file, computeUnitsOverride_.value_or(ComputeUnits::cpuAndGPU));
    vocoderModels_.insert_or_assign(bucket, model);
    return model;
}

// Since repoDirectory_ is kept, vocoder can load again straight away, while textEncoder, fmDecoder
// and tokenizer throw until the next loadIfNeeded, which also checks the files on disk again.
void LuxTtsModelStore::unload() {
    const std::lock_guard hold(lock_);
    textEncoderModel_.reset();
    fmDecoderModel_.reset();
    vocoderModels_.clear();
    loadedTokenizer_.reset();
}

}  // namespace sonavel
