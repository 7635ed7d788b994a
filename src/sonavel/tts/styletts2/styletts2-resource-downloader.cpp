/*
 * Makes sure the model, G2P and lexicon files are on disk and fetches those that are absent. Paths
 * start from a models root taken from the caller's directory and folder environment, except in
 * ensureBucket(), which works back from the repository folder that ensureDefaultModels() returned.
 * Nothing is remembered between calls apart from the logger: the file system is the only record,
 * so a deleted file is noticed on the next call. Exceptions from the download helpers are rethrown
 * as StyleTTS2Error::downloadFailed.
 */
#include "sonavel/tts/styletts2/styletts2-resource-downloader.hpp"

#include <fmt/format.h>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"
#include "sonavel/tts/styletts2/styletts2-error.hpp"

namespace fs = std::filesystem;

namespace sonavel::StyleTTS2ResourceDownloader {
namespace {

constexpr std::string_view lexiconFile = "us_lexicon_cache.json";

// A function-local static is built on first use, and C++ guarantees this happens once even with
// several threads.
const AppLogger& logger() {
    static const AppLogger instance("StyleTTS2ResourceDownloader");
    return instance;
}

// Tests presence only, not content. An empty set counts as complete.
bool allExist(const fs::path& folder, const ModelNameSet& names) {
    for (const auto& name : names) {
        if (!fs::exists(folder / name)) return false;
    }
    return true;
}

}  // namespace

fs::path ensureDefaultModels(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler,
                             const platform::FolderEnvironment& folders) {
    const fs::path root = TtsCacheDirectory::modelsRoot(directory, folders);
    const fs::path folder = root / folderName(Repo::styletts2);
    if (allExist(folder, ModelNames::StyleTTS2::requiredModels())) {
        logger().info("StyleTTS2 default models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace…");
    // The folder is returned without a second look at its files, so one still absent after the
    // download shows up later, when the model store loads it.
    try {
        ModelHub::download(Repo::styletts2, root, std::nullopt, {}, DownloadConfig{}, progressHandler);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(error.what());
    }
    return folder;
}

void ensureBucket(int t, const fs::path& repoDirectory) {
    const ModelNameSet names = ModelNames::StyleTTS2::bucketModels(t);
    // An empty set means the size has no bucket. Without this check nothing would count as missing
    // and the call would return as if the files were there.
    if (names.empty()) throw StyleTTS2Error::noBucketAvailable(t);
    std::size_t missing = 0;
    for (const auto& name : names) missing += fs::exists(repoDirectory / name) ? 0 : 1;
    // One absent file is enough to request the bucket's whole variant, "t128" for 128; the count
    // itself only goes into the log.
    if (missing == 0) return;
    logger().info(fmt::format("Fetching StyleTTS2 bucket T={} ({} bundles)", t, missing));

    // The root the repository folder name hangs from.
    fs::path root = repoDirectory;
    // Climbs one level for each part of the folder name: with a name "a/b", "/models/a/b" leads
    // back to "/models". repoDirectory must not end in a separator, which would use up one of the
    // steps.
    for (const auto& part : fs::path(std::string(folderName(Repo::styletts2)))) {
        if (!part.empty()) root = root.parent_path();
    }
    try {
        ModelHub::download(Repo::styletts2, root, fmt::format("t{}", t), {}, DownloadConfig{}, {});
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(fmt::format("bucket T={} \u2014 {}", t, error.what()));
    }
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler,
                     const platform::FolderEnvironment& folders) {
    // Resolved outside the try block, so an error from here reaches the caller in its own type.
    const fs::path root = TtsCacheDirectory::modelsRoot(directory, folders);
    try {
        KokoroAneResourceDownloader::ensureG2PAssets(root, progressHandler, logger(),
                                                     "Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace…", folders);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(std::string("kokoro G2P assets: ") + error.what());
    }
}

fs::path ensureLexiconCache(const std::optional<fs::path>& directory, const platform::FolderEnvironment& folders) {
    const fs::path folder = TtsCacheDirectory::modelsRoot(directory, folders) / folderName(Repo::kokoro);
    // Does nothing if the folder exists. It also stands outside the try block, so a failure to
    // create the folder is a filesystem error, not downloadFailed.
    fs::create_directories(folder);
    if (fs::exists(folder / lexiconFile)) return folder;
    try {
        KokoroAneResourceDownloader::ensureLexiconCache(lexiconFile, folder.parent_path(), logger(), folders);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::downloadFailed(fmt::format("{}: {}", lexiconFile, error.what()));
    }
    return folder;
}

}  // namespace sonavel::StyleTTS2ResourceDownloader
