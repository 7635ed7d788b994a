/*
 * Reads a number with a decimal point, a scale, or both. The scale is cut off the end first, the
 * remaining number is turned into words, and the scale is put back after them. The integer part is
 * read by value and the fraction digit by digit.
 */
#include "textnorm/tn/en/decimal.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/number-words.hpp"

namespace textnorm::tn::en::decimal {
namespace {

}  // namespace

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.empty()) return std::nullopt;
    std::string_view number = t;
    std::string_view suffix;
    for (std::string_view word : {"billion", "million", "trillion", "quadrillion", "quintillion", "thousand"}) {
        if (!t.ends_with(word)) continue;
        std::string_view before = text::trimEnd(t.substr(0, t.size() - word.size()));
        // A scale word with no number in front is not taken as a suffix, so "million" alone ends
        // up refused.
        if (before.empty()) continue;
        suffix = word;
        number = before;
        break;
    }
    // A single letter counts only after a blank and is kept as written: "1.5 M" is "one point five
    // M". In "1.5M" the letter stays in the fraction and fails its digit check.
    if (suffix.empty() && t.size() >= 2 && std::string_view("KMBGT").find(t.back()) != std::string_view::npos &&
        t[t.size() - 2] == ' ') {
        std::string_view before = text::trimEnd(t.substr(0, t.size() - 1));
        if (!before.empty()) {
            suffix = t.substr(t.size() - 1);
            number = before;
        }
    }
    std::string reading;
    std::size_t point = number.find('.');
    bool negative = number.starts_with('-');
    if (point == std::string_view::npos) {
        // A plain integer has neither point nor scale and is not read here.
        if (suffix.empty()) return std::nullopt;
        std::string_view digits = negative ? number.substr(1) : number;
        if (!all_ascii_digits(digits)) return std::nullopt;
        std::optional<std::int64_t> value = parse_int64(digits);
        if (!value) return std::nullopt;
        reading = (negative ? "minus " : "") + number_to_words(*value);
    } else {
        std::string_view integer = number.substr(negative ? 1 : 0, point - (negative ? 1 : 0));
        std::string_view fraction = number.substr(point + 1);
        if (!all_ascii_digits(fraction)) return std::nullopt;
        if (!integer.empty() && !all_ascii_digits(integer)) return std::nullopt;
        // The sign is kept apart from the value because an integer part of 0 could not carry it:
        // "-0.5" still starts with "minus".
        std::string sign = negative ? "minus " : "";
        // With no integer part nothing is said before the point: ".5" is "point five".
        if (integer.empty()) {
            reading = sign + "point " + spell_digits(fraction);
        } else {
            std::optional<std::int64_t> value = parse_int64(integer);
            if (!value) return std::nullopt;
            reading = sign + number_to_words(*value) + " point " + spell_digits(fraction);
        }
    }
    if (suffix.empty()) return reading;
    return reading + " " + std::string(suffix);
}

}  // namespace textnorm::tn::en::decimal
