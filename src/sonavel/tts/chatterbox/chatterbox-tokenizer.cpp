/*
 * Turns text into token ids with the vocabulary, merges and added tokens of a tokenizer JSON file.
 * The constructor builds the lookups; encode normalizes the text, puts the language tag in front,
 * cuts out added tokens and sends the remaining pieces through bpe. Stored keys and looked-up text
 * both pass through canonicalKey, and a lookup that skipped it could miss. puncNorm is a separate
 * clean-up that encode does not call, and validate checks the ids against the size of an embedding
 * table.
 */
#include "sonavel/tts/chatterbox/chatterbox-tokenizer.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/unicode/regular-expression.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/rank-merge.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;

// Keys compare under canonical equivalence; ASCII is its own normal form.
std::string canonicalKey(std::string_view text) {
    // Other text needs the normal form because encode decomposes its input: e followed by U+0301
    // must still find a key written as U+00E9.
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::string(text);
    return platform::normalizedNfc(text);
}

// 12.0 counts as id 12, while 12.5 gives nothing, so that callers can raise their own error with
// context.
std::optional<std::int64_t> integerId(const JsonValue& value) {
    if (value.kind() == JsonValue::Kind::integer) return value.asInt64();
    if (value.kind() != JsonValue::Kind::number) return std::nullopt;
    try {
        return value.asInt64();  // whole-valued numbers in range
    } catch (const platform::JsonError&) {
        return std::nullopt;
    }
}

// Makes one pass and does not search the inserted text again: replacing " ," in "a  ," leaves "a
// ,". An empty from would never advance, so it must not be passed.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    std::string result;
    std::size_t start = 0;
    for (std::size_t found; (found = text.find(from, start)) != std::string::npos; start = found + from.size())
        result.append(text, start, found - start).append(to);
    result.append(text, start);
    return result;
}

std::string collapsingWhiteSpace(std::string_view text) {
    std::string result;
    std::string piece;
    const auto flush = [&] {
        if (piece.empty()) return;
        // The space is written only before a further piece, so white space at either end vanishes:
        // "  a \n b " becomes "a b".
        if (!result.empty()) result += ' ';
        result += piece;
        piece.clear();
    };
    for (const std::string_view scalar : platform::scalarSlices(text)) {
        const std::u32string decoded = platform::toScalars(scalar);
        if (decoded.size() == 1 && platform::isWhiteSpace(decoded[0])) {
            flush();
        } else {
            piece += scalar;
        }
    }
    flush();
    return result;
}

constexpr std::array<std::string_view, 10> sentenceEnders{".", "!", "?", "-", ",", "\u3001", "\uFF0C", "\u3002", "\uFF1F", "\uFF01"};

}  // namespace

ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonFile) {
    const JsonValue root = JsonValue::parse(platform::readFileContents(tokenizerJsonFile));
    const JsonValue* model = root.kind() == JsonValue::Kind::object ? root.find("model") : nullptr;
    const JsonValue* vocab = model != nullptr && model->kind() == JsonValue::Kind::object ? model->find("vocab") : nullptr;
    if (vocab == nullptr || vocab->kind() != JsonValue::Kind::object)
        throw ChatterboxError::malformedAsset("tokenizer json missing model.vocab");

    for (const auto& [token, value] : vocab->asObject()) {
        const auto id = integerId(value);
        if (!id) throw ChatterboxError::malformedAsset(fmt::format("tokenizer json: non-integer id for vocab entry '{}'", token));
        // Two spellings with the same canonical form share one key here and the later id wins;
        // vocabEntries_ keeps both so that validate sees each id.
        vocab_.insert_or_assign(canonicalKey(token), *id);
        vocabEntries_.emplace_back(token, *id);
    }

    // A list with any non-object element is ignored as a whole, but an object without string
    // content or an integer id is an error.
    const JsonValue* added = root.find("added_tokens");
    if (added != nullptr && added->kind() == JsonValue::Kind::array &&
        std::ranges::all_of(added->asArray(), [](const JsonValue& e) { return e.kind() == JsonValue::Kind::object; })) {
        for (const JsonValue& element : added->asArray()) {
            const JsonValue* content = element.find("content");
            const JsonValue* id = element.find("id");
            const auto number = id != nullptr ? integerId(*id) : std::nullopt;
            if (content == nullptr || content->kind() != JsonValue::Kind::string || !number)
                throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
            addedTokens_.push_back({content->asString(), *number});
        }
        // Longest first, so the first match in splitAddedTokens is the longest one. Length is
        // counted in grapheme clusters, the unit that function steps by.
        std::ranges::stable_sort(addedTokens_, std::greater{},
                                 [](const AddedToken& token) { return platform::graphemeClusters(token.content).size(); });
        // Built after the sort, so one index serves all three vectors.
        for (const auto& token : addedTokens_) {
            addedKeys_.push_back(canonicalKey(token.content));
            addedLengths_.push_back(platform::graphemeClusters(token.content).size());
        }
    }

    if (const JsonValue* merges = model->find("merges"); merges != nullptr && merges->kind() == JsonValue::Kind::array) {
        const auto& list = merges->asArray();
        // The position in the list is the rank. Entries of another form are skipped but still use
        // up their position.
        for (std::size_t rank = 0; rank < list.size(); ++rank) {
            const JsonValue& merge = list[rank];
            if (merge.kind() == JsonValue::Kind::string) {
                mergeRank_.insert_or_assign(canonicalKey(merge.asString()), rank);
            } else if (merge.kind() == JsonValue::Kind::array && merge.asArray().size() == 2 &&
                       merge.asArray()[0].kind() == JsonValue::Kind::string && merge.asArray()[1].kind() == JsonValue::Kind::string) {
                // Joined with one space to give the same key as the string form "a b".
                mergeRank_.insert_or_assign(canonicalKey(merge.asArray()[0].asString() + " " + merge.asArray()[1].asString()), rank);
            }
        }
    }

    // Without an [UNK] entry unkId_ keeps its initial value, which validate range-checks as well.
    if (const auto unk = vocab_.find("[UNK]"); unk != vocab_.end()) unkId_ = unk->second;
    // Matches runs of word characters or runs of other non-space characters, so "don't" gives
    // three pieces and remaining white space yields no ids.
    splitRegex_ = std::make_unique<platform::RegularExpression>(R"([\w]+|[^\w\s]+)");
}

// Defaulted here, where RegularExpression is a complete type, as destroying the splitRegex_
// pointer requires.
ChatterboxTokenizer::~ChatterboxTokenizer() = default;
ChatterboxTokenizer::ChatterboxTokenizer(ChatterboxTokenizer&&) noexcept = default;
ChatterboxTokenizer& ChatterboxTokenizer::operator=(ChatterboxTokenizer&&) noexcept = default;

std::vector<std::int64_t> ChatterboxTokenizer::encode(std::string_view text, std::string_view languageId) const {
    const std::string decomposed = platform::normalizedNfkd(platform::lowercased(text));
    // [SPACE] goes in after lowercasing, so it keeps the upper case its added token is matched by:
    // "Hi you" with "EN" becomes "[en]hi[SPACE]you". A tag that is no added token is not refused
    // here; it is split and encoded like ordinary text.
    const std::string tagged = replacingAll("[" + platform::lowercased(languageId) + "]" + decomposed, " ", "[SPACE]");
    std::vector<std::int64_t> ids;
    for (const Segment& segment : splitAddedTokens(tagged)) {
        if (const auto* added = std::get_if<AddedSegment>(&segment)) {
            ids.push_back(added->id);
            continue;
        }
        for (const auto& match : splitRegex_->allMatches(std::get<std::string>(segment))) {
            const auto pieceIds = bpe(match.text());
            ids.insert(ids.end(), pieceIds.begin(), pieceIds.end());
        }
    }
    return ids;
}

std::vector<ChatterboxTokenizer::Segment> ChatterboxTokenizer::splitAddedTokens(std::string_view text) const {
    const std::vector<std::string_view> characters = platform::graphemeClusters(text);
    std::vector<Segment> segments;
    std::string pending;
    for (std::size_t at = 0; at < characters.size();) {
        std::optional<std::size_t> matched;
        // A match is tried only at "[", so an added token that starts otherwise stays ordinary
        // text.
        if (characters[at] == "[" && !addedTokens_.empty()) {
            for (std::size_t k = 0; k < addedTokens_.size() && !matched; ++k) {
                const std::size_t length = addedLengths_[k];
                // A zero length would match without moving forward and index before the current
                // cluster.
                if (length == 0 || characters.size() - at < length) continue;
                // The clusters are adjacent views into text, so one view can span from the first
                // one's start to the last one's end.
                const char* first = characters[at].data();
                const char* last = characters[at + length - 1].data() + characters[at + length - 1].size();
                if (canonicalKey(std::string_view(first, static_cast<std::size_t>(last - first))) == addedKeys_[k]) matched = k;
            }
        }
        if (!matched) {
            pending += characters[at];
            ++at;
            continue;
        }
        // Pending text goes out before the added token to keep the segments in text order.
        if (!pending.empty()) segments.emplace_back(std::exchange(pending, {}));
        segments.emplace_back(AddedSegment{addedTokens_[*matched].id});
        at += addedLengths_[*matched];
    }
    if (!pending.empty()) segments.emplace_back(std::move(pending));
    return segments;
}

// Starts from single scalars and lets the merge ranks join them; a pair with no rank returns
// nothing. Each symbol left over gives one id, and an unknown one gives unkId_ rather than being
// dropped.
std::vector<std::int64_t> ChatterboxTokenizer::bpe(std::string_view match) const {
    std::vector<std::string> symbols;
    for (const std::string_view scalar : platform::scalarSlices(match)) symbols.emplace_back(scalar);
    mergeLowestRankPairs(symbols, [this](const std::string& key) -> std::optional<std::size_t> {
        const auto rank = mergeRank_.find(canonicalKey(key));
        if (rank == mergeRank_.end()) return std::nullopt;
        return rank->second;
    });
    std::vector<std::int64_t> ids;
    ids.reserve(symbols.size());
    for (const auto& symbol : symbols) {
        const auto id = vocab_.find(canonicalKey(symbol));
        ids.push_back(id == vocab_.end() ? unkId_ : id->second);
    }
    return ids;
}

void ChatterboxTokenizer::validate(std::int64_t embeddingRows) const {
    // Ids serve as row indexes: with 100 rows, 99 passes and 100 is refused.
    const auto inRange = [&](std::int64_t id) { return id >= 0 && id < embeddingRows; };
    for (const auto& [token, id] : vocabEntries_)
        if (!inRange(id))
            throw ChatterboxError::malformedAsset(fmt::format("tokenizer vocab id {} for '{}' outside 0..<{}", id, token, embeddingRows));
    for (const auto& token : addedTokens_)
        if (!inRange(token.id))
            throw ChatterboxError::malformedAsset(
                fmt::format("tokenizer added-token id {} for '{}' outside 0..<{}", token.id, token.content, embeddingRows));
    if (!inRange(unkId_)) throw ChatterboxError::malformedAsset(fmt::format("tokenizer [UNK] id {} out of range", unkId_));
}

std::string ChatterboxTokenizer::puncNorm(std::string_view text) {
    if (text.empty()) return "You need to add some text for me to talk.";
    std::string result(text);
    const std::vector<std::string_view> characters = platform::graphemeClusters(result);
    if (!characters.empty()) {
        const std::string_view first = characters.front();
        const std::string upper = platform::uppercased(first);
        // Capitalizes a lowercase first character. This runs before white space is collapsed, so "
        // hi" starts with a space and ends as "hi.".
        if (upper != first && platform::lowercased(first) == first) result = upper + result.substr(first.size());
    }
    result = collapsingWhiteSpace(result);
    // Order matters, as each pair works on the previous result. "a : b" becomes "a , b" and then
    // "a, b" through the later " ," pair, while a spaced em dash becomes " - " too late for the "
    // - " pair and stays.
    constexpr std::pair<std::string_view, std::string_view> replacements[] = {
        {"...", ", "},         {"\u2026", ", "},      {":", ","},   {" - ", ", "}, {";", ", "},  {"\u2014", "-"},
        {"\u2013", "-"},       {" ,", ","},           {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"}, {"\u2019", "'"},
    };
    for (const auto& [from, to] : replacements) result = replacingAll(std::move(result), from, to);
    while (!result.empty() && result.back() == ' ') result.pop_back();
    // Text of white space alone ends up here, since it passed the empty check at the top.
    if (result.empty()) return ".";
    // Split again because result has changed since the first split. "Wait:" now ends in a comma,
    // which counts as an ender, so no full stop is added.
    const std::vector<std::string_view> last = platform::graphemeClusters(result);
    if (std::ranges::find(sentenceEnders, last.back()) == sentenceEnders.end()) result += '.';
    return result;
}

}  // namespace sonavel
