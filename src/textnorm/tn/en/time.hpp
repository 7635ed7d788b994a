#pragma once
// Written clock times read aloud as written ("15:30" is "fifteen thirty", "3:00" "three
// o'clock"), with the meridiem and zone in capitals ("3:30 PM EST").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::time {

std::optional<std::string> parse(std::string_view text);

std::string spell_hour_minute(std::uint32_t hour, std::uint32_t minute, bool sayOClock);

// Trimmed, ASCII digits only, at least one; none on overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace textnorm::tn::en::time
