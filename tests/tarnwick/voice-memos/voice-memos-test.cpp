/*
 * Checks each step between a Voice Memos library and a list of memos: choosing the folder, testing
 * access, reading the database through a snapshot, and finding or downloading the audio. The
 * libraries are built in temporary folders with SQL and small files, and the download tool is
 * replaced by a shell script. Error messages are compared in full, since they tell the user what
 * to do next. Several tests also check that reading leaves the library unchanged and no snapshot
 * folder behind.
 */
#include "tarnwick/voice-memos/voice-memos.hpp"

#include <sys/stat.h>

#include <ostream>

#include <gtest/gtest.h>

#include "memo-library.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "support/thrown-exceptions.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::runSql;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Converts database seconds, which start at 2001-01-01, to the epoch of Instant. The result is
// optional so that it can stand directly in an expected Memo, whose date may be absent.
std::optional<Instant> at(std::int64_t secondsSince2001, std::int64_t microsecond = 0) {
    return Instant{secondsSince2001 + Instant::appleEpochOffset, microsecond};
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup in the namespace of Memo, which does not look
// into the unnamed namespace. It therefore has to stand between the two unnamed blocks. A missing
// duration is printed as -1 and a missing date as nothing.
void PrintTo(const Memo& memo, std::ostream* out) {
    *out << "{" << memo.uuid << ", " << memo.path << ", '" << memo.title << "', ";
    if (memo.recordedAt) *out << memo.recordedAt->seconds << "." << memo.recordedAt->microsecond;
    *out << ", " << memo.durationSec.value_or(-1) << "}";
}

namespace {

// Catches only VoiceMemosError, so an exception of another type escapes and fails the test. Where
// nothing is thrown, the text returned matches none of the expected messages, and the comparison
// shows what happened.
template <class Operation>
std::string failureOf(Operation operation) {
    try {
        operation();
    } catch (const VoiceMemosError& error) {
        return error.message();
    }
    return "(no failure)";
}

TEST(VoiceMemos, FindContainerPrefersTheFolderWithTheDatabase) {
    TemporaryFolder folder;
    auto first = folder / "first";
    auto second = folder / "second";
    auto absent = folder / "absent";
    fs::create_directories(first);
    fs::create_directories(second);
    // Without a database in either folder, the first candidate that exists is taken.
    EXPECT_EQ(VoiceMemos::findContainer({absent, first, second}), first);
    // An empty file is enough, because the search looks for the name and does not open the
    // database.
    writeFile(second / "CloudRecordings.db", "");
    EXPECT_EQ(VoiceMemos::findContainer({absent, first, second}), second);
    EXPECT_EQ(failureOf([&] { VoiceMemos::findContainer({absent, folder / "other"}); }),
              "No Voice Memos container found. Looked in:\n  " + absent.string() + "\n  " + (folder / "other").string());
    EXPECT_EQ(failureOf([&] { VoiceMemos::findContainer({}); }), "No Voice Memos container found. Looked in:\n  ");

    // The same search answers none where no candidate exists, as on a computer without Voice
    // Memos at every status, without an exception.
    {
        // Made after the calls to findContainer above, which do throw, so that only the calls in
        // this block are counted.
        const testsupport::ThrowCount count;
        EXPECT_EQ(VoiceMemos::existingContainer({absent, first, second}), second);
        EXPECT_EQ(VoiceMemos::existingContainer({absent, folder / "other"}), std::nullopt);
        EXPECT_EQ(VoiceMemos::existingContainer({}), std::nullopt);
        EXPECT_EQ(count.thrown(), 0);
    }

    // The home folder need not exist, as the paths are only put together. Their order matters:
    // findContainer takes the earlier one when no folder has a database.
    auto home = fs::path("/home/someone");
    EXPECT_EQ(voiceMemosContainers(home),
              (std::vector<fs::path>{home / "Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings",
                                     home / "Library/Application Support/com.apple.voicememos/Recordings"}));
}

TEST(VoiceMemos, CheckAccessTellsAVanishedFolderFromAHiddenOne) {
    TemporaryFolder folder;
    EXPECT_NO_THROW(VoiceMemos::checkAccess(folder.path()));
    EXPECT_EQ(failureOf([&] { VoiceMemos::checkAccess(folder / "gone"); }), "Container disappeared: " + (folder / "gone").string());
    // Any failure other than a missing folder is what privacy protection looks like.
    writeFile(folder / "file", "");
    // A path below a regular file fails with "not a directory" instead of "no such file". This
    // gives the other kind of failure without changing permissions, which would not stop a test
    // run as root.
    EXPECT_EQ(failureOf([&] { VoiceMemos::checkAccess(folder / "file" / "Recordings"); }),
              "Permission denied reading " + (folder / "file" / "Recordings").string() +
                  "\n\nmacOS TCC blocks this directory. Grant Full Disk Access to whatever\nruns this command:\n\n"
                  "  System Settings -> Privacy & Security -> Full Disk Access -> +\n\n"
                  "Add Terminal (or iTerm / Claude Code), toggle it on, then fully quit\n"
                  "and reopen that app — the permission only takes effect on relaunch.");
}

TEST(VoiceMemos, ReadMemosOfTheCurrentLayout) {
    TemporaryFolder folder;
    // Sends temporary files into a folder of this test's own, so the check at the end can see
    // whether the snapshot was removed.
    testsupport::ScopedEnvironmentVariable tmpdir("TMPDIR", (folder / "tmp").string());
    fs::create_directories(folder / "tmp");
    auto library = folder / "Recordings";
    fs::create_directories(library);
    // Each row has its own edge: a fraction of a second, a title of blanks only, a date of 0, no
    // date, a null path, an empty path, and values stored under another type. The memos with a
    // null or empty path are left out.
    runSql(library / "CloudRecordings.db", std::string(testing::cloudRecordingTable) + R"(
        INSERT INTO ZCLOUDRECORDING VALUES (1, 700000000.25, 12.5, 'Standup', '20230302 101010.m4a', 'uuid-a');
        INSERT INTO ZCLOUDRECORDING VALUES (2, 600000000, NULL, ' ' || char(10) || ' ', '/abs/b.m4a', NULL);
        INSERT INTO ZCLOUDRECORDING VALUES (3, 0, 3, 'zero date', 'c.m4a', '');
        INSERT INTO ZCLOUDRECORDING VALUES (4, NULL, 4, 'no date', 'd.m4a', 'uuid-d');
        INSERT INTO ZCLOUDRECORDING VALUES (5, 1, 5, 'null path', NULL, 'uuid-e');
        INSERT INTO ZCLOUDRECORDING VALUES (6, 2, 6, 'empty path', '', 'uuid-f');
        INSERT INTO ZCLOUDRECORDING VALUES (7, '650000000', '9.75', 7, 42, NULL);
    )");
    // The result runs from the oldest memo to the newest, whatever the order of the rows. A null
    // or empty id is replaced by the table name and row key, as in ZCLOUDRECORDING:3, so the memo
    // can still be recognised on a later import.
    auto memos = VoiceMemos::readMemos(library);
    // Without a date a memo sorts as 2001-01-01, after the one dated 0 that precedes it.
    std::vector<Memo> expected{
        {"ZCLOUDRECORDING:3", "c.m4a", "zero date", at(0), 3.0},
        {"uuid-d", "d.m4a", "no date", std::nullopt, 4.0},
        {"ZCLOUDRECORDING:2", "/abs/b.m4a", "", at(600000000), std::nullopt},
        {"ZCLOUDRECORDING:7", "42", "7", at(650000000), 9.75},
        {"uuid-a", "20230302 101010.m4a", "Standup", at(700000000, 250000), 12.5},
    };
    EXPECT_EQ(memos, expected);
    EXPECT_TRUE(fs::is_empty(folder / "tmp")) << "the snapshot folder is removed";
}

TEST(VoiceMemos, ReadMemosOfTheOlderLayout) {
    TemporaryFolder folder;
    // This table has no duration, so the memos come back without one. A path of 0 or 0.0 counts as
    // no path, while the number 7 becomes the path "7".
    runSql(folder / "CloudRecordings.db", std::string(testing::olderRecordingTable) + R"(
        INSERT INTO ZRECORDING VALUES (1, 100, ' Old memo ', 'old.m4a', 'u-1');
        INSERT INTO ZRECORDING VALUES (2, 50, NULL, 'older.m4a', NULL);
        INSERT INTO ZRECORDING VALUES (3, 60, 'zero', 0, 'u-3');
        INSERT INTO ZRECORDING VALUES (4, 70, 'zero too', 0.0, 'u-4');
        INSERT INTO ZRECORDING VALUES (5, 80, 'number', 7, 'u-5');
    )");
    EXPECT_EQ(VoiceMemos::readMemos(folder.path()),
              (std::vector<Memo>{{"ZRECORDING:2", "older.m4a", "", at(50), std::nullopt},
                                 {"u-5", "7", "number", at(80), std::nullopt},
                                 {"u-1", "old.m4a", "Old memo", at(100), std::nullopt}}));

    // With both tables present the current one is read.
    runSql(folder / "CloudRecordings.db", std::string(testing::cloudRecordingTable) +
                                              "INSERT INTO ZCLOUDRECORDING VALUES (1, 5, 1, 'new', 'new.m4a', 'n');");
    EXPECT_EQ(VoiceMemos::readMemos(folder.path()), (std::vector<Memo>{{"n", "new.m4a", "new", at(5), 1.0}}));
}

TEST(VoiceMemos, TheSnapshotHoldsWhatOnlyTheWriteAheadLogHolds) {
    TemporaryFolder folder;
    auto database = folder / "CloudRecordings.db";
    // A writer that dies with its last commit still in the log, as a running Voice Memos may leave it.
    auto script = "import os, sqlite3, sys\n"
                  "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                  "db.execute('PRAGMA journal_mode=WAL')\n"
                  "db.execute('PRAGMA wal_autocheckpoint=0')\n"
                  "db.execute(sys.stdin.read())\n"
                  "db.execute(\"INSERT INTO ZCLOUDRECORDING VALUES (1, 10, 2, 'logged', 'w.m4a', 'w')\")\n"
                  "os._exit(0)\n";
    // Turning off automatic checkpoints keeps the row in the log. Leaving through os._exit matters
    // as well, because closing the last connection properly would move the log into the database
    // and delete it.
    auto made = testsupport::runCommand({testsupport::systemPython(), "-c", script, database.string()},
                                        testing::cloudRecordingTable);
    ASSERT_EQ(made.status, 0) << made.error;
    ASSERT_TRUE(fs::exists(folder / "CloudRecordings.db-wal"));
    // Both files are read before the snapshot is taken. Had the read run a checkpoint on the
    // library itself, the bytes compared below would differ.
    auto databaseBytes = readFile(database);
    auto logBytes = readFile(folder / "CloudRecordings.db-wal");

    EXPECT_EQ(VoiceMemos::readMemos(folder.path()), (std::vector<Memo>{{"w", "w.m4a", "logged", at(10), 2.0}}));
    EXPECT_EQ(readFile(database), databaseBytes);
    EXPECT_EQ(readFile(folder / "CloudRecordings.db-wal"), logBytes);
}

TEST(VoiceMemos, FailuresOfTheLibrary) {
    TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable tmpdir("TMPDIR", (folder / "tmp").string());
    fs::create_directories(folder / "tmp");
    struct Case {
        std::string name;
        std::string sql;  // empty: no database; "garbage": not a database
        std::string expected;
    };
    const Case cases[] = {
        {"no database", "", "No CloudRecordings.db at {db}"},
        {"not a database", "garbage", "Could not copy {db}: file is not a database"},
        {"no tables", "PRAGMA user_version=1;", "Unrecognized Voice Memos schema — no ZCLOUDRECORDING/ZRECORDING table.\nTables present: (none)"},
        {"other tables", "CREATE TABLE ZFOLDER (Z_PK INTEGER); CREATE TABLE ZAPPLE (a);",
         "Unrecognized Voice Memos schema — no ZCLOUDRECORDING/ZRECORDING table.\nTables present: ZAPPLE, ZFOLDER"},
        {"no path column", "CREATE TABLE ZCLOUDRECORDING (Z_PK INTEGER PRIMARY KEY, ZTITLE, ZDATE);",
         "ZCLOUDRECORDING has no recognizable path column.\nColumns: ZDATE, ZTITLE, Z_PK\n"
         "Add the right name to VoiceMemos.pathColumns in src/tarnwick/voice-memos/voice-memos.hpp."},
        {"no primary key column", "CREATE TABLE ZCLOUDRECORDING (ZPATH);",
         "Voice Memos query failed: no such column: Z_PK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps one case's database out of the next.
        auto library = folder / c.name;
        fs::create_directories(library);
        auto database = library / "CloudRecordings.db";
        if (c.sql == "garbage") {
            // Long enough to hold a complete SQLite header, so the file is refused for its content
            // and not for being short.
            writeFile(database, std::string(4096, 'x'));
        } else if (!c.sql.empty()) {
            runSql(database, c.sql);
        }
        auto expected = c.expected;
        // The path depends on the temporary folder, so the table holds a marker of 4 characters
        // that is filled in here. Messages without a path are left as they are.
        if (auto marker = expected.find("{db}"); marker != std::string::npos) expected.replace(marker, 4, database.string());
        EXPECT_EQ(failureOf([&] { VoiceMemos::readMemos(library); }), expected);
        EXPECT_TRUE(fs::is_empty(folder / "tmp")) << "the snapshot folder is removed on failure too";
    }
}

TEST(VoiceMemos, QueryGivesEachStorageClassItsTextAndNumber) {
    TemporaryFolder folder;
    // Column v has no declared type, so SQLite keeps each value in the storage class it was
    // inserted with. With a type such as TEXT, the numbers would be converted on the way in.
    runSql(folder / "source.db", "CREATE TABLE t (n INTEGER, v);"
                                 "INSERT INTO t VALUES (1, 42), (2, 0.1), (3, -0.0), (4, 1e16), (5, ' 12.5' || char(9)),"
                                 "(6, 'abc'), (7, x'3130'), (8, NULL), (9, char(10) || '5'), (10, char(160, 8201) || '-2e3'),"
                                 "(11, '0x1p3'), (12, '');");
    fs::create_directories(folder / "snap");
    // The copy is given the name CloudRecordings.db whatever the source is called, and the folder
    // for it has to exist already.
    auto database = VoiceMemos::openSnapshot(folder / "source.db", folder / "snap");
    EXPECT_TRUE(fs::exists(folder / "snap" / "CloudRecordings.db"));
    // The parameter is a string, yet all rows match: n is declared INTEGER, so SQLite turns "1"
    // into a number before comparing.
    auto rows = VoiceMemos::query(database, "SELECT v FROM t WHERE n >= ? ORDER BY n", {"1"});
    using Value = VoiceMemos::Value;
    // The last number is SQLite's code for the storage class: 1 integer, 2 real, 3 text, 4 blob, 5
    // null. Text gives a number when blanks around it are ignored, including the no-break and thin
    // space, but a leading newline prevents it. 0x1p3 is read as a hexadecimal float, 1 times 2 to
    // the power 3. The sign of -0.0 shows only in its text, since it equals 0.0 as a number.
    const std::vector<Value> expected{
        {"42", 42.0, 1},
        {"0.1", 0.1, 2},
        {"-0.0", -0.0, 2},
        {"1.0e+16", 1e16, 2},
        {" 12.5\t", 12.5, 3},
        {"abc", std::nullopt, 3},
        {"10", 10.0, 4},
        {std::nullopt, std::nullopt, 5},
        {"\n5", std::nullopt, 3},
        {"\u00a0\u2009-2e3", -2000.0, 3},
        {"0x1p3", 8.0, 3},
        {"", std::nullopt, 3},
    };
    // Stops the test on a difference, because the loop uses one index for both lists.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t index = 0; index < rows.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(rows[index].at("v"), expected[index]);
    }
    // Values reach the statement bound, never spliced into it.
    EXPECT_TRUE(VoiceMemos::query(database, "SELECT n FROM t WHERE v = ?", {"abc' OR '1'='1"}).empty());
    EXPECT_EQ(failureOf([&] { VoiceMemos::query(database, "SELECT * FROM missing"); }),
              "Voice Memos query failed: no such table: missing");
    // The snapshot is opened for reading only, so even a mistaken statement cannot change it.
    EXPECT_EQ(failureOf([&] { VoiceMemos::query(database, "DELETE FROM t"); }),
              "Voice Memos query failed: attempt to write a readonly database");
}

TEST(VoiceMemos, LocateAudio) {
    TemporaryFolder folder;
    auto library = folder / "Recordings";
    fs::create_directories(library / "sub");
    // The files called other are there to mislead: one has an extension in capitals, one is not
    // audio, and one has a second dot in its name.
    writeFile(library / "sub" / "nested.m4a", "a");
    writeFile(library / "flat.m4a", "a");
    writeFile(library / ".cloud.m4a.icloud", "");
    writeFile(library / "other.WAV", "a");
    writeFile(library / "other.txt", "a");
    writeFile(library / "other.zzz.m4a", "a");
    writeFile(folder / "outside.m4a", "a");
    struct Case {
        std::string stored;
        std::optional<fs::path> expected;
    };
    // A stored path is tried as it stands, then by its file name in the library, then with other
    // audio extensions. Only the last extension is exchanged, so other.zzz.caf finds
    // other.zzz.m4a, while other.txt.aiff does not find other.txt, whose name without extension is
    // just other.
    const Case cases[] = {
        {"sub/nested.m4a", library / "sub" / "nested.m4a"},
        {(folder / "outside.m4a").string(), folder / "outside.m4a"},
        {"/elsewhere/flat.m4a", library / "flat.m4a"},
        {"cloud.m4a", library / "cloud.m4a"},  // the placeholder stands for the file
        {"old/other.m4a", library / "other.WAV"},  // same name, another audio extension
        {"old/other.zzz.caf", library / "other.zzz.m4a"},
        {"nowhere.m4a", std::nullopt},
        {"other.txt.aiff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(VoiceMemos::locateAudio(library, c.stored), c.expected);
    }
}

TEST(VoiceMemos, EvictionAndDownload) {
    TemporaryFolder folder;
    writeFile(folder / "present.m4a", "audio");
    writeFile(folder / "empty.m4a", "");
    writeFile(folder / ".cloud.m4a.icloud", "");
    // Evicted means that the file is empty, or that it is absent and its placeholder is there. A
    // file with neither content nor placeholder is missing, which is a different case.
    EXPECT_FALSE(VoiceMemos::isEvicted(folder / "present.m4a"));
    EXPECT_TRUE(VoiceMemos::isEvicted(folder / "empty.m4a"));
    EXPECT_TRUE(VoiceMemos::isEvicted(folder / "cloud.m4a"));
    EXPECT_FALSE(VoiceMemos::isEvicted(folder / "missing.m4a"));

    // A stand-in for the download tool: it records its arguments and writes the file the
    // placeholder stands for.
    auto tool = folder / "download tool";
    // The script turns the placeholder's name back into the file's: .cloud.m4a.icloud loses its
    // ending and then its leading dot, which leaves cloud.m4a.
    writeFile(tool, "#!/bin/sh\n"
                    "printf '%s\\n' \"$@\" > \"$(dirname \"$2\")/arguments\"\n"
                    "name=$(basename \"$2\" .icloud)\n"
                    "printf audio > \"$(dirname \"$2\")/${name#.}\"\n");
    ::chmod(tool.c_str(), 0755);
    EXPECT_TRUE(VoiceMemos::materialize(folder / "present.m4a", 0, tool));
    EXPECT_FALSE(VoiceMemos::materialize(folder / "missing.m4a", 0, tool));
    EXPECT_FALSE(fs::exists(folder / "arguments")) << "files that are not evicted are not downloaded";

    // A timeout of 0 starts the tool but does not wait for the file.
    auto odd = folder / "it's $(touch pwned) memo";
    fs::create_directories(odd);
    writeFile(odd / ".a.m4a.icloud", "");
    EXPECT_FALSE(VoiceMemos::materialize(odd / "a.m4a", 0, tool));
    EXPECT_EQ(readFile(odd / "arguments"), "download\n" + (odd / ".a.m4a.icloud").string() + "\n");
    EXPECT_FALSE(fs::exists(folder / "pwned"));
    // Empties the file, since one that has content counts as present and would be accepted without
    // a download.
    writeFile(odd / "a.m4a", "");
    EXPECT_TRUE(VoiceMemos::materialize(odd / "a.m4a", 10, tool)) << "an empty file is downloaded over";
    EXPECT_EQ(readFile(odd / "a.m4a"), "audio");

    // Without the tool nothing arrives and the wait runs out.
    EXPECT_FALSE(VoiceMemos::materialize(folder / "cloud.m4a", 0.6, folder / "no-such-tool"));
    EXPECT_FALSE(VoiceMemos::materialize(folder / "cloud.m4a", 0.6));
}

}  // namespace
}  // namespace tarnwick
