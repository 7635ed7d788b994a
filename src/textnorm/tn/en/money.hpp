#pragma once
// Written sums of money read aloud ("$1.50" is "one dollar fifty cents", "$2.5B" "two point
// five billion dollars", "$5/hr" "five dollars per hour").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::money {

std::optional<std::string> parse(std::string_view text);

// 1050 is "one thousand and fifty", 1234 "one thousand two hundred and thirty four".
std::string amount_words(std::int64_t n);

}  // namespace textnorm::tn::en::money
