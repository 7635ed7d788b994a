#pragma once
// The store's folder of copies for AI apps, <store>/for-ai/: its state, the guides at its
// top level, bringing one member's copies up to date with its note, and what the note
// store's deletion asks of it. The system only ever changes, moves or deletes files its
// manifest lists; everything else in the folder is the user's.

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/ai-folder/ai-files.hpp"
#include "tarnwick/ai-folder/ai-folder-manifest.hpp"
#include "tarnwick/ai-folder/ai-note-lookup.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {

// What bringing the whole folder up to date did with its members.
struct AIFolderSyncReport {
    int refreshed = 0;  // copies rewritten or pruned
    int removed = 0;    // dropped from the manifest
    int unchanged = 0;  // left as they were

    bool operator==(const AIFolderSyncReport&) const = default;
};

class AIFolder {
public:
    static constexpr std::string_view directoryName = "for-ai";
    static constexpr std::string_view manifestName = ".quillbay.json";
    // The largest manifest that is read.
    static constexpr std::uintmax_t maximumManifestBytes = 16 * 1024 * 1024;
    // Written as one guide under both names, in this order.
    static constexpr std::array<std::string_view, 2> guideNames{"AGENTS.md", "CLAUDE.md"};
    // The largest copy whose contents are compared with its source; a larger one whose
    // stamps changed is copied again.
    static constexpr std::int64_t maximumComparedBytes = 8 * 1024 * 1024;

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

    // A member brought up to date, and whether a copy was made or a stale one deleted.
    struct Refreshed {
        AIMember member;
        bool wrote = false;
    };

    explicit AIFolder(Store store) : store_(std::move(store)) {}

    // One recursive lock for the whole process, held by every operation on any store.
    static std::recursive_mutex& lock();

    const Store& store() const { return store_; }
    std::filesystem::path directory() const { return store_.root() / directoryName; }
    std::filesystem::path manifestPath() const { return directory() / manifestName; }
    std::filesystem::path memberDirectory(const std::string& id) const { return directory() / id; }

    // The member ids in manifest order; none unless for-ai is a real folder with a trusted
    // manifest. While the manifest's stamp is unchanged the answer comes from a cache that
    // the whole process shares, at the cost of one status call.
    std::vector<std::string> members() const;
    bool contains(const std::string& id) const;
    std::size_t count() const { return members().size(); }

    // Copies the note with this id into for-ai/<id>/ and lists it, refreshing it when it is a
    // member already (with this media choice). An untrusted manifest is set aside and a new
    // one started. Strict: a file of the user's at a wanted name refuses the add. Throws
    // StoreError; the manifest is then unchanged.
    void add(const std::string& id, bool includeMedia) const;
    // Deletes the member's copies (whether or not they changed) and drops it. Nothing happens
    // unless a trusted manifest lists exactly this id. Throws StoreError.
    void remove(const std::string& id) const;
    // Deletes every member's copies and the system's unchanged guides, then the manifest, and
    // for-ai itself when nothing of the user's is left. Nothing happens unless the manifest is
    // trusted. Throws StoreError at the first failure, the manifest unchanged.
    void clear() const;
    // Brings every member up to date with its note, leniently: a member whose folder is gone,
    // whose note is gone for good or whose id now names another recording is dropped. A
    // member that fails keeps its entry; the others are written all the same, then the first
    // error is thrown. Nothing happens unless the manifest is trusted.
    AIFolderSyncReport sync(bool includeMedia) const;

    // Never throws and changes nothing: every problem of the manifest is corrupt, every
    // problem of for-ai itself missing or unusable.
    Folder inspect() const;
    // Renames the manifest, whatever stands there, to ".quillbay.json.corrupt-<stamp>"
    // beside it (with "-2", "-3" ... when taken), never replacing anything; the stamp is
    // the local time as yyyyMMddTHHmmss. The new path; none when nothing was there.
    // Throws StoreError.
    std::optional<std::filesystem::path> setAsideUntrustedManifest() const;
    std::optional<std::filesystem::path> setAsideUntrustedManifest(std::string_view stamp) const;
    // The member's folder and its recorded files that stand there as regular files; both
    // empty unless a trusted manifest lists the id. Never fails, changes nothing.
    DeletionTargets deletionTargets(const std::string& id) const;
    // Drops the member from a trusted manifest and rewrites it; the member's files stay.
    // Throws StoreError when the manifest cannot be written.
    void forget(const std::string& id) const;

    // The operations below change or judge the folder for a caller that holds lock() and
    // writes the manifest itself.

    // The guide for this store: 28 lines naming the store's root on the fifth.
    static std::string guideText(const std::filesystem::path& root);
    // Writes or keeps the guides, leaving alone any a person wrote or changed, and sets
    // manifest.guides to the system's own. Throws StoreError; the guides are then unchanged.
    void writeGuides(AIFolderManifest& manifest) const;

    // Brings one member's copies in for-ai/<id>/ up to date with its note, found by
    // aiLocateNote: plans every wanted copy (keep, copy, or a file of the user's in the way),
    // carries the plan out and deletes the system's copies no longer wanted. Strict (adding a
    // note) refuses a user's file in the way before copying anything; lenient (syncing)
    // records its name as blocked. Throws StoreError; copies made before stay on disk.
    Refreshed bringUpToDate(const std::optional<AIMember>& previous, const std::string& id, const LocatedNote& found,
                            bool includeMedia, bool strict) const;
    // From stamps alone: every copy and source as recorded, every watched source unchanged,
    // every blocked name still taken, and the same media choice.
    bool isUpToDate(const AIMember& member, bool includeMedia) const;
    // Whether the member's note, not found by id, may yet be there: its recorded note file or
    // the file at the id's own home is a regular file.
    bool noteMayStillExist(const AIMember& member) const;

private:
    // Unlinks the member's recorded files that stand as regular files in its folder, then
    // the folder when that left it empty. Throws StoreError.
    void removeOwnedFiles(const AIMember& member) const;

    Store store_;
};

}  // namespace tarnwick
