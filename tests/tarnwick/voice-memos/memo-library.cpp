/*
 * Builds test data for voice memos by running outside tools: SQL and atom payloads go to them as
 * standard input, and a failed command throws, so a test stops before it uses a half-made library.
 */
#include "memo-library.hpp"

#include <stdexcept>

#include "platform/json/json-value.hpp"
#include "support/support.hpp"

namespace tarnwick::testing {

void runSql(const std::filesystem::path& database, std::string_view sql) {
    // With -bail, sqlite3 stops at the first statement that fails instead of going on to the next.
    auto result = testsupport::runCommand({"sqlite3", "-bail", database.string()}, sql);
    if (result.status != 0) throw std::runtime_error("sqlite3 failed: " + result.error);
}

std::string transcriptJson(const std::vector<std::string>& pieces) {
    platform::JsonValue::Array runs;
    // Texts and attribute objects alternate in one flat array. Each piece spans half a second:
    // index 1 covers 0.5 to 1.0.
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        runs.push_back(platform::JsonValue::string(pieces[index]));
        runs.push_back(platform::JsonValue::object({{"timeRange", platform::JsonValue::array(
            {platform::JsonValue::number(0.5 * index), platform::JsonValue::number(0.5 * index + 0.5)})}}));
    }
    return platform::JsonValue::object(
               {{"attributedString", platform::JsonValue::object({{"runs", platform::JsonValue::array(runs)}})},
                {"locale", platform::JsonValue::object({{"identifier", platform::JsonValue::string("en_US")}})}})
        .dump();
}

void insertTranscriptAtom(const std::filesystem::path& file, std::string_view payload) {
    auto script = testsupport::sourceDirectory() / "tests/tarnwick/voice-memos/insert-tsrp.py";
    auto result = testsupport::runCommand({testsupport::systemPython(), script.string(), file.string()}, payload);
    if (result.status != 0) throw std::runtime_error("insert-tsrp.py failed: " + result.error);
}

}  // namespace tarnwick::testing
