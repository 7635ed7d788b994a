#pragma once
// The Voice Memos library, read and never written: its recordings folder, a read-only
// snapshot of its SQLite index (CloudRecordings.db, whose names begin with "Z"), the memos
// listed there and their audio files, including files that only iCloud holds.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/sqlite-database.hpp"
#include "tarnwick/store/note-timestamp.hpp"

namespace tarnwick {

// The error of every failing Voice Memos operation: one message for a person.
class VoiceMemosError : public std::exception {
public:
    explicit VoiceMemosError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }
    const std::string& description() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// One Voice Memos recording.
struct Memo {
    std::string uuid;
    std::string path;  // the audio file as the database stores it, usually relative to the recordings folder
    std::string title;  // may be empty
    std::optional<Instant> recordedAt;
    std::optional<double> durationSec;  // seconds

    bool operator==(const Memo&) const = default;
};

// Where Voice Memos keeps its recordings under the user's home folder, in order of preference.
std::vector<std::filesystem::path> voiceMemosContainers(const std::filesystem::path& home);
inline constexpr std::string_view voiceMemosDatabase = "CloudRecordings.db";
inline const std::vector<std::string> voiceMemosAudioExtensions{".m4a", ".mp3", ".wav", ".aifc", ".aiff", ".caf"};

namespace VoiceMemos {

// The only names that ever reach an SQL text: tables and, per role, the column candidates
// in order of preference (the first the table has wins). Schema variants of other versions
// of Voice Memos are supported by adding their names here.
inline const std::vector<std::string> recordingTables{"ZCLOUDRECORDING", "ZRECORDING"};
inline const std::vector<std::string> titleColumns{"ZENCRYPTEDTITLE", "ZCUSTOMLABEL", "ZCUSTOMLABELFORSORTING", "ZTITLE"};
inline const std::vector<std::string> pathColumns{"ZPATH", "ZLOCALDESTINATIONPATH", "ZENCRYPTEDPATH"};
inline const std::vector<std::string> dateColumns{"ZDATE", "ZCREATIONDATE", "ZDDATE"};
inline const std::vector<std::string> durationColumns{"ZDURATION"};
inline const std::vector<std::string> uuidColumns{"ZUNIQUEID", "ZENCRYPTEDUNIQUEID", "ZUUID"};

// Resolved in this order.
enum class Role { title, path, date, duration, uuid };

// One cell of a query result.
struct Value {
    std::optional<std::string> text;
    std::optional<double> number;  // the cell as a double, when it is or spells one
    std::int32_t storage = 5;  // SQLite's storage class: 1 integer, 2 float, 3 text, 4 blob, 5 null

    bool operator==(const Value&) const = default;
};
using Row = std::map<std::string, Value>;

struct Schema {
    std::string table;
    std::map<Role, std::string> columns;  // roles without a matching column are absent
};

// The recording-folder candidate that holds the database, else the first that exists.
std::filesystem::path findContainer(const std::vector<std::filesystem::path>& candidates);
// The same, none when no candidate exists (as on a computer without Voice Memos).
std::optional<std::filesystem::path> existingContainer(const std::vector<std::filesystem::path>& candidates);
// Fails when the folder is gone or may not be listed.
void checkAccess(const std::filesystem::path& container);
// The memos of the library, oldest first, read from a snapshot that is removed again.
std::vector<Memo> readMemos(const std::filesystem::path& container);

// A consistent copy of the database in folder, opened read-only.
platform::SqliteDatabase openSnapshot(const std::filesystem::path& database, const std::filesystem::path& folder);
Schema resolveSchema(const platform::SqliteDatabase& database);
// Runs one statement; parameters are bound to its "?" placeholders in order.
std::vector<Row> query(const platform::SqliteDatabase& database, std::string_view sql,
                       const std::vector<std::string>& parameters = {});

// The memo's audio file (or where it will be once iCloud has downloaded it), or none.
std::optional<std::filesystem::path> locateAudio(const std::filesystem::path& container, std::string_view path);
// Only an iCloud placeholder, or an empty file, is on disk.
bool isEvicted(const std::filesystem::path& audio);

// The system's tool that asks iCloud to download a file.
inline const std::filesystem::path downloadTool = "/usr/bin/brctl";
// Asks downloadTool for an evicted file and waits at most timeout seconds for its content;
// true when the file is then present with content.
bool materialize(const std::filesystem::path& audio, double timeout,
                 const std::filesystem::path& tool = downloadTool);

}  // namespace VoiceMemos
}  // namespace tarnwick
