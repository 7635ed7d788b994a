// The body of the matrix product on Eigen, compiled once per instruction set: gemm.cpp
// for the baseline, gemm-avx2.cpp and gemm-avx512.cpp for wider vector units. Those two
// define Eigen to a namespace of their own before this, so that none of Eigen's code built
// for their instructions can stand in, at link time, for the baseline build's.

#define EIGEN_DONT_PARALLELIZE
#include <algorithm>
#include <Eigen/Core>

#include "platform/ml/mil/gemm-blocks.hpp"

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

// Rows of a stored transpose one pass of the vector product reads at once, and how many
// rows ahead of them it asks the cache for: the processor's prefetcher follows that many
// streams poorly, and asking made a 640-unit lstm step's products, whose weights lie out of
// the private caches, about a tenth faster here.
constexpr std::size_t vectorRows = 8, vectorRowsAhead = 16;

// out[j] (+)= Σ x[p]·rows[j][p] for `count` rows of depth k, one accumulator a row, so a
// row's value depends on the row alone, not on where a block of rows starts. The depth's
// last part, less than a packet, is read as a packet padded with zeros.
template <std::size_t Count>
void rowsTimesVector(const float* x, const float* rows, std::size_t stride, std::size_t k, std::size_t ahead, float* out, bool accumulate) {
    using Packet = Eigen::internal::packet_traits<float>::type;
    constexpr std::size_t width = Eigen::internal::packet_traits<float>::size;
    // The loops over the rows unrolled, so that their sums stay in registers.
    Packet sum[Count];
#pragma GCC unroll 8
    for (auto& s : sum) s = Eigen::internal::pset1<Packet>(0.0f);
    const std::size_t whole = k / width * width;
    for (std::size_t p = 0; p < whole; p += width) {
        const Packet v = Eigen::internal::ploadu<Packet>(x + p);
        if (ahead && p % 16 == 0) {
#pragma GCC unroll 8
            for (std::size_t r = 0; r < Count; ++r) __builtin_prefetch(rows + (r + ahead) * stride + p, 0, 3);
        }
#pragma GCC unroll 8
        for (std::size_t r = 0; r < Count; ++r) sum[r] = Eigen::internal::pmadd(Eigen::internal::ploadu<Packet>(rows + r * stride + p), v, sum[r]);
    }
    if (whole < k) {
        alignas(64) float xTail[width] = {}, rowTail[width] = {};
        std::copy(x + whole, x + k, xTail);
        const Packet v = Eigen::internal::pload<Packet>(xTail);
#pragma GCC unroll 8
        for (std::size_t r = 0; r < Count; ++r) {
            std::copy(rows + r * stride + whole, rows + r * stride + k, rowTail);
            sum[r] = Eigen::internal::pmadd(Eigen::internal::pload<Packet>(rowTail), v, sum[r]);
        }
    }
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Count; ++r) {
        const float value = Eigen::internal::predux(sum[r]);
        out[r] = accumulate ? out[r] + value : value;
    }
}

// A single row times B stored transposed, as a layer's step reads its weight: B's columns
// are rows in memory, each read once.
void rowTimesTransposed(std::size_t n, std::size_t k, const float* x, const GemmOperand& b, const GemmOutput& c) {
    std::size_t j = 0;
    for (; j + vectorRows <= n; j += vectorRows) {
        // Near the end, the next block alone (a run of a few blocks is as fast as Eigen's loop).
        const std::size_t ahead = j + vectorRowsAhead + vectorRows <= n ? vectorRowsAhead : j + 2 * vectorRows <= n ? vectorRows : 0;
        rowsTimesVector<vectorRows>(x, b.data + j * b.stride, b.stride, k, ahead, c.data + j, c.accumulate);
    }
    for (; j < n; ++j) rowsTimesVector<1>(x, b.data + j * b.stride, b.stride, k, 0, c.data + j, c.accumulate);
}

}  // namespace

void GEMM_KERNEL(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, const GemmOutput& c) {
    if (m == 1 && b.transposed && (!a.transposed || a.stride == 1)) {
        rowTimesTransposed(n, k, a.data, b, c);
        return;
    }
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

namespace platform::mil::detail {
namespace {

using Index = Eigen::Index;
using Traits = Eigen::internal::gebp_traits<float, float>;
template <int Order>
using Operand = Eigen::internal::const_blas_data_mapper<float, Index, Order>;

// In Eigen's terms the product is C's transpose, column-major: Bᵀ·Aᵀ, so A's rows are the
// right-hand side's columns Eigen packs into its shared panel, and B's columns the rows of
// the left-hand side each block packs for itself.
std::size_t panelDepth(std::size_t m, std::size_t n, std::size_t k) {
    Index depth = static_cast<Index>(k), rows = static_cast<Index>(n), columns = static_cast<Index>(m);
    Eigen::internal::computeProductBlockingSizes<float, float>(depth, rows, columns, Index{1});
    return static_cast<std::size_t>(depth);
}

template <int Order>
void packRowsAs(const GemmOperand& a, std::size_t row, std::size_t rows, std::size_t depthBegin, std::size_t depth, float* panel) {
    const Operand<Order> right(a.data, static_cast<Index>(a.stride));
    Eigen::internal::gemm_pack_rhs<float, Index, Operand<Order>, Traits::nr, Order> pack;
    pack(panel, right.getSubMapper(static_cast<Index>(depthBegin), static_cast<Index>(row)), static_cast<Index>(depth), static_cast<Index>(rows));
}

void packRows(const GemmOperand& a, std::size_t row, std::size_t rows, std::size_t depthBegin, std::size_t depth, float* panel) {
    if (a.transposed) {
        packRowsAs<Eigen::RowMajor>(a, row, rows, depthBegin, depth, panel);
    } else {
        packRowsAs<Eigen::ColMajor>(a, row, rows, depthBegin, depth, panel);
    }
}

// Reads a float of every cache line of rows [row, row + rows) of a stored transpose, over
// [depthBegin, depthBegin + depth), in order. Packing such rows reads a line from each of
// many rows at a time, which the processor's prefetcher does not follow: for a weight out
// of cache the packing takes about half as long after this pass as without it.
void readRowsInOrder(const GemmOperand& b, std::size_t row, std::size_t rows, std::size_t depthBegin, std::size_t depth) {
    float sum = 0;
    for (std::size_t r = row; r < row + rows; ++r) {
        const float* from = b.data + r * b.stride + depthBegin;
        for (std::size_t k = 0; k < depth; k += 16) sum += from[k];
        sum += from[depth - 1];
    }
    __asm__ volatile("" : : "x"(sum));
}

void multiplyBothPacked(const PackedRun& packed, std::size_t rows, const PackedRun& columnsPacked, std::size_t columns, std::size_t depth, float* c,
                        std::size_t cStride) {
    using Result = Eigen::internal::blas_data_mapper<float, Index, Eigen::ColMajor, Eigen::Unaligned, 1>;
    Eigen::internal::gebp_kernel<float, float, Index, Result, Traits::mr, Traits::nr, false, false> kernel;
    const auto strideOf = [](const PackedRun& run) { return run.stride ? static_cast<Index>(run.stride) : Index{-1}; };
    kernel(Result(c, static_cast<Index>(cStride)), columnsPacked.data, packed.data, static_cast<Index>(columns), static_cast<Index>(depth),
           static_cast<Index>(rows), 1.0f, strideOf(columnsPacked), strideOf(packed), static_cast<Index>(columnsPacked.offset),
           static_cast<Index>(packed.offset));
}

template <int Order>
void packColumnsAs(const GemmOperand& b, std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* out) {
    const Operand<Order> left(b.data, static_cast<Index>(b.stride));
    Eigen::internal::gemm_pack_lhs<float, Index, Operand<Order>, Traits::mr, Traits::LhsProgress, typename Traits::LhsPacket4Packing, Order> pack;
    pack(out, left.getSubMapper(static_cast<Index>(column), static_cast<Index>(depthBegin)), static_cast<Index>(depth), static_cast<Index>(columns));
}

void multiplyPacked(const PackedRun& packed, std::size_t rows, const GemmOperand& b, std::size_t column, std::size_t columns, std::size_t depthBegin,
                    std::size_t depth, float* scratch, float* c, std::size_t cStride) {
    if (b.transposed) {
        readRowsInOrder(b, column, columns, depthBegin, depth);
        packColumnsAs<Eigen::RowMajor>(b, column, columns, depthBegin, depth, scratch);
    } else {
        packColumnsAs<Eigen::ColMajor>(b, column, columns, depthBegin, depth, scratch);
    }
    multiplyBothPacked(packed, rows, {scratch}, columns, depth, c, cStride);
}

void packAllColumns(const GemmOperand& b, std::size_t n, std::size_t k, float* out) {
    if (b.transposed) {
        packColumnsAs<Eigen::RowMajor>(b, 0, n, 0, k, out);
    } else {
        packColumnsAs<Eigen::ColMajor>(b, 0, n, 0, k, out);
    }
}

void packAllRows(const GemmOperand& a, std::size_t m, std::size_t k, float* out) { packRows(a, 0, m, 0, k, out); }

}  // namespace

extern const GemmBlocks GEMM_BLOCKS;
const GemmBlocks GEMM_BLOCKS{Traits::nr, Traits::mr, panelDepth, packRows, multiplyPacked, multiplyBothPacked, packAllColumns, packAllRows};

}  // namespace platform::mil::detail
