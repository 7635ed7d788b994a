/*
 * Reads an integer as words, choosing between a reading by value and one digit by digit. Text with
 * anything but digits, commas and one leading minus gives none.
 */
#include "textnorm/tn/en/cardinal.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/number-words.hpp"

#include <algorithm>

namespace textnorm::tn::en::cardinal {

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.empty()) return std::nullopt;
    bool negative = t.starts_with('-');
    if (negative) t.remove_prefix(1);
    if (!std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == ','; })) return std::nullopt;
    std::string digits;
    for (char c : t)
        if (c != ',') digits += c;
    if (digits.empty()) return std::nullopt;
    bool comma = digits.size() != t.size();
    // A minus or a comma marks a quantity, so only bare runs are spelled: "12345" goes digit by
    // digit, while "12,345" and "-12345" are read by value. A lone "0" is too short for this
    // branch.
    if (!negative && !comma && digits.size() >= 2 && (digits[0] == '0' || digits.size() >= 5)) return spell_digits(digits);
    std::optional<text::UInt128> value = parse_uint128(digits);
    if (!value) return std::nullopt;
    // Values from 10^21 up have no scale word and are refused.
    std::optional<std::string> words = number_to_words_and(*value);
    if (!words) return std::nullopt;
    return negative ? "minus " + *words : *words;
}

}  // namespace textnorm::tn::en::cardinal
