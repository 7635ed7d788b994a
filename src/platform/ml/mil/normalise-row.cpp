/*
 * Runs one row's normalisation through one of two builds of the same kernel source: the baseline,
 * compiled here by the include of the .inl, and the AVX2 one, linked in from its own source file.
 * A row of no elements returns without calling either.
 */
#include "platform/ml/mil/normalise-row.hpp"

#include "platform/ml/mil/processor-features.hpp"

#define NORMALISE_KERNEL normaliseRowBaseline
#include "platform/ml/mil/normalise-row-kernel.inl"

namespace platform::mil {
namespace detail {
void normaliseRowAvx2(const float* x, float* out, std::size_t n, float epsilon, const float* gamma, const float* beta, std::size_t step);
}  // namespace detail

namespace {

using Kernel = void (*)(const float*, float*, std::size_t, float, const float*, const float*, std::size_t);

Kernel kernelOf(NormaliseBuild build) { return build == NormaliseBuild::avx2 ? detail::normaliseRowAvx2 : detail::normaliseRowBaseline; }

}  // namespace

bool normaliseBuildRuns(NormaliseBuild build) { return build == NormaliseBuild::baseline || processorRunsAvx2(); }

// The build is not checked against the processor here: ask normaliseBuildRuns first.
void normaliseRowWith(NormaliseBuild build, const float* x, float* out, std::size_t n, float epsilon, const float* gamma, const float* beta,
                      std::size_t step) {
    if (n > 0) kernelOf(build)(x, out, n, epsilon, gamma, beta, step);
}

void normaliseRow(const float* x, float* out, std::size_t n, float epsilon, const float* gamma, const float* beta, std::size_t step) {
    // Chosen at the first call and kept, so later rows repeat no processor check.
    static const Kernel kernel = kernelOf(processorRunsAvx2() ? NormaliseBuild::avx2 : NormaliseBuild::baseline);
    if (n > 0) kernel(x, out, n, epsilon, gamma, beta, step);
}

}  // namespace platform::mil
