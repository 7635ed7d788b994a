/*
 * Brings repository files from the hub into local model folders, and clears those folders. Both
 * kinds of download work in the same order: lock the folder, list the repository, confine the
 * folder to the models root, adopt an older cache, prepare the folder for the revision, then pass
 * each listed file to fetchFileInto. That order matters, because preparation may wipe what
 * adoption has not yet marked. A replacing download runs the whole sequence in a staging folder
 * and swaps the result in by renaming.
 */
#include "sonavel/shared/download/model-hub.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/concurrency/task-group.hpp"
#include "platform/files/files.hpp"
#include "platform/files/relative-path.hpp"
#include "sonavel/shared/download/file-downloader.hpp"
#include "sonavel/shared/download/hf-tree-lister.hpp"
#include "sonavel/shared/download/model-cache.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/shared/download/progress-reporter.hpp"
#include "sonavel/shared/download/repo-file-selection.hpp"

namespace sonavel::ModelHub {
namespace {

namespace fs = std::filesystem;

// The client of one call: made from a configuration for this call only, else the context's.
class CallSession {
public:
    // The context is copied, so putting another client into it does not affect the caller's. The
    // new pointer refers to own_ inside this object: a context obtained from here must not be used
    // after the CallSession is gone.
    CallSession(const std::optional<platform::HttpClientConfig>& configuration, const TransferContext& context)
        : context_(context) {
        if (configuration) {
            own_.emplace(*configuration);
            context_.client = &*own_;
        }
    }
    const TransferContext& context() const { return context_; }

private:
    std::optional<platform::HttpClient> own_;
    TransferContext context_;
};

// A negative size counts as 0, so that it cannot pull a total down: sizes 100 and -1 give 100.
std::int64_t countedBytes(std::int64_t size) { return std::max<std::int64_t>(size, 0); }

std::int64_t totalBytes(const std::vector<RemoteFile>& files) {
    std::int64_t total = 0;
    for (const auto& file : files) total += countedBytes(file.size);
    return total;
}

// Records of candidates whose path some record of listing has, in candidate order.
std::vector<RemoteFile> listedOnly(const std::vector<RemoteFile>& candidates, const std::vector<RemoteFile>& listing) {
    // Paths are compared, not whole records, so a candidate's own size and ids survive. Candidates
    // "a" and "b" against a listing with "b" and "c" give the candidate record of "b".
    std::set<std::string> listed;
    for (const auto& record : listing) listed.insert(record.path);
    std::vector<RemoteFile> result;
    std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(result),
                 [&](const RemoteFile& record) { return listed.contains(record.path); });
    return result;
}

// Where one operation puts its files.
struct Destination {
    Repo repo;
    // Already mapped by the registry; it goes into the URL as it stands.
    std::string revision;
    fs::path base;                     // the folder files land in
    fs::path root;                     // the models folder: nothing above it is touched
    std::optional<std::string> strip;  // a prefix taken off repository paths (with its "/")
};

// Keeps apart the cases that the two downloads report differently: one logs and reports progress
// after fetched files, the other stays quiet in the log for present ones.
enum class FileOutcome { present, created, fetched, skipped };

// One file: present files are left alone, empty ones made, the rest fetched and moved in.
FileOutcome fetchFileInto(const RemoteFile& file, const Destination& destination, const DownloadConfig& config,
                          const TransferProgressCallback& onProgress, const TransferContext& context) {
    // With strip "v2", the path "v2/Enc.mlmodelc/model.mil" lands at "Enc.mlmodelc/model.mil"
    // below base.
    const std::string relative = relativePath(file.path, destination.strip);
    const auto target = ModelCache::itemInside(destination.base, relative);
    // One unusable path in the listing does not end the download. The file is left out with a
    // warning, and the caller still counts it as dealt with.
    if (!target) {
        downloadLogger().warning(fmt::format("Skipping listed file outside {}: {}", destination.base.string(), file.path));
        return FileOutcome::skipped;
    }
    std::error_code error;
    // Existence is enough here; size and content are not compared. A damaged file must therefore
    // be deleted before a download can replace it. A link to nothing counts as absent, and so does
    // a path whose status cannot be read.
    if (fs::exists(*target, error)) return FileOutcome::present;
    ModelCache::createDirectoryRobustly(target->parent_path(), destination.root);
    // An empty file needs no request. A negative size does not take this way and is fetched.
    if (file.size == 0) {
        platform::writeFileAtomically(*target, "");
        return FileOutcome::created;
    }
    // The URL takes the full repository path, not the stripped one, because the prefix exists on
    // the hub.
    const std::string url = fmt::format("{}/{}/resolve/{}/{}", ModelRegistry::baseURL(),
                                        ModelRegistry::mapRepoPath(remotePath(destination.repo)), destination.revision,
                                        ModelRegistry::percentEncodedPath(file.path));
    // A base URL from which no origin can be read is reported with the URL itself, before any
    // request is made.
    if (!platform::HttpOrigin::of(url)) throw ModelRegistry::Error(url);
    // The partial file stands beside the target under the name that
    // ModelCache::purgeCorruptedFiles deletes and incompleteFiles looks for, so the suffix must
    // stay the same in both places.
    const fs::path fetched = FileDownloader::download(
        HFClient::hubRequest(url, config.timeout), {file.path, file.size, file.sha256(), file.gitBlobSHA1()},
        fs::path(target->string() + ".partial"), onProgress, 4, 1, config, context);
    // A file cannot be renamed over a directory, so one that has appeared since the check above is
    // removed. The status is taken without following links: a link to a folder is no directory
    // here, and the rename replaces the link, not what it points to.
    if (fs::is_directory(fs::symlink_status(*target, error))) fs::remove_all(*target, error);
    // A rename replaces whatever is there in one step.
    fs::rename(fetched, *target);
    return FileOutcome::fetched;
}

// Before the folder is read: whatever stands at it must not lead outside the models folder.
void confineFolder(const fs::path& folder, const fs::path& root) {
    std::error_code error;
    // A folder that does not exist is left absent, so that it is not mistaken for an older cache
    // without a marker. A link to nothing does count as something standing there, and an
    // unreadable status also goes on to the stricter call.
    if (fs::symlink_status(folder, error).type() != fs::file_type::not_found) ModelCache::createDirectoryRobustly(folder, root);
}

}  // namespace

// The loading code asks this same function, so one switch through setOfflineMode governs downloads
// and load recovery alike.
bool offlineMode() { return HFClient::offlineMode(); }

void setOfflineMode(bool offline) { HFClient::setOfflineMode(offline); }

const platform::HttpClient& session() { return HFClient::session(); }

// Fetches a variant's required bundles and the additional ones, file after file, into the
// repository's folder. Files that exist are skipped, which lets an interrupted download go on
// where it stopped. Progress ends at 0.5, because the second half belongs to loading the models.
void download(Repo repo, const fs::path& to, std::optional<std::string_view> variant,
              const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
              const DownloadProgressHandler& progressHandler, const std::optional<platform::HttpClientConfig>& configuration,
              const TransferContext& context) {
    const std::string& folder = folderName(repo);
    // Refused before the lock is taken, so offline mode leaves no folders or lock file behind.
    if (offlineMode()) throw DownloadError(DownloadError::NetworkDisabled{"download(" + folder + ")"});
    downloadLogger().info(fmt::format("Downloading {} from HuggingFace...", folder));
    const CallSession call(configuration, context);
    const fs::path repoFolder = to / folder;
    // Taken before the folder is looked at and held to the end, since adoption and preparation may
    // delete files that another user of the folder relies on.
    const auto lock = ModelCache::lockFolder(repoFolder, to, call.context().stop);

    const std::optional<std::string>& sub = subPath(repo);
    // The function is qualified because the variable being declared has the same name and already
    // hides it in its own initializer.
    const std::string revision = ModelRegistry::mapRevision(remotePath(repo), sonavel::revision(repo));
    std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    std::vector<std::string> patterns;
    // With sub "v2", the name "Enc.mlmodelc" gives the pattern "v2/Enc.mlmodelc/"; without a sub
    // path it is "Enc.mlmodelc/".
    for (const auto& name : required) patterns.push_back(sub ? *sub + "/" + name + "/" : name + "/");
    const auto include = repoIncludeRule(sub, patterns, repo != Repo::kokoro);

    if (progressHandler) progressHandler({0, DownloadPhase::listing()});
    const auto fetch = HFTreeLister::fetch(call.context().session(), call.context().stop);
    std::vector<RemoteFile> listing = HFTreeLister::listTree(remotePath(repo), revision, sub.value_or(""), include, fetch);
    if (sub) {
        // Some required names may lie at the repository's root instead of below the sub path. A
        // second listing looks for those, and its records join the first with paths that have no
        // prefix to strip.
        if (auto missing = missingNames(required, listing); !missing.empty()) {
            const auto rootFiles = HFTreeLister::listTree(remotePath(repo), revision, "", rootRuleForMissingNames(std::move(missing)), fetch);
            listing.insert(listing.end(), rootFiles.begin(), rootFiles.end());
        }
    }
    // Must come before adoption, which reads, hashes and deletes below this folder: a link
    // standing here could otherwise lead it outside the models folder.
    confineFolder(repoFolder, to);
    const auto adoption = filesForLegacyAdoption(listing, repoFolder, repo, revision, sub, true, fetch);
    // Adoption has to precede preparation. For a pinned revision, prepareForDownload wipes a
    // folder without a marker; adoption keeps the matching files and writes the marker, so that
    // they survive the next call.
    ModelCache::adoptLegacyCache(repoFolder, revision, adoption, sub);
    ModelCache::prepareForDownload(repoFolder, revision);

    // Adoption may have brought records of paths that this call did not list. Those are dropped
    // here, so only listed files are fetched.
    const std::vector<RemoteFile> files = listedOnly(adoption, listing);
    const auto count = static_cast<std::int64_t>(files.size());
    downloadLogger().info(fmt::format("Found {} files to download", count));
    const std::int64_t total = totalBytes(files);
    std::int64_t completed = 0;
    const ProgressReporter reporter{progressHandler, 0.5};
    const Destination destination{repo, revision, repoFolder, to, sub};
    for (std::int64_t i = 0; i < count; ++i) {
        const RemoteFile& file = files[static_cast<size_t>(i)];
        // The callback starts from the bytes of the files before this one, which is why completed
        // grows only after the call.
        const auto outcome = fetchFileInto(file, destination, config, reporter.liveBytesCallback(completed, total, i, count),
                                           call.context());
        // Present and skipped files count as well, though they send no report. With sizes 100
        // (present), 200 and 100 (both fetched), the report after the second file is 0.5 * 300 /
        // 400 = 0.375.
        completed += countedBytes(file.size);
        if (outcome != FileOutcome::fetched) continue;
        if ((i + 1) % 10 == 0 || i + 1 == count) downloadLogger().info(fmt::format("Downloaded {}/{} files", i + 1, count));
        if (progressHandler) {
            // When no file has a positive size the total is 0, and the share of files done takes
            // the place of a division by zero.
            const double fraction = total >= 1 ? static_cast<double>(completed) / static_cast<double>(total)
                                               : static_cast<double>(i + 1) / static_cast<double>(count);
            progressHandler({0.5 * std::min(1.0, fraction), DownloadPhase::downloading(i + 1, count)});
        }
    }
    // The loop does not fail over a name the listing lacked or a file it skipped. This check does,
    // though it only asks whether something stands at each name.
    ModelCache::verifyModelsPresent(repoFolder, required);
    downloadLogger().info(fmt::format("Downloaded all required models for {}", folder));
}

// Downloads a complete new copy while the present folder stays in place, and exchanges the two at
// the end. A failed download leaves the old folder as it was.
void downloadReplacing(Repo repo, const fs::path& to, std::optional<std::string_view> variant,
                       const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                       const DownloadProgressHandler& progressHandler, const TransferContext& context) {
    if (offlineMode()) throw DownloadError(DownloadError::NetworkDisabled{"download(" + folderName(repo) + ")"});
    fs::create_directories(to);
    // Staging starts from a path inside the models folder so that the exchange can be done by
    // renames, which do not work across filesystems.
    const fs::path staging = platform::atomicTemporaryPath(to / "sonavel-fresh");
    // Errors are ignored because this is cleanup: it must not replace the exception being passed
    // on, nor fail a finished exchange.
    const auto discard = [](const fs::path& path) {
        std::error_code error;
        fs::remove_all(path, error);
    };
    try {
        // Staging acts as the models folder here, so the inner download locks its own folder
        // there. The lock of the folder in use is needed just for the short exchange below.
        download(repo, staging, variant, additionalModelNames, config, progressHandler, std::nullopt, context);
    } catch (...) {
        discard(staging);
        throw;
    }
    const fs::path folder = to / folderName(repo);
    const fs::path fresh = staging / folderName(repo);
    // Lying inside staging, the old copy is deleted together with it once the exchange has
    // succeeded.
    const fs::path previous = staging / ".previous";
    {
        const auto lock = ModelCache::lockFolder(folder, to, context.stop);
        // The folder in use moves into the staging folder (a symbolic link moves as itself)
        // and the fresh copy takes its place; a failed move puts the old one back.
        std::error_code error;
        // The link itself is examined, so a link to nothing counts as present and is moved out of
        // the way.
        const bool hadFolder = fs::symlink_status(folder, error).type() != fs::file_type::not_found;
        if (hadFolder) fs::rename(folder, previous);
        try {
            fs::create_directories(folder.parent_path());
            fs::rename(fresh, folder);
        } catch (...) {
            // Must run before staging is discarded, because the old folder lies in it. The error
            // code form keeps the original exception as the one thrown.
            if (hadFolder) fs::rename(previous, folder, error);
            discard(staging);
            throw;
        }
    }
    discard(staging);
    downloadLogger().info(fmt::format("Replaced {} with a fresh download", folder.string()));
}

// Fetches one folder of a repository, several files at a time. Files keep their repository paths
// below to, progress covers the full range from 0 to 1, and there is no list of required names to
// verify at the end.
void download(Repo repo, std::string_view subdirectory, const fs::path& to, const DownloadConfig& config,
              const DownloadProgressHandler& progressHandler, const SkipRule& shouldSkip,
              const std::optional<platform::HttpClientConfig>& configuration, const TransferContext& context) {
    const std::string& folder = folderName(repo);
    if (offlineMode()) throw DownloadError(DownloadError::NetworkDisabled{fmt::format("download({}/{})", folder, subdirectory)});
    // The folder is prepared for the revision, which may wipe it: it must lie below to.
    if (!platform::isPlainRelativePath(subdirectory)) {
        throw std::invalid_argument(fmt::format("\"{}\" is not a folder inside the repository", subdirectory));
    }
    const CallSession call(configuration, context);
    const fs::path local = to / subdirectory;
    const auto lock = ModelCache::lockFolder(local, to, call.context().stop);
    if (progressHandler) progressHandler({0, DownloadPhase::listing()});
    const std::string revision = ModelRegistry::mapRevision(remotePath(repo), sonavel::revision(repo));
    // An empty rule keeps everything. The directory flag is dropped, so the rule cannot tell a
    // folder's path from a file's.
    const auto include = [&shouldSkip](std::string_view path, bool) { return !shouldSkip || !shouldSkip(path); };
    const auto fetch = HFTreeLister::fetch(call.context().session(), call.context().stop);
    const auto listing = HFTreeLister::listTree(remotePath(repo), revision, subdirectory, include, fetch);

    // Adoption works on the subdirectory itself, while the records still begin with its name, so
    // the name is given as the prefix to take off.
    const std::optional<std::string> sub = std::string(subdirectory);
    confineFolder(local, to);
    const auto adoption = filesForLegacyAdoption(listing, local, repo, revision, sub, false, fetch);
    ModelCache::adoptLegacyCache(local, revision, adoption, sub);
    ModelCache::prepareForDownload(local, revision);
    const std::vector<RemoteFile> files = listedOnly(adoption, listing);
    const auto count = static_cast<std::int64_t>(files.size());
    downloadLogger().info(fmt::format("Found {} files in {}", count, subdirectory));
    const std::int64_t total = totalBytes(files);
    // An empty listing completes no file that could report the end, so 1.0 is sent at once.
    if (progressHandler) progressHandler({count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count)});

    ConcurrentProgress progress(ProgressReporter{progressHandler, 1.0}, total, count);
    // Base is to and nothing is stripped: "voices/a.bin" lands at to/voices/a.bin, which is a.bin
    // in the folder locked and prepared above.
    const Destination destination{repo, revision, to, to, std::nullopt};
    // At least one task slot remains even for an empty listing or a configured limit of 0 or less.
    // Three files with a limit of 8 give 3.
    const auto parallel = static_cast<size_t>(std::max<std::int64_t>(1, std::min(count, config.maxConcurrentFiles)));
    platform::TaskGroup group(parallel, platform::CancellationToken(call.context().stop));
    for (std::int64_t i = 0; i < count; ++i) {
        // The index is copied because the loop changes it while tasks run. The rest is taken by
        // reference, so group.wait() must come before these locals go out of scope.
        group.add([&, i](const platform::CancellationToken& cancellation) {
            const RemoteFile& file = files[static_cast<size_t>(i)];
            TransferContext child = call.context();
            // The transfer listens to the group's token in place of the caller's, so that
            // cancelling the group also stops files under way.
            child.stop = cancellation.stopToken();
            const auto onProgress = file.size > 0 ? progress.liveBytesCallback(i) : TransferProgressCallback{};
            const auto outcome = fetchFileInto(file, destination, config, onProgress, child);
            // Files finish in any order, so the log uses the number completed so far, not the
            // index.
            const std::int64_t done = progress.completeFile(i, file.size);
            if (outcome != FileOutcome::present && (done % 5 == 0 || done == count)) {
                downloadLogger().info(fmt::format("Downloaded {}/{} {} files", done, count, subdirectory));
            }
        });
    }
    group.wait();
    downloadLogger().info(fmt::format("Downloaded {} from {}", subdirectory, folder));
}

std::string fetchFile(const std::string& url, std::string_view description, int maxAttempts, double minBackoff,
                      const TransferContext& context) {
    return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, context);
}

platform::HttpResponse fetchWithAuth(const std::string& url, const TransferContext& context) {
    // Checked here so that the error carries the URL and no request is built.
    if (offlineMode()) throw DownloadError(DownloadError::NetworkDisabled{"fetchWithAuth(" + url + ")"});
    return HFClient::fetch(context.session(), HFClient::hubRequest(url, HFClient::quietRequestLimit()), HFClient::maxFetchBytes, context.stop);
}

// Errors are dropped, and an absent folder is no error. If the folder is a symbolic link, the link
// is removed and its target stays.
void clearCache(Repo repo, const fs::path& directory) {
    std::error_code ignored;
    fs::remove_all(directory / folderName(repo), ignored);
}

// Handles the two cache locations independently, so trouble with one does not keep the other from
// being cleared. The result names the folders that existed and were removed without error.
std::vector<fs::path> clearAllCaches(const platform::FolderEnvironment& environment) {
    std::vector<fs::path> folders;
    bool complete = true;
    // Takes a function, not a path, so that an exception thrown while working out the location is
    // caught here.
    const auto add = [&](const std::function<fs::path()>& folder) {
        try {
            folders.push_back(folder());
        } catch (const std::exception& failure) {  // no home folder to find it under
            complete = false;
            downloadLogger().warning(fmt::format("A model cache cannot be located: {}", failure.what()));
        }
    };
    add([&] { return platform::applicationSupportFolder(environment) / "Sonavel" / "Models"; });
    add([&] { return environment.home() / ".cache" / "sonavel"; });
    std::vector<fs::path> removed;
    for (const auto& folder : folders) {
        std::error_code error;
        const auto count = fs::remove_all(folder, error);
        // The error is tested before the count, because a failed remove_all returns the largest
        // value of its type, not 0. An absent folder gives 0 without an error and is neither
        // listed nor held against completeness.
        if (error) {
            complete = false;
            downloadLogger().warning(fmt::format("Failed to clear the model cache at {}: {}", folder.string(), error.message()));
        } else if (count > 0) {
            removed.push_back(folder);
            downloadLogger().info(fmt::format("Removed the model cache at {}", folder.string()));
        }
    }
    downloadLogger().info(complete ? "All model caches cleared" : "Model caches only partly cleared");
    return removed;
}

}  // namespace sonavel::ModelHub
