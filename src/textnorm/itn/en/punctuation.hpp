#pragma once
// Spoken punctuation names as their symbols ("question mark" is "?").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::punctuation {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::punctuation
