#include "platform/ml/mil/gemm.hpp"

#include <algorithm>
#include <vector>

#include "platform/concurrency/mil-thread-pool.hpp"

#define GEMM_KERNEL gemmBaseline
#include "platform/ml/mil/gemm-kernel.inl"

namespace platform::mil {
namespace detail {
void gemmAvx2(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, const GemmOutput& c);
void gemmAvx512(std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b, const GemmOutput& c);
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

// The widest build of the product this processor runs.
Kernel widestKernel() {
    for (auto build : {GemmBuild::avx512, GemmBuild::avx2}) {
        if (gemmBuildRuns(build)) return kernelOf(build);
    }
    return detail::gemmBaseline;
}

// Products below this many multiply-adds stay on the calling thread.
constexpr std::size_t parallelWork = std::size_t{1} << 18;

GemmOperand rowsFrom(const GemmOperand& operand, std::size_t row) {
    return {operand.transposed ? operand.data + row : operand.data + row * operand.stride, operand.stride, operand.transposed};
}

GemmOperand columnsFrom(const GemmOperand& operand, std::size_t column) {
    return {operand.transposed ? operand.data + column * operand.stride : operand.data + column, operand.stride, operand.transposed};
}

}  // namespace

// The checks include the system's support for the wider registers.
bool gemmBuildRuns(GemmBuild build) {
    __builtin_cpu_init();
    switch (build) {
        case GemmBuild::avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case GemmBuild::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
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
    static const Kernel kernel = widestKernel();
    if (m == 0 || n == 0 || k == 0) {
        gemmWith(GemmBuild::baseline, m, n, k, a, b, c);
        return;
    }
    kernel(m, n, k, a, b, c);
}

void parallelGemm(MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, const GemmOperand& b,
                  const GemmOutput& c, const GemmBlockDone& done) {
    const std::size_t threads = pool.threadCount();
    if (threads < 2 || m * n * k < parallelWork) {
        gemm(m, n, k, a, b, c);
        if (done) done(0, m, 0, n);
        return;
    }
    // Blocks of whole rows while there are enough of them, else of columns; a block keeps
    // at least 16 of either so that Eigen's own blocking stays efficient.
    const bool byRows = m >= 16 * threads || m >= n;
    const std::size_t extent = byRows ? m : n;
    const std::size_t grain = std::max<std::size_t>(16, (extent + 2 * threads - 1) / (2 * threads));
    pool.parallelFor(extent, grain, [&](std::size_t begin, std::size_t end) {
        if (byRows) {
            gemm(end - begin, n, k, rowsFrom(a, begin), b, {c.data + begin * c.stride, c.stride, c.accumulate});
            if (done) done(begin, end, 0, n);
        } else {
            gemm(m, end - begin, k, a, columnsFrom(b, begin), {c.data + begin, c.stride, c.accumulate});
            if (done) done(0, m, begin, end);
        }
    });
}

std::size_t panelColumns(std::size_t k) { return std::clamp<std::size_t>(16384 / std::max<std::size_t>(k, 1), 16, 256); }

void panelGemm(MilThreadPool& pool, std::size_t m, std::size_t n, std::size_t k, const GemmOperand& a, bool transposed, const PanelDecoder& decode,
               const GemmOutput& c, const GemmBlockDone& done) {
    if (m == 0 || n == 0) return;
    const std::size_t width = panelColumns(k), panels = (n + width - 1) / width;
    // Few panels for the pool: the rows split too, each block decoding its panel again
    // (a small cost beside its product while a block keeps 32 rows or more).
    const std::size_t threads = pool.threadCount();
    std::size_t rowBlock = m;
    if (threads > 1 && panels < 2 * threads && m * n * k >= parallelWork) {
        rowBlock = std::max<std::size_t>(32, (m * panels + 2 * threads - 1) / (2 * threads));
    }
    const std::size_t rowBlocks = (m + rowBlock - 1) / rowBlock;
    pool.parallelFor(panels * rowBlocks, 1, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> panel;
        for (std::size_t task = begin; task < end; ++task) {
            const std::size_t column = task % panels * width, columns = std::min(width, n - column);
            const std::size_t row = task / panels * rowBlock, rows = std::min(rowBlock, m - row);
            panel.resize(columns * k);
            decode(column, columns, panel.data());
            const GemmOperand b{panel.data(), transposed ? k : columns, transposed};
            gemm(rows, columns, k, rowsFrom(a, row), b, {c.data + row * c.stride + column, c.stride, c.accumulate});
            if (done) done(row, row + rows, column, column + columns);
        }
    });
}

}  // namespace platform::mil
