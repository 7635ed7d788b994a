#pragma once
// Spoken English money in written form: dollars and cents ("five dollars and fifty cents" is
// "$5.50"), and large amounts of won, yen and yuan ("three billion yen" is "¥3 billion").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::money {

std::optional<std::string> parse(std::string_view text);

// Lower-case amount words in front of "dollar(s)": "five fifty" is 550, "twenty five hundred" 2500.
std::optional<std::int64_t> parse_money_number(std::string_view words);

// Lower-case digit words after "point"; no words give the empty digit text.
std::optional<std::string> parse_decimal_digits(std::string_view words);

}  // namespace textnorm::itn::en::money
