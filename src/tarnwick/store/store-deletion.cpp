#include <algorithm>
#include <cerrno>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/files.hpp"
#include "platform/time/time-zone.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/ingest/inbox-recording.hpp"
#include "tarnwick/store/note-home.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

struct Companion {
    std::string kind;
    const std::optional<std::string>& value;
    fs::path boundary;
    std::optional<fs::path>& path;
};

bool deletionExistsAt(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::int64_t sizeOf(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// A companion value of another note as a resolved path inside the store, or none.
std::optional<std::string> resolvedInsideStore(const Store& store, const std::string& value) {
    auto resolved = Store::resolve(value.starts_with('/') ? value : store.root().string() + "/" + value);
    auto root = Store::resolve(store.root().string());
    if (!resolved || !root) return std::nullopt;
    if (*resolved == *root || resolved->starts_with(*root == "/" ? *root : *root + "/")) return resolved;
    return std::nullopt;
}

// The id of the first other note that names the resolved location in one of its companions.
std::optional<std::string> otherUser(const Store& store, const NoteListing& listing, const fs::path& notePath,
                                     const Note& note, const fs::path& location) {
    for (const auto& [path, other] : listing.notes) {
        if (path == notePath || other.id == note.id) continue;
        for (const auto* value : {&other.transcript, &other.media, &other.video}) {
            if (!*value || (*value)->empty()) continue;
            if (resolvedInsideStore(store, **value) == location.string()) return other.id;
        }
    }
    return std::nullopt;
}

bool isFolder(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// "<id>.<ext>" or "<id>-<n>.<ext>", the names filing gives a note's files; the note
// file itself and hidden files are not among them.
bool isNamedAfter(std::string_view name, const std::string& id) {
    if (!name.starts_with(id)) return false;
    std::string_view rest = name.substr(id.size());
    if (rest.starts_with('-')) {
        const std::size_t digits = rest.find_first_not_of("0123456789", 1);
        if (digits == 1 || digits == std::string_view::npos) return false;
        rest.remove_prefix(digits);
    }
    return rest.size() > 1 && rest.front() == '.' && rest.find('.', 1) == std::string_view::npos && rest != ".md";
}

}  // namespace

std::vector<fs::path> Deletion::paths() const {
    std::vector<fs::path> removed;
    for (const auto* companion : {&transcriptPath, &mediaPath, &videoPath}) {
        if (*companion) removed.push_back(**companion);
    }
    removed.insert(removed.end(), ownedPaths.begin(), ownedPaths.end());
    removed.insert(removed.end(), inboxPaths.begin(), inboxPaths.end());
    removed.insert(removed.end(), aiFolderPaths.begin(), aiFolderPaths.end());
    removed.push_back(notePath);
    return removed;
}

InboxCopies Store::inboxCopies(const Note& note, const NoteListing& listing) const {
    InboxCopies copies;
    if (note.sourceUUID.empty()) return copies;
    std::vector<Recording> matching;
    for (auto& recording : scanInbox(*this, 0, std::nullopt, platform::TimeZone::current()).ready) {
        if (recording.sourceUUID == note.sourceUUID) matching.push_back(std::move(recording));
    }
    if (matching.empty()) return copies;
    for (const auto& [path, other] : listing.notes) {
        if (other.id == note.id || other.sourceUUID != note.sourceUUID) continue;
        for (const auto& recording : matching) {
            copies.shared.push_back("inbox: " + recording.label() + " (also used by " + other.id + ")");
        }
        return copies;
    }
    for (const auto& recording : matching) {
        copies.paths.push_back(recording.audio);
        if (recording.sidecar) copies.paths.push_back(*recording.sidecar);
    }
    return copies;
}

std::optional<Deletion> Store::planDelete(const std::string& id) const {
    const NoteListing listing = allNotesWithPaths();
    auto found = std::find_if(listing.notes.begin(), listing.notes.end(), [&](const auto& pair) { return pair.second.id == id; });
    if (found == listing.notes.end()) return std::nullopt;
    const auto& [notePath, note] = *found;
    const NoteHome home = NoteHome::of(notePath, note.id, root());

    Deletion plan;
    plan.noteId = note.id;
    plan.title = note.title;
    plan.notePath = notePath;
    const Companion companions[] = {
        {"transcript", note.transcript, home.transcriptBoundary(), plan.transcriptPath},
        {"media", note.media, home.mediaBoundary(), plan.mediaPath},
        {"video", note.video, home.mediaBoundary(), plan.videoPath},
    };
    std::set<std::string> named;  // where this note's own fields lead
    for (const auto& companion : companions) {
        if (!companion.value || companion.value->empty()) continue;
        const std::string& value = *companion.value;
        auto location = pathWithin(value, companion.boundary);
        if (!location) {
            plan.refused.push_back(companion.kind + ": " + value);
            continue;
        }
        named.insert(location->string());
        if (!deletionExistsAt(*location)) continue;
        // Only files are removed; a folder would fail the deletion at every run.
        if (isFolder(*location)) {
            plan.refused.push_back(companion.kind + ": " + value + " (a folder, not a file)");
            continue;
        }
        if (auto other = otherUser(*this, listing, notePath, note, *location)) {
            plan.shared.push_back(companion.kind + ": " + value + " (also used by " + *other + ")");
            continue;
        }
        companion.path = *location;
    }
    if (auto folder = home.directory()) {
        std::vector<fs::path> owned;
        std::error_code error;
        for (fs::directory_iterator it(*folder, error), end; !error && it != end; it.increment(error)) {
            const fs::path& file = it->path();
            if (file == notePath || !isNamedAfter(file.filename().string(), home.id)) continue;
            struct stat status {};
            if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
            auto location = resolve(file.string());
            if (!location || named.contains(*location)) continue;
            if (auto other = otherUser(*this, listing, notePath, note, *location)) {
                plan.shared.push_back("file: " + file.filename().string() + " (also used by " + *other + ")");
                continue;
            }
            owned.push_back(*location);
        }
        std::sort(owned.begin(), owned.end());
        plan.ownedPaths = std::move(owned);
    }

    InboxCopies inbox = inboxCopies(note, listing);
    plan.inboxPaths = inbox.paths;
    plan.shared.insert(plan.shared.end(), inbox.shared.begin(), inbox.shared.end());
    {
        std::lock_guard guard(AIFolder::lock());
        auto targets = AIFolder(*this).deletionTargets(note.id);
        plan.aiFolderPaths = targets.files;
        plan.aiFolderDirectory = targets.directory;
    }
    for (const auto& path : plan.paths()) plan.bytesFreed += sizeOf(path);
    plan.directory = home.directory();
    return plan;
}

Deletion Store::deleteNote(const Deletion& plan) const {
    for (const auto& path : plan.paths()) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
        const int error = errno;
        throw StoreError("could not delete " + path.string() + ": " + platform::errorText(error));
    }
    // Folders go only when empty: a set-aside note or a file of the user's keeps them.
    if (plan.directory) {
        sweepTemporaries(*plan.directory);
        ::rmdir(plan.directory->c_str());
    }
    if (plan.aiFolderDirectory) {
        ::rmdir(plan.aiFolderDirectory->c_str());
        std::lock_guard guard(AIFolder::lock());
        try {
            AIFolder(*this).forget(plan.noteId);
        } catch (const StoreError&) {
            // The copies are gone; a manifest that still lists them is mended by the next sync.
        }
    }
    return plan;
}

}  // namespace tarnwick
