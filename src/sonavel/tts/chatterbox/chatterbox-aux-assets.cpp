/*
 * Keeps a set of side files on disk and recovers once when they cannot be loaded. ensure fetches
 * only what is absent, so loadWithOneRepair deletes the listed files before it calls refetch;
 * otherwise a damaged file would count as present.
 */
#include "sonavel/tts/chatterbox/chatterbox-aux-assets.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "sonavel/shared/asset-downloader.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/shared/download/retry-policy.hpp"

namespace sonavel::ChatterboxAuxAssets {

namespace fs = std::filesystem;

void ensure(const fs::path& repoDir, std::string_view remoteRepoPath, std::span<const std::string_view> files, const AppLogger& logger,
            std::string_view label) {
    for (const std::string_view file : files) {
        const fs::path destination = repoDir / file;
        if (fs::exists(destination)) continue;
        fs::create_directories(destination.parent_path());
        const std::string address = ModelRegistry::resolveModel(remoteRepoPath, file, "main");
        const std::string body = AssetDownloader::fetchData(address, fmt::format("{} {}", label, file), HFClient::session(), logger);
        // Written atomically because existence is the only test above: a partly written file would
        // be skipped on the next run.
        platform::writeFileAtomically(destination, body);
    }
}

void loadWithOneRepair(const fs::path& repoDir, std::span<const std::string_view> files, const AppLogger& logger,
                       const std::function<void()>& load, const std::function<void()>& refetch) {
    try {
        load();
        return;
    } catch (const std::exception& error) {
        // Offline, the files are left in place, since deleted ones could not be fetched again.
        if (HFClient::offlineMode()) {
            logger.warning(fmt::format("Offline mode: aux assets failed to load and re-fetch blocked. {}", error.what()));
            throw;
        }
        // A cancelled load says nothing about the files, so it is passed on without deleting them.
        if (RetryPolicy::isCancellation(std::current_exception())) throw;
        logger.warning(fmt::format("Aux assets failed to load ({}); re-fetching", error.what()));
    }
    for (const std::string_view file : files) {
        // Removal errors are dropped; a file that is already missing needs no removal.
        std::error_code ignored;
        fs::remove(repoDir / file, ignored);
    }
    refetch();
    // Outside the try block, so a second failure reaches the caller and no further repair is
    // attempted.
    load();
}

}  // namespace sonavel::ChatterboxAuxAssets
