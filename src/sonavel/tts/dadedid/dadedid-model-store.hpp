#pragma once
// The files of one Dadedid model (text model, acoustic model, phoneme vocabulary): the folder
// of the version and precision made complete from the hub when a file is missing, then loaded.
// Compute units that let the GPU run the models are refused before anything is fetched.
// Operations are serialised by the store's lock.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/dadedid/dadedid-constants.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-vocab.hpp"

namespace sonavel {

class DadedidModelStore {
public:
    DadedidModelStore(DadedidVersion version, DadedidVariant variant, std::optional<std::filesystem::path> directory,
                      platform::ComputeUnits computeUnits, platform::FolderEnvironment folders = platform::FolderEnvironment::live());

    // Throws DadedidError: unsupportedComputeUnits (before any download), downloadFailed,
    // modelFileNotFound (a model, or "vocab.json: " and why), corruptedModel.
    void loadIfNeeded();
    // The text and acoustic models; DadedidError::notInitialized unless both are loaded.
    std::pair<platform::Model, platform::Model> models() const;
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    bool hasModels() const;
    void unload();

    DadedidVersion version() const { return version_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    // <root>/dadedid-8m-coreml/<version sub-path>/<precision>.
    std::filesystem::path modelFolder() const;

private:
    std::filesystem::path ensureModels() const;
    platform::Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName) const;

    const AppLogger logger_{"DadedidModelStore"};
    const DadedidVersion version_;
    const DadedidVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const platform::ComputeUnits computeUnits_;
    const platform::FolderEnvironment folders_;

    mutable std::mutex lock_;
    std::optional<platform::Model> textModel_;
    std::optional<platform::Model> acousticModel_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
};

}  // namespace sonavel
