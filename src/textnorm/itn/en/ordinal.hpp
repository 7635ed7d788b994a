#pragma once
// Spoken English ordinals written as digits with their suffix ("twenty second" is "22nd").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::ordinal {

std::optional<std::string> parse(std::string_view text);

// "st", "nd", "rd" or "th" for a value that is not negative.
std::string_view suffix(std::int64_t value);

}  // namespace textnorm::itn::en::ordinal
