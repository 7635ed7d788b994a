// The body of the matrix product on Eigen, compiled once per instruction set: gemm.cpp
// for the baseline, gemm-avx2.cpp and gemm-avx512.cpp for wider vector units. Those two
// define Eigen to a namespace of their own before this, so that none of Eigen's code built
// for their instructions can stand in, at link time, for the baseline build's.

#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>

#include "platform/ml/mil/gemm.hpp"

namespace platform::mil::detail {
namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ColumnMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
using Stride = Eigen::OuterStride<>;

// Calls f with the operand mapped as a rows x cols matrix.
template <class F>
void mapped(const GemmOperand& operand, std::size_t rows, std::size_t cols, F&& f) {
    const auto r = static_cast<Eigen::Index>(rows), c = static_cast<Eigen::Index>(cols);
    const Stride stride(static_cast<Eigen::Index>(operand.stride));
    if (operand.transposed) {
        f(Eigen::Map<const ColumnMatrix, 0, Stride>(operand.data, r, c, stride));
    } else {
        f(Eigen::Map<const RowMatrix, 0, Stride>(operand.data, r, c, stride));
    }
}

}  // namespace

void GEMM_KERNEL(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, const GemmOutput& c) {
    Eigen::Map<RowMatrix, 0, Stride> out(c.data, static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(n),
                                        Stride(static_cast<Eigen::Index>(c.stride)));
    mapped(a, m, k, [&](const auto& left) {
        mapped(b, k, n, [&](const auto& right) {
            if (c.accumulate) {
                out.noalias() += left * right;
            } else {
                out.noalias() = left * right;
            }
        });
    });
}

}  // namespace platform::mil::detail
