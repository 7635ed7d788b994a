/*
 * Finds the Supertonic-3 assets on disk and downloads them first when they are missing. The model
 * path and the voice path work alike: build the target, test whether it exists, and call the hub
 * when it does not. They differ in the base folder handed to the hub and in the check made after
 * the download. Standard exceptions from the hub are rethrown as downloadFailed, so a failed fetch
 * has one error type on either path.
 */
#include "sonavel/tts/supertonic3/supertonic3-resource-downloader.hpp"

#include <fmt/format.h>

#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"
#include "sonavel/tts/supertonic3/supertonic3-error.hpp"

namespace fs = std::filesystem;

namespace sonavel::Supertonic3ResourceDownloader {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("Supertonic3ResourceDownloader");
    return instance;
}

fs::path repositoryFolder(const std::optional<fs::path>& directory, const platform::FolderEnvironment& folders) {
    return TtsCacheDirectory::modelsRoot(directory, folders) / folderName(Repo::supertonic3);
}

}  // namespace

fs::path ensureModels(const std::optional<fs::path>& directory, std::optional<std::string_view> veVariant,
                      const DownloadProgressHandler& progressHandler, const platform::FolderEnvironment& folders) {
    const fs::path root = TtsCacheDirectory::modelsRoot(directory, folders);
    const fs::path folder = root / folderName(Repo::supertonic3);
    bool complete = true;
    // complete turns false at the first absent name, and the && then spares the disk the remaining
    // lookups. Existence is the whole test; size and content are not looked at.
    for (const auto& name : ModelNames::Supertonic3::requiredFiles(veVariant)) complete = complete && fs::exists(folder / name);
    if (complete) {
        logger().info("Supertonic-3 assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Supertonic-3 CoreML assets from HuggingFace\u2026");
    try {
        // The hub gets root here, the parent of the repository folder, while the voice call below
        // passes the repository folder itself.
        ModelHub::download(Repo::supertonic3, root, veVariant, {}, DownloadConfig{}, progressHandler);
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed(error.what());
    }
    return folder;
}

fs::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler,
                            const platform::FolderEnvironment& folders) {
    const fs::path folder = repositoryFolder(directory, folders);
    const std::string wanted = fileName(voice);
    // The same relative name builds the local path and is compared with the hub's paths below, so
    // fileName must follow the repository's layout.
    const fs::path target = folder / wanted;
    const std::string_view value = rawValue(voice);
    if (fs::exists(target)) {
        logger().info(fmt::format("Supertonic-3 voice {} found in cache", value));
        return target;
    }
    logger().info(fmt::format("Downloading Supertonic-3 voice {} from HuggingFace\u2026", value));
    try {
        // The filter answers true for paths to leave out, so the wanted voice is fetched without
        // its siblings.
        ModelHub::download(Repo::supertonic3, "voice_styles", folder, DownloadConfig{}, progressHandler,
                           [&wanted](std::string_view path) { return path != wanted; });
    } catch (const std::exception& error) {
        throw Supertonic3Error::downloadFailed(fmt::format("voice {}: {}", value, error.what()));
    }
    // A download that skipped everything may end without an exception, so success is judged by the
    // file itself.
    if (!fs::exists(target)) throw Supertonic3Error::downloadFailed(fmt::format("voice {} missing after download", value));
    return target;
}

Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<fs::path>& directory,
                                     const DownloadProgressHandler& progressHandler, const platform::FolderEnvironment& folders) {
    return Supertonic3VoiceStyle::load(downloadVoiceStyle(voice, directory, progressHandler, folders));
}

}  // namespace sonavel::Supertonic3ResourceDownloader
