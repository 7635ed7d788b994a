#pragma once
// Floating-point numbers written in text, read as the C library reads them in the C locale.

#include <optional>
#include <string_view>

namespace platform {

// The whole text as a single-precision number (decimal or hexadecimal, an exponent, the C
// library's spellings of infinity and NaN); none when it is empty, begins with white space
// or has anything left after the number.
std::optional<float> parseCLocaleFloat(std::string_view text);

}  // namespace platform
