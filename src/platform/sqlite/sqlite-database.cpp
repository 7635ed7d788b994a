/*
 * Opens SQLite files, copies them and runs queries, calling the library through a table of entry
 * points loaded on first use. A database another program may be writing goes through snapshot
 * first, and the copy is then opened with openReadOnly and read with query. Small guard structs
 * close handles and finalize statements on each way out, exceptions included. Failures reach the
 * caller as SqliteError, with the message copied out while its handle is still open.
 */
#include "platform/sqlite/sqlite-database.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/host/shared-libraries.hpp"
#include "platform/text/percent-encoding.hpp"

namespace platform {
namespace {

// libsqlite3 is opened on the first database opened rather than at every program start;
// a library that cannot be loaded is a SqliteError.
#define QUILLBAY_SQLITE_FUNCTIONS(X) \
    X(sqlite3_backup_finish) X(sqlite3_backup_init) X(sqlite3_backup_step) X(sqlite3_bind_text) \
    X(sqlite3_busy_timeout) X(sqlite3_close) X(sqlite3_column_bytes) X(sqlite3_column_count) \
    X(sqlite3_column_double) X(sqlite3_column_int64) X(sqlite3_column_name) X(sqlite3_column_text) \
    X(sqlite3_column_type) X(sqlite3_errcode) X(sqlite3_errmsg) X(sqlite3_errstr) X(sqlite3_exec) \
    X(sqlite3_finalize) X(sqlite3_open_v2) X(sqlite3_prepare_v2) X(sqlite3_step)

// The code below calls SQLite through the object sqlite() returns, so a function newly needed here
// must first join the list above.
QUILLBAY_ENTRY_POINTS(Sqlite, loadedSqlite, "libsqlite3", QUILLBAY_SQLITE_FUNCTIONS, "libsqlite3.so.0")

const Sqlite& sqlite() {
    try {
        return loadedSqlite();
    } catch (const std::runtime_error& error) {
        throw SqliteError(error.what());
    }
}

// How long a copy waits for a writer that holds the source locked.
constexpr int busyTimeoutMilliseconds = 5000;
// Counts the first step too: 20 tries with 19 pauses of 100 ms between them, 1.9 seconds on top of
// the time SQLite itself waits.
constexpr int backupAttempts = 20;

std::string messageOf(sqlite3* handle) {
    return handle != nullptr ? sqlite().sqlite3_errmsg(handle) : "unknown error";
}

// Opens the URI or throws SqliteError; a handle SQLite returns with a failure is closed.
sqlite3* open(const std::string& uri, int flags) {
    sqlite3* handle = nullptr;
    if (sqlite().sqlite3_open_v2(uri.c_str(), &handle, flags | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        // Copied before the close, because the text SQLite returns belongs to the handle. The
        // handle is null when SQLite could not allocate one, and closing null does nothing.
        std::string message = messageOf(handle);
        sqlite().sqlite3_close(handle);
        throw SqliteError(std::move(message));
    }
    return handle;
}

// Owns the handle for one scope. It must not be copied, or the same handle would be closed twice.
struct HandleCloser {
    sqlite3* handle;
    ~HandleCloser() { sqlite().sqlite3_close(handle); }
};

// Finalizes on return and on throw alike; sqlite3_close refuses a connection that still has
// unfinalized statements.
struct StatementFinalizer {
    sqlite3_stmt* statement;
    ~StatementFinalizer() { sqlite().sqlite3_finalize(statement); }
};

SqliteCell cellAt(sqlite3_stmt* statement, int column) {
    SqliteCell cell;
    switch (sqlite().sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            cell.storage = SqliteCell::Storage::integer;
            cell.integer = sqlite().sqlite3_column_int64(statement, column);
            // Lets callers read any number from real; integers beyond 2^53 in size may be rounded
            // there, while integer stays exact.
            cell.real = static_cast<double>(cell.integer);
            break;
        case SQLITE_FLOAT:
            cell.storage = SqliteCell::Storage::floating;
            cell.real = sqlite().sqlite3_column_double(statement, column);
            break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            // The type is asked before sqlite3_column_text, since a conversion made by that call
            // leaves the reported type undefined.
            cell.storage = sqlite().sqlite3_column_type(statement, column) == SQLITE_TEXT ? SqliteCell::Storage::text
                                                                                 : SqliteCell::Storage::blob;
            auto* bytes = reinterpret_cast<const char*>(sqlite().sqlite3_column_text(statement, column));
            // The byte count is read after the text call, so it fits the form just returned, and
            // it keeps zero bytes inside the value. A null pointer leaves text empty of any value.
            if (bytes != nullptr) cell.text.emplace(bytes, static_cast<std::size_t>(sqlite().sqlite3_column_bytes(statement, column)));
            break;
        }
        default: cell.storage = SqliteCell::Storage::null;
    }
    return cell;
}

}  // namespace

std::string sqliteFileUri(const std::filesystem::path& path, std::string_view query) {
    // A relative path is first resolved against the current folder. "/data/a#b.db" with "mode=ro"
    // gives "file:/data/a%23b.db?mode=ro", so the only bare "?" is the one added before the query.
    std::string uri = "file:" + percentEncoded(std::filesystem::absolute(path).string(), "/-._~");
    if (!query.empty()) uri += fmt::format("?{}", query);
    return uri;
}

SqliteDatabase SqliteDatabase::openReadOnly(const std::filesystem::path& path) {
    return SqliteDatabase(open(sqliteFileUri(path, "mode=ro"), SQLITE_OPEN_READONLY));
}

void SqliteDatabase::snapshot(const std::filesystem::path& source, const std::filesystem::path& target) {
    HandleCloser from{open(sqliteFileUri(source, "mode=ro"), SQLITE_OPEN_READONLY)};
    sqlite().sqlite3_busy_timeout(from.handle, busyTimeoutMilliseconds);
    // Failures are collected here instead of thrown at once, so that the inner block closes the
    // target before its file is removed.
    std::string failure;
    {
        HandleCloser to{open(sqliteFileUri(target, "mode=rwc"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)};
        sqlite().sqlite3_busy_timeout(to.handle, busyTimeoutMilliseconds);
        sqlite3_backup* backup = sqlite().sqlite3_backup_init(to.handle, "main", from.handle, "main");
        if (backup == nullptr) {
            failure = messageOf(to.handle);
        } else {
            // One step of every page copies within a single read transaction of the source.
            int step = sqlite().sqlite3_backup_step(backup, -1);
            // Busy and locked are the passing failures worth another try; any other result ends
            // the loop at once.
            for (int attempt = 1; (step == SQLITE_BUSY || step == SQLITE_LOCKED) && attempt < backupAttempts; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                step = sqlite().sqlite3_backup_step(backup, -1);
            }
            // Finishing comes before either handle is closed and leaves the error of a failed copy
            // on the target handle, which is read next. The step's own code serves when that
            // handle reports none.
            sqlite().sqlite3_backup_finish(backup);
            if (step != SQLITE_DONE) {
                failure = sqlite().sqlite3_errcode(to.handle) != SQLITE_OK ? messageOf(to.handle) : sqlite().sqlite3_errstr(step);
            } else if (sqlite().sqlite3_exec(to.handle, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK) {
                failure = messageOf(to.handle);
            }
        }
    }
    if (!failure.empty()) {
        std::error_code ignored;
        // The half-made copy is deleted, and the error_code overload keeps a failed removal from
        // hiding SQLite's message. As this deletes whatever stands at target, that path must be a
        // new file.
        std::filesystem::remove(target, ignored);
        throw SqliteError(std::move(failure));
    }
}

SqliteDatabase::~SqliteDatabase() { sqlite().sqlite3_close(handle_); }

// The source is left with null, which its destructor can close without effect.
SqliteDatabase::SqliteDatabase(SqliteDatabase&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SqliteDatabase& SqliteDatabase::operator=(SqliteDatabase&& other) noexcept {
    // Without this test, moving an object onto itself would close the handle and then keep the
    // closed pointer.
    if (this != &other) {
        sqlite().sqlite3_close(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

std::vector<SqliteRow> SqliteDatabase::query(std::string_view sql, const std::vector<std::string>& parameters) const {
    sqlite3_stmt* prepared = nullptr;
    // The length is passed along, so sql needs no terminator. SQLite compiles just the first
    // statement of the text; text without a statement gives a null pointer and counts as a
    // failure.
    if (sqlite().sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &prepared, nullptr) != SQLITE_OK ||
        prepared == nullptr) {
        sqlite().sqlite3_finalize(prepared);
        throw SqliteError(messageOf(handle_));
    }
    StatementFinalizer statement{prepared};
    for (std::size_t index = 0; index < parameters.size(); ++index) {
        const auto& value = parameters[index];
        // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it take its own copy of the
        // text. More values than parameters is an error; parameters left without a value read as
        // NULL.
        if (sqlite().sqlite3_bind_text(prepared, static_cast<int>(index) + 1, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK) {
            throw SqliteError(messageOf(handle_));
        }
    }
    std::vector<std::string> names;
    for (int column = 0; column < sqlite().sqlite3_column_count(prepared); ++column) {
        const char* name = sqlite().sqlite3_column_name(prepared, column);
        names.emplace_back(name != nullptr ? name : "");
    }
    std::vector<SqliteRow> rows;
    int step;
    while ((step = sqlite().sqlite3_step(prepared)) == SQLITE_ROW) {
        SqliteRow row;
        for (std::size_t column = 0; column < names.size(); ++column) {
            row.emplace_back(names[column], cellAt(prepared, static_cast<int>(column)));
        }
        rows.push_back(std::move(row));
    }
    // The loop also stops on errors, so anything but SQLITE_DONE throws and the rows gathered so
    // far are dropped.
    if (step != SQLITE_DONE) throw SqliteError(messageOf(handle_));
    return rows;
}

}  // namespace platform
