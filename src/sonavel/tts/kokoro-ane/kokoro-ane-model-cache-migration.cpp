/*
 * Replaces cached model bundles that lack a flexible-shape marker, without losing the old ones if
 * something fails. repairIfNeeded renames the old bundles to backups, downloads, checks the new
 * ones, and then either deletes the backups or puts them all back. The backups on disk are the
 * only record of a repair under way, so recoverInterruptedMigration can finish or undo it at the
 * next start. A file lock covers the whole sequence.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-model-cache-migration.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/files/file-lock.hpp"
#include "platform/files/files.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace fs = std::filesystem;

namespace sonavel {

namespace KokoroAneModelCompatibility {

std::string_view flexibleShapeAttribute() { return "[FlexibleShapeInformation ="; }

// An absent bundle isn't legacy, as there is nothing to replace. One that is there but whose
// model.mil can't be read does count, so a damaged bundle is fetched again too.
bool isLegacyBundle(const fs::path& folder, std::string_view name) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder / name, error))) return false;
    const auto program = platform::readWholeFile(folder / name / "model.mil");
    return !program || program->find(flexibleShapeAttribute()) == std::string::npos;
}

std::vector<std::string> existingBundlesRequiringMigration(const fs::path& folder, const std::set<std::string>& modelNames) {
    std::vector<std::string> legacy;
    for (const auto& name : modelNames) {  // a std::set: ascending
        if (isLegacyBundle(folder, name)) legacy.push_back(name);
    }
    return legacy;
}

}  // namespace KokoroAneModelCompatibility

namespace {

// Looks at the entry itself and doesn't follow links, so a dangling link counts as present; it
// would still block a rename onto its name.
bool present(const fs::path& item) {
    std::error_code error;
    return fs::exists(fs::symlink_status(item, error));
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

KokoroAneModelCacheMigrationCoordinator::FileOperations KokoroAneModelCacheMigrationCoordinator::FileOperations::live() {
    return {[](const fs::path& from, const fs::path& to) {
                // Never over something already there: that would lose a bundle.
                if (const int error = platform::renameNoReplace(from, to); error != 0) {
                    throw fs::filesystem_error("could not move", from, to, std::error_code(error, std::generic_category()));
                }
            },
            [](const fs::path& item) { fs::remove_all(item); },
            [](Repo repo, const fs::path& modelsDirectory, const DownloadProgressHandler& progress) {
                ModelHub::download(repo, modelsDirectory, std::nullopt, {}, DownloadConfig{}, progress);
            }};
}

KokoroAneModelCacheMigrationCoordinator& KokoroAneModelCacheMigrationCoordinator::shared() {
    static KokoroAneModelCacheMigrationCoordinator instance;
    return instance;
}

KokoroAneModelCacheMigrationCoordinator::KokoroAneModelCacheMigrationCoordinator(FileOperations operations)
    : logger_("KokoroAneModelCacheMigration"), operations_(std::move(operations)) {}

// The backup sits beside its bundle in the same folder, so "A" becomes
// "A.pre-flexible-shape-migration". Changing the suffix would hide backups left by an earlier
// interrupted run.
std::string KokoroAneModelCacheMigrationCoordinator::backupName(std::string_view bundle) {
    return std::string(bundle) + ".pre-flexible-shape-migration";
}

void KokoroAneModelCacheMigrationCoordinator::repairIfNeeded(Repo repo, const fs::path& modelsDirectory, const fs::path& repoDirectory,
                                                             const DownloadProgressHandler& progressHandler) {
    // English, Spanish and French share one folder: their repairs must not work on the same
    // backups at once, and the download in the middle may take long.
    fs::create_directories(repoDirectory.parent_path());
    // The lock file lies next to the model folder, not in it: for a folder "models" it is
    // ".models.repair.lock". The parent is created first so that the lock has a place even before
    // any download.
    const auto lock = platform::FileLock::acquire(repoDirectory.parent_path() / ("." + repoDirectory.filename().string() + ".repair.lock"));

    const auto& names = ModelNames::KokoroAne::requiredCoreMLModels();
    // Must come before the search for legacy bundles: a leftover backup would block the move
    // below, which refuses to overwrite, and a restored bundle has to be seen by that search.
    recoverInterruptedMigration(repoDirectory, names);
    const auto legacy = KokoroAneModelCompatibility::existingBundlesRequiringMigration(repoDirectory, names);
    if (legacy.empty()) return;
    logger_.warning("Replacing legacy Kokoro ANE bundles without OS 27 flexible-shape metadata: " + joined(legacy));

    std::vector<std::string> moved;
    for (const auto& name : legacy) {
        try {
            operations_.move(repoDirectory / name, repoDirectory / backupName(name));
        } catch (...) {
            rollback(moved, repoDirectory);
            throw;
        }
        // Noted after the move has succeeded, so a rollback touches just the bundles that really
        // have a backup. If the third of three moves fails, the first two are put back.
        moved.push_back(name);
    }
    try {
        operations_.download(repo, modelsDirectory, progressHandler);
    } catch (...) {
        rollback(moved, repoDirectory);
        throw;
    }
    std::vector<std::string> stillLegacy;
    for (const auto& name : moved) {
        // A download that returns normally is not taken as proof: each bundle must be there and
        // carry the marker.
        if (!present(repoDirectory / name) || KokoroAneModelCompatibility::isLegacyBundle(repoDirectory, name)) stillLegacy.push_back(name);
    }
    if (!stillLegacy.empty()) {
        // One bad bundle brings back all the old ones, so the folder doesn't end up with a mix of
        // old and new.
        rollback(moved, repoDirectory);
        throw KokoroAneError::downloadFailed("Replacement bundles still lack FlexibleShapeInformation: " + joined(stillLegacy));
    }
    for (const auto& name : moved) {
        const fs::path backup = repoDirectory / backupName(name);
        try {
            operations_.remove(backup);
        } catch (const std::exception& error) {
            // A warning is enough, because the new bundle is in place and the next repair deletes
            // the backup in its recovery step.
            logger_.warning(fmt::format("Could not remove Kokoro ANE migration backup at {}: {}", backup.string(), error.what()));
        }
    }
    logger_.info("Kokoro ANE flexible-shape cache migration completed");
}

// A bundle without a backup is left alone. With one, the marker decides: if the bundle has it, the
// backup is deleted; if not, the bundle is taken for an unfinished download and the backup takes
// its place.
void KokoroAneModelCacheMigrationCoordinator::recoverInterruptedMigration(const fs::path& folder, const std::set<std::string>& modelNames) {
    for (const auto& name : modelNames) {
        const fs::path backup = folder / backupName(name);
        if (!present(backup)) continue;
        const fs::path bundle = folder / name;
        const auto program = platform::readWholeFile(bundle / "model.mil");
        if (program && program->find(KokoroAneModelCompatibility::flexibleShapeAttribute()) != std::string::npos) {
            // The replacement landed; only the backup's deletion was lost.
            try {
                operations_.remove(backup);
            } catch (const std::exception& error) {
                logger_.warning(fmt::format("Could not remove stale Kokoro ANE migration backup at {}: {}", backup.string(), error.what()));
            }
            continue;
        }
        // The remains must go first, since the live move fails when the target exists.
        if (present(bundle)) operations_.remove(bundle);
        operations_.move(backup, bundle);
        logger_.info("Recovered interrupted Kokoro ANE cache migration for " + name);
    }
}

// Undoes the moves in reverse order. It is called while another exception is being handled, so
// failures are logged and not thrown, and one bundle's failure doesn't keep the others from being
// restored. A backup that stays behind is picked up by the next recovery.
void KokoroAneModelCacheMigrationCoordinator::rollback(const std::vector<std::string>& moved, const fs::path& folder) noexcept {
    for (auto name = moved.rbegin(); name != moved.rend(); ++name) {
        try {
            if (present(folder / *name)) operations_.remove(folder / *name);
            if (present(folder / backupName(*name))) operations_.move(folder / backupName(*name), folder / *name);
        } catch (const std::exception& error) {
            logger_.error(fmt::format("Failed to roll back Kokoro ANE cache migration for {}: {}", *name, error.what()));
        } catch (...) {
            logger_.error(fmt::format("Failed to roll back Kokoro ANE cache migration for {}: unknown error", *name));
        }
    }
}

}  // namespace sonavel
