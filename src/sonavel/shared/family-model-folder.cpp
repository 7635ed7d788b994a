/*
 * Finds, fetches and reads the repository folder of one model family. The folder's path is the
 * models root plus the repository's folder name; download checks the required files there before
 * it turns to the hub, and returns the path that loadModel and loadVocabulary are then given. No
 * state is kept between calls, so what a call finds depends on its arguments and on the file
 * system at that moment.
 */
#include "sonavel/shared/family-model-folder.hpp"

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ml/model-compiler.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-cache.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel::FamilyModelFolder {
namespace {

namespace fs = std::filesystem;

// Numbers the strings by position, so ["a", "b"] gives 0 for "a" and 1 for "b". One element that
// is not a string rejects the whole array, so no id is left without its piece. An empty array
// gives an empty map, not nullopt.
std::optional<TokenIdMap> readPieceArray(const platform::JsonValue& document) {
    if (document.kind() != platform::JsonValue::Kind::array) return std::nullopt;
    TokenIdMap pieces;
    std::int64_t id = 0;
    for (const auto& piece : document.asArray()) {
        if (piece.kind() != platform::JsonValue::Kind::string) return std::nullopt;
        pieces[id++] = piece.asString();
    }
    return pieces;
}

}  // namespace

fs::path modelsRootDirectory(const platform::FolderEnvironment& environment) {
    return MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt, environment);
}

fs::path repositoryDirectory(Repo repo, const platform::FolderEnvironment& environment) {
    return modelsRootDirectory(environment) / folderName(repo);
}

bool modelsExist(const fs::path& folder, const std::set<std::string>& requiredFiles) {
    return ModelCache::incompleteFiles(folder, requiredFiles).empty();
}

fs::path download(const Family& family, std::optional<std::string_view> variant,
                  const std::set<std::string>& requiredFiles, bool force, const DownloadProgressHandler& progressHandler,
                  const TransferContext& context, const platform::FolderEnvironment& environment) {
    const fs::path root = modelsRootDirectory(environment);
    const fs::path folder = root / folderName(family.repo);
    if (!force && modelsExist(folder, requiredFiles)) {
        family.logger.info(fmt::format("{} models already present at: {}", family.displayName, folder.string()));
        return folder;
    }
    family.logger.info(fmt::format("Downloading {} models from HuggingFace...", family.displayName));
    if (force) {
        // Deleting the folder first would lose working models to a failed download.
        ModelHub::downloadReplacing(family.repo, root, variant, {}, DownloadConfig{}, progressHandler, context);
    } else {
        ModelHub::download(family.repo, root, variant, {}, DownloadConfig{}, progressHandler, std::nullopt, context);
    }
    family.logger.info(fmt::format("Successfully downloaded {} models", family.displayName));
    return folder;
}

platform::Model loadModel(std::string_view displayName, std::string_view name, const fs::path& folder,
                          const platform::ModelConfiguration& configuration) {
    const fs::path compiled = folder / (std::string(name) + ".mlmodelc");
    const fs::path package = folder / (std::string(name) + ".mlpackage");
    // With an error code, exists gives false instead of throwing when a path cannot be examined,
    // so the search goes on to the package and then to the not-found error.
    std::error_code error;
    if (fs::exists(compiled, error)) return platform::Model::load(compiled, configuration);
    if (fs::exists(package, error)) return platform::loadModelPackage(package, configuration);
    throw ASRError::processingFailed(fmt::format("{} model not found: {}", displayName, name));
}

TokenIdMap loadVocabulary(const fs::path& folder) {
    // Read outside the try, so that a file that cannot be read keeps its own error and only
    // malformed JSON ends in the parse error below.
    const std::string text = platform::readFileContents(folder / "vocab.json");
    std::optional<platform::JsonValue> document;
    try {
        document = platform::JsonValue::parse(text);
    } catch (const platform::JsonError&) {
    }
    if (document) {
        // An object gives nullopt here, which passes it on to readTokenIdMap.
        if (auto pieces = readPieceArray(*document)) return std::move(*pieces);
        if (auto pieces = readTokenIdMap(*document)) return std::move(*pieces);
    }
    throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
}

}  // namespace sonavel::FamilyModelFolder
