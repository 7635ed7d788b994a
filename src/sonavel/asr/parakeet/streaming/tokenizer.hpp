#pragma once
// A token table: token ids to their vocabulary pieces, read from a JSON object of decimal
// id strings to pieces, and plain decoding of id sequences to text ("▁" starts a word).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace sonavel {

class Tokenizer {
public:
    // Throws the file's read error, platform::JsonError for text that is not JSON, and
    // ASRError processingFailed when the JSON is not an object of strings to strings.
    explicit Tokenizer(const std::filesystem::path& vocabPath);
    // From the table's text, as the file would hold it; throws as above.
    static Tokenizer fromJsonText(std::string_view text);

    // Pieces in order ("▁" as a space, unknown ids left out), spaces and tabs trimmed.
    std::string decode(std::span<const std::int64_t> ids) const;
    // The piece of one id, or none for an id not in the table.
    const std::string* piece(std::int64_t id) const;
    std::optional<std::string> rawToken(std::int64_t id) const;

    const std::unordered_map<std::int64_t, std::string>& vocabulary() const { return idToToken_; }
    const std::map<std::string, std::string>& vocab() const { return vocab_; }

private:
    Tokenizer() = default;
    void build(std::string_view text);

    std::map<std::string, std::string> vocab_;  // the file's object as read
    std::unordered_map<std::int64_t, std::string> idToToken_;
};

// Trims spaces and tabs, not line breaks, from both ends.
std::string trimSpacesAndTabs(std::string_view text);
// Every word mark "▁" (U+2581) as a blank.
std::string replacingWordMarks(std::string_view text);

}  // namespace sonavel
