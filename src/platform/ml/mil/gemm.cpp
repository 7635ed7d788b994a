#include "platform/ml/mil/gemm.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/processor-features.hpp"

#define GEMM_KERNEL gemmBaseline
#define GEMM_BLOCKS gemmBlocksBaseline
#include "platform/ml/mil/gemm-kernel.inl"

namespace platform::mil {
namespace detail {
void gemmAvx2(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, const GemmOutput& c);
void gemmAvx512(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, const GemmOutput& c);
extern const GemmBlocks gemmBlocksAvx2;
extern const GemmBlocks gemmBlocksAvx512;
}  // namespace detail

namespace {

using Kernel = void (*)(std::size_t, std::size_t, std::size_t, const GemmOperand&, const GemmOperand&, const GemmOutput&);

Kernel kernelOf(GemmBuild build) {
    switch (build) {
        case GemmBuild::avx512: return detail::gemmAvx512;
        case GemmBuild::avx2: return detail::gemmAvx2;
        case GemmBuild::baseline: break;
    }
    return detail::gemmBaseline;
}

const detail::GemmBlocks& blocksOf(GemmBuild build) {
    switch (build) {
        case GemmBuild::avx512: return detail::gemmBlocksAvx512;
        case GemmBuild::avx2: return detail::gemmBlocksAvx2;
        case GemmBuild::baseline: break;
    }
    return detail::gemmBlocksBaseline;
}

// The widest build of the product this processor runs.
GemmBuild widestBuild() {
    for (auto build : {GemmBuild::avx512, GemmBuild::avx2}) {
        if (gemmBuildRuns(build)) return build;
    }
    return GemmBuild::baseline;
}

// Products below this many multiply-adds stay on the calling thread.
constexpr std::size_t parallelWork = std::size_t{1} << 18;

GemmOperand rowsFrom(const GemmOperand& operand, std::size_t row) {
    return {operand.transposed ? operand.data + row : operand.data + row * operand.stride, operand.stride, operand.transposed};
}

GemmOperand columnsFrom(const GemmOperand& operand, std::size_t column) {
    return {operand.transposed ? operand.data + column * operand.stride : operand.data + column, operand.stride, operand.transposed};
}

std::size_t divideUp(std::size_t value, std::size_t by) { return (value + by - 1) / by; }

// Floats on 64-byte boundaries, as Eigen's kernels load packed operands.
class AlignedFloats {
public:
    float* reserve(std::size_t count) {
        if (count > size_) {
            // Nothing held while asking: a failed request must not leave the old size beside no buffer.
            size_ = 0;
            data_.reset(static_cast<float*>(std::aligned_alloc(64, divideUp(count * sizeof(float), 64) * 64)));
            if (!data_) throw std::bad_alloc();
            size_ = count;
        }
        return data_.get();
    }
    float* data() const { return data_.get(); }

private:
    struct Free {
        void operator()(float* data) const { std::free(data); }
    };
    std::unique_ptr<float, Free> data_;
    std::size_t size_ = 0;
};

// A's rows packed at once stay within this, so that every block of C reads them from the
// shared cache.
constexpr std::size_t sharedRowsBytes = std::size_t{8} << 20;
// A block of C is at most this many columns wide (its packed B within the private cache).
constexpr std::size_t blockColumnsAtMost = 384;
// Rows of A one packing step takes.
constexpr std::size_t packRowsPerStep = 64;
// Rows of A a strip holds at least where A has many: each value of the packed weight read
// serves that many rows.
constexpr std::size_t richRows = 64;

// columnsOf(column, columns, depthBegin, depth, again) gives where a block reads those columns
// of B over that depth; again says the next block of the same thread is likely to read them
// too (another block of rows).
struct ColumnsRead {
    GemmOperand b;
    std::size_t column = 0, depthBegin = 0;  // the block's first in b
};

// The products whose rows and columns both span blocks. A's rows are packed once, a chunk
// of them at a time, and read by every block of C's columns, each packing only its own
// columns of B (a block of rows that multiplied all of B would pack all of B). A block runs
// the panels of the depth in order, so each value of C adds them up in one order whoever
// computes it, and only the end of the loop waits for a worker the scheduler put aside.
// With columnsFirst, the blocks of rows of one block of columns follow each other, so that a
// thread reading B through a decoder decodes those columns once for all of them.
template <class ColumnsOf>
void sharedPanelGemm(MilThreadPool& pool, const detail::GemmBlocks& blocks, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a,
                     const ColumnsOf& columnsOf, const GemmOutput& c, const GemmBlockDone& done, bool columnsFirst = false) {
    const std::size_t depth = blocks.panelDepth(m, n, k), group = blocks.rowGroup, panels = divideUp(k, depth);
    const std::size_t chunkRows = std::max(packRowsPerStep, sharedRowsBytes / (k * sizeof(float)) / group * group);
    // Enough blocks for every thread to take many, whatever their width: the bits do not
    // depend on it, as blocks start at multiples of the kernel's groups. A thread the
    // scheduler puts aside holds the others up by the block it holds, so on a pool blocks
    // are small: a narrower one costs nothing (each strip of B's columns reads all of A's
    // packed rows however the columns are cut), a shorter one packs B's columns again (and
    // decodes them again where B is a compressed weight).
    const std::size_t threads = pool.threadCount(), wanted = threads > 1 ? 16 * threads : 4;
    const std::size_t columnGroups = divideUp(n, blocks.columnGroup);
    const std::size_t widthGroups = divideUp(columnGroups, std::clamp(wanted, divideUp(n, blockColumnsAtMost), columnGroups));
    const std::size_t width = widthGroups * blocks.columnGroup, across = divideUp(n, width);
    thread_local AlignedFloats packed;  // this caller's, read by the workers only during its loops
    for (std::size_t chunk = 0; chunk < m; chunk += chunkRows) {
        const std::size_t rows = std::min(chunkRows, m - chunk);
        const std::size_t packSteps = divideUp(rows, packRowsPerStep);
        // Blocks of rows too only where there are few of columns: each packs B's columns again.
        std::size_t down = 1;
        if (2 * across < wanted) down = std::clamp(divideUp(wanted, across), std::size_t{1}, std::max<std::size_t>(1, rows / packRowsPerStep));
        const std::size_t height = divideUp(divideUp(rows, down), group) * group;
        down = divideUp(rows, height);
        // The panels one after another, each rows x its depth.
        float* const rowsPacked = packed.reserve(rows * k);
        pool.parallelFor(panels * packSteps, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t task = begin; task < end; ++task) {
                const std::size_t depthBegin = task / packSteps * depth, panelDepth = std::min(depth, k - depthBegin);
                const std::size_t first = task % packSteps * packRowsPerStep;
                blocks.packRows(a, chunk + first, std::min(packRowsPerStep, rows - first), depthBegin, panelDepth,
                                rowsPacked + depthBegin * rows + first * panelDepth);
            }
        });
        pool.parallelFor(across * down, 1, [&](std::size_t begin, std::size_t end) {
            thread_local AlignedFloats scratch;
            float* own = scratch.reserve(width * depth);
            for (std::size_t block = begin; block < end; ++block) {
                const std::size_t column = (columnsFirst ? block / down : block % across) * width, columns = std::min(width, n - column);
                const std::size_t row = (columnsFirst ? block % down : block / across) * height, count = std::min(height, rows - row);
                float* out = c.data + (chunk + row) * c.stride + column;
                if (!c.accumulate) {
                    for (std::size_t i = 0; i < count; ++i) std::fill_n(out + i * c.stride, columns, 0.0f);
                }
                for (std::size_t depthBegin = 0; depthBegin < k; depthBegin += depth) {
                    const std::size_t panelDepth = std::min(depth, k - depthBegin);
                    const ColumnsRead read = columnsOf(column, columns, depthBegin, panelDepth, down > 1);
                    const detail::PackedRun packedRows{rowsPacked + depthBegin * rows + row * panelDepth};
                    blocks.multiplyPacked(packedRows, count, read.b, read.column, columns, read.depthBegin, panelDepth, own, out, c.stride);
                }
                if (done) done(chunk + row, chunk + row + count, column, column + columns);
            }
        });
    }
}

// A call's own strip of the operand still to pack, kept by each thread that packs it.
struct KeptStrip {
    std::uint64_t call = 0;
    std::size_t first = 0;
    AlignedFloats values;
};

// The products with one operand packed already: B's columns (a linear's weight, rowStrips)
// or A's rows (a conv's). The other operand is cut into strips, and the blocks of C of one
// strip follow each other, so that a thread packs a strip once, over the whole depth, for all
// of its blocks it runs: the pool's ranges are runs of blocks, so a strip is packed by about
// one thread, never by one of its blocks each, and there is no loop of packing apart from the
// product's. Blocks start at multiples of the kernel's groups and run the panels of the depth
// in order, so their bits do not depend on the cut.
// packStrip(first, count, depthBegin, depth, out) packs count rows of A (columns of B) from
// first on over that depth, as the kernel reads them: the group from j on at j x depth.
using StripPacker = std::function<void(std::size_t first, std::size_t count, std::size_t depthBegin, std::size_t depth, float* out)>;
// How stripGemm cuts C: strips of A's rows (of B's columns) and blocks of the packed side
// within them. Where C is cut changes no bits.
struct StripCut {
    std::size_t stripSize, strips, otherSize, others;
};

StripCut stripCut(std::size_t threads, const detail::GemmBlocks& blocks, std::size_t m, std::size_t n, std::size_t k, bool rowStrips) {
    const std::size_t wanted = threads > 1 ? 8 * threads : 1;
    // Strips of A's rows or of B's columns, in the kernel's groups, within about 256 KB packed.
    const std::size_t stripExtent = rowStrips ? m : n, otherExtent = rowStrips ? n : m;
    const std::size_t stripGroup = rowStrips ? blocks.rowGroup : blocks.columnGroup, otherGroup = rowStrips ? blocks.columnGroup : blocks.rowGroup;
    std::size_t stripLeast = rowStrips ? 16 : blocks.columnGroup;
    // With rows enough for two strips of richRows per thread, strips no thinner: thinner
    // ones (32 rows of 1,024 on four threads, 16 of 4,096 on any) read the packed weight
    // from the shared cache two to four times as often per multiply-add, and four threads
    // reading it at once wait for it. A deep strip outgrows the private cache, but the kernel
    // reads it a panel of the depth at a time, once per block.
    if (rowStrips && stripExtent >= 2 * threads * richRows) stripLeast = richRows;
    const std::size_t stripMost = std::max(stripLeast, (std::size_t{1} << 16) / k / stripGroup * stripGroup);
    const std::size_t stripSize = std::clamp(divideUp(divideUp(stripExtent, wanted), stripGroup) * stripGroup, stripLeast, stripMost);
    const std::size_t strips = divideUp(stripExtent, stripSize);
    // The packed side in blocks where the strips are too few to share out, or too long for
    // the private cache to hold a strip of C's block.
    const std::size_t otherMost = rowStrips ? blockColumnsAtMost : 256, otherLeast = rowStrips ? blocks.columnGroup : 16;
    std::size_t pieces = std::max(divideUp(otherExtent, otherMost), strips < wanted ? divideUp(wanted, strips) : 1);
    pieces = std::min(pieces, std::max<std::size_t>(1, otherExtent / otherLeast));
    // Where the strips are too few to share out, B's columns in about as many blocks as asked
    // for, each whole groups of them: rounded up, a few groups would make half as many blocks
    // (640 columns in 13 pieces of 48 make 7 of 96), too few to share out evenly. Otherwise
    // rounded up, so that no thin block is left at the end.
    const std::size_t pieceSize = divideUp(otherExtent, pieces);
    const std::size_t otherSize = rowStrips && strips < wanted ? std::max<std::size_t>(1, (pieceSize + otherGroup / 2) / otherGroup) * otherGroup
                                                                : divideUp(pieceSize, otherGroup) * otherGroup;
    return {stripSize, strips, otherSize, divideUp(otherExtent, otherSize)};
}

// Where given (c.accumulate false), C starts at rowValues[i] along row i, or at the n values
// of rowStart along each row, in place of zero.
void stripGemm(MilThreadPool& pool, const detail::GemmBlocks& blocks, std::size_t m, std::size_t n, std::size_t k, bool rowStrips,
               const StripPacker& packStrip, const float* packed, const GemmOutput& c, const GemmBlockDone& done, const float* rowValues = nullptr,
               const float* rowStart = nullptr) {
    const std::size_t depth = blocks.panelDepth(m, n, k);
    const std::size_t stripExtent = rowStrips ? m : n, otherExtent = rowStrips ? n : m;
    const auto [stripSize, strips, otherSize, others] = stripCut(pool.threadCount(), blocks, m, n, k, rowStrips);
    static std::atomic<std::uint64_t> calls{0};
    const std::uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    pool.parallelFor(strips * others, 1, [&](std::size_t begin, std::size_t end) {
        thread_local KeptStrip kept;
        thread_local AlignedFloats panel;
        for (std::size_t block = begin; block < end; ++block) {
            const std::size_t first = block / others * stripSize, count = std::min(stripSize, stripExtent - first);
            const std::size_t otherFirst = block % others * otherSize, otherCount = std::min(otherSize, otherExtent - otherFirst);
            // A strip that one block reads is packed a panel at a time as it is read, in cache.
            if (others > 1 && (kept.call != call || kept.first != first)) {
                packStrip(first, count, 0, k, kept.values.reserve(count * k));
                kept.call = call;
                kept.first = first;
            }
            const std::size_t row = rowStrips ? first : otherFirst, rows = rowStrips ? count : otherCount;
            const std::size_t column = rowStrips ? otherFirst : first, columns = rowStrips ? otherCount : count;
            float* out = c.data + row * c.stride + column;
            if (!c.accumulate) {
                for (std::size_t i = 0; i < rows; ++i) {
                    if (rowStart) {
                        std::copy_n(rowStart + column, columns, out + i * c.stride);
                    } else {
                        std::fill_n(out + i * c.stride, columns, rowValues ? rowValues[row + i] : 0.0f);
                    }
                }
            }
            for (std::size_t depthBegin = 0; depthBegin < k; depthBegin += depth) {
                const std::size_t panelDepth = std::min(depth, k - depthBegin);
                detail::PackedRun strip{kept.values.data(), k, depthBegin};
                if (others == 1) {
                    strip = {panel.reserve(count * panelDepth)};
                    packStrip(first, count, depthBegin, panelDepth, panel.data());
                }
                const detail::PackedRun whole{packed + otherFirst * k, k, depthBegin};
                blocks.multiplyBothPacked(rowStrips ? strip : whole, rows, rowStrips ? whole : strip, columns, panelDepth, out, c.stride);
            }
            if (done) done(row, row + rows, column, column + columns);
        }
    });
}

}  // namespace

bool gemmBuildRuns(GemmBuild build) {
    switch (build) {
        case GemmBuild::avx512: return processorRunsAvx512();
        case GemmBuild::avx2: return processorRunsAvx2();
        case GemmBuild::baseline: break;
    }
    return true;
}

void gemmWith(GemmBuild build, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, const GemmOutput& c) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        if (!c.accumulate) {
            for (std::size_t i = 0; i < m; ++i) std::fill_n(c.data + i * c.stride, n, 0.0f);
        }
        return;
    }
    kernelOf(build)(m, n, k, a, b, c);
}

void gemm(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, const GemmOutput& c) {
    static const Kernel kernel = kernelOf(widestBuild());
    if (m == 0 || n == 0 || k == 0) {
        gemmWith(GemmBuild::baseline, m, n, k, a, b, c);
        return;
    }
    kernel(m, n, k, a, b, c);
}

void parallelGemmWith(GemmBuild build, MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b,
                      const GemmOutput& c, const GemmBlockDone& done) {
    if (m * n * k < parallelWork) {
        gemmWith(build, m, n, k, a, b, c);
        if (done) done(0, m, 0, n);
        return;
    }
    const detail::GemmBlocks& blocks = blocksOf(build);
    if (m >= packRowsPerStep && n >= blocks.columnGroup) {
        const auto columnsOf = [&](std::size_t column, std::size_t, std::size_t depthBegin, std::size_t, bool) { return ColumnsRead{b, column, depthBegin}; };
        sharedPanelGemm(pool, blocks, m, n, k, a, columnsOf, c, done);
        return;
    }
    // Few rows or few columns: blocks of the longer side, each a product of its own. Where
    // they start depends on the shape alone, as Eigen rounds a block by where it ends.
    const bool byRows = m >= n;
    const std::size_t extent = byRows ? m : n;
    const std::size_t width = std::max<std::size_t>(16, divideUp(divideUp(extent, 32), 8) * 8);
    pool.parallelFor(divideUp(extent, width), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t block = begin; block < end; ++block) {
            const std::size_t first = block * width, count = std::min(width, extent - first);
            if (byRows) {
                gemmWith(build, count, n, k, rowsFrom(a, first), b, {c.data + first * c.stride, c.stride, c.accumulate});
                if (done) done(first, first + count, 0, n);
            } else {
                gemmWith(build, m, count, k, a, columnsFrom(b, first), {c.data + first, c.stride, c.accumulate});
                if (done) done(0, m, first, first + count);
            }
        }
    });
}

void parallelGemm(MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b,
                  const GemmOutput& c, const GemmBlockDone& done) {
    static const GemmBuild widest = widestBuild();
    parallelGemmWith(widest, pool, m, n, k, a, b, c, done);
}

namespace {

// The kernel's groups of count columns (rows) as pack packs them, from a probe two deep
// whose values name their column and depth: a group of width w holds w values of depth 0,
// then w of depth 1.
std::vector<GemmColumnGroup> groupsOf(void (*pack)(const GemmOperand&, std::size_t, std::size_t, float*), bool transposed, std::size_t count) {
    std::vector<float> probe(count * 2), packed(count * 2);
    for (std::size_t j = 0; j < count; ++j) probe[j * 2] = static_cast<float>(j * 2), probe[j * 2 + 1] = static_cast<float>(j * 2 + 1);
    pack({probe.data(), 2, transposed}, count, 2, packed.data());
    std::vector<GemmColumnGroup> groups;
    for (std::size_t at = 0; at < packed.size();) {
        const auto first = static_cast<std::size_t>(packed[at]) / 2;
        std::size_t width = 0;
        while (at + width < packed.size() && static_cast<std::size_t>(packed[at + width]) % 2 == 0) ++width;
        groups.push_back({first, width});
        at += 2 * width;
    }
    return groups;
}

}  // namespace

const std::vector<GemmColumnGroup>& gemmColumnGroups(std::size_t columns) {
    static const detail::GemmBlocks& blocks = blocksOf(widestBuild());
    // A product's blocks come in a width or two.
    thread_local std::vector<std::pair<std::size_t, std::vector<GemmColumnGroup>>> known;
    for (const auto& [count, groups] : known) {
        if (count == columns) return groups;
    }
    if (known.size() >= 8) known.erase(known.begin());
    known.emplace_back(columns, groupsOf(blocks.packAllColumns, true, columns));
    return known.back().second;
}

GemmPackedOperand::GemmPackedOperand(Side side, std::size_t outer, std::size_t k, const GemmOperand& stored, std::size_t parts)
    : side_(side), outer_(outer), depth_(k), parts_(std::max<std::size_t>(parts, 1)) {
    static const detail::GemmBlocks& blocks = blocksOf(widestBuild());
    const auto pack = side == Side::b ? blocks.packAllColumns : blocks.packAllRows;
    // Freed here if what follows throws: the destructor runs only once the constructor ends.
    std::unique_ptr<float, void (*)(void*)> held(static_cast<float*>(std::aligned_alloc(64, divideUp(std::max<std::size_t>(bytes(), 1), 64) * 64)), std::free);
    if (!held) throw std::bad_alloc();
    data_ = held.get();
    if (outer == 0 || k == 0) {
        held.release();
        return;
    }
    const std::size_t each = outer / parts_;
    for (std::size_t part = 0; part < parts_; ++part) {
        const std::size_t first = part * each;
        const GemmOperand from = side == Side::a || stored.transposed ? GemmOperand{stored.data + first * stored.stride, stored.stride, stored.transposed}
                                                                      : GemmOperand{stored.data + first, stored.stride, false};
        pack(from, each, k, data_ + first * k);
    }
    groups_ = groupsOf(pack, side == Side::b, each);
    held.release();
}

GemmPackedOperand::~GemmPackedOperand() { std::free(data_); }

void gemmPackRows(const GemmOperand& a, std::size_t m, std::size_t k, float* rows) {
    static const detail::GemmBlocks& blocks = blocksOf(widestBuild());
    if (m > 0 && k > 0) blocks.packAllRows(a, m, k, rows);
}

std::size_t gemmRowGroup() { return blocksOf(widestBuild()).rowGroup; }

const detail::GemmBlocks& detail::widestGemmBlocks() { return blocksOf(widestBuild()); }

void gemmPackedRows(const float* rows, std::size_t m, std::size_t k, std::size_t row, std::size_t count, std::size_t n, const GemmOperand& b,
                    const GemmOutput& c) {
    static const detail::GemmBlocks& blocks = blocksOf(widestBuild());
    if (!c.accumulate) {
        for (std::size_t i = 0; i < count; ++i) std::fill_n(c.data + i * c.stride, n, 0.0f);
    }
    if (count == 0 || n == 0 || k == 0) return;
    // A wide product's depth for A's shape: the same panels for every cut.
    const std::size_t depth = blocks.panelDepth(m, blockColumnsAtMost, k);
    thread_local AlignedFloats scratch;
    const std::size_t width = std::min(n, blockColumnsAtMost);
    float* own = scratch.reserve(width * std::min(depth, k));
    for (std::size_t column = 0; column < n; column += width) {
        const std::size_t columns = std::min(width, n - column);
        for (std::size_t depthBegin = 0; depthBegin < k; depthBegin += depth) {
            const std::size_t panelDepth = std::min(depth, k - depthBegin);
            blocks.multiplyPacked({rows + row * k, k, depthBegin}, count, b, column, columns, depthBegin, panelDepth, own, c.data + column, c.stride);
        }
    }
}

const GemmColumnGroup& GemmPackedOperand::groupOf(std::size_t j) const {
    const auto after = std::upper_bound(groups_.begin(), groups_.end(), j, [](std::size_t value, const GemmColumnGroup& group) { return value < group.first; });
    return *(after - 1);
}

void GemmPackedOperand::read(std::size_t j, std::size_t depthBegin, std::size_t count, float* out, std::size_t step) const {
    const std::size_t each = outer_ / parts_, partFirst = j / each * each;
    const GemmColumnGroup& group = groupOf(j - partFirst);
    const float* from = data_ + (partFirst + group.first) * depth_ + depthBegin * group.width + (j - partFirst - group.first);
    for (std::size_t p = 0; p < count; ++p) out[p * step] = from[p * group.width];
}

void parallelGemm(MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmPackedOperand& b,
                  const GemmOutput& c, const GemmBlockDone& done, const float* rowStart) {
    if (m == 0 || n == 0) return;
    if (c.accumulate) rowStart = nullptr;
    if (k == 0) {
        gemmWith(GemmBuild::baseline, m, n, k, a, {}, c);
        if (rowStart) {
            for (std::size_t i = 0; i < m; ++i) std::copy_n(rowStart, n, c.data + i * c.stride);
        }
        if (done) done(0, m, 0, n);
        return;
    }
    static const detail::GemmBlocks& blocks = blocksOf(widestBuild());
    const auto packRows = [&](std::size_t row, std::size_t rows, std::size_t depthBegin, std::size_t depth, float* out) {
        blocks.packRows(a, row, rows, depthBegin, depth, out);
    };
    // A small product stays on this thread, in the same blocks.
    std::optional<MilThreadPool::KeepLoopsHere> here;
    if (m * n * k < parallelWork) here.emplace();
    stripGemm(pool, blocks, m, n, k, true, packRows, b.data(), c, done, nullptr, rowStart);
}

void parallelGemmSum(MilThreadPool& pool, std::size_t m, std::size_t n, const std::vector<GemmTerm>& terms, const GemmBlockDone& done) {
    if (m == 0 || n == 0) return;
    static const detail::GemmBlocks& blocks = blocksOf(widestBuild());
    std::size_t work = 0, deepest = 1;
    for (const GemmTerm& term : terms) {
        work += m * n * term.b->depth();
        deepest = std::max(deepest, term.b->depth());
    }
    std::optional<MilThreadPool::KeepLoopsHere> here;
    if (work < parallelWork) here.emplace();
    // One cut for all terms (strips sized for the deepest): each term's values are those of
    // its own product however C is cut, as each runs its own panels of the depth in order.
    const auto [stripSize, strips, otherSize, others] = stripCut(pool.threadCount(), blocks, m, n, deepest, true);
    static std::atomic<std::uint64_t> calls{0};
    const std::uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    pool.parallelFor(strips * others, 1, [&](std::size_t begin, std::size_t end) {
        // Each term's strip of A packed over the whole depth, for the blocks of that strip
        // that follow on this thread.
        thread_local std::vector<KeptStrip> kept;
        if (kept.size() < terms.size()) kept.resize(terms.size());
        for (std::size_t block = begin; block < end; ++block) {
            const std::size_t row = block / others * stripSize, rows = std::min(stripSize, m - row);
            const std::size_t column = block % others * otherSize, columns = std::min(otherSize, n - column);
            for (std::size_t t = 0; t < terms.size(); ++t) {
                const GemmTerm& term = terms[t];
                const std::size_t k = term.b->depth(), depth = blocks.panelDepth(m, n, k);
                float* out = term.c.data + row * term.c.stride + column;
                for (std::size_t i = 0; i < rows; ++i) {
                    if (term.rowStart) {
                        std::copy_n(term.rowStart + column, columns, out + i * term.c.stride);
                    } else if (!term.c.accumulate) {
                        std::fill_n(out + i * term.c.stride, columns, 0.0f);
                    }
                }
                if (k == 0) continue;
                // Terms of one input (a group's linears of one x) read the strip the first of
                // them packed.
                std::size_t reader = t;
                for (std::size_t u = 0; u < t && reader == t; ++u) {
                    const GemmOperand& earlier = terms[u].a;
                    if (earlier.data == term.a.data && earlier.stride == term.a.stride && earlier.transposed == term.a.transposed && terms[u].b->depth() == k) reader = u;
                }
                KeptStrip& strip = kept[reader];
                if (strip.call != call || strip.first != row) {
                    blocks.packRows(term.a, row, rows, 0, k, strip.values.reserve(rows * k));
                    strip.call = call;
                    strip.first = row;
                }
                for (std::size_t depthBegin = 0; depthBegin < k; depthBegin += depth) {
                    const std::size_t panelDepth = std::min(depth, k - depthBegin);
                    blocks.multiplyBothPacked({strip.values.data(), k, depthBegin}, rows, {term.b->data() + column * k, k, depthBegin}, columns, panelDepth, out,
                                              term.c.stride);
                }
            }
            if (done) done(row, row + rows, column, column + columns);
        }
    });
}

bool panelGemmSharesA(std::size_t m, std::size_t n, std::size_t k) {
    static const detail::GemmBlocks& blocks = blocksOf(widestBuild());
    return m >= packRowsPerStep && n >= blocks.columnGroup && m * n * k >= parallelWork;
}

std::size_t panelColumns(std::size_t k) { return std::clamp<std::size_t>(16384 / std::max<std::size_t>(k, 1), 16, 256); }

void panelGemm(MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmPackedOperand& a, std::size_t part, const PanelPacker& pack,
               const GemmOutput& c, const GemmBlockDone& done, const float* rowValues) {
    if (m == 0 || n == 0) return;
    static const detail::GemmBlocks& blocks = blocksOf(widestBuild());
    stripGemm(pool, blocks, m, n, k, false, pack, a.data() + part * (a.outer() / a.parts()) * k, c, done, c.accumulate ? nullptr : rowValues);
}

void panelGemm(MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, bool transposed, const PanelDecoder& decode,
               const GemmOutput& c, const GemmBlockDone& done) {
    if (m == 0 || n == 0) return;
    static const detail::GemmBlocks& blocks = blocksOf(widestBuild());
    if (panelGemmSharesA(m, n, k)) {
        // Each block of C decodes its columns a panel of the depth at a time, or, where blocks
        // of rows follow it on its thread, over the whole depth, kept for them.
        static std::atomic<std::uint64_t> calls{0};
        const std::uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
        const auto columnsOf = [&, call](std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, bool again) {
            struct Kept {
                std::uint64_t call = 0;
                std::size_t column = 0;
                std::vector<float> values;
            };
            thread_local Kept kept;
            thread_local std::vector<float> decoded;
            if (!again) {
                decoded.resize(columns * depth);
                decode(column, columns, depthBegin, depth, decoded.data());
                return ColumnsRead{{decoded.data(), transposed ? depth : columns, transposed}};
            }
            if (kept.call != call || kept.column != column) {
                kept.values.resize(columns * k);
                decode(column, columns, 0, k, kept.values.data());
                kept.call = call;
                kept.column = column;
            }
            return ColumnsRead{{kept.values.data(), transposed ? k : columns, transposed}, 0, depthBegin};
        };
        sharedPanelGemm(pool, blocks, m, n, k, a, columnsOf, c, done, true);
        return;
    }
    const std::size_t width = panelColumns(k), panels = (n + width - 1) / width;
    // Few panels for the pool: the rows split too, each block decoding its panel again
    // (a small cost beside its product while a block keeps 32 rows or more). By the shape
    // alone, as where a block of rows ends changes how Eigen rounds it.
    std::size_t rowBlock = m;
    if (panels < 8 && m * n * k >= parallelWork) rowBlock = std::max<std::size_t>(32, divideUp(m * panels, 16));
    const std::size_t rowBlocks = (m + rowBlock - 1) / rowBlock;
    pool.parallelFor(panels * rowBlocks, 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> panel;
        for (std::size_t task = begin; task < end; ++task) {
            const std::size_t column = task % panels * width, columns = std::min(width, n - column);
            const std::size_t row = task / panels * rowBlock, rows = std::min(rowBlock, m - row);
            panel.resize(columns * k);
            decode(column, columns, 0, k, panel.data());
            const GemmOperand b{panel.data(), transposed ? k : columns, transposed};
            gemm(rows, columns, k, rowsFrom(a, row), b, {c.data + row * c.stride + column, c.stride, c.accumulate});
            if (done) done(row, row + rows, column, column + columns);
        }
    });
}

}  // namespace platform::mil
