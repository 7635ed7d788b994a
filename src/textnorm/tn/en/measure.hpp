#pragma once
// Written measures read aloud ("25°C" is "twenty five degrees Celsius", "3x4 m2" "three by
// four square meters", "60 km/h" "sixty kilometers per hour").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::measure {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::measure

namespace textnorm::tn::en::range {

// Two quantities joined by "-", "+" or "x" ("5-10 kg" is "five to ten kilograms").
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::range
