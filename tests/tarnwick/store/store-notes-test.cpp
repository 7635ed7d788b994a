/*
 * Checks how a store lists, reads and writes notes on disk. A note lives either in a folder of its
 * own or as a flat file in notes/ with its companions in raw/ and media/, and both layouts are
 * exercised. Reading goes through allNotesWithPaths and noteById, where a bad file is reported or
 * gives no note instead of stopping the rest. Writing goes through writeNote, which validates
 * first, then copies the companions and writes the note file last. Tests plant files directly to
 * set up states that the store's own writes would not produce.
 */
#include <cstdio>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/store/note-home.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::namesIn;
using testing::noteOf;
using testing::put;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Runs body with standard error captured into a string.
std::string capturingStderr(const std::function<void()>& body) {
    TemporaryFolder folder;
    // Flushes first, so that text already buffered goes to the real standard error and not into
    // the capture.
    std::fflush(stderr);
    // Keeps a second descriptor for the real standard error, which the dup2 after the body needs
    // to put it back. Swapping at descriptor level catches output whichever stream wrote it.
    int saved = ::dup(STDERR_FILENO);
    int fd = ::open((folder / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The result is read before the folder goes out of scope and takes the file with it.
    return readFile(folder / "err");
}

TEST(ReadingNotes, FollowsLinksToNotesAndGivesEachNoteFileItsModificationTime) {
    TemporaryFolder folder;
    Store store(folder / "store");
    const fs::path notes = store.notesDir();
    // One note of each kind: a plain folder, a folder reached through a link, and a flat file that
    // is itself a link.
    put(notes / "a" / "a.md", noteOf("a"));
    put(folder / "elsewhere" / "b" / "b.md", noteOf("b"));
    fs::create_directory_symlink(folder / "elsewhere" / "b", notes / "b");
    put(folder / "elsewhere" / "c.md", noteOf("c"));
    fs::create_symlink(folder / "elsewhere" / "c.md", notes / "c.md");
    // Times a file system keeps to the nanosecond, set through the paths the store reads.
    const struct Case {
        fs::path file;
        timespec modified;
    } cases[] = {
        {notes / "a" / "a.md", {1700000000, 123456789}},
        {notes / "b" / "b.md", {1600000000, 5}},
        {notes / "c.md", {1800000000, 999999999}},
    };
    for (const auto& c : cases) {
        // UTIME_OMIT leaves the access time alone. With flags 0 the call follows links, so b.md
        // and c.md get the time on the real file, which is the one the listing must report.
        const timespec times[2] = {{0, UTIME_OMIT}, c.modified};
        ASSERT_EQ(::utimensat(AT_FDCWD, c.file.c_str(), times, 0), 0) << c.file;
    }

    const NoteListing listing = store.allNotesWithPaths();
    ASSERT_EQ(listing.notes.size(), 3u);
    ASSERT_EQ(listing.modificationTimes.size(), 3u);
    EXPECT_TRUE(listing.skipped.empty());
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(cases[i].file.string());
        // The two lists run in parallel: entry i of modificationTimes belongs to entry i of notes.
        // The cases are written in id order to match.
        EXPECT_EQ(listing.notes[i].first, cases[i].file);
        // The comparison is exact. Near 1.7e9 a double steps by about 2.4e-7, so the nanoseconds
        // are rounded; the expected value is computed as seconds plus nanoseconds times 1e-9, and
        // a listing that rounds differently would fail.
        EXPECT_EQ(listing.modificationTimes[i], double(cases[i].modified.tv_sec) + double(cases[i].modified.tv_nsec) * 1e-9);
    }
}

TEST(ReadingNotes, ListsBothLayoutsInIdOrderAndReportsUnreadableOnes) {
    TemporaryFolder folder;
    Store store(folder.path());
    EXPECT_TRUE(store.allNotesWithPaths().notes.empty());  // no notes/ at all

    const fs::path notes = folder / "notes";
    put(notes / "b" / "b.md", noteOf("b"));
    put(notes / "a.md", noteOf("a"));
    // Differs from "b" only in case. Ids sort by byte value, so "B" comes before "a".
    put(notes / "B" / "B.md", noteOf("B"));
    writeFile(notes / ".a.md.broken-20250314T091502", "kept aside");
    writeFile(notes / "notes.txt", "not a note");
    // This folder has a visible file but no note, so it is reported as a note that cannot be read,
    // unlike c2 and c3 below.
    fs::create_directories(notes / "c");
    writeFile(notes / "c" / "c.m4a", "the audio of a note whose file is gone");
    // What a killed command or a deletion leaves: a folder with nothing, or nothing visible.
    fs::create_directories(notes / "c2");
    fs::create_directories(notes / "c3");
    writeFile(notes / "c3" / ".c3.md.broken-20250314T091502", "kept aside");
    // The bracket is never closed, so the YAML fails to parse and the message names the line.
    writeFile(notes / "d.md", "---\nid: [\n---\n");
    writeFile(notes / "e.md", "\xFF\xFE");
    // A dangling link with no note suffix is neither listed nor reported: the three skipped
    // entries are c, d and e.
    fs::create_symlink(folder / "gone", notes / "f");

    NoteListing listing = store.allNotesWithPaths();
    std::vector<std::string> ids;
    for (const auto& [path, note] : listing.notes) ids.push_back(note.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(listing.notes[1].first, notes / "a.md");
    ASSERT_EQ(listing.skipped.size(), 3u);
    // A skipped entry's text starts with the note's file name, even where the file itself does not
    // exist.
    EXPECT_EQ(listing.skipped[0].text(), "c.md: could not read " + (notes / "c" / "c.md").string() + ": No such file or directory");
    EXPECT_EQ(listing.skipped[1].path, notes / "d.md");
    EXPECT_EQ(listing.skipped[1].text().rfind("d.md: YAML line 1: ", 0), 0u) << listing.skipped[1].text();
    EXPECT_EQ(listing.skipped[2].text(), "e.md: e.md is not valid UTF-8");

    EXPECT_EQ(store.noteById("a")->title, "Title of a");
    // An unreadable note gives no value instead of an exception, and the look-up leaves the file
    // as it was.
    EXPECT_EQ(store.noteById("d"), std::nullopt);
    EXPECT_EQ(readFile(notes / "d.md"), "---\nid: [\n---\n");
    EXPECT_EQ(store.noteById("c"), std::nullopt);
    // The search still answers from the readable notes when others in the folder cannot be read.
    EXPECT_TRUE(store.hasSourceUUID("src"));
    EXPECT_FALSE(store.hasSourceUUID("other"));
}

TEST(ReadingNotes, ANoteSavedWithAByteOrderMarkOrCRLFLineEndsIsTheSameNote) {
    TemporaryFolder folder;
    Store store(folder.path());
    Note note = noteOf("n", "rec-n");
    note.title = "Standup";
    note.people = {"Ann", "Bo"};
    note.body = "First line\n\nsecond line\n";
    put(store.notesDir() / "n" / "n.md", note);
    const fs::path file = store.notesDir() / "n" / "n.md";
    const std::string own = readFile(file);
    // The reference is the note as read from the store's own form, so the cases below compare one
    // reading with another.
    const Note read = store.noteById("n").value();

    auto crlf = [](std::string text) {
        // Moves on by two, past the inserted carriage return and the line feed it precedes. Moving
        // on by one would find the same line feed again and never end: in "a\nb" the break is at
        // 1, and the search resumes at 3.
        for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, 1, '\r');
        return text;
    };
    struct Case {
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" + own},
        {"CRLF", crlf(own)},
        {"both", "\xEF\xBB\xBF" + crlf(own)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, c.text);
        NoteListing listing = store.allNotesWithPaths();
        ASSERT_EQ(listing.notes.size(), 1u);
        EXPECT_TRUE(listing.skipped.empty());
        EXPECT_EQ(listing.notes[0].second, read);
        // The next rewrite gives the file the store's own form.
        store.retitle("n", "Standup");
        // Even a rename to the same title rewrites the file, and the result matches the original
        // bytes, without the mark or the carriage returns.
        EXPECT_EQ(readFile(file), own);
    }
    // In a file of line feeds, a CRLF is text of the note, kept as it is.
    writeFile(file, own.substr(0, own.size() - 1) + "\r\n");
    // The file's last line feed was swapped for a CRLF while the other lines kept theirs, so the
    // carriage return ends up in the body.
    EXPECT_EQ(store.noteById("n")->body, "First line\n\nsecond line\r\n");
}

TEST(ReadingNotes, RefusesWhatIsNoRegularNoteFileWithItsReason) {
    TemporaryFolder folder;
    Store store(folder.path());
    const fs::path notes = folder / "notes";
    put(notes / "a" / "a.md", noteOf("a"));
    // Opening a pipe that nobody writes to would block, so a reader that did not look at the file
    // type first would hang here.
    ASSERT_EQ(::mkfifo((notes / "p.md").c_str(), 0600), 0);
    fs::create_directories(notes / "z");
    // The link leads to a device that never reaches its end, so the type has to be judged on the
    // link's target before reading.
    fs::create_symlink("/dev/zero", notes / "z" / "z.md");
    fs::create_directories(notes / "big");
    {
        std::FILE* file = std::fopen((notes / "big" / "big.md").c_str(), "w");
        ASSERT_NE(file, nullptr);
        // One byte over the limit, the smallest size that is refused.
        ASSERT_EQ(::ftruncate(::fileno(file), Store::maximumNoteFileBytes + 1), 0);  // sparse: costs no disk
        std::fclose(file);
    }
    // What a deletion leaves is no note; an empty folder and one with a file of its own are.
    fs::create_directories(notes / "gone");
    writeFile(notes / "gone" / ".gone.md.broken-20250314T091502", "kept aside");
    fs::create_directories(notes / "lost");
    writeFile(notes / "lost" / "lost.m4a", "audio");

    NoteListing listing = store.allNotesWithPaths();
    ASSERT_EQ(listing.notes.size(), 1u);
    std::vector<std::string> texts;
    for (const auto& unreadable : listing.skipped) texts.push_back(unreadable.text());
    // The reports come in id order, whichever layout a note has. "gone" is absent because it holds
    // only a hidden file, while "lost" is reported for its audio.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "big.md: could not read " + (notes / "big" / "big.md").string() + ": it holds more than 67108864 bytes",
                         "lost.md: could not read " + (notes / "lost" / "lost.md").string() + ": No such file or directory",
                         "p.md: could not read " + (notes / "p.md").string() + ": it is a named pipe, not a regular file",
                         "z.md: could not read " + (notes / "z" / "z.md").string() + ": it is a device, not a regular file",
                     }));
}

TEST(ReadingNotes, ANotesFolderThatCannotBeListedFailsTheListing) {
    TemporaryFolder folder;
    Store store(folder.path());
    // The link points to itself. A missing notes folder lists as empty, but one that is there and
    // cannot be opened must fail, or a full store would look like an empty one.
    fs::create_symlink("notes", folder / "notes");  // a loop: there, but never a folder to list
    try {
        store.allNotesWithPaths();
        ADD_FAILURE() << "listed";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.message(), "could not list " + (folder / "notes").string() + ": Too many levels of symbolic links");
    }
    // A false here would claim that the source is not in the store, which nobody can tell without
    // the listing.
    EXPECT_THROW(store.hasSourceUUID("src"), StoreError);
}

TEST(ReadingNotes, SettingAsideNeverReplacesAnything) {
    TemporaryFolder folder;
    Store store(folder.path());
    fs::create_directories(folder / "notes" / "x");
    const fs::path file = folder / "notes" / "x" / "x.md";

    writeFile(file, "first");
    std::string warning = capturingStderr([&] {
        // The new name starts with a dot, which keeps the file out of later listings, and it stays
        // in the same folder.
        EXPECT_EQ(store.setAsideUnreadable(file, "20250314T091502"), folder / "notes" / "x" / ".x.md.broken-20250314T091502");
    });
    EXPECT_EQ(warning, "  WARNING  x.md could not be parsed. Kept as .x.md.broken-20250314T091502 before writing a new "
                       "note at that id -- the note file was not lost, but it needs a human.\n");
    // The same stamp again: the plain name is taken, so the copies get -2 and then -3.
    writeFile(file, "second");
    capturingStderr([&] { store.setAsideUnreadable(file, "20250314T091502"); });
    writeFile(file, "third");
    capturingStderr([&] { store.setAsideUnreadable(file, "20250314T091502"); });
    EXPECT_EQ(namesIn(folder / "notes" / "x"),
              (std::vector<std::string>{".x.md.broken-20250314T091502", ".x.md.broken-20250314T091502-2",
                                        ".x.md.broken-20250314T091502-3"}));
    EXPECT_EQ(readFile(folder / "notes" / "x" / ".x.md.broken-20250314T091502-2"), "second");
    EXPECT_THROW(store.setAsideUnreadable(file, "20250314T091502"), StoreError);  // nothing left to rename
}

TEST(WritingNotes, AllocateIdSkipsNotesOfOtherSources) {
    TemporaryFolder folder;
    Store store(folder.path());
    const fs::path notes = folder / "notes";
    EXPECT_EQ(store.allocateId("B", "s"), "B");
    put(notes / "B" / "B.md", noteOf("B", "s"));
    // The source that already holds an id gets it back, so importing a recording again rewrites
    // its own note.
    EXPECT_EQ(store.allocateId("B", "s"), "B");
    EXPECT_EQ(store.allocateId("B", "other"), "B-2");
    put(notes / "B-2" / "B-2.md", noteOf("B-2", "t"));
    fs::create_directories(notes / "B-3");  // a folder without its note does not hold the id
    // B belongs to "s" and B-2 to "t", so a third source moves on to B-3.
    EXPECT_EQ(store.allocateId("B", "other"), "B-3");
    writeFile(notes / "C.md", "unparsable");
    // The source of an unparsable file cannot be known, so its id counts as taken even for "s".
    // Choosing an id does not touch the file.
    EXPECT_EQ(store.allocateId("C", "s"), "C-2");
    EXPECT_EQ(readFile(notes / "C.md"), "unparsable");
}

TEST(WritingNotes, RefusesBeforeTouchingAnything) {
    TemporaryFolder folder;
    Store store(folder / "store");
    Note invalid = noteOf("x");
    invalid.title = "";
    struct Case {
        Note note;
        std::string message;
    };
    const std::string notesPath = (folder / "store" / "notes").string();
    // Each row is caught by a different rule. ".." holds no slash and begins with a dot, yet its
    // message comes from the check on where it resolves, so that check runs before the one for a
    // leading dot. The literal with the control character is split because "\x01b" would read the
    // b as another hex digit.
    const Case cases[] = {
        {invalid, "invalid note 'x': title is required and must not be empty"},
        {noteOf("a/b"), "refusing to write 'a/b': a note id is a filename, not a path"},
        {noteOf(".."), "refusing to write '..': it resolves outside " + notesPath},
        {noteOf(".hidden"), "refusing to write '.hidden': a note id must not begin with \".\""},
        {noteOf(std::string("a\x01" "b")), "refusing to write 'a\x01" "b': a note id must not hold control characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // writeNote fills in fields of the note it is given, so it gets a copy of the constant
        // case.
        Note note = c.note;
        try {
            store.writeNote(note, "text");
            ADD_FAILURE() << "written";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    ASSERT_TRUE(fs::exists(folder / "store" / "notes"));  // laid out after validation, before the refusals
    EXPECT_TRUE(fs::is_empty(folder / "store" / "notes"));

    Note mine = noteOf("n", "mine");
    store.writeNote(mine);
    Note theirs = noteOf("n", "it's theirs");
    try {
        store.writeNote(theirs, "new transcript");
        ADD_FAILURE() << "overwritten";
    } catch (const StoreError& error) {
        // The source ids are quoted in the Python manner, so the one with an apostrophe appears in
        // double quotes.
        EXPECT_EQ(error.message(), "refusing to overwrite 'n': it belongs to source_uuid 'mine', not \"it's theirs\". "
                                   "Use Store.allocateId() to get a free id before writing.");
    }
    // Ownership is checked before the companions are written, so the refused transcript never
    // reaches the folder of the other source's note.
    EXPECT_FALSE(fs::exists(folder / "store" / "notes" / "n" / "n.txt"));
}

TEST(WritingNotes, WritesCompanionsFirstAndTheNoteLast) {
    TemporaryFolder folder;
    Store store(folder / "store");
    std::vector<fs::path> waveformCalls;
    store.setWaveformProvider([&](const fs::path& media) -> std::optional<std::string> {
        waveformCalls.push_back(media);
        // The provider is called with the copy in the note's folder, so the media must be in place
        // before the waveform is asked for.
        EXPECT_TRUE(fs::exists(media));
        return "0a0b";
    });
    // The extension is lower-cased on the way in: Take.M4A becomes n.m4a. The video below has no
    // extension and gets .mov.
    writeFile(folder / "Take.M4A", "audio");
    writeFile(folder / "screen", "video");

    Note note = noteOf("n");
    // An empty transcript is still a transcript and gives an empty n.txt; leaving the argument out
    // writes no such file.
    fs::path written = store.writeNote(note, "", folder / "Take.M4A", folder / "screen");
    const fs::path home = folder / "store" / "notes" / "n";
    EXPECT_EQ(written, home / "n.md");
    EXPECT_EQ(namesIn(home), (std::vector<std::string>{"n.m4a", "n.md", "n.mov", "n.txt"}));
    EXPECT_EQ(readFile(home / "n.txt"), "");
    // The caller's note is updated in place with paths relative to the store's root, and these
    // same values go into the file.
    EXPECT_EQ(note.transcript, "notes/n/n.txt");
    EXPECT_EQ(note.media, "notes/n/n.m4a");
    EXPECT_EQ(note.video, "notes/n/n.mov");
    EXPECT_EQ(note.waveform, "0a0b");
    // Only the audio is handed to the provider, not the video.
    EXPECT_EQ(waveformCalls, std::vector<fs::path>{home / "n.m4a"});
    EXPECT_EQ(readFile(written), note.toMarkdown());
    EXPECT_EQ(Store::readNote(written), note);

    // The same source rewrites in place; a waveform already there is kept.
    writeFile(folder / "Take.M4A", "longer audio");
    // A waveform that is already set stops the provider from being asked, even though the audio
    // below is new, so the call count stays at one.
    note.waveform = "ffff";
    store.writeNote(note, "words", folder / "Take.M4A");
    EXPECT_EQ(readFile(home / "n.m4a"), "longer audio");
    EXPECT_EQ(readFile(home / "n.txt"), "words");
    EXPECT_EQ(Store::readNote(written).waveform, "ffff");
    EXPECT_EQ(waveformCalls.size(), 1u);

    Note broken = noteOf("m");
    try {
        store.writeNote(broken, std::nullopt, folder / "missing.wav");
        ADD_FAILURE() << "written";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.message(), "could not copy media for 'm': could not read " + (folder / "missing.wav").string() +
                                       ": No such file or directory");
    }
    // The copy fails before the note file is written, so no note is left that names media which is
    // not there.
    EXPECT_FALSE(fs::exists(folder / "store" / "notes" / "m" / "m.md"));
}

TEST(WritingNotes, RefusesRecordsWhoseFileWouldNotReadBack) {
    struct Case {
        std::string problem;
        std::function<void(Note&)> change;
    };
    // The limits follow from how many digits the written form has room for, not from the calendar:
    // a month is refused at 100, not at 13. The offset 99:99 is 99 * 3600 + 99 * 60 = 362,340
    // seconds, which is 100 hours and 39 minutes. An offset of exactly 100 hours is refused too,
    // in either direction.
    const std::vector<Case> cases = {
        {"captured year 10000 is outside 0 to 9999", [](Note& n) { n.captured.year = 10000; }},
        {"captured year -1 is outside 0 to 9999", [](Note& n) { n.captured.year = -1; }},
        {"captured month 100 is outside 0 to 99", [](Note& n) { n.captured.month = 100; }},
        {"captured microsecond 1000000 is outside 0 to 999999", [](Note& n) { n.captured.microsecond = 1000000; }},
        // Written as +100:39, which no reader takes.
        {"captured UTC offset of 362340 seconds is not under 100 hours",
         [](Note& n) { n.captured = NoteTimestamp::fromISO("2024-03-05T10:30:00+99:99"); }},
        {"captured UTC offset of -360000 seconds is not under 100 hours", [](Note& n) { n.captured.utcOffsetSeconds = -360000; }},
        {"body is not valid UTF-8", [](Note& n) { n.body = "caf\xC3"; }},
        {"title is not valid UTF-8", [](Note& n) { n.title = "\xFF"; }},
        {"people is not valid UTF-8", [](Note& n) { n.people = {"ok", "\xED\xA0\x80"}; }},  // a surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        TemporaryFolder folder;
        Store store(folder.path());
        Note note = noteOf("x");
        c.change(note);
        try {
            store.writeNote(note, "text");
            ADD_FAILURE() << "written";
        } catch (const StoreError& error) {
            EXPECT_EQ(error.message(), "refusing to write 'x': " + c.problem);
        }
        // These checks run before the layout is made, whereas a bad id is refused only after
        // notes/ exists.
        EXPECT_FALSE(fs::exists(folder / "notes"));  // nothing touched
    }
    // What the writer can spell reads back: the edges of each field.
    TemporaryFolder folder;
    Store store(folder.path());
    Note edge = noteOf("edge");
    // The offset is 359,999 seconds, one below the limit, and the other fields sit at their
    // largest valid values.
    edge.captured = NoteTimestamp::fromISO("9999-12-31T23:59:59.999999+99:59:59");
    // No value means no problem; otherwise the result is the reason a write would be refused.
    EXPECT_EQ(readBackProblem(edge), std::nullopt);
    store.writeNote(edge);
    EXPECT_EQ(Store::readNote(folder / "notes" / "edge" / "edge.md").captured, edge.captured);
}

TEST(WritingNotes, KeepsTheLegacyLayoutOfAnExistingNote) {
    TemporaryFolder folder;
    Store store(folder.path());
    // The flat file decides the layout: the store finds the note here and keeps it here instead of
    // moving it to a folder.
    put(folder / "notes" / "old.md", noteOf("old"));
    writeFile(folder / "a.wav", "audio");
    Note note = noteOf("old");
    store.writeNote(note, "text", folder / "a.wav");
    // In the flat layout the companions go to raw/ and media/ under the note's id, and the note
    // records those paths.
    EXPECT_EQ(note.transcript, "raw/old.txt");
    EXPECT_EQ(note.media, "media/old.wav");
    EXPECT_EQ(readFile(folder / "raw" / "old.txt"), "text");
    EXPECT_EQ(readFile(folder / "media" / "old.wav"), "audio");
    EXPECT_EQ(Store::readNote(folder / "notes" / "old.md").transcript, "raw/old.txt");
}

TEST(WritingNotes, SetsAnUnreadableNoteAsideBeforeWriting) {
    TemporaryFolder folder;
    Store store(folder.path());
    fs::create_directories(folder / "notes" / "x");
    writeFile(folder / "notes" / "x" / "x.md", "---\nhand: [broken\n---\n");
    Note note = noteOf("x");
    // writeNote goes ahead after setting the old file aside; the warning is the only sign of it,
    // so it is captured and checked.
    std::string warning = capturingStderr([&] { store.writeNote(note); });
    EXPECT_NE(warning.find("x.md could not be parsed. Kept as .x.md.broken-"), std::string::npos);
    auto names = namesIn(folder / "notes" / "x");
    ASSERT_EQ(names.size(), 2u);
    // A dot sorts before "x", so the first name is the copy set aside, with its bytes unchanged.
    EXPECT_EQ(readFile(folder / "notes" / "x" / names[0]), "---\nhand: [broken\n---\n");
    EXPECT_EQ(Store::readNote(folder / "notes" / "x" / "x.md"), note);
}

TEST(WritingNotes, RetitleWritesTheFileItRead) {
    TemporaryFolder folder;
    Store store(folder.path());
    // A note that does not exist is an error here, unlike in noteById, which gives no value.
    EXPECT_THROW(store.retitle("nope", "x"), StoreError);
    Note note = noteOf("n");
    note.media = "notes/n/n.m4a";
    put(folder / "notes" / "n" / "n.md", note);
    // A hand edit changed the id field; the rename must not write a note elsewhere.
    std::string text = readFile(folder / "notes" / "n" / "n.md");
    // Six is the length of "id: n" with its line feed.
    text.replace(text.find("id: n\n"), 6, "id: ../../escape\n");
    writeFile(folder / "notes" / "n" / "n.md", text);

    // White space around the new title is stripped before it is stored.
    Note renamed = store.retitle("n", "  New title \n");
    EXPECT_EQ(renamed.title, "New title");
    // The file to write comes from the id passed in, not from the id field in the text, so no
    // second note appears beside "n".
    EXPECT_EQ(namesIn(folder / "notes"), std::vector<std::string>{"n"});
    EXPECT_EQ(namesIn(folder / "notes" / "n"), std::vector<std::string>{"n.md"});
    Note read = Store::readNote(folder / "notes" / "n" / "n.md");
    EXPECT_EQ(read.title, "New title");
    // Fields other than the title survive the rewrite.
    EXPECT_EQ(read.media, "notes/n/n.m4a");
}

TEST(WritingNotes, PathWithinKeepsPathsInsideTheirBoundary) {
    TemporaryFolder folder;
    Store store(folder.path());
    fs::create_directories(folder / "notes" / "x");
    // Paths through this link look as if they lie inside the boundary, so links have to be
    // resolved before the comparison.
    fs::create_symlink("/etc", folder / "notes" / "x" / "link");
    const std::string root = folder.path().string();
    // A relative path counts from the store's root, not from the boundary.
    EXPECT_EQ(store.pathWithin("notes/x/x.m4a", folder / "notes"), fs::path(root + "/notes/x/x.m4a"));
    // The two ".." lead back to the root, which makes this raw/x.txt.
    EXPECT_EQ(store.pathWithin("notes/x/../../raw/x.txt", folder / "notes"), std::nullopt);
    EXPECT_EQ(store.pathWithin("notes/x/link/passwd", folder / "notes"), std::nullopt);
    // The boundary itself counts as inside.
    EXPECT_EQ(store.pathWithin(root + "/notes", folder / "notes"), fs::path(root + "/notes"));
    // The path begins with the same characters as the boundary but names another folder, so a
    // plain prefix test would wrongly let it in.
    EXPECT_EQ(store.pathWithin(root + "/notesX/a", folder / "notes"), std::nullopt);
    // "/" already ends in a slash; adding another before comparing would match no path at all.
    EXPECT_EQ(store.pathWithin("/etc/passwd", "/"), fs::path("/etc/passwd"));
}

}  // namespace
}  // namespace tarnwick
