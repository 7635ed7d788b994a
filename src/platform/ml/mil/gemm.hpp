#pragma once
// The one matrix product of the kernels: C = A·B, or C += A·B, on fp32 matrices stored
// row-major with a leading dimension, either operand possibly stored transposed, on Eigen's
// kernels (a single row times a stored transpose, a layer's step, on a loop of its own).
// The parallel form shares the blocks of C out over the pool: they start where the shape
// alone says, so its values are the same bits on any number of threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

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
// Called on the thread that computed it with each block of C once it is done: rows
// [rowBegin, rowEnd) and columns [columnBegin, columnEnd), while it is still in cache.
using GemmBlockDone = std::function<void(std::size_t rowBegin, std::size_t rowEnd, std::size_t columnBegin, std::size_t columnEnd)>;

// The same, over the pool when the product is large enough.
void parallelGemm(MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b,
                  const GemmOutput& c, const GemmBlockDone& done = {});

// Fills panel with columns [column, column + columns) of B over its rows [depthBegin,
// depthBegin + depth): as a [depth, columns] block, or with transposed as [columns, depth]
// (B's transpose, as a weight stores it).
using PanelDecoder = std::function<void(std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* panel)>;

// C (+)= A · B over the pool, B made a panel at a time into a small buffer of each worker's,
// never whole: a compressed weight decoded, or a convolution's im2col rows formed.
void panelGemm(MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, bool transposed, const PanelDecoder& decode,
               const GemmOutput& c, const GemmBlockDone& done = {});
// Whether panelGemm packs A once for all of C's columns, each block of them decoding its
// panels of B as it reads them (otherwise it runs a product per panel of B's columns).
bool panelGemmSharesA(std::size_t m, std::size_t n, std::size_t k);
// Columns of B a panel holds for an inner size of k: about 64 KB of floats.
std::size_t panelColumns(std::size_t k);

// A group of B's columns as the kernel reads them packed: for each depth in turn, the
// values of its width columns from first on.
struct GemmColumnGroup {
    std::size_t first, width;
};
// The groups of a block of B's columns (from its first on, in order), columns wide.
const std::vector<GemmColumnGroup>& gemmColumnGroups(std::size_t columns);
// Fills packed with columns [column, column + columns) of B over its rows [depthBegin,
// depthBegin + depth) as the kernel reads them: each group of gemmColumnGroups(columns) at
// (its first) x depth.
using PanelPacker = std::function<void(std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* packed)>;

// One operand of the product packed once, over its whole depth, in the layout the widest
// build's kernel reads: B's columns (a linear's weight) or A's rows (a conv's). Products
// that read it skip packing it; where the product of the stored one is shared out they give
// its bits, elsewhere (a small or thin product) they agree with it within rounding.
class GemmPackedOperand {
public:
    enum class Side { a, b };
    // side b: B [k, outer] as stored (transposed: as [outer, k]); side a: A [outer, k]. Its
    // columns (rows) are packed as parts equal runs of them, each on its own from part x
    // (outer / parts) x k on: a conv's groups, each a product of its own.
    GemmPackedOperand(Side side, std::size_t outer, std::size_t k, const GemmOperand& stored, std::size_t parts = 1);
    ~GemmPackedOperand();
    GemmPackedOperand(const GemmPackedOperand&) = delete;
    GemmPackedOperand& operator=(const GemmPackedOperand&) = delete;

    Side side() const { return side_; }
    std::size_t outer() const { return outer_; }  // B's columns or A's rows
    std::size_t depth() const { return depth_; }
    std::size_t parts() const { return parts_; }
    const float* data() const { return data_; }
    // The kernel's groups of columns (rows) of a part, in order: from (its first) x k on in
    // the part, each holds its width values for each depth in turn.
    const std::vector<GemmColumnGroup>& groups() const { return groups_; }
    std::size_t bytes() const { return outer_ * depth_ * sizeof(float); }
    // Values [depthBegin, depthBegin + count) of B's column (A's row) j, at out, out + step, ...
    void read(std::size_t j, std::size_t depthBegin, std::size_t count, float* out, std::size_t step = 1) const;

private:
    const GemmColumnGroup& groupOf(std::size_t j) const;

    Side side_;
    std::size_t outer_, depth_, parts_;
    float* data_ = nullptr;
    std::vector<GemmColumnGroup> groups_;  // the kernel's groups of columns (rows) of a part, in order
};

// C (+)= A · B with B packed (side b), for any shape: A is packed in strips of rows, each
// by the thread that runs that strip's blocks of C, on the calling thread where the product
// is small; the blocks run the depth's panels in order, so its values are the same bits on
// any number of threads. Where C is not added to, each of its rows starts at the n values of
// rowStart (a bias) if given, else at zero, each block set by the thread that computes it:
// the bits of setting C first and adding to it, without a pass of its own over C.
void parallelGemm(MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmPackedOperand& b,
                  const GemmOutput& c, const GemmBlockDone& done = {}, const float* rowStart = nullptr);

// One product of parallelGemmSum: C (+)= A · B with B packed (side b in one part, its outer
// C's columns), the rows of C starting at rowStart (n values, a bias) where it is given.
struct GemmTerm {
    GemmOperand a;
    const GemmPackedOperand* b = nullptr;
    GemmOutput c;
    const float* rowStart = nullptr;
};
// Several products of one shape of C [m, n] in a single loop over the pool, a block of C at a
// time: done sees each block once every term's product has it, so an op that adds the
// products hands its work to the workers once, not once per product. Each term's values are
// the bits parallelGemm gives it.
void parallelGemmSum(MilThreadPool& pool, std::size_t m, std::size_t n, const std::vector<GemmTerm>& terms, const GemmBlockDone& done);

// panelGemm where panelGemmSharesA holds, with A part part of a (side a) and B's columns
// packed as the kernel reads them, in strips, each by the thread that runs its blocks.
// Where C is not added to, row i of it starts at rowValues[i] (a bias) if given, else at
// zero, each block set by the thread that computes it.
void panelGemm(MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmPackedOperand& a, std::size_t part, const PanelPacker& pack,
               const GemmOutput& c, const GemmBlockDone& done = {}, const float* rowValues = nullptr);

// A's rows packed once over the whole depth, as the widest build's kernel reads them, for
// products of a few of its rows each on a thread of their own (the cut of a transposed
// conv): A [m, k] into rows (m x k floats, 64-byte aligned).
void gemmPackRows(const GemmOperand& a, std::size_t m, std::size_t k, float* rows);
// Products of rows from A's first may start at multiples of this.
std::size_t gemmRowGroup();
// C [count, n] (+)= rows [row, row + count) of A [m, k] as gemmPackRows packed it, times B
// [k, n], on this thread. The depth's panels follow from A's shape alone, so each value has
// the same bits however the rows and columns are cut.
void gemmPackedRows(const float* rows, std::size_t m, std::size_t k, std::size_t row, std::size_t count, std::size_t n, const GemmOperand& b,
                    const GemmOutput& c);

// The builds of the product, for tests that compare them.
enum class GemmBuild { baseline, avx2, avx512 };
bool gemmBuildRuns(GemmBuild build);  // whether this processor has its instructions
void gemmWith(GemmBuild build, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, const GemmOutput& c);
void parallelGemmWith(GemmBuild build, MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b,
                      const GemmOutput& c, const GemmBlockDone& done = {});

}  // namespace platform::mil
