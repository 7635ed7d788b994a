/*
 * Files notes under the store root and keeps one recording from overwriting another's note. A
 * caller gets an id from allocateId, puts it in the note and passes that to writeNote, which
 * checks the record, then the id, writes the companion files and writes the note file last;
 * retitle reuses that path for a note already filed. No id is reserved in between, so the whole
 * sequence belongs inside one lockChanges hold.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/files/files.hpp"
#include "tarnwick/store/note-home.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/store/text-forms.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Comparing as unsigned char keeps UTF-8 bytes out of the range: 0xC3 stays 195 instead of turning
// negative and falling below 0x20.
bool holdsControlCharacters(const std::string& id) {
    return std::any_of(id.begin(), id.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

}  // namespace

std::string Store::mediaExtension(const fs::path& source, std::string_view fallback) {
    std::string ext = source.extension().string();
    // The extension includes its dot, so size 1 is a name ending in a dot: "clip." takes the
    // fallback, while "Take.M4A" gives "m4a".
    if (ext.size() <= 1) return std::string(fallback);
    ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

std::optional<fs::path> Store::pathWithin(std::string_view path, const fs::path& boundary) const {
    std::string absolute = path.starts_with('/') ? std::string(path) : root().string() + "/" + std::string(path);
    auto resolved = resolve(absolute);
    auto resolvedBoundary = resolve(boundary.string());
    if (!resolved || !resolvedBoundary) return std::nullopt;
    const std::string& q = *resolvedBoundary;
    // The added slash keeps "/s/notes-old" out of "/s/notes"; the root gets none, since "//" would
    // match no resolved path. The boundary itself counts as inside.
    if (*resolved == q || resolved->starts_with(q == "/" ? q : q + "/")) return fs::path(*resolved);
    return std::nullopt;
}

// If "memo" belongs to another source and "memo-2" cannot be read, the answer is "memo-3". Getting
// back the id of a note from the same source lets a repeated filing rewrite that note instead of
// adding one.
std::string Store::allocateId(const std::string& base, const std::string& sourceId) const {
    for (long number = 1;; ++number) {
        std::string candidate = number == 1 ? base : base + "-" + std::to_string(number);
        fs::path file = NoteHome::resolve(candidate, root()).notePath();
        if (!existsAt(file)) return candidate;
        try {
            if (readNote(file).sourceUUID == sourceId) return candidate;
        } catch (const std::exception&) {
            // An unreadable note still holds its id.
        }
    }
}

fs::path Store::writeNote(Note& note, const std::optional<std::string>& transcript,
                          const std::optional<fs::path>& mediaSource, const std::optional<fs::path>& videoSource) const {
    auto problems = validate(note);
    if (!problems.empty()) throw StoreError("invalid note " + pythonRepr(note.id) + ": " + fmt::format("{}", fmt::join(problems, "; ")));
    const std::string refusing = "refusing to write " + pythonRepr(note.id);
    // A note the store cannot read back would be filed again as a second note.
    if (auto problem = readBackProblem(note)) throw StoreError(refusing + ": " + *problem);
    ensureLayout();

    const NoteHome home = NoteHome::resolve(note.id, root());
    const fs::path location = home.notePath();
    // Links are followed here, so a note folder linked to somewhere outside notes/ is refused too.
    if (!pathWithin(home.noteRelative(), notesDir())) {
        throw StoreError(refusing + ": it resolves outside " + notesDir().string());
    }
    if (note.id.find('/') != std::string::npos) throw StoreError(refusing + ": a note id is a filename, not a path");
    // A hidden note would vanish from every listing, and a control character could cut a path short.
    if (note.id.starts_with('.')) throw StoreError(refusing + ": a note id must not begin with \".\"");
    if (holdsControlCharacters(note.id)) throw StoreError(refusing + ": a note id must not hold control characters");

    std::optional<Note> existing = noteById(note.id);
    if (existing && existing->sourceUUID != note.sourceUUID) {
        throw StoreError("refusing to overwrite " + pythonRepr(note.id) + ": it belongs to source_uuid " +
                         pythonRepr(existing->sourceUUID) + ", not " + pythonRepr(note.sourceUUID) + ". " +
                         "Use Store.allocateId() to get a free id before writing.");
    }
    // noteById gives none both for a missing file and for an unreadable one; a file standing there
    // tells the two apart.
    const bool setAside = !existing && existsAt(location);

    if (transcript) {
        fs::path path = home.transcriptPath();
        ensureParent(path);
        writeAtomically(*transcript, path);
        note.transcript = home.transcriptRelative();
    }
    auto copyCompanion = [&](const fs::path& source, const std::string& kind, const std::string& fallback) {
        std::string ext = mediaExtension(source, fallback);
        fs::path target = home.mediaPath(ext);
        try {
            ensureParent(target);
            copyFile(source, target);
        } catch (const std::exception& cause) {
            throw StoreError("could not copy " + kind + " for " + pythonRepr(note.id) + ": " + cause.what());
        }
        return std::pair{target, home.mediaRelative(ext)};
    };
    if (mediaSource) {
        auto [copied, relative] = copyCompanion(*mediaSource, "media", "m4a");
        note.media = relative;
        // A waveform already in the note is kept. The provider is tested first because an empty
        // std::function throws when called.
        if (!note.waveform && waveformProvider()) note.waveform = waveformProvider()(copied);
    }
    if (videoSource) note.video = copyCompanion(*videoSource, "video", "mov").second;
    // Waits until the companions are in place, so that a failed copy leaves the old file where it
    // was, and comes before the write that would replace it.
    if (setAside) setAsideUnreadable(location);

    ensureParent(location);
    // Last because the text carries the paths set above: an earlier failure leaves no new note
    // pointing at files that were not written.
    writeAtomically(note.toMarkdown(), location);
    return location;
}

Note Store::retitle(const std::string& id, const std::string& title) const {
    std::optional<Note> note = noteById(id);
    if (!note) throw StoreError("no note with id " + pythonRepr(id));
    note->title = pythonStrip(title);
    // Write back the file that was read, whatever a hand edit put in its id field.
    note->id = id;
    // With no sources passed, the transcript, media and video paths go back as they were read, and
    // the unchanged source_uuid passes the ownership check.
    writeNote(*note);
    return *note;
}

}  // namespace tarnwick
