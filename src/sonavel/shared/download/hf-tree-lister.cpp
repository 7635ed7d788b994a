/*
 * Walks a repository's folder tree on the hub and gathers records of the accepted files. listTree
 * sets up one Walk and hands it to listFolder, which asks the page fetch for a page, checks it
 * whole, appends its files and calls itself for a subfolder at the place where that is listed,
 * before it follows the next-page link. The page count and the set of entered folders are shared
 * by all levels, while the page URLs already asked for are kept per folder. An error leaves
 * listTree as an exception, so no partial list comes with it.
 */
#include "sonavel/shared/download/hf-tree-lister.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/files/relative-path.hpp"
#include "platform/json/json-value.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-registry.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;
using HFTreeLister::IncludeRule;
using HFTreeLister::PageFetch;
using HFTreeLister::maxDepth;
using HFTreeLister::maxPages;

const AppLogger& logger() {
    static const AppLogger instance("HFTreeLister");
    return instance;
}

// The path of a URL text: from the end of its authority to its query or fragment.
std::string urlPath(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    const size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const size_t pathStart = std::min(url.find_first_of("/?#", authorityStart), url.size());
    const size_t pathEnd = std::min(url.find_first_of("?#", pathStart), url.size());
    return std::string(url.substr(pathStart, pathEnd - pathStart));
}

std::optional<RemoteFile::ContentID> contentID(const JsonValue& entry) {
    using Kind = RemoteFile::ContentID::Kind;
    // An lfs member decides alone: when it is null or has no string oid, the entry gets no content
    // id. Falling back to the outer oid would be wrong for a large file, because git itself stores
    // a small pointer there and not the file's bytes.
    if (const JsonValue* lfs = entry.find("lfs")) {
        if (lfs->kind() != JsonValue::Kind::object) return std::nullopt;
        const JsonValue* oid = lfs->find("oid");
        if (oid == nullptr || oid->kind() != JsonValue::Kind::string) return std::nullopt;
        return RemoteFile::ContentID{Kind::lfsSHA256, oid->asString()};
    }
    const JsonValue* oid = entry.find("oid");
    if (oid == nullptr || oid->kind() != JsonValue::Kind::string) return std::nullopt;
    return RemoteFile::ContentID{Kind::gitBlobSHA1, oid->asString()};
}

// Points into entry, so the result must not outlive the parsed page.
const std::string* stringMember(const JsonValue& entry, std::string_view key) {
    const JsonValue* value = entry.find(key);
    return value != nullptr && value->kind() == JsonValue::Kind::string ? &value->asString() : nullptr;
}

// State of one whole listing, shared by the folders it enters.
struct Walk {
    std::string repoRemotePath;
    std::string revision;
    // Both callables are held by reference and must outlive the walk; listTree keeps its Walk
    // local to the call for which they were passed.
    const IncludeRule& include;
    const PageFetch& fetch;
    int pages = 0;
    std::set<std::string> enteredFolders;
};

std::string folderLabel(std::string_view folder) { return folder.empty() ? "repo root" : std::string(folder); }

// Whether a listed folder may be entered: a hub that lists a folder above, beside or
// again inside itself would otherwise send the listing round for ever.
bool mayEnter(Walk& walk, std::string_view parent, const std::string& path) {
    // The slash test keeps siblings out: under "a/b" the path "a/bc" shares the prefix but is
    // refused, and "a/b" itself fails the length test. A deeper path such as "a/b/c/d" passes.
    const bool below = platform::isPlainRelativePath(path) &&
                       (parent.empty() || (path.starts_with(parent) && path.size() > parent.size() && path[parent.size()] == '/'));
    if (!below) {
        logger().warning(fmt::format("Skipping folder {} listed in {}: it does not lie below it.", path, folderLabel(parent)));
        return false;
    }
    // insert reports false for a path already in the set, so a folder listed twice, on two pages
    // or at two levels, is walked once.
    if (!walk.enteredFolders.insert(path).second) {
        logger().warning(fmt::format("Skipping folder {}: it was listed before.", path));
        return false;
    }
    return true;
}

void listFolder(Walk& walk, std::string_view startingAt, int depth, std::vector<RemoteFile>& result) {
    // Folder names come from the hub: a space, "#", "?" or "%" in one must not change the URL.
    const std::string treePath =
        "tree/" + walk.revision + (startingAt.empty() ? "" : "/" + ModelRegistry::percentEncodedPath(startingAt));
    std::optional<std::string> next = ModelRegistry::apiModels(walk.repoRemotePath, treePath);
    // Kept per folder: links that lead back, as in A, B, A, end this folder after two pages and
    // keep the files found so far.
    std::set<std::string> requested;
    while (next) {
        if (requested.contains(*next)) {
            logger().warning(fmt::format("Pagination cursor for {} repeats {}; stopping after {} page(s).",
                                         folderLabel(startingAt), *next, requested.size()));
            break;
        }
        // Counted over all folders and before the request: number 10000 is still sent, the next
        // one throws.
        if (++walk.pages > maxPages) {
            logger().warning(fmt::format("Listing of {} exceeds {} pages; giving up.", walk.repoRemotePath, maxPages));
            throw DownloadError(DownloadError::InvalidResponse{});
        }
        requested.insert(*next);
        const platform::HttpResponse response = walk.fetch(*next);
        // Tested before the body, which need not be a JSON listing in such an answer.
        if (response.status == 429 || response.status == 503) {
            const std::string message =
                startingAt.empty() ? fmt::format("Rate limited while listing files (HTTP {})", response.status)
                                   : fmt::format("Rate limited while listing files in {} (HTTP {})", startingAt, response.status);
            throw DownloadError(DownloadError::RateLimited{response.status, message});
        }
        HFClient::validateJSONResponse(response.body, startingAt);
        const JsonValue page = JsonValue::parse(response.body);
        if (page.kind() != JsonValue::Kind::array) throw DownloadError(DownloadError::InvalidResponse{});
        // A first pass over the entries, so that a malformed page is refused before it adds a
        // record or starts a subfolder.
        for (const JsonValue& entry : page.asArray()) {
            if (entry.kind() != JsonValue::Kind::object) throw DownloadError(DownloadError::InvalidResponse{});
        }
        for (const JsonValue& entry : page.asArray()) {
            const std::string* path = stringMember(entry, "path");
            const std::string* type = stringMember(entry, "type");
            if (path == nullptr || type == nullptr) continue;
            if (*type == "directory") {
                // The rule is asked first, so a folder it refuses is neither logged nor remembered
                // as entered.
                if (!walk.include(*path, true) || !mayEnter(walk, startingAt, *path)) continue;
                // depth is that of the folder being listed: one at level 64 is still listed, but
                // an accepted subfolder in it fails the whole listing.
                if (depth + 1 > maxDepth) {
                    logger().warning(fmt::format("Folders of {} nest deeper than {} levels; giving up.", walk.repoRemotePath, maxDepth));
                    throw DownloadError(DownloadError::InvalidResponse{});
                }
                // path points into page, which this frame keeps alive until the recursion returns.
                listFolder(walk, *path, depth + 1, result);
            } else if (*type == "file") {
                if (!walk.include(*path, false)) continue;
                const JsonValue* size = entry.find("size");
                result.push_back(RemoteFile{
                    .path = *path,
                    .size = size != nullptr && size->kind() == JsonValue::Kind::integer ? size->asInt64() : -1,
                    .contentID = contentID(entry),
                });
            }
        }
        // Read after the entries, so a page's subfolders are finished before the following page is
        // asked for.
        next = HFClient::nextPageURL(response);
    }
}

}  // namespace

std::optional<std::string> RemoteFile::expectedDigest() const {
    if (!contentID) return std::nullopt;
    // A value of the wrong length for its kind, or with a character that is not hex, gives none
    // instead of a digest that no file could match. Lower case makes the rest comparable with the
    // hex text the cache computes.
    const size_t length = contentID->kind == ContentID::Kind::lfsSHA256 ? 64 : 40;
    const std::string digest = platform::lowercased(contentID->value);
    const bool hex = std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (digest.size() != length || !hex) return std::nullopt;
    return digest;
}

std::string relativePath(std::string_view path, const std::optional<std::string>& subPath) {
    // The slash belongs to the test: with the sub-folder "v2", "v2/a.bin" becomes "a.bin" while
    // "v20/a.bin" stays whole.
    if (subPath && path.starts_with(*subPath + "/")) return std::string(path.substr(subPath->size() + 1));
    return std::string(path);
}

std::optional<std::string> RemoteFile::sha256() const {
    if (!contentID || contentID->kind != ContentID::Kind::lfsSHA256) return std::nullopt;
    return expectedDigest();
}

std::optional<std::string> RemoteFile::gitBlobSHA1() const {
    if (!contentID || contentID->kind != ContentID::Kind::gitBlobSHA1) return std::nullopt;
    return expectedDigest();
}

platform::Digest gitBlobDigest(std::int64_t size) {
    platform::Digest digest(platform::Digest::Algorithm::sha1);
    // For 12 bytes the header is "blob 12" and one zero byte. That byte is appended as a counted
    // string, since the plain literal "\0" would be read as empty text and be lost. size must be
    // the exact number of bytes fed next, or the id cannot match.
    digest.update("blob " + std::to_string(size) + std::string(1, '\0'));
    return digest;
}

namespace HFTreeLister {

std::vector<RemoteFile> listTree(std::string_view repoRemotePath, std::string_view revision, std::string_view startingAt,
                                 const IncludeRule& include, const PageFetch& fetch) {
    // A new Walk per call, so the page budget and the entered folders do not carry over.
    Walk walk{std::string(repoRemotePath), std::string(revision), include, fetch, 0, {}};
    std::vector<RemoteFile> result;
    listFolder(walk, startingAt, 0, result);
    return result;
}

// The returned function keeps a reference to client, which must outlive it, and its own copy of
// stop. Offline mode and the quiet limit are read on each call, so a change during a listing takes
// effect at the next page.
PageFetch fetch(const platform::HttpClient& client, std::stop_token stop) {
    return [&client, stop](const std::string& url) {
        if (HFClient::offlineMode()) {
            throw DownloadError(DownloadError::NetworkDisabled{"listTree(" + urlPath(url) + ")"});
        }
        return HFClient::fetch(client, HFClient::hubRequest(url, HFClient::quietRequestLimit()), HFClient::maxListingPageBytes, stop);
    };
}

}  // namespace HFTreeLister
}  // namespace sonavel
