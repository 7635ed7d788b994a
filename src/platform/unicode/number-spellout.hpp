#pragma once
// English number words after the CLDR spell-out rules (ICU's rule-based number format, locale
// en_US_POSIX): "forty-two", "one hundred one", "one thousand two hundred thirty-four";
// magnitudes from 10^18 up are written as grouped digits ("1,000,000,000,000,000,000"), as CLDR
// writes them. Callable from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The cardinal words of a magnitude, with "minus " in front when negative is set. Taking the
// magnitude unsigned lets the most negative 64-bit number read like any other. None when the
// formatter gives no text.
std::optional<std::string> spelledOutCardinal(bool negative, std::uint64_t magnitude);
std::optional<std::string> spelledOutCardinal(std::int64_t value);

// The ordinal words ("first", "twenty-second", "one hundredth"); from 10^18 up, grouped digits
// and a full stop, as CLDR writes them.
std::optional<std::string> spelledOutOrdinal(std::uint64_t value);

}  // namespace platform
