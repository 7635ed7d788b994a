/*
 * Builds on disk the store that the status tests read, and strips from a status document what
 * changes between runs. The constructor writes the notes, stamps their modification times and then
 * fills the options, so a test can call Status at once. The values written here reappear in the
 * golden text of the StatusDocument tests, so the two must change together. normalizedDocument
 * then puts fixed marks in place of the folder and the generation time.
 */
#include "status-fixture.hpp"

#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::writeFile;

Note noteAt(const std::string& id, const std::string& captured, const std::string& title) {
    Note note = noteOf(id, "uuid-" + id);
    note.source = "voice-memos";
    note.captured = NoteTimestamp::fromISO(captured);
    note.title = title;
    note.engine = "apple-tsrp";
    note.quality = "apple";
    return note;
}

// The time is set after the write, which would otherwise leave the current time on the file.
void putAt(const fs::path& file, const Note& note, double modified) {
    put(file, note);
    setModified(file, modified);
}

}  // namespace

StatusFixture::StatusFixture(const fs::path& folder) : store(folder / "store"), library(folder / "Recordings") {
    const fs::path notes = store.notesDir();

    Note standup = noteAt("2024-03-05-1030-standup", "2024-03-05T10:30:00+01:00", "Standup");
    standup.summary = "Weekly standup:\nship on Friday.";
    standup.durationSec = 61.5;
    standup.topics = {"planning"};
    standup.people = {"Ann", "Ben"};
    standup.projects = {"quill"};
    standup.actionItems = {ActionItem{"Send notes", "2024-03-08", "open", {}}, ActionItem{"Book room", std::nullopt, "done", {}}};
    standup.transcript = "notes/2024-03-05-1030-standup/2024-03-05-1030-standup.txt";
    standup.media = "notes/2024-03-05-1030-standup/2024-03-05-1030-standup.m4a";
    standup.waveform = "0a1b";
    // A quarter of a second can be held exactly in a double.
    putAt(notes / standup.id / (standup.id + ".md"), standup, 1700000000.25);

    Note pending = noteAt("2024-03-06-0900", "2024-03-06T09:00:00+01:00", "Untitled memo");
    pending.engine = "none";
    pending.quality = "pending";
    // JSON has no spelling for NaN, so the document must show this duration as null.
    pending.durationSec = std::numeric_limits<double>::quiet_NaN();
    pending.transcript = "notes/2024-03-06-0900/2024-03-06-0900.txt";
    // The latest of the three times, hence the document's last_write: 1700000000 is 22:13:20 UTC,
    // and 100 seconds more make 22:15:00.
    putAt(notes / pending.id / (pending.id + ".md"), pending, 1700000100);
    // The runs of spaces, line feeds and tabs are there to be collapsed in the preview.
    writeFile(notes / pending.id / (pending.id + ".txt"), "  [speaker 1] Hello\n\n\tworld \"quoted\"  ");

    Note legacy = noteAt("2024-03-05-legacy", "2024-03-05", "Old \"layout\" note");
    legacy.source = "inbox";
    legacy.durationSec = 3725;
    legacy.transcript = "raw/2024-03-05-legacy.txt";
    // Lying directly in notes/ rather than in a folder of its own is what makes this note old
    // layout.
    putAt(notes / (legacy.id + ".md"), legacy, 1600000000);
    fs::create_directories(store.rawDir());
    writeFile(store.rawDir() / (legacy.id + ".txt"), "From the old layout.");

    writeFile(notes / "broken.md", "no front matter\n");
    writeFile(notes / ".hidden.md", "ignored");

    fs::create_directories(library);
    writeFile(library / "CloudRecordings.db", "");

    options.executable = "/usr/bin/quill";
    options.environment = {{"QUILL_HOME", store.root().string()}, {"PATH", "/usr/bin"}};
    // The absent folder comes first, so the search has to go on to the second one.
    options.containers = {folder / "absent", library};
}

std::string normalizedDocument(const std::string& text, const fs::path& folder) {
    static const std::regex generated(R"("generated": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d")");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(text, match, generated)) << text;
    std::string out = std::regex_replace(text, generated, R"("generated": "{generated}")");
    // Searching again from the same position ends because the replacement does not contain the
    // folder's path. The path must stand in the document unescaped to be found.
    for (std::size_t at = out.find(folder.string()); at != std::string::npos; at = out.find(folder.string(), at)) {
        out.replace(at, folder.string().size(), "{folder}");
    }
    return out;
}

}  // namespace tarnwick::testing
