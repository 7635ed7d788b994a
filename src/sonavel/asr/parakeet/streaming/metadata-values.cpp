/*
 * Reads JSON values as 64-bit integers and answers a misfit with nullopt rather than rounding it,
 * so callers can fall back to defaults.
 */
#include "sonavel/asr/parakeet/streaming/metadata-values.hpp"

#include <cmath>

namespace sonavel {

using platform::JsonValue;

std::optional<std::int64_t> wholeNumber(const JsonValue* value) {
    if (value == nullptr) return std::nullopt;
    switch (value->kind()) {
        case JsonValue::Kind::integer: return value->asInt64();
        case JsonValue::Kind::number: {
            double number = value->asDouble();
            if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
            // The limits are -2^63, which fits, and 2^63, one past the largest value; casting
            // anything outside is undefined.
            if (number < -9.2233720368547758e18 || number >= 9.2233720368547758e18) return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        default: return std::nullopt;
    }
}

std::optional<std::vector<std::int64_t>> wholeNumbers(const JsonValue* value) {
    if (value == nullptr || value->kind() != JsonValue::Kind::array) return std::nullopt;
    std::vector<std::int64_t> numbers;
    for (const auto& element : value->asArray()) {
        auto number = wholeNumber(&element);
        // One bad element rejects the whole array, while an empty array gives an empty list.
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    return numbers;
}

}  // namespace sonavel
