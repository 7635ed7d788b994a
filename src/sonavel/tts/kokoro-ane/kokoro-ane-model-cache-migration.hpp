#pragma once
// Compiled stage bundles cached before the repository published flexible-shape metadata
// ("legacy" bundles) are moved aside, downloaded afresh, checked and only then deleted; any
// failure puts every moved bundle back. A repair an earlier process left half done is
// finished or undone first.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/repo.hpp"

namespace sonavel {

namespace KokoroAneModelCompatibility {

// "[FlexibleShapeInformation =", which current bundles carry in their model.mil.
std::string_view flexibleShapeAttribute();
// Something of the name exists in folder, and its model.mil cannot be read or lacks the attribute.
bool isLegacyBundle(const std::filesystem::path& folder, std::string_view name);
// The legacy bundles among the names, in ascending order; absent ones are not listed.
std::vector<std::string> existingBundlesRequiringMigration(const std::filesystem::path& folder, const std::set<std::string>& modelNames);

}  // namespace KokoroAneModelCompatibility

class KokoroAneModelCacheMigrationCoordinator {
public:
    // The file operations a repair uses; tests make one fail.
    struct FileOperations {
        std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> move;
        std::function<void(const std::filesystem::path& item)> remove;  // a folder with all it holds
        // Brings the repository's required files into the models folder.
        std::function<void(Repo repo, const std::filesystem::path& modelsDirectory, const DownloadProgressHandler& progress)> download;
        static FileOperations live();
    };

    static KokoroAneModelCacheMigrationCoordinator& shared();
    explicit KokoroAneModelCacheMigrationCoordinator(FileOperations operations = FileOperations::live());

    // Repairs repoDirectory (= modelsDirectory / the repository's folder name). Repairs of one
    // folder never overlap, in this process or another: each holds the folder's repair lock
    // throughout (the download takes the hub's own folder lock inside it). Throws the move,
    // download or recovery error, or KokoroAneError::downloadFailed when a replacement is
    // still legacy; every moved bundle is back in place then.
    void repairIfNeeded(Repo repo, const std::filesystem::path& modelsDirectory, const std::filesystem::path& repoDirectory,
                        const DownloadProgressHandler& progressHandler = {});

    // The name of a moved-aside bundle.
    static std::string backupName(std::string_view bundle);

private:
    void recoverInterruptedMigration(const std::filesystem::path& folder, const std::set<std::string>& modelNames);
    void rollback(const std::vector<std::string>& moved, const std::filesystem::path& folder) noexcept;

    AppLogger logger_;
    FileOperations operations_;
};

}  // namespace sonavel
