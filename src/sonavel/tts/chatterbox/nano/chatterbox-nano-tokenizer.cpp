/*
 * Turns text into token ids and, separately, tidies raw user text for speech. The constructor
 * loads the vocabulary, the merge ranks and the added tokens, bringing keys to one composed form,
 * and the const methods then read that state without changing it. encode() cuts the text at added
 * tokens, splits the stretches between them with a regular expression, and merges each piece's
 * bytes into symbols that it looks up in the vocabulary. puncNorm() uses no loaded state and
 * encode() does not call it, so a caller who wants tidied text runs it first.
 */
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-tokenizer.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/unicode/regular-expression.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;

// The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and pass
// as below 0x80. ASCII text is already in NFC, which lets composed() skip the normaliser.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Dictionary keys compare by canonical equivalence; composing them once makes that a plain lookup.
std::string composed(std::string_view text) { return isAscii(text) ? std::string(text) : platform::normalizedNfc(text); }

// The range is tested before narrowing, so 2147483648 gives nullopt instead of wrapping to a
// negative id. A number stored as another JSON kind is refused too.
std::optional<std::int32_t> int32Of(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::integer) return std::nullopt;
    const std::int64_t number = value.asInt64();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(number);
}

// A file holding one object of token text to integer id, its members in file order.
std::vector<std::pair<std::string, std::int32_t>> readIdTable(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    const JsonValue root = JsonValue::parse(platform::readFileContents(file));
    if (root.kind() != JsonValue::Kind::object) throw ChatterboxError::malformedAsset(name + ": not an object");
    std::vector<std::pair<std::string, std::int32_t>> table;
    table.reserve(root.asObject().size());
    for (const auto& [token, value] : root.asObject()) {
        const auto id = int32Of(value);
        if (!id) throw ChatterboxError::malformedAsset(fmt::format("{}: non-integer id for '{}'", name, token));
        table.emplace_back(token, *id);
    }
    return table;
}

// A line's rank is its place among the lines kept: for "#v", "a b", "" and "c d" the ranks are "a
// b" 0 and "c d" 1. A pair listed twice keeps its later rank, and the earlier number stays unused.
ByteLevelBPE::MergeRanks readMerges(const std::filesystem::path& file) {
    const std::string text = platform::readFileContents(file);
    if (!platform::isValidUtf8(text)) throw platform::FileReadError(file, EILSEQ, "not UTF-8 text");
    ByteLevelBPE::MergeRanks ranks;
    std::size_t rank = 0;
    std::size_t start = 0;
    // With <= the loop also runs once at the very end, where a file closing with a newline yields
    // an empty line that is skipped. The step to end + 1 then passes size() and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (!line.empty() && !line.starts_with('#')) ranks.insert_or_assign(composed(line), rank++);
        start = end + 1;
    }
    return ranks;
}

// Splits first and composes each character afterwards, the same order splitAddedTokens() uses on
// the text, so the two lists can be compared element by element.
std::vector<std::string> composedCharacters(std::string_view text) {
    std::vector<std::string> characters;
    for (std::string_view character : platform::graphemeClusters(text)) characters.push_back(composed(character));
    return characters;
}

// Comma and hyphen count as well, so puncNorm() leaves "Well," without a full stop.
bool isSentenceEnder(std::string_view character) {
    return character == "." || character == "!" || character == "?" || character == "-" || character == ",";
}

// Searches the original text and builds the result apart, so inserted text is not searched again.
// The searched string must not be empty, since the position would then never advance.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::string result;
    result.reserve(text.size());
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        result.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    result.append(text, start);
    text = std::move(result);
}

}  // namespace

// Alternatives are tried from left to right. A word takes one leading space with it, and \s+(?!\S)
// leaves the last space of a run for the word after it: "a  b" with two spaces gives "a", " " and
// " b".
const std::string& ChatterboxNanoTokenizer::splitPattern() {
    static const std::string pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
    return pattern;
}

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
                                                 const std::filesystem::path& addedTokensURL) {
    const auto vocabulary = readIdTable(vocabURL);
    vocab_.reserve(vocabulary.size());
    // Two keys that compose to the same text share one entry, and the one later in the file wins.
    for (const auto& [token, id] : vocabulary) vocab_.insert_or_assign(composed(token), id);
    mergeRank_ = readMerges(mergesURL);
    for (auto& [content, id] : readIdTable(addedTokensURL)) addedTokens_.push_back({std::move(content), id});
    // Longest first lets the scan in splitAddedTokens() stop at its first hit and still have the
    // longest match. The sort is stable, so tokens of equal length stay in file order.
    std::stable_sort(addedTokens_.begin(), addedTokens_.end(), [](const AddedToken& a, const AddedToken& b) {
        return platform::graphemeClusters(a.content).size() > platform::graphemeClusters(b.content).size();
    });
    // Built after the sort because addedCharacters_[t] must describe addedTokens_[t]; reordering
    // one list alone would pair characters with the wrong id.
    for (const auto& token : addedTokens_) addedCharacters_.push_back(composedCharacters(token.content));
    splitRegex_ = std::make_unique<platform::RegularExpression>(splitPattern());
}

// Defined here and not in the header, where RegularExpression is only declared: destroying the
// unique_ptr needs the complete type. The move operations below are defaulted here for the same
// reason.
ChatterboxNanoTokenizer::~ChatterboxNanoTokenizer() = default;
ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(ChatterboxNanoTokenizer&&) noexcept = default;
ChatterboxNanoTokenizer& ChatterboxNanoTokenizer::operator=(ChatterboxNanoTokenizer&&) noexcept = default;

// Walks the text one grapheme cluster at a time and tries the added tokens at each position. With
// the added token "[x]", the text "hi[x]yo" matches at position 2, jumps to 5 and gives "hi", the
// token's id and "yo". Since whole clusters are compared, a token does not match when its last
// letter carries a further combining mark in the text.
std::vector<ChatterboxNanoTokenizer::Segment> ChatterboxNanoTokenizer::splitAddedTokens(std::string_view text) const {
    std::vector<Segment> segments;
    if (addedTokens_.empty()) {
        if (!text.empty()) segments.push_back({.text = std::string(text)});
        return segments;
    }
    const auto characters = platform::graphemeClusters(text);
    std::vector<std::string> composedText;
    composedText.reserve(characters.size());
    for (std::string_view character : characters) composedText.push_back(composed(character));

    std::string pending;
    std::size_t position = 0;
    while (position < characters.size()) {
        const AddedToken* match = nullptr;
        std::size_t matchLength = 0;
        for (std::size_t t = 0; t < addedTokens_.size() && !match; ++t) {
            const auto& tokenCharacters = addedCharacters_[t];
            const std::size_t k = tokenCharacters.size();
            // An empty token would match everywhere without moving position, and the length test
            // keeps std::equal inside composedText.
            if (k == 0 || position + k > characters.size()) continue;
            if (std::equal(tokenCharacters.begin(), tokenCharacters.end(), composedText.begin() + std::ptrdiff_t(position))) {
                match = &addedTokens_[t];
                matchLength = k;
            }
        }
        if (!match) {
            // Plain text keeps its original spelling; the composed copy serves the comparison
            // alone.
            pending += characters[position++];
            continue;
        }
        // The text gathered so far has to go out before the token, or the ids would leave encode()
        // in the wrong order.
        if (!pending.empty()) segments.push_back({.text = std::exchange(pending, {})});
        segments.push_back({.isAdded = true, .id = match->id, .text = {}});
        position += matchLength;
    }
    if (!pending.empty()) segments.push_back({.text = std::move(pending)});
    return segments;
}

std::vector<std::int32_t> ChatterboxNanoTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids;
    for (const Segment& segment : splitAddedTokens(text)) {
        if (segment.isAdded) {
            ids.push_back(segment.id);
            continue;
        }
        // Each segment is matched and merged by itself, so no merge reaches across an added token
        // or across two pieces.
        for (const auto& piece : splitRegex_->allMatches(segment.text)) {
            const auto symbols = ByteLevelBPE::merge(ByteLevelBPE::byteSymbols(piece.text()), mergeRank_,
                                                     ByteLevelBPE::Join::chosenOccurrence);
            for (const auto& symbol : symbols) {
                if (const auto id = vocab_.find(symbol); id != vocab_.end()) ids.push_back(id->second);
            }
        }
    }
    return ids;
}

// Valid ids run from 0 to embeddingRows - 1, so with 100 rows id 99 passes and id 100 throws. The
// vocabulary is an unordered map, so which of several bad ids is reported does not follow file
// order.
void ChatterboxNanoTokenizer::validate(std::int64_t embeddingRows) const {
    for (const auto& [token, id] : vocab_) {
        if (id < 0 || id >= embeddingRows)
            throw ChatterboxError::malformedAsset(fmt::format("vocab id {} for '{}' outside 0..<{}", id, token, embeddingRows));
    }
    for (const auto& token : addedTokens_) {
        if (token.id < 0 || token.id >= embeddingRows)
            throw ChatterboxError::malformedAsset(
                fmt::format("added-token id {} for '{}' outside 0..<{}", token.id, token.content, embeddingRows));
    }
}

std::string ChatterboxNanoTokenizer::puncNorm(std::string_view input) {
    if (input.empty()) return "You need to add some text for me to talk.";
    std::string text(input);

    const auto characters = platform::graphemeClusters(text);
    const std::string first(characters.front());
    const std::string upper = platform::uppercased(first);
    // Changes the first character only if it is lower case and has a capital: "hello" becomes
    // "Hello", while "5 cats" stays. The capital may take a different number of bytes, so the rest
    // is cut by the length of first. The views in characters no longer fit text after this
    // assignment.
    if (upper != first && platform::lowercased(first) == first) text = upper + text.substr(first.size());

    std::string collapsed;
    std::string word;
    const auto flushWord = [&] {
        if (word.empty()) return;
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += word;
        word.clear();
    };
    // Words are joined by one space, and white space at either end disappears because flushWord()
    // ignores an empty word. Input of white space alone leaves text empty, and it is returned
    // empty.
    for (std::string_view scalar : platform::scalarSlices(text)) {
        const std::u32string decoded = platform::toScalars(scalar);
        if (decoded.size() == 1 && platform::isWhiteSpace(decoded.front())) {
            flushWord();
        } else {
            word += scalar;
        }
    }
    flushWord();
    text = std::move(collapsed);

    // The order counts: the ellipsis and colon entries can create a comma after a space, which the
    // later " ," entry closes up. "So : then" becomes "So , then" and after that "So, then".
    static constexpr std::pair<std::string_view, std::string_view> replacements[] = {
        {"\u2026", ", "}, {":", ","}, {"\u2014", "-"}, {"\u2013", "-"}, {" ,", ","},
        {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"}, {"\u2019", "'"},
    };
    for (const auto& [from, to] : replacements) replaceAll(text, from, to);

    while (text.ends_with(' ')) text.pop_back();
    // Trailing spaces must be gone first, because an ellipsis at the end leaves one: "So…" turns
    // into "So, ", is trimmed to "So," and needs no full stop, whereas "Hi" becomes "Hi.".
    if (!text.empty() && !isSentenceEnder(platform::graphemeClusters(text).back())) text += '.';
    return text;
}

}  // namespace sonavel
