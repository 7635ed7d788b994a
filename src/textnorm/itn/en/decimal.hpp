#pragma once
// Spoken English decimals in digits ("three point one four" is "3.14"); a number followed
// by a large scale keeps the scale as a word ("five million" is "5 million").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::decimal {

std::optional<std::string> parse(std::string_view text);

// text: lower-case. The "point" form, with an optional sign and integer part.
std::optional<std::string> parse_point_decimal(std::string_view text);

}  // namespace textnorm::itn::en::decimal
