#pragma once
// One row of the normalisations (layer_norm, instance_norm): out = (x - mean) /
// sqrt(variance + epsilon) * gamma + beta, built for the widest vector unit this processor
// runs. The op files take the precompiled header, whose options kept these loops scalar.

#include <cstddef>

namespace platform::mil {

// gamma and beta step by step (0: one value for the row; null: 1 and 0).
void normaliseRow(const float* x, float* out, std::size_t n, float epsilon, const float* gamma, const float* beta, std::size_t step);

// The builds, for tests that compare them.
enum class NormaliseBuild { baseline, avx2 };
bool normaliseBuildRuns(NormaliseBuild build);
void normaliseRowWith(NormaliseBuild build, const float* x, float* out, std::size_t n, float epsilon, const float* gamma, const float* beta,
                      std::size_t step);

}  // namespace platform::mil
