#pragma once
// Voice Memos libraries for tests: a CloudRecordings.db made with the sqlite3 tool, and
// Apple's transcript atom inserted into recordings (made with makeAudio as M4A files).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

// Runs the statements with the sqlite3 tool against the database (created when missing).
void runSql(const std::filesystem::path& database, std::string_view sql);
// The tables of the current layout (ZCLOUDRECORDING with the first column candidates) and
// of the older one (ZRECORDING with other candidates, no duration, and a path column
// without a declared type, so that it can hold numbers).
inline constexpr std::string_view cloudRecordingTable =
    "CREATE TABLE ZCLOUDRECORDING (Z_PK INTEGER PRIMARY KEY, ZDATE TIMESTAMP, ZDURATION FLOAT,"
    " ZENCRYPTEDTITLE VARCHAR, ZPATH VARCHAR, ZUNIQUEID VARCHAR);\n";
inline constexpr std::string_view olderRecordingTable =
    "CREATE TABLE ZRECORDING (Z_PK INTEGER PRIMARY KEY, ZCREATIONDATE TIMESTAMP, ZCUSTOMLABEL VARCHAR,"
    " ZLOCALDESTINATIONPATH, ZUUID VARCHAR);\n";

// The JSON of a transcript atom: the pieces as the runs' texts, an attribute object after each.
std::string transcriptJson(const std::vector<std::string>& pieces);
// Inserts a tsrp atom with the payload into the file's first track.
void insertTranscriptAtom(const std::filesystem::path& file, std::string_view payload);

}  // namespace tarnwick::testing
