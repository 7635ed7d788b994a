/*
 * Finds a pack in the model cache or downloads it. ensurePack looks for each path from
 * requiredFiles under the pack's folder, and if one is missing it calls ModelHub::download with
 * shouldSkipAsset as the filter. A file that is required must therefore not be one the filter
 * skips, or the pack would count as missing on each call.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-downloader.hpp"

#include <fmt/format.h>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace sonavel::PocketTtsSmallDownloader {
namespace {

namespace fs = std::filesystem;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSmallDownloader");
    return instance;
}

const std::vector<std::string>& packFiles() {
    static const std::vector<std::string> files{
        "pocket_state.mlmodelc/coremldata.bin", "pocket_state.mlmodelc/model.mil", "mimi_decoder.mlmodelc/coremldata.bin",
        "mimi_decoder.mlmodelc/model.mil",      "arch.json",                        "pocket_state.json",
        "constants_bin/tokenizer.model",        "constants_bin/text_embed_table.bin",
    };
    return files;
}

}  // namespace

std::vector<std::string> requiredFiles(PocketTtsSmallModel model) {
    std::vector<std::string> files{fmt::format("constants_bin/{}.safetensors", defaultVoice(model))};
    files.insert(files.end(), packFiles().begin(), packFiles().end());
    return files;
}

bool shouldSkipAsset(std::string_view path) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; start <= path.size();) {
        // The last piece has no slash after it, so npos is cut to the path's length; start then
        // moves past the end and the loop stops. Empty pieces are dropped: "a//b/" gives "a" and
        // "b".
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) pieces.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    // A path that is empty or made of slashes alone has no pieces and stands for itself.
    const std::string_view name = pieces.empty() ? path : pieces.back();
    if (name == ".DS_Store" || name.ends_with(".wav")) return true;
    for (const auto piece : pieces)
        if (piece.ends_with(".mlpackage")) return true;
    for (const auto piece : pieces) {
        if (!piece.ends_with(".mlmodelc")) continue;
        if (piece != "pocket_state.mlmodelc" && piece != "mimi_decoder.mlmodelc") return true;
        // The outermost ".mlmodelc" folder decides, so what lies inside a wanted model is not
        // judged by a nested one.
        break;
    }
    for (const auto piece : pieces)
        if (piece == "constants") return true;
    return name == "manifest.json";
}

fs::path ensurePack(PocketTtsSmallModel model, const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler) {
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensure();
    const fs::path parent = root / "Models" / folderName(Repo::pocketTts);
    const std::string subdirectory = repoSubdirectory(model);
    const fs::path pack = parent / subdirectory;
    bool present = true;
    for (const auto& file : requiredFiles(model)) {
        if (!fs::exists(pack / file)) {
            present = false;
            break;
        }
    }
    if (present) {
        logger().info(fmt::format("PocketTTS {} pack found in cache", rawValue(model)));
        return pack;
    }
    logger().info(fmt::format("Downloading PocketTTS {} pack ({})...", rawValue(model), subdirectory));
    // Takes the parent folder and the sub-folder apart, whereas the path returned is the two
    // joined.
    ModelHub::download(Repo::pocketTts, subdirectory, parent, DownloadConfig{}, progressHandler, shouldSkipAsset);
    return pack;
}

}  // namespace sonavel::PocketTtsSmallDownloader
