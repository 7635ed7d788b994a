/*
 * Finds or downloads the files of one output capacity, then loads them in two groups. The four
 * model bundles load first, and an error there goes straight to the caller. The tokenizer, tables
 * and voice follow under a wrapper that may fetch them again and repeat their load. The result is
 * assembled only when both groups have succeeded.
 */
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-models.hpp"

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/tts/chatterbox/chatterbox-aux-assets.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace fs = std::filesystem;

namespace sonavel {
namespace {

namespace Names = ModelNames::ChatterboxNano;

const AppLogger& modelsLogger() {
    static const AppLogger instance("ChatterboxNanoModels");
    return instance;
}

std::string_view flowFile(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? Names::flowFile : Names::flowFileExtended;
}

std::string_view vocoderFile(ChatterboxNanoOutputCapacity capacity) {
    return capacity == ChatterboxNanoOutputCapacity::standard ? Names::vocoderFile : Names::vocoderFileExtended;
}

platform::Model loadModel(const fs::path& bundle) { return platform::Model::load(bundle, {.computeUnits = platform::ComputeUnits::cpuAndGPU}); }

// The three are returned as one value, so a repeated load replaces them together and never mixes
// old and new files.
struct NanoAuxiliaries {
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Nano> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
};

// Reads all the files first, then checks them against each other: the tables and voice against the
// limits, then the tokenizer against the row count of the text table, since each id it gives is
// used as a row index there. A throw from any step reaches the repair wrapper.
NanoAuxiliaries loadAux(const fs::path& repoDir, const ChatterboxNanoTableLimits& limits) {
    auto tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(repoDir / Names::vocabFile, repoDir / Names::mergesFile,
                                                                     repoDir / Names::addedTokensFile);
    auto tables = std::make_shared<const ChatterboxTables::Nano>(ChatterboxTables::loadNano(repoDir / Names::tablesFile));
    auto voice = std::make_shared<const ChatterboxTables::Voice>(ChatterboxTables::loadVoice(repoDir / Names::defaultVoiceFile));
    ChatterboxTables::validateNano(*tables, *voice, limits);
    tokenizer->validate(tables->textEmb.rows);
    return {std::move(tokenizer), std::move(tables), std::move(voice)};
}

}  // namespace

ChatterboxNanoModels ChatterboxNanoModels::load(const std::optional<fs::path>& directory, ChatterboxNanoOutputCapacity capacity,
                                                const DownloadProgressHandler& progressHandler,
                                                const platform::FolderEnvironment& environment, const ChatterboxNanoTableLimits& limits) {
    const fs::path root = TtsCacheDirectory::modelsRoot(directory, environment);
    const fs::path repoDir = root / folderName(Repo::chatterboxNano);
    // Only the chosen capacity's flow and vocoder count, so a cache filled for standard still
    // leads to a download when extended is asked for and its bundles are absent.
    const std::string_view bundles[] = {Names::prefillFile, Names::decodeFile, flowFile(capacity), vocoderFile(capacity)};
    bool present = true;
    // Tests existence only. A damaged file passes here and shows up when it is loaded. After the
    // first miss the && skips the remaining lookups.
    for (std::string_view bundle : bundles) present = present && fs::exists(repoDir / bundle);
    for (std::string_view file : Names::auxFiles) present = present && fs::exists(repoDir / file);

    // Used twice: right after a hub download, and as the repair step when the auxiliary files fail
    // to load.
    const auto fetchAux = [&repoDir] { ChatterboxAuxAssets::ensure(repoDir, remotePath(Repo::chatterboxNano), Names::auxFiles, modelsLogger(), "chatterbox-nano"); };
    if (present) {
        modelsLogger().info("Chatterbox Nano assets found in cache at " + repoDir.string());
    } else {
        modelsLogger().info("Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026");
        // Only extended names a variant; standard passes none.
        const std::optional<std::string_view> variant =
            capacity == ChatterboxNanoOutputCapacity::extended ? std::optional<std::string_view>(rawValue(capacity)) : std::nullopt;
        ModelHub::download(Repo::chatterboxNano, root, variant, {}, DownloadConfig{}, progressHandler);
        fetchAux();
    }

    auto prefill = loadModel(repoDir / Names::prefillFile);
    auto decode = loadModel(repoDir / Names::decodeFile);
    auto flow = loadModel(repoDir / flowFile(capacity));
    auto vocoder = loadModel(repoDir / vocoderFile(capacity));

    NanoAuxiliaries aux;
    // aux is assigned only when loadAux returns, so a failed first attempt leaves it empty for the
    // second.
    ChatterboxAuxAssets::loadWithOneRepair(
        repoDir, Names::auxFiles, modelsLogger(), [&] { aux = loadAux(repoDir, limits); }, fetchAux);
    return {std::move(prefill), std::move(decode), std::move(flow), std::move(vocoder), capacity,
            std::move(aux.tokenizer), std::move(aux.tables), std::move(aux.voice), repoDir};
}

}  // namespace sonavel
