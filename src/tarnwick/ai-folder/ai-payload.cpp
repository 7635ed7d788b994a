/*
 * Builds what an AI app is handed for one recording, the folder of copies or the whole library:
 * either text that carries the transcripts or a prompt that points the app at a folder. aiPayload
 * picks the builder by scope. The builder looks at what is on disk, answers with an AINotReady
 * reason when it cannot go on, and otherwise passes its findings to a text function. Paste-only
 * access gets text or a reason, and a single recording also falls back to text when its folder
 * cannot be used.
 */
#include "tarnwick/ai-folder/ai-payload.hpp"

#include <algorithm>
#include <vector>

#include "platform/unicode/unicode.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/ai-folder/ai-words.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/ai-folder/ai-folder-texts.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// The lines joined by line feeds, with one more at the end.
std::string joined(const Lines& lines) {
    // An empty entry comes out as a blank line, which is how the builders below space their
    // paragraphs.
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

void append(Lines& lines, const Lines& more) { lines.insert(lines.end(), more.begin(), more.end()); }

// The note's transcript with its speakers' names in place of their labels, trimmed.
std::string transcriptBody(const Note& note, std::string_view transcript) {
    // Trimming comes after the names are put in, so the blank lines around the body are just those
    // the builders add.
    return platform::trimmingWhitespaceAndNewlines(SpeakerNames::substitute(transcript, note.speakers));
}

// The folder holding the file, every link resolved; none when it cannot be resolved.
std::optional<std::string> resolvedFolderOf(const fs::path& file) { return Store::resolve(file.parent_path().string()); }

bool isLegacyNote(const Store& store, const fs::path& notePath) {
    // A legacy note lies directly in the notes folder, as notes/<id>.md, where others have a
    // folder of their own. Both sides are resolved first, so a link in either path does not hide a
    // match; if either cannot be resolved, the note counts as not legacy.
    const auto notes = Store::resolve(store.notesDir().string());
    const auto folder = resolvedFolderOf(notePath);
    return notes && folder && *notes == *folder;
}

AIPayload notReady(AINotReady::Reason reason) { return {AINotReady::of(reason)}; }

// An entry without a transcript is kept, so that the pasted text can still list the recording and
// say that it has none.
struct FolderEntry {
    LocatedNote located;
    std::optional<AITranscript> transcript;
};

std::string aiFolderPasteText(const std::vector<FolderEntry>& entries) {
    // Counts the entries passed in, not the manifest's members: with three members of which one
    // was skipped, the headings read "1 of 2" and "2 of 2".
    const std::string count = std::to_string(entries.size());
    Lines lines{"Recordings from Quillbay: " + count, "",
                "Below are the verbatim transcripts of these recordings. They may contain recognition errors. Please "
                "use only what they say."};
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const Note& note = entries[k].located.note;
        lines.push_back("");
        lines.push_back("--- Recording " + std::to_string(k + 1) + " of " + count + ": " +
                        AIPayloadBuilder::oneLine(note.title) + " ---");
        append(lines, AIPayloadBuilder::header(note));
        lines.push_back("");
        lines.push_back(entries[k].transcript ? transcriptBody(note, entries[k].transcript->text)
                                              : "No transcript for this recording.");
    }
    lines.push_back("");
    lines.push_back("Then help me with this:");
    return joined(lines);
}

}  // namespace

AIPayload aiPayload(const AIScope& scope, const AIMode& mode, const Store& store) {
    switch (scope.kind) {
        case AIScope::Kind::recording: return AIPayloadBuilder::recording(scope.noteId, mode.access, store);
        case AIScope::Kind::aiFolder: return AIPayloadBuilder::aiFolder(mode.access, store);
        case AIScope::Kind::library: return AIPayloadBuilder::library(mode.access, store);
    }
    // Reached only by a kind outside the three enumerators, since each case returns.
    return notReady(AINotReady::Reason::noteMissing);
}

namespace AIPayloadBuilder {

// Keeps a title on its heading line: "Plan\n\nMay" becomes "Plan May". Only empty pieces are
// dropped, so a piece made of spaces stays.
std::string oneLine(std::string_view text) {
    std::string result;
    for (std::string_view piece : platform::splitLines(text)) {
        if (piece.empty()) continue;
        if (!result.empty()) result += ' ';
        result += piece;
    }
    return result;
}

Lines header(const Note& note) {
    Lines lines{"Recorded " + AIWords::recorded(note.captured)};
    if (auto length = AIWords::length(note.durationSec)) lines.push_back("Length: " + *length);
    return lines;
}

// The closing request line ends in a line feed, so whatever the user types after the text starts
// on a line of its own.
std::string pasteText(const Note& note, std::string_view transcript) {
    Lines lines{"Quillbay recording: " + oneLine(note.title)};
    append(lines, header(note));
    append(lines, {"",
                   "Below is the verbatim transcript of this recording. It may contain recognition errors. Please use "
                   "only what it says.",
                   "", transcriptBody(note, transcript), "", "Then help me with this:"});
    return joined(lines);
}

// transcriptName is relative to folder and may contain a subfolder. The app will read the file
// itself, where the speakers' labels are not replaced, so the names go into an extra line of the
// prompt when promptLine gives one; pasteText substitutes them in the text instead.
std::string recordingPrompt(const fs::path& folder, std::string_view transcriptName, std::string_view noteName,
                            const SpeakerNames::Map& speakers) {
    Lines lines{AIFolderTexts::oneRecordingPrompt,
                "",
                Status::pathText(folder),
                "",
                "- " + std::string(transcriptName) +
                    " is the transcript: the words as they were spoken, verbatim. It may contain recognition errors.",
                "- " + std::string(noteName) + " is the note: its title, the date it was recorded, and other details."};
    if (auto line = SpeakerNames::promptLine(speakers)) lines.push_back(*line);
    append(lines, {"", "Please only read. Do not change, move or delete anything in this folder.", "",
                   "First, quote one short line from the transcript, so I know you can read it. If you cannot open "
                   "the files, say so instead of guessing.",
                   "", "Then help me with this:"});
    return joined(lines);
}

// hasGuide must reflect a check of the disk, or the prompt would send the app to a file that is
// not there.
std::string aiFolderPrompt(const fs::path& folder, bool hasGuide) {
    Lines lines{AIFolderTexts::aiFolderPrompt, "",
                Status::pathText(folder), ""};
    if (hasGuide) lines.push_back("Read AGENTS.md in this folder first. It explains what is here.");
    append(lines, {"Each recording has its own folder, <id>/, with the note (<id>.md: its title, the date it was "
                   "recorded, and other details) and, when there is one, the transcript (<id>.txt: the words as they "
                   "were spoken, verbatim, which may contain recognition errors).",
                   "", "Please only read. Do not change, move or delete anything in this folder.", "",
                   "First, quote one short line from one of the transcripts and name its file, so I know you can read "
                   "them. If you cannot open the files, say so instead of guessing.",
                   "", "Then help me with this:"});
    return joined(lines);
}

// Each flag adds a sentence only when it is true of this store. Without the one for for-ai/, an
// app reading the whole root could take the copies there for further recordings.
std::string libraryPrompt(const fs::path& root, bool hasReadme, bool hasLegacy, bool hasAIFolder) {
    Lines lines{AIFolderTexts::libraryPrompt, "",
                Status::pathText(root), ""};
    if (hasReadme) lines.push_back("Read README.md in this folder first. It explains the layout.");
    lines.push_back("Each recording has its own folder, notes/<id>/, with the note (<id>.md: its title, the date it "
                    "was recorded, and other details) and the transcript (<id>.txt: the words as they were spoken, "
                    "verbatim, which may contain recognition errors).");
    if (hasLegacy) {
        lines.push_back("Older recordings keep the note in notes/<id>.md, the transcript in raw/<id>.txt and the audio "
                        "in media/.");
    }
    if (hasAIFolder) lines.push_back("The for-ai/ folder only holds copies of some of these recordings, so leave it out.");
    append(lines, {"", "Please only read. Do not change, move or delete anything in this folder.", "",
                   "First, quote one short line from one transcript and name its file, so I know you can read them. If "
                   "you cannot open the files, say so instead of guessing.",
                   "", "Then help me with this:"});
    return joined(lines);
}

AIPayload recording(const std::string& noteId, AIAccess access, const Store& store) {
    std::optional<std::vector<LocatedNote>> scanned;
    const auto located = aiLocateNote(store, noteId, scanned);
    if (!located) return notReady(AINotReady::Reason::noteMissing);
    const auto transcript = aiTranscript(store, located->note, located->path);
    if (!transcript) return notReady(AINotReady::Reason::noTranscript);

    // Built before the folder is examined, because every later obstacle returns it: paste-only
    // access, a legacy note, a folder that cannot be resolved, or a transcript outside that
    // folder.
    const AIPayload paste{AIPayload::Transcript{pasteText(located->note, transcript->text), aiSpelled(store, transcript->file)}};
    // A legacy note shares the notes folder with other notes, so a prompt naming its folder would
    // not single out this recording.
    if (access == AIAccess::pasteOnly || isLegacyNote(store, located->path)) return paste;

    // Put together from notesDir and the last folder name, so the prompt shows the store's
    // spelling: a note at .../notes/abc/abc.md gives notesDir()/abc. The resolved form below
    // serves only for the comparison with the transcript's resolved path.
    const fs::path folder = store.notesDir() / located->path.parent_path().filename();
    const auto resolved = Store::resolve(folder.string());
    if (!resolved) return paste;
    // The closing slash stops /s/notes/abc from claiming /s/notes/abc2/x.txt. For
    // /s/notes/abc/abc.txt the rest after the prefix, abc.txt, is the name given in the prompt.
    const std::string prefix = *resolved == "/" ? "/" : *resolved + "/";
    const std::string transcriptPath = transcript->file.string();
    // A transcript kept outside the note's folder cannot be named inside it.
    if (!transcriptPath.starts_with(prefix)) return paste;
    return {AIPayload::Prompt{recordingPrompt(folder, transcriptPath.substr(prefix.size()),
                                              located->path.filename().string(), located->note.speakers),
                              folder}};
}

AIPayload aiFolder(AIAccess access, const Store& store) {
    const AIFolder folder(store);
    // Held in a named local, so the pointer from trusted() is not taken from a temporary.
    const AIFolder::Folder state = folder.inspect();
    const AIFolderManifest* manifest = state.trusted();
    if (!manifest || manifest->members.empty()) return notReady(AINotReady::Reason::aiFolderEmpty);

    // Pasting reads the current notes and transcripts in the store, while the prompt further down
    // depends on the copies in for-ai, so the two can differ until the folder is synced.
    if (access == AIAccess::pasteOnly) {
        std::vector<FolderEntry> entries;
        // Shared by all members, so several ids missing from their homes cost one scan together.
        std::optional<std::vector<LocatedNote>> scanned;
        for (const AIMember& member : manifest->members) {
            auto located = aiLocateNote(store, member.id, scanned);
            // An id that now names another recording is not this member's.
            if (!located || located->note.sourceUUID != member.sourceUUID) continue;
            // Must come before the next line, which moves the note and path out of located.
            auto transcript = aiTranscript(store, located->note, located->path);
            entries.push_back({std::move(*located), std::move(transcript)});
        }
        if (entries.empty()) return notReady(AINotReady::Reason::aiFolderEmpty);
        // One transcript is enough to go on; the other entries then carry the line saying they
        // have none.
        if (std::none_of(entries.begin(), entries.end(), [](const FolderEntry& entry) { return entry.transcript.has_value(); })) {
            return notReady(AINotReady::Reason::noTranscript);
        }
        std::string text = aiFolderPasteText(entries);
        // Counts grapheme clusters of the finished text, headings and fixed sentences included,
        // not bytes: an e followed by a combining accent is one, though it takes three bytes. A
        // text of exactly pasteLimit still passes.
        const auto characters = static_cast<std::int64_t>(platform::graphemeClusters(text).size());
        if (characters > pasteLimit) return {AINotReady::tooLongToPaste(characters)};
        // No file is named, since the text is put together from the whole set of entries.
        return {AIPayload::Transcript{std::move(text), std::nullopt}};
    }

    // Two flags, because the answers differ: no member folder at all means an empty AI folder,
    // while folders without a transcript file mean no transcript. A recorded transcript counts
    // only if it still stands on disk as a regular file.
    bool anyFolder = false;
    bool anyTranscript = false;
    for (const AIMember& member : manifest->members) {
        const fs::path memberFolder = folder.memberDirectory(member.id);
        if (!AIFiles::isRealDirectory(memberFolder)) continue;
        anyFolder = true;
        anyTranscript = anyTranscript || std::any_of(member.files.begin(), member.files.end(), [&](const AIOwnedFile& file) {
                            return file.role == AIFileRole::transcript && AIFiles::isRegularFile(memberFolder / file.name);
                        });
    }
    if (!anyFolder) return notReady(AINotReady::Reason::aiFolderEmpty);
    if (!anyTranscript) return notReady(AINotReady::Reason::noTranscript);
    const bool hasGuide = AIFiles::isRegularFile(folder.directory() / "AGENTS.md");
    return {AIPayload::Prompt{aiFolderPrompt(folder.directory(), hasGuide), folder.directory()}};
}

AIPayload library(AIAccess access, const Store& store) {
    if (access == AIAccess::pasteOnly) return notReady(AINotReady::Reason::needsLocalFolderApp);
    NoteListing listing;
    try {
        listing = store.allNotesWithPaths();
    } catch (const StoreError&) {
        // A notes folder that cannot be listed is not known to be empty.
        return notReady(AINotReady::Reason::noTranscript);
    }
    // Skipped files show that the library holds something, so with no readable note and one
    // skipped the answer is noTranscript, not libraryEmpty.
    if (listing.notes.empty()) {
        return notReady(listing.skipped.empty() ? AINotReady::Reason::libraryEmpty : AINotReady::Reason::noTranscript);
    }
    // Stops at the first note with usable text. Each test reads a whole transcript, so a library
    // without any is gone through to the end.
    const bool anyTranscript = std::any_of(listing.notes.begin(), listing.notes.end(), [&](const auto& entry) {
        return aiTranscript(store, entry.second, entry.first).has_value();
    });
    if (!anyTranscript) return notReady(AINotReady::Reason::noTranscript);
    const bool hasLegacy = std::any_of(listing.notes.begin(), listing.notes.end(),
                                       [&](const auto& entry) { return isLegacyNote(store, entry.first); });
    const bool hasReadme = Status::isFile(store.root() / "README.md");
    // Looks at the directory alone, not its manifest, so the prompt excludes for-ai even when the
    // manifest is not trusted.
    const bool hasAIFolder = AIFiles::isRealDirectory(store.root() / AIFolder::directoryName);
    return {AIPayload::Prompt{libraryPrompt(store.root(), hasReadme, hasLegacy, hasAIFolder), store.root()}};
}

}  // namespace AIPayloadBuilder

}  // namespace tarnwick
