/*
 * Loads a byte-level BPE vocabulary from JSON and turns text into ids and back. fromJson fills the
 * maps, merge ranks, added tokens and split pattern that the other methods read. encode cuts the
 * text at added tokens and hands the stretches between them to encodeOrdinary, which splits them
 * by the pattern, maps bytes to characters and takes ids from the cache, the vocabulary or bpe.
 * decode goes back through idToToken_ and charToByte_, so both directions depend on the same byte
 * alphabet.
 */
#include "sonavel/shared/byte-level-bpe-tokenizer.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/unicode/regular-expression.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;

// An integer that fits 32 bits, or none.
std::optional<std::int32_t> int32Of(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::integer) return std::nullopt;
    const std::int64_t number = value.asInt64();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return std::int32_t(number);
}

// Leaves out 0 to 32, 127 to 160 and 173, the 68 bytes that characterOfByte replaces. Moving a
// bound would shift the replacements after it, and vocabulary entries would no longer match.
bool printableByte(unsigned byte) { return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174; }

}  // namespace

namespace ByteLevelBPE {

const std::string& byteCharacter(std::uint8_t byte) {
    // Built on the first call and kept until the program ends, so the returned references stay
    // valid and the counting in characterOfByte is not repeated for each byte of text.
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> characters;
        for (unsigned b = 0; b < 256; ++b) platform::appendUtf8(characters[b], ByteLevelBPETokenizer::characterOfByte(std::uint8_t(b)));
        return characters;
    }();
    return table[byte];
}

std::vector<std::string> byteSymbols(std::string_view piece) {
    std::vector<std::string> symbols;
    symbols.reserve(piece.size());
    for (unsigned char byte : piece) symbols.push_back(byteCharacter(byte));
    return symbols;
}

// Every pass scans all adjacent pairs afresh, since a joined symbol can form a ranked pair with
// its new neighbour. With "b c" at rank 0 and "a bc" at rank 1, the symbols a, b, c become a, bc
// and then abc.
std::vector<std::string> merge(std::vector<std::string> symbols, const MergeRanks& ranks, Join join) {
    std::string key;
    while (symbols.size() >= 2) {
        std::size_t bestRank = std::numeric_limits<std::size_t>::max();
        std::size_t bestAt = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            // The space separates the halves without ambiguity for byte-mapped symbols, because a
            // space byte is mapped to U+0120 and never appears as itself.
            key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
            const auto rank = ranks.find(key);
            // Strictly less, so the leftmost of several equal pairs is kept.
            if (rank != ranks.end() && rank->second < bestRank) {
                bestRank = rank->second;
                bestAt = i;
            }
        }
        // Still the starting value, so no adjacent pair has a rank and the merging is finished.
        if (bestRank == std::numeric_limits<std::size_t>::max()) break;
        if (join == Join::chosenOccurrence) {
            symbols[bestAt] += symbols[bestAt + 1];
            symbols.erase(symbols.begin() + std::ptrdiff_t(bestAt) + 1);
            continue;
        }
        const std::string left = symbols[bestAt], right = symbols[bestAt + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            // Stepping over the right half keeps occurrences from overlapping: for the pair "a a",
            // the symbols a, a, a become aa, a.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                ++i;
            } else {
                merged.push_back(std::move(symbols[i]));
            }
        }
        symbols = std::move(merged);
    }
    return symbols;
}

}  // namespace ByteLevelBPE

// The base is initialised before file_, so the file name is read before the path is moved from.
NotABPETokenizerError::NotABPETokenizerError(std::filesystem::path file)
    : std::runtime_error(file.filename().string() + " is not a BPE tokenizer.json"), file_(std::move(file)) {}

const std::string& ByteLevelBPETokenizer::defaultPattern() {
    // The order of the alternatives matters, as the first that matches wins. Digits go in runs of
    // up to three, so 12345 gives 123 and 45. The lookahead leaves the last space to the next
    // word: "a", two spaces and "b" split into "a", " " and " b".
    static const std::string pattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    return pattern;
}

// A replaced byte gets U+0100 plus the number of replaced bytes below it. Byte 173 has 67 below it
// (0 to 32 and 127 to 160), so it becomes U+0143.
char32_t ByteLevelBPETokenizer::characterOfByte(std::uint8_t byte) {
    if (printableByte(byte)) return byte;
    char32_t next = 0x100;
    for (unsigned b = 0; b < byte; ++b) {
        if (!printableByte(b)) ++next;
    }
    return next;
}

// These are defaulted here and not in the header, where RegularExpression is only declared:
// destroying the unique_ptr that holds it needs the complete type.
ByteLevelBPETokenizer::ByteLevelBPETokenizer() = default;
ByteLevelBPETokenizer::~ByteLevelBPETokenizer() = default;
ByteLevelBPETokenizer::ByteLevelBPETokenizer(ByteLevelBPETokenizer&&) noexcept = default;
ByteLevelBPETokenizer& ByteLevelBPETokenizer::operator=(ByteLevelBPETokenizer&&) noexcept = default;

ByteLevelBPETokenizer ByteLevelBPETokenizer::fromFile(const std::filesystem::path& file) {
    return fromJson(platform::readFileContents(file), file);
}

ByteLevelBPETokenizer ByteLevelBPETokenizer::fromJson(std::string_view json, const std::filesystem::path& file) {
    const JsonValue root = JsonValue::parse(json);
    const JsonValue* model = root.kind() == JsonValue::Kind::object ? root.find("model") : nullptr;
    const JsonValue* vocab = model && model->kind() == JsonValue::Kind::object ? model->find("vocab") : nullptr;
    if (!vocab || vocab->kind() != JsonValue::Kind::object) throw NotABPETokenizerError(file);
    // One id that does not fit rejects the whole file before any map is filled, which lets the
    // loop below dereference int32Of unchecked. Malformed merges and added tokens are skipped
    // instead.
    for (const auto& [token, id] : vocab->asObject()) {
        if (!int32Of(id)) throw NotABPETokenizerError(file);
    }

    ByteLevelBPETokenizer tokenizer;
    tokenizer.vocab_.reserve(vocab->asObject().size() + 200);
    tokenizer.idToToken_.reserve(vocab->asObject().size() + 200);
    for (const auto& [token, id] : vocab->asObject()) {
        tokenizer.vocab_[token] = *int32Of(id);
        // If two tokens share an id, both still encode to it, but decoding gives the one visited
        // later.
        tokenizer.idToToken_[*int32Of(id)] = token;
    }

    if (const JsonValue* merges = model->find("merges"); merges && merges->kind() == JsonValue::Kind::array) {
        const auto& list = merges->asArray();
        // The first entry settles whether merges are read as pairs or as strings; entries of the
        // other form are passed over.
        const bool pairs = !list.empty() && list.front().kind() == JsonValue::Kind::array;
        const bool strings = !list.empty() && list.front().kind() == JsonValue::Kind::string;
        // The cap limits only the memory set aside up front; a longer list is still read to its
        // end.
        tokenizer.ranks_.reserve(std::min<std::size_t>(list.size(), 300000));
        for (std::size_t rank = 0; rank < list.size(); ++rank) {
            const JsonValue& entry = list[rank];
            if (pairs && entry.kind() == JsonValue::Kind::array) {
                const auto& pair = entry.asArray();
                if (pair.size() != 2 || pair[0].kind() != JsonValue::Kind::string ||
                    pair[1].kind() != JsonValue::Kind::string) {
                    continue;
                }
                // The rank is the position in the list, so skipped entries leave gaps without
                // changing the order. emplace keeps the first, lower rank when a merge is
                // repeated.
                tokenizer.ranks_.emplace(pair[0].asString() + " " + pair[1].asString(), rank);
            } else if (strings && entry.kind() == JsonValue::Kind::string) {
                tokenizer.ranks_.emplace(entry.asString(), rank);
            }
        }
    }

    if (const JsonValue* added = root.find("added_tokens"); added && added->kind() == JsonValue::Kind::array) {
        for (const JsonValue& token : added->asArray()) {
            if (token.kind() != JsonValue::Kind::object) continue;
            const JsonValue* content = token.find("content");
            const JsonValue* id = token.find("id");
            if (!content || content->kind() != JsonValue::Kind::string || !id || !int32Of(*id)) continue;
            const std::int32_t value = *int32Of(*id);
            tokenizer.added_.push_back({content->asString(), value});
            // Runs after the vocabulary is loaded, so an added token replaces an entry with the
            // same text or the same id.
            tokenizer.vocab_[content->asString()] = value;
            tokenizer.idToToken_[value] = content->asString();
            tokenizer.addedIds_.insert(value);
            const JsonValue* special = token.find("special");
            if (special && special->kind() == JsonValue::Kind::boolean && special->asBool()) {
                tokenizer.specialIds_.insert(value);
            }
        }
        // encode relies on this order to prefer the longest token at a position. Length is counted
        // in characters, and equal lengths keep the file's order.
        std::stable_sort(tokenizer.added_.begin(), tokenizer.added_.end(), [](const AddedToken& a, const AddedToken& b) {
            return platform::scalarCount(a.content) > platform::scalarCount(b.content);
        });
    }

    std::string pattern = defaultPattern();
    if (const JsonValue* pre = root.find("pre_tokenizer"); pre && pre->kind() == JsonValue::Kind::object) {
        const JsonValue* list = pre->find("pretokenizers");
        if (list && list->kind() == JsonValue::Kind::array) {
            for (const JsonValue& step : list->asArray()) {
                if (step.kind() != JsonValue::Kind::object) continue;
                const JsonValue* type = step.find("type");
                const JsonValue* split = step.find("pattern");
                if (!type || type->kind() != JsonValue::Kind::string || type->asString() != "Split") continue;
                if (!split || split->kind() != JsonValue::Kind::object) continue;
                const JsonValue* regex = split->find("Regex");
                // No break follows, so the last Split step with a Regex string decides the
                // pattern; without one the default stays.
                if (regex && regex->kind() == JsonValue::Kind::string) pattern = regex->asString();
            }
        }
    }
    tokenizer.regex_ = std::make_unique<platform::RegularExpression>(pattern);

    // The inverse of characterOfByte, which gives each byte a different character, so all 256
    // entries survive.
    for (unsigned byte = 0; byte < 256; ++byte) tokenizer.charToByte_[characterOfByte(std::uint8_t(byte))] = std::uint8_t(byte);
    if (const JsonValue* ignore = model->find("ignore_merges"); ignore && ignore->kind() == JsonValue::Kind::boolean) {
        tokenizer.ignoreMerges_ = ignore->asBool();
    }
    return tokenizer;
}

std::vector<std::int32_t> ByteLevelBPETokenizer::encode(std::string_view text) {
    std::vector<std::int32_t> ids;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t earliest = std::string_view::npos;
        const AddedToken* found = nullptr;
        for (const AddedToken& token : added_) {
            // An empty token would be found at position 0 and remove nothing from the rest, so the
            // loop would never end.
            if (token.content.empty()) continue;
            const std::size_t at = rest.find(token.content);
            // A token that is absent gives npos, which is never less than earliest. On a tie the
            // token tried first stays, which is the longer one: with "<ab" and "<a", the text
            // "x<abc" is cut into x, "<ab" and c.
            if (at < earliest) {
                earliest = at;
                found = &token;
            }
        }
        if (!found) {
            encodeOrdinary(rest, ids);
            break;
        }
        if (earliest > 0) encodeOrdinary(rest.substr(0, earliest), ids);
        ids.push_back(found->id);
        rest.remove_prefix(earliest + found->content.size());
    }
    return ids;
}

void ByteLevelBPETokenizer::encodeOrdinary(std::string_view text, std::vector<std::int32_t>& ids) {
    for (const auto& match : regex_->allMatches(text)) {
        const std::string piece(match.text());
        if (piece.empty()) continue;
        // The key is the raw piece, so a hit skips the byte mapping as well as the merging.
        if (auto cached = cache_.find(piece); cached != cache_.end()) {
            ids.insert(ids.end(), cached->second.begin(), cached->second.end());
            continue;
        }
        std::string mapped;
        for (unsigned char byte : piece) mapped += ByteLevelBPE::byteCharacter(byte);
        std::vector<std::int32_t> pieceIds;
        // With ignoreMerges_ set, a piece that is itself a vocabulary entry takes that id at once;
        // otherwise the merges decide, even if the whole piece has an id.
        if (auto whole = vocab_.find(mapped); ignoreMerges_ && whole != vocab_.end()) {
            pieceIds = {whole->second};
        } else {
            pieceIds = bpe(mapped);
        }
        ids.insert(ids.end(), pieceIds.begin(), pieceIds.end());
        // Must follow the insert above, since it moves pieceIds away. Nothing is evicted: once the
        // cache is full, new pieces are worked out each time they occur.
        if (cache_.size() < cacheLimit) cache_.emplace(piece, std::move(pieceIds));
    }
}

std::vector<std::int32_t> ByteLevelBPETokenizer::bpe(const std::string& word) const {
    std::vector<std::string> symbols;
    // The word is already mapped, so each character here stands for one byte: "é" is two UTF-8
    // bytes and starts as two symbols.
    for (std::string_view scalar : platform::scalarSlices(word)) symbols.emplace_back(scalar);
    symbols = ByteLevelBPE::merge(std::move(symbols), ranks_, ByteLevelBPE::Join::everyOccurrence);
    std::vector<std::int32_t> ids;
    ids.reserve(symbols.size());
    for (const auto& symbol : symbols) {
        const auto id = vocab_.find(symbol);
        // A symbol missing from the vocabulary becomes id 0, so every symbol yields exactly one
        // id.
        ids.push_back(id == vocab_.end() ? 0 : id->second);
    }
    return ids;
}

std::string ByteLevelBPETokenizer::decode(const std::vector<std::int32_t>& ids, bool skipSpecial) const {
    // Bytes are gathered over all ids before being read as UTF-8, because one character's bytes
    // may be spread over several tokens.
    std::string bytes;
    for (std::int32_t id : ids) {
        if (skipSpecial && specialIds_.contains(id)) continue;
        const auto token = idToToken_.find(id);
        if (token == idToToken_.end()) continue;
        // Added tokens hold plain text, not mapped characters. Sent through charToByte_, a space
        // in one would be lost, as only U+0120 leads back to the space byte.
        if (addedIds_.contains(id)) {
            bytes += token->second;
            continue;
        }
        for (char32_t character : platform::toScalars(token->second)) {
            if (auto byte = charToByte_.find(character); byte != charToByte_.end()) bytes.push_back(char(byte->second));
        }
    }
    std::string text;
    text.reserve(bytes.size());
    for (char32_t scalar : platform::toScalars(bytes)) platform::appendUtf8(text, scalar);
    return text;
}

}  // namespace sonavel
