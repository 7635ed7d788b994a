#pragma once
// Spoken English clock times as hh:mm with an optional meridiem and zone ("half past three"
// is "03:30", "seven oh five p m" "07:05 p.m."). The hour is written as spoken.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::itn::en::time {

std::optional<std::string> parse(std::string_view text);

// Hour and minute padded to two digits, then " meridiem" and " zone" when not empty.
std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view meridiem, std::string_view zone);

}  // namespace textnorm::itn::en::time
