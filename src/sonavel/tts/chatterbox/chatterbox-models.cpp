/*
 * Turns a repository folder into a complete model set. The folder is checked for every required
 * file, and a single gap starts the hub download followed by the fetch of the auxiliary files. The
 * four models are loaded next, and last the tokenizer, tables and voice, which are checked against
 * the dimensions and each other. The result is assembled only when all of this has succeeded.
 */
#include "sonavel/tts/chatterbox/chatterbox-models.hpp"

#include <fmt/format.h>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/tts/chatterbox/chatterbox-aux-assets.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::Chatterbox;

const AppLogger& modelsLogger() {
    static const AppLogger logger("ChatterboxModels");
    return logger;
}

struct AuxAssets {
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
};

// Reads the three auxiliary parts and returns them together, so a failure in any of them hands
// nothing to the caller. The tables are validated before the tokenizer, whose check takes the
// number of text embedding rows from them.
AuxAssets loadAux(const fs::path& repoDir, const ChatterboxDimensions& dimensions) {
    auto tokenizer = std::make_shared<const ChatterboxTokenizer>(repoDir / names::tokenizerFile);
    auto tables = std::make_shared<const ChatterboxTables>(ChatterboxTables::load(repoDir / names::tablesFile));
    auto voice = std::make_shared<const ChatterboxTables::Voice>(ChatterboxTables::loadVoice(repoDir / names::defaultVoiceFile));
    ChatterboxTables::validate(*tables, *voice, dimensions);
    tokenizer->validate(tables->textEmb.rows);
    return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

// Tests for existence only; a damaged file counts as present and shows up when it is read.
bool everyFilePresent(const fs::path& repoDir) {
    for (const auto& model : names::requiredModels())
        if (!fs::exists(repoDir / model)) return false;
    for (const std::string_view file : names::auxFiles)
        if (!fs::exists(repoDir / file)) return false;
    return true;
}

platform::Model loadModel(const fs::path& repoDir, std::string_view name) {
    return platform::Model::load(repoDir / name, {.computeUnits = platform::ComputeUnits::cpuAndGPU});
}

}  // namespace

ChatterboxModels ChatterboxModels::load(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler,
                                        const ChatterboxDimensions& dimensions, const platform::FolderEnvironment& environment) {
    const AppLogger& logger = modelsLogger();
    const fs::path root = TtsCacheDirectory::modelsRoot(directory, environment);
    const fs::path repoDir = root / folderName(Repo::chatterbox);
    // Shared by the first download and the repair. Files that exist are skipped, so the repair has
    // to delete the damaged ones before calling it.
    const auto fetchAux = [&] { ChatterboxAuxAssets::ensure(repoDir, remotePath(Repo::chatterbox), names::auxFiles, logger); };

    if (!everyFilePresent(repoDir)) {
        logger.info("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026");
        ModelHub::download(Repo::chatterbox, root, std::nullopt, {}, DownloadConfig{}, progressHandler);
        fetchAux();
    } else {
        logger.info(fmt::format("Chatterbox assets found in cache at {}", repoDir.string()));
    }

    // The models are loaded outside the repair below: an error here goes straight to the caller,
    // and no model file is deleted or fetched again.
    platform::Model prefill = loadModel(repoDir, names::prefillFile);
    platform::Model decode = loadModel(repoDir, names::decodeFile);
    platform::Model flow = loadModel(repoDir, names::flowFile);
    platform::Model vocoder = loadModel(repoDir, names::vocoderFile);

    // Filled by the load callback. Because loadAux returns all parts or throws, a failed first
    // attempt leaves this empty for the second.
    AuxAssets aux;
    ChatterboxAuxAssets::loadWithOneRepair(
        repoDir, names::auxFiles, logger, [&] { aux = loadAux(repoDir, dimensions); }, fetchAux);
    return {.prefill = std::move(prefill), .decode = std::move(decode), .flow = std::move(flow), .vocoder = std::move(vocoder),
            .tokenizer = std::move(aux.tokenizer), .tables = std::move(aux.tables), .voice = std::move(aux.voice),
            .repoDir = repoDir, .dimensions = dimensions};
}

}  // namespace sonavel
