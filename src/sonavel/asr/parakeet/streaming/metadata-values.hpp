#pragma once
// How the streaming models' metadata files are read: a value counts as an integer only
// when it is a number with a whole value in the 64-bit range; anything else is absent.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/json/json-value.hpp"

namespace sonavel {

// Integers, and numbers with a whole value in range; anything else (booleans included) is absent.
std::optional<std::int64_t> wholeNumber(const platform::JsonValue* value);
// An array whose every element is such a number.
std::optional<std::vector<std::int64_t>> wholeNumbers(const platform::JsonValue* value);

}  // namespace sonavel
