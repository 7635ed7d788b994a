/*
 * Narrows a number from the cardinal reader to a signed 64-bit value or to its decimal digits;
 * numberDigits goes through asInt64, so both functions refuse the same values.
 */
#include "textnorm/itn/en/number-digits.hpp"

#include <limits>

namespace textnorm::itn::en {

std::optional<std::int64_t> asInt64(std::optional<cardinal::Number> number) {
    if (!number || *number > std::numeric_limits<std::int64_t>::max() || *number < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(*number);
}

std::optional<std::string> numberDigits(std::optional<cardinal::Number> number) {
    std::optional<std::int64_t> value = asInt64(number);
    if (!value) return std::nullopt;
    return std::to_string(*value);
}

}  // namespace textnorm::itn::en
