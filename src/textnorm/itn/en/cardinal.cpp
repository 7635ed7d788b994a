/*
 * Converts English number words to 128-bit integers, and a reader's integer back to digit text.
 * Input is lowered and split, fillers are dropped, and the words then go one of two ways: a run of
 * digit words is joined as text, while other wordings are summed through the ones, tens and scale
 * tables. The aviation reader adds a third way, joining spoken groups as digits. An overflow or an
 * unknown word gives none instead of a partial value. The tables are constants built on first use,
 * so the readers share no changing state.
 */
#include "textnorm/itn/en/cardinal.hpp"

#include "platform/unicode/unicode.hpp"

#include <algorithm>
#include <unordered_map>

namespace textnorm::itn::en::cardinal {
namespace {

using Table = std::unordered_map<std::string_view, Number>;

const Table& ones() {
    static const Table table = {
        {"zero", 0},     {"one", 1},        {"two", 2},       {"three", 3},     {"four", 4},
        {"five", 5},     {"six", 6},        {"seven", 7},     {"eight", 8},     {"nine", 9},
        {"ten", 10},     {"eleven", 11},    {"twelve", 12},   {"thirteen", 13}, {"fourteen", 14},
        {"fifteen", 15}, {"sixteen", 16},   {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19},
    };
    return table;
}

const Table& tens() {
    static const Table table = {
        {"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
        {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90},
    };
    return table;
}

// Computed in Number because 10^21, needed for "sextillion", does not fit a 64-bit literal.
constexpr Number power10(int exponent) {
    Number value = 1;
    for (int i = 0; i < exponent; ++i) value *= 10;
    return value;
}

// "hundred" is here as well, so it counts as a scale word in words_to_number_aviation, and
// grammatical_words_to_number has to test for it before its general scale lookup.
const Table& scales() {
    static const Table table = {
        {"hundred", 100},
        {"thousand", 1000},
        {"million", power10(6)},
        {"billion", power10(9)},
        {"trillion", power10(12)},
        {"quadrillion", power10(15)},
        {"quintillion", power10(18)},
        {"sextillion", power10(21)},
        {"lakh", 100000},
        {"crore", 10000000},
    };
    return table;
}

std::optional<Number> lookup(const Table& table, std::string_view word) {
    auto found = table.find(word);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// The views point into lowered, so the caller's string must outlive the returned words. Input made
// of fillers alone comes back empty, which the readers treat as no number.
std::vector<std::string_view> numberWords(const std::string& lowered) {
    std::vector<std::string_view> words = text::splitWhitespace(lowered);
    std::erase_if(words, [](std::string_view w) { return w == "a" || w == "and"; });
    return words;
}

// Joins the digits before converting: "four five two" becomes "452" and then 452, where adding
// would give 11.
std::optional<Number> digitRunValue(const std::vector<std::string_view>& words) {
    std::string digits;
    for (std::string_view word : words) {
        std::optional<char> digit = single_digit_char(word);
        if (!digit) return std::nullopt;
        digits += *digit;
    }
    return text::digitStringValue(digits);
}

bool allDigitWords(const std::vector<std::string_view>& words) {
    return std::all_of(words.begin(), words.end(), [](std::string_view w) { return single_digit_char(w).has_value(); });
}

// value × 100 + the reading of the words after "hundred".
std::optional<Number> hundredsWithRest(Number value, const std::vector<std::string_view>& words) {
    // Going back through words_to_number lets the rest be a digit run: "fifteen hundred two three"
    // is 1500 + 23 = 1523, where the loop in grammatical_words_to_number would add 2 and 3 and
    // give 1505. The recursion ends because the rest is at least two words shorter.
    std::optional<Number> rest = words_to_number(text::join(words, 2, words.size()));
    if (!rest) return std::nullopt;
    Number result;
    if (__builtin_mul_overflow(value, 100, &result) || __builtin_add_overflow(result, *rest, &result))
        return std::nullopt;
    return result;
}

}  // namespace

std::optional<Number> ones_value(std::string_view word) { return lookup(ones(), word); }
std::optional<Number> tens_value(std::string_view word) { return lookup(tens(), word); }
std::optional<Number> scale_value(std::string_view word) { return lookup(scales(), word); }

std::optional<char> single_digit_char(std::string_view word) {
    if (word == "o" || word == "oh" || word == "zero") return '0';
    static constexpr std::string_view digits[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
    for (std::size_t i = 0; i < 9; ++i)
        if (word == digits[i]) return static_cast<char>('1' + i);
    return std::nullopt;
}

std::optional<Number> grammatical_words_to_number(const std::vector<std::string_view>& words) {
    if (words.empty()) return std::nullopt;
    if (words.size() >= 2 && words[1] == "hundred") {
        std::optional<Number> teen = ones_value(words[0]);
        // Leaves 11 to 19, as ones() stops at nineteen. In "one hundred five" the first word fails
        // both this and the tens lookup, so the loop reads it: 1 × 100 + 5 = 105.
        if (teen && (*teen < 11 || *teen > 99)) teen.reset();
        std::optional<Number> ten = tens_value(words[0]);
        if (words.size() == 2) {
            if (teen) return *teen * 100;
            if (ten) return *ten * 100;
        } else if (teen) {
            if (auto value = hundredsWithRest(*teen, words)) return value;
        } else if (ten) {
            if (auto value = hundredsWithRest(*ten, words)) return value;
        }
    }
    // No check of order or repetition: "twenty twenty" is 40.
    Number total = 0;
    // current holds the group being spoken, total the groups already closed by a scale word. In
    // "two million three hundred five", 2 moves to total as 2,000,000, current then goes 3, 300,
    // 305, and the sum is 2,000,305.
    Number current = 0;
    for (std::string_view word : words) {
        if (auto value = ones_value(word)) {
            if (__builtin_add_overflow(current, *value, &current)) return std::nullopt;
        } else if (auto value = tens_value(word)) {
            if (__builtin_add_overflow(current, *value, &current)) return std::nullopt;
        } else if (word == "hundred") {
            // Multiplies but keeps the group open, so "two hundred thousand" is 200 × 1000. The
            // scale branch would close 200 into total and end at 1200. The minimum of 1 makes a
            // bare "hundred" 100.
            if (__builtin_mul_overflow(std::max<Number>(current, 1), 100, &current)) return std::nullopt;
        } else if (auto value = scale_value(word)) {
            Number product;
            if (__builtin_mul_overflow(*value, std::max<Number>(current, 1), &product) ||
                __builtin_add_overflow(total, product, &total))
                return std::nullopt;
            current = 0;
        } else {
            return std::nullopt;
        }
    }
    Number result;
    if (__builtin_add_overflow(total, current, &result)) return std::nullopt;
    return result;
}

std::optional<Number> words_to_number(std::string_view input) {
    std::string lowered = text::lower(input);
    std::vector<std::string_view> words = numberWords(lowered);
    if (words.empty()) return std::nullopt;
    // A lone word skips the digit run, so "oh" by itself is no number although it is 0 inside
    // "four oh two".
    if (words.size() == 1) return grammatical_words_to_number(words);
    // A digit run that overflows is no number; it is never read grammatically instead.
    if (allDigitWords(words)) return digitRunValue(words);
    return grammatical_words_to_number(words);
}

std::optional<Number> words_to_number_aviation(std::string_view input) {
    std::string lowered = text::lower(input);
    std::vector<std::string_view> words = numberWords(lowered);
    if (words.empty()) return std::nullopt;
    if (words.size() >= 2 && allDigitWords(words)) return digitRunValue(words);
    // A scale word has to multiply, which joined groups cannot express: "seven hundred" is 700.
    if (std::any_of(words.begin(), words.end(), [](std::string_view w) { return scale_value(w).has_value(); }))
        return grammatical_words_to_number(words);
    std::vector<Number> groups;
    for (std::size_t i = 0; i < words.size();) {
        std::optional<Number> ten = tens_value(words[i]);
        if (ten && i + 1 < words.size()) {
            std::optional<Number> unit = ones_value(words[i + 1]);
            // A ten absorbs the next word only if that is 1 to 9: "forty seven" is one group, but
            // "twenty ten" is two, 20 and 10, joined as 2010.
            if (unit && *unit >= 1 && *unit <= 9) {
                groups.push_back(*ten + *unit);
                i += 2;
                continue;
            }
        }
        if (ten) {
            groups.push_back(*ten);
        } else if (auto one = ones_value(words[i])) {
            groups.push_back(*one);
        } else {
            // Scale words were sent off above, so this word is in no table and the result is none,
            // as for "seven oh forty".
            return grammatical_words_to_number(words);
        }
        ++i;
    }
    if (groups.size() == 1) return grammatical_words_to_number(words);
    std::string digits;
    for (Number group : groups) digits += text::decimal(group);
    return text::digitStringValue(digits);
}

std::optional<std::string> parse_with_reading(std::string_view input, Reader reader) {
    std::string_view trimmed = text::trim(input);
    std::string l = text::lower(trimmed);
    if (l == "zero") return std::string(trimmed);
    if (l == "twelve" && trimmed.find(' ') == std::string_view::npos) {
        std::u32string scalars = platform::toScalars(trimmed);
        if (!scalars.empty() && platform::isUppercase(scalars[0])) return std::string(trimmed);
    }
    bool negative = false;
    // One sign word is taken at most. A bare "minus" has lost its trailing space to the trim, so
    // it reaches the reader as an ordinary word.
    std::string_view rest = l;
    if (rest.starts_with("minus ")) {
        negative = true;
        rest.remove_prefix(6);
    } else if (rest.starts_with("negative ")) {
        negative = true;
        rest.remove_prefix(9);
    }
    std::optional<Number> value = reader(rest);
    if (!value) return std::nullopt;
    // "minus zero" writes "-0".
    return (negative ? "-" : "") + text::decimal(*value);
}

}  // namespace textnorm::itn::en::cardinal
