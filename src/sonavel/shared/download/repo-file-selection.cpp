/*
 * Decides which paths of a repository tree are wanted and fills gaps in a listing already made.
 * The rules are predicates over a path and a directory flag, handed to the tree lister; a
 * directory is also accepted when something wanted may lie below it. missingNames finds required
 * files that a listing lacks, and rootRuleForMissingNames turns such a set into a rule for looking
 * them up. filesForLegacyAdoption extends a listing with repository files that match the contents
 * of an older cache.
 */
#include "sonavel/shared/download/repo-file-selection.hpp"

#include <algorithm>

#include "sonavel/shared/download/model-cache.hpp"

namespace sonavel::ModelHub {
namespace {

// True for a bundle folder itself and for everything inside one; the forms with a trailing "/"
// cover the inner paths.
bool isModelBundlePath(std::string_view path) {
    return path.ends_with(".mlmodelc") || path.ends_with(".mlpackage") || path.find(".mlmodelc/") != std::string_view::npos ||
           path.find(".mlpackage/") != std::string_view::npos;
}

std::string_view lastComponent(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool anyOf(const std::vector<std::string>& patterns, auto predicate) { return std::any_of(patterns.begin(), patterns.end(), predicate); }

}  // namespace

HFTreeLister::IncludeRule repoIncludeRule(const std::optional<std::string>& subPath, const std::vector<std::string>& patterns,
                                          bool sweepsRootMetadata) {
    // Captures are copies because the returned rule outlives this call's arguments.
    return [subPath, patterns, sweepsRootMetadata](std::string_view path, bool isDirectory) {
        const bool bundle = isModelBundlePath(path);
        // The added "/" keeps subPath "v1" from also taking in "v10/x".
        const bool underSubPath = subPath && path.starts_with(*subPath + "/");
        const bool pathStartsWithPattern = anyOf(patterns, [&](const std::string& p) { return path.starts_with(p); });
        const std::string folder = std::string(path) + "/";
        // Keeps parent folders of a pattern: for pattern "a/b/", folder "a" does not start with
        // the pattern, yet the pattern lies below it.
        const bool patternBelowFolder = anyOf(patterns, [&](const std::string& p) { return p.starts_with(folder); });
        if (!isDirectory) {
            if (subPath) {
                if (!underSubPath) return false;
                if (patterns.empty() || pathStartsWithPattern) return true;
                // Loose metadata beside the requested items is taken even when no pattern names
                // it. Bundles are excluded, since their inner .json and .bin files would otherwise
                // be picked up from bundles nobody asked for.
                return !bundle && (path.ends_with(".json") || path.ends_with(".model") || path.ends_with(".bin"));
            }
            // The last test lets a pattern with a trailing "/" name a single file: "config.json/"
            // selects "config.json".
            if (patterns.empty() || pathStartsWithPattern || anyOf(patterns, [&](const std::string& p) { return p == folder; })) {
                return true;
            }
            return sweepsRootMetadata && (path.ends_with(".json") || path.ends_with(".txt"));
        }
        if (!subPath) return patterns.empty() || pathStartsWithPattern || patternBelowFolder;
        // Must come before the general test below, where underSubPath alone would admit every
        // bundle under subPath, including those no pattern asks for.
        if (bundle && !patterns.empty()) {
            return anyOf(patterns, [&](const std::string& p) { return folder.starts_with(p); }) || patternBelowFolder;
        }
        return path == *subPath || underSubPath || pathStartsWithPattern || patternBelowFolder;
    };
}

std::set<std::string> missingNames(const std::set<std::string>& requiredNames, const std::vector<RemoteFile>& listing) {
    std::set<std::string_view> listed;
    for (const auto& record : listing) listed.insert(lastComponent(record.path));
    std::set<std::string> missing;
    for (const auto& name : requiredNames) {
        // Bundles are directories, and the last component of a file inside one is the inner file's
        // name. Comparing a bundle's name would therefore report it missing even when its files
        // are listed.
        if (name.ends_with(".mlmodelc") || name.ends_with(".mlpackage")) continue;
        if (!listed.contains(lastComponent(name))) missing.insert(name);
    }
    return missing;
}

HFTreeLister::IncludeRule rootRuleForMissingNames(std::set<std::string> missing) {
    return [missing = std::move(missing)](std::string_view path, bool isDirectory) {
        return !isDirectory && missing.contains(std::string(lastComponent(path)));
    };
}

std::vector<RemoteFile> filesForLegacyAdoption(const std::vector<RemoteFile>& listing, const std::filesystem::path& folder,
                                               Repo repo, const std::string& revision,
                                               const std::optional<std::string>& subPath, bool includeRepoRootFiles,
                                               const HFTreeLister::PageFetch& fetch) {
    const auto legacy = ModelCache::legacyCacheContents(folder, revision);
    // With no legacy contents to adopt, the listing is returned as it is and nothing is fetched.
    if (!legacy) return listing;
    const auto legacyRule = [&legacy, &subPath](std::string_view path, bool isDirectory) {
        const std::string relative = relativePath(path, subPath);
        const std::string folderPrefix = relative + "/";
        const bool coveredByBundle = std::any_of(legacy->bundles.begin(), legacy->bundles.end(), [&](const std::string& b) {
            // An empty bundle name covers every path. The last test accepts folders above a
            // bundle: for bundle "a/M.mlmodelc", directory "a" passes.
            return b.empty() || b == relative || relative.starts_with(b + "/") || (isDirectory && b.starts_with(folderPrefix));
        });
        if (coveredByBundle || legacy->files.contains(relative)) return true;
        return isDirectory && std::any_of(legacy->files.begin(), legacy->files.end(),
                                          [&](const std::string& f) { return f.starts_with(folderPrefix); });
    };
    std::vector<RemoteFile> extra = HFTreeLister::listTree(remotePath(repo), revision, subPath.value_or(""), legacyRule, fetch);

    std::set<std::string> known;
    for (const auto& record : listing) known.insert(relativePath(record.path, subPath));
    for (const auto& record : extra) known.insert(relativePath(record.path, subPath));
    std::set<std::string> topLevel;
    for (const auto& file : legacy->files) {
        // Only names without a folder that neither listing contains remain candidates for the
        // repository root.
        if (file.find('/') == std::string::npos && !known.contains(file)) topLevel.insert(file);
    }
    if (includeRepoRootFiles && subPath && !topLevel.empty()) {
        const auto rootRule = [&topLevel](std::string_view path, bool isDirectory) {
            // The whole path is compared, so "config.json" matches at the root while
            // "x/config.json" does not.
            return !isDirectory && topLevel.contains(std::string(path));
        };
        auto rootFiles = HFTreeLister::listTree(remotePath(repo), revision, "", rootRule, fetch);
        extra.insert(extra.end(), rootFiles.begin(), rootFiles.end());
    }

    std::vector<RemoteFile> result = listing;
    std::set<std::string> given;
    for (const auto& record : listing) given.insert(record.path);
    for (auto& record : extra) {
        // insert reports false for a path already present, so records of the original listing come
        // first and win over duplicates. The set copies the path before the record is moved.
        if (given.insert(record.path).second) result.push_back(std::move(record));
    }
    return result;
}

}  // namespace sonavel::ModelHub
