/*
 * Brings a model folder to a usable state on disk and loads it into memory. load checks for the
 * required files; if one is missing it runs the hub download and then fills in absent speaker
 * references, and in either case it loads three models and the tokenizer from the same folder.
 * Presence is the only test made here, so file contents are first judged by the loaders. Failures
 * are not caught, so no partly built set is returned.
 */
#include "sonavel/tts/neutts/neutts-models.hpp"

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asset-downloader.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/tts/neutts/neutts-constants.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace fs = std::filesystem;

namespace sonavel {
namespace {

const AppLogger& modelsLogger() {
    static const AppLogger instance("NeuTtsModels");
    return instance;
}

std::string referencePath(std::string_view speaker) { return fmt::format("samples/{}.json", speaker); }

// The bundles, the tokenizer, then each speaker's reference, in that order.
std::vector<std::string> requiredFiles() {
    std::vector<std::string> files(ModelNames::NeuTts::requiredModels().begin(), ModelNames::NeuTts::requiredModels().end());
    files.emplace_back(ModelNames::NeuTts::tokenizerFile);
    for (std::string_view speaker : NeuTtsConstants::speakers) files.push_back(referencePath(speaker));
    return files;
}

// Runs after the hub download and fetches just what that left out, so files already there cost no
// request.
void ensureSpeakerReferences(const fs::path& repoDir) {
    fs::create_directories(repoDir / "samples");
    for (std::string_view speaker : NeuTtsConstants::speakers) {
        const std::string file = referencePath(speaker);
        const fs::path destination = repoDir / file;
        // symlink_status looks at the link itself, so a link counts as present even when its
        // target is gone.
        if (fs::exists(fs::symlink_status(destination))) continue;
        const std::string url = ModelRegistry::resolveModel(remotePath(Repo::neuTts), file, "main");
        const std::string bytes = AssetDownloader::fetchData(url, "neutts " + file, HFClient::session(), modelsLogger());
        // Written atomically so that an interrupted write leaves no partial file, which the
        // existence checks would take for a finished one.
        platform::writeFileAtomically(destination, bytes);
    }
}

platform::Model loadModel(const fs::path& bundle, platform::ComputeUnits units) {
    return platform::Model::load(bundle, {.computeUnits = units});
}

}  // namespace

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler,
                                const platform::FolderEnvironment& environment) {
    const fs::path root = TtsCacheDirectory::modelsRoot(directory, environment);
    const fs::path repoDir = root / folderName(Repo::neuTts);
    bool present = true;
    // One missing file is enough to decide, so the scan stops there.
    for (const auto& file : requiredFiles()) {
        if (!fs::exists(repoDir / file)) {
            present = false;
            break;
        }
    }
    if (present) {
        modelsLogger().info("NeuTTS-2E assets found in cache at " + repoDir.string());
    } else {
        modelsLogger().info("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026");
        ModelHub::download(Repo::neuTts, root, std::nullopt, {}, DownloadConfig{}, progressHandler);
        ensureSpeakerReferences(repoDir);
    }
    // The models ask for different compute units: prefill may use all of them, decode stays on CPU
    // and GPU, and codec on CPU and Neural Engine.
    auto prefill = loadModel(repoDir / ModelNames::NeuTts::prefillFile, platform::ComputeUnits::all);
    auto decode = loadModel(repoDir / ModelNames::NeuTts::decodeFile, platform::ComputeUnits::cpuAndGPU);
    auto codec = loadModel(repoDir / ModelNames::NeuTts::codecFile, platform::ComputeUnits::cpuAndNeuralEngine);
    auto tokenizer = std::make_shared<const NeuTtsBpeTokenizer>(repoDir / ModelNames::NeuTts::tokenizerFile);
    // The order must match the fields of NeuTtsModels; the first three share a type, so swapping
    // them would still compile.
    return {std::move(prefill), std::move(decode), std::move(codec), std::move(tokenizer), repoDir};
}

}  // namespace sonavel
