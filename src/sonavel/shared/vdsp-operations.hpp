#pragma once
// Small vector routines shared by the speaker database and the offline diarizer.

#include <span>
#include <vector>

namespace sonavel::VDSPOperations {

// A new list: every value times 1 / max(norm, 1e-12), the norm taken in 32-bit floats, so
// zeros stay zeros. An empty list comes back empty.
std::vector<float> l2Normalize(std::span<const float> values);
// max + ln Σ exp(v − max) in 32-bit floats; −inf for an empty list.
float logSumExp(std::span<const float> values);

}  // namespace sonavel::VDSPOperations
