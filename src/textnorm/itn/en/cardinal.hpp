#pragma once
// Spoken English cardinals: the one reader of number words that every spoken-to-written
// recogniser shares, and the cardinal recogniser that writes them as digits.

#include "textnorm/lib/text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::itn::en::cardinal {

using Number = text::Int128;
using Reader = std::optional<Number> (*)(std::string_view text);

// Adds ones and tens, multiplies by "hundred" and the large scales; a run of digit words
// reads as a digit string ("one two three" is 123). "a" and "and" are dropped.
std::optional<Number> words_to_number(std::string_view text);

// Groups read one after another, as aviation speaks numbers ("seven forty seven" is 747).
std::optional<Number> words_to_number_aviation(std::string_view text);

// words: lower-case, "a" and "and" already removed.
std::optional<Number> grammatical_words_to_number(const std::vector<std::string_view>& words);

// "o", "oh", "zero" give '0', "one" to "nine" give '1' to '9'; exact, lower-case.
std::optional<char> single_digit_char(std::string_view word);

// The reader's value in digits, with "-" for a leading "minus " or "negative "; "zero" and a
// capitalised lone "Twelve" stay as written.
std::optional<std::string> parse_with_reading(std::string_view text, Reader reader);

// Table lookups the other recognisers share; none for a word not in the table.
std::optional<Number> ones_value(std::string_view word);
std::optional<Number> tens_value(std::string_view word);
std::optional<Number> scale_value(std::string_view word);

}  // namespace textnorm::itn::en::cardinal
