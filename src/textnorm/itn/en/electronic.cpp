/*
 * Turns spelled-out addresses into written ones by walking over the words and gluing them
 * together. parse tries an e-mail form first, then a web prefix, then a bare domain, and gives
 * nothing when none of them fits. Text before " at " goes through localPart; text after it, after
 * a prefix or in a bare domain goes through parse_domain_part_with_case. The two walkers differ in
 * how they end: localPart consumes every word, while the domain walker may stop early and keep the
 * remaining words as ordinary text.
 */
#include "textnorm/itn/en/electronic.hpp"

#include "platform/unicode/unicode.hpp"
#include "textnorm/lib/text.hpp"

#include <algorithm>
#include <vector>

namespace textnorm::itn::en::electronic {
namespace {

using Words = std::vector<std::string_view>;

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool allAsciiLetters(std::string_view word) { return !word.empty() && std::all_of(word.begin(), word.end(), isAsciiLetter); }

// Common words that end a domain, so that running text after an address is not glued to it: "alpha
// dot beta and more" gives "alpha.beta and more".
bool isStopWord(std::string_view lowered) {
    static constexpr std::string_view stopWords[] = {
        "or",   "an",   "is",   "in",   "on",   "at",    "to",    "of",    "by",     "as",   "it",  "be",  "do",
        "and",  "the",  "for",  "but",  "not",  "are",   "was",   "has",   "had",    "did",  "may", "can", "with",
        "from", "this", "that", "were", "been", "have",  "does",  "will",  "would",  "could", "might", "shall",
        "should"};
    return std::find(std::begin(stopWords), std::end(stopWords), lowered) != std::end(stopWords);
}

std::optional<char> separatorCharacter(std::string_view lowered) {
    if (lowered == "dot") return '.';
    if (lowered == "dash" || lowered == "hyphen") return '-';
    if (lowered == "slash") return '/';
    if (lowered == "colon") return ':';
    return std::nullopt;
}

// "o" is a letter to the domain reader, a digit to the local part.
std::optional<char> digitWord(std::string_view lowered, bool knowsO) {
    if ((knowsO && lowered == "o") || lowered == "oh" || lowered == "zero") return '0';
    static constexpr std::string_view digits[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
    for (std::size_t i = 0; i < 9; ++i)
        if (lowered == digits[i]) return static_cast<char>('1' + i);
    return std::nullopt;
}

// Joins words without spaces, so "john smith" becomes "johnsmith". The exception is a longer word
// containing a full stop, such as "mr.": it sets pendingSpace, which puts a space before the next
// word unless that word is a separator.
std::string localPart(std::string_view written) {
    Words words = text::splitWhitespace(written);
    std::string out;
    bool pendingSpace = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        std::string lowered = text::lower(word);
        bool keepFlag = false;
        if (auto digit = digitWord(lowered, true)) {
            if (pendingSpace) out += ' ';
            out += *digit;
        } else if (lowered == "dot") {
            // A leading "dot" has nothing before it to join to, so it stays a word, followed by a
            // space.
            if (i == 0) {
                out += word;
                out += ' ';
            } else {
                out += '.';
            }
        } else if (lowered == "dash" || lowered == "hyphen") {
            out += '-';
        } else if (lowered == "underscore") {
            out += '_';
        } else if (platform::scalarCount(word) == 1) {
            if (pendingSpace) out += ' ';
            out += word;
        } else {
            if (pendingSpace) out += ' ';
            out += word;
            pendingSpace = word.find('.') != std::string_view::npos;
            // Without this flag the reset at the end of the loop would drop the space just
            // requested for the next word.
            keepFlag = true;
        }
        if (!keepFlag) pendingSpace = false;
    }
    return out;
}

void appendRest(std::string& out, const Words& words, std::size_t from) {
    if (!out.empty()) out += ' ';
    out += text::join(words, from, words.size());
}

}  // namespace

std::string parse_domain_part_with_case(std::string_view input) {
    Words words = text::splitWhitespace(input);
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        std::string lowered = text::lower(word);
        if (word.size() >= 2 && isStopWord(lowered)) {
            appendRest(out, words, i);
            break;
        }
        if (auto separator = separatorCharacter(lowered)) {
            out += *separator;
            continue;
        }
        std::optional<char> c;
        if (word.size() == 1 && (isAsciiLetter(word[0]) || isAsciiDigit(word[0]))) {
            c = word[0];
        } else {
            c = digitWord(lowered, false);
        }
        if (!c) {
            // A single symbol, or a word with digits, punctuation or non-ASCII letters, ends the
            // domain here; it and the words after it follow as they are.
            if (platform::scalarCount(word) == 1 || !allAsciiLetters(word)) {
                appendRest(out, words, i);
                break;
            }
            out += word;
            continue;
        }
        if (isAsciiLetter(*c) && i + 1 < words.size()) {
            std::string_view next = words[i + 1];
            // A lone letter is lower-cased and joined to a longer word in one step: "A corp" gives
            // "acorp". The second word is consumed here, so it skips the stop-word and digit-word
            // tests, and "b two" gives "btwo".
            if (next.size() >= 2 && allAsciiLetters(next) && !separatorCharacter(text::lower(next))) {
                out += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
                out += next;
                ++i;
                continue;
            }
        }
        out += *c;
    }
    return out;
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    // The places are found in t itself, ignoring ASCII case: where lower-casing changed the
    // length of the text, places in lower would cut t elsewhere.
    if (std::size_t at = text::findIgnoringAsciiCase(t, " at "); at != std::string_view::npos) {
        // The first " at " decides, and it needs a " dot " somewhere after it; otherwise the text
        // can still match a prefix or a bare domain below.
        if (text::findIgnoringAsciiCase(t.substr(at + 4), " dot ") != std::string_view::npos)
            return localPart(t.substr(0, at)) + "@" + parse_domain_part_with_case(t.substr(at + 4));
    }
    struct Prefix {
        std::string_view spoken;
        std::string_view written;
    };
    // Each spoken prefix ends in a space, and t is trimmed, so a match leaves at least one word
    // for the domain reader.
    static constexpr Prefix prefixes[] = {
        {"h t t p s colon slash slash ", "https://"}, {"h t t p colon slash slash ", "http://"},
        {"https colon slash slash ", "https://"},     {"http colon slash slash ", "http://"},
        {"w w w dot ", "www."},                       {"w w w. ", "www."},
        {"w w w . ", "www."},
    };
    for (const Prefix& prefix : prefixes) {
        if (t.size() < prefix.spoken.size() || !text::equalsIgnoringAsciiCase(t.substr(0, prefix.spoken.size()), prefix.spoken))
            continue;
        return std::string(prefix.written) + parse_domain_part_with_case(t.substr(prefix.spoken.size()));
    }
    if (text::findIgnoringAsciiCase(t, " dot ") != std::string_view::npos) {
        std::string domain = parse_domain_part_with_case(t);
        // The walker may have stopped before reaching the "dot": "this dot com" starts with a stop
        // word, comes back without a '.', and is refused.
        if (domain.find('.') != std::string::npos) return domain;
    }
    return std::nullopt;
}

}  // namespace textnorm::itn::en::electronic
