#pragma once
// Spoken strings of digits in written form: telephone numbers ("five five five one two three
// four" is "555-1234"), dotted numbers ("192.168.1.1"), social security numbers and codes that
// mix spelled letters and numbers ("r t x forty ninety" is "RTX 4090").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::telephone {

std::optional<std::string> parse(std::string_view text);

// t: lower-case and trimmed; an optional "plus <country code>", then the digits, grouped.
std::optional<std::string> parse_phone_number(std::string_view t);

// Lower-case text; "double" and "triple" repeat a digit, words that are no number are skipped.
std::optional<std::string> parse_digit_sequence_with_double(std::string_view text);

std::optional<char> word_to_digit(std::string_view word);
bool is_teen_word(std::string_view word);
bool is_tens_word(std::string_view word);
bool should_uppercase_abbrev(std::string_view word);

}  // namespace textnorm::itn::en::telephone
