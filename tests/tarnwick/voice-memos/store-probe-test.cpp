/*
 * Checks the probe that sorts the memos of a library by the state of their audio, and the report
 * it prints. The first test builds a database and matching files, then compares the whole report.
 * The second fills reports by hand, so layout and rounding are tested without a library.
 */
#include "tarnwick/voice-memos/store-probe.hpp"

#include <gtest/gtest.h>

#include "memo-library.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/voice-memos/voice-memos.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

TEST(StoreProbe, CountsEveryMemoByWhatItsAudioHolds) {
    TemporaryFolder folder;
    auto library = folder / "Recordings";
    fs::create_directories(library);
    // Each row stands for one state: audio with a transcript, audio without one, a file left in
    // iCloud, no file, and a file that is not audio. The last has no duration.
    testing::runSql(library / "CloudRecordings.db", std::string(testing::cloudRecordingTable) + R"(
        INSERT INTO ZCLOUDRECORDING VALUES (1, 10, 1800, 'told', 'told.m4a', 'a');
        INSERT INTO ZCLOUDRECORDING VALUES (2, 20, 1800, 'plain', 'plain.m4a', 'b');
        INSERT INTO ZCLOUDRECORDING VALUES (3, 30, 900, 'cloud', 'cloud.m4a', 'c');
        INSERT INTO ZCLOUDRECORDING VALUES (4, 40, 900, 'gone', 'gone.m4a', 'd');
        INSERT INTO ZCLOUDRECORDING VALUES (5, 50, NULL, 'broken', 'broken.m4a', 'e');
    )");
    testing::makeAudio(library / "told.m4a", 1.0);
    testing::insertTranscriptAtom(library / "told.m4a", testing::transcriptJson({"hi"}));
    testing::makeAudio(library / "plain.m4a", 1.0);
    // The hidden placeholder ".cloud.m4a.icloud" in place of the audio is what marks a memo as
    // evicted and not missing.
    writeFile(library / ".cloud.m4a.icloud", "");
    writeFile(library / "broken.m4a", "not audio");

    ProbeReport expected;
    expected.memoCount = 5;
    expected.withTSRP = 1;
    // Both plain.m4a and the unreadable broken.m4a count here, so the four states add up to the 5
    // memos.
    expected.withoutTSRP = 2;
    expected.evicted = 1;
    expected.missing = 1;
    // 1800 + 1800 + 900 + 900; the NULL duration adds nothing, while evicted and missing memos
    // still count.
    expected.totalDurationSec = 5400;
    // A candidate folder that does not exist is passed over and the next one is used.
    EXPECT_EQ(probe({folder / "absent", library}), expected);
    EXPECT_FALSE(fs::exists(library / "cloud.m4a")) << "the probe downloads nothing";

    // With no library in any candidate the probe throws, so an absent library is not mistaken for
    // one with 0 memos. A folder without a database is treated the same way.
    EXPECT_THROW(probe({folder / "absent"}), VoiceMemosError);
    fs::create_directories(folder / "empty");
    EXPECT_THROW(probe({folder / "empty"}), VoiceMemosError);
}

TEST(StoreProbe, Render) {
    ProbeReport report;
    report.memoCount = 10;
    report.withTSRP = 4;
    report.withoutTSRP = 3;
    report.evicted = 2;
    report.missing = 1;
    report.totalDurationSec = 5400;
    // The share is 4 of 10 memos, and 5400 seconds / 3600 gives 1.5 hours.
    EXPECT_EQ(report.render(),
              "memos in library      10\n"
              "  with Apple transcript 4  (40%)\n"
              "  needs transcription   3\n"
              "  iCloud-evicted        2\n"
              "  audio file missing    1\n"
              "total audio           1.5 hours");
    // With no memos there is nothing to divide by, and the share is printed as 0%.
    EXPECT_EQ(ProbeReport{}.render(),
              "memos in library      0\n"
              "  with Apple transcript 0  (0%)\n"
              "  needs transcription   0\n"
              "  iCloud-evicted        0\n"
              "  audio file missing    0\n"
              "total audio           0.0 hours");
    struct Case {
        std::int64_t with;
        std::int64_t count;
        std::string percent;
    };
    // Exact halves round to the even digit: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives
    // 38.
    for (const Case& c : {Case{1, 3, "(33%)"}, Case{2, 3, "(67%)"}, Case{1, 8, "(12%)"}, Case{3, 8, "(38%)"}}) {
        ProbeReport shares;
        shares.withTSRP = c.with;
        shares.memoCount = c.count;
        SCOPED_TRACE(c.percent);
        EXPECT_NE(shares.render().find(c.percent), std::string::npos) << shares.render();
    }
    // 0.25 and 2.5 are exact in binary, so these are true ties and go to the even digit. Large
    // values are written out in full, without an exponent.
    EXPECT_EQ(pythonFormat(0.25, 1), "0.2");
    EXPECT_EQ(pythonFormat(2.5, 0), "2");
    EXPECT_EQ(pythonFormat(1e20, 0), "100000000000000000000");
}

}  // namespace
}  // namespace tarnwick
