#pragma once
// Weight precision of the Canary models; its raw value is also the variant of their download.

#include <array>
#include <optional>
#include <string_view>

namespace sonavel {

enum class CanaryPrecision { int4, fp16, int8 };

// In declaration order.
const std::array<CanaryPrecision, 3>& allCanaryPrecisions();

std::string_view rawValue(CanaryPrecision precision);
// Exactly "int4", "fp16" or "int8"; any other text gives none.
std::optional<CanaryPrecision> canaryPrecisionFromRawValue(std::string_view rawValue);

}  // namespace sonavel
