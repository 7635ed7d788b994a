/*
 * Gathers the state of one store into a single JSON document. document probes the Voice Memos
 * folder, goes through the notes once, counting them while keeping just those the limit asks for,
 * then sorts the kept ones, adds previews and assembles the result. Problems met on the way become
 * blocker objects, built by one function per kind and appended in a fixed order. The access word
 * and the listing failure each feed both a blocker and a plain field, so the two agree. The
 * remaining functions are the helpers for paths, times and text that these steps share.
 */
#include "tarnwick/status/status.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/files/regular-file.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/ai-folder/ai-note-lookup.hpp"
#include "tarnwick/status/status-texts.hpp"
#include "tarnwick/store/text-forms.hpp"
#include "tarnwick/voice-memos/voice-memos.hpp"

namespace tarnwick::Status {
namespace fs = std::filesystem;
namespace {

JSONValue text(std::string value) { return JSONValue::string(std::move(value)); }

JSONValue optionalText(const std::optional<std::string>& value) { return value ? text(*value) : JSONValue(); }

// An empty list gives an empty array, so a client can loop over it without checking first.
JSONValue texts(const std::vector<std::string>& values) {
    JSONValue::Array array;
    for (const auto& value : values) array.push_back(text(value));
    return JSONValue::array(std::move(array));
}

// The one place that fixes the shape of a blocker. The optional arguments keep their keys even
// when unset, so clients find the same eight keys in each. The callers here use two severities,
// "blocking" and "degraded"; the terminal text marks the first differently.
JSONValue blocker(std::string id, std::string severity, std::string title, std::string detail,
                  const std::vector<std::string>& steps, const std::optional<std::string>& copyPath = std::nullopt,
                  const std::optional<std::string>& openURL = std::nullopt,
                  const std::optional<std::string>& openLabel = std::nullopt) {
    return JSONValue::object({
        {"id", text(std::move(id))},
        {"severity", text(std::move(severity))},
        {"title", text(std::move(title))},
        {"detail", text(std::move(detail))},
        {"steps", texts(steps)},
        {"copy_path", optionalText(copyPath)},
        {"open_url", optionalText(openURL)},
        {"open_label", optionalText(openLabel)},
    });
}

// Splits at runs of the store's white space and joins the pieces with single spaces;
// stops once it holds more than limit scalars, which is all a preview looks at.
std::u32string collapsedScalars(std::string_view value, std::size_t limit) {
    std::u32string out;
    bool pendingSpace = false;
    for (char32_t scalar : platform::toScalars(value)) {
        if (isStoreWhitespace(scalar)) {
            // A run of white space is only remembered here and written once another scalar
            // follows. That drops it at the start, where out is still empty, and at the end, where
            // nothing follows.
            pendingSpace = !out.empty();
            continue;
        }
        // Tested before adding, and one step may add a space and a scalar, so the result can hold
        // up to limit + 2 scalars. Callers learn from a size above limit that the text was longer,
        // and must do the cutting themselves.
        if (out.size() > limit) break;
        if (pendingSpace) out += U' ';
        pendingSpace = false;
        out += scalar;
    }
    return out;
}

std::u32string collapsed(std::string_view value, std::size_t limit = std::u32string::npos) {
    // A preview needs only the start of a transcript: a well-formed start, cut where a
    // scalar begins, decodes as the whole text begins; the whole only if that fell short.
    constexpr std::size_t startBytes = 2048;
    // The shortcut is for small limits: up to 256 here, which covers the 180 of a preview but not
    // the default, which asks for the whole text. The size test also keeps value[cut] within the
    // text when cut starts at 2048.
    if (limit <= startBytes / 8 && value.size() > startBytes) {
        std::size_t cut = startBytes;
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
        if (platform::isValidUtf8(value.substr(0, cut))) {
            std::u32string out = collapsedScalars(value.substr(0, cut), limit);
            // More than limit scalars means the start was enough. Otherwise long runs of white
            // space may have used up the 2048 bytes, and the text is read again from the
            // beginning.
            if (out.size() > limit) return out;
        }
    }
    return collapsedScalars(value, limit);
}

std::string appName(const std::string& responsible) {
    // pathText comes first because a path ending in a slash has an empty filename.
    // "/Applications/Notes.app/" gives "Notes".
    std::string name = fs::path(pathText(responsible)).filename().string();
    if (name.ends_with(".app")) name.resize(name.size() - 4);
    return name;
}

bool fromEnvironment(const std::map<std::string, std::string>& environment) {
    auto home = environment.find("QUILL_HOME");
    if (home == environment.end()) return false;
    auto scalars = platform::toScalars(home->second);
    // A variable that is set but blank counts as not set, so from_env is true only when there is
    // something in it besides white space.
    return std::any_of(scalars.begin(), scalars.end(), [](char32_t scalar) { return !isStoreWhitespace(scalar); });
}

// The note file is notes/<id>.md, where the old layout keeps it.
bool isLegacyFile(const std::string& inNotes, const std::string& id, const Store& store) {
    // An id without a slash names one file, which its text alone matches.
    if (id.find('/') == std::string::npos) return inNotes.size() == id.size() + 3 && inNotes.starts_with(id) && inNotes.ends_with(".md");
    // An id with a slash is compared as a path, element by element, so a doubled slash does not
    // make two spellings of one file differ as it would in plain text.
    return store.listedNoteFile(inNotes) == store.notesDir() / (id + ".md");
}

// The noun brings its own leading space: a count of 1 with " note file" gives "1 note file", and 0
// takes the plural.
std::string plural(std::int64_t count, std::string_view one, std::string_view many) {
    return fmt::format("{}{}", count, count == 1 ? one : many);
}

}  // namespace

// Strips repeated slashes too, so "/a//" becomes "/a", but leaves the root "/" as it is.
std::string pathText(const fs::path& path) {
    std::string value = path.string();
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
}

std::optional<fs::path> findContainer(const std::vector<fs::path>& containers) { return VoiceMemos::existingContainer(containers); }

// Opens the folder rather than looking at its mode, because the system can refuse a listing that
// the permission bits would allow.
std::string containerAccess(const fs::path& container) {
    DIR* listing = ::opendir(container.c_str());
    if (listing != nullptr) {
        ::closedir(listing);
        return "ok";
    }
    // errno must be read straight after the failed opendir, since another call could overwrite it.
    // A plain file in the folder's place gives ENOTDIR and so counts as "missing".
    return errno == EACCES || errno == EPERM ? "denied" : "missing";
}

// stat follows symbolic links, so a link to a regular file counts as a file. A failed stat reads
// as false, whatever the cause.
bool isFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isDirectory(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string isoLocal(double seconds) {
    double whole = 0;
    // modf cuts toward zero and gives both parts the sign of the input, so a time before 1970 has
    // a negative fraction, which is put right below.
    double fraction = std::modf(seconds, &whole);
    auto wholeSeconds = static_cast<std::int64_t>(whole);
    auto microseconds = static_cast<std::int64_t>(std::nearbyint(fraction * 1e6));
    // Rounding can reach a full second: a fraction of 0.9999999 becomes 1000000 microseconds,
    // which would print seven digits, so it is carried into the seconds.
    if (microseconds >= 1000000) {
        microseconds -= 1000000;
        ++wholeSeconds;
    } else if (microseconds < 0) {
        // Borrows a second so the fraction is positive: -0.25 starts as 0 s and -250000 µs and
        // becomes -1 s and 750000 µs, the same instant.
        microseconds += 1000000;
        --wholeSeconds;
    }
    return isoLocal(wholeSeconds, microseconds);
}

// Expects microseconds from 0 to 999999; the overload for a double brings them into that range
// before calling this one.
std::string isoLocal(std::int64_t seconds, std::int64_t microseconds) {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    // localtime_r reads TZ only once per process unless asked to read it again.
    ::tzset();
    ::localtime_r(&time, &local);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    // A whole second is written without a fraction, so the length of the text varies and readers
    // must accept both forms.
    if (microseconds != 0) out += fmt::format(".{:06d}", microseconds);
    long offset = local.tm_gmtoff;
    // The sign is split off first because dividing a negative offset would put a minus in both
    // fields. An offset of -12600 seconds gives 3 and 30, written "-03:30".
    long magnitude = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    // Offsets that are not whole minutes occur in old local mean times: 1172 seconds is written
    // "+00:19:32".
    if (magnitude % 60 != 0) out += fmt::format(":{:02d}", magnitude % 60);
    return out;
}

std::string previewOf(std::string_view value) {
    std::u32string scalars = collapsed(value, previewChars);
    // collapsed returns more than previewChars scalars when the text is longer, so a size within
    // the limit means this is the whole text and no "…" is needed.
    if (scalars.size() <= previewChars) return platform::fromScalars(scalars);
    scalars.resize(previewChars);
    // Looks for the last space within the first 180 scalars. If it is at index 172, the preview
    // keeps 172 scalars and drops the space; if it is at 40, cutting there would lose too much, so
    // the word is split at 180.
    auto space = scalars.rfind(U' ');
    // Cut at a word only when that keeps most of the preview.
    if (space != std::u32string::npos && space >= 109) scalars.resize(space);
    return platform::fromScalars(scalars) + "…";
}

// Gives the whole transcript or nothing. No file, a failed or oversized read and text that is not
// UTF-8 all end the same way, so one bad transcript costs its note the preview and not the
// document.
std::optional<std::string> readTranscript(const Store& store, const Note& note, const fs::path& notePath) {
    auto location = aiTranscriptFile(store, note, notePath);
    if (!location) return std::nullopt;
    try {
        std::string bytes = platform::readRegularFile(*location, maximumTranscriptBytes);
        if (!platform::isValidUtf8(bytes)) return std::nullopt;
        return bytes;
    } catch (const platform::FileReadError&) {
        return std::nullopt;
    }
}

// The preview is passed in, not worked out here, because its source depends on the note: document
// chooses between the summary and the transcript. Optional fields keep their keys when they have
// no value.
JSONValue noteSummary(const Note& note, const fs::path& path, const std::string& preview) {
    JSONValue::Array items;
    for (const auto& item : note.actionItems) {
        items.push_back(JSONValue::object({
            {"task", text(item.task)},
            {"due", optionalText(item.due)},
            {"status", text(item.status)},
        }));
    }
    return JSONValue::object({
        {"id", text(note.id)},
        {"title", text(note.title)},
        {"summary", text(note.summary)},
        {"preview", text(preview)},
        {"captured", text(note.captured.isoformat('T'))},
        {"duration_sec", note.durationSec ? JSONValue::number(*note.durationSec) : JSONValue()},
        {"type", text(note.type)},
        {"source", text(note.source)},
        {"engine", text(note.engine)},
        {"quality", text(note.quality)},
        {"distilled", JSONValue::boolean(note.distilled)},
        {"topics", texts(note.topics)},
        {"people", texts(note.people)},
        {"projects", texts(note.projects)},
        {"action_items", JSONValue::array(std::move(items))},
        {"path", text(pathText(path))},
        {"transcript", optionalText(note.transcript)},
        {"media", optionalText(note.media)},
        {"video", optionalText(note.video)},
        {"waveform", optionalText(note.waveform)},
        {"source_uuid", text(note.sourceUUID)},
    });
}

JSONValue fullDiskAccessBlocker(const fs::path& container, const std::optional<std::string>& responsible,
                                const std::string& executable) {
    std::vector<std::string> steps{"Open System Settings → Privacy & Security → Full Disk Access."};
    // The advice depends on whether the responsible app is known. If so, the steps name its
    // bundle; if not, they can only describe which app to look for, and name the executable as the
    // thing not to add.
    if (responsible) {
        std::string app = appName(*responsible);
        steps.push_back("Click + and add " + *responsible + " — macOS attributes this file access to “" + app +
                        "”, the bundle, not to the binary inside it.");
        steps.push_back("Toggle it on, then fully quit and relaunch " + app + ". macOS only applies a grant on relaunch.");
        steps.push_back("This build is signed ad-hoc rather than with a Developer ID, so macOS anchors the grant to the "
                        "binary. Rebuilding changes it and the grant has to be re-added.");
    } else {
        steps.push_back("Click + and add the app that launched this command — the terminal, if you ran it yourself. TCC "
                        "attributes a subprocess's file access to whatever is responsible for it, never to " +
                        executable + ".");
        steps.push_back("Toggle it on, then fully quit and reopen that app. The permission only takes effect on relaunch.");
    }
    // responsible is also the path offered for copying, so an unknown app leaves copy_path without
    // a value while the link to the settings pane remains.
    return blocker("full-disk-access", "blocking", "Full Disk Access is denied",
                   "Permission denied reading " + pathText(container) +
                       ". macOS TCC blocks this directory, so `quill ingest voice-memos` reads an empty library and "
                       "writes nothing — with no error you would see from a terminal. Recording is unaffected: the "
                       "microphone is a separate permission and the inbox is an ordinary folder, so you can record and "
                       "transcribe with this still denied.",
                   steps, responsible, std::string(fullDiskAccessPane), "Open Full Disk Access");
}

// access is the word containerAccess gives, or "missing" when no container was found. "missing"
// selects the first step that does not promise an import of Voice Memos.
JSONValue storeMissingBlocker(const Store& store, std::string_view access) {
    std::vector<std::string> steps{
        access == "missing" ? StatusTexts::runIngestWithoutLibrary : "Run Ingest. It creates the store and imports every Voice Memo it can read.",
        "Or press the record hotkey — a recording writes the store on its way past.",
    };
    // In document this goes together with the full disk access blocker, which has been added
    // before this one.
    if (access == "denied") {
        steps.push_back("Grant Full Disk Access first — without it ingest completes successfully having read nothing.");
    }
    steps.push_back("Nothing exists at " + pathText(store.root()) + " until then.");
    return blocker("store-missing", "blocking", "No store yet",
                   pathText(store.notesDir()) + " does not exist. Nothing has been ingested.", steps,
                   pathText(store.root()));
}

// failure becomes the start of a sentence and a full stop is added after it, so it should come
// without one.
JSONValue unlistedNotesBlocker(const std::string& failure, const Store& store) {
    return blocker("notes-unlisted", "blocking", "The notes folder cannot be read",
                   failure + ". No note can be shown, found or filed until it can: ingest stops rather than file a "
                             "recording that may already be there.",
                   {"Check that " + pathText(store.notesDir()) + " and the folders above it can be read and entered by "
                        "this user.",
                    "Then run `quill status` again."},
                   pathText(store.notesDir()));
}

JSONValue unreadableBlocker(const std::vector<UnreadableNote>& unreadable, const Store& store) {
    auto count = static_cast<std::int64_t>(unreadable.size());
    std::vector<std::string> steps;
    // At most five files are named and the rest are counted: seven give five steps and "…and 2
    // more.", while exactly five give no such line.
    for (const auto& note : pythonPrefix(unreadable, 5)) {
        // Collapsing without a limit keeps the full message but turns its line breaks into spaces,
        // so a parser error over several lines stays one step.
        steps.push_back(note.path.filename().string() + ": " + platform::fromScalars(collapsed(note.error)));
    }
    if (count > 5) steps.push_back(fmt::format("…and {} more.", count - 5));
    steps.push_back("Fix the frontmatter by hand, or move the file out of notes/.");
    return blocker("unreadable-notes", "degraded", plural(count, " note file", " note files") + " cannot be parsed",
                   "These files are in notes/ but no read path can see them — not this list, not `allocate_id`, not "
                   "the idempotency check. Usually a hand edit that left the frontmatter invalid. Nothing was lost; "
                   "nothing can find them either.",
                   steps, pathText(store.notesDir()));
}

// A filing stopped between copying the audio and writing the note is no broken note: the
// recording is still in the inbox until its note is written.
JSONValue interruptedFilingBlocker(const std::vector<UnreadableNote>& interrupted, const Store& store) {
    auto count = static_cast<std::int64_t>(interrupted.size());
    std::vector<std::string> steps;
    // Names the folder that holds the note's path rather than the file, since the note itself has
    // not been written: a path ending in "abc/note.md" gives "abc/".
    for (const auto& note : pythonPrefix(interrupted, 5)) steps.push_back(note.path.parent_path().filename().string() + "/");
    if (count > 5) steps.push_back(fmt::format("…and {} more.", count - 5));
    steps.push_back("Run `quill ingest recordings`: it files each recording still in inbox/ into its folder.");
    return blocker("interrupted-filing", "degraded",
                   plural(count, " note folder holds", " note folders hold") + " audio but no note yet",
                   "A filing was stopped after it copied the audio and before it wrote the note. Nothing was lost: "
                   "the recording stays in inbox/ until its note is written.",
                   steps, pathText(store.notesDir()));
}

// count is the number of listed notes that isLegacyFile recognised; document leaves the blocker
// out when it is 0.
JSONValue legacyLayoutBlocker(std::int64_t count, const Store& store) {
    return blocker("legacy-layout", "degraded", plural(count, " recording is", " recordings are") + " in the old layout",
                   "Their transcripts are in raw/ and their audio and video in media/, tied to the note only by a "
                   "shared id. Everything works; nothing on disk says the files belong together.",
                   {"Run `quill migrate -n` to see exactly what would move.",
                    "Then `quill migrate` to move each recording into notes/<id>/.",
                    "Nothing is deleted, and a note it cannot move cleanly is left alone."},
                   pathText(store.notesDir()));
}

JSONValue document(const Store& store, const StatusOptions& options) {
    auto container = findContainer(options.containers);
    // No container and a container that has gone both read "missing", but only a denied one
    // becomes a blocker.
    std::string access = container ? containerAccess(*container) : "missing";
    JSONValue::Array blockers;
    // Without a library there is nothing to import and nothing to fix: no blocker.
    if (container && access == "denied") {
        blockers.push_back(fullDiskAccessBlocker(*container, options.responsible, options.executable));
    }

    bool exists = isDirectory(store.notesDir());
    // 0 doubles as "no note seen"; last_write is filled in only when a modification time above 0
    // turns up.
    double latest = 0;
    std::int64_t noteCount = 0;
    std::int64_t pending = 0;
    std::int64_t legacy = 0;
    // The notes the document lists, newest first by the captured text alone, equal texts in
    // the listing's order. Only as many are kept while the listing runs: the rest are
    // counted and let go, not held for the whole store.
    struct Kept {
        std::int64_t index;  // in the listing
        // The heap moves these small entries about while the notes stay where they are. A slot is
        // the shared index of one note in notes and captured, so the two lists must grow and
        // change together.
        std::size_t slot;    // in notes and captured
    };
    std::vector<ListedNote> notes;
    std::vector<std::string> captured;  // each kept note's captured text
    // ISO texts compare in time order as plain strings, so the greater text is the newer. The
    // index settles ties, so no two entries compare equal and the final order does not depend on
    // how the heap arranged them.
    const auto newer = [&](const Kept& a, const Kept& b) {
        const int order = captured[a.slot].compare(captured[b.slot]);
        return order != 0 ? order > 0 : a.index < b.index;
    };
    // A negative limit drops from the end of the whole order, which needs all of it.
    const auto keep = options.limit < 0 ? std::numeric_limits<std::int64_t>::max() : options.limit;
    // The standard heap functions put the largest element on top. With newer as the less-than,
    // that is the oldest note, the next to give way.
    std::vector<Kept> kept;  // a heap with the oldest kept note on top, once full
    std::string capturedText;
    // Called once per readable note. The counts come before the test for keeping, so note_count,
    // pending, legacy and latest cover the notes that are let go as well.
    const auto take = [&](ListedNote&& listed) {
        const Note& note = listed.note;
        latest = std::max(latest, listed.modificationTime);
        if (note.quality == "pending") ++pending;
        if (isLegacyFile(listed.inNotes, note.id, store)) ++legacy;
        const std::int64_t index = noteCount++;
        capturedText = note.captured.isoformat('T');
        // With a limit of 0 nothing is kept and notes are only counted; the keep > 0 test below
        // also stops front() from being called on an empty heap.
        if (static_cast<std::int64_t>(kept.size()) < keep) {
            // The slot is the size before the note is added, so this entry must be pushed before
            // notes grows.
            kept.push_back({index, notes.size()});
            captured.push_back(std::move(capturedText));
            notes.push_back(std::move(listed));
            // The heap is built once, at the moment the limit is reached. If there are fewer notes
            // it is never needed, and the sort after the listing orders them.
            if (static_cast<std::int64_t>(kept.size()) == keep) std::make_heap(kept.begin(), kept.end(), newer);
        } else if (keep > 0 && capturedText > captured[kept.front().slot]) {
            // Later in the listing, an equal text is older than every kept one.
            std::pop_heap(kept.begin(), kept.end(), newer);
            // pop_heap has moved the oldest entry to the back, and the newcomer takes its slot.
            // With a limit of 2 and days 01 and 03 kept, day 02 replaces 01 in its slot, and a
            // later 01 is turned away.
            const std::size_t slot = kept.back().slot;
            // newer reads the texts through the slots, so this text may change only between
            // pop_heap and push_heap, while its entry is outside the heap. Changing it earlier or
            // later would break the heap's order.
            captured[slot].swap(capturedText);
            notes[slot] = std::move(listed);
            kept.back() = {index, slot};
            std::push_heap(kept.begin(), kept.end(), newer);
        }
    };
    std::vector<UnreadableNote> skipped;
    std::optional<std::string> listingFailure;
    struct stat notesStatus {};
    // Three outcomes: a folder is listed, a path that does not exist leaves listingFailure empty,
    // and anything else sets it. A folder above that may not be entered thus reports its error
    // instead of passing for a store not yet made.
    if (exists) {
        try {
            skipped = store.eachNote(take);
        } catch (const StoreError& error) {
            // What take counted and kept before the failure is not undone, so the document may
            // carry both an error and some notes.
            listingFailure = error.message();
        }
    } else if (::stat(store.notesDir().c_str(), &notesStatus) == 0) {
        // Something other than a folder stands where notes/ should be.
        listingFailure = Store::ioError("list", store.notesDir(), ENOTDIR).message();
    } else if (errno != ENOENT) {
        // ENOTDIR: the root itself, or a folder above it, is a file, a pipe or a device.
        listingFailure = Store::ioError("list", store.notesDir(), errno).message();
    }
    // A heap only guarantees its top, so the entries are put in full order here, newest first.
    std::sort(kept.begin(), kept.end(), newer);
    const std::optional<std::string> lastWrite = latest > 0 ? std::optional(isoLocal(latest)) : std::nullopt;
    // Previews read transcripts: only for the notes the document lists.
    JSONValue::Array listed;
    // Matters for a negative limit, where everything was kept: -2 with five notes leaves the
    // newest three, and -9 leaves none. For other limits kept is already short enough and nothing
    // is erased.
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(pythonPrefixLength(kept.size(), options.limit)), kept.end());
    for (const auto& entry : kept) {
        const Note& note = notes[entry.slot].note;
        const fs::path path = store.listedNoteFile(notes[entry.slot].inNotes);
        // A summary is used as it is, uncut, and spares reading the transcript. Without either,
        // the preview is an empty string.
        std::string preview = !note.summary.empty() ? note.summary : previewOf(readTranscript(store, note, path).value_or(""));
        listed.push_back(noteSummary(note, path, preview));
    }

    // At most one of these two is added. A failure goes first because exists is also false when
    // the path cannot be examined, and "No store yet" would then mislead.
    if (listingFailure) {
        blockers.push_back(unlistedNotesBlocker(*listingFailure, store));
    } else if (!exists) {
        blockers.push_back(storeMissingBlocker(store, access));
    }
    std::vector<UnreadableNote> broken, interrupted;
    // Copies the entries instead of moving them, because the unreadable list below still goes
    // through skipped and names both kinds.
    for (const auto& note : skipped) (note.interruptedFiling ? interrupted : broken).push_back(note);
    if (!broken.empty()) blockers.push_back(unreadableBlocker(broken, store));
    if (!interrupted.empty()) blockers.push_back(interruptedFilingBlocker(interrupted, store));
    if (legacy > 0) blockers.push_back(legacyLayoutBlocker(legacy, store));

    JSONValue::Array unreadable;
    for (const auto& note : skipped) {
        // The error stays as the store gave it, line breaks included; only the blocker's steps use
        // the collapsed form.
        unreadable.push_back(JSONValue::object({{"path", text(pathText(note.path))}, {"error", text(note.error)}}));
    }
    // Taken after the listing and the previews, so generated marks the end of the work rather than
    // its start.
    timeval now{};
    ::gettimeofday(&now, nullptr);
    // Clients and render find values by these key names. A field without a value is still written,
    // so its key can be relied on; a change of shape concerns statusSchema too.
    return JSONValue::object({
        {"schema", JSONValue::integer(statusSchema)},
        {"generated", text(isoLocal(now.tv_sec, now.tv_usec))},
        {"store", JSONValue::object({
                      {"root", text(pathText(store.root()))},
                      {"notes_dir", text(pathText(store.notesDir()))},
                      {"inbox_dir", text(pathText(store.inboxDir()))},
                      {"exists", JSONValue::boolean(exists)},
                      {"from_env", JSONValue::boolean(fromEnvironment(options.environment))},
                      {"note_count", JSONValue::integer(noteCount)},
                      {"pending_transcript", JSONValue::integer(pending)},
                      {"last_write", optionalText(lastWrite)},
                      {"unreadable", JSONValue::array(std::move(unreadable))},
                      {"error", optionalText(listingFailure)},
                  })},
        {"blockers", JSONValue::array(std::move(blockers))},
        {"notes", JSONValue::array(std::move(listed))},
        {"notes_truncated", JSONValue::boolean(options.limit < noteCount)},
        {"voice_memos", JSONValue::object({{"container", container ? text(pathText(*container)) : JSONValue()},
                                           {"access", text(access)}})},
        {"environment", JSONValue::object({{"executable", text(options.executable)},
                                           {"responsible", optionalText(options.responsible)}})},
    });
}

std::string json(const Store& store, const StatusOptions& options) {
    // The compact form has no line breaks and control characters inside strings are escaped, so
    // the document is exactly one line and the line feed marks its end.
    return serialized(document(store, options)) + "\n";
}

std::string runningExecutable(const std::vector<std::string>& arguments) {
    std::error_code error;
    // The overload with an error code does not throw for a failed read, so a system without /proc
    // goes on to the arguments.
    auto self = fs::read_symlink("/proc/self/exe", error);
    if (!error && !self.empty()) return self.string();
    if (arguments.empty()) return "";
    // The first argument is whatever the caller started the program as, possibly a bare name, so
    // it must be resolved; if that fails the result is empty rather than a guess.
    return Store::resolve(arguments.front()).value_or("");
}

}  // namespace tarnwick::Status
