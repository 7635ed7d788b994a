/*
 * Moves the notes of a legacy store into folders of their own, together with the files their
 * transcript, media and video keys name. migrateStore lists the notes once and counts how often
 * each file is named; then planMove judges each legacy note by reading only, and carryOut acts on
 * its plan unless this is a dry run. The counts are taken before the first move and not updated,
 * since the later search for strays in raw/ and media/ asks what the notes named at the start. A
 * note's refusal or failure goes into the report and the loop goes on.
 */
#include "tarnwick/store/migration.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <variant>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/files/regular-file.hpp"
#include "tarnwick/store/note-home.hpp"
#include "tarnwick/store/text-forms.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view emDash = "\u2014";

using ReferenceCount = std::map<std::string, int>;

// A companion key of a note and where migration takes it.
struct Key {
    std::string name;
    std::optional<std::string> Note::*field;
    fs::path boundary;          // of the legacy home
    std::string folder;         // as named in messages
    std::string defaultExtension;  // empty for the transcript, whose name is fixed
};

// lstat does not follow a final link, so a dangling link still counts as present and its name as
// taken. An lstat that fails for whatever reason reads as absent.
bool existsAt(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Compares text only, so both paths must be resolved first. The added slash keeps siblings out:
// under /a/store, /a/store/raw/x passes and /a/store2/x does not.
std::optional<std::string> insideRoot(const std::string& path, const std::string& root) {
    if (path == root || path.starts_with(root == "/" ? root : root + "/")) return path;
    return std::nullopt;
}

// How many notes name each resolved path inside the store, counted before anything moves.
ReferenceCount countReferences(const Store& store, const NoteListing& listing) {
    ReferenceCount count;
    const auto root = Store::resolve(store.root().string());
    if (!root) return count;
    for (const auto& [path, note] : listing.notes) {
        for (const auto* value : {&note.transcript, &note.media, &note.video}) {
            if (!*value || (*value)->empty()) continue;
            // Resolving makes different spellings of one file share one entry; a relative value
            // starts at the store's root.
            auto resolved = Store::resolve((*value)->starts_with('/') ? **value : store.root().string() + "/" + **value);
            if (resolved && insideRoot(*resolved, *root)) ++count[*resolved];
        }
    }
    return count;
}

// A copy of the note whose transcript, media or video key holds value.
Note rewriteField(const Note& note, std::string_view field, std::string value) {
    Note copy = note;
    if (field == "transcript") copy.transcript = std::move(value);
    if (field == "media") copy.media = std::move(value);
    if (field == "video") copy.video = std::move(value);
    return copy;
}

// Gives "mov" for Talk.MOV, without the dot because mediaPath adds its own, and an empty string
// for a name without an extension.
std::string lowercaseExtension(const fs::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

struct Plan {
    Note rewritten;
    std::vector<std::pair<fs::path, fs::path>> moves;
};

// The moves and the rewritten note, or the reason to leave the note where it is.
std::variant<Plan, std::string> planMove(const Store& store, const Note& note, const ReferenceCount& references) {
    const fs::path& root = store.root();
    const NoteHome legacy{NoteHome::Layout::legacy, note.id, root};
    const NoteHome nested{NoteHome::Layout::nested, note.id, root};
    const fs::path folder = root / "notes" / note.id;
    const std::string id = note.id;

    // A link in place of the note's folder could lead elsewhere, and the moves would follow it.
    if (!store.pathWithin(nested.noteRelative(), store.notesDir())) {
        return id + ": " + folder.filename().string() + "/ resolves outside notes/";
    }
    struct stat status {};
    // stat follows links, so a link to a directory passes; a missing folder passes too, as
    // carryOut creates it.
    if (::stat(folder.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        return id + ": " + folder.filename().string() + " is a file, not a directory";
    }

    const Key keys[] = {
        {"transcript", &Note::transcript, legacy.transcriptBoundary(), "raw/", ""},
        {"media", &Note::media, legacy.mediaBoundary(), "media/", "m4a"},
        {"video", &Note::video, legacy.mediaBoundary(), "media/", "mov"},
    };
    Plan plan{note, {}};
    std::set<std::string> destinations;
    for (const Key& key : keys) {
        const std::optional<std::string>& value = note.*key.field;
        if (!value || value->empty()) continue;
        const std::string quoted = id + ": " + key.name + " " + pythonRepr(*value);
        auto source = store.pathWithin(*value, key.boundary);
        if (!source) return quoted + " resolves outside " + key.folder;
        // Moving a shared file would break the other note's key, so the whole note stays.
        if (auto count = references.find(source->string()); count != references.end() && count->second > 1) {
            return quoted + " is also used by another note";
        }
        // A whole folder (the legacy folder itself, say) is not a note's file to move.
        if (::stat(source->c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return quoted + " is a folder, not a file";

        std::string ext;
        fs::path destination;
        if (key.defaultExtension.empty()) {
            destination = nested.transcriptPath();
        } else {
            ext = lowercaseExtension(*source);
            if (ext.empty()) ext = key.defaultExtension;
            destination = nested.mediaPath(ext);
        }
        // Catches clashes within one note, which the disk cannot show yet: media a.mov and video
        // b.mov would both be named after the id with the extension mov.
        if (!destinations.insert(destination.string()).second) {
            return id + ": two of its files would both become " + destination.filename().string();
        }
        // A missing source is no refusal: after an interrupted run the file may already lie at its
        // destination, so the key is rewritten without a move. Only when source and destination
        // both exist is the note refused here.
        if (existsAt(*source)) {
            if (existsAt(destination)) return id + ": " + destination.filename().string() + " already exists";
            plan.moves.emplace_back(*source, destination);
        }
        plan.rewritten = rewriteField(plan.rewritten, key.name,
                                      key.defaultExtension.empty() ? nested.transcriptRelative() : nested.mediaRelative(ext));
    }

    if (auto problem = readBackProblem(plan.rewritten)) return id + ": " + *problem;

    // A note file left by an earlier run that stopped part-way is accepted when it is
    // exactly what this run would write.
    const fs::path notePath = nested.notePath();
    if (existsAt(notePath)) {
        std::optional<std::string> text;
        try {
            text = platform::readRegularFile(notePath, Store::maximumNoteFileBytes);
        } catch (const platform::FileReadError&) {
        }
        if (!text || *text != plan.rewritten.toMarkdown()) return id + ": " + notePath.filename().string() + " already exists";
    }
    return plan;
}

// Companions move first, then the new note file is written, and the legacy note file goes last.
// Whatever step throws, the legacy note is still there, so the next run plans it again and skips
// the files already moved.
void carryOut(const Store& store, const Note& note, const Plan& plan) {
    const NoteHome legacy{NoteHome::Layout::legacy, note.id, store.root()};
    const NoteHome nested{NoteHome::Layout::nested, note.id, store.root()};
    fs::create_directories(store.root() / "notes" / note.id);
    for (const auto& [from, to] : plan.moves) {
        // Never onto a file that appeared since the plan was made.
        if (int error = platform::renameNoReplace(from, to)) {
            throw StoreError("could not move " + from.filename().string() + ": " + platform::errorText(error));
        }
    }
    Store::writeAtomically(plan.rewritten.toMarkdown(), nested.notePath());
    if (::unlink(legacy.notePath().c_str()) != 0 && errno != ENOENT) {
        // Saved at once, because building the message could change errno.
        const int error = errno;
        throw StoreError("could not remove " + legacy.notePath().filename().string() + ": " + platform::errorText(error));
    }
}

std::string plural(std::size_t count) { return count == 1 ? "" : "s"; }

}  // namespace

MigrationReport migrateStore(const Store& store, bool dryRun) {
    MigrationReport report;
    report.dryRun = dryRun;
    const NoteListing listing = store.allNotesWithPaths();
    for (const auto& unreadable : listing.skipped) report.unreadable.push_back(unreadable.path.filename().string());
    const ReferenceCount references = countReferences(store, listing);

    for (const auto& [path, note] : listing.notes) {
        // The test is on the exact path, so a file directly in notes/ whose name is not its note's
        // id is also counted here and left alone.
        if (path.string() != NoteHome{NoteHome::Layout::legacy, note.id, store.root()}.notePath().string()) {
            ++report.alreadyNested;
            continue;
        }
        auto planned = planMove(store, note, references);
        if (auto* reason = std::get_if<std::string>(&planned)) {
            report.refused.push_back(*reason);
            continue;
        }
        if (!dryRun) {
            try {
                carryOut(store, note, std::get<Plan>(planned));
            } catch (const std::exception& error) {
                report.partial.push_back(note.id + ": " + error.what());
                continue;
            }
        }
        report.migrated.push_back(note.id);
    }

    for (const char* name : {"raw", "media"}) {
        const fs::path folder = store.root() / name;
        std::vector<std::string> entries;
        std::error_code error;
        // The error_code forms report instead of throwing; a folder that is missing or fails while
        // being read is passed over, neither searched nor removed.
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            entries.push_back(entry->path().filename().string());
        }
        if (error) continue;
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            // Hidden files are not reported, yet they keep the folder from being removed below.
            if (entry.starts_with('.')) continue;
            // The counts are keyed by resolved path, so the entry is resolved too. Files that
            // refused notes name, and in a dry run those still to move, are in the counts and so
            // are no strays.
            auto resolved = Store::resolve((folder / entry).string());
            if (!resolved || !references.contains(*resolved)) report.strays.push_back(std::string(name) + "/" + entry);
        }
        // rmdir succeeds only on an empty folder, so no separate check is needed.
        if (!dryRun && ::rmdir(folder.c_str()) == 0) report.removed.push_back(name);
    }
    return report;
}

// The first line is present even when nothing moved; with one note in a dry run it reads "would
// move 1 note". The other lines appear only when there is something to tell.
std::string MigrationReport::render() const {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("{} {} note{}", dryRun ? "would move" : "moved", migrated.size(), plural(migrated.size())));
    if (alreadyNested != 0) lines.push_back(fmt::format("{} already had a directory of their own", alreadyNested));
    for (const auto& entry : refused) lines.push_back("  KEPT     " + entry);
    for (const auto& entry : partial) lines.push_back(fmt::format("  PARTIAL  {} {} some of its files moved and some did not", entry, emDash));
    for (const auto& entry : strays) lines.push_back(fmt::format("  STRAY    {} {} no note points at it", entry, emDash));
    if (!unreadable.empty()) {
        lines.push_back(fmt::format("  {} note{} could not be read {} the strays above may include files one of them owns",
                                    unreadable.size(), plural(unreadable.size()), emDash));
    }
    for (const auto& entry : removed) lines.push_back("  removed  " + entry + "/ (empty)");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
    return text;
}

}  // namespace tarnwick
