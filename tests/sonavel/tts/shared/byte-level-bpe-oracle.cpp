/*
 * Builds vocabulary text for tokenizer fixtures and fetches the expected ids from a Python
 * encoder. The vocabulary comes out as bare JSON members without braces, so the caller wraps them.
 * Texts reach the encoder as a JSON array on standard input, and its output is parsed as one array
 * of ids per text.
 */
#include "byte-level-bpe-oracle.hpp"

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/shared/byte-level-bpe-tokenizer.hpp"
#include "support/support.hpp"

namespace sonavel::bpe_oracle {

std::string byteVocabularyMembers(const std::vector<std::string>& merged,
                                  const std::vector<std::pair<std::string, std::int32_t>>& extra) {
    using platform::JsonValue;
    std::string members;
    // Dumping the token as a JSON string escapes characters such as the quote and the backslash,
    // which are in the byte range too.
    const auto add = [&members](const std::string& token, std::int64_t id) {
        if (!members.empty()) members += ",";
        members += JsonValue::string(token).dump() + ":" + std::to_string(id);
    };
    // The counter is wider than a byte because a std::uint8_t would wrap before reaching 256 and
    // the loop would not end.
    for (unsigned byte = 0; byte < 256; ++byte) add(ByteLevelBPE::byteCharacter(std::uint8_t(byte)), byte);
    // The position in the list fixes the id: the first merged symbol gets 256, the second 257.
    for (std::size_t i = 0; i < merged.size(); ++i) add(merged[i], std::int64_t(256 + i));
    for (const auto& [token, id] : extra) add(token, id);
    return members;
}

std::string byteSpelling(std::string_view text) {
    std::string spelling;
    for (unsigned char byte : text) spelling += ByteLevelBPE::byteCharacter(byte);
    return spelling;
}

std::vector<TokenIds> oracleEncodings(const std::string& mode, const std::vector<std::filesystem::path>& files,
                                      const std::vector<std::string>& texts) {
    using platform::JsonValue;
    std::vector<std::string> argv{testsupport::systemPython(),
                                  (testsupport::sourceDirectory() / "tests/sonavel/tts/shared/byte_level_bpe.py").string(), mode};
    for (const auto& file : files) argv.push_back(file.string());
    JsonValue::Array input;
    for (const auto& text : texts) input.push_back(JsonValue::string(text));
    const auto result = testsupport::runCommand(argv, JsonValue::array(input).dump());
    EXPECT_EQ(result.status, 0) << result.error;
    std::vector<TokenIds> encodings;
    // After a failed run the output is not parsed; the caller gets an empty list.
    if (result.status != 0) return encodings;
    const JsonValue output = JsonValue::parse(result.output);
    for (const JsonValue& ids : output.asArray()) {
        TokenIds list;
        for (const JsonValue& id : ids.asArray()) list.push_back(static_cast<std::int32_t>(id.asInt64()));
        encodings.push_back(std::move(list));
    }
    return encodings;
}

}  // namespace sonavel::bpe_oracle
