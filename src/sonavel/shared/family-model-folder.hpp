#pragma once
// The model folder of a recogniser family that keeps its compiled models and a
// "vocab.json" in one hub repository: where the folder lies, whether its files are
// complete, fetching it, loading one model from it and reading its vocabulary.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/shared/token-id-map.hpp"

namespace sonavel::FamilyModelFolder {

struct Family {
    Repo repo;  // the hub repository of the family's files
    std::string_view displayName;  // "Paraformer": starts the family's log lines and errors
    const AppLogger& logger;  // the family's models logger
};

// <application support>/Sonavel/Models, and below it the repository's folder.
std::filesystem::path modelsRootDirectory(const platform::FolderEnvironment& environment =
                                              platform::FolderEnvironment::live());
std::filesystem::path repositoryDirectory(Repo repo, const platform::FolderEnvironment& environment =
                                                         platform::FolderEnvironment::live());

// No name of requiredFiles is missing, nor a compiled bundle laid out incompletely or
// holding a ".partial" file.
bool modelsExist(const std::filesystem::path& folder, const std::set<std::string>& requiredFiles);

// Gives the repository folder. Without force, complete files are used as they are, without
// the network. With force, a fresh copy replaces the folder only once it is complete, so a
// failed download keeps the working models. Throws what the hub throws.
std::filesystem::path download(const Family& family, std::optional<std::string_view> variant,
                               const std::set<std::string>& requiredFiles, bool force,
                               const DownloadProgressHandler& progressHandler = {},
                               const TransferContext& context = {},
                               const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());

// folder/<name>.mlmodelc, else folder/<name>.mlpackage compiled for this load only (the next
// load compiles again). Throws ASRError processingFailed "<displayName> model not found:
// <name>" when neither is there, and what compiling and loading throw.
platform::Model loadModel(std::string_view displayName, std::string_view name, const std::filesystem::path& folder,
                          const platform::ModelConfiguration& configuration);

// folder/"vocab.json": an array of strings (the id is the position) or an object of strings
// keyed by decimal ids (other keys skipped). Throws ASRError processingFailed "Failed to
// parse vocab.json (expected array or dict)" for anything else, malformed JSON included, and
// platform::FileReadError when the file cannot be read.
TokenIdMap loadVocabulary(const std::filesystem::path& folder);

}  // namespace sonavel::FamilyModelFolder
