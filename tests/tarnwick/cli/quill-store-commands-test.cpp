/*
 * Exercises the delete, migrate, waveform and ingest commands on a store in a temporary folder,
 * comparing exit status, printed text, questions asked and the files left on disk. Cases either go
 * through run, which calls QuillCommand in process with a RecordedIO, or start the built
 * executable on the same store, on pipes or on a terminal. The delete and migrate fixtures lay out
 * their notes in SetUp and then record the file list in before, so that a refused, cancelled or
 * dry run can be shown to have changed nothing. Expected previews read file sizes from disk, so
 * they must be built ahead of a deletion.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "quill-runner.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/status/json-writer.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::filesUnder;
using testing::noteOf;
using testing::put;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// The note, and a file for each of its companions that lies in the store.
void putWithCompanions(const Store& store, const fs::path& file, const Note& note) {
    put(file, note);
    for (const auto* value : {&note.transcript, &note.media}) {
        // An unset companion is skipped, and so is one whose file is already there, so bytes
        // written earlier are not replaced.
        if (!*value || fs::exists(store.root() / **value)) continue;
        fs::create_directories((store.root() / **value).parent_path());
        // The content is plain text naming the path: notes/b/b.txt gets 22 bytes, and an .m4a made
        // here cannot be decoded as audio, which the waveform test relies on.
        writeFile(store.root() / **value, "bytes of " + **value);
    }
}

// fs::file_size throws when the file is gone, so sizes have to be taken before the deletion under
// test. The cast gives a signed count for the expected texts.
std::int64_t sizeOf(const fs::path& file) { return static_cast<std::int64_t>(fs::file_size(file)); }

// Shared ground of the command tests: one temporary store per test, and run to send a command line
// at it and collect what came back.
class StoreCommands : public ::testing::Test {
protected:
    // Holds copies, because the recorder they come from lives only as long as the call to run.
    struct Outcome {
        int status;
        std::string out;
        std::string err;
        std::vector<std::string> questions;
    };

    // Runs in process; answers given means standard input is a terminal.
    Outcome run(const std::vector<std::string>& arguments,
                std::optional<std::vector<std::optional<std::string>>> answers = std::nullopt) {
        testing::RecordedIO recorded;
        // Even an empty list of answers makes a terminal, one whose input has ended; only leaving
        // the argument out stands for a pipe, where the commands refuse instead of asking.
        recorded.isTTY = answers.has_value();
        if (answers) recorded.answers = *answers;
        // The environment goes in as a map holding nothing but QUILL_HOME, so the command finds
        // the temporary store without a change to the test program's own environment.
        int status = QuillCommand::run(arguments, recorded.io(), {{"QUILL_HOME", store.root().string()}}, folder.path(),
                                       {}, "/usr/bin/quill");
        return {status, recorded.out, recorded.err, recorded.questions};
    }

    // Ingested recordings get ids made from local time, so the zone is pinned for the expected ids
    // to hold anywhere. As the first member it is in place before the store is built.
    testsupport::ScopedEnvironmentVariable zone{"TZ", "UTC"};
    TemporaryFolder folder;
    // Must stay below folder, because members are constructed in order of declaration and the root
    // is a path inside that folder.
    Store store{folder / "store"};
};

// b owns its transcript and audio; c is a hand-edited note that names b's audio.
class DeleteCommand : public StoreCommands {
protected:
    // Gives b a transcript of its own and an audio file that c also names, so one deletion has to
    // remove some of b's files and keep another.
    void SetUp() override {
        Note b = noteOf("b", "rec-b");
        b.title = "Planning";
        b.transcript = "notes/b/b.txt";
        b.media = "notes/b/b.m4a";
        putWithCompanions(store, store.notesDir() / "b" / "b.md", b);
        Note c = noteOf("c", "rec-c");
        c.title = "Köln";
        c.media = "notes/b/b.m4a";
        // Written with put alone: c's audio is b's file, which exists already, and c has no
        // companion in its own directory.
        put(store.notesDir() / "c" / "c.md", c);
        store.lockChanges();  // a store changed before holds its lock file
        // Taken after the lock file exists; otherwise the first command to take the lock would add
        // a file and the comparisons would fail.
        before = filesUnder(store.root());
    }

    // Builds the expected text from the files as they stand, so it throws once b is deleted. The
    // size counts the transcript and the note but not the audio, since only what would really go
    // is added up.
    std::string preview() const {
        auto notes = store.notesDir();
        std::int64_t bytes = sizeOf(notes / "b" / "b.txt") + sizeOf(notes / "b" / "b.md");
        return "About to delete 1 note(s) from " + store.root().string() + " (" + humanBytes(bytes) + "):\n"
               "\n"
               "  b  Planning\n"
               "      notes/b/b.txt\n"
               "      notes/b/b.md\n"
               "      kept, another note uses it — media: notes/b/b.m4a (also used by c)\n"
               "\n";
    }

    std::vector<std::string> before;
};

// Runs the refusals first and the accepted answer last, since they share one store and only the
// last run changes it.
TEST_F(DeleteCommand, PreviewQuestionAndAnswers) {
    const std::string question = "Delete 1 note(s)? This cannot be undone [y/N] ";
    struct Case {
        std::optional<std::string> answer;
        int status;
        std::string err;
    };
    // The word yess shows that an answer merely starting with yes does not count. At end of input
    // nobody has typed a line break, so the command prints one itself before the word cancelled.
    const Case refusals[] = {
        {"n", 1, "cancelled\n"},
        {"no", 1, "cancelled\n"},
        {"", 1, "cancelled\n"},
        {"yess", 1, "cancelled\n"},
        {std::nullopt, 1, "\ncancelled\n"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.answer.value_or("(end of input)"));
        auto outcome = run({"delete", "b"}, std::vector<std::optional<std::string>>{c.answer});
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, preview());
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.questions, std::vector<std::string>{question});
        EXPECT_EQ(filesUnder(store.root()), before);
    }

    // No answers means no terminal: the command exits with 2, apart from the 1 of a cancelled
    // question, and does not delete.
    auto refused = run({"delete", "b"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "refusing to delete without --yes when stdin is not a terminal\n");
    EXPECT_EQ(filesUnder(store.root()), before);

    // A dry run deletes nothing and therefore needs neither a terminal nor --yes.
    auto dry = run({"delete", "-n", "b"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.out, preview() + "dry run: nothing was deleted\n");
    EXPECT_EQ(filesUnder(store.root()), before);

    // Kept in a variable because preview reads the sizes of files that the next command removes.
    std::string expected = preview();
    // The answer is accepted in capitals and with blanks and a line break around it. The unknown
    // id a is reported on the error channel but does not fail the run, because b was still
    // deleted.
    auto deleted = run({"delete", "a", "b"}, std::vector<std::optional<std::string>>{" YES \n"});
    EXPECT_EQ(deleted.status, 0);
    EXPECT_EQ(deleted.err, "no note with id a\n");
    EXPECT_EQ(deleted.out, expected + "deleted 1 note(s)\n");
    // The audio outlives its owner b because c still names it; b's transcript and note are gone.
    EXPECT_EQ(filesUnder(store.root()), (std::vector<std::string>{".quill.lock", "notes/b/b.m4a", "notes/c/c.md"}));
}

TEST_F(DeleteCommand, JsonPayload) {
    // With no id found there is nothing to confirm, so the status is 1 and not the 2 of a missing
    // --yes.
    auto missing = run({"delete", "--json", "a"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "") << "no line for a missing id in JSON mode";
    EXPECT_EQ(missing.out, "{\n  \"deleted\": false,\n  \"store\": \"" + store.root().string() +
                               "\",\n  \"missing\": [\n    \"a\"\n  ],\n  \"notes\": []\n}\n");

    // The notes come out in the order of the arguments, c before b. For c the audio is listed as
    // refused, as it lies outside c's own files; for b the same file is shared, because another
    // note uses it. Neither listing adds to bytes.
    auto dry = run({"delete", "--json", "-n", "c", "b"});
    EXPECT_EQ(dry.status, 0);
    auto notes = store.notesDir().string();
    EXPECT_EQ(dry.out, "{\n"
                       "  \"deleted\": false,\n"
                       "  \"store\": \"" + store.root().string() + "\",\n"
                       "  \"missing\": [],\n"
                       "  \"notes\": [\n"
                       "    {\n"
                       "      \"id\": \"c\",\n"
                       "      \"title\": \"K\\u00f6ln\",\n"
                       "      \"paths\": [\n"
                       "        \"" + notes + "/c/c.md\"\n"
                       "      ],\n"
                       "      \"refused\": [\n"
                       "        \"media: notes/b/b.m4a\"\n"
                       "      ],\n"
                       "      \"shared\": [],\n"
                       "      \"bytes\": " + std::to_string(sizeOf(store.notesDir() / "c" / "c.md")) + "\n"
                       "    },\n"
                       "    {\n"
                       "      \"id\": \"b\",\n"
                       "      \"title\": \"Planning\",\n"
                       "      \"paths\": [\n"
                       "        \"" + notes + "/b/b.txt\",\n"
                       "        \"" + notes + "/b/b.md\"\n"
                       "      ],\n"
                       "      \"refused\": [],\n"
                       "      \"shared\": [\n"
                       "        \"media: notes/b/b.m4a (also used by c)\"\n"
                       "      ],\n"
                       "      \"bytes\": " + std::to_string(sizeOf(store.notesDir() / "b" / "b.txt") +
                                                          sizeOf(store.notesDir() / "b" / "b.md")) + "\n"
                       "    }\n"
                       "  ]\n"
                       "}\n");
    EXPECT_EQ(filesUnder(store.root()), before);

    // Only c goes this time, so its one file and the directory that held it disappear.
    auto deleted = run({"delete", "--json", "-y", "c"});
    EXPECT_EQ(deleted.status, 0);
    auto payload = JSONValue::parse(deleted.out);
    EXPECT_EQ(boolValue(member(&payload, "deleted")), true);
    EXPECT_EQ(arrayValue(member(&payload, "notes"))->size(), 1u) << "the plans as made before the deletion";
    EXPECT_FALSE(fs::exists(store.notesDir() / "c"));
}

TEST_F(DeleteCommand, AStoreRootGivenWithATrailingSlashIsNamedWithoutIt) {
    const std::string root = store.root().string();
    // Calls QuillCommand directly because run passes the root without a slash, and the slash is
    // what is tested here.
    auto printed = [&](const std::vector<std::string>& arguments) {
        testing::RecordedIO recorded;
        QuillCommand::run(arguments, recorded.io(), {{"QUILL_HOME", root + "/"}}, folder.path(), {}, "/usr/bin/quill");
        return recorded.out;
    };
    // Text preview, JSON payload and the closing line of ingest are checked separately, since each
    // prints the root in its own place.
    EXPECT_TRUE(printed({"delete", "-n", "b"}).starts_with("About to delete 1 note(s) from " + root + " ("));
    auto payload = JSONValue::parse(printed({"delete", "--json", "-n", "b"}));
    EXPECT_EQ(stringValue(member(&payload, "store")), root);
    EXPECT_TRUE(printed({"ingest", "recordings"}).ends_with("\nstore: " + root + "\n"));
}

// Makes the first of two planned deletions fail between planning and deleting, and checks that the
// second is still carried out while the run as a whole reports failure.
TEST_F(DeleteCommand, AFailedDeletionLeavesTheOtherPlansToRun) {
    testing::RecordedIO recorded;
    recorded.isTTY = true;
    // A copy of the recorder's io with only the prompt replaced; output still lands in recorded,
    // which therefore has to outlive the call.
    CommandIO io = recorded.io();
    // While the question waits, something puts a folder where b's transcript was.
    io.prompt = [&](const std::string&) -> std::optional<std::string> {
        // The prompt runs after the plans are made, so the plan for b still expects a file here.
        // The folder inside keeps the new directory from being empty, so it cannot be removed as
        // an empty one either.
        fs::remove(store.notesDir() / "b" / "b.txt");
        fs::create_directories(store.notesDir() / "b" / "b.txt" / "inside");
        return "y";
    };
    int status = QuillCommand::run({"delete", "b", "c"}, io, {{"QUILL_HOME", store.root().string()}}, folder.path(), {},
                                   "/usr/bin/quill");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(recorded.err, "  FAILED   b: could not delete " + (store.notesDir() / "b" / "b.txt").string() +
                                ": Is a directory\n");
    EXPECT_FALSE(recorded.out.ends_with("note(s)\n")) << "no summary after a failure";
    // The transcript comes before the note in the plan, and the failure stops b's plan there, so
    // the note is still present to name what is left.
    EXPECT_TRUE(fs::exists(store.notesDir() / "b" / "b.md"));
    EXPECT_FALSE(fs::exists(store.notesDir() / "c"));
}

// On a terminal both channels arrive in out, so the word cancelled is looked for there and not in
// err.
TEST_F(DeleteCommand, TheExecutableOnATerminal) {
    const std::string question = "Delete 1 note(s)? This cannot be undone [y/N] ";
    // No answer ends the input at the question, the same case as the scripted prompt that has run
    // out.
    auto ended = testing::runQuillOnTerminal({"delete", "b"}, folder.path(), store.root(), question, std::nullopt);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, preview() + question + "\ncancelled\n");
    auto no = testing::runQuillOnTerminal({"delete", "b"}, folder.path(), store.root(), question, "no");
    EXPECT_EQ(no.status, 1);
    EXPECT_EQ(no.out, preview() + question + "no\ncancelled\n") << "the terminal echoes the answer";
    EXPECT_EQ(filesUnder(store.root()), before);

    // Read before the run that deletes, for the sizes it contains.
    std::string shown = preview();
    auto yes = testing::runQuillOnTerminal({"delete", "b"}, folder.path(), store.root(), question, "y");
    EXPECT_EQ(yes.status, 0);
    EXPECT_EQ(yes.out, shown + question + "y\ndeleted 1 note(s)\n");
    EXPECT_FALSE(fs::exists(store.notesDir() / "b" / "b.md"));
}

TEST_F(DeleteCommand, TheExecutableWithoutATerminal) {
    // A y waiting on a pipe is not taken as consent: the command looks at what standard input is,
    // not at what it holds.
    auto refused = testing::runQuill({"delete", "b"}, folder.path(), store.root(), "y\n");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "refusing to delete without --yes when stdin is not a terminal\n");
    EXPECT_EQ(filesUnder(store.root()), before);

    std::string shown = preview();
    // With -y no question appears, but the preview is still printed ahead of the summary.
    auto deleted = testing::runQuill({"delete", "-y", "b"}, folder.path(), store.root());
    EXPECT_EQ(deleted.status, 0);
    EXPECT_EQ(deleted.out, shown + "deleted 1 note(s)\n");
    EXPECT_EQ(deleted.err, "");
    EXPECT_EQ(filesUnder(store.root()), (std::vector<std::string>{".quill.lock", "notes/b/b.m4a", "notes/c/c.md"}));
}

// x is in the legacy layout; y is nested already.
class MigrateCommand : public StoreCommands {
protected:
    // Puts x flat in the notes directory with its transcript in raw/ and its audio in media/, so
    // that moving it empties both of those directories, while y has nothing to move.
    void SetUp() override {
        Note x = noteOf("x", "rec-x");
        x.transcript = "raw/x.txt";
        x.media = "media/x.m4a";
        putWithCompanions(store, store.notesDir() / "x.md", x);
        put(store.notesDir() / "y" / "y.md", noteOf("y", "rec-y"));
        store.lockChanges();  // a store changed before holds its lock file
        before = filesUnder(store.root());
    }

    std::vector<std::string> before;
};

// Follows one store from dry run through refusal and cancellation to the move, and then checks
// that a second migration finds nothing left to do.
TEST_F(MigrateCommand, DryRunQuestionAndMove) {
    // The same two lines open the later runs as well, since the plan is printed before the command
    // refuses, asks or moves.
    const std::string dryRun = "would move 1 note\n1 already had a directory of their own\n";
    auto dry = run({"migrate", "-n"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.out, dryRun);
    EXPECT_EQ(filesUnder(store.root()), before);

    auto refused = run({"migrate"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, dryRun);
    EXPECT_EQ(refused.err, "refusing to migrate without --yes when stdin is not a terminal\n");

    const std::string question = "Move 1 note(s) into their own directories? [y/N] ";
    for (const auto& answer : std::vector<std::optional<std::string>>{"N", std::nullopt}) {
        SCOPED_TRACE(answer.value_or("(end of input)"));
        auto cancelled = run({"migrate"}, std::vector<std::optional<std::string>>{answer});
        EXPECT_EQ(cancelled.status, 1);
        EXPECT_EQ(cancelled.questions, std::vector<std::string>{question});
        EXPECT_EQ(cancelled.err, answer ? "cancelled\n" : "\ncancelled\n");
        EXPECT_EQ(filesUnder(store.root()), before);
    }

    // The output holds the plan and then the result, which repeats the count of notes already in
    // place. The old directories are named because the move left them empty.
    auto moved = run({"migrate"}, std::vector<std::optional<std::string>>{"y"});
    EXPECT_EQ(moved.status, 0);
    EXPECT_EQ(moved.out, dryRun + "\nmoved 1 note\n1 already had a directory of their own\n"
                                  "  removed  raw/ (empty)\n  removed  media/ (empty)\n\nstore: " +
                             store.root().string() + "\n");
    // Transcript and audio now lie beside their note under notes/x, and y is where it was.
    EXPECT_EQ(filesUnder(store.root()), (std::vector<std::string>{".quill.lock", "notes/x/x.m4a", "notes/x/x.md", "notes/x/x.txt",
                                                                  "notes/y/y.md"}));

    // Needs neither an answer nor --yes: with no note to move the command ends with 0 before it
    // would ask. The count is 2 because x now stands beside y.
    auto again = run({"migrate"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "would move 0 notes\n2 already had a directory of their own\n\nnothing to migrate\n");
}

TEST_F(MigrateCommand, TheExecutableOnATerminalAndWithout) {
    const std::string dryRun = "would move 1 note\n1 already had a directory of their own\n";
    const std::string question = "Move 1 note(s) into their own directories? [y/N] ";
    auto ended = testing::runQuillOnTerminal({"migrate"}, folder.path(), store.root(), question, std::nullopt);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(ended.out, dryRun + question + "\ncancelled\n");
    auto no = testing::runQuillOnTerminal({"migrate"}, folder.path(), store.root(), question, "nope");
    EXPECT_EQ(no.status, 1);
    EXPECT_EQ(no.out, dryRun + question + "nope\ncancelled\n");
    auto refused = testing::runQuill({"migrate"}, folder.path(), store.root());
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "refusing to migrate without --yes when stdin is not a terminal\n");
    // Checked once for the three runs above, and needed before the next one, which expects x to be
    // still unmoved.
    EXPECT_EQ(filesUnder(store.root()), before);

    auto yes = testing::runQuillOnTerminal({"migrate"}, folder.path(), store.root(), question, "Yes");
    EXPECT_EQ(yes.status, 0);
    EXPECT_TRUE(yes.out.starts_with(dryRun + question + "Yes\n\nmoved 1 note\n")) << yes.out;
    EXPECT_TRUE(fs::exists(store.notesDir() / "x" / "x.txt"));

    // Once more as a script would run it, on a store with another legacy note.
    Note w = noteOf("w", "rec-w");
    // No transcript is set, so raw/ is not created again and the expected text below reports only
    // media/ as removed.
    w.media = "media/w.m4a";
    putWithCompanions(store, store.notesDir() / "w.md", w);
    auto scripted = testing::runQuill({"migrate", "-y"}, folder.path(), store.root());
    EXPECT_EQ(scripted.status, 0);
    EXPECT_EQ(scripted.out, "would move 1 note\n2 already had a directory of their own\n\nmoved 1 note\n"
                            "2 already had a directory of their own\n  removed  media/ (empty)\n\nstore: " +
                                store.root().string() + "\n");
    EXPECT_EQ(scripted.err, "");
    EXPECT_TRUE(fs::exists(store.notesDir() / "w" / "w.m4a"));
}

TEST_F(MigrateCommand, ANoteLeftWhereItIsFailsTheRun) {
    Note z = noteOf("z", "rec-z");
    z.media = "raw/z.m4a";  // audio of the legacy layout lives in media/
    putWithCompanions(store, store.notesDir() / "z.md", z);
    // One note that cannot be moved does not hold up the others: x gets its directory, z stays
    // flat, and the status 1 tells a script that work is left.
    auto outcome = run({"migrate", "--yes"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.out.find("  KEPT     z: media 'raw/z.m4a' resolves outside media/\n"), std::string::npos)
        << outcome.out;
    EXPECT_TRUE(fs::exists(store.notesDir() / "x" / "x.md"));
    EXPECT_TRUE(fs::exists(store.notesDir() / "z.md"));
}

// Sets up three outcomes side by side: good has real audio, noise has text under an audio name,
// and away names audio belonging to good.
TEST_F(StoreCommands, WaveformFailsWhenANoteCannotBeDecoded) {
    Note good = noteOf("good", "rec-good");
    good.media = "notes/good/good.wav";
    put(store.notesDir() / "good" / "good.md", good);
    testing::makeAudio(store.notesDir() / "good" / "good.wav", 0.5);
    Note noise = noteOf("noise", "rec-noise");
    noise.media = "notes/noise/noise.m4a";
    putWithCompanions(store, store.notesDir() / "noise" / "noise.md", noise);
    Note away = noteOf("away", "rec-away");
    away.media = "notes/good/good.wav";
    put(store.notesDir() / "away" / "away.md", away);

    // The failed decoding of noise appears in none of the three counts, only on the error channel,
    // and it is what the later run with status 0 no longer has. The refusal is away.
    auto first = run({"waveform"});
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.out, "wrote 1, skipped 0, refused 1\n");
    EXPECT_EQ(first.err, "  could not decode the audio for noise\n  a refused note has a `media:` outside its own files\n");
    EXPECT_TRUE(store.noteById("good")->waveform);

    // With its audio gone noise is skipped instead of failing, and good is skipped because its
    // waveform exists, which makes the two.
    fs::remove(store.notesDir() / "noise" / "noise.m4a");
    fs::remove_all(store.notesDir() / "away");
    auto second = run({"waveform"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "wrote 0, skipped 2, refused 0\n");
    EXPECT_EQ(second.err, "");
    // Forcing rewrites good although it has a waveform, but noise still has no audio to read and
    // stays skipped.
    EXPECT_EQ(run({"waveform", "--force"}).out, "wrote 1, skipped 1, refused 0\n");
}

TEST_F(StoreCommands, IngestRecordingsFilesTheInbox) {
    fs::create_directories(store.inboxDir());
    testing::makeAudio(store.inboxDir() / "dropped.m4a", 0.5);
    // The modification time names the note: 1700000000 is 2023-11-14 22:13:20 in UTC, giving
    // 2023-11-14-2213.
    testing::setModified(store.inboxDir() / "dropped.m4a", 1700000000);
    auto outcome = run({"ingest", "recordings"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "inbox: " + store.inboxDir().string() + "\n"
                           "  wrote  2023-11-14-2213\n"
                           "\n"
                           "1 written, 0 re-filed, 0 already present, 0 failed\n"
                           "\n"
                           "store: " + store.root().string() + "\n");
    EXPECT_TRUE(store.noteById("2023-11-14-2213"));

    testing::makeAudio(store.inboxDir() / "second.m4a", 0.5);
    // Ten minutes later than the first, so the id ends in 2223 and does not collide with the note
    // already filed.
    testing::setModified(store.inboxDir() / "second.m4a", 1700000600);
    auto executable = testing::runQuill({"ingest", "recordings"}, folder.path(), store.root());
    EXPECT_EQ(executable.status, 0) << executable.err;
    EXPECT_EQ(executable.out, "inbox: " + store.inboxDir().string() + "\n"
                              "  wrote  2023-11-14-2223\n"
                              "\n"
                              "1 written, 0 re-filed, 0 already present, 0 failed\n"
                              "\n"
                              "store: " + store.root().string() + "\n");
    EXPECT_FALSE(fs::exists(store.inboxDir() / "second.m4a")) << "the inbox copy goes once its audio is in the note";
}

}  // namespace
}  // namespace tarnwick
