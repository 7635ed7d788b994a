#pragma once
// Spoken measures as a number and a unit symbol ("minus ten degrees celsius" is "-10 °C",
// "ten meters per second" "10 m/s").

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace textnorm::itn::en::measure {

struct UnitMapping {
    std::string_view spoken;  // with one leading space, matched at the end of a text
    std::string_view symbol;
};

std::optional<std::string> parse(std::string_view text);

// text: trimmed, lower-case. The number text (with "-" when negative) and the unit symbol.
std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view text);

std::optional<std::string> get_unit_symbol(std::string_view words);

// The unit table in the order that decides which entry matches first.
std::vector<UnitMapping> get_unit_mappings();

}  // namespace textnorm::itn::en::measure

namespace textnorm::itn::en::fraction {

// "three quarters" is "3/4", "two thirds" "2/3"; a singular denominator takes only one.
std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::fraction
