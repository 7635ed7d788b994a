/*
 * Keeps one version and precision of the models complete on disk and loaded in memory. A load
 * checks the compute units, fills the folder if needed, then sets the text model, the acoustic
 * model and the vocabulary in that order. The accessors only read these three fields and start no
 * load themselves, so loadIfNeeded has to succeed first. The lock is held for a whole load,
 * download included: a second caller waits, then finds the work done.
 */
#include "sonavel/tts/dadedid/dadedid-model-store.hpp"

#include <fmt/format.h>

#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/dadedid/dadedid-error.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace fs = std::filesystem;

namespace sonavel {

using platform::ComputeUnits;

DadedidModelStore::DadedidModelStore(DadedidVersion version, DadedidVariant variant, std::optional<fs::path> directory,
                                     ComputeUnits computeUnits, platform::FolderEnvironment folders)
    : version_(version), variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits), folders_(std::move(folders)) {}

fs::path DadedidModelStore::modelFolder() const {
    return TtsCacheDirectory::modelsRoot(directory_, folders_) / folderName(repo(variant_, version_));
}

fs::path DadedidModelStore::ensureModels() const {
    const fs::path root = TtsCacheDirectory::modelsRoot(directory_, folders_);
    const fs::path folder = root / folderName(repo(variant_, version_));
    bool complete = true;
    // Only presence is tested, so a damaged file passes here and comes up later, when it is
    // loaded. One missing name is enough to start the download.
    for (const auto& name : ModelNames::Dadedid::requiredModels()) complete = complete && fs::exists(folder / name);
    if (complete) return folder;
    logger_.info(fmt::format("Downloading Dadedid {} {} CoreML models from HuggingFace…", rawValue(version_), rawValue(variant_)));
    try {
        // The hub is given the root, not the folder. The folder is not tested again afterwards; a
        // model still missing is reported by loadModel.
        ModelHub::download(repo(variant_, version_), root, std::nullopt, {}, DownloadConfig{}, {});
    } catch (const std::exception& error) {
        throw DadedidError::downloadFailed(error.what());
    }
    return folder;
}

platform::Model DadedidModelStore::loadModel(const fs::path& repoDir, const std::string& fileName) const {
    const fs::path bundle = repoDir / fileName;
    // Tested apart from the load, so that an absent bundle is not reported as a corrupted one.
    if (!fs::exists(bundle)) throw DadedidError::modelFileNotFound(fileName);
    try {
        return platform::Model::load(bundle, {.computeUnits = computeUnits_});
    } catch (const std::exception& error) {
        throw DadedidError::corruptedModel(fileName, error.what());
    }
}

void DadedidModelStore::loadIfNeeded() {
    const std::lock_guard hold(lock_);
    // All three are tested because a load that throws midway keeps what it had already set; the
    // next call then loads all three again.
    if (textModel_ && acousticModel_ && vocab_) return;
    switch (computeUnits_) {
        case ComputeUnits::cpuOnly:
        case ComputeUnits::cpuAndNeuralEngine: break;
        case ComputeUnits::cpuAndGPU: throw DadedidError::unsupportedComputeUnits("cpuAndGPU");
        case ComputeUnits::all: throw DadedidError::unsupportedComputeUnits("all");
        default: throw DadedidError::unsupportedComputeUnits("unknown");
    }
    const fs::path folder = ensureModels();
    textModel_ = loadModel(folder, std::string(ModelNames::Dadedid::textFile));
    acousticModel_ = loadModel(folder, std::string(ModelNames::Dadedid::acousticFile));
    // A vocabulary that is absent and one that cannot be read end in the same error case; only the
    // text tells them apart.
    try {
        vocab_ = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(folder / ModelNames::Dadedid::vocabFile));
    } catch (const std::exception& error) {
        throw DadedidError::modelFileNotFound(std::string("vocab.json: ") + error.what());
    }
    logger_.info(fmt::format("Dadedid {} {} loaded from {} ({})", rawValue(version_), rawValue(variant_), folder.string(),
                             platform::computeUnitsText(computeUnits_)));
}

std::pair<platform::Model, platform::Model> DadedidModelStore::models() const {
    const std::lock_guard hold(lock_);
    if (!textModel_ || !acousticModel_) throw DadedidError::notInitialized();
    // The pair holds copies, so it does not refer to the fields that unload empties.
    return {*textModel_, *acousticModel_};
}

std::shared_ptr<const KokoroAneVocab> DadedidModelStore::vocabulary() const {
    const std::lock_guard hold(lock_);
    if (!vocab_) throw DadedidError::notInitialized();
    // Shared ownership keeps the vocabulary alive for a caller that still holds it after unload.
    return vocab_;
}

bool DadedidModelStore::hasModels() const {
    const std::lock_guard hold(lock_);
    return textModel_ && acousticModel_;
}

void DadedidModelStore::unload() {
    const std::lock_guard hold(lock_);
    textModel_.reset();
    acousticModel_.reset();
    vocab_.reset();
}

}  // namespace sonavel
