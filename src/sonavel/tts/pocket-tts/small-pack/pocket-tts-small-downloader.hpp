#pragma once
// Where a small pack lives in the model cache, when it counts as present, and which of its
// repository files are fetched.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-model.hpp"

namespace sonavel::PocketTtsSmallDownloader {

// <root>/Models/pocket-tts/<repository sub-folder>, root being directory or the speech-synthesis
// cache. Downloads the sub-folder when a required file is missing; presence is the only test.
std::filesystem::path ensurePack(PocketTtsSmallModel model, const std::optional<std::filesystem::path>& directory,
                                 const DownloadProgressHandler& progressHandler = {});

// The pack's default voice file, then the eight files every pack holds.
std::vector<std::string> requiredFiles(PocketTtsSmallModel model);

// True for what small packs never read: other compiled models, packages, samples, manifests,
// a "constants" folder and ".DS_Store".
bool shouldSkipAsset(std::string_view path);

}  // namespace sonavel::PocketTtsSmallDownloader
