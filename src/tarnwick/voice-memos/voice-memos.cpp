/*
 * Reads the Voice Memos index and finds the audio file behind each row. The database is first
 * copied into a private temporary folder; the table and columns are then worked out from that
 * copy, and its rows become Memo values sorted by time. The audio functions map a memo's stored
 * path to a place on disk, where an iCloud placeholder stands for the file it replaces. Trouble
 * with the container or the index is thrown as VoiceMemosError, while a missing audio file is
 * answered with none or false.
 */
#include "tarnwick/voice-memos/voice-memos.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/files/temporary-file.hpp"
#include "platform/process/child-process.hpp"
#include "platform/unicode/unicode.hpp"
#include "tarnwick/store/text-forms.hpp"
#include "tarnwick/yaml/python-float-repr.hpp"

namespace tarnwick::VoiceMemos {
namespace fs = std::filesystem;
namespace {

const std::string fullDiskAccessAdvice =
    "\n\nmacOS TCC blocks this directory. Grant Full Disk Access to whatever\n"
    "runs this command:\n\n"
    "  System Settings -> Privacy & Security -> Full Disk Access -> +\n\n"
    "Add Terminal (or iTerm / Claude Code), toggle it on, then fully quit\n"
    "and reopen that app — the permission only takes effect on relaunch.";

// True for folders too, which the container search relies on. A stat that fails for whatever
// reason, not only a missing entry, counts as absent.
bool fileExists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Sorted because resolveSchema looks names up by binary search; rows whose name is null are
// dropped.
std::vector<std::string> sortedNames(const std::vector<Row>& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows) {
        auto name = row.find("name");
        if (name != row.end() && name->second.text) names.push_back(*name->second.text);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The whole text as a C-locale floating-point number, after trimming space separators and
// tabs; none for anything else.
std::optional<double> numberSpelled(std::string_view text) {
    // Trimming works on scalars, not bytes, because a space separator such as U+00A0 takes several
    // bytes in UTF-8.
    std::u32string scalars = platform::toScalars(text);
    auto blank = [](char32_t scalar) {
        return scalar == U'\t' || platform::generalCategory(scalar) == platform::GeneralCategory::spaceSeparator;
    };
    while (!scalars.empty() && blank(scalars.back())) scalars.pop_back();
    auto first = std::find_if_not(scalars.begin(), scalars.end(), blank);
    std::string trimmed = platform::fromScalars(std::u32string_view(scalars).substr(first - scalars.begin()));
    // strtod would skip a leading line break, which the whole text may not hold.
    if (trimmed.empty() || std::isspace(static_cast<unsigned char>(trimmed.front()))) return std::nullopt;
    // Created once and kept for the life of the process. It fixes the decimal point as ".",
    // whatever locale the user has set.
    static locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    double value = ::strtod_l(trimmed.c_str(), &end, cLocale);
    // strtod stops at the first character it cannot use, so "12.5" gives 12.5 while "12.5s" stops
    // early and gives none.
    if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
    return value;
}

// Keeps both a textual and a numeric reading of the cell, so that later steps can choose by role.
// The storage number is carried along because usableText decides by it.
Value valueOf(const platform::SqliteCell& cell) {
    Value value;
    value.storage = static_cast<std::int32_t>(cell.storage);
    switch (cell.storage) {
        case platform::SqliteCell::Storage::null: break;
        case platform::SqliteCell::Storage::integer:
            // Formatted from the integer itself, so a key beyond 2^53 keeps all its digits, which
            // a double could not promise.
            value.text = fmt::format("{}", cell.integer);
            value.number = cell.real;
            break;
        case platform::SqliteCell::Storage::floating:
            value.text = pythonFloatRepr(cell.real);
            value.number = cell.real;
            break;
        case platform::SqliteCell::Storage::text:
        case platform::SqliteCell::Storage::blob:
            value.text = cell.text;
            // A text or blob cell that spells a number also gets a numeric reading, so a date
            // stored as text still works.
            if (cell.text) value.number = numberSpelled(*cell.text);
            break;
    }
    return value;
}

// The text of a cell that names something: numbers count only when not zero.
std::optional<std::string> usableText(const Row& row, const std::string& column) {
    auto found = row.find(column);
    if (found == row.end()) return std::nullopt;
    const Value& value = found->second;
    switch (value.storage) {
        case 1:
        case 2:
            // An integer 42 gives "42", but 0 gives none and is not taken for a path, title or id.
            if (value.number && *value.number != 0) return value.text;
            return std::nullopt;
        case 3:
        case 4:
            if (value.text && !value.text->empty()) return value.text;
            return std::nullopt;
        default: return std::nullopt;
    }
}

const std::vector<std::string>& candidatesFor(Role role) {
    switch (role) {
        case Role::title: return titleColumns;
        case Role::path: return pathColumns;
        case Role::date: return dateColumns;
        case Role::duration: return durationColumns;
        case Role::uuid: return uuidColumns;
    }
    return pathColumns;
}

// The snapshot folder of one read, private to this user and removed with everything in it.
class SnapshotFolder {
public:
    // Mode 0700 keeps other accounts out of the copied index. Errors are not reported from here.
    SnapshotFolder() : path_(platform::TemporaryFile::uniquePath("tarnwick-voicememos-", "")) {
        std::error_code ignored;
        fs::create_directories(path_.parent_path(), ignored);
        ::mkdir(path_.c_str(), 0700);
    }
    ~SnapshotFolder() {
        // The error_code form does not throw for file system errors; an exception leaving a
        // destructor would end the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the same folder, pulling it from under the other owner.
    SnapshotFolder(const SnapshotFolder&) = delete;
    SnapshotFolder& operator=(const SnapshotFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Trailing slashes are already gone, so "a/b.m4a/" gives "b.m4a"; a lone "/" stays as it is.
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

// For "r/a.m4a" this is "r/.a.m4a.icloud", next to the file itself.
fs::path placeholderOf(const fs::path& file) {
    return file.parent_path() / ("." + file.filename().string() + ".icloud");
}

// An undated memo sorts as if recorded at the start of Apple's epoch, which puts it before later
// recordings. Microseconds become a fraction: 10 s and 500000 give 10.5.
double sortTime(const Memo& memo) {
    if (!memo.recordedAt) return static_cast<double>(Instant::appleEpochOffset);
    return static_cast<double>(memo.recordedAt->seconds) + static_cast<double>(memo.recordedAt->microsecond) / 1e6;
}

}  // namespace

// Two passes, so that a later folder with the database beats an earlier one without it. The second
// pass settles for a folder that merely exists, and checkAccess can then tell whether it may be
// listed.
std::optional<fs::path> existingContainer(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        if (fileExists(candidate / voiceMemosDatabase)) return candidate;
    }
    for (const auto& candidate : candidates) {
        if (fileExists(candidate)) return candidate;
    }
    return std::nullopt;
}

fs::path findContainer(const std::vector<fs::path>& candidates) {
    if (auto container = existingContainer(candidates)) return *container;
    std::vector<std::string> paths;
    for (const auto& candidate : candidates) paths.push_back(candidate.string());
    throw VoiceMemosError("No Voice Memos container found. Looked in:\n  " + fmt::format("{}", fmt::join(paths, "\n  ")));
}

void checkAccess(const fs::path& container) {
    // Actually opens the folder, since stat can succeed on one whose contents may not be listed.
    DIR* listing = ::opendir(container.c_str());
    if (listing != nullptr) {
        ::closedir(listing);
        return;
    }
    // errno is read before any other call can change it. Every cause but a missing folder gets the
    // Full Disk Access advice.
    if (errno == ENOENT) throw VoiceMemosError("Container disappeared: " + container.string());
    throw VoiceMemosError("Permission denied reading " + container.string() + fullDiskAccessAdvice);
}

// The folder must already exist and must outlive the returned database, whose file lies in it.
platform::SqliteDatabase openSnapshot(const fs::path& database, const fs::path& folder) {
    if (!fileExists(database)) throw VoiceMemosError("No CloudRecordings.db at " + database.string());
    auto copy = folder / voiceMemosDatabase;
    try {
        platform::SqliteDatabase::snapshot(database, copy);
    } catch (const platform::SqliteError& error) {
        throw VoiceMemosError("Could not copy " + database.string() + ": " + error.message());
    }
    try {
        return platform::SqliteDatabase::openReadOnly(copy);
    } catch (const platform::SqliteError& error) {
        throw VoiceMemosError("Could not open " + copy.string() + ": " + error.message());
    }
}

std::vector<Row> query(const platform::SqliteDatabase& database, std::string_view sql,
                       const std::vector<std::string>& parameters) {
    std::vector<platform::SqliteRow> rows;
    try {
        rows = database.query(sql, parameters);
    } catch (const platform::SqliteError& error) {
        throw VoiceMemosError("Voice Memos query failed: " + error.message());
    }
    std::vector<Row> result;
    for (const auto& cells : rows) {
        Row row;
        // Cells are keyed by column name and a repeated name keeps the last cell, so a statement
        // needs distinct aliases.
        for (const auto& [name, cell] : cells) row.insert_or_assign(name, valueOf(cell));
        result.push_back(std::move(row));
    }
    return result;
}

Schema resolveSchema(const platform::SqliteDatabase& database) {
    auto tables = sortedNames(query(database, "SELECT name FROM sqlite_master WHERE type='table'"));
    Schema schema;
    // The candidate list sets the preference, not the order of tables in the database.
    for (const auto& candidate : recordingTables) {
        if (std::binary_search(tables.begin(), tables.end(), candidate)) {
            schema.table = candidate;
            break;
        }
    }
    if (schema.table.empty()) {
        throw VoiceMemosError("Unrecognized Voice Memos schema — no ZCLOUDRECORDING/ZRECORDING table.\nTables present: " +
                              (tables.empty() ? std::string("(none)") : fmt::format("{}", fmt::join(tables, ", "))));
    }
    auto columns = sortedNames(query(database, "SELECT name FROM pragma_table_info(?)", {schema.table}));
    for (Role role : {Role::title, Role::path, Role::date, Role::duration, Role::uuid}) {
        for (const auto& candidate : candidatesFor(role)) {
            // The first candidate present wins: a table with both ZTITLE and ZCUSTOMLABEL uses
            // ZCUSTOMLABEL for the title.
            if (std::binary_search(columns.begin(), columns.end(), candidate)) {
                schema.columns.emplace(role, candidate);
                break;
            }
        }
    }
    // Only the path is required, since without it no audio can be found; the other roles may stay
    // absent.
    if (!schema.columns.contains(Role::path)) {
        throw VoiceMemosError(schema.table + " has no recognizable path column.\nColumns: " + fmt::format("{}", fmt::join(columns, ", ")) +
                              "\nAdd the right name to VoiceMemos.pathColumns in src/tarnwick/voice-memos/voice-memos.hpp.");
    }
    return schema;
}

std::vector<Memo> readMemos(const fs::path& container) {
    // Declared before the database so that it is destroyed after it: the connection closes first,
    // then the folder goes, also when an exception is thrown.
    SnapshotFolder folder;
    auto database = openSnapshot(container / voiceMemosDatabase, folder.path());
    auto schema = resolveSchema(database);

    // Every name in the statement comes from the fixed candidate lists.
    std::vector<std::string> select{schema.columns.at(Role::path) + " AS path", "Z_PK AS pk"};
    const std::pair<Role, const char*> optionalRoles[] = {
        {Role::title, "title"}, {Role::date, "date"}, {Role::duration, "duration"}, {Role::uuid, "uuid"}};
    // A role without a column is selected as NULL, for example "NULL AS duration", so the rows
    // have the same names under every schema.
    for (const auto& [role, alias] : optionalRoles) {
        auto column = schema.columns.find(role);
        select.push_back((column != schema.columns.end() ? column->second : std::string("NULL")) + " AS " + alias);
    }
    auto rows = query(database, "SELECT " + fmt::format("{}", fmt::join(select, ", ")) + " FROM " + schema.table);

    std::vector<Memo> memos;
    for (const auto& row : rows) {
        auto path = usableText(row, "path");
        if (!path) continue;
        Memo memo;
        memo.path = *path;
        if (auto uuid = usableText(row, "uuid")) {
            memo.uuid = *uuid;
        } else {
            // Without a unique id the table and primary key stand in, as in "ZCLOUDRECORDING:17".
            // The importer recognizes filed memos by this string, so changing its form would
            // import them again.
            auto pk = row.find("pk");
            memo.uuid = schema.table + ":" + (pk != row.end() && pk->second.text ? *pk->second.text : "None");
        }
        memo.title = pythonStrip(usableText(row, "title").value_or(""));
        // Uses the number directly rather than usableText, so a date of 0 is kept as a real date.
        if (auto date = row.find("date"); date != row.end() && date->second.number) {
            memo.recordedAt = Instant::fromAppleEpoch(*date->second.number);
        }
        if (auto duration = row.find("duration"); duration != row.end()) memo.durationSec = duration->second.number;
        memos.push_back(std::move(memo));
    }
    // Stable, so memos with equal times keep the order in which the query returned them.
    std::stable_sort(memos.begin(), memos.end(), [](const Memo& a, const Memo& b) { return sortTime(a) < sortTime(b); });
    return memos;
}

std::optional<fs::path> locateAudio(const fs::path& container, std::string_view path) {
    std::string name = lastComponent(path);
    // Tried in this order: the path as stored, its bare name inside the container, then the path
    // relative to the working directory. A stale "/old/a.m4a" is thus still found as a.m4a in the
    // container.
    const fs::path candidates[] = {
        path.starts_with("/") ? fs::path(path) : container / path,
        container / name,
        fs::path(path),
    };
    for (const auto& candidate : candidates) {
        // A placeholder also counts, but the path returned is that of the real file; isEvicted and
        // materialize derive the placeholder from it again.
        if (fileExists(candidate) || fileExists(placeholderOf(candidate))) return candidate;
    }

    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms end the listing on failure instead of throwing, and the names gathered
    // so far are still searched.
    for (fs::directory_iterator entry(container, error), end; !error && entry != end; entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    // Directory order is unspecified; sorting makes the choice repeatable, with "a.m4a" before
    // "a.wav".
    std::sort(names.begin(), names.end());
    auto wantedStem = fs::path(name).stem().string();
    for (const auto& entry : names) {
        fs::path file(entry);
        auto extension = file.extension().string();
        // The stem must match exactly, while the extension may differ in kind and case. A name
        // without an extension, or with only a dot, is passed over.
        if (file.stem().string() != wantedStem || extension.size() < 2) continue;
        auto lower = platform::lowercased(extension);
        if (std::find(voiceMemosAudioExtensions.begin(), voiceMemosAudioExtensions.end(), lower) !=
            voiceMemosAudioExtensions.end()) {
            return container / entry;
        }
    }
    return std::nullopt;
}

bool isEvicted(const fs::path& audio) {
    if (fileExists(audio)) {
        struct stat info {};
        // A file that vanishes between the two stat calls counts as evicted, like an empty one.
        return ::stat(audio.c_str(), &info) != 0 || info.st_size == 0;
    }
    return fileExists(placeholderOf(audio));
}

bool materialize(const fs::path& audio, double timeout, const fs::path& tool) {
    // Not evicted means either present with content or gone altogether, placeholder included;
    // fileExists tells the two apart.
    if (!isEvicted(audio)) return fileExists(audio);
    auto placeholder = placeholderOf(audio);
    // Without a placeholder the evicted file is an empty one, so the request names that file
    // itself.
    auto target = fileExists(placeholder) ? placeholder : audio;
    // The tool's result is not consulted: the polling below decides, and it also runs when the
    // tool is not executable.
    if (platform::isExecutableFile(tool)) platform::runSilently(tool, std::vector<std::string>{"download", target.string()});

    // The clock starts after the tool call returns, and a steady clock ignores changes to the
    // system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // Looks about every half second: a timeout of 1 checks at roughly 0 and 0.5 s, and a timeout
    // of 0 or less does not check at all.
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat info {};
        if (::stat(audio.c_str(), &info) == 0 && info.st_size > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
}

}  // namespace tarnwick::VoiceMemos

namespace tarnwick {

// Only builds the paths; whether either folder exists is left to existingContainer and
// findContainer.
std::vector<std::filesystem::path> voiceMemosContainers(const std::filesystem::path& home) {
    return {home / "Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings",
            home / "Library/Application Support/com.apple.voicememos/Recordings"};
}

}  // namespace tarnwick
