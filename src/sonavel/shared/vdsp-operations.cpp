/*
 * Scales a vector to unit length and sums exponentials in the log domain, both in plain
 * single-precision loops.
 */
#include "sonavel/shared/vdsp-operations.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavel::VDSPOperations {

std::vector<float> l2Normalize(std::span<const float> values) {
    std::vector<float> normalized(values.begin(), values.end());
    if (normalized.empty()) return normalized;
    float sumOfSquares = 0;
    for (float value : values) sumOfSquares += value * value;
    // The floor avoids division by zero, so an all-zero vector stays zero. For 3 and 4 the scale
    // is 0.2, giving 0.6 and 0.8.
    const float scale = 1.0f / std::max(std::sqrt(sumOfSquares), 1e-12f);
    for (float& value : normalized) value *= scale;
    return normalized;
}

float logSumExp(std::span<const float> values) {
    if (values.empty()) return -std::numeric_limits<float>::infinity();
    float top = values.front();
    for (float value : values) top = std::max(top, value);
    float sum = 0;
    // Shifting by the maximum prevents overflow: 1000 and 1000 give 1000 + log 2, about 1000.69.
    for (float value : values) sum += std::exp(value - top);
    return top + std::log(sum);
}

}  // namespace sonavel::VDSPOperations
