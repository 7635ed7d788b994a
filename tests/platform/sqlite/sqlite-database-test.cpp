/*
 * SQLite files are opened through encoded file URIs, copied as snapshots and queried read-only.
 * The sqlite3 command line tool writes the source, a snapshot is taken, and the queries run on
 * that copy. Cells come back with column name, storage kind and value, and failures as
 * SqliteError.
 */
#include "platform/sqlite/sqlite-database.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

void runSql(const fs::path& database, std::string_view sql) {
    // With -bail the tool stops at the first failing statement and exits non-zero, which the
    // status check below relies on.
    auto result = testsupport::runCommand({"sqlite3", "-bail", database.string()}, sql);
    ASSERT_EQ(result.status, 0) << result.error;
}

TEST(SqliteDatabase, UrisEncodeEveryByteWithAMeaning) {
    // The percent sign is encoded too, as %25; otherwise "%41" in the name would be decoded to
    // "A". Slashes stay as they are.
    EXPECT_EQ(sqliteFileUri("/a/b c/d?mode=rw#x%41.db", "mode=ro"), "file:/a/b%20c/d%3Fmode%3Drw%23x%2541.db?mode=ro");
    EXPECT_EQ(sqliteFileUri("/tmp/K\xC3\xB6ln.db", ""), "file:/tmp/K%C3%B6ln.db");
}

TEST(SqliteDatabase, OpensOnlyTheNamedFileAndOnlyForReading) {
    TemporaryFolder folder;
    // A folder name that would end the path and add options if it reached the URI unencoded.
    auto odd = folder / "x?mode=rwc&cache=shared#frag%20";
    fs::create_directories(odd);
    auto source = odd / "live.db";
    runSql(source, "CREATE TABLE t (a, b); INSERT INTO t VALUES (1, 'one'), (2.5, x'00ff'), (NULL, '');");

    auto snapshot = odd / "copy.db";
    SqliteDatabase::snapshot(source, snapshot);
    auto database = SqliteDatabase::openReadOnly(snapshot);
    // No b equals the bound text, so all three rows come back.
    auto rows = database.query("SELECT a, b FROM t WHERE b IS NOT ? ORDER BY rowid", {"two"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0].first, "a");
    EXPECT_EQ(rows[0][0].second.storage, SqliteCell::Storage::integer);
    EXPECT_EQ(rows[0][0].second.integer, 1);
    EXPECT_EQ(rows[0][1].second.text, "one");
    EXPECT_EQ(rows[1][0].second.storage, SqliteCell::Storage::floating);
    EXPECT_EQ(rows[1][0].second.real, 2.5);
    EXPECT_EQ(rows[1][1].second.storage, SqliteCell::Storage::blob);
    // The length is given because the blob starts with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(rows[1][1].second.text, std::string("\0\xff", 2));
    // The storage kind tells NULL apart from an empty text such as the one in the next column.
    EXPECT_EQ(rows[2][0].second.storage, SqliteCell::Storage::null);
    EXPECT_EQ(rows[2][1].second.text, "");
    EXPECT_FALSE(fs::exists(folder / "x")) << "the query part of the name stayed part of the name";

    try {
        database.query("INSERT INTO t VALUES (3, 'three')");
        FAIL() << "a read-only database took a write";
    } catch (const SqliteError& error) {
        EXPECT_EQ(error.message(), "attempt to write a readonly database");
    }
    try {
        SqliteDatabase::openReadOnly(folder / "missing.db");
        FAIL() << "a missing database opened";
    } catch (const SqliteError& error) {
        EXPECT_EQ(error.message(), "unable to open database file");
    }
    // A failed open must leave no empty file behind, and a failed snapshot below no target.
    EXPECT_FALSE(fs::exists(folder / "missing.db"));
    EXPECT_THROW(SqliteDatabase::snapshot(folder / "missing.db", folder / "copy.db"), SqliteError);
    EXPECT_FALSE(fs::exists(folder / "copy.db"));
}

}  // namespace
}  // namespace platform
