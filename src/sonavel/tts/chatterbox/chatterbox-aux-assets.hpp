#pragma once
// The auxiliary files of the Chatterbox repositories (tables, voices, tokenizer files),
// which the engines fetch themselves, one plain request each, from the hub's resolve
// address of revision "main", and the single delete-and-fetch-again of damaged ones.

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "sonavel/shared/app-logger.hpp"

namespace sonavel::ChatterboxAuxAssets {

// Fetches each file missing under repoDir, in order, and writes it atomically. The asset is
// described as "<label> <file>" in the debug line and in AssetDownloader::Error. Throws
// ModelRegistry::Error for an address that is not a URL, and the transport's, the
// downloader's and the file system's errors.
void ensure(const std::filesystem::path& repoDir, std::string_view remoteRepoPath, std::span<const std::string_view> files,
            const AppLogger& logger, std::string_view label = "chatterbox");

// Runs load; when it fails, and the hub is not offline and the failure is no cancellation,
// logs the repair, deletes the files (ignoring deletion errors), runs refetch and load once
// more. Offline, logs that the repair is blocked and rethrows; a second failure is thrown.
void loadWithOneRepair(const std::filesystem::path& repoDir, std::span<const std::string_view> files, const AppLogger& logger,
                       const std::function<void()>& load, const std::function<void()>& refetch);

}  // namespace sonavel::ChatterboxAuxAssets
