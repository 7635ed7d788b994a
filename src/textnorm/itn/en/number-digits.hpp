#pragma once
// The decimal digits of a read number as the recognisers write it: a signed 64-bit value.

#include "textnorm/itn/en/cardinal.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace textnorm::itn::en {

// None for no number, or for one outside the signed 64-bit range (a refusal, not a wrap).
std::optional<std::int64_t> asInt64(std::optional<cardinal::Number> number);
std::optional<std::string> numberDigits(std::optional<cardinal::Number> number);

}  // namespace textnorm::itn::en
