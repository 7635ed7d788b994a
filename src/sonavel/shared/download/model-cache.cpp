/*
 * Compares model folders on disk with a wanted revision and with the hub's file records, and
 * clears out what does not fit. A marker file in a folder names its revision, and a folder without
 * one counts as "main". adoptLegacyCache can save the matching parts of an unmarked folder for
 * another revision, but it has to run before prepareForDownload, which deletes any folder that is
 * not current. Names from records and callers become local paths through itemInside, which refuses
 * those that leave the folder. Some checks return lists of names, others throw, and the purge
 * functions log their failures and go on.
 */
#include "sonavel/shared/download/model-cache.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/digest/digest.hpp"
#include "platform/errors/domain-error.hpp"
#include "platform/files/files.hpp"
#include "platform/files/relative-path.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/download/download-types.hpp"

namespace sonavel {

namespace fs = std::filesystem;

ModelFileError::ModelFileError(Case errorCase, fs::path path, std::string description)
    : case_(errorCase), path_(std::move(path)), description_(std::move(description)) {}

namespace ModelCache {
namespace {

constexpr std::string_view bundleExtension = ".mlmodelc";

// The second code arises when a parent in the path is a file: for "a/b" with "a" a file, "a/b"
// counts as absent too.
bool isMissingCode(const std::error_code& code) {
    return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

// The item's own status (a symbolic link is not followed); none when it does not exist.
std::optional<fs::file_status> attributesIfPresent(const fs::path& item) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(item, error);
    // The type is tested first because a missing item is reported through it, whether or not an
    // error code comes along. Other failures throw, so that an unreadable item is not mistaken for
    // an absent one.
    if (status.type() == fs::file_type::not_found || (error && isMissingCode(error))) return std::nullopt;
    if (error) throw fs::filesystem_error("could not read the attributes of", item, error);
    return status;
}

// Follows links, unlike attributesIfPresent: a link whose target is gone counts as absent, and so
// does an item that cannot be examined.
bool itemExists(const fs::path& item) {
    std::error_code ignored;
    return fs::exists(item, ignored);
}

void writeMarker(const fs::path& folder, std::string_view revision) {
    platform::writeFileAtomically(folder / revisionMarker, std::string(revision) + "\n");
}

// Appends to the whole name, so "a.bin" becomes "a.bin.partial"; replacing the extension would
// give "a.partial".
fs::path withSuffix(const fs::path& item, std::string_view suffix) { return fs::path(item.string() + std::string(suffix)); }

bool isLeftover(std::string_view path) { return path.ends_with(".partial") || path.ends_with(".partial.etag"); }

// Whether path is root or lies below it, both already resolved.
bool isWithin(const fs::path& path, const fs::path& root) {
    // Compares text alone: against "/c", "/c/m" gives "m" and "/c" gives ".", both within, while
    // "/cx" gives "../cx". An empty result means that no relative path could be formed.
    const fs::path relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != "..";
}

// The local item of a listed record, confined to the folder; logs the refusal.
std::optional<fs::path> listedItem(const fs::path& folder, const std::string& relative) {
    auto item = itemInside(folder, relative);
    if (!item) downloadLogger().warning(fmt::format("Ignoring listed path outside {}: {}", folder.string(), relative));
    return item;
}

// state may already have been fed, which is how the git header gets in front of the file's bytes.
std::string hexDigest(const fs::path& file, platform::Digest state) {
    return platform::lowercaseHex(platform::digestFile(file, std::move(state)));
}

// Deletes an item with everything below it; an absent item is no error.
void removeItem(const fs::path& item) {
    std::error_code error;
    fs::remove_all(item, error);
    if (error && !isMissingCode(error)) throw fs::filesystem_error("could not delete", item, error);
}

std::optional<std::int64_t> regularFileSize(const fs::path& item) {
    std::error_code error;
    // The link itself is examined, so a symbolic link has no size here even when it leads to a
    // regular file.
    if (!fs::is_regular_file(fs::symlink_status(item, error)) || error) return std::nullopt;
    const std::uintmax_t size = fs::file_size(item, error);
    if (error) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

// What keeps a bundle from being laid out as a compiled model, none when it is one: an
// incomplete cache is the normal case before a first download, so the check that counts it
// returns its finding instead of throwing.
std::optional<ModelFileError> compiledModelLayoutProblem(const fs::path& bundle, std::string_view name) {
    // The case chosen matters to isMissingFile: an absent bundle counts as missing there, but a
    // bundle without its coremldata.bin is corrupt and does not.
    if (!itemExists(bundle)) {
        return ModelFileError(ModelFileError::Case::noSuchFile, bundle, fmt::format("Model file not found: {}", name));
    }
    std::error_code error;
    if (!fs::is_directory(bundle, error)) {
        return ModelFileError(ModelFileError::Case::corruptFile, bundle, fmt::format("Model path is not a directory: {}", name));
    }
    const fs::path marker = bundle / "coremldata.bin";
    if (!itemExists(marker)) {
        downloadLogger().error(fmt::format("Missing coremldata.bin in {}", name));
        return ModelFileError(ModelFileError::Case::corruptFile, marker, fmt::format("Missing coremldata.bin in model: {}", name));
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> itemInside(const fs::path& folder, std::string_view relative) {
    if (!platform::isPlainRelativePath(relative)) return std::nullopt;
    const fs::path item = folder / fs::path(relative);
    std::error_code error;
    // Both sides are resolved as far as they exist, so this works before the first download. With
    // "sub" a link to a place outside, "sub/a.bin" is refused. The last component is not resolved:
    // the item returned may itself be a link, and its path is the unresolved one.
    const fs::path resolvedFolder = fs::weakly_canonical(folder, error);
    if (error) return std::nullopt;
    const fs::path resolvedParent = fs::weakly_canonical(item.parent_path(), error);
    if (error || !isWithin(resolvedParent, resolvedFolder)) return std::nullopt;
    return item;
}

// The marker's closing newline is trimmed before the comparison, so "v2\n" matches "v2". A marker
// naming another revision makes the folder stale for "main" as well.
bool isCurrent(const fs::path& folder, std::string_view revision) {
    const auto marker = platform::readWholeFile(folder / revisionMarker);
    if (!marker) return revision == "main";
    return platform::isValidUtf8(*marker) && platform::trimmingWhitespaceAndNewlines(*marker) == revision;
}

// Afterwards the folder exists and is marked for revision, but may still be empty: the marker
// tells which revision the files belong to, not that they are complete.
void prepareForDownload(const fs::path& folder, std::string_view revision) {
    if (isCurrent(folder, revision)) {
        fs::create_directories(folder);
        return;
    }
    // Looks at the item itself, so a file or a dangling link in the folder's place is also cleared
    // away before the directory is made.
    if (attributesIfPresent(folder)) fs::remove_all(folder);
    fs::create_directories(folder);
    // "main" gets no marker because isCurrent reads the absence of one as "main".
    if (revision != "main") writeMarker(folder, revision);
}

// None means that there is nothing to adopt; an empty result still stands for an unmarked folder
// that adoptLegacyCache will mark.
std::optional<LegacyContents> legacyCacheContents(const fs::path& folder, std::string_view revision) {
    if (revision == "main" || attributesIfPresent(folder / revisionMarker)) return std::nullopt;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    // Resolved first, so that a folder reached through a link is walked and the relative names
    // below are taken from the same root as the walked paths.
    const fs::path resolved = fs::canonical(folder, error);
    if (error) return std::nullopt;
    LegacyContents contents;
    // The empty name stands for the folder itself.
    if (resolved.extension() == bundleExtension) contents.bundles.insert("");
    // Symbolic links are listed, never followed: nothing outside the folder is looked at.
    fs::recursive_directory_iterator walk(resolved, fs::directory_options::skip_permission_denied, error);
    if (error) return contents;
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) break;
        const fs::path& item = walk->path();
        const std::string relative = item.lexically_relative(resolved).generic_string();
        if (item.extension() == bundleExtension) {
            contents.bundles.insert(relative);
            // A bundle is kept or dropped as one unit, so its inner files are not listed singly.
            walk.disable_recursion_pending();
        } else if (!isLeftover(relative)) {
            // Directories and links are left out: only regular files are candidates for single
            // deletion.
            const auto status = attributesIfPresent(item);
            if (status && fs::is_regular_file(*status)) contents.files.insert(relative);
        }
    }
    return contents;
}

// True is a proof by digest. A record without a content id, or with a malformed one, gives false
// even when the size agrees.
bool hasMatchingContent(const RemoteFile& record, const fs::path& local) {
    if (!record.contentID) return false;
    const auto status = attributesIfPresent(local);
    if (!status || !fs::is_regular_file(*status)) return false;
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(local));
    // Cheap test before the hash, which reads the whole file; a negative size in the record means
    // unknown and rules nothing out.
    if (record.size >= 0 && record.size != size) return false;
    const auto expected = record.expectedDigest();
    if (!expected) return false;
    try {
        if (record.contentID->kind == RemoteFile::ContentID::Kind::gitBlobSHA1) {
            // A git blob id covers the length as well as the bytes, so the local size goes into
            // the header.
            return hexDigest(local, gitBlobDigest(size)) == *expected;
        }
        return hexDigest(local, platform::Digest(platform::Digest::Algorithm::sha256)) == *expected;
    } catch (...) {
        // A file that vanishes while it is being hashed simply does not match. Other read failures
        // go on to the caller, since they say nothing about the content.
        if (isMissingFile(std::current_exception())) return false;
        throw;
    }
}

// Keeps bundles whole or not at all: when "A.mlmodelc/x" matches its record and "A.mlmodelc/y"
// does not, all of "A.mlmodelc" goes. Files outside bundles are judged one by one.
void adoptLegacyCache(const fs::path& folder, std::string_view revision, const std::vector<RemoteFile>& files,
                      const std::optional<std::string>& subPath) {
    const auto legacy = legacyCacheContents(folder, revision);
    if (!legacy) return;
    const bool folderIsBundle = folder.extension() == bundleExtension;
    std::set<std::string> remoteFiles;
    std::set<std::string> remoteBundles;
    std::set<std::string> bundlesToPurge;
    std::vector<fs::path> filesToDelete;
    std::vector<std::pair<fs::path, std::optional<std::string>>> kept;
    for (const RemoteFile& record : files) {
        const std::string relative = relativePath(record.path, subPath);
        const auto local = listedItem(folder, relative);
        if (!local) continue;
        std::optional<std::string> bundle;
        if (folderIsBundle) {
            bundle = "";
        } else {
            std::string prefix;
            // Stops at the outermost bundle: "m/A.mlmodelc/w/B.mlmodelc/x" belongs to
            // "m/A.mlmodelc". This agrees with the walk in legacyCacheContents, which does not
            // descend into a bundle, so both sides use the same names.
            for (const auto& component : fs::path(relative)) {
                prefix += (prefix.empty() ? "" : "/") + component.string();
                if (component.string().ends_with(bundleExtension)) {
                    bundle = prefix;
                    break;
                }
            }
        }
        if (bundle) remoteBundles.insert(*bundle);
        remoteFiles.insert(relative);
        // An absent file does not match either. In a bundle that condemns the whole bundle;
        // elsewhere it adds a deletion that finds nothing, which removeItem accepts.
        if (hasMatchingContent(record, *local)) {
            kept.emplace_back(*local, bundle);
        } else if (bundle) {
            bundlesToPurge.insert(*bundle);
        } else {
            filesToDelete.push_back(*local);
        }
    }
    // From here on, what lies on disk without any record in the listing is dropped too.
    for (const auto& bundle : legacy->bundles) {
        if (!remoteBundles.contains(bundle)) bundlesToPurge.insert(bundle);
    }
    for (const auto& file : legacy->files) {
        if (!remoteFiles.contains(file)) filesToDelete.push_back(folder / file);
    }

    std::vector<fs::path> deletions;
    for (const auto& bundle : bundlesToPurge) deletions.push_back(bundle.empty() ? folder : folder / bundle);
    deletions.insert(deletions.end(), filesToDelete.begin(), filesToDelete.end());
    for (const auto& file : filesToDelete) {
        deletions.push_back(withSuffix(file, ".partial"));
        deletions.push_back(withSuffix(file, ".partial.etag"));
    }
    // A kept file loses its leftovers as well, because incompleteFiles takes a ".partial" inside a
    // bundle as a sign that the bundle is unfinished. Files of a purged bundle are skipped, as
    // they go with it.
    for (const auto& [file, bundle] : kept) {
        if (bundle && bundlesToPurge.contains(*bundle)) continue;
        deletions.push_back(withSuffix(file, ".partial"));
        deletions.push_back(withSuffix(file, ".partial.etag"));
    }
    // Deletions come before the marker. If one throws, the folder stays unmarked and can be
    // adopted again; a marker written first would make isCurrent accept the old files.
    for (const auto& item : deletions) removeItem(item);
    // Needed when the folder is itself a purged bundle and has just been deleted.
    fs::create_directories(folder);
    writeMarker(folder, revision);
}

// Tests existence alone, not content. A name that itemInside refuses counts as missing, and the
// result is in the set's sorted order.
std::vector<std::string> missingModels(const fs::path& folder, const std::set<std::string>& models) {
    std::vector<std::string> missing;
    for (const auto& name : models) {
        const auto item = itemInside(folder, name);
        if (!item || !itemExists(*item)) missing.push_back(name);
    }
    return missing;
}

// The error names one model, the first in sorted order, even when several are missing.
void verifyModelsPresent(const fs::path& folder, const std::set<std::string>& models) {
    const auto missing = missingModels(folder, models);
    if (!missing.empty()) throw DownloadError(DownloadError::ModelNotFound{missing.front()});
}

// A plain file is complete when it exists. A bundle must also have the layout of a compiled model
// and hold no unfinished download.
std::vector<std::string> incompleteFiles(const fs::path& folder, const std::set<std::string>& requiredFiles) {
    std::vector<std::string> incomplete;
    for (const auto& name : requiredFiles) {
        const auto item = itemInside(folder, name);
        if (!item) {
            incomplete.push_back(name);
        } else if (name.ends_with(bundleExtension)) {
            if (compiledModelLayoutProblem(*item, name)) {
                incomplete.push_back(name);
                continue;
            }
            std::error_code error;
            // extension() gives the last suffix: "w.bin.partial" counts, while
            // "w.bin.partial.etag" alone has ".etag" and does not. The break after the first hit
            // keeps the name from being added twice.
            for (fs::recursive_directory_iterator walk(*item, error), end; !error && walk != end; walk.increment(error)) {
                if (walk->path().extension() == ".partial") {
                    incomplete.push_back(name);
                    break;
                }
            }
        } else if (!itemExists(*item)) {
            incomplete.push_back(name);
        }
    }
    return incomplete;
}

void validateCompiledModelLayout(const fs::path& bundle, std::string_view name) {
    if (auto problem = compiledModelLayoutProblem(bundle, name)) throw std::move(*problem);
}

std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                         const std::optional<std::string>& subPath) {
    std::vector<std::string> short_;
    for (const RemoteFile& record : remote) {
        // A size of 0 or -1 sets no lower bound, so such a record cannot be short.
        if (record.size <= 0) continue;
        const std::string relative = relativePath(record.path, subPath);
        const auto local = listedItem(folder, relative);
        // An absent file, a link and a refused path all count as 0 bytes. A file larger than its
        // record passes here; damagedFiles is the stricter test.
        const std::int64_t size = local ? regularFileSize(*local).value_or(0) : 0;
        // The entry is a text such as "a.bin (512/2048 bytes)", meant for messages: unlike the
        // names from damagedFiles, it cannot be passed to purgeCorruptedFiles.
        if (size < record.size) short_.push_back(fmt::format("{} ({}/{} bytes)", relative, size, record.size));
    }
    std::sort(short_.begin(), short_.end());
    return short_;
}

std::vector<std::string> damagedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                      const std::optional<std::string>& subPath) {
    std::vector<std::string> damaged;
    for (const RemoteFile& record : remote) {
        const std::string relative = relativePath(record.path, subPath);
        const auto local = listedItem(folder, relative);
        const auto size = local ? regularFileSize(*local) : std::nullopt;
        // Without a usable digest this size test decides alone, and with an unknown size any
        // regular file passes it. An intact result also implies that local is set, which the hash
        // below relies on.
        bool intact = size && (record.size < 0 || *size == record.size);
        if (intact && record.expectedDigest()) {
            try {
                intact = hasMatchingContent(record, *local);
            } catch (const std::exception&) {
                // A file that cannot be read counts as damaged, so one failure does not end the
                // check of the others.
                intact = false;
            }
        }
        if (!intact) damaged.push_back(relative);
    }
    std::sort(damaged.begin(), damaged.end());
    return damaged;
}

void purgeCorruptedFiles(const std::vector<std::string>& names, const fs::path& folder) {
    for (const auto& name : names) {
        const auto item = itemInside(folder, name);
        if (!item) {
            downloadLogger().warning(fmt::format("Refusing to delete {}: it lies outside {}", name, folder.string()));
            continue;
        }
        for (const fs::path& target : {*item, withSuffix(*item, ".partial"), withSuffix(*item, ".partial.etag")}) {
            std::error_code error;
            // The count has a meaning only without an error, since a failing remove_all returns
            // the largest value and not 0. An absent target gives 0 and is passed over in silence.
            const auto removed = fs::remove_all(target, error);
            if (error && !isMissingCode(error)) {
                downloadLogger().warning(fmt::format("Failed to delete {}: {}", target.string(), error.message()));
            } else if (!error && removed > 0) {
                downloadLogger().info(fmt::format("Deleted corrupted cache entry at {}", target.string()));
            }
        }
    }
}

// Does not throw on a failed deletion, unlike removeItem, so the caller can go on to download over
// what is left.
void purgeCorruptedCache(const fs::path& folder) {
    std::error_code error;
    const auto removed = fs::remove_all(folder, error);
    if (error && !isMissingCode(error)) {
        downloadLogger().warning(fmt::format("Failed to delete cache: {}", error.message()));
        downloadLogger().info("Will attempt to overwrite during re-download");
    } else if (!error && removed > 0) {
        downloadLogger().info(fmt::format("Successfully deleted corrupted cache at {}", folder.string()));
    }
}

// Makes folder and its parents below root, replacing whatever blocks the way. With root "/c",
// folder "/c/a/b" and a file at "/c/a", the file is deleted, "a" becomes a directory and "b" is
// then found absent and created.
void createDirectoryRobustly(const fs::path& folder, const fs::path& root) {
    const fs::path relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        throw std::invalid_argument(fmt::format("{} does not lie inside {}", folder.string(), root.string()));
    }
    fs::create_directories(root);
    const fs::path resolvedRoot = fs::canonical(root);
    fs::path current = root;
    for (const auto& component : relative) {
        // folder equal to root gives the single component ".", and creating root was all there was
        // to do.
        if (component == ".") continue;
        current /= component;
        const auto status = attributesIfPresent(current);
        // Nothing can lie below an absent component, so the rest is created in one call.
        if (!status) {
            fs::create_directories(folder);
            return;
        }
        if (fs::is_directory(*status)) continue;
        // A link is accepted as a directory when its target is one inside root; a dangling link or
        // one leading out is replaced like a file. Deleting it removes the link, not its target.
        if (fs::is_symlink(*status)) {
            std::error_code error;
            const fs::path target = fs::canonical(current, error);
            if (!error && fs::is_directory(target, error) && isWithin(target, resolvedRoot)) continue;
        }
        downloadLogger().warning(fmt::format("Removing file blocking directory creation: {}", current.string()));
        fs::remove(current);
        fs::create_directory(current);
    }
}

// Follows the chain of underlying errors through DomainError; the other types decide at once. A
// null pointer gives false.
bool isMissingFile(const std::exception_ptr& error) {
    for (std::exception_ptr current = error; current;) {
        std::exception_ptr next;
        try {
            std::rethrow_exception(current);
        } catch (const std::system_error& failure) {
            return isMissingCode(failure.code());
        } catch (const ModelFileError& failure) {
            return failure.errorCase() == ModelFileError::Case::noSuchFile;
        } catch (const platform::FileReadError& failure) {
            return failure.errorNumber() == ENOENT;
        } catch (const platform::DomainError& failure) {
            const bool cocoa = failure.domain() == "NSCocoaErrorDomain" && (failure.code() == 4 || failure.code() == 260);
            if (cocoa || (failure.domain() == "NSPOSIXErrorDomain" && failure.code() == ENOENT)) return true;
            // Held outside the try block, so the underlying error stays alive after the handler
            // has ended.
            next = failure.underlying();
        } catch (...) {
            return false;
        }
        current = next;
    }
    return false;
}

// The lock file lies beside the folder, "/c/m/.v1.lock" for "/c/m/v1", because the functions above
// may delete the whole folder while the lock is held.
platform::FileLock lockFolder(const fs::path& folder, const fs::path& root, std::stop_token stop) {
    const fs::path normal = folder.lexically_normal();
    // A trailing slash leaves an empty file name, so "/c/m/v1/" is cut back to "/c/m/v1" to give
    // the same lock.
    const fs::path named = normal.has_filename() ? normal : normal.parent_path();
    const fs::path parent = named.parent_path();
    // The parent of root lies outside root, where createDirectoryRobustly would throw, so it is
    // created plainly and nothing in the way is replaced.
    if (named == root.lexically_normal()) {
        fs::create_directories(parent);
    } else {
        createDirectoryRobustly(parent, root);
    }
    return platform::FileLock::acquire(parent / ("." + named.filename().string() + ".lock"), std::move(stop));
}

}  // namespace ModelCache
}  // namespace sonavel
