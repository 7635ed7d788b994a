#pragma once
// Written integers read aloud ("1,234" is "one thousand two hundred and thirty four"); runs
// of five or more digits, or with a leading zero, digit by digit ("007" is "zero zero seven").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::cardinal {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::cardinal
