/*
 * Picks, among three builds of the same two row kernels, the one to run on this processor.
 * softmaxRow and scoreRow ask widest() on their first call and keep the function pointer, so later
 * calls pay only for an indirect call. The With variants take the build from the caller and do not
 * check it: softmaxBuildRuns must have returned true for it first.
 */
#include "platform/ml/mil/softmax-row.hpp"

#include "platform/ml/mil/processor-features.hpp"

// These names must be set before the include, which builds the baseline kernels under them.
#define SOFTMAX_KERNEL softmaxRowBaseline
#define SCORES_KERNEL scoreRowBaseline
#include "platform/ml/mil/softmax-row-kernel.inl"

namespace platform::mil {
namespace detail {
void softmaxRowAvx2(const float* in, float* out, std::size_t n);
void scoreRowAvx2(float* row, std::size_t n, float scale, const std::uint8_t* allowed, const float* added);
void softmaxRowAvx512(const float* in, float* out, std::size_t n);
void scoreRowAvx512(float* row, std::size_t n, float scale, const std::uint8_t* allowed, const float* added);
}  // namespace detail

namespace {

using Kernel = void (*)(const float*, float*, std::size_t);
using ScoresKernel = void (*)(float*, std::size_t, float, const std::uint8_t*, const float*);

// Only looks up the pointer; whether the processor can run that build is for the caller to know.
Kernel kernelOf(SoftmaxBuild build) {
    switch (build) {
        case SoftmaxBuild::avx512: return detail::softmaxRowAvx512;
        case SoftmaxBuild::avx2: return detail::softmaxRowAvx2;
        case SoftmaxBuild::baseline: break;
    }
    return detail::softmaxRowBaseline;
}

ScoresKernel scoresKernelOf(SoftmaxBuild build) {
    switch (build) {
        case SoftmaxBuild::avx512: return detail::scoreRowAvx512;
        case SoftmaxBuild::avx2: return detail::scoreRowAvx2;
        case SoftmaxBuild::baseline: break;
    }
    return detail::scoreRowBaseline;
}

SoftmaxBuild widest() {
    // Widest first, as the first match wins: with AVX2 and FMA but no AVX-512, the first test
    // fails and avx2 is returned.
    for (auto build : {SoftmaxBuild::avx512, SoftmaxBuild::avx2}) {
        if (softmaxBuildRuns(build)) return build;
    }
    return SoftmaxBuild::baseline;
}

}  // namespace

bool softmaxBuildRuns(SoftmaxBuild build) {
    switch (build) {
        case SoftmaxBuild::avx512: return processorRunsAvx512();
        case SoftmaxBuild::avx2: return processorRunsAvx2();
        case SoftmaxBuild::baseline: break;
    }
    return true;
}

void softmaxRowWith(SoftmaxBuild build, const float* in, float* out, std::size_t n) {
    if (n > 0) kernelOf(build)(in, out, n);
}

void scoreRow(float* row, std::size_t n, float scale, const std::uint8_t* allowed, const float* added) {
    static const ScoresKernel kernel = scoresKernelOf(widest());
    kernel(row, n, scale, allowed, added);
}

void scoreRowWith(SoftmaxBuild build, float* row, std::size_t n, float scale, const std::uint8_t* allowed, const float* added) {
    scoresKernelOf(build)(row, n, scale, allowed, added);
}

void softmaxRow(const float* in, float* out, std::size_t n) {
    // Initialised once even when several threads make the first call together.
    static const Kernel kernel = kernelOf(widest());
    if (n > 0) kernel(in, out, n);
}

}  // namespace platform::mil
