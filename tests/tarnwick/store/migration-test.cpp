/*
 * Checks `migrateStore`, which moves legacy notes and the files they name into a folder per note,
 * against real stores in temporary folders. Tests lay out a store with `putLegacy`, run the
 * migration, then compare both its report and the files on disk. Between them they cover notes
 * refused before anything moves, a full move and its repeat, a run resumed after an interruption,
 * and a move that fails. Dry runs come before real ones on the same store, so a dry run that
 * changed something would upset the checks after it.
 */
#include "tarnwick/store/migration.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::filesUnder;
using testing::noteOf;
using testing::put;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// A legacy note notes/<id>.md with these keys; each value naming a file under the store
// gets a file there.
struct Legacy {
    std::string id;
    // The empty defaults let a case name just the keys it needs; `std::nullopt` skips one in the
    // middle.
    std::optional<std::string> transcript = {};
    std::optional<std::string> media = {};
    std::optional<std::string> video = {};
};

// Writes the legacy note and, unless `withFiles` is false, a file for each key. The contents
// repeat the key's value, so a test can tell after a move which source a file came from.
void putLegacy(const Store& store, const Legacy& legacy, bool withFiles = true) {
    Note note = noteOf(legacy.id, "rec-" + legacy.id);
    note.transcript = legacy.transcript;
    note.media = legacy.media;
    note.video = legacy.video;
    put(store.notesDir() / (legacy.id + ".md"), note);
    if (!withFiles) return;
    for (const auto* value : {&legacy.transcript, &legacy.media, &legacy.video}) {
        // Absolute values are left alone, since they do not lie under the store's root.
        if (!*value || (*value)->starts_with('/')) continue;
        fs::path file = store.root() / **value;
        // Keeps what is already there: a file shared by two keys, or a folder that a case arranged
        // under that name.
        if (fs::exists(file)) continue;
        fs::create_directories(file.parent_path());
        writeFile(file, "bytes of " + **value);
    }
}

TEST(Migration, RefusesEveryDoubtfulNoteAndTouchesNothingOfIt) {
    struct Case {
        std::string name;
        std::vector<Legacy> notes;
        // Runs before the notes are written, so it can put obstacles in place first.
        std::function<void(const Store&)> arrange;
        std::vector<std::string> refused;
    };
    // Each case expects the exact refusals, one per doubtful note. A file claimed twice is refused
    // for both notes. Destination names are the id plus the lower-cased extension, so `x.mov` and
    // `y.MOV` both lead to `a.mov`. A value holding an apostrophe is quoted with double quotes in
    // the message.
    const std::vector<Case> cases = {
        {"a transcript in media/", {{"a", "media/a.txt"}}, {}, {"a: transcript 'media/a.txt' resolves outside raw/"}},
        {"a transcript outside the store", {{"a", "../elsewhere.txt"}}, {}, {"a: transcript '../elsewhere.txt' resolves outside raw/"}},
        {"media under raw/", {{"a", std::nullopt, "raw/a.m4a"}}, {}, {"a: media 'raw/a.m4a' resolves outside media/"}},
        {"a quote in the value", {{"a", std::nullopt, "raw/it's.m4a"}}, {}, {"a: media \"raw/it's.m4a\" resolves outside media/"}},
        {"two notes naming one file", {{"a", std::nullopt, "media/x.m4a"}, {"b", std::nullopt, "media/x.m4a"}}, {},
         {"a: media 'media/x.m4a' is also used by another note", "b: media 'media/x.m4a' is also used by another note"}},
        {"media and video naming one file", {{"a", std::nullopt, "media/x.mov", "media/x.mov"}}, {},
         {"a: media 'media/x.mov' is also used by another note"}},
        {"media and video that would share a name", {{"a", std::nullopt, "media/x.mov", "media/y.MOV"}}, {},
         {"a: two of its files would both become a.mov"}},
        {"a destination that exists", {{"a", "raw/a.txt"}},
         [](const Store& s) {
             fs::create_directories(s.notesDir() / "a");
             writeFile(s.notesDir() / "a" / "a.txt", "already here");
         },
         {"a: a.txt already exists"}},
        {"a file where the folder goes", {{"a", "raw/a.txt"}}, [](const Store& s) { writeFile(s.notesDir() / "a", "in the way"); },
         {"a: a is a file, not a directory"}},
        {"another note file in the folder", {{"a", "raw/a.txt"}},
         [](const Store& s) {
             fs::create_directories(s.notesDir() / "a");
             // Differs from the note file the migration would write, unlike the leftover of an
             // interrupted run, which is accepted further down.
             writeFile(s.notesDir() / "a" / "a.md", "something else");
         },
         {"a: a.md already exists"}},
        {"a key naming the legacy folder itself", {{"a", std::nullopt, "media"}},
         [](const Store& s) {
             // The folder must exist before `putLegacy` runs; otherwise a plain file called
             // `media` would be created.
             fs::create_directories(s.mediaDir());
             writeFile(s.mediaDir() / "inner.m4a", "audio");
         },
         {"a: media 'media' is a folder, not a file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        Store store(folder / "store");
        store.ensureLayout();
        if (c.arrange) c.arrange(store);
        for (const auto& legacy : c.notes) putLegacy(store, legacy);
        // Names and contents are both recorded, as a listing alone would not show a file rewritten
        // in place.
        const auto before = filesUnder(store.root());
        std::map<std::string, std::string> bytes;
        for (const auto& file : before) bytes[file] = readFile(store.root() / file);

        for (bool dryRun : {true, false}) {
            auto report = migrateStore(store, dryRun);
            EXPECT_EQ(report.refused, c.refused);
            EXPECT_TRUE(report.migrated.empty());
            EXPECT_TRUE(report.partial.empty());
            EXPECT_TRUE(report.removed.empty());  // refused notes keep their legacy folders' files
            EXPECT_EQ(filesUnder(store.root()), before);
            for (const auto& file : before) EXPECT_EQ(readFile(store.root() / file), bytes[file]) << file;
        }
    }
}

TEST(Migration, MovesLegacyNotesIntoFoldersOfTheirOwn) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    // Chosen to show the renaming: `x.txt` takes the note's id, `.M4A` is lower-cased, and
    // `screen`, which has no extension, becomes `.mov` because it is the video.
    putLegacy(store, {"abc", "raw/x.txt", "media/rec.M4A", "media/screen"});
    putLegacy(store, {"bare"});
    putLegacy(store, {"gone", "raw/gone.txt", "media/gone"}, false);  // its files are missing
    Note nested = noteOf("n", "rec-n");
    put(store.notesDir() / "n" / "n.md", nested);
    // It bears the id of a note, yet counts as a stray because ownership goes by the keys, not by
    // file names.
    writeFile(store.root() / "raw" / "abc.txt", "named by no key: a stray");
    // Absent from the strays, but it still keeps `raw/` from being removed as empty.
    writeFile(store.root() / "raw" / ".hidden", "never listed");
    writeFile(store.notesDir() / "broken.md", "no front matter");

    auto dry = migrateStore(store, true);
    // The whole report is compared, so fields left at their defaults are checked as well.
    // `removed` stays empty here: a dry run does not announce which folders would go.
    MigrationReport expected;
    expected.dryRun = true;
    expected.migrated = {"abc", "bare", "gone"};
    expected.alreadyNested = 1;
    expected.strays = {"raw/abc.txt"};
    expected.unreadable = {"broken.md"};
    EXPECT_EQ(dry, expected);
    EXPECT_EQ(dry.render(),
              "would move 3 notes\n"
              "1 already had a directory of their own\n"
              "  STRAY    raw/abc.txt \u2014 no note points at it\n"
              "  1 note could not be read \u2014 the strays above may include files one of them owns");
    EXPECT_TRUE(fs::exists(store.notesDir() / "abc.md"));

    auto real = migrateStore(store, false);
    expected.dryRun = false;
    expected.removed = {"media"};  // raw/ still holds the stray and the hidden file
    EXPECT_EQ(real, expected) << real.render();
    EXPECT_FALSE(fs::exists(store.notesDir() / "abc.md"));
    EXPECT_EQ(readFile(store.notesDir() / "abc" / "abc.txt"), "bytes of raw/x.txt");
    EXPECT_EQ(readFile(store.notesDir() / "abc" / "abc.m4a"), "bytes of media/rec.M4A");
    EXPECT_EQ(readFile(store.notesDir() / "abc" / "abc.mov"), "bytes of media/screen");
    auto abc = store.noteById("abc");
    ASSERT_TRUE(abc);
    EXPECT_EQ(abc->transcript, "notes/abc/abc.txt");
    EXPECT_EQ(abc->media, "notes/abc/abc.m4a");
    EXPECT_EQ(abc->video, "notes/abc/abc.mov");
    EXPECT_EQ(abc->title, "Title of abc");
    Note bare = noteOf("bare", "rec-bare");
    // With no file keys to rewrite, the note must arrive with the same text it had.
    EXPECT_EQ(readFile(store.notesDir() / "bare" / "bare.md"), bare.toMarkdown());
    auto gone = store.noteById("gone");
    ASSERT_TRUE(gone);
    // The missing files do not stop the move, and the keys are still rewritten. Media without an
    // extension gets `.m4a`.
    EXPECT_EQ(gone->media, "notes/gone/gone.m4a");
    EXPECT_EQ(filesUnder(store.root() / "raw"), (std::vector<std::string>{".hidden", "abc.txt"}));
    EXPECT_FALSE(fs::exists(store.root() / "media"));

    auto again = migrateStore(store, false);
    EXPECT_TRUE(again.migrated.empty());
    // The three notes just moved plus `n`, which was nested from the start.
    EXPECT_EQ(again.alreadyNested, 4);
    // Just the first line is compared, because the stray and the unreadable note are still
    // reported below it.
    EXPECT_EQ(again.render().substr(0, again.render().find('\n')), "moved 0 notes");

    fs::remove(store.root() / "raw" / ".hidden");
    fs::remove(store.root() / "raw" / "abc.txt");
    fs::remove(store.notesDir() / "broken.md");
    // Removing empty legacy folders does not depend on a note being moved in the same run.
    EXPECT_EQ(migrateStore(store, false).render(), "moved 0 notes\n4 already had a directory of their own\n  removed  raw/ (empty)");
}

TEST(Migration, FinishesWhatAnInterruptedRunLeft) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    putLegacy(store, {"a", "raw/a.txt", "media/a.m4a"});
    // The earlier run moved the transcript and wrote the new note file, then stopped.
    fs::create_directories(store.notesDir() / "a");
    // The source is gone and the destination exists, which must count as already moved and not as
    // a conflict.
    fs::rename(store.root() / "raw" / "a.txt", store.notesDir() / "a" / "a.txt");
    // Has to match what the migration itself would write for this note, with the same source id as
    // `putLegacy` gives and the new paths; other text in `a.md` is refused.
    Note written = noteOf("a", "rec-a");
    written.transcript = "notes/a/a.txt";
    written.media = "notes/a/a.m4a";
    writeFile(store.notesDir() / "a" / "a.md", written.toMarkdown());

    auto report = migrateStore(store, false);
    EXPECT_EQ(report.migrated, std::vector<std::string>{"a"});
    EXPECT_EQ(report.alreadyNested, 1);  // the nested file the earlier run wrote is read too
    EXPECT_EQ(report.removed, (std::vector<std::string>{"raw", "media"}));
    // The legacy `a.md` is gone and the media file has joined the two files moved earlier.
    EXPECT_EQ(filesUnder(store.notesDir()), (std::vector<std::string>{"a/a.m4a", "a/a.md", "a/a.txt"}));
    EXPECT_EQ(report.render(), "moved 1 note\n1 already had a directory of their own\n  removed  raw/ (empty)\n  removed  media/ (empty)");
}

TEST(Migration, ReportsAMoveThatFailsPartWay) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    putLegacy(store, {"a", "raw/a.txt"});
    // A dangling link inside notes/ where the note's folder must be created.
    fs::create_symlink("nowhere", store.notesDir() / "a");
    // A check that follows the link finds nothing at `notes/a`, but a folder cannot be created
    // under that name. The note therefore ends up in `partial`, not in `refused`.
    auto report = migrateStore(store, false);
    ASSERT_EQ(report.partial.size(), 1u);
    EXPECT_TRUE(report.partial[0].starts_with("a: ")) << report.partial[0];
    EXPECT_TRUE(report.migrated.empty());
    // The legacy note and its transcript must survive the failure, so nothing is lost and the move
    // can be tried again.
    EXPECT_TRUE(fs::exists(store.notesDir() / "a.md"));
    EXPECT_TRUE(fs::exists(store.root() / "raw" / "a.txt"));
    EXPECT_NE(report.render().find("\n  PARTIAL  " + report.partial[0] + " \u2014 some of its files moved and some did not"),
              std::string::npos);
}

}  // namespace
}  // namespace tarnwick
