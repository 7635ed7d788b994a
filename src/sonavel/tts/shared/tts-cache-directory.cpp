/*
 * Resolves the folders for cached models, creating them only where the path holds nothing yet.
 * modelsRoot builds on ensure, so the root exists before its subfolder is made.
 */
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace fs = std::filesystem;

namespace sonavel::TtsCacheDirectory {

fs::path ensure(const platform::FolderEnvironment& environment) {
    const fs::path root = environment.home() / ".cache" / "sonavel";
    // symlink_status: a dangling link still counts as something being there.
    if (!fs::exists(fs::symlink_status(root))) fs::create_directories(root);
    return root;
}

fs::path modelsRoot(const std::optional<fs::path>& directory, const platform::FolderEnvironment& environment) {
    // A given directory returns before ensure runs, so nothing is created on disk.
    if (directory) return *directory;
    const fs::path models = ensure(environment) / "Models";
    if (!fs::exists(fs::symlink_status(models))) fs::create_directories(models);
    return models;
}

}  // namespace sonavel::TtsCacheDirectory
