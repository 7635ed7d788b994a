// The quill executable on stores that were damaged or tampered with: a notes folder it
// may not list, pipes and devices where files should be, text that would drive a
// terminal, a root that is a file.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "quill-runner.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::noteOf;
using testing::put;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Ends a command that hangs and one that eats memory without end, so that either fails the
// test instead of the machine.
const std::vector<std::string> bounded = {"timeout", "60", "prlimit", "--as=4000000000", "--"};

// `timeout` exits with 124 when the time ran out. Higher numbers stand for a command that could
// not be started or, by the shell's convention, one that died by a signal (128 plus its number).
// Below 124 the command ended by itself, whether it succeeded or failed.
bool finished(const testing::QuillResult& result) { return result.status < 124; }

// The stakes are in the ingest step: the inbox holds a recording whose note is already filed and
// edited by hand. A command that took an unlistable folder for an empty one would count rec-1 as
// new and could write a fresh note over the edited one. Status, ingest and waveform therefore each
// have to name the failed listing.
TEST(DamagedStore, ANotesFolderThatCannotBeListedIsAnErrorNeverAnEmptyStore) {
    TemporaryFolder folder;
    const Store store(folder / "store");
    store.ensureLayout();
    Note note = noteOf("2025-03-07-1415", "rec-1");
    note.title = "Edited by hand";
    note.body = "the user's notes";
    // Folder and file both carry the note's id, here notes/2025-03-07-1415/2025-03-07-1415.md.
    put(store.notesDir() / note.id / (note.id + ".md"), note);
    const std::string noteText = readFile(store.notesDir() / note.id / (note.id + ".md"));
    testing::makeAudio(store.inboxDir() / "a.wav", 0.5);
    // The id repeats the note's rec-1, and 14:15 on 7 March 2025 is the moment in the note's own
    // id, so filing this recording again would aim at the same path.
    writeFile(store.inboxDir() / "a.json", R"({"id": "rec-1", "started_at": "2025-03-07T14:15:00Z"})");

    // The folder may be entered but not read. Root reads anything, so the commands run as
    // an ordinary user then, from a copy of the executable in this test's folder: the clone
    // may lie where that user cannot enter (a home folder of mode 0700), and with a
    // temporary folder of its own.
    std::vector<std::string> wrapper;
    // Left empty unless the test runs as root; withEnvironment() then falls back to
    // quillExecutable().
    std::optional<fs::path> executable;
    if (::geteuid() == 0) {
        executable = folder / "bin" / "quill";
        fs::create_directories(folder / "bin");
        fs::create_directories(folder / "tmp");
        fs::copy_file(testing::quillExecutable(), *executable);
        // Comes after every file is in place, so that the copy, the store and the inbox all change
        // hands. The mode set on the notes folder below then binds this user as its owner.
        testsupport::runTool({"chown", "-R", "65534:65534", folder.path().string()});
        // `--clear-groups` drops root's supplementary groups, which could otherwise still open
        // files. The `env` that runQuill() appends changes just QUILL_HOME, HOME and TZ, so the
        // TMPDIR given here reaches quill.
        wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "env", "TMPDIR=" + (folder / "tmp").string()};
        // A trial run that needs nothing of the store. If even the help fails, the user cannot
        // reach the folder or `setpriv` does not work here, and the checks below would fail for
        // reasons that have nothing to do with quill.
        if (testing::runQuill({"--help"}, folder.path(), store.root(), "", wrapper, executable).status != 0) {
            GTEST_SKIP() << "an ordinary user cannot reach " << folder.path() << ", where the test runs quill as one";
        }
    }
    // 0300 gives the owner write and search permission without read: a file inside still opens by
    // its known path, while listing the folder fails with "Permission denied".
    ASSERT_EQ(::chmod(store.notesDir().c_str(), 0300), 0);
    const std::string failure = "could not list " + store.notesDir().string() + ": Permission denied";

    // Status is a report, so it exits with 0 and carries the failure in its text, unlike ingest
    // and waveform below, which exit with 2.
    auto status = testing::runQuill({"status"}, folder.path(), store.root(), "", wrapper, executable);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("!! The notes folder cannot be read\n     " + failure + ". No note can be shown"),
              std::string::npos)
        << status.out;
    auto json = testing::runQuill({"status", "--json"}, folder.path(), store.root(), "", wrapper, executable);
    EXPECT_NE(json.out.find(R"("id": "notes-unlisted")"), std::string::npos) << json.out;
    // The two ids must not be mixed up: the store is there, and calling it missing would suggest
    // that it has yet to be created.
    EXPECT_EQ(json.out.find(R"("id": "store-missing")"), std::string::npos) << json.out;

    auto ingest = testing::runQuill({"ingest", "recordings"}, folder.path(), store.root(), "", wrapper, executable);
    EXPECT_EQ(ingest.status, 2);
    EXPECT_NE(ingest.err.find("\nerror: " + failure), std::string::npos) << ingest.err;
    // Waveform works on the notes that exist, so a listing wrongly taken for empty would look like
    // a run with nothing to do.
    auto waveform = testing::runQuill({"waveform"}, folder.path(), store.root(), "", wrapper, executable);
    EXPECT_EQ(waveform.status, 2);
    EXPECT_NE(waveform.err.find("\nerror: " + failure), std::string::npos) << waveform.err;

    ::chmod(store.notesDir().c_str(), 0755);
    EXPECT_EQ(readFile(store.notesDir() / note.id / (note.id + ".md")), noteText);  // never filed over
    // The refused ingest must leave the recording in the inbox, so that a later run can still file
    // it.
    EXPECT_TRUE(fs::exists(store.inboxDir() / "a.wav"));
}

// Opening a named pipe for reading waits until some writer opens it, and /dev/zero delivers bytes
// without end. Each is put where a command expects a note, audio or a transcript, and every
// command has to come back with its usual kind of message.
TEST(DamagedStore, PipesAndDevicesWhereFilesBelongNeverHoldACommandUp) {
    TemporaryFolder folder;
    const Store store(folder / "store");
    store.ensureLayout();
    const fs::path notes = store.notesDir();
    // One pipe lies directly in the notes folder and the next in a folder of its own, since notes
    // are looked for in both places.
    ASSERT_EQ(::mkfifo((notes / "p.md").c_str(), 0600), 0);
    fs::create_directories(notes / "q");
    ASSERT_EQ(::mkfifo((notes / "q" / "q.md").c_str(), 0600), 0);
    fs::create_directories(notes / "z");
    // The link itself is harmless to list; it is following it that leads to the device, so the
    // kind of file has to be judged at the link's target.
    fs::create_symlink("/dev/zero", notes / "z" / "z.md");
    // This note reads well and just its audio is a pipe, which takes waveform past the reading of
    // notes and as far as decoding.
    Note withPipe = noteOf("m", "rec-m");
    withPipe.media = "notes/m/m.m4a";
    put(notes / "m" / "m.md", withPipe);
    ASSERT_EQ(::mkfifo((notes / "m" / "m.m4a").c_str(), 0600), 0);
    // A flat old.md with its transcript under raw/ is what migrate looks for. Both the transcript
    // it would read and the place it would write to are pipes.
    Note legacy = noteOf("old", "rec-old");
    legacy.transcript = "raw/old.txt";
    put(notes / "old.md", legacy);
    fs::create_directories(store.root() / "raw");
    ASSERT_EQ(::mkfifo((store.root() / "raw" / "old.txt").c_str(), 0600), 0);
    fs::create_directories(notes / "old");
    ASSERT_EQ(::mkfifo((notes / "old" / "old.md").c_str(), 0600), 0);  // where migration would write
    testing::makeAudio(store.inboxDir() / "a.wav", 0.5);
    testing::setModified(store.inboxDir() / "a.wav", 1e9);  // settled long ago

    const std::string pipe = ": it is a named pipe, not a regular file";
    struct Case {
        std::vector<std::string> arguments;
        std::string shown;  // in what the command prints
    };
    // The cases share one store and run in this order, so what ingest does is still there for the
    // later ones. Delete and migrate get `-n` and change nothing. In the last case the pipe at
    // old/old.md counts as an existing file, so migration keeps the legacy note instead of writing
    // into the pipe.
    const Case cases[] = {
        {{"status"}, "p.md: could not read " + (notes / "p.md").string() + pipe},
        {{"status"}, "z.md: could not read " + (notes / "z" / "z.md").string() + ": it is a device, not a regular file"},
        {{"ingest", "recordings"}, "  UNREADABLE  q.md: could not read " + (notes / "q" / "q.md").string() + pipe},
        {{"waveform", "--force"}, "  could not decode the audio for m"},
        {{"delete", "-n", "m"}, "dry run: nothing was deleted"},
        {{"migrate", "-n"}, "  KEPT     old: old.md already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        auto result = testing::runQuill(c.arguments, folder.path(), store.root(), "", bounded);
        // The exact status is left open, as it differs between commands; what counts is that the
        // command ended by itself.
        EXPECT_TRUE(finished(result)) << result.status;
        // Some of these messages go to standard output and others to standard error, so both are
        // searched together.
        EXPECT_NE((result.out + result.err).find(c.shown), std::string::npos) << result.out << result.err;
    }
}

// Titles and ids come from files that anyone may have written, so text output must spell control
// characters out, while JSON has to keep the value exact for programs that read it.
TEST(DamagedStore, TextThatWouldDriveTheTerminalIsShownEscaped) {
    TemporaryFolder folder;
    const Store store(folder / "store");
    Note note = noteOf("n", "rec-n");
    // A window title, a cleared screen, a carriage return and the C1 form of an escape.
    note.title = "Standup\x1b]0;owned\x07 \x1b[2J\r\xc2\x9b";
    put(store.notesDir() / "n" / "n.md", note);
    const std::string shown = "Standup\\x1b]0;owned\\x07 \\x1b[2J\\x0d\\u009b";

    auto status = testing::runQuill({"status"}, folder.path(), store.root());
    EXPECT_NE(status.out.find("  " + shown + "  [no transcript]"), std::string::npos) << status.out;
    // Searches the whole output, so a raw escape that slipped in outside the title line fails as
    // well.
    EXPECT_EQ(status.out.find('\x1b'), std::string::npos);
    // The document keeps the text exact, in JSON's own escapes.
    auto json = testing::runQuill({"status", "--json"}, folder.path(), store.root());
    // JSON demands escapes for characters below U+0020, so U+009B stays as its two raw bytes. The
    // literal is in pieces because a raw string cannot express those bytes by escapes.
    EXPECT_NE(json.out.find(R"("title": "Standup\u001b]0;owned\u0007 \u001b[2J\r)" "\xc2\x9b" R"(")"), std::string::npos)
        << json.out;

    // Bidirectional controls would show the rest of the line reversed: "exe.pdf" as "fdp.exe".
    Note reordered = noteOf("r", "rec-r");
    // U+202E overrides the direction, U+2066 and U+2069 open and close an isolate, and U+202A and
    // U+202C open and close an embedding.
    reordered.title = "invoice \u202Efdp.exe \u2066isolated\u2069 \u202Aembedded\u202C";
    put(store.notesDir() / "r" / "r.md", reordered);
    auto bidi = testing::runQuill({"status"}, folder.path(), store.root());
    EXPECT_NE(bidi.out.find("  invoice \\u202efdp.exe \\u2066isolated\\u2069 \\u202aembedded\\u202c  [no transcript]"),
              std::string::npos)
        << bidi.out;
    auto bidiJson = testing::runQuill({"status", "--json"}, folder.path(), store.root());
    // JSON does not require these characters to be escaped, so the title must appear byte for
    // byte.
    EXPECT_NE(bidiJson.out.find("\"title\": \"" + reordered.title + "\""), std::string::npos) << bidiJson.out;
    std::filesystem::remove_all(store.notesDir() / "r");

    auto preview = testing::runQuill({"delete", "-n", "n"}, folder.path(), store.root());
    EXPECT_NE(preview.out.find("  n  " + shown + "\n"), std::string::npos) << preview.out;
    EXPECT_EQ(preview.out.find('\x1b'), std::string::npos);

    // A hand-made legacy note whose id would clear the screen, refused by migration.
    Note legacy = noteOf("old\x1b[2J", "rec-old");
    // An absolute path leads out of raw/, which makes migration refuse the note and print its id
    // in the reason.
    legacy.transcript = "/etc/hostname";
    // Linux bars just the slash and the zero byte from file names, so the escape can stand in the
    // name too.
    put(store.notesDir() / "old\x1b[2J.md", legacy);
    auto migrate = testing::runQuill({"migrate", "-n"}, folder.path(), store.root());
    EXPECT_NE(migrate.out.find("  KEPT     old\\x1b[2J: transcript '/etc/hostname' resolves outside raw/"), std::string::npos)
        << migrate.out;
    EXPECT_EQ(migrate.out.find('\x1b'), std::string::npos);
}

// A small file system of the test's own, unmounted when the test ends; none where the
// machine does not let the test mount one.
class SmallFileSystem {
public:
    // Mounting usually takes root's rights. A refusal is not an error here: it is kept in mounted_
    // for the test to ask about and skip.
    explicit SmallFileSystem(const fs::path& at) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0755") == 0;
    }
    // MNT_DETACH takes the mount out of the tree at once, even if something still has a file open
    // on it.
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Fills what is left with one file.
    void fill() const {
        // Call this only while mounted() is true, or the loop would go on filling the disk that
        // holds the folder. On the mount it ends after 512 blocks at most, as 2 MB is 512 times
        // 4096 bytes.
        std::ofstream filler(at_ / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    // A remount replaces the flags, so the two from the first mount are given again. The kernel
    // refuses to go read-only while a file is open for writing, so the filler must be closed by
    // then, as it is when fill() returns.
    bool remountReadOnly() const {
        return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, "size=2m") == 0;
    }

private:
    fs::path at_;
    // Keeps the destructor from unmounting something this object did not mount.
    bool mounted_ = false;
};

TEST(DamagedStore, AFullOrReadOnlyDiskIsReportedAsTheWriteErrorWithItsPath) {
    TemporaryFolder folder;
    // Declared after the folder and so destroyed before it: the mount is gone by the time the
    // temporary folder is cleaned up.
    SmallFileSystem disk(folder / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "this machine does not let the test mount a small file system";
    const Store store(folder / "disk" / "store");
    store.ensureLayout();
    Note note = noteOf("m", "rec-m");
    note.media = "notes/m/m.wav";
    put(store.notesDir() / "m" / "m.md", note);
    testing::makeAudio(store.notesDir() / "m" / "m.wav", 0.5);
    // A store that has been changed before holds its lock file.
    ASSERT_EQ(testing::runQuill({"waveform"}, folder.path(), store.root()).status, 0);
    // Read after the first waveform run, because that run rewrites the note. The text is what both
    // failing runs below must leave in place.
    const std::string noteText = readFile(store.notesDir() / "m" / "m.md");

    disk.fill();
    auto full = testing::runQuill({"waveform", "--force"}, folder.path(), store.root());
    EXPECT_EQ(full.status, 1);
    // The path that fails is a file beside the note whose name begins with .m.md, not m.md itself.
    // The rest of the name is left open by checking just the start and the end of the message.
    const std::string unwritten = "  could not write the waveform of m: could not write " + (store.notesDir() / "m").string() + "/.m.md";
    EXPECT_TRUE(full.err.starts_with(unwritten)) << full.err;
    EXPECT_TRUE(full.err.ends_with(": No space left on device\n")) << full.err;
    // A full disk must not be blamed on the audio, which decodes well.
    EXPECT_EQ(full.err.find("decode"), std::string::npos) << full.err;

    // Has to come before the remount, since nothing can be removed from a read-only file system.
    fs::remove(folder / "disk" / "filler");
    ASSERT_TRUE(disk.remountReadOnly());
    auto readOnly = testing::runQuill({"waveform", "--force"}, folder.path(), store.root());
    EXPECT_EQ(readOnly.status, 1);
    // Here the file cannot even be created, whereas on the full disk it was created and the write
    // into it failed; hence the different verb.
    EXPECT_TRUE(readOnly.err.starts_with("  could not write the waveform of m: could not create " +
                                         (store.notesDir() / "m").string() + "/.m.md"))
        << readOnly.err;
    EXPECT_TRUE(readOnly.err.ends_with(": Read-only file system\n")) << readOnly.err;
    EXPECT_EQ(readFile(store.notesDir() / "m" / "m.md"), noteText);
}

// Compares the whole of standard error, so no second message may surround the one about the root.
TEST(DamagedStore, AStoreRootThatIsAFileIsNamed) {
    TemporaryFolder folder;
    writeFile(folder / "store", "a file where the store should be");
    auto result = testing::runQuill({"ingest", "recordings"}, folder.path(), folder / "store");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "\nerror: the store root " + (folder / "store").string() + " is not a folder\n");
    // `-y` leaves no question to answer. No note x exists either, yet the root has to be what the
    // error is about.
    auto deletion = testing::runQuill({"delete", "-y", "x"}, folder.path(), folder / "store");
    EXPECT_EQ(deletion.status, 2);
    EXPECT_EQ(deletion.err, "\nerror: the store root " + (folder / "store").string() + " is not a folder\n");
}

// Three ways to be no store: the root is a file, the root is a pipe, or the root is a folder whose
// notes entry is a file. In all three, listing the notes path fails with "Not a directory".
TEST(DamagedStore, StatusCallsAStoreThatIsNoFolderAnErrorNotAStoreYetToCome) {
    TemporaryFolder folder;
    writeFile(folder / "file", "a file where the store should be");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_directories(folder / "store");
    writeFile(folder / "store" / "notes", "a file where the notes should be");
    for (const std::string name : {"file", "pipe", "store"}) {
        SCOPED_TRACE(name);
        const fs::path notes = folder / name / "notes";
        const std::string failure = "could not list " + notes.string() + ": Not a directory";
        // Run under the limits because one of the roots is a pipe, which could hold a careless
        // open forever.
        auto text = testing::runQuill({"status"}, folder.path(), folder / name, "", bounded);
        EXPECT_EQ(text.status, 0);
        EXPECT_TRUE(text.out.starts_with("store                 " + (folder / name).string() + "   (" + failure + ")\n"))
            << text.out;
        EXPECT_NE(text.out.find("!! The notes folder cannot be read\n     " + failure), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("does not exist"), std::string::npos) << text.out;
        auto json = testing::runQuill({"status", "--json"}, folder.path(), folder / name, "", bounded);
        // "exists" is false even for the third root, which is a real folder, so it is the error
        // text and the id notes-unlisted that tell this state from a store not yet created.
        EXPECT_NE(json.out.find(R"("exists": false)"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find(R"("error": ")" + failure + R"("})"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find(R"("id": "notes-unlisted")"), std::string::npos) << json.out;
        EXPECT_EQ(json.out.find(R"("id": "store-missing")"), std::string::npos) << json.out;
    }
}

}  // namespace
}  // namespace tarnwick
