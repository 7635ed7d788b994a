#pragma once
// Read-only access to SQLite databases that other programs own. Every open goes through a
// URI with mode=ro; a database another program may be writing is only ever read through a
// consistent snapshot of it.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace platform {

// A failed open, copy or statement, carrying SQLite's own message.
class SqliteError : public std::exception {
public:
    explicit SqliteError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// One cell of a result row, as SQLite stored it.
struct SqliteCell {
    // SQLite's storage class codes.
    enum class Storage { integer = 1, floating = 2, text = 3, blob = 4, null = 5 };

    Storage storage = Storage::null;
    std::int64_t integer = 0;  // integer cells
    double real = 0;  // integer and float cells
    std::optional<std::string> text;  // text and blob cells: the bytes SQLite returns
};

// The cells of one row under their result column names, in column order.
using SqliteRow = std::vector<std::pair<std::string, SqliteCell>>;

class SqliteDatabase {
public:
    // Opens the file read-only. Throws SqliteError with SQLite's message for the handle,
    // or "unknown error" when SQLite gave no handle.
    static SqliteDatabase openReadOnly(const std::filesystem::path& path);

    // Writes a consistent copy of the database at source to target (a new file): one read
    // transaction through SQLite's backup, so committed content still in a write-ahead log
    // is included and a writer in the middle of a transaction is never half-copied. The
    // copy uses a rollback journal, so it opens without side files. The source is opened
    // read-only and never changed. Throws SqliteError.
    static void snapshot(const std::filesystem::path& source, const std::filesystem::path& target);

    ~SqliteDatabase();
    SqliteDatabase(SqliteDatabase&& other) noexcept;
    SqliteDatabase& operator=(SqliteDatabase&& other) noexcept;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs one statement with the texts bound, in order, to its "?" parameters, and returns
    // every row. Throws SqliteError with SQLite's message when the statement cannot be
    // prepared or stepping ends in an error.
    std::vector<SqliteRow> query(std::string_view sql, const std::vector<std::string>& parameters = {}) const;

private:
    explicit SqliteDatabase(sqlite3* handle) : handle_(handle) {}
    sqlite3* handle_ = nullptr;
};

// The URI SQLite opens for a file path with the given query ("mode=ro"): "file:" and the
// absolute path with every byte that has a meaning in a URI percent-encoded, so that a
// folder name holding "?", "#" or "%" cannot change which file or which options are opened.
std::string sqliteFileUri(const std::filesystem::path& path, std::string_view query);

}  // namespace platform
