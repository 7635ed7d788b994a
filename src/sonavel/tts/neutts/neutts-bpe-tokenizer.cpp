/*
 * Builds byte-level BPE tables from a tokenizer JSON file and encodes text with them. The
 * constructor reads vocabulary, merge ranks, added tokens and split pattern in turn and compiles
 * the pattern last; a missing vocabulary or merge list throws, while single entries of the wrong
 * shape are left out. encode then cuts text with the compiled pattern, merges each piece's byte
 * symbols by rank and looks the results up in the vocabulary. It does not consult the added
 * tokens, which callers read through their accessor.
 */
#include "sonavel/tts/neutts/neutts-bpe-tokenizer.hpp"

#include <limits>
#include <optional>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/unicode/regular-expression.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;

// Gives nullopt for a null pointer, a non-integer or a number outside 32 bits, so callers can pass
// the result of a find unchecked.
std::optional<std::int32_t> int32Of(const JsonValue* value) {
    if (!value || value->kind() != JsonValue::Kind::integer) return std::nullopt;
    const std::int64_t number = value->asInt64();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(number);
}

// Null when object is no object, the key is absent or the member has another kind, so a non-null
// result can be read as that kind without a further check.
const JsonValue* objectMember(const JsonValue& object, std::string_view key, JsonValue::Kind kind) {
    const JsonValue* member = object.kind() == JsonValue::Kind::object ? object.find(key) : nullptr;
    return member && member->kind() == kind ? member : nullptr;
}

std::optional<std::string> patternOf(const JsonValue& step) {
    const JsonValue* type = objectMember(step, "type", JsonValue::Kind::string);
    if (!type || type->asString() != "Split") return std::nullopt;
    const JsonValue* pattern = objectMember(step, "pattern", JsonValue::Kind::object);
    const JsonValue* regex = pattern ? objectMember(*pattern, "Regex", JsonValue::Kind::string) : nullptr;
    if (!regex) return std::nullopt;
    return regex->asString();
}

// The pre-tokeniser's own "Split" pattern, else the first of its "pretokenizers" that has one.
std::optional<std::string> extractSplitPattern(const JsonValue& root) {
    const JsonValue* pre = objectMember(root, "pre_tokenizer", JsonValue::Kind::object);
    if (!pre) return std::nullopt;
    if (auto pattern = patternOf(*pre)) return pattern;
    const JsonValue* steps = objectMember(*pre, "pretokenizers", JsonValue::Kind::array);
    if (!steps) return std::nullopt;
    // One step that is no object voids the whole list, even if another step has a pattern; the
    // constructor then falls back to the built-in one.
    for (const JsonValue& step : steps->asArray()) {
        if (step.kind() != JsonValue::Kind::object) return std::nullopt;
    }
    for (const JsonValue& step : steps->asArray()) {
        if (auto pattern = patternOf(step)) return pattern;
    }
    return std::nullopt;
}

}  // namespace

NeuTtsBpeTokenizer::TokenizerError::TokenizerError(std::string detail)
    : detail_(std::move(detail)), description_("Malformed tokenizer.json: " + detail_) {}

NeuTtsBpeTokenizer::TokenizerError NeuTtsBpeTokenizer::TokenizerError::malformedTokenizerJson(std::string detail) {
    return TokenizerError(std::move(detail));
}

const std::string& NeuTtsBpeTokenizer::builtInPattern() {
    // Alternatives are tried in order: contractions, letter runs with at most one other character
    // in front, single digits, then punctuation and white space. "it's 12" is cut into "it", "'s",
    // " ", "1" and "2".
    static const std::string pattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    return pattern;
}

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL) {
    const JsonValue root = JsonValue::parse(platform::readFileContents(tokenizerJsonURL));
    if (root.kind() != JsonValue::Kind::object) throw TokenizerError::malformedTokenizerJson("root is not an object");
    const JsonValue* model = objectMember(root, "model", JsonValue::Kind::object);
    const JsonValue* vocab = model ? objectMember(*model, "vocab", JsonValue::Kind::object) : nullptr;
    if (!vocab) throw TokenizerError::malformedTokenizerJson("missing model.vocab");
    vocab_.reserve(vocab->asObject().size());
    for (const auto& [token, value] : vocab->asObject()) {
        if (const auto id = int32Of(&value)) vocab_.insert_or_assign(token, *id);
    }

    const JsonValue* merges = objectMember(*model, "merges", JsonValue::Kind::array);
    if (!merges) throw TokenizerError::malformedTokenizerJson("missing model.merges");
    const auto& list = merges->asArray();
    mergeRank_.reserve(list.size());
    // The rank is the entry's index, and skipped entries still use theirs up, so the order of the
    // others stays that of the file. A pair listed twice keeps its later rank.
    for (std::size_t rank = 0; rank < list.size(); ++rank) {
        const JsonValue& entry = list[rank];
        if (entry.kind() == JsonValue::Kind::string) {
            mergeRank_.insert_or_assign(entry.asString(), rank);
        } else if (entry.kind() == JsonValue::Kind::array && entry.asArray().size() == 2 &&
                   entry.asArray()[0].kind() == JsonValue::Kind::string && entry.asArray()[1].kind() == JsonValue::Kind::string) {
            // Both spellings give the same key: the string "a b" and the array ["a", "b"] are
            // stored as "a b".
            mergeRank_.insert_or_assign(entry.asArray()[0].asString() + " " + entry.asArray()[1].asString(), rank);
        }
    }

    if (const JsonValue* added = objectMember(root, "added_tokens", JsonValue::Kind::array)) {
        // A single entry that is no object leaves addedTokens_ empty rather than partly filled.
        // The check also means that find below is called on objects only.
        bool allObjects = true;
        for (const JsonValue& token : added->asArray()) allObjects = allObjects && token.kind() == JsonValue::Kind::object;
        if (allObjects) {
            for (const JsonValue& token : added->asArray()) {
                const JsonValue* content = objectMember(token, "content", JsonValue::Kind::string);
                const auto id = int32Of(token.find("id"));
                if (content && id) addedTokens_.insert_or_assign(content->asString(), *id);
            }
        }
    }

    pattern_ = extractSplitPattern(root).value_or(builtInPattern());
    splitRegex_ = std::make_unique<platform::RegularExpression>(pattern_);
}

// Defined here because the header only forward-declares RegularExpression, and destroying the
// unique_ptr needs the complete type.
NeuTtsBpeTokenizer::~NeuTtsBpeTokenizer() = default;
NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(NeuTtsBpeTokenizer&&) noexcept = default;
NeuTtsBpeTokenizer& NeuTtsBpeTokenizer::operator=(NeuTtsBpeTokenizer&&) noexcept = default;

std::vector<std::int32_t> NeuTtsBpeTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids;
    for (const auto& piece : splitRegex_->allMatches(text)) {
        const auto symbols =
            ByteLevelBPE::merge(ByteLevelBPE::byteSymbols(piece.text()), mergeRank_, ByteLevelBPE::Join::chosenOccurrence);
        for (const auto& symbol : symbols) {
            // A merged symbol the vocabulary lacks yields no id and is not split back into smaller
            // ones.
            if (const auto id = vocab_.find(symbol); id != vocab_.end()) ids.push_back(id->second);
        }
    }
    return ids;
}

}  // namespace sonavel
