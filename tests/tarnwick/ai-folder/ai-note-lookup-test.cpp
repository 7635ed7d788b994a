/*
 * Tests how a note is found by its id, how its transcript file is chosen and read, and how
 * resolved paths are turned back into the spelling of the store's root. Lookup tries the paths
 * built from the id first and falls back to a scan of the notes, which the caller holds and passes
 * in again so that several lookups share one scan. The transcript tests take a note and its path,
 * which decides the folder the transcript must lie in. Tests work on real files, since links,
 * folders and broken bytes are part of what is checked.
 */
#include "tarnwick/ai-folder/ai-note-lookup.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::noteOf;
using testing::put;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

TEST(AINoteLookup, LocatesAtTheHomeFirstThenByOneScan) {
    TemporaryFolder folder;
    Store store(folder.path());
    put(store.notesDir() / "a" / "a.md", noteOf("a"));
    put(store.notesDir() / "old.md", noteOf("old"));  // legacy layout
    put(store.notesDir() / "misfiled" / "misfiled.md", noteOf("front-matter-id"));
    put(store.notesDir() / "dotted" / "dotted.md", noteOf(".hidden-id"));
    put(store.notesDir() / "slashed" / "slashed.md", noteOf("x/y"));

    // Starts empty and is filled by the first lookup that needs a scan, so its state tells whether
    // one has taken place.
    std::optional<std::vector<LocatedNote>> scanned;
    auto a = aiLocateNote(store, "a", scanned);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->path, store.notesDir() / "a" / "a.md");
    EXPECT_FALSE(scanned) << "a note at its home needs no scan";
    EXPECT_EQ(aiLocateNote(store, "old", scanned)->path, store.notesDir() / "old.md");
    EXPECT_FALSE(scanned);

    // Found under the id its front matter holds, not under its file name.
    auto misfiled = aiLocateNote(store, "front-matter-id", scanned);
    ASSERT_TRUE(misfiled);
    EXPECT_EQ(misfiled->path, store.notesDir() / "misfiled" / "misfiled.md");
    ASSERT_TRUE(scanned);
    // The scan holds the five notes written above, whether or not the file name matches the id
    // inside.
    EXPECT_EQ(scanned->size(), 5u);
    // The file is called misfiled.md, but the id in its front matter is another, and that is the
    // one that counts.
    EXPECT_FALSE(aiLocateNote(store, "misfiled", scanned));

    // The scan is kept: a note written after it is not seen through it.
    put(store.notesDir() / "late" / "late.md", noteOf("later-id"));
    EXPECT_FALSE(aiLocateNote(store, "later-id", scanned));
    // A caller that must see new notes passes an empty optional, which brings on a new scan.
    std::optional<std::vector<LocatedNote>> fresh;
    EXPECT_TRUE(aiLocateNote(store, "later-id", fresh));

    // Ids that are no plain file name never reach a path built from them.
    fs::create_directories(store.notesDir() / ".hidden-id");
    writeFile(store.notesDir() / ".hidden-id" / ".hidden-id.md", "not a note");
    // The lookup must skip the file just written at the id's own path and take the note that holds
    // this id in its front matter.
    EXPECT_EQ(aiLocateNote(store, ".hidden-id", scanned)->path, store.notesDir() / "dotted" / "dotted.md");
    EXPECT_EQ(aiLocateNote(store, "x/y", scanned)->path, store.notesDir() / "slashed" / "slashed.md");

    // A home whose file is unreadable or holds another id falls back to the scan.
    fs::create_directories(store.notesDir() / "front-matter-id");
    writeFile(store.notesDir() / "front-matter-id" / "front-matter-id.md", "---\nbroken: [\n---\n");
    std::optional<std::vector<LocatedNote>> again;
    // An empty optional again, so the fallback is shown to work with a scan made now.
    EXPECT_EQ(aiLocateNote(store, "front-matter-id", again)->path, store.notesDir() / "misfiled" / "misfiled.md");
    EXPECT_FALSE(aiLocateNote(store, "missing", again));
}

TEST(AINoteLookup, TranscriptFileStaysInsideItsBoundary) {
    TemporaryFolder folder;
    Store store(folder.path());
    // Neither note file is written. The path alone tells the layouts apart: a nested note may use
    // its own folder, a legacy one may use raw.
    const fs::path nested = store.notesDir() / "n" / "n.md";
    const fs::path legacy = store.notesDir() / "l.md";
    writeFile(folder / "outside.txt", "words");
    fs::create_directories(store.rawDir());
    writeFile(store.rawDir() / "l.txt", "legacy words\n");
    fs::create_directories(nested.parent_path());
    writeFile(nested.parent_path() / "n.txt", "  nested words  ");
    // U+2028 is a line separator outside ASCII, so a check for ASCII white space alone would take
    // this file for words.
    writeFile(nested.parent_path() / "blank.txt", " \n\t\r\n \u2028");
    // The byte e9 with no continuation byte after it is not valid UTF-8. The escape ends at the
    // exclamation mark, which is no hex digit.
    writeFile(nested.parent_path() / "latin1.txt", "caf\xe9!");
    fs::create_directories(nested.parent_path() / "folder.txt");

    struct Case {
        std::string name;
        fs::path notePath;
        std::optional<std::string> transcript;
        std::optional<fs::path> file;
        std::optional<std::string> text;
    };
    // The path climbing out shows the boundary: notes/n/../../outside.txt leads to a file that
    // exists, but it lies above n's folder and is refused. A blank file is still found as a file
    // and just yields no text, and a bad byte becomes U+FFFD instead of losing the transcript.
    const std::vector<Case> cases = {
        {"no field", nested, std::nullopt, std::nullopt, std::nullopt},
        {"an empty field", nested, "", std::nullopt, std::nullopt},
        {"nested", nested, "notes/n/n.txt", nested.parent_path() / "n.txt", "  nested words  "},
        {"absolute", nested, (nested.parent_path() / "n.txt").string(), nested.parent_path() / "n.txt", "  nested words  "},
        {"climbing out", nested, "notes/n/../../outside.txt", std::nullopt, std::nullopt},
        {"another note's folder", nested, "raw/l.txt", std::nullopt, std::nullopt},
        {"legacy", legacy, "raw/l.txt", store.rawDir() / "l.txt", "legacy words\n"},
        {"legacy outside raw", legacy, "notes/n/n.txt", std::nullopt, std::nullopt},
        {"only white space", nested, "notes/n/blank.txt", nested.parent_path() / "blank.txt", std::nullopt},
        {"not UTF-8", nested, "notes/n/latin1.txt", nested.parent_path() / "latin1.txt", "caf\uFFFD!"},
        {"a folder", nested, "notes/n/folder.txt", std::nullopt, std::nullopt},
        {"missing", nested, "notes/n/gone.txt", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Note note = noteOf(c.notePath == legacy ? "l" : "n");
        note.transcript = c.transcript;
        EXPECT_EQ(aiTranscriptFile(store, note, c.notePath), c.file);
        auto transcript = aiTranscript(store, note, c.notePath);
        ASSERT_EQ(transcript.has_value(), c.text.has_value());
        if (!transcript) continue;
        EXPECT_EQ(transcript->file, *c.file);
        EXPECT_EQ(transcript->text, *c.text);
    }
    EXPECT_EQ(testsupport::readFile(nested.parent_path() / "blank.txt"), " \n\t\r\n \u2028");
}

TEST(AINoteLookup, SpellsPathsUnderTheRootAsOpened) {
    TemporaryFolder folder;
    fs::create_directories(folder / "real" / "notes" / "a");
    fs::create_symlink(folder / "real", folder / "link");
    writeFile(folder / "real" / "notes" / "a" / "a.txt", "words");
    const Store linked(folder / "link");
    // This is the path with its links followed, so it starts with real where the store was opened
    // as link.
    const fs::path resolved = *Store::resolve((folder / "real" / "notes" / "a" / "a.txt").string());

    EXPECT_EQ(aiSpelled(linked, resolved), folder / "link" / "notes" / "a" / "a.txt");
    EXPECT_EQ(aiSpelled(linked, folder / "elsewhere.txt"), folder / "elsewhere.txt");
    // real2 begins with the same letters as real but is not inside it, so the prefix has to be
    // compared by whole path components.
    EXPECT_EQ(aiSpelled(linked, *Store::resolve((folder / "real2").string())), *Store::resolve((folder / "real2").string()));
    // This root already ends in a slash, so putting a path back under it must not add or drop one.
    EXPECT_EQ(aiSpelled(Store("/"), "/etc/hostname"), "/etc/hostname");
}

}  // namespace
}  // namespace tarnwick
