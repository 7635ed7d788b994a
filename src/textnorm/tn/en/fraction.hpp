#pragma once
// Written fractions read aloud ("3/4" is "three quarters", "2 1/2" "two and a half").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::fraction {

std::optional<std::string> parse(std::string_view text);

// One fraction "n/d"; mixed: it follows a whole number.
std::optional<std::string> parse_simple(std::string_view text, bool mixed);

}  // namespace textnorm::tn::en::fraction
