/*
 * Builds English number words from fixed tables and parses decimal digits with overflow checks.
 * Both number readers peel off one scale at a time from the largest down, turn each quotient into
 * words with chunk_to_words and join the parts, so a group of zero leaves no word. parse_int64 and
 * parse_uint128 share all_ascii_digits as their test for valid text.
 */
#include "textnorm/tn/en/number-words.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace textnorm::tn::en {
namespace {

constexpr std::array<std::string_view, 20> unitWords = {
    "zero",    "one",     "two",       "three",    "four",     "five",    "six",
    "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
// The first two entries are placeholders, since chunk_to_words uses this table only for remainders
// from 20 up.
constexpr std::array<std::string_view, 10> tensWords = {"",      "",      "twenty",  "thirty", "forty",
                                                        "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Scale {
    std::uint64_t value;
    std::string_view word;
};
// Must stay in descending order: the loops carry the remainder on to the next entry, and
// number_to_words_and takes its upper limit from the first.
constexpr std::array<Scale, 6> scaleWords = {{
    {1000000000000000000ULL, "quintillion"},
    {1000000000000000ULL, "quadrillion"},
    {1000000000000ULL, "trillion"},
    {1000000000ULL, "billion"},
    {1000000ULL, "million"},
    {1000ULL, "thousand"},
}};

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += ' ';
        out += part;
    }
    return out;
}

}  // namespace

std::string spell_digits(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        if (!out.empty()) out += ' ';
        out += unitWords[static_cast<std::size_t>(c - '0')];
    }
    return out;
}

// n must be below 1000, because the % 10 drops any higher digit. 342 gives "three hundred", then r
// = 42 gives "forty two".
std::string chunk_to_words(std::uint32_t n) {
    std::vector<std::string> words;
    if (n >= 100) {
        words.emplace_back(unitWords[(n / 100) % 10]);
        words.emplace_back("hundred");
    }
    std::uint32_t r = n % 100;
    if (r >= 20) {
        words.emplace_back(tensWords[r / 10]);
        if (r % 10 != 0) words.emplace_back(unitWords[r % 10]);
    } else if (r > 0) {
        words.emplace_back(unitWords[r]);
    }
    return joined(words);
}

std::string number_to_words(std::int64_t n) {
    if (n == 0) return "zero";
    // Unsigned, so that the most negative value reads like any other.
    std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::vector<std::string> parts;
    for (const Scale& scale : scaleWords) {
        // 2000015 gives 2 for "million", skips "thousand" because the remaining 15 is smaller, and
        // ends as "two million fifteen".
        if (magnitude < scale.value) continue;
        parts.push_back(chunk_to_words(static_cast<std::uint32_t>(magnitude / scale.value)) + " " + std::string(scale.word));
        magnitude %= scale.value;
    }
    if (magnitude != 0) parts.push_back(chunk_to_words(static_cast<std::uint32_t>(magnitude)));
    std::string words = joined(parts);
    return n < 0 ? "minus " + words : words;
}

std::optional<std::string> number_to_words_and(text::UInt128 n) {
    if (n == 0) return "zero";
    // A quintillion count above 999 has no words.
    if (n >= static_cast<text::UInt128>(scaleWords[0].value) * 1000) return std::nullopt;
    std::vector<std::string> parts;
    for (const Scale& scale : scaleWords) {
        text::UInt128 value = scale.value;
        if (n < value) continue;
        // The limit above and the remainder left by the previous scale keep q below 1000, as
        // chunk_to_words needs.
        text::UInt128 q = n / value;
        parts.push_back(chunk_to_words(static_cast<std::uint32_t>(q)) + " " + std::string(scale.word));
        n -= q * value;
    }
    auto rest = static_cast<std::uint32_t>(n);
    // The "and" goes only between the hundreds and the rest of this last group: 1050 is "one
    // thousand fifty" and 105000 "one hundred five thousand".
    if (rest >= 100 && rest % 100 != 0) {
        parts.push_back(std::string(unitWords[rest / 100]) + " hundred and " + chunk_to_words(rest % 100));
    } else if (rest != 0) {
        parts.push_back(chunk_to_words(rest));
    }
    return joined(parts);
}

// Empty text is false, which is how the parsers refuse a missing number or a lone sign.
bool all_ascii_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (!all_ascii_digits(text)) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        int digit = c - '0';
        // Accumulated negatively when negative, so the most negative value parses too.
        if (__builtin_mul_overflow(value, 10, &value) ||
            (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value)))
            return std::nullopt;
    }
    return value;
}

std::optional<text::UInt128> parse_uint128(std::string_view digits) {
    if (!all_ascii_digits(digits)) return std::nullopt;
    text::UInt128 value = 0;
    // The step that would leave the range ends the parse, so a value never wraps around; leading
    // zeros do no harm at any length.
    for (char c : digits)
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) return std::nullopt;
    return value;
}

}  // namespace textnorm::tn::en
