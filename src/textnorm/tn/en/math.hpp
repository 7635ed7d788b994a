#pragma once
// Simple written equations read aloud ("2+2=4" is "two plus two equals four").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::math {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::tn::en::math
