#pragma once
// Roman numerals after a keyword or a name ("Chapter IV" is "Chapter four", "Louis XIV"
// "Louis fourteenth").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::roman {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::roman
