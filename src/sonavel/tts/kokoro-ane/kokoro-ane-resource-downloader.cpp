#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"

#include <fmt/format.h>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asset-downloader.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-manifest.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace fs = std::filesystem;

namespace sonavel::KokoroAneResourceDownloader {
namespace {

constexpr std::string_view repository = "Corvanta/kokoro-82m-coreml";

const AppLogger& logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

fs::path modelsRoot(const std::optional<fs::path>& directory, const platform::FolderEnvironment& folders) {
    return directory ? *directory : TtsCacheDirectory::ensure(folders) / "Models";
}

}  // namespace

fs::path ensureLexiconCache(std::string_view fileName, const std::optional<fs::path>& directory, const platform::FolderEnvironment& folders) {
    // The name becomes a path and a URL: one plain file name only.
    KokoroAneV3Assets::validatePath(fileName);
    if (fileName.find('/') != std::string_view::npos) throw KokoroAneError::downloadFailed("Unsafe asset path: " + std::string(fileName));

    const fs::path folder = modelsRoot(directory, folders) / "kokoro";
    fs::create_directories(folder);
    const fs::path file = folder / fileName;
    if (fs::exists(file)) return file;
    const AssetDownloader::Descriptor descriptor{std::string(fileName), ModelRegistry::resolveModel(repository, fileName, "main"), file, true,
                                                 AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)};
    return AssetDownloader::ensure(descriptor, HFClient::session(), logger());
}

std::optional<fs::path> ensureEnglishLexicon(const std::optional<fs::path>& directory, bool british, const platform::FolderEnvironment& folders) {
    try {
        return ensureLexiconCache(british ? "gb_lexicon_cache.json" : "us_lexicon_cache.json", directory, folders).parent_path();
    } catch (const std::exception& error) {
        logger().warning(fmt::format("English lexicon cache unavailable ({}) — falling back to BART G2P only", error.what()));
        return std::nullopt;
    }
}

}  // namespace sonavel::KokoroAneResourceDownloader
