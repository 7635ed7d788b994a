// Reductions over axes: reduce_* with keep_dims, and the index reductions. The input is
// seen as [outer, reduced, inner] (moved into that order first when the reduced axes are
// not one run); sums are pairwise, so that a reduction over an hour of frames keeps its
// precision, and the loops run over the kept elements on the pool.

#include <cmath>
#include <limits>

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Which axes of x a reduction removes (or keeps at size 1).
std::vector<bool> reducedAxes(const NodeView& context) { return listedAxes(context, "axes", context.rank("x")); }

Dims reducedDims(const Dims& x, const std::vector<bool>& reduced, bool keep) {
    Dims out;
    for (int d = 0; d < x.rank; ++d) {
        if (!reduced[static_cast<std::size_t>(d)]) {
            out.push(x[d]);
        } else if (keep) {
            out.push(1);
        }
    }
    return out;
}

std::vector<ValueType> inferReduce(InferContext& context) {
    requireFloatingOrInt(context, "x");
    const auto reduced = reducedAxes(context);
    return {ValueType::tensor(context.type("x").dataType, reducedDims(context.dims("x"), reduced, context.constantFlag("keep_dims")))};
}

std::vector<ValueType> inferArgReduce(InferContext& context) {
    requireFloatingOrInt(context, "x");
    const int rank = context.rank("x");
    std::vector<bool> reduced(static_cast<std::size_t>(rank), false);
    if (rank > 0) reduced[static_cast<std::size_t>(context.axis(context.constantInteger("axis"), rank))] = true;
    MilDataType type = MilDataType::int32;
    if (context.has("output_dtype")) {
        const auto name = context.constantText("output_dtype");
        if (name == "uint16") {
            type = MilDataType::uint16;
        } else if (name != "int32") {
            throw OpError(fmt::format("output_dtype {} is neither int32 nor uint16", name));
        }
    }
    return {ValueType::tensor(type, reducedDims(context.dims("x"), reduced, context.constantFlag("keep_dims")))};
}

// ---- the layout

// x as [outer, reduced, inner], its elements where the kernel reads them.
struct ReduceLayout {
    const void* data = nullptr;
    std::size_t outer = 1, reduced = 1, inner = 1;
};

// Merges the axes into runs of reduced and kept ones; when the reduced ones are not a
// single run, copies x into scratch with every kept axis first.
ReduceLayout layoutOf(RunContext& context, const Tensor& x, const std::vector<bool>& reduced) {
    struct Run {
        std::size_t size;
        bool reduced;
    };
    std::vector<Run> runs;
    for (int d = 0; d < x.dims.rank; ++d) {
        const auto size = static_cast<std::size_t>(x.dims[d]);
        const bool along = reduced[static_cast<std::size_t>(d)];
        if (size == 1) continue;
        if (!runs.empty() && runs.back().reduced == along) {
            runs.back().size *= size;
        } else {
            runs.push_back({size, along});
        }
    }
    ReduceLayout layout{.data = x.data};
    int reducedRuns = 0;
    for (const auto& run : runs) reducedRuns += run.reduced;
    if (reducedRuns <= 1) {
        bool seen = false;
        for (const auto& run : runs) {
            if (run.reduced) {
                layout.reduced = run.size;
                seen = true;
            } else {
                (seen ? layout.inner : layout.outer) *= run.size;
            }
        }
        return layout;
    }
    // Kept axes first, then the reduced ones.
    for (int d = 0; d < x.dims.rank; ++d) (reduced[static_cast<std::size_t>(d)] ? layout.reduced : layout.outer) *= static_cast<std::size_t>(x.dims[d]);
    auto axes = markedAxesLast(x.dims, reduced);
    void* moved = context.scratch().bytes(x.count() * elementBytes(x));
    copyStrided(context, elementBytes(x), x.data, moved, std::move(axes));
    layout.data = moved;
    return layout;
}

// ---- floating reductions

enum class Reduce { sum, mean, max, min, prod, sumSquare, l1, l2, logSum, logSumExp };

constexpr std::size_t columnChunk = 512;

float greater(float a, float b) { return (a > b || std::isnan(a)) ? a : b; }
float lesser(float a, float b) { return (a < b || std::isnan(a)) ? a : b; }

template <Reduce op>
float finish(double sum, std::size_t n) {
    if constexpr (op == Reduce::mean) return static_cast<float>(sum / static_cast<double>(n));
    if constexpr (op == Reduce::l2) return static_cast<float>(std::sqrt(sum));
    if constexpr (op == Reduce::logSum) return static_cast<float>(std::log(sum));
    return static_cast<float>(sum);
}

template <Reduce op>
float transform(float x) {
    if constexpr (op == Reduce::sumSquare || op == Reduce::l2) return x * x;
    if constexpr (op == Reduce::l1) return std::fabs(x);
    return x;
}

// One contiguous run of n elements.
template <Reduce op>
float reduceRun(const float* x, std::size_t n) {
    if constexpr (op == Reduce::max || op == Reduce::min) {
        float best = x[0];
        for (std::size_t i = 1; i < n; ++i) best = op == Reduce::max ? greater(x[i], best) : lesser(x[i], best);
        return best;
    } else if constexpr (op == Reduce::prod) {
        double product = 1;
        for (std::size_t i = 0; i < n; ++i) product *= x[i];
        return static_cast<float>(product);
    } else if constexpr (op == Reduce::logSumExp) {
        const float top = reduceRun<Reduce::max>(x, n);
        if (!std::isfinite(top)) return top;  // every element -inf, or an inf or NaN among them
        return top + static_cast<float>(std::log(pairwiseSum(x, n, [top](float v) { return std::exp(v - top); })));
    } else {
        // A lambda rather than the function itself: a call through a function reference is
        // not inlined into the recursive sum, and runs element by element.
        return finish<op>(pairwiseSum(x, n, [](float v) { return transform<op>(v); }), n);
    }
}

// Floats reduceRows needs beside its output.
std::size_t rowsSpare(std::size_t rows, std::size_t width) { return pairwiseSpare(rows, width) + width; }

// Rows of width columns (each row stride apart), reduced over the rows into out.
template <Reduce op>
void reduceRows(const float* x, std::size_t rows, std::size_t width, std::size_t stride, float* out, float* spare) {
    if constexpr (op == Reduce::max || op == Reduce::min || op == Reduce::prod) {
        std::copy_n(x, width, out);
        for (std::size_t r = 1; r < rows; ++r) {
            const float* row = x + r * stride;
            for (std::size_t j = 0; j < width; ++j) {
                if constexpr (op == Reduce::max) out[j] = greater(row[j], out[j]);
                if constexpr (op == Reduce::min) out[j] = lesser(row[j], out[j]);
                if constexpr (op == Reduce::prod) out[j] *= row[j];
            }
        }
    } else if constexpr (op == Reduce::logSumExp) {
        float* top = spare + pairwiseSpare(rows, width);
        reduceRows<Reduce::max>(x, rows, width, stride, top, spare);
        pairwiseRows(x, rows, width, stride, [top](float v, std::size_t j) { return std::isfinite(top[j]) ? std::exp(v - top[j]) : 1.0f; }, out, spare);
        for (std::size_t j = 0; j < width; ++j) out[j] = std::isfinite(top[j]) ? top[j] + std::log(out[j]) : top[j];
    } else {
        pairwiseRows(x, rows, width, stride, [](float v, std::size_t) { return transform<op>(v); }, out, spare);
        for (std::size_t j = 0; j < width; ++j) out[j] = finish<op>(out[j], rows);
    }
}

// The blocks of rows pairwiseRows splits rows into, depth halvings down (a block of 16 rows
// or fewer is not split), as [first, first + count) in order.
void rowBlocks(std::size_t first, std::size_t rows, int depth, std::vector<std::pair<std::size_t, std::size_t>>& blocks) {
    if (depth == 0 || rows <= 16) {
        blocks.emplace_back(first, rows);
        return;
    }
    const std::size_t half = rows / 2;
    rowBlocks(first, half, depth - 1, blocks);
    rowBlocks(first + half, rows - half, depth - 1, blocks);
}

// Adds up the sums of blocks [begin, end) as pairwiseRows adds up the halves it made them
// of (left + right at each split), into the first block's row.
void addBlocks(std::size_t begin, std::size_t end, std::size_t rows, int depth, std::vector<float*>& sums, std::size_t width) {
    if (depth == 0 || rows <= 16) return;
    const std::size_t half = rows / 2;
    // The left half holds as many blocks as rowBlocks made of it.
    std::vector<std::pair<std::size_t, std::size_t>> left;
    rowBlocks(0, half, depth - 1, left);
    const std::size_t middle = begin + left.size();
    addBlocks(begin, middle, half, depth - 1, sums, width);
    addBlocks(middle, end, rows - half, depth - 1, sums, width);
    for (std::size_t j = 0; j < width; ++j) sums[begin][j] += sums[middle][j];
}

// Sums over the rows of [outer, rows, inner] data: each task adds up one block of rows of
// one outer index over whole rows, which it reads in order, and the blocks' sums are then
// added as one pairwiseRows over all the rows adds them, so every column's sum has the
// same bits however many blocks there are. About four blocks a thread: with two, each
// thread's second block was already its own when the first threads ran out, and a thread
// slowed by its processor's neighbours held the step up by half its share (a mean over 1,500
// rows of 1,024: the slower two of four threads ended 30% after the others, every run).
template <Reduce op>
void sumColumns(RunContext& context, const ReduceLayout& layout, float* out) {
    const auto* x = static_cast<const float*>(layout.data);
    const std::size_t n = layout.reduced, inner = layout.inner, threads = context.pool().threadCount();
    int depth = 0;
    while (threads > 1 && n >> depth > 64 && layout.outer << depth < 4 * threads) ++depth;
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    rowBlocks(0, n, depth, blocks);
    std::vector<float> partial(layout.outer * (blocks.size() - 1) * inner);
    auto sumOf = [&](std::size_t k, std::size_t b) { return b == 0 ? out + k * inner : partial.data() + (k * (blocks.size() - 1) + b - 1) * inner; };
    parallelRange(context, layout.outer * blocks.size(), n / blocks.size() * inner, [&](std::size_t begin, std::size_t end) {
        std::vector<float> spare(rowsSpare(blocks[0].second, inner));
        for (std::size_t task = begin; task < end; ++task) {
            const std::size_t k = task / blocks.size(), b = task % blocks.size();
            const auto [first, rows] = blocks[b];
            spare.resize(rowsSpare(rows, inner));
            pairwiseRows(x + (k * n + first) * inner, rows, inner, inner, [](float v, std::size_t) { return transform<op>(v); }, sumOf(k, b), spare.data());
        }
    });
    for (std::size_t k = 0; k < layout.outer; ++k) {
        std::vector<float*> sums;
        for (std::size_t b = 0; b < blocks.size(); ++b) sums.push_back(sumOf(k, b));
        addBlocks(0, blocks.size(), n, depth, sums, inner);
        for (std::size_t j = 0; j < inner; ++j) out[k * inner + j] = finish<op>(out[k * inner + j], n);
    }
}

// The blocks pairwiseSum splits n values into, depth halvings down, as [first, count) in order.
void sumBlocks(std::size_t first, std::size_t n, int depth, std::vector<std::pair<std::size_t, std::size_t>>& blocks) {
    if (depth == 0 || n <= 128) {
        blocks.emplace_back(first, n);
        return;
    }
    const std::size_t half = n / 2 - n / 2 % 8;
    sumBlocks(first, half, depth - 1, blocks);
    sumBlocks(first + half, n - half, depth - 1, blocks);
}

// Adds the sums of the blocks from next on as pairwiseSum adds the halves it made them of.
double addSums(const std::vector<double>& sums, std::size_t& next, std::size_t n, int depth) {
    if (depth == 0 || n <= 128) return sums[next++];
    const std::size_t half = n / 2 - n / 2 % 8;
    const double left = addSums(sums, next, half, depth - 1);
    return left + addSums(sums, next, n - half, depth - 1);
}

// One long run reduced to one value (a whole tensor's sum) over the pool: the top halvings
// of pairwiseSum become tasks whose sums are added back in the same order, so the bits are
// those of pairwiseSum on one thread.
template <Reduce op>
bool reduceLongRun(RunContext& context, const float* x, std::size_t n, float* out) {
    constexpr bool sums = op == Reduce::sum || op == Reduce::mean || op == Reduce::sumSquare || op == Reduce::l1 || op == Reduce::l2 || op == Reduce::logSum;
    constexpr std::size_t taskValues = std::size_t{1} << 16;
    const std::size_t threads = context.pool().threadCount();
    if (!sums || threads < 2 || n < 4 * taskValues) return false;
    int depth = 0;
    while ((n >> depth) > taskValues && (std::size_t{1} << depth) < 4 * threads) ++depth;
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    sumBlocks(0, n, depth, blocks);
    std::vector<double> partial(blocks.size());
    parallelRange(context, blocks.size(), n / blocks.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b) partial[b] = pairwiseSum(x + blocks[b].first, blocks[b].second, [](float v) { return transform<op>(v); });
    });
    std::size_t next = 0;
    *out = finish<op>(addSums(partial, next, n, depth), n);
    return true;
}

template <Reduce op>
void reduceFloats(RunContext& context, const ReduceLayout& layout, float* out) {
    const auto* x = static_cast<const float*>(layout.data);
    const std::size_t n = layout.reduced, inner = layout.inner;
    if (inner == 1 && layout.outer == 1 && reduceLongRun<op>(context, x, n, out)) return;
    if (inner == 1) {
        parallelRange(context, layout.outer, n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) out[k] = reduceRun<op>(x + k * n, n);
        });
        return;
    }
    constexpr bool sums = op != Reduce::max && op != Reduce::min && op != Reduce::prod && op != Reduce::logSumExp;
    if constexpr (sums) {
        sumColumns<op>(context, layout, out);
        return;
    }
    // Each task: one outer index and a chunk of the inner columns, narrower where there are
    // too few outer indices to keep every thread busy (down to a few cache lines).
    std::size_t chunk = columnChunk;
    const std::size_t wanted = 2 * context.pool().threadCount();
    while (chunk > 64 && layout.outer * ((inner + chunk - 1) / chunk) < wanted) chunk /= 2;
    const std::size_t chunks = (inner + chunk - 1) / chunk;
    parallelRange(context, layout.outer * chunks, n * chunk, [&](std::size_t begin, std::size_t end) {
        std::vector<float> spare(rowsSpare(n, std::min(chunk, inner)));
        for (std::size_t task = begin; task < end; ++task) {
            const std::size_t k = task / chunks, first = task % chunks * chunk;
            const std::size_t width = std::min(chunk, inner - first);
            reduceRows<op>(x + k * n * inner + first, n, width, inner, out + k * inner + first, spare.data());
        }
    });
}

// ---- integer reductions: exact sums in 64 bits, wrapped to int32 as numpy's int32 does.

std::int32_t wrap(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value))); }

std::int32_t reduceIntegers(Reduce op, const std::int32_t* x, std::size_t n, std::size_t inner) {
    const std::int64_t first = x[0];
    std::int64_t total = op == Reduce::prod ? 1 : op == Reduce::max || op == Reduce::min ? first : 0;
    double exponentials = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const std::int64_t v = x[r * inner];
        switch (op) {
            case Reduce::max: total = std::max(total, v); break;
            case Reduce::min: total = std::min(total, v); break;
            case Reduce::prod: total = static_cast<std::int64_t>(static_cast<std::uint64_t>(total) * static_cast<std::uint64_t>(v)); break;
            case Reduce::sumSquare:
            case Reduce::l2: total += v * v; break;
            case Reduce::l1: total += std::llabs(v); break;
            case Reduce::logSumExp: exponentials += std::exp(static_cast<double>(v - first)); break;
            default: total += v;
        }
    }
    switch (op) {
        case Reduce::max:
        case Reduce::min: return static_cast<std::int32_t>(total);
        case Reduce::mean: return wrap(total / static_cast<std::int64_t>(n));
        case Reduce::l2: return static_cast<std::int32_t>(std::sqrt(static_cast<double>(total)));
        case Reduce::logSum: return static_cast<std::int32_t>(std::log(static_cast<double>(total)));
        case Reduce::logSumExp: return static_cast<std::int32_t>(static_cast<double>(first) + std::log(exponentials));
        default: return wrap(total);
    }
}

template <Reduce op>
void runReduce(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    if (out.count() == 0) return;
    const auto layout = layoutOf(context, x, reducedAxes(context));
    if (layout.reduced == 0) {
        // The sums of nothing are 0 and the product 1; the others have no value there.
        constexpr bool sums = op == Reduce::sum || op == Reduce::sumSquare || op == Reduce::l1 || op == Reduce::l2;
        if constexpr (!sums && op != Reduce::prod) context.fail("a reduction over an empty axis");
        const float identity = op == Reduce::prod ? 1.0f : 0.0f;
        if (out.storage() == Storage::f32) {
            std::fill_n(out.f32(), out.count(), identity);
        } else {
            std::fill_n(out.i32(), out.count(), static_cast<std::int32_t>(identity));
        }
        return;
    }
    if (x.storage() == Storage::f32) {
        reduceFloats<op>(context, layout, out.f32());
        return;
    }
    const auto* values = static_cast<const std::int32_t*>(layout.data);
    parallelRange(context, layout.outer * layout.inner, layout.reduced, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t o = k / layout.inner, i = k % layout.inner;
            out.i32()[k] = reduceIntegers(op, values + o * layout.reduced * layout.inner + i, layout.reduced, layout.inner);
        }
    });
}

// ---- reduce_argmax and reduce_argmin: the first index of the extreme value (of the first
// NaN, as numpy's).

template <bool maximum, class T>
void argReduce(RunContext& context, const T* x, const ReduceLayout& layout, std::int32_t* out) {
    const std::size_t n = layout.reduced, inner = layout.inner;
    parallelRange(context, layout.outer * inner, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            const T* run = x + k / inner * n * inner + k % inner;
            T best = run[0];
            std::size_t at = 0;
            for (std::size_t r = 1; r < n; ++r) {
                const T v = run[r * inner];
                bool better = maximum ? v > best : v < best;
                if constexpr (std::is_floating_point_v<T>) better = better || (std::isnan(v) && !std::isnan(best));
                if (better) {
                    best = v;
                    at = r;
                }
            }
            out[k] = static_cast<std::int32_t>(at);
        }
    });
}

template <bool maximum>
void runArgReduce(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    if (out.count() == 0) return;
    std::vector<bool> reduced(static_cast<std::size_t>(x.dims.rank), false);
    if (x.dims.rank > 0) reduced[static_cast<std::size_t>(context.axis(context.constantInteger("axis"), x.dims.rank))] = true;
    const auto layout = layoutOf(context, x, reduced);
    if (layout.reduced == 0) context.fail("a reduction over an empty axis");
    if (x.storage() == Storage::f32) {
        argReduce<maximum>(context, static_cast<const float*>(layout.data), layout, out.i32());
    } else {
        argReduce<maximum>(context, static_cast<const std::int32_t*>(layout.data), layout, out.i32());
    }
}

}  // namespace

void registerReductionOps(OpRegistry& registry) {
    const std::vector<std::pair<const char*, void (*)(RunContext&)>> reductions = {
        {"reduce_sum", runReduce<Reduce::sum>},         {"reduce_mean", runReduce<Reduce::mean>},
        {"reduce_max", runReduce<Reduce::max>},         {"reduce_min", runReduce<Reduce::min>},
        {"reduce_prod", runReduce<Reduce::prod>},       {"reduce_sum_square", runReduce<Reduce::sumSquare>},
        {"reduce_l1_norm", runReduce<Reduce::l1>},      {"reduce_l2_norm", runReduce<Reduce::l2>},
        {"reduce_log_sum", runReduce<Reduce::logSum>},  {"reduce_log_sum_exp", runReduce<Reduce::logSumExp>},
    };
    for (const auto& [name, run] : reductions) {
        registry.add({.name = name,
                      .parameters = {value("x"), optionalConstant("axes"), optionalConstant("keep_dims", "bool(false)")},
                      .infer = inferReduce,
                      .run = run});
    }
    for (const auto& [name, run] : std::vector<std::pair<const char*, void (*)(RunContext&)>>{{"reduce_argmax", runArgReduce<true>},
                                                                                              {"reduce_argmin", runArgReduce<false>}}) {
        registry.add({.name = name,
                      .parameters = {value("x"), optionalConstant("axis", "int32(-1)"), optionalConstant("keep_dims", "bool(false)"),
                                     optionalConstant("output_dtype")},
                      .infer = inferArgReduce,
                      .run = run});
    }
}

}  // namespace platform::mil
