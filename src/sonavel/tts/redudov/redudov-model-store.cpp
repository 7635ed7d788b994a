/*
 * Finds or downloads one variant's model files and hands out loaded models. loadIfNeeded() must
 * come first: it settles the folder and loads the encoder, after which synthesizer() loads frame
 * buckets from that folder as they are asked for. Both share one lock, held through downloads and
 * loads, so simultaneous callers load a model once and the later ones wait for it. Models are
 * returned by value, which lets predictions run after the lock is released.
 */
#include "sonavel/tts/redudov/redudov-model-store.hpp"

#include <fmt/format.h>

#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/redudov/redudov-error.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace fs = std::filesystem;

namespace sonavel {

namespace RedudovResourceDownloader {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("RedudovResourceDownloader");
    return instance;
}

}  // namespace

// Completeness means that each required name exists; contents are not examined. The folder is not
// checked again after a download, so a file still absent shows up later as modelFileNotFound from
// loadModel().
fs::path ensureModels(RedudovVariant variant, const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler,
                      const platform::FolderEnvironment& folders) {
    const fs::path root = TtsCacheDirectory::modelsRoot(directory, folders);
    const fs::path folder = root / folderName(repo(variant));
    bool complete = true;
    for (const auto& name : ModelNames::Redudov::requiredModels()) complete = complete && fs::exists(folder / name);
    if (complete) {
        logger().info(fmt::format("Redudov {} models found in cache at {}", rawValue(variant), folder.string()));
        return folder;
    }
    logger().info(fmt::format("Downloading Redudov {} CoreML models from HuggingFace…", rawValue(variant)));
    try {
        // The hub receives the root, not the variant's folder, while the files are looked for in
        // the repository's folder below it.
        ModelHub::download(repo(variant), root, std::nullopt, {}, DownloadConfig{}, progressHandler);
    } catch (const std::exception& error) {
        throw RedudovError::downloadFailed(error.what());
    }
    return folder;
}

}  // namespace RedudovResourceDownloader

RedudovModelStore::RedudovModelStore(RedudovVariant variant, std::optional<fs::path> directory, platform::ComputeUnits computeUnits,
                                     platform::FolderEnvironment folders)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits), folders_(std::move(folders)) {}

platform::Model RedudovModelStore::loadModel(const fs::path& repoDir, const std::string& fileName) const {
    const fs::path bundle = repoDir / fileName;
    // Tested outside the try, since inside it this error would be caught and turned into
    // corruptedModel.
    if (!fs::exists(bundle)) throw RedudovError::modelFileNotFound(fileName);
    try {
        return platform::Model::load(bundle, {.computeUnits = computeUnits_});
    } catch (const std::exception& error) {
        throw RedudovError::corruptedModel(fileName, error.what());
    }
}

void RedudovModelStore::loadIfNeeded() {
    const std::lock_guard hold(lock_);
    if (encoderModel_) return;
    const fs::path folder = RedudovResourceDownloader::ensureModels(variant_, directory_, {}, folders_);
    // Remembered before the encoder is loaded. If that load throws, the encoder stays empty and
    // the next call goes through the whole sequence again.
    repoDirectory_ = folder;
    encoderModel_ = loadModel(folder, std::string(ModelNames::Redudov::encoderFile));
    logger_.info(fmt::format("Redudov {} encoder loaded from {}", rawValue(variant_), folder.string()));
}

platform::Model RedudovModelStore::encoder() const {
    const std::lock_guard hold(lock_);
    if (!encoderModel_) throw RedudovError::notInitialized();
    return *encoderModel_;
}

// Takes the first bucket that is large enough, which is the smallest only while frameBuckets is in
// ascending order. Zero stands for no match, so it cannot be a bucket size.
std::pair<platform::Model, int> RedudovModelStore::synthesizer(long long frames) {
    const std::lock_guard hold(lock_);
    int bucket = 0;
    for (const int candidate : RedudovConstants::frameBuckets) {
        if (candidate >= frames) {
            bucket = candidate;
            break;
        }
    }
    if (bucket == 0) throw RedudovError::durationOverflow(frames, RedudovConstants::maxFrames);
    if (const auto found = bucketModels_.find(bucket); found != bucketModels_.end()) return {found->second, bucket};
    if (!repoDirectory_) throw RedudovError::notInitialized();
    platform::Model model = loadModel(*repoDirectory_, ModelNames::Redudov::synthesizerFile(bucket));
    // Stored only after a successful load, so a bucket that failed is tried again at the next
    // request.
    bucketModels_.insert_or_assign(bucket, model);
    logger_.info(fmt::format("Redudov {} synthesizer bucket f{} loaded", rawValue(variant_), bucket));
    return {model, bucket};
}

// Because the folder stays set, synthesizer() can reload buckets afterwards without
// loadIfNeeded(), whereas encoder() throws until that has run.
void RedudovModelStore::unload() {
    const std::lock_guard hold(lock_);
    encoderModel_.reset();
    bucketModels_.clear();
}

}  // namespace sonavel
