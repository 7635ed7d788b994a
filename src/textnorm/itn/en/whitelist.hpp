#pragma once
// Fixed spoken phrases and their written forms ("doctor" is "dr.", "for example" "e.g."),
// replaced inside longer texts too.

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::whitelist {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::whitelist
