/*
 * Loads a vocabulary from JSON and joins the pieces of token ids into readable text. Construction
 * fills two tables from the same object: one keyed by the strings as read, one keyed by integer
 * id, and decoding uses only the second. Decoding joins all pieces first, then turns word marks
 * into blanks, then trims.
 */
#include "sonavel/asr/parakeet/streaming/tokenizer.hpp"

#include <stdexcept>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/token-id-map.hpp"

namespace sonavel {

namespace {
// Written as its three UTF-8 bytes, which replacingWordMarks skips together.
constexpr std::string_view wordStartMark = "\xE2\x96\x81";  // U+2581
}

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) { build(platform::readFileContents(vocabPath)); }

Tokenizer Tokenizer::fromJsonText(std::string_view text) {
    Tokenizer tokenizer;
    tokenizer.build(text);
    return tokenizer;
}

void Tokenizer::build(std::string_view text) {
    auto json = platform::JsonValue::parse(text);
    if (json.kind() != platform::JsonValue::Kind::object) {
        throw ASRError::processingFailed("Invalid tokenizer.json format: expected an object of id strings to pieces");
    }
    // Keys met later replace earlier ones, as a repeated key and colliding forms ("7", "+7") do.
    for (const auto& [key, value] : json.asObject()) {
        // Checked for every entry before the id table is built, since the result of readTokenIdMap
        // is dereferenced without a test.
        if (value.kind() != platform::JsonValue::Kind::string) {
            throw ASRError::processingFailed("Invalid tokenizer.json format: the piece of \"" + key + "\" is not a string");
        }
        vocab_[key] = value.asString();
    }
    // Every value is a text by now, so the shared reading of id tables gives the map.
    idToToken_ = std::move(*readTokenIdMap(json));
}

std::string trimSpacesAndTabs(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    // Text of nothing but spaces and tabs, or no text, gives an empty string.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::string replacingWordMarks(std::string_view text) {
    std::string replaced;
    replaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Near the end compare sees fewer than three bytes and simply does not match. Other bytes
        // are copied one by one, which leaves other multi-byte characters intact.
        if (text.compare(i, wordStartMark.size(), wordStartMark) == 0) {
            replaced += ' ';
            i += wordStartMark.size();
        } else {
            replaced += text[i++];
        }
    }
    return replaced;
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const {
    std::string joined;
    for (auto id : ids) {
        if (const auto* found = piece(id)) joined += *found;
    }
    // The blank from the first word's mark is trimmed here: "▁he", "llo", "▁you" becomes " hello
    // you" and then "hello you".
    return trimSpacesAndTabs(replacingWordMarks(joined));
}

// The pointer refers into the tokenizer's own table, so it must not outlive the tokenizer.
const std::string* Tokenizer::piece(std::int64_t id) const {
    auto found = idToToken_.find(id);
    return found == idToToken_.end() ? nullptr : &found->second;
}

std::optional<std::string> Tokenizer::rawToken(std::int64_t id) const {
    if (const auto* found = piece(id)) return *found;
    return std::nullopt;
}

}  // namespace sonavel
