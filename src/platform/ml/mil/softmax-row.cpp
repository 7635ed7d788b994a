#include "platform/ml/mil/softmax-row.hpp"

#define SOFTMAX_KERNEL softmaxRowBaseline
#define SCORES_KERNEL scoreRowBaseline
#include "platform/ml/mil/softmax-row-kernel.inl"

namespace platform::mil {
namespace detail {
void softmaxRowAvx2(const float* in, float* out, std::size_t n);
void scoreRowAvx2(float* row, std::size_t n, float scale, const std::uint8_t* allowed, const float* added);
}  // namespace detail

namespace {

using Kernel = void (*)(const float*, float*, std::size_t);

Kernel kernelOf(SoftmaxBuild build) { return build == SoftmaxBuild::avx2 ? detail::softmaxRowAvx2 : detail::softmaxRowBaseline; }

}  // namespace

bool softmaxBuildRuns(SoftmaxBuild build) {
    __builtin_cpu_init();
    return build == SoftmaxBuild::baseline || (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
}

void softmaxRowWith(SoftmaxBuild build, const float* in, float* out, std::size_t n) {
    if (n > 0) kernelOf(build)(in, out, n);
}

void scoreRow(float* row, std::size_t n, float scale, const std::uint8_t* allowed, const float* added) {
    static const auto kernel = softmaxBuildRuns(SoftmaxBuild::avx2) ? detail::scoreRowAvx2 : detail::scoreRowBaseline;
    kernel(row, n, scale, allowed, added);
}

void scoreRowWith(SoftmaxBuild build, float* row, std::size_t n, float scale, const std::uint8_t* allowed, const float* added) {
    (build == SoftmaxBuild::avx2 ? detail::scoreRowAvx2 : detail::scoreRowBaseline)(row, n, scale, allowed, added);
}

void softmaxRow(const float* in, float* out, std::size_t n) {
    static const Kernel kernel = kernelOf(softmaxBuildRuns(SoftmaxBuild::avx2) ? SoftmaxBuild::avx2 : SoftmaxBuild::baseline);
    if (n > 0) kernel(in, out, n);
}

}  // namespace platform::mil
