#pragma once
// How a small PocketTTS pack decodes its Mimi tokens to audio: the stateful model's
// "generate" with the separate full-precision decoder on the CPU, or its fused
// "generate_decode" that returns the frame's audio from the same call.

#include <array>
#include <optional>
#include <string_view>

namespace sonavel {

enum class PocketTtsSmallMimiPrecision { fp32, fp16Fused };

inline constexpr std::array<PocketTtsSmallMimiPrecision, 2> allPocketTtsSmallMimiPrecisions{
    PocketTtsSmallMimiPrecision::fp32, PocketTtsSmallMimiPrecision::fp16Fused};

// "fp32", "fp16-fused".
std::string_view rawValue(PocketTtsSmallMimiPrecision precision);
// Exactly those two texts.
std::optional<PocketTtsSmallMimiPrecision> pocketTtsSmallMimiPrecisionFromRawValue(std::string_view rawValue);
// "fp32", "fp16Fused", as messages name the case.
std::string_view caseName(PocketTtsSmallMimiPrecision precision);

}  // namespace sonavel
