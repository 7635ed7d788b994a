#pragma once
// The LuxTTS models: the repository folder "luxtts" made complete from the hub, the variant's
// text encoder and flow-matching decoder and the token table loaded together, and each vocoder
// bucket loaded on first need and kept. Operations are serialised by the store's lock.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/luxtts/luxtts-tokenizer.hpp"

namespace sonavel {

namespace LuxTtsResourceDownloader {

// <root>/luxtts with the variant's files (root: directory, else the synthesis cache's
// "Models"). A variant that is not a plain name is refused (std::invalid_argument) before
// anything is fetched; hub failures become LuxTtsError::downloadFailed.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory, const std::string& variant,
                                   const DownloadProgressHandler& progressHandler = {},
                                   const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

}  // namespace LuxTtsResourceDownloader

class LuxTtsModelStore {
public:
    // computeUnitsOverride: every model on these units; else the encoder and decoder on CPU and
    // Neural Engine for the variant "ane", CPU and GPU otherwise, and the vocoders on CPU and GPU.
    LuxTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                     std::optional<platform::ComputeUnits> computeUnitsOverride = std::nullopt,
                     platform::FolderEnvironment folders = platform::FolderEnvironment::live());

    // Downloads what is missing, then loads the encoder, the decoder and the token table,
    // unless the encoder is loaded. Throws LuxTtsError (downloadFailed, modelFileNotFound,
    // corruptedModel, tokenizerFailed) or the file system's error.
    void loadIfNeeded(const DownloadProgressHandler& progressHandler = {});

    // LuxTtsError::notInitialized when not loaded.
    platform::Model textEncoder() const;
    platform::Model fmDecoder() const;
    std::shared_ptr<const LuxTtsTokenizer> tokenizer() const;
    // "vocoder/Vocoder282.mlmodelc" for 282, "vocoder/Vocoder555.mlmodelc" for any other
    // bucket, cached under the bucket asked for.
    platform::Model vocoder(int bucket);
    // Drops every model and the token table; the folder stays known.
    void unload();

    const std::string& variant() const { return variant_; }

private:
    platform::Model loadModel(const std::filesystem::path& folder, const std::string& file, platform::ComputeUnits units) const;
    platform::ComputeUnits stageUnits() const;

    const AppLogger logger_{"LuxTtsModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<platform::ComputeUnits> computeUnitsOverride_;
    const platform::FolderEnvironment folders_;

    mutable std::mutex lock_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<platform::Model> textEncoderModel_;
    std::optional<platform::Model> fmDecoderModel_;
    std::map<int, platform::Model> vocoderModels_;
    std::shared_ptr<const LuxTtsTokenizer> loadedTokenizer_;
};

}  // namespace sonavel
