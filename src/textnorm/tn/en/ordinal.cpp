/*
 * Reads digits with an ordinal suffix and makes ordinals out of cardinal words. parse strips the
 * suffix and the commas, then compares the suffix with expected_suffix. A match goes through
 * number_to_words and cardinal_to_ordinal, which changes just the last word; a mismatch is read as
 * the number followed by the suffix.
 */
#include "textnorm/tn/en/ordinal.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/number-words.hpp"

#include <utility>

namespace textnorm::tn::en::ordinal {

std::string_view expected_suffix(std::uint64_t n) {
    // The teens go first, since the last digit alone would give 11, 12 and 13 the endings "st",
    // "nd" and "rd": 111 takes "th" but 121 takes "st".
    if (n % 100 >= 11 && n % 100 <= 13) return "th";
    switch (n % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
    }
}

std::string cardinal_to_ordinal(std::string_view words) {
    static constexpr std::pair<std::string_view, std::string_view> ordinals[] = {
        {"one", "first"},          {"two", "second"},         {"three", "third"},         {"four", "fourth"},
        {"five", "fifth"},         {"six", "sixth"},          {"seven", "seventh"},       {"eight", "eighth"},
        {"nine", "ninth"},         {"ten", "tenth"},          {"eleven", "eleventh"},     {"twelve", "twelfth"},
        {"thirteen", "thirteenth"}, {"fourteen", "fourteenth"}, {"fifteen", "fifteenth"}, {"sixteen", "sixteenth"},
        {"seventeen", "seventeenth"}, {"eighteen", "eighteenth"}, {"nineteen", "nineteenth"}, {"twenty", "twentieth"},
        {"thirty", "thirtieth"},   {"forty", "fortieth"},     {"fifty", "fiftieth"},      {"sixty", "sixtieth"},
        {"seventy", "seventieth"}, {"eighty", "eightieth"},   {"ninety", "ninetieth"},    {"hundred", "hundredth"},
        {"thousand", "thousandth"}, {"million", "millionth"}, {"billion", "billionth"},  {"trillion", "trillionth"},
    };
    std::vector<std::string_view> split = text::splitWhitespace(words);
    // Blank text comes back unchanged instead of gaining a bare "th".
    if (split.empty()) return std::string(words);
    // Words missing from the table, such as "zero" and "quadrillion", get "th" added after the
    // loop.
    for (auto [cardinal, ordinalWord] : ordinals) {
        if (split.back() != cardinal) continue;
        std::string head = text::join(split, 0, split.size() - 1);
        return head.empty() ? std::string(ordinalWord) : head + " " + std::string(ordinalWord);
    }
    return std::string(words) + "th";
}

std::string number_to_ordinal_words(std::int64_t n) { return cardinal_to_ordinal(number_to_words(n)); }

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.size() < 2) return std::nullopt;
    std::string_view suffix = t.substr(t.size() - 2);
    if (suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return std::nullopt;
    std::string digits;
    for (char c : t.substr(0, t.size() - 2))
        if (c != ',') digits += c;
    // Refuses a suffix without digits and any sign, so n is never negative and the cast below
    // keeps its value.
    if (!all_ascii_digits(digits)) return std::nullopt;
    std::optional<std::int64_t> n = parse_int64(digits);
    if (!n) return std::nullopt;
    if (suffix == expected_suffix(static_cast<std::uint64_t>(*n))) return number_to_ordinal_words(*n);
    // A suffix that does not fit: the number, then the suffix as a word ("21th").
    std::string number = *n >= 100 ? spell_digits(digits) : number_to_words(*n);
    // Below 100 the number is read whole, from 100 on digit by digit: "21th" is "twenty one th"
    // and "121th" is "one two one th".
    return number + " " + std::string(suffix);
}

}  // namespace textnorm::tn::en::ordinal
