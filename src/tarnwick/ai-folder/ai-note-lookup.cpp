/*
 * Goes from an id to a note, from the note to its transcript file and from that file to text, each
 * step needing the result of the one before. Callers with several ids pass the same scanned list
 * every time, so the store is listed at most once, and only after a direct lookup has failed.
 * aiSpelled then turns a resolved path back into the store's own spelling.
 */
#include "tarnwick/ai-folder/ai-note-lookup.hpp"

#include "platform/files/regular-file.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/ai-folder/ai-folder-manifest.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/store/note-home.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// The note at the id's own home, when that file is a note of this id.
std::optional<LocatedNote> noteAtHome(const Store& store, std::string_view id) {
    const std::string name(id);
    fs::path file = NoteHome::resolve(name, store.root()).notePath();
    if (!Status::isFile(file)) return std::nullopt;
    try {
        Note note = Store::readNote(file);
        // A file at this home whose front matter carries another id is passed over, leaving the
        // scan to decide.
        if (note.id == id) return LocatedNote{std::move(file), std::move(note)};
    } catch (const std::exception&) {
        // Unreadable here; the scan may still find the id elsewhere.
    }
    return std::nullopt;
}

}  // namespace

std::optional<LocatedNote> aiLocateNote(const Store& store, std::string_view id,
                                        std::optional<std::vector<LocatedNote>>& scanned) {
    // The id becomes part of a path here, so any other id skips this step and is only compared as
    // text in the scan.
    if (AIName::isPlainComponent(id)) {
        if (auto found = noteAtHome(store, id)) return found;
    }
    if (!scanned) {
        // Filled before the listing, so a failed listing leaves an empty list and later lookups do
        // not try again.
        scanned.emplace();
        try {
            auto listing = store.allNotesWithPaths();
            scanned->reserve(listing.notes.size());
            for (auto& [path, note] : listing.notes) scanned->push_back({std::move(path), std::move(note)});
        } catch (const StoreError&) {
            // A notes folder that cannot be listed holds nothing to find.
        }
    }
    for (const auto& located : *scanned) {
        if (located.note.id == id) return located;
    }
    return std::nullopt;
}

std::optional<fs::path> aiTranscriptFile(const Store& store, const Note& note, const fs::path& notePath) {
    if (!note.transcript || note.transcript->empty()) return std::nullopt;
    const NoteHome home = NoteHome::of(notePath, note.id, store.root());
    auto location = store.pathWithin(*note.transcript, home.transcriptBoundary());
    if (!location || !Status::isFile(*location)) return std::nullopt;
    return location;
}

std::optional<AITranscript> aiTranscript(const Store& store, const Note& note, const fs::path& notePath) {
    auto file = aiTranscriptFile(store, note, notePath);
    if (!file) return std::nullopt;
    std::string bytes;
    try {
        bytes = platform::readRegularFile(*file, Status::maximumTranscriptBytes);
    } catch (const platform::FileReadError&) {
        return std::nullopt;
    }
    std::string text = platform::isValidUtf8(bytes) ? std::move(bytes) : platform::fromScalars(platform::toScalars(bytes));
    if (platform::trimmedView(text, platform::isWhitespaceOrNewline).empty()) return std::nullopt;
    return AITranscript{std::move(*file), std::move(text)};
}

fs::path aiSpelled(const Store& store, const fs::path& path) {
    auto root = Store::resolve(store.root().string());
    if (!root) return path;
    // The closing slash keeps a root /data/store from matching /data/store2/a. With the store
    // opened as /link, /data/store/notes/a.txt loses its first 12 characters and becomes
    // /link/notes/a.txt.
    const std::string prefix = *root == "/" ? "/" : *root + "/";
    const std::string text = path.string();
    if (!text.starts_with(prefix)) return path;
    return store.root() / text.substr(prefix.size());
}

}  // namespace tarnwick
