/*
 * Converts precisions to and from their text form, with rawValue as the single source of the
 * spelling.
 */
#include "sonavel/asr/canary/canary-precision.hpp"

namespace sonavel {

const std::array<CanaryPrecision, 3>& allCanaryPrecisions() {
    static constexpr std::array<CanaryPrecision, 3> all = {CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8};
    return all;
}

std::string_view rawValue(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4: return "int4";
        case CanaryPrecision::fp16: return "fp16";
        case CanaryPrecision::int8: return "int8";
    }
    return {};
}

// Searches allCanaryPrecisions, so a new enumerator is recognised only once it is in that array as
// well as in rawValue. Case matters: "INT8" gives none.
std::optional<CanaryPrecision> canaryPrecisionFromRawValue(std::string_view text) {
    for (const auto precision : allCanaryPrecisions()) {
        if (rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

}  // namespace sonavel
