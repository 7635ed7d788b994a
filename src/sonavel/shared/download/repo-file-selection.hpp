#pragma once
// Which files of a repository a download lists and fetches: the include rule of the
// first listing, the required names not found where expected (looked for at the root),
// and the records a cache folder of the older layout must be checked against.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sonavel/shared/download/hf-tree-lister.hpp"
#include "sonavel/shared/download/repo.hpp"

namespace sonavel::ModelHub {

// patterns: one per required name, subPath + "/" + name + "/" (or name + "/" without a
// subPath). sweepsRootMetadata keeps root ".json" and ".txt" files of a repository
// without subPath.
HFTreeLister::IncludeRule repoIncludeRule(const std::optional<std::string>& subPath,
                                          const std::vector<std::string>& patterns, bool sweepsRootMetadata);

// Required plain files (no bundles) whose last component no listed path ends in.
std::set<std::string> missingNames(const std::set<std::string>& requiredNames, const std::vector<RemoteFile>& listing);
// Enters no folder; keeps a file whose last component is one of the names.
HFTreeLister::IncludeRule rootRuleForMissingNames(std::set<std::string> missing);

// The listing, followed by whatever else the repository holds that an older-layout
// folder has (listed with its legacy rule); the listing itself when the folder is none.
std::vector<RemoteFile> filesForLegacyAdoption(const std::vector<RemoteFile>& listing, const std::filesystem::path& folder,
                                               Repo repo, const std::string& revision,
                                               const std::optional<std::string>& subPath, bool includeRepoRootFiles,
                                               const HFTreeLister::PageFetch& fetch);

}  // namespace sonavel::ModelHub
