#pragma once
// Written decimals and scaled numbers read aloud ("-3.25" is "minus three point two five",
// "1.5 million" "one point five million").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::decimal {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::decimal
