/*
 * Holds the in-process QuillCLI to the behaviour of the built quill tool. The fixture builds one
 * starting state twice, runs the tool on the first and the action on the second, and compares
 * status, output, errors and the files left behind; the application's run is then kept in last for
 * checks on the exact text. The tests of locking, cancelling and an empty delete drive QuillCLI
 * directly. Further tests cover reading the status and writing an action as a shell line that
 * splits back into the same words.
 */
#include "quillbay/store/quill-cli.hpp"

#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/cli/quill-runner.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/voice-memos/memo-library.hpp"
#include "tarnwick/voice-memos/voice-memos.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Every entry under root: folders end in "/", files map to their bytes.
std::map<std::string, std::string> entriesUnder(const fs::path& root) {
    std::map<std::string, std::string> entries;
    if (!fs::exists(root)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_directory()) {
            entries[name + "/"] = "";
        } else {
            entries[name] = readFile(entry.path());
        }
    }
    return entries;
}

// False when chattr fails, for instance because the file system has no such mark or the user lacks
// the right to set it. While it is set, not even root can delete the file, and a marked folder
// takes no new entries.
bool setImmutable(const fs::path& path, bool immutable) {
    return testsupport::runCommand({"chattr", immutable ? "+i" : "-i", path.string()}).status == 0;
}

// What a run printed, as text with a line break after each callback's string, and the
// store it left.
struct Printed {
    int status = -1;
    std::string out;
    std::string err;
    std::map<std::string, std::string> store;
};

// A home folder and a store whose root holds a space; the same fixture is made afresh for
// each of the two runs of one action.
class QuillCLIAsQuill : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(folder / "tones"); }
    // Runs before the members are destroyed, so the marks are gone by the time the temporary
    // folder is; a marked file could not be removed.
    void TearDown() override {
        for (const auto& path : immutable_) setImmutable(path, false);
    }

    fs::path home() const { return folder.path() / "home"; }
    fs::path root() const { return folder.path() / "my store"; }
    tarnwick::Store store() const { return tarnwick::Store(root()); }

    // Marks path immutable until the test ends; false where the file system has no such mark.
    bool freeze(const fs::path& path) {
        if (!setImmutable(path, true)) return false;
        immutable_.push_back(path);
        return true;
    }

    // Lifts the marks first, because remove_all cannot delete a marked file. The home folder is
    // made again but the store is not: laying it out is left to the fixture or to the run. The
    // tones stay, as they lie outside both.
    void clear() {
        for (const auto& path : immutable_) setImmutable(path, false);
        immutable_.clear();
        fs::remove_all(home());
        fs::remove_all(root());
        fs::create_directories(home());
    }

    Printed inProcess(const QuillCLI::Action& action, const std::function<bool()>& isCancelled = {}) {
        Printed printed;
        printed.status = QuillCLI::run(
            action, root(), isCancelled, [&](const std::string& text) { printed.out += text + "\n"; },
            [&](const std::string& text) { printed.err += text + "\n"; });
        printed.store = entriesUnder(root());
        return printed;
    }

    // Makes the fixture and runs the built tool on it, then makes it again and runs the
    // action in process: both must print, end and leave the store alike.
    void expectAsQuill(const std::function<void()>& makeFixture, const QuillCLI::Action& action,
                       const std::vector<std::string>& arguments) {
        clear();
        makeFixture();
        auto tool = tarnwick::testing::runQuill(arguments, home(), root());
        // The tool's store must be read here, before the second clear removes it. Both runs use
        // the same paths, so messages that name a file match character by character.
        const auto toolStore = entriesUnder(root());
        clear();
        makeFixture();
        auto app = inProcess(action);
        EXPECT_EQ(app.status, tool.status);
        EXPECT_EQ(app.out, tool.out);
        EXPECT_EQ(app.err, tool.err);
        // Entry by entry, so that a difference names the file.
        for (const auto& [name, bytes] : toolStore) {
            auto found = app.store.find(name);
            if (found == app.store.end()) {
                ADD_FAILURE() << "only the tool left " << name;
            } else {
                // A plain truth check keeps the bytes of whole audio files out of the failure
                // text; the name is enough to find the difference.
                EXPECT_TRUE(found->second == bytes) << name << " differs";
            }
        }
        for (const auto& [name, bytes] : app.store) {
            if (!toolStore.count(name)) ADD_FAILURE() << "only the application left " << name;
        }
        // Agreement by itself would also pass if both runs did nothing, so callers go on to check
        // this copy for the expected text and files.
        last = app;
    }

    // For id a this makes notes/a/a.txt with "Words of a." and notes/a/a.md, whose transcript
    // field names the text file relative to the root.
    void putNotes(const std::vector<std::string>& ids) {
        for (const auto& id : ids) {
            tarnwick::Note note = tarnwick::testing::noteOf(id, "rec-" + id);
            note.title = "Note " + id;
            note.transcript = "notes/" + id + "/" + id + ".txt";
            fs::create_directories((root() / *note.transcript).parent_path());
            writeFile(root() / *note.transcript, "Words of " + id + ".");
            tarnwick::testing::put(store().notesDir() / id / (id + ".md"), note);
        }
    }

    // A copy of one tone made once per test: the tools write different bytes each time.
    void copyTone(const fs::path& to, const std::string& name) {
        const fs::path made = folder / "tones" / name;
        if (!fs::exists(made)) tarnwick::testing::makeAudio(made, 0.5);
        fs::create_directories(to.parent_path());
        // copy_file throws if the target exists, so a name can be used once per cleared store.
        fs::copy_file(made, to);
    }

    void dropIntoInbox(const std::string& name, double modified) {
        copyTone(store().inboxDir() / name, "tone.wav");
        // The sidecar shares the stem, so first.wav gets first.json, while the id inside keeps the
        // extension: rec-first.wav.
        writeFile(store().inboxDir() / (fs::path(name).stem().string() + ".json"),
                  R"({"id": "rec-)" + name + R"(", "started_at": "2025-03-07T14:15:00Z"})");
        tarnwick::testing::setModified(store().inboxDir() / name, modified);
    }

    TemporaryFolder folder;
    // Note ids carry a wall-clock time, and with UTC a start of 14:15Z comes out as
    // 2025-03-07-1415.
    testsupport::ScopedEnvironmentVariable zone{"TZ", "UTC"};
    // home() reads folder, so folder must stay declared above this member.
    testsupport::ScopedEnvironmentVariable homeVariable{"HOME", home().string()};
    Printed last;

private:
    std::vector<fs::path> immutable_;
};

TEST_F(QuillCLIAsQuill, DeletesAsTheToolDoes) {
    const auto threeNotes = [&] { putNotes({"a", "b", "c"}); };

    // With no known id nothing is planned and the status is 1. In the next case two known ids
    // beside an unknown one give 0, though the unknown one is still reported.
    expectAsQuill(threeNotes, QuillCLI::Delete{{"nope", "other"}}, {"delete", "--yes", "nope", "other"});
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.err, "no note with id nope\nno note with id other\n");
    EXPECT_EQ(last.out, "") << "no preview without a plan";

    expectAsQuill(threeNotes, QuillCLI::Delete{{"nope", "a", "c"}}, {"delete", "--yes", "nope", "a", "c"});
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(last.err, "no note with id nope\n");
    EXPECT_TRUE(last.out.starts_with("About to delete 2 note(s) from " + root().string())) << last.out;
    EXPECT_TRUE(last.out.ends_with("\ndeleted 2 note(s)\n")) << last.out;
    EXPECT_EQ(last.store.count("notes/b/b.md"), 1u);
    EXPECT_EQ(last.store.count("notes/a/a.md"), 0u);

    clear();
    threeNotes();
    const auto before = entriesUnder(root());
    auto empty = inProcess(QuillCLI::Delete{});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out + empty.err, "") << "nothing to say about no ids";
    empty.store.erase(".quill.lock");  // taken before the ids are looked at
    EXPECT_EQ(empty.store, before);
}

TEST_F(QuillCLIAsQuill, AFailedPlanLeavesTheOthersToRun) {
    // Kept across both fixture builds: if either could not set the mark, the exact checks below
    // are skipped, but the comparison with the tool has run by then.
    bool frozen = true;
    const auto secondStuck = [&] {
        putNotes({"a", "b", "c"});
        frozen = frozen && freeze(store().notesDir() / "b" / "b.txt");
    };
    expectAsQuill(secondStuck, QuillCLI::Delete{{"a", "b", "c"}}, {"delete", "--yes", "a", "b", "c"});
    if (!frozen) GTEST_SKIP() << "this file system keeps no immutable mark";
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.err, "  FAILED   b: could not delete " + (store().notesDir() / "b" / "b.txt").string() +
                            ": Operation not permitted\n");
    EXPECT_EQ(last.out.find("deleted "), std::string::npos) << "no summary after a failure";
    EXPECT_EQ(last.store.count("notes/a/"), 0u);
    EXPECT_EQ(last.store.count("notes/b/b.txt"), 1u);
    EXPECT_EQ(last.store.count("notes/c/"), 0u);
}

TEST_F(QuillCLIAsQuill, WaitsForAnotherWriterOfTheStore) {
    clear();
    putNotes({"a"});
    std::optional<platform::FileLock> held = store().lockChanges();
    ASSERT_TRUE(held);
    std::promise<void> waiting;
    std::string err;
    std::thread deleting([&] {
        QuillCLI::run(
            QuillCLI::Delete{{"a"}}, root(), {}, [](const std::string&) {},
            [&](const std::string& text) {
                err += text + "\n";
                if (text.starts_with("waiting for another command")) waiting.set_value();
            });
    });
    // EXPECT and not ASSERT: an early return here would destroy a joinable thread, which ends the
    // program through std::terminate, and the lock must still be released so that the delete can
    // finish.
    EXPECT_EQ(waiting.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << "it never waited";
    EXPECT_TRUE(fs::exists(store().notesDir() / "a" / "a.md")) << "nothing is deleted while another holds the store";
    // Released before the join, or the two threads would wait on each other. err is read after the
    // join, when the other thread no longer writes it.
    held.reset();
    deleting.join();
    EXPECT_EQ(err, "waiting for another command to finish changing the store at " + root().string() + "\n");
    EXPECT_FALSE(fs::exists(store().notesDir() / "a" / "a.md"));
}

TEST_F(QuillCLIAsQuill, IngestsTheInboxAsTheToolDoes) {
    const auto inbox = [&] {
        store().ensureLayout();
        dropIntoInbox("first.wav", 1e9);
        copyTone(store().inboxDir() / "fresh.wav", "tone.wav");
        tarnwick::testing::setModified(store().inboxDir() / "fresh.wav", 4e9);  // touched just now, as it were
    };
    expectAsQuill(inbox, QuillCLI::IngestRecordings{}, {"ingest", "recordings"});
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(last.out.starts_with("inbox: " + store().inboxDir().string() + "\n")) << "its own line comes first";
    // The time in the id comes from the sidecar's started_at, not from the file's modification
    // time.
    EXPECT_NE(last.out.find("\n  wrote  2025-03-07-1415\n"), std::string::npos) << last.out;
    EXPECT_TRUE(last.out.ends_with("\n\nstore: " + root().string() + "\n")) << last.out;
}

TEST_F(QuillCLIAsQuill, IngestsVoiceMemosAsTheToolDoes) {
    const auto library = [&] {
        const fs::path memos = tarnwick::voiceMemosContainers(home())[0];
        fs::create_directories(memos);
        // Two rows, one audio file: standup.m4a is copied in below and lost.m4a is not, which
        // makes the second memo MISSING and the status 1. 700000000 seconds counted from
        // 2001-01-01 UTC, the Core Data epoch, give 2023-03-08 20:26:40, hence the id
        // 2023-03-08-2026-standup.
        tarnwick::testing::runSql(memos / "CloudRecordings.db", std::string(tarnwick::testing::cloudRecordingTable) + R"(
            INSERT INTO ZCLOUDRECORDING VALUES (1, 700000000, 1.0, 'Standup', 'standup.m4a', 'uuid-standup');
            INSERT INTO ZCLOUDRECORDING VALUES (2, 700000100, 2.0, 'Lost', 'lost.m4a', 'uuid-lost');
        )");
        const fs::path made = folder / "tones" / "standup.m4a";
        // The transcript goes into the cached tone, not into the copy, so both fixture builds get
        // the same bytes and the atom is inserted once.
        if (!fs::exists(made)) {
            tarnwick::testing::makeAudio(made, 1.0);
            tarnwick::testing::insertTranscriptAtom(made, tarnwick::testing::transcriptJson({"Hello."}));
        }
        fs::copy_file(made, memos / "standup.m4a");
    };
    expectAsQuill(library, QuillCLI::IngestVoiceMemos{}, {"ingest", "voice-memos"});
    EXPECT_EQ(last.status, 1) << "the memo without audio failed";
    EXPECT_TRUE(last.out.starts_with("  wrote  2023-03-08-2026-standup\n")) << "no line of its own first";
    EXPECT_NE(last.out.find("  MISSING  Lost (no audio file)\n"), std::string::npos) << last.out;

    // No library at all: the ingest stops with an error and prints no report.
    expectAsQuill([] {}, QuillCLI::IngestVoiceMemos{}, {"ingest", "voice-memos"});
    EXPECT_EQ(last.status, 2);
    EXPECT_EQ(last.out, "");
    EXPECT_TRUE(last.err.starts_with("\nerror: ")) << last.err;
}

TEST_F(QuillCLIAsQuill, ACancelledIngestStillReportsWhatItDid) {
    clear();
    // The layout has to exist before the notes folder is frozen below, because nothing can be
    // added to it afterwards.
    store().ensureLayout();
    dropIntoInbox("one.wav", 1e9);
    dropIntoInbox("two.wav", 1e9 + 60);
    // No new note folder can be made: the first recording fails.
    if (!freeze(store().notesDir())) GTEST_SKIP() << "this file system keeps no immutable mark";
    // The first question is answered no and later ones yes, so one recording is tried and the run
    // stops ahead of the second.
    int asked = 0;
    auto cancelled = inProcess(QuillCLI::IngestRecordings{}, [&] { return ++asked > 1; });
    // 130 is the shell's customary status for an interrupted command, 128 plus signal number 2.
    EXPECT_EQ(cancelled.status, 130) << "cancelled counts over failed";
    EXPECT_NE(cancelled.out.find("  FAILED   "), std::string::npos) << cancelled.out;
    EXPECT_NE(cancelled.out.find("\n0 written, 0 re-filed, 0 already present, 1 failed\n"), std::string::npos)
        << cancelled.out;
    EXPECT_TRUE(cancelled.out.ends_with("\nstore: " + root().string() + "\n"));
    EXPECT_TRUE(fs::exists(store().inboxDir() / "two.wav")) << "the second recording was never reached";
}

TEST(QuillCLI, StatusReadsTheStoreOrSaysWhyNot) {
    TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable home("HOME", folder.path().string());
    tarnwick::Store store(folder / "store");
    store.ensureLayout();
    tarnwick::testing::put(store.notesDir() / "a" / "a.md", tarnwick::testing::noteOf("a"));

    auto read = QuillCLI::status(store.root(), 200);
    // The streamed std::get is evaluated just when the assertion fails, which is when the variant
    // holds the error.
    ASSERT_TRUE(std::holds_alternative<StatusDocument>(read)) << std::get<QuillCLI::CLIError>(read).description();
    const auto& document = std::get<StatusDocument>(read);
    EXPECT_EQ(document.store.root, store.root().string());
    EXPECT_TRUE(document.store.fromEnv) << "the root is handed over as QUILL_HOME";
    EXPECT_EQ(document.store.noteCount, 1);
    ASSERT_EQ(document.notes.size(), 1u);
    EXPECT_EQ(document.notes[0].id, "a");
}

TEST(QuillCLI, ShellLinesOfTheExamples) {
    EXPECT_EQ(QuillCLI::commandLine(QuillCLI::IngestVoiceMemos{}, "/tmp/s"), "QUILL_HOME=/tmp/s quill ingest voice-memos");
    EXPECT_EQ(QuillCLI::commandLine(QuillCLI::IngestRecordings{}, "/tmp/s"), "QUILL_HOME=/tmp/s quill ingest recordings");
    // Quotes appear where a word needs them: the date id stays bare, while a b is quoted for its
    // space.
    EXPECT_EQ(QuillCLI::commandLine(QuillCLI::Delete{{"2025-03-01-0930-standup", "a b"}}, "/Users/me/quill"),
              "QUILL_HOME=/Users/me/quill quill delete --yes 2025-03-01-0930-standup 'a b'");
    // A single quote cannot stand inside single quotes, so it's becomes 'it', an escaped quote and
    // 's' with no space between.
    EXPECT_EQ(QuillCLI::commandLine(QuillCLI::Delete{{"it's"}}, "/my store"),
              "QUILL_HOME='/my store' quill delete --yes 'it'\\''s'");
}

// A shell reads the line back into the same words: a stand-in quill on PATH prints the
// store it was given and its arguments, each ended by a NUL.
TEST(QuillCLI, AShellReadsTheLineBackIntoTheSameWords) {
    TemporaryFolder folder;
    const fs::path bin = folder / "bin";
    fs::create_directories(bin);
    // printf repeats its format for the arguments left, so the store and the arguments come out in
    // turn. NUL can end them because no argument can hold one, while the ids below do hold line
    // breaks, tabs and spaces.
    writeFile(bin / "quill", "#!/bin/sh\nprintf '%s\\0' \"$QUILL_HOME\" \"$@\"\n");
    fs::permissions(bin / "quill", fs::perms::owner_all);
    const fs::path root = folder / "a store $(touch gotcha) `touch gotcha`";
    const std::vector<std::string> ids = {
        "plain-id",        "it's",       "\"quoted\"",  "$HOME",     "$(touch gotcha)", "`touch gotcha`",
        "back\\slash",     "*",          "#comment",    "two\nlines", "tab\there",        "a;b|c&d",
        "<in>",            "~",          "!bang",       "[ab]?",      "{x,y}",            "caf\u00e9 \u2014 ok",
        "'",               "''",         "=",           "-n",
    };
    const std::string line = QuillCLI::commandLine(QuillCLI::Delete{ids}, root);
    std::vector<std::string> expected = {root.string(), "delete", "--yes"};
    expected.insert(expected.end(), ids.begin(), ids.end());
    // The two shells differ in what they expand: {x,y} is special to bash but plain text to dash.
    for (const std::string shell : {"dash", "bash"}) {
        SCOPED_TRACE(shell);
        // The outer sh gets the folder as $1 and the line as $2, so it does not parse the line
        // itself; the inner shell does. The cd matters for the gotcha check: a touch that ran
        // would leave its file in this folder, where the test looks. bin stands first on PATH, so
        // quill is the script written above.
        auto result = testsupport::runCommand(
            {"env", "PATH=" + bin.string() + ":/usr/bin:/bin", "sh", "-c", "cd \"$1\" && exec " + shell + " -c \"$2\"",
             "sh", folder.path().string(), line});
        ASSERT_EQ(result.status, 0) << result.error;
        std::vector<std::string> words;
        std::string::size_type start = 0;
        for (auto end = result.output.find('\0'); end != std::string::npos; end = result.output.find('\0', start)) {
            words.push_back(result.output.substr(start, end - start));
            start = end + 1;
        }
        EXPECT_EQ(words, expected);
        EXPECT_FALSE(fs::exists(folder / "gotcha")) << "nothing in the line ran";
    }
}

}  // namespace
}  // namespace quillbay
