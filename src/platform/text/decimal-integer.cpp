/*
 * Checks the form of the text by hand, then lets std::from_chars convert it and detect overflow.
 */
#include "platform/text/decimal-integer.hpp"

#include <algorithm>
#include <charconv>

namespace platform {

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    // Just one sign was removed, so "+-3" fails here, as does a lone sign.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parsed with its minus sign, so that the most negative value fits.
    const std::string_view number = text.starts_with('+') ? digits : text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Digits alone may still exceed 64 bits: "9223372036854775808" is refused.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

}  // namespace platform
