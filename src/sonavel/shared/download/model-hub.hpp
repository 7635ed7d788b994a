#pragma once
// How the speech package gets its models from the hub: a whole catalogued repository, or
// one folder of it, into a local models folder (listing, file selection, adoption of an
// older cache, the revision marker, one resumable transfer per missing file, progress),
// single small files, and clearing of caches. Two downloads or loads of one repository
// folder never overlap: each holds the folder's lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders/folders.hpp"
#include "platform/http/http-client.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/repo.hpp"

namespace sonavel::ModelHub {

// The process-wide offline switch of the hub client.
bool offlineMode();
void setOfflineMode(bool offline);
const platform::HttpClient& session();

// Brings the repository's required files (for the variant) and the additional names into
// <to>/<folderName>, current for the repository's revision, then checks that all are
// there. configuration: a client made for this call only; absent, the context's client.
// Throws DownloadError networkDisabled before anything else when offline.
void download(Repo repo, const std::filesystem::path& to, std::optional<std::string_view> variant,
              const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
              const DownloadProgressHandler& progressHandler,
              const std::optional<platform::HttpClientConfig>& configuration = std::nullopt,
              const TransferContext& context = {});

// A forced fresh copy: the repository is downloaded whole (as above) into a staging folder
// inside `to`, and only once that is complete does it take the place of <to>/<folderName>.
// The cache in use stays until then; a failed download leaves it as it was and removes
// only its own staging folder. Nothing outside `to` is ever removed.
void downloadReplacing(Repo repo, const std::filesystem::path& to, std::optional<std::string_view> variant,
                       const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                       const DownloadProgressHandler& progressHandler, const TransferContext& context = {});

// A repository path for which shouldSkip answers true is neither entered nor fetched.
using SkipRule = std::function<bool(std::string_view path)>;

// Mirrors one folder of the repository below to, each file under its whole repository
// path, with up to config.maxConcurrentFiles transfers at once; the first failure cancels
// the others. No required names are checked.
void download(Repo repo, std::string_view subdirectory, const std::filesystem::path& to, const DownloadConfig& config,
              const DownloadProgressHandler& progressHandler, const SkipRule& shouldSkip,
              const std::optional<platform::HttpClientConfig>& configuration = std::nullopt,
              const TransferContext& context = {});

// A small file's bytes from the hub, with the bearer and retries (label: description).
std::string fetchFile(const std::string& url, std::string_view description, int maxAttempts, double minBackoff,
                      const TransferContext& context = {});
// One GET with the bearer, without retry; any status, body included, comes back as it is.
platform::HttpResponse fetchWithAuth(const std::string& url, const TransferContext& context = {});

// Deletes <directory>/<folderName>; failures are ignored.
void clearCache(Repo repo, const std::filesystem::path& directory);
// Deletes the default models folder and the older cache folder ~/.cache/sonavel; gives the
// folders it removed and logs any it could not.
std::vector<std::filesystem::path> clearAllCaches(const platform::FolderEnvironment& environment =
                                                      platform::FolderEnvironment::live());

}  // namespace sonavel::ModelHub
