#pragma once
// The one matrix product of the kernels: C = A·B, or C += A·B, on fp32 matrices stored
// row-major with a leading dimension, either operand possibly stored transposed. Eigen
// computes each block on one thread; the parallel form cuts the rows (or, for a product of
// few rows, the columns) into blocks for the pool.

#include <cstddef>

namespace platform {
class MilThreadPool;
}

namespace platform::mil {

struct GemmOperand {
    const float* data = nullptr;
    std::size_t stride = 0;    // elements from one stored row to the next
    bool transposed = false;   // the memory holds the operand's transpose
};

struct GemmOutput {
    float* data = nullptr;
    std::size_t stride = 0;
    bool accumulate = false;  // add the product to what C holds
};

// C [m, n] from A [m, k] and B [k, n], on this thread, with the widest build of the
// product this processor runs.
void gemm(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, const GemmOutput& c);
// The same, over the pool when the product is large enough.
void parallelGemm(MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b,
                  const GemmOutput& c);

// The builds of the product, for tests that compare them.
enum class GemmBuild { baseline, avx2, avx512 };
bool gemmBuildRuns(GemmBuild build);  // whether this processor has its instructions
void gemmWith(GemmBuild build, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, const GemmOutput& c);

}  // namespace platform::mil
