#pragma once
// The softmax of one contiguous row, the inner loop of the softmax op and of attention:
// out = exp(in - max(in)) / sum, with the widest build this processor runs (its exp is
// most of the work). in and out may be the same row.

#include <cstddef>

namespace platform::mil {

void softmaxRow(const float* in, float* out, std::size_t n);

// The builds, for tests that compare them.
enum class SoftmaxBuild { baseline, avx2 };
bool softmaxBuildRuns(SoftmaxBuild build);
void softmaxRowWith(SoftmaxBuild build, const float* in, float* out, std::size_t n);

}  // namespace platform::mil
