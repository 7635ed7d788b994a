#pragma once
// Internet date-times (RFC 3339): "2025-01-31T10:00:00Z", "2025-01-31t10:00:00.25+02:00".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The instant the text names; none for any other text (a missing offset, a day the month
// does not have, an hour past 23) and for an instant the system clock cannot hold (before
// 1677 or after 2262).
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);
// The instant in UTC to whole seconds (earlier fractions are dropped): "2025-01-31T10:00:00Z".
std::string formatRFC3339UTC(std::chrono::system_clock::time_point time);

}  // namespace platform
