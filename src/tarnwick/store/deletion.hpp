#pragma once
// The plan of a note deletion: every file that belongs to that note alone, what is kept
// because another note uses it or because the note's own field points outside its home,
// and the bytes freed. Planning changes nothing; carrying out removes the note file last,
// so that an interrupted deletion leaves the note in place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

struct Deletion {
    std::string noteId;
    std::string title;
    std::filesystem::path notePath;  // as the listing found it
    // Companions that exist, lie inside their boundary and no other note uses.
    std::optional<std::filesystem::path> transcriptPath;
    std::optional<std::filesystem::path> mediaPath;
    std::optional<std::filesystem::path> videoPath;
    // Other files named after the note in its own folder that filing put there and no
    // field names: "<id>.<ext>", and "<id>-<n>.<ext>" that a re-filing kept beside it.
    std::vector<std::filesystem::path> ownedPaths;
    std::optional<std::filesystem::path> directory;  // notes/<id>/ of a nested note, removed when empty
    std::vector<std::filesystem::path> inboxPaths;   // inbox audio and sidecars of the note's source
    std::vector<std::filesystem::path> aiFolderPaths;
    std::optional<std::filesystem::path> aiFolderDirectory;
    // "<kind>: <value>" of a field pointing outside its boundary, and
    // "<kind>: <value> (a folder, not a file)".
    std::vector<std::string> refused;
    // "<kind>: <value> (also used by <id>)", and "inbox: <audio name> (also used by <id>)".
    std::vector<std::string> shared;
    std::int64_t bytesFreed = 0;

    // The files removed, in removal order: companions, owned files, inbox copies, AI folder
    // copies, the note file last.
    std::vector<std::filesystem::path> paths() const;

    bool operator==(const Deletion&) const = default;
};

// The inbox files of a note's source, or why they stay.
struct InboxCopies {
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> shared;
};

}  // namespace tarnwick
