#pragma once
// Internet date-times (RFC 3339): "2025-01-31T10:00:00Z", "2025-01-31t10:00:00.25+02:00".

#include <chrono>
#include <optional>
#include <string_view>

namespace platform {

// The instant the text names; none for any other text (a missing offset, a day the month
// does not have, an hour past 23).
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace platform
