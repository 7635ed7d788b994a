/*
 * Maps each precision to its raw text and its case name; parsing compares the input with rawValue
 * of each listed precision, so both directions share one spelling and unknown text gives nullopt.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-small-mimi-precision.hpp"

namespace sonavel {

std::string_view rawValue(PocketTtsSmallMimiPrecision precision) {
    return precision == PocketTtsSmallMimiPrecision::fp32 ? "fp32" : "fp16-fused";
}

std::optional<PocketTtsSmallMimiPrecision> pocketTtsSmallMimiPrecisionFromRawValue(std::string_view text) {
    for (const auto precision : allPocketTtsSmallMimiPrecisions)
        if (rawValue(precision) == text) return precision;
    return std::nullopt;
}

std::string_view caseName(PocketTtsSmallMimiPrecision precision) {
    return precision == PocketTtsSmallMimiPrecision::fp32 ? "fp32" : "fp16Fused";
}

}  // namespace sonavel
