#pragma once
// The pieces of the matrix product that gemm.cpp shares out over the pool, one set per
// instruction set. A's rows are packed once, a panel of the depth at a time, and every block
// of C's columns reads them; each block packs its own columns of B. Where one operand comes
// packed already, the other is packed in strips, each by the thread that runs its blocks.
// Each value of C is summed in the same order whatever the blocks and threads, so the bits
// never depend on them.

#include <cstddef>

#include "platform/ml/mil/gemm.hpp"

namespace platform::mil::detail {

// Where a block's packed operand lies: packed over the panel's depth alone (stride 0), or
// packed once over the whole depth, its groups stride floats apart, the panel from offset on.
struct PackedRun {
    const float* data = nullptr;
    std::size_t stride = 0, offset = 0;
};

struct GemmBlocks {
    // Rows of packed A (and of C) are taken in groups of this many; a group's packed rows
    // start at (its first row) x (the panel's depth) in the panel.
    std::size_t rowGroup;
    // Blocks of C's columns start at multiples of this.
    std::size_t columnGroup;
    // The depth of a panel for a product of this shape, from the shape alone.
    std::size_t (*panelDepth)(std::size_t m, std::size_t n, std::size_t k);
    // Packs rows [row, row + rows) of A, depth [depthBegin, depthBegin + depth), into panel
    // (rows x depth floats).
    void (*packRows)(const GemmOperand& a, std::size_t row, std::size_t rows, std::size_t depthBegin, std::size_t depth, float* panel);
    // c [rows, columns) += packed rows x B's columns [column, column + columns) over depth
    // [depthBegin, depthBegin + depth), packing those columns into scratch (columns x depth
    // floats, 64-byte aligned); c points at the block's first value.
    void (*multiplyPacked)(const PackedRun& packed, std::size_t rows, const GemmOperand& b, std::size_t column, std::size_t columns,
                           std::size_t depthBegin, std::size_t depth, float* scratch, float* c, std::size_t cStride);
    // The same with B's columns packed already.
    void (*multiplyBothPacked)(const PackedRun& packed, std::size_t rows, const PackedRun& columnsPacked, std::size_t columns, std::size_t depth,
                               float* c, std::size_t cStride);
    // All of B's columns (n of them, k deep), or all of A's rows (m of them), packed over the
    // whole depth: the group of columns or rows from j on starts at j x k.
    void (*packAllColumns)(const GemmOperand& b, std::size_t n, std::size_t k, float* out);
    void (*packAllRows)(const GemmOperand& a, std::size_t m, std::size_t k, float* out);
};

// The pieces of the widest build this processor runs: those the product itself uses.
const GemmBlocks& widestGemmBlocks();

}  // namespace platform::mil::detail
