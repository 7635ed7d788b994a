#pragma once
// Whole numbers written in text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// An optional "+" or "-" and one or more ASCII digits, nothing else, within the signed
// 64-bit range ("007" is 7, "+3" is 3); none for anything else.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

}  // namespace platform
