/*
 * Tests the quill commands by exit status and exact output, against a temporary home. Most cases
 * call QuillCommand::run inside the test process through the fixture's run(), with the environment
 * and paths passed in. The last two start the real executable instead, to cover how it finds its
 * home, store and own path. Across the cases, 0 is success, 1 means some item failed, and 2 means
 * the command could not be carried out, as with bad arguments or no memo library.
 */
#include <gtest/gtest.h>

#include "quill-runner.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/voice-memos/memo-library.hpp"
#include "tarnwick/voice-memos/voice-memos.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Argument errors print this line first and then their own message, all on the error stream.
const std::string usage = "usage: quill [-h] {probe,status,ingest,waveform,migrate,delete} ...\n";

// A home folder whose store is <home>/quill and whose Voice Memos library holds a memo
// with Apple's transcript and one that is only in iCloud.
class QuillCommandTest : public ::testing::Test {
protected:
    // The folders must exist before the database can be made in them. Both rows are in the
    // database, but only the first memo gets an audio file.
    void SetUp() override {
        fs::create_directories(library());
        testing::runSql(library() / "CloudRecordings.db", std::string(testing::cloudRecordingTable) + R"(
            INSERT INTO ZCLOUDRECORDING VALUES (1, 700000000, 1.0, 'Standup', 'standup.m4a', 'uuid-standup');
            INSERT INTO ZCLOUDRECORDING VALUES (2, 700000100, 7200, 'Cloud', 'cloud.m4a', 'uuid-cloud');
        )");
        testing::makeAudio(library() / "standup.m4a", 1.0);
        // The transcript is put inside the audio file itself, so the file has to be made first.
        testing::insertTranscriptAtom(library() / "standup.m4a", testing::transcriptJson({"Hello."}));
        // This hidden placeholder, with no cloud.m4a beside it, is what makes the second memo
        // count as evicted rather than missing.
        writeFile(library() / ".cloud.m4a.icloud", "");
    }

    fs::path home() const { return folder.path(); }
    // Takes the first of the container paths for this home; run() passes the whole list, so both
    // look in the same place.
    fs::path library() const { return voiceMemosContainers(home())[0]; }
    fs::path storeRoot() const { return home() / "quill"; }

    struct Outcome {
        int status;
        std::string out;
        std::string err;
    };
    // The environment is empty unless a case fills it, so a QUILL_HOME set on the developer's
    // machine cannot move the store away from storeRoot().
    Outcome run(const std::vector<std::string>& arguments, std::map<std::string, std::string> environment = {}) {
        testing::RecordedIO recorded;
        int status = QuillCommand::run(arguments, recorded.io(), environment, home(), voiceMemosContainers(home()),
                                       "/usr/bin/quill");
        return {status, recorded.out, recorded.err};
    }

    // Note ids contain the local time, so the zone must be fixed. The memo's 700000000 seconds
    // count from 2001-01-01 UTC and give 2023-03-08 20:26:40, hence the id
    // 2023-03-08-2026-standup, where 2026 is the time 20:26 and not a year.
    testsupport::ScopedEnvironmentVariable zone{"TZ", "UTC"};
    TemporaryFolder folder;
};

TEST_F(QuillCommandTest, HelpAndArgumentErrors) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    // The cases also fix which outcome wins. Help before a command shows the general text, and
    // help after a valid command shows that command's own text, but an unknown command is an error
    // even with -h. With several stray arguments only the first is named.
    const Case cases[] = {
        {{}, 2, "", usage + "quill: error: the following arguments are required: cmd\n"},
        {{"-h"}, 0, QuillCommand::helpText + "\n", ""},
        {{"--help", "delete"}, 0, QuillCommand::helpText + "\n", ""},
        {{"status", "--json", "-h"}, 0, QuillCommand::statusHelp + "\n", ""},
        {{"nope", "-h"}, 2, "",
         usage + "quill: error: argument cmd: invalid choice: 'nope' (choose from 'probe', 'status', 'ingest', "
                 "'waveform', 'migrate', 'delete')\n"},
        {{"probe", "a", "b"}, 2, "", usage + "quill: error: unrecognized arguments: a\n"},
        {{"status", "--limit"}, 2, "", usage + "quill: error: argument --limit: expected one argument\n"},
        {{"status", "--limit", "5x"}, 2, "", usage + "quill: error: argument --limit: invalid int value: '5x'\n"},
        {{"ingest", "--download"}, 2, "", usage + "quill: error: the following arguments are required: source\n"},
        {{"ingest", "recordings", "voice-memos"}, 2, "", usage + "quill: error: unrecognized arguments: voice-memos\n"},
        {{"delete", "-x", "abc"}, 2, "", usage + "quill: error: unrecognized arguments: -x\n"},
        {{"delete", "-n"}, 2, "", usage + "quill: error: the following arguments are required: note_id\n"},
        {{"migrate", "again"}, 2, "", usage + "quill: error: unrecognized arguments: again\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += "[" + argument + "]";
        SCOPED_TRACE(shown);
        auto outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
    EXPECT_FALSE(fs::exists(storeRoot())) << "nothing is created by help or errors";
}

TEST_F(QuillCommandTest, StatusAsTextAndAsTheDocument) {
    auto text = run({"status"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "");
    EXPECT_TRUE(text.out.starts_with("store                 " + storeRoot().string() + "   (does not exist yet)\n"))
        << text.out;
    EXPECT_NE(text.out.find("\nvoice memos           " + library().string() + "\n  access              ok\n"),
              std::string::npos);
    EXPECT_TRUE(text.out.ends_with("     3. Nothing exists at " + storeRoot().string() + " until then.\n")) << text.out;

    // QUILL_HOME must override the default store under home, and the document must say that the
    // path came from the environment.
    auto json = run({"status", "--json", "--limit", "1", "--responsible", "/Applications/Quillbay.app"},
                    {{"QUILL_HOME", (home() / "elsewhere").string()}});
    EXPECT_EQ(json.status, 0);
    auto document = JSONValue::parse(json.out);
    // The first newline is also the last character, so the document holds no other line break.
    EXPECT_EQ(json.out.find('\n'), json.out.size() - 1) << "one line";
    EXPECT_EQ(stringValue(member(member(&document, "store"), "root")), (home() / "elsewhere").string());
    EXPECT_EQ(boolValue(member(member(&document, "store"), "from_env")), true);
    EXPECT_EQ(stringValue(member(member(&document, "environment"), "responsible")), "/Applications/Quillbay.app");
    EXPECT_EQ(stringValue(member(member(&document, "environment"), "executable")), "/usr/bin/quill");
}

TEST_F(QuillCommandTest, ProbeAndVoiceMemosIngest) {
    // The total counts the evicted memo too: 1 s + 7200 s is 7201 s, shown as 2.0 hours. That memo
    // is counted under iCloud-evicted and not under needs transcription.
    auto probed = run({"probe"});
    EXPECT_EQ(probed.status, 0);
    EXPECT_EQ(probed.out,
              "memos in library      2\n"
              "  with Apple transcript 1  (50%)\n"
              "  needs transcription   0\n"
              "  iCloud-evicted        1\n"
              "  audio file missing    0\n"
              "total audio           2.0 hours\n");

    auto ingested = run({"ingest", "voice-memos"});
    EXPECT_EQ(ingested.status, 0) << "an evicted memo is not a failure";
    EXPECT_EQ(ingested.out,
              "  wrote  2023-03-08-2026-standup\n"
              "  evicted, skipping (use --download): Cloud\n"
              "\n"
              "1 written, 0 already present, 0 failed\n"
              "  awaiting transcription   0\n"
              "  evicted, not downloaded  1\n"
              "\n"
              "store: " + storeRoot().string() + "\n");
    EXPECT_EQ(ingested.err, "");

    // The audio of a memo that is already filed is removed, and a row without any file is added.
    // Standup still counts as already present, so only Lost fails. The option before the source
    // also shows that their order is free.
    fs::remove(library() / "standup.m4a");
    testing::runSql(library() / "CloudRecordings.db",
                    "INSERT INTO ZCLOUDRECORDING VALUES (3, 700000200, 1.0, 'Lost', 'lost.m4a', 'uuid-lost');");
    auto failed = run({"ingest", "--limit", "5", "voice-memos"});
    EXPECT_EQ(failed.status, 1) << "a failed memo makes the run fail";
    EXPECT_NE(failed.out.find("  MISSING  Lost (no audio file)\n"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("0 written, 1 already present, 1 failed\n"), std::string::npos) << failed.out;

    // Without the database there is nothing to go through, so the status is 2 and not the 1 of a
    // failed memo, and both commands give the same message.
    fs::remove(library() / "CloudRecordings.db");
    auto broken = run({"probe"});
    EXPECT_EQ(broken.status, 2);
    EXPECT_EQ(broken.out, "");
    EXPECT_EQ(broken.err, "\nerror: No CloudRecordings.db at " + (library() / "CloudRecordings.db").string() + "\n");
    auto refused = run({"ingest", "voice-memos"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, broken.err);
}

TEST_F(QuillCommandTest, TheExecutableOnAFreshMachine) {
    TemporaryFolder fresh;
    // The last argument names a store root; with nullopt the store falls back to quill under the
    // given home. This home is a new folder, not the fixture's, so it has no memo library either.
    auto status = testing::runQuill({"status"}, fresh.path(), std::nullopt);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("store                 " + (fresh.path() / "quill").string() +
                                       "   (does not exist yet)\n"))
        << status.out;
    // Only the missing store is a blocker: no library of Voice Memos is nothing to fix.
    EXPECT_EQ(status.out.find("Voice Memos"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("!! No store yet\n"), std::string::npos) << status.out;
    EXPECT_FALSE(fs::exists(fresh.path() / "quill"));

    auto json = testing::runQuill({"status", "--json"}, fresh.path(), std::nullopt);
    auto document = JSONValue::parse(json.out);
    // The executable reports its path with links resolved, so the expected path is made canonical
    // before comparing.
    EXPECT_EQ(stringValue(member(member(&document, "environment"), "executable")),
              fs::canonical(testing::quillExecutable()).string());
    EXPECT_EQ(stringValue(member(member(&document, "voice_memos"), "access")), "missing");

    auto nothing = testing::runQuill({}, fresh.path(), std::nullopt);
    EXPECT_EQ(nothing.status, 2);
    EXPECT_EQ(nothing.err, usage + "quill: error: the following arguments are required: cmd\n");

    // Once the store is made, a fresh machine has nothing to fix; Voice Memos still has no library.
    EXPECT_EQ(testing::runQuill({"ingest", "recordings"}, fresh.path(), std::nullopt).status, 0);
    // The ingest above found no recordings but still created the store, which was the only
    // blocker.
    auto made = testing::runQuill({"status"}, fresh.path(), std::nullopt);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(made.out.ends_with("\nnothing is blocked.\n")) << made.out;
    // A missing library does not block status, yet asking to ingest from it is an error.
    auto memos = testing::runQuill({"ingest", "voice-memos"}, fresh.path(), std::nullopt);
    EXPECT_EQ(memos.status, 2);
    EXPECT_NE(memos.err.find("No Voice Memos container found."), std::string::npos) << memos.err;
}

TEST_F(QuillCommandTest, TheExecutableIngestsTheVoiceMemosOfItsHome) {
    auto ingested = testing::runQuill({"ingest", "voice-memos"}, home(), std::nullopt);
    EXPECT_EQ(ingested.status, 0) << ingested.err;
    EXPECT_NE(ingested.out.find("  wrote  2023-03-08-2026-standup\n"), std::string::npos) << ingested.out;
    auto note = Store(storeRoot()).noteById("2023-03-08-2026-standup");
    // The note is dereferenced next, so the test has to stop here if it was not filed.
    ASSERT_TRUE(note);
    // The note keeps its transcript path relative to the store root.
    EXPECT_EQ(readFile(storeRoot() / *note->transcript), "Hello.");

    // A second process has only the store to tell it that the memo was filed, so this shows that
    // repeating an ingest writes no duplicate.
    auto again = testing::runQuill({"ingest", "voice-memos"}, home(), std::nullopt);
    EXPECT_NE(again.out.find("0 written, 1 already present, 0 failed\n"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace tarnwick
