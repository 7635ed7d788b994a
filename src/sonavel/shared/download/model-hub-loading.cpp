/*
 * Loads models from a repository's local folder and decides, after a failure, whether the files on
 * disk are to blame. A load first compares the folder with the expected revision and the wanted
 * names, downloads when something is lacking, and then runs a caller's body or loads named
 * bundles. A failure passes through cacheStays, which judges the error itself, and then
 * cacheIsDamaged, which judges the files against the hub's listing; a purge needs both to point at
 * the cache. Both entry points hold the folder's lock from the first check to the last try, and a
 * second failure goes to the caller.
 */
#include "sonavel/shared/download/model-hub-loading.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/errors/domain-error.hpp"
#include "platform/ml/model-error.hpp"
#include "sonavel/shared/download/hf-tree-lister.hpp"
#include "sonavel/shared/download/model-cache.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/shared/download/retry-policy.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"
#include "sonavel/shared/system-info.hpp"

namespace sonavel::ModelHub {
namespace {

namespace fs = std::filesystem;

const AppLogger& logger() { return downloadLogger(); }

fs::path repositoryFolder(Repo repo, const fs::path& directory) { return directory / folderName(repo); }

// Uses the same mapping as download() does before it writes the folder's marker. If the two
// differed, isCurrent would find a pinned folder outdated on each load and the files would be
// fetched again.
std::string expectedRevision(Repo repo) { return ModelRegistry::mapRevision(remotePath(repo), revision(repo)); }

// ["a", "b"]
std::string listLiteral(const std::vector<std::string>& names) {
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) text += (i > 0 ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

// The names to fetch before a load: all of them unless the folder is current for the
// revision (a "main" folder without a marker counts as current), else the incomplete ones.
std::vector<std::string> cacheCheck(Repo repo, const fs::path& directory, const std::set<std::string>& names) {
    const fs::path folder = repositoryFolder(repo, directory);
    // A folder of another revision yields the full list even when its files are complete, because
    // the download that follows wipes such a folder.
    if (!ModelCache::isCurrent(folder, expectedRevision(repo))) return {names.begin(), names.end()};
    return ModelCache::incompleteFiles(folder, names);
}

// The missing names decide whether to download and fill the messages, but they are not what is
// fetched: download() works out the variant's required names again, adds the additional ones, and
// leaves files alone that already exist. With nothing missing, the network is not touched, so a
// complete cache also works in offline mode.
void ensureFiles(Repo repo, const fs::path& directory, std::optional<std::string_view> variant,
                 const std::vector<std::string>& missing, const std::set<std::string>& additional,
                 const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                 const TransferContext& context) {
    const fs::path folder = repositoryFolder(repo, directory);
    if (missing.empty()) {
        logger().info(fmt::format("Found {} locally, no download needed", folderName(repo)));
        return;
    }
    if (offlineMode()) {
        logger().error(fmt::format("Offline mode: required models missing or incomplete at {}: {}", folder.string(), listLiteral(missing)));
        throw DownloadError(DownloadError::ModelMissing{folderName(repo), missing});
    }
    logger().info(fmt::format("Models missing or incomplete in cache at {}: {}", folder.string(), listLiteral(missing)));
    download(repo, directory, variant, additional, config, progressHandler, std::nullopt, context);
}

// Whether the error says a new download cannot help.
bool declaresOutsideCache(const std::exception_ptr& failure, bool asksPreservingErrors) {
    // Rethrowing is the way to ask an exception_ptr for its type. The order of the handlers
    // counts: an error that is both a ModelError and a ModelCachePreservingError is judged by its
    // ModelError case alone.
    try {
        std::rethrow_exception(failure);
    } catch (const platform::ModelError& error) {
        // The files are there and complete, but nothing here can run them.
        return error.errorCase() == platform::ModelError::Case::unsupportedBundle;
    } catch (const ModelCachePreservingError& error) {
        // loadWithRecovery lets such errors speak, since its body is the caller's own code;
        // loadModels passes false and treats them like any unknown error.
        return asksPreservingErrors && error.preservesModelCache();
    } catch (...) {
        return false;
    }
}

// The decisions before any purge that keep the cache as it is; each logs why.
bool cacheStays(const std::exception_ptr& failure, bool asksPreservingErrors) {
    // The tests run from the broadest reason to the narrowest, and the first that holds picks the
    // message. The result would be the same in another order, but a cancellation in offline mode,
    // for instance, is logged as an offline failure.
    const std::string description = platform::errorDescription(failure);
    if (offlineMode()) {
        logger().warning("Offline mode: load failed and re-download blocked. " + description);
    } else if (RetryPolicy::isCancellation(failure)) {
        logger().info("Load cancelled; preserving model cache. " + description);
    } else if (RetryPolicy::isRetryable(failure)) {
        logger().warning("Load failed with transient network error; preserving model cache for resume. " + description);
    } else if (declaresOutsideCache(failure, asksPreservingErrors)) {
        logger().warning("Load failed for a reason outside the model cache; preserving it. " + description);
    } else {
        // Nothing in the error speaks for the cache. This is not yet leave to purge: the callers
        // ask cacheIsDamaged next.
        return false;
    }
    return true;
}

// The hub's records of the wanted files (and of everything below wanted folders), or none
// with a warning that begins with unavailable.
std::optional<std::vector<RemoteFile>> listWanted(Repo repo, const std::set<std::string>& names,
                                                  const TransferContext& context, std::string_view unavailable) {
    const std::optional<std::string>& sub = subPath(repo);
    std::vector<std::string> wanted;
    // Records carry full repository paths, while names are relative to the sub path: with sub
    // "v2", the name "Enc.mlmodelc" becomes "v2/Enc.mlmodelc".
    for (const auto& name : names) wanted.push_back(sub ? *sub + "/" + name : name);
    const auto include = [&wanted](std::string_view path, bool isDirectory) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
            const std::string entry(path);
            // An entry is kept when it is a wanted item, lies below one, or is a folder on the way
            // to one. For "v2/Enc.mlmodelc", the folder "v2" passes by the last test and
            // "v2/Enc.mlmodelc/coremldata.bin" by the second. The added "/" keeps
            // "v2/Enc.mlmodelc2" out.
            return w == entry || entry.starts_with(w + "/") || (isDirectory && w.starts_with(entry + "/"));
        });
    };
    // A failure of the listing, a cancellation included, ends here as a warning. The callers are
    // already handling a load failure, and that first error must reach the user, not one from the
    // diagnosis.
    try {
        return HFTreeLister::listTree(remotePath(repo), expectedRevision(repo), sub.value_or(""), include,
                                      HFTreeLister::fetch(context.session(), context.stop));
    } catch (...) {
        logger().warning(std::string(unavailable) + platform::errorDescription(std::current_exception()));
        return std::nullopt;
    }
}

// Before a purge: whether the listing shows the named files damaged on disk. When it
// shows them intact, or cannot be had, deleting them could only lose a working cache.
bool cacheIsDamaged(Repo repo, const fs::path& directory, const std::set<std::string>& names, const TransferContext& context) {
    if (offlineMode()) return false;
    const auto records = listWanted(repo, names, context, "Load-failure diagnosis unavailable; preserving model cache: ");
    if (!records) return false;
    // The check covers size and, where the listing gives one, content id, so a file of the right
    // length with wrong bytes is found too. The sub path is handed over because the records carry
    // it and the local folder does not.
    const auto damaged = ModelCache::damagedFiles(*records, repositoryFolder(repo, directory), subPath(repo));
    if (damaged.empty()) {
        logger().error(fmt::format(
            "Load failed but all {} required {} files match their published HuggingFace versions — the download is intact "
            "and re-downloading cannot fix this. The model likely cannot run on this hardware/OS; try a different precision "
            "or variant.",
            records->size(), folderName(repo)));
        return false;
    }
    logger().info(fmt::format("Load failure traced to {} damaged {} file(s): {}", damaged.size(), folderName(repo),
                              fmt::join(damaged, ", ")));
    return true;
}

// Explains a second failure in the log and changes nothing on disk. Unlike cacheIsDamaged it
// compares sizes without hashing, and its outcome does not affect what the caller throws.
void logLoadFailureSizeDiagnosis(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                                 const TransferContext& context) {
    if (offlineMode()) return;
    const auto records = listWanted(repo, requiredFiles, context, "Load-failure size diagnosis unavailable: ");
    if (!records) return;
    const auto undersized = ModelCache::undersizedFiles(*records, repositoryFolder(repo, directory), subPath(repo));
    if (!undersized.empty()) {
        logger().error(fmt::format(
            "Load still failing and {} {} file(s) are smaller than their published HuggingFace size — the cache is "
            "truncated; clear it (ModelHub.clearCache) and re-download: {}",
            undersized.size(), folderName(repo), fmt::join(undersized, ", ")));
        return;
    }
    logger().error(fmt::format(
        "Load still failing but all {} required {} files match their published HuggingFace sizes — the download is intact "
        "and re-downloading cannot fix this. The model likely cannot run on this hardware/OS; try a different precision or "
        "variant.",
        records->size(), folderName(repo)));
}

// Makes one complete attempt: check, download if needed, then load each bundle in the order given.
// The caller must hold the folder's lock. Progress is split in two halves, the first for the
// download and the second for loading.
std::map<std::string, platform::Model> loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                      const fs::path& directory, platform::ComputeUnits computeUnits,
                                                      std::optional<std::string_view> variant, const DownloadConfig& config,
                                                      const DownloadProgressHandler& progressHandler,
                                                      const TransferContext& context) {
    SystemInfo::logOnce(logger());
    fs::create_directories(directory);
    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> additional;
    for (const auto& name : modelNames) {
        // Names the variant requires anyway are left out, since download() adds those itself.
        if (!required.contains(name)) additional.insert(name);
    }
    std::set<std::string> all = required;
    all.insert(additional.begin(), additional.end());
    // The check covers the variant's required files as well as the requested names, so a missing
    // required file starts a download even when no requested model needs it.
    const auto missing = cacheCheck(repo, directory, all);
    ensureFiles(repo, directory, variant, missing, additional, config, progressHandler, context);
    // Without a download nothing has reported the first half, so it is marked as done here.
    if (missing.empty() && progressHandler) progressHandler({0.5, DownloadPhase::downloading(0, 0)});

    const platform::ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    const fs::path folder = repositoryFolder(repo, directory);
    std::map<std::string, platform::Model> models;
    // An empty request leaves this at 0, but then the loop that divides by it does not run.
    const auto count = static_cast<double>(modelNames.size());
    for (size_t i = 0; i < modelNames.size(); ++i) {
        const std::string& name = modelNames[i];
        const auto bundle = ModelCache::itemInside(folder, name);
        // A name that is not plain and relative, such as "../x", or that leads outside through a
        // link gives no path. It is reported as not found before anything is read.
        if (!bundle) throw ModelFileError(ModelFileError::Case::noSuchFile, folder / name, "Model file not found: " + name);
        // Checking the layout first turns an absent or unfinished bundle into a ModelFileError
        // carrying its name, before the runtime tries to open it.
        ModelCache::validateCompiledModelLayout(*bundle, name);
        // The value is reported before the load starts. With four models the steps are 0.5, 0.625,
        // 0.75 and 0.875; 1.0 follows after the last one.
        if (progressHandler) progressHandler({0.5 + 0.5 * static_cast<double>(i) / count, DownloadPhase::compiling(name)});
        const auto start = std::chrono::steady_clock::now();
        platform::Model model = platform::Model::load(*bundle, configuration);
        const double milliseconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000;
        // A name given twice is loaded twice and the later model stays. The map is sorted by name,
        // whatever order was requested.
        models.insert_or_assign(name, std::move(model));
        logger().info(fmt::format("Compiled model {} in {:.2f} ms :: {}", name, milliseconds, SystemInfo::summary()));
    }
    if (progressHandler) progressHandler({1.0, DownloadPhase::compiling("")});
    return models;
}

}  // namespace

// Runs the body after the files are ready, and once more if the first failure is traced to damaged
// files. The body must therefore bear being started again after it has thrown. Presence is checked
// for requiredFiles alone, while a download also brings the variant's other required files.
void detail::loadWithRecovery(Repo repo, const fs::path& directory, const std::set<std::string>& requiredFiles,
                              std::optional<std::string_view> variant, const DownloadConfig& config,
                              const DownloadProgressHandler& progressHandler, const std::function<void()>& body,
                              const TransferContext& context) {
    SystemInfo::logOnce(logger());
    const std::set<std::string> required = ModelNames::getRequiredModelNames(repo, variant);
    std::set<std::string> additional;
    // set_difference needs both ranges sorted alike, which two sets of strings with the default
    // order guarantee.
    std::set_difference(requiredFiles.begin(), requiredFiles.end(), required.begin(), required.end(),
                        std::inserter(additional, additional.end()));
    const fs::path folder = repositoryFolder(repo, directory);
    // Held until the function returns, so it covers both runs of the body and the purge between
    // them; other holders of this lock cannot change the files under a running load.
    const auto lock = ModelCache::lockFolder(folder, directory, context.stop);
    const auto makeReady = [&] {
        ensureFiles(repo, directory, variant, cacheCheck(repo, directory, requiredFiles), additional, config, progressHandler,
                    context);
    };
    // Stands outside the try block: a failed download goes straight to the caller and leads to no
    // purge or second try.
    makeReady();
    std::exception_ptr first;
    try {
        body();
        return;
    } catch (...) {
        // The error is kept so that recovery can run after the handler has ended and still rethrow
        // the same exception later.
        first = std::current_exception();
    }
    // The cheap test of the error comes first; the listing and the hashing run only when it
    // settles nothing.
    if (cacheStays(first, true) || !cacheIsDamaged(repo, directory, requiredFiles, context)) std::rethrow_exception(first);
    logger().warning("First load failed: " + platform::errorDescription(first));
    logger().info("Deleting cache and re-downloading…");
    // The whole folder goes here, since the body may have read any file in it. loadModels knows
    // which bundles it opened and deletes just those.
    ModelCache::purgeCorruptedCache(folder);
    makeReady();
    try {
        body();
    } catch (...) {
        // A cancelled second try says nothing about the files, so no diagnosis is made and no
        // listing is requested.
        if (!RetryPolicy::isCancellation(std::current_exception())) {
            logLoadFailureSizeDiagnosis(repo, directory, requiredFiles, context);
        }
        throw;
    }
}

// Gives the same verdict as cacheStays with preserving errors heard, but without logging. The two
// lists of conditions must be kept in step.
bool failureKeepsModelCache(const std::exception_ptr& failure) {
    return offlineMode() || RetryPolicy::isCancellation(failure) || RetryPolicy::isRetryable(failure) ||
           declaresOutsideCache(failure, true);
}

std::map<std::string, platform::Model> loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                  const fs::path& directory, platform::ComputeUnits computeUnits,
                                                  std::optional<std::string_view> variant, const DownloadConfig& config,
                                                  const DownloadProgressHandler& progressHandler,
                                                  const TransferContext& context) {
    SystemInfo::logOnce(logger());
    const fs::path folder = repositoryFolder(repo, directory);
    const auto lock = ModelCache::lockFolder(folder, directory, context.stop);
    // The check and the download are part of the attempt, unlike in loadWithRecovery. A download
    // error is thus judged by the same rule as a load error, and a transient one leaves the cache
    // for a later resume.
    const auto attempt = [&] {
        return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, config, progressHandler, context);
    };
    std::exception_ptr first;
    try {
        return attempt();
    } catch (...) {
        first = std::current_exception();
    }
    const std::set<std::string> names(modelNames.begin(), modelNames.end());
    // Only the requested names are compared with the listing, because only those would be purged.
    if (cacheStays(first, false) || !cacheIsDamaged(repo, directory, names, context)) std::rethrow_exception(first);
    logger().warning("First load failed: " + platform::errorDescription(first));
    logger().info(fmt::format("Deleting {} and re-downloading…", fmt::join(modelNames, ", ")));
    // The second attempt finds these names missing and downloads again; files of other bundles
    // still exist and are not fetched anew.
    ModelCache::purgeCorruptedFiles(modelNames, folder);
    try {
        return attempt();
    } catch (...) {
        if (!RetryPolicy::isCancellation(std::current_exception())) {
            // The diagnosis is wider than the purge: the attempt also depended on the variant's
            // required files, so their sizes are compared too.
            std::set<std::string> diagnosed = ModelNames::getRequiredModelNames(repo, variant);
            diagnosed.insert(modelNames.begin(), modelNames.end());
            logLoadFailureSizeDiagnosis(repo, directory, diagnosed, context);
        }
        throw;
    }
}

}  // namespace sonavel::ModelHub
