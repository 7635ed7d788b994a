#pragma once
// The Redudov models of one size: the variant's repository folder made complete from the hub
// (every file name present, else one download), the encoder loaded at start and each frame
// bucket's synthesizer loaded on first need and kept. Operations are serialised by the
// store's lock.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/redudov/redudov-constants.hpp"

namespace sonavel {

namespace RedudovResourceDownloader {

// <root>/redudov-v2-coreml/<variant> (root: directory, else the synthesis cache's "Models").
// Hub failures become RedudovError::downloadFailed; cache folders that cannot be made pass as
// the file system's errors.
std::filesystem::path ensureModels(RedudovVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadProgressHandler& progressHandler = {},
                                   const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

}  // namespace RedudovResourceDownloader

class RedudovModelStore {
public:
    RedudovModelStore(RedudovVariant variant, std::optional<std::filesystem::path> directory, platform::ComputeUnits computeUnits,
                      platform::FolderEnvironment folders = platform::FolderEnvironment::live());

    // Downloads what is missing and loads the encoder, unless it is loaded.
    void loadIfNeeded();
    // RedudovError::notInitialized before loadIfNeeded.
    platform::Model encoder() const;
    // The synthesizer of the smallest bucket holding frames, with the bucket's frame count.
    // RedudovError::durationOverflow above 2048 frames; modelFileNotFound or corruptedModel
    // for a bucket that cannot be loaded.
    std::pair<platform::Model, int> synthesizer(long long frames);
    // Drops the encoder and every bucket; the variant folder stays known.
    void unload();

    RedudovVariant variant() const { return variant_; }

private:
    platform::Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName) const;

    const AppLogger logger_{"RedudovModelStore"};
    const RedudovVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const platform::ComputeUnits computeUnits_;
    const platform::FolderEnvironment folders_;

    mutable std::mutex lock_;
    std::optional<platform::Model> encoderModel_;
    std::map<int, platform::Model> bucketModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonavel
