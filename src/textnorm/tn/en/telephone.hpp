#pragma once
// Written telephone numbers read digit group by digit group ("555-123-4567" is "five five
// five, one two three, four five six seven"), and serials that mix letters, digits and
// symbols ("COVID-19" is "COVID-nineteen").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::tn::en::telephone {

std::optional<std::string> parse(std::string_view text);

std::vector<std::string> split_phone_groups(std::string_view text);
std::string spell_digit_group(std::string_view group);

}  // namespace textnorm::tn::en::telephone

namespace textnorm::tn::en::serial {

std::optional<std::string> parse(std::string_view text);

// Appends the reading of one segment (no "-" or "/"); false when a character has none.
bool render_segment(std::string_view segment, std::string& output);

}  // namespace textnorm::tn::en::serial
