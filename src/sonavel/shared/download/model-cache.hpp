#pragma once
// What may stay in a local model folder and what must go: the revision marker that ties a
// folder to the revision its files came from, adoption of a folder written before markers
// existed (files that match the hub's listing stay, the rest goes), completeness checks of
// files and compiled bundles, purges of corrupt entries, and folder creation that survives
// a file standing where a folder must be.
//
// Paths that come from a listing or a caller are confined to the folder they name: a
// path that is not plain and relative, or whose parent folders lead outside through a
// symbolic link, is never read, hashed, written or deleted.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/file-lock.hpp"
#include "sonavel/shared/download/hf-tree-lister.hpp"

namespace sonavel {

// A compiled bundle that is absent, no folder, or lacks its completeness marker.
class ModelFileError : public std::exception {
public:
    enum class Case {
        noSuchFile,   // nothing at the path
        corruptFile,  // something unusable at the path
    };
    ModelFileError(Case errorCase, std::filesystem::path path, std::string description);
    Case errorCase() const { return case_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::filesystem::path path_;
    std::string description_;
};

namespace ModelCache {

inline constexpr std::string_view revisionMarker = ".sonavel-revision";

// The folder's own path joined with relative, when that stays inside the folder: relative
// is plain (no "", "." or ".." component, not absolute) and its parent folders, as far as
// they exist, resolve to the folder or below it. The last component is not resolved.
std::optional<std::filesystem::path> itemInside(const std::filesystem::path& folder, std::string_view relative);

// Whether the folder's marker names the revision, or the revision is "main" and the
// folder has no readable marker.
bool isCurrent(const std::filesystem::path& folder, std::string_view revision);

// Afterwards the folder exists and is current for the revision: a folder whose marker
// names another revision (or, for a pinned revision, has none) is wiped first, and the
// marker is written for any revision but "main".
void prepareForDownload(const std::filesystem::path& folder, std::string_view revision);

// Paths relative to a folder of the older layout.
struct LegacyContents {
    std::set<std::string> bundles;  // ".mlmodelc" folders, each whole; "" for the folder itself
    std::set<std::string> files;    // regular files outside them, download leftovers excluded
    bool operator==(const LegacyContents&) const = default;
};
// None unless the revision is pinned and the folder exists without a marker.
std::optional<LegacyContents> legacyCacheContents(const std::filesystem::path& folder, std::string_view revision);
// Keeps the files of a legacy folder that match the listed records by size and content id,
// deletes everything else (a bundle goes whole) and writes the marker. Other folders are
// left untouched.
void adoptLegacyCache(const std::filesystem::path& folder, std::string_view revision,
                      const std::vector<RemoteFile>& files, const std::optional<std::string>& subPath);

// The names with nothing at <folder>/<name>, sorted.
std::vector<std::string> missingModels(const std::filesystem::path& folder, const std::set<std::string>& models);
// Throws DownloadError modelNotFound for the first missing name.
void verifyModelsPresent(const std::filesystem::path& folder, const std::set<std::string>& models);
// The names that are missing, or are bundles laid out incompletely or holding ".partial" items, sorted.
std::vector<std::string> incompleteFiles(const std::filesystem::path& folder, const std::set<std::string>& requiredFiles);
// Throws ModelFileError unless the bundle is a folder holding coremldata.bin; name is for messages.
void validateCompiledModelLayout(const std::filesystem::path& bundle, std::string_view name);
// "<relative path> (<local>/<listed> bytes)" for every listed file that is shorter on disk, sorted.
std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const std::filesystem::path& folder,
                                         const std::optional<std::string>& subPath);
// "<relative path>" for every listed file that is absent, of another size, or (when the
// listing gives its content id) of other content on disk, sorted.
std::vector<std::string> damagedFiles(const std::vector<RemoteFile>& remote, const std::filesystem::path& folder,
                                      const std::optional<std::string>& subPath);
// Whether the regular file at local has the record's size and content id; false without an id.
bool hasMatchingContent(const RemoteFile& record, const std::filesystem::path& local);

// Deletes each named entry with its ".partial" and ".partial.etag" companions; only logs failures.
void purgeCorruptedFiles(const std::vector<std::string>& names, const std::filesystem::path& folder);
// Deletes the folder with everything below it; only logs failures.
void purgeCorruptedCache(const std::filesystem::path& folder);

// Afterwards folder exists as a directory. root is the models folder: nothing at or above
// it is ever deleted, and below it a component that is a file, or a symbolic link that
// does not lead to a folder inside root, is replaced by a directory (the link itself goes,
// never what it points to). Throws std::invalid_argument when folder is not root or below it.
void createDirectoryRobustly(const std::filesystem::path& folder, const std::filesystem::path& root);

// Whether the error, or one it wraps, means that the item does not exist.
bool isMissingFile(const std::exception_ptr& error);

// Serialises downloads and loads of one repository folder, across processes too: an
// exclusive lock on "<parent>/.<name>.lock" beside the folder, whose parent folders are
// made (inside root) first.
platform::FileLock lockFolder(const std::filesystem::path& folder, const std::filesystem::path& root, std::stop_token stop);

}  // namespace ModelCache
}  // namespace sonavel
