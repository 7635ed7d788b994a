#pragma once
// Spelled letters before a number ("b two" is "b2") and a number followed by a punctuation
// mark ("twenty five," is "25 ,").

#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::word {

std::optional<std::string> parse(std::string_view text);

}  // namespace textnorm::itn::en::word
