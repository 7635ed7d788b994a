#pragma once
// The softmax of one contiguous row, the inner loop of the softmax op and of attention:
// out = exp(in - max(in)) / sum, with the widest build this processor runs (its exp is
// most of the work). in and out may be the same row.

#include <cstddef>
#include <cstdint>

namespace platform::mil {

void softmaxRow(const float* in, float* out, std::size_t n);

// Attention's scores before their softmax: row = scale · row, then -inf where allowed (a
// row of flags, or null) is 0, or + added (a row, or null); the same bits as the product
// and the sum done by themselves.
void scoreRow(float* row, std::size_t n, float scale, const std::uint8_t* allowed, const float* added);

// The builds, for tests that compare them.
enum class SoftmaxBuild { baseline, avx2, avx512 };
bool softmaxBuildRuns(SoftmaxBuild build);
void softmaxRowWith(SoftmaxBuild build, const float* in, float* out, std::size_t n);
void scoreRowWith(SoftmaxBuild build, float* row, std::size_t n, float scale, const std::uint8_t* allowed, const float* added);

}  // namespace platform::mil
