/*
 * Converts between numbers and text: the two formatters give fmt's shortest round-trip form a mark
 * of being floating-point, and the parser accumulates digits with an overflow check before each
 * step.
 */
#include "sonavel/shared/number-text.hpp"

#include <limits>

#include <fmt/format.h>

namespace sonavel {

std::string doubleText(double value) {
    std::string text = fmt::format("{}", value);
    // A point, an exponent (1e-05), nan or inf already shows a floating-point value; only bare
    // digits get the suffix, so 16000 becomes 16000.0.
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

std::string floatText(float value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Up to 2^63 for a negative number, 2^63 - 1 otherwise.
    const std::uint64_t limit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the unsigned value cannot pass 2^63: after
        // 922337203685477580 a digit 8 is accepted and a 9 is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // 2^63 has no positive signed counterpart to negate, so the minimum is returned directly.
    if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    if (magnitude == limit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace sonavel
