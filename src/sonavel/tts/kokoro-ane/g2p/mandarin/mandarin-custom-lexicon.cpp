/*
 * Builds the user's pronunciation table from a file, a text or ready-made entries and finds the
 * longest word at a position. load hands its bytes to parse, parse splits lines into words and raw
 * tokens, and fromRawEntries turns every token into a checked one before the constructor measures
 * the words. longestMatch trusts that measure, maxKeyCharCount, to bound its search, so code that
 * changes entries directly has to keep the two in step.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-custom-lexicon.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bopomofo-map.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {
namespace {

KokoroAneError failure(std::string_view message) {
    return KokoroAneError::inputProcessingFailed(fmt::format("MandarinCustomLexicon: {}", message));
}

// The symbols of the Mandarin voices' phoneme vocabulary.
const std::set<std::string, std::less<>>& allowedBopomofoCharSet() {
    // Built on first use from the token tables themselves, so a symbol added to either table is
    // accepted here without another change.
    static const std::set<std::string, std::less<>> symbols = [] {
        std::set<std::string, std::less<>> set;
        for (const auto* map : {&MandarinBopomofoMap::initialMap(), &MandarinBopomofoMap::finalMap()}) {
            for (const auto& [key, value] : *map) {
                // A token of several characters adds each one separately, because validateBopomofo
                // looks at one character at a time.
                for (const auto character : platform::graphemeClusters(value)) set.emplace(character);
            }
        }
        for (const char* other : {"1", "2", "3", "4", "5", "R"}) set.emplace(other);
        for (const auto& mark : MandarinBopomofoMap::allowedPunctuation()) set.emplace(mark);
        return set;
    }();
    return symbols;
}

// The first scalar decides for the whole character; an empty view is not white space.
bool isWhiteSpaceCharacter(std::string_view character) {
    const auto scalars = platform::toScalars(character);
    return !scalars.empty() && platform::isWhiteSpace(scalars.front());
}

// Fields at runs of white space; a carriage return and line feed pair is one such character.
std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    std::string current;
    for (const auto character : platform::graphemeClusters(line)) {
        if (isWhiteSpaceCharacter(character)) {
            // A run of white space leaves current empty after its first character, so no empty
            // field is produced.
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has no specified content, so it is emptied before it is filled
            // again.
            current.clear();
        } else {
            current += character;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Lines end at line-feed characters only: a carriage return and line feed pair is a single
// character of its own and does not end one.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (const auto character : platform::graphemeClusters(text)) {
        if (character == "\n") {
            // The byte offset comes from subtracting pointers, which holds only while
            // graphemeClusters yields views into text itself.
            const auto at = static_cast<std::size_t>(character.data() - text.data());
            out.push_back(text.substr(start, at - start));
            start = at + 1;
        }
    }
    // The rest is added even when empty, so "a\n" gives "a" and an empty line, which parse skips.
    out.push_back(text.substr(start));
    return out;
}

void validateBopomofo(std::string_view text, std::string_view word) {
    for (const auto character : platform::graphemeClusters(text)) {
        if (!allowedBopomofoCharSet().contains(character)) {
            throw failure(fmt::format("'{}' bopomofo token contains char '{}' that is not in the v1.1-zh vocab", word, character));
        }
    }
}

MandarinCustomLexicon::Token parseToken(std::string_view token, std::string_view word) {
    if (token.empty()) throw failure(fmt::format("'{}' has an empty token", word));
    if (token.front() == '@') {
        // '@' is a single byte, so dropping one byte leaves the symbols after it whole.
        const auto text = token.substr(1);
        if (text.empty()) throw failure(fmt::format("'{}' has a bare '@' token", word));
        validateBopomofo(text, word);
        return MandarinCustomLexicon::Token::ofBopomofo(std::string(text));
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable) {
        throw failure(fmt::format("'{}' has invalid pinyin token '{}' (expected base+tone-digit, e.g. 'zi4')", word, token));
    }
    // A well-formed syllable may still have no token. Refusing it here reports the word to the
    // user, where PhonemeWriter would only log the syllable and leave it out of the speech.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
        throw failure(fmt::format("'{}' token '{}' parsed but MandarinBopomofoMap can't encode it", word, token));
    }
    return MandarinCustomLexicon::Token::ofSyllable(*syllable);
}

}  // namespace

MandarinCustomLexicon::MandarinCustomLexicon(Entries made) : entries(std::move(made)) {
    for (const auto& [word, tokens] : entries) {
        // Counts user-perceived characters, not bytes: "重庆" counts as 2, although it takes six
        // bytes in UTF-8.
        maxKeyCharCount = std::max(maxKeyCharCount, static_cast<int>(platform::graphemeClusters(word).size()));
    }
}

MandarinCustomLexicon MandarinCustomLexicon::fromRawEntries(const RawEntries& raw) {
    Entries made;
    for (const auto& [word, tokens] : raw) {
        // parse cannot deliver an empty word or a word without tokens, so these two checks matter
        // for entries built in code.
        if (word.empty()) throw failure("empty word");
        if (tokens.empty()) throw failure(fmt::format("'{}' has no tokens", word));
        std::vector<Token> parsed;
        for (const auto& token : tokens) parsed.push_back(parseToken(token, word));
        made.emplace(word, std::move(parsed));
    }
    return MandarinCustomLexicon(std::move(made));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    RawEntries raw;
    int number = 0;
    for (const auto line : lines(text)) {
        // Counted before blank and comment lines are skipped, so a message gives the position
        // among all lines.
        ++number;
        const auto trimmed = platform::trimmedView(line, platform::isSpaceSeparatorOrTab);
        // Tested after trimming, so an indented '#' line is a comment too. A '#' later in a line
        // starts no comment and is read as part of a token.
        if (trimmed.empty() || trimmed.front() == '#') continue;
        auto parts = fields(trimmed);
        if (parts.size() < 2) throw failure(fmt::format("line {} has no tokens: '{}'", number, trimmed));
        std::string word = std::move(parts.front());
        // Without this check emplace would silently keep the first pronunciation. It has to come
        // before word is moved from.
        if (raw.contains(word)) throw failure(fmt::format("duplicate word '{}' on line {}", word, number));
        raw.emplace(std::move(word), std::vector<std::string>(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end())));
    }
    return fromRawEntries(raw);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
    const std::string bytes = platform::readFileContents(file);
    if (!platform::isValidUtf8(bytes)) throw failure(fmt::format("file is not valid UTF-8 at {}", file.string()));
    return parse(bytes);
}

// One shared instance, made on the first call and kept until the program ends, so the reference
// may be held.
const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    Entries combined = entries;
    for (const auto& [word, tokens] : other.entries) combined.insert_or_assign(word, tokens);
    // The constructor measures the combined words again, so the longest length covers both
    // lexicons.
    return MandarinCustomLexicon(std::move(combined));
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(const std::vector<std::string>& chars,
                                                                              std::size_t start) const {
    if (entries.empty() || start >= chars.size()) return std::nullopt;
    // The check above keeps start below the size, so this unsigned subtraction cannot wrap. With
    // five characters left and a longest word of three, lengths 3, 2 and 1 are tried.
    const std::size_t longest = std::min(chars.size() - start, static_cast<std::size_t>(std::max(maxKeyCharCount, 0)));
    for (std::size_t length = longest; length >= 1; --length) {
        std::string word;
        for (std::size_t k = start; k < start + length; ++k) word += chars[k];
        // Longer words come first, so with both "重庆" and "重庆市" in the lexicon the characters 重, 庆,
        // 市 match the second, with length 3.
        if (const auto found = entries.find(word); found != entries.end()) return Match{static_cast<int>(length), found->second};
    }
    return std::nullopt;
}

}  // namespace sonavel
