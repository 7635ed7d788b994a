#pragma once
// The store's folder of copies for AI apps, <store>/for-ai/, as far as the note store's
// deletion uses it: the process-wide lock, the copies that belong to a note, and
// forgetting a note once it is deleted. The system only ever changes, moves or deletes
// files its manifest lists; everything else in the folder is the user's.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/ai-folder/ai-folder-manifest.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {

namespace AIFiles {
// A folder itself, not a symbolic link to one.
bool isRealDirectory(const std::filesystem::path& path);
// A regular file itself, not a symbolic link to one.
bool isRegularFile(const std::filesystem::path& path);
// The store's atomic write; returns the written file's stamp. Throws StoreError.
AIFileStamp write(std::string_view bytes, const std::filesystem::path& target);
}  // namespace AIFiles

class AIFolder {
public:
    static constexpr std::string_view directoryName = "for-ai";
    static constexpr std::string_view manifestName = ".quillbay.json";
    // The largest manifest that is read.
    static constexpr std::uintmax_t maximumManifestBytes = 16 * 1024 * 1024;

    // The state of the whole folder.
    struct Folder {
        enum class Kind { present, missing, unusable };
        Kind kind = Kind::missing;
        AIFolderManifest::State manifest;  // when present

        // The manifest when the folder is present and its manifest trusted.
        const AIFolderManifest* trusted() const;
    };

    struct DeletionTargets {
        std::vector<std::filesystem::path> files;
        std::optional<std::filesystem::path> directory;
    };

    explicit AIFolder(Store store) : store_(std::move(store)) {}

    // One recursive lock for the whole process, held by every operation on any store.
    static std::recursive_mutex& lock();

    std::filesystem::path directory() const { return store_.root() / directoryName; }
    std::filesystem::path manifestPath() const { return directory() / manifestName; }

    // Never throws and changes nothing: every problem of the manifest is corrupt, every
    // problem of for-ai itself missing or unusable.
    Folder inspect() const;
    // The member's folder and its recorded files that stand there as regular files; both
    // empty unless a trusted manifest lists the id. Never fails, changes nothing.
    DeletionTargets deletionTargets(const std::string& id) const;
    // Drops the member from a trusted manifest and rewrites it; the member's files stay.
    // Throws StoreError when the manifest cannot be written.
    void forget(const std::string& id) const;

private:
    Store store_;
};

}  // namespace tarnwick
