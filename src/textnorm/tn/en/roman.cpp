/*
 * Reads a word followed by a Roman numeral aloud, either as a plain number or as an ordinal. parse
 * splits the trimmed text at its first space, has numeralValue add up the second part, and lets
 * the first part choose between the two readings. Text of another shape gives none.
 */
#include "textnorm/tn/en/roman.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/number-words.hpp"
#include "textnorm/tn/en/ordinal.hpp"

#include <algorithm>

namespace textnorm::tn::en::roman {
namespace {

std::optional<std::int64_t> letterValue(char c) {
    switch (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) {
    case 'I': return 1;
    case 'V': return 5;
    case 'X': return 10;
    case 'L': return 50;
    case 'C': return 100;
    case 'D': return 500;
    case 'M': return 1000;
    default: return std::nullopt;
    }
}

// Right to left: a letter smaller than the largest met so far is subtracted ("IIII" is 4).
std::optional<std::int64_t> numeralValue(std::string_view numeral) {
    // "XIV" is met as V, I, X: 5, then 1 is below 5 and leaves 4, then 10 makes 14. A character
    // without a value, a space included, ends the whole reading, and so does overflow from a very
    // long numeral.
    std::int64_t value = 0;
    std::int64_t largest = 0;
    for (auto it = numeral.rbegin(); it != numeral.rend(); ++it) {
        std::optional<std::int64_t> letter = letterValue(*it);
        if (!letter) return std::nullopt;
        if (*letter < largest) {
            if (__builtin_sub_overflow(value, *letter, &value)) return std::nullopt;
        } else if (__builtin_add_overflow(value, *letter, &value)) {
            return std::nullopt;
        }
        largest = std::max(largest, *letter);
    }
    return value;
}

bool isName(std::string_view word) {
    return word.size() >= 2 && word[0] >= 'A' && word[0] <= 'Z' &&
           std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    std::size_t space = t.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view word = t.substr(0, space);
    std::string_view numeral = text::trim(t.substr(space + 1));
    if (numeral.empty()) return std::nullopt;
    std::optional<std::int64_t> value = numeralValue(numeral);
    if (!value) return std::nullopt;
    static constexpr std::string_view keywords[] = {"part", "class", "chapter", "article", "section", "paragraph"};
    std::string lowered = text::lower(word);
    if (std::find(std::begin(keywords), std::end(keywords), lowered) != std::end(keywords))
        return std::string(word) + " " + number_to_words(*value);
    // A name needs two or more numeral letters, so "Henry V" gives none, while the keyword branch
    // above still reads "Part V" as "Part five".
    if (numeral.size() >= 2 && isName(word)) return std::string(word) + " " + ordinal::number_to_ordinal_words(*value);
    return std::nullopt;
}

}  // namespace textnorm::tn::en::roman
