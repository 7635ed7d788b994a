#pragma once
// Lists the files of a model repository on the hub, or of one folder and everything
// below it: one GET per page of the hub's tree interface, the next page named by the
// Link header, subfolders entered depth-first in server order.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest/digest.hpp"
#include "platform/http/http-client.hpp"

namespace sonavel {

struct RemoteFile {
    struct ContentID {
        enum class Kind {
            lfsSHA256,    // SHA-256 of the file's bytes, hex, of a large-file object
            gitBlobSHA1,  // SHA-1 of the git blob, hex, of a file kept in the repository itself
        };
        Kind kind;
        std::string value;
        bool operator==(const ContentID&) const = default;
    };

    std::string path;                     // from the repository root, as the hub gives it
    std::int64_t size = -1;               // bytes; -1 when the hub gave no integer size
    std::optional<ContentID> contentID;  // when the hub gave one
    bool operator==(const RemoteFile&) const = default;

    // The content id's expected digest: lower-cased, and only when it is hex of the length
    // its kind needs (64 digits for SHA-256, 40 for SHA-1).
    std::optional<std::string> expectedDigest() const;
    // The same for a SHA-256 id only: what a downloaded file is checked against.
    std::optional<std::string> sha256() const;
    // The same for a git blob id only.
    std::optional<std::string> gitBlobSHA1() const;
};

// A SHA-1 state fed with the header git puts before a blob of size bytes: fed the bytes
// next, it finishes as the blob's id.
platform::Digest gitBlobDigest(std::int64_t size);

// A repository path as it lies in a cache folder of the sub-folder subPath: with subPath
// and "/" taken off its front when it begins with them, else unchanged.
std::string relativePath(std::string_view path, const std::optional<std::string>& subPath);

namespace HFTreeLister {

// Asked once per listed folder (true) and file (false): a folder it refuses is not
// entered, a file it refuses is left out.
using IncludeRule = std::function<bool(std::string_view path, bool isDirectory)>;
// The only way the lister reaches the network: one page URL to its whole response.
using PageFetch = std::function<platform::HttpResponse(const std::string& url)>;

// Bounds of one listing against a hub that never stops answering.
inline constexpr int maxDepth = 64;        // folder levels below the starting folder
inline constexpr int maxPages = 10000;     // page requests in all

// The repository overrides of the registry apply to repoRemotePath; revision is used as
// given; startingAt is a folder inside the repository, empty for the root. Throws
// DownloadError (rateLimited, htmlErrorResponse, invalidResponse), the JSON parser's
// error and the fetch's errors; a listing beyond the bounds is an invalidResponse.
std::vector<RemoteFile> listTree(std::string_view repoRemotePath, std::string_view revision, std::string_view startingAt,
                                 const IncludeRule& include, const PageFetch& fetch);

// The standard page fetch over a client: refuses in offline mode before sending, carries
// the hub's bearer, waits at most quietRequestLimit() without data and caps the page's size.
PageFetch fetch(const platform::HttpClient& client, std::stop_token stop = {});

}  // namespace HFTreeLister
}  // namespace sonavel
