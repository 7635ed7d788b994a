/*
 * Runs the whole import of voice memos against a small library made on disk and checks the report,
 * the progress lines and the notes that reach the store. The fixture builds the database and audio
 * files before each test, and run imports them with the fixture's store. A test that calls run
 * repeatedly therefore sees the notes of its earlier runs as already present. The memos are
 * handled in order of date, which fixes both the order of the lines and what a limit or a
 * cancellation leaves out.
 */
#include "tarnwick/voice-memos/voice-memos-import.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "memo-library.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// A library of a memo with Apple's transcript, one without a title or transcript, one only
// in iCloud, one without a date, one without audio, and the first memo's id once more.
class MemoImport : public ::testing::Test {
protected:
    // The dates count seconds from 2001-01-01 UTC, so 700000000 is 2023-03-08 20:26:40 and each
    // further 100 moves the memo on by 100 seconds. The cloud memo has only its placeholder file,
    // and the lost one has neither audio nor placeholder.
    void SetUp() override {
        fs::create_directories(library);
        testing::runSql(library / "CloudRecordings.db", std::string(testing::cloudRecordingTable) + R"(
            INSERT INTO ZCLOUDRECORDING VALUES (1, 700000000, 1.0, 'Standup', 'standup.m4a', 'uuid-standup');
            INSERT INTO ZCLOUDRECORDING VALUES (2, 700000100.5, 1.0, '', 'untitled.m4a', 'uuid-untitled');
            INSERT INTO ZCLOUDRECORDING VALUES (3, 700000200, 1.0, 'Cloud', 'cloud.m4a', 'uuid-cloud');
            INSERT INTO ZCLOUDRECORDING VALUES (4, NULL, 1.0, '', 'undated.m4a', 'uuid-undated');
            INSERT INTO ZCLOUDRECORDING VALUES (5, 700000300, 1.0, 'Lost', 'lost.m4a', 'uuid-lost');
            INSERT INTO ZCLOUDRECORDING VALUES (6, 700000400, 1.0, 'Again', 'standup.m4a', 'uuid-standup');
        )");
        testing::makeAudio(library / "standup.m4a", 1.0);
        testing::insertTranscriptAtom(library / "standup.m4a", testing::transcriptJson({"We ship ", "on Friday."}));
        testing::makeAudio(library / "untitled.m4a", 1.0);
        testing::makeAudio(library / "undated.m4a", 1.0);
        writeFile(library / ".cloud.m4a.icloud", "");
    }

    // Lists a folder that does not exist ahead of the library, so each run also has to pass over a
    // missing candidate. The lines are cleared first and hold the output of the latest run only.
    IngestReport run(std::optional<std::int64_t> limit = std::nullopt, bool download = false, MemoDownload fetch = {}) {
        lines.clear();
        return ingestVoiceMemos(store, limit, download, {folder / "absent", library}, [] { return false; },
                                [this](std::string_view line) { lines.emplace_back(line); }, fetch);
    }

    // The expected ids and times, such as 2026 for 20:26 and the offset +00:00, hold in UTC, so
    // the zone must not come from the computer.
    testsupport::ScopedEnvironmentVariable zone{"TZ", "UTC"};
    // Has to stay above library and store, which are initialised from it, and so is also destroyed
    // after them.
    TemporaryFolder folder;
    fs::path library = folder / "Recordings";
    Store store{folder / "store"};
    std::vector<std::string> lines;
};

TEST_F(MemoImport, WritesEachNewMemoOnceWithItsTranscript) {
    // Standup and the untitled memo are written, and the latter is pending for want of a
    // transcript. The repeated id is skipped without a line. The undated and the lost memo are the
    // two failures.
    IngestReport expected;
    expected.written = 2;
    expected.skipped = 1;
    expected.pending = 1;
    expected.evicted = 1;
    expected.failed = 2;
    EXPECT_EQ(run(), expected);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "  no recording date, skipping: undated.m4a",  // sorted as 2001-01-01
                         "  wrote  2023-03-08-2026-standup",
                         "  wrote  2023-03-08-2028",
                         "  evicted, skipping (use --download): Cloud",
                         "  MISSING  Lost (no audio file)",
                     }));

    auto told = store.noteById("2023-03-08-2026-standup");
    ASSERT_TRUE(told);
    EXPECT_EQ(told->type, "memo");
    EXPECT_EQ(told->source, "voice-memos");
    EXPECT_EQ(told->title, "Standup");
    EXPECT_EQ(told->sourceUUID, "uuid-standup");
    EXPECT_EQ(told->engine, "apple-tsrp");
    EXPECT_EQ(told->quality, "apple");
    EXPECT_EQ(told->captured.isoformat(), "2023-03-08T20:26:40+00:00");
    EXPECT_EQ(told->durationSec, 1.0);
    ASSERT_TRUE(told->transcript && told->media);
    EXPECT_EQ(readFile(store.root() / *told->transcript), "We ship on Friday.");
    EXPECT_EQ(readFile(store.root() / *told->media), readFile(library / "standup.m4a"));

    auto untitled = store.noteById("2023-03-08-2028");
    ASSERT_TRUE(untitled);
    EXPECT_EQ(untitled->title, "Untitled memo");
    EXPECT_EQ(untitled->engine, "none");
    EXPECT_EQ(untitled->quality, "pending");
    EXPECT_EQ(untitled->captured.isoformat(), "2023-03-08T20:28:20.500000+00:00");
    EXPECT_FALSE(untitled->transcript);

    // The skipped memos are the two notes just written and the repeated id. Pending falls to 0
    // because it counts new notes, not those already in the store.
    expected.written = 0;
    expected.skipped = 3;
    expected.pending = 0;
    EXPECT_EQ(run(), expected) << "a second run finds both memos present";
    EXPECT_EQ(lines.size(), 3u);
}

TEST_F(MemoImport, DownloadsCloudOnlyAudioWhenAsked) {
    // The tool does not exist, so the cloud memo never arrives. It then counts as failed, next to
    // the undated and the lost one, and no longer as evicted.
    MemoDownload idle{folder / "no-such-tool", 0.6};
    IngestReport expected;
    expected.written = 2;
    expected.skipped = 1;
    expected.pending = 1;
    expected.failed = 3;
    EXPECT_EQ(run(std::nullopt, true, idle), expected);
    EXPECT_EQ(lines[3], "  download timed out: Cloud");

    auto tool = folder / "brctl";
    // The second argument is the path of the placeholder, so the script puts the audio beside it.
    // It copies the untitled memo's file, which has no transcript, and that is why the new note is
    // pending.
    writeFile(tool, "#!/bin/sh\ncp \"" + (library / "untitled.m4a").string() + "\" \"$(dirname \"$2\")/cloud.m4a\"\n");
    ::chmod(tool.c_str(), 0755);
    expected = {};
    expected.written = 1;
    expected.skipped = 3;
    expected.pending = 1;
    expected.failed = 2;
    EXPECT_EQ(run(std::nullopt, true, {tool, 10}), expected);
    EXPECT_EQ(lines[1], "  wrote  2023-03-08-2030-cloud");
}

TEST_F(MemoImport, LimitCountsNotesWrittenAndUnreadableNotesAreReported) {
    // The import has not run yet, so the folder for the broken note must be made here.
    fs::create_directories(store.notesDir());
    writeFile(store.notesDir() / "broken.md", "no front matter");
    IngestReport expected;
    expected.written = 1;
    expected.failed = 1;
    expected.unreadable = 1;
    // The undated memo comes first and fails without using up the limit. Standup then reaches it,
    // so the cloud and lost memos are not counted at all.
    EXPECT_EQ(run(1), expected);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("  UNREADABLE  broken.md: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[2], "  wrote  2023-03-08-2026-standup");

    // The memo already present before the limit is reached does not count toward it.
    expected.skipped = 1;
    expected.pending = 1;
    EXPECT_EQ(run(1), expected);
    EXPECT_EQ(lines.back(), "  wrote  2023-03-08-2028");
    EXPECT_EQ(run(0).written, 0);
}

TEST_F(MemoImport, StopsBeforeTheNextMemoWhenCancelled) {
    int asked = 0;
    // The question is put before each memo: no for the undated one, which fails, no for standup,
    // which is written, and yes the third time.
    auto report = ingestVoiceMemos(store, std::nullopt, false, {library}, [&] { return ++asked > 2; },
                                   [](std::string_view) {});
    EXPECT_EQ(report.written, 1);
    EXPECT_EQ(report.failed, 1);
    EXPECT_EQ(asked, 3);
}

TEST_F(MemoImport, FailsBeforeWritingWhenTheLibraryCannotBeRead) {
    EXPECT_THROW(ingestVoiceMemos(store, std::nullopt, false, {folder / "absent"}, [] { return false; },
                                  [](std::string_view) {}),
                 VoiceMemosError);
    // The folder itself remains, so the search for a container succeeds and it is the reading of
    // the database that fails.
    fs::remove(library / "CloudRecordings.db");
    EXPECT_THROW(run(), VoiceMemosError);
    EXPECT_TRUE(fs::exists(store.notesDir())) << "the layout comes before the library is read";
    EXPECT_TRUE(fs::is_empty(store.notesDir()));
}

TEST(IngestReport, Render) {
    EXPECT_EQ(IngestReport{}.render(),
              "0 written, 0 already present, 0 failed\n"
              "  awaiting transcription   0\n"
              "  evicted, not downloaded  0");
    // The values are all different, so two fields swapped in the text would show. The line on
    // unreadable files appears only when there are some, as the empty report above has none.
    IngestReport report{3, 4, 1, 2, 5, 6};
    EXPECT_EQ(report.render(),
              "3 written, 4 already present, 5 failed\n"
              "  awaiting transcription   1\n"
              "  evicted, not downloaded  2\n"
              "  unreadable note files    6  (see the warnings above)");
}

}  // namespace
}  // namespace tarnwick
