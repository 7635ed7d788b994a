#pragma once
// Helpers the kernel files share: broadcasting, strides, parallel loops over the pool,
// and the small conversions of parameter values. Internal to the backend.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/op-context.hpp"

namespace platform::mil::kernels {

using Form = ParamSpec::Form;

inline ParamSpec value(std::string name) { return {.name = std::move(name), .form = Form::value, .required = true}; }
inline ParamSpec optionalValue(std::string name, std::string defaultValue = {}) {
    return {.name = std::move(name), .form = Form::value, .required = false, .defaultValue = std::move(defaultValue)};
}
inline ParamSpec constant(std::string name) { return {.name = std::move(name), .form = Form::constant, .required = true}; }
inline ParamSpec optionalConstant(std::string name, std::string defaultValue = {}) {
    return {.name = std::move(name), .form = Form::constant, .required = false, .defaultValue = std::move(defaultValue)};
}
inline ParamSpec tuple(std::string name) { return {.name = std::move(name), .form = Form::tuple, .required = true}; }

// numpy's broadcasting of two shapes; a symbol meets 1 or itself as itself, anything else
// as a new symbol (inference cannot tell which it is). OpError for sizes that differ.
Dims broadcastDims(const Dims& a, const Dims& b, InferContext* context);

// Row-major strides in elements.
std::vector<std::size_t> stridesOf(const Dims& dims);

// Elements above which a loop runs on the pool.
constexpr std::size_t parallelThreshold = std::size_t{1} << 15;

// The grain parallelRange gives the pool for count indices of cost elements each on threads
// threads: about parallelThreshold elements a step, and where that makes few steps, as many
// of equal size as fill whole rounds of the threads (six steps on four take as long as eight,
// so eight; two of 128 and 11 indices, two of 70 and 69).
inline std::size_t rangeGrain(std::size_t count, std::size_t cost, std::size_t threads) {
    const std::size_t grain = std::max<std::size_t>(1, parallelThreshold / std::max<std::size_t>(cost, 1));
    const std::size_t steps = (count + grain - 1) / grain;
    if (threads < 2 || steps < 2 || steps >= 16 * threads) return grain;
    const std::size_t rounded = (steps + threads - 1) / threads * threads;
    return (count + rounded - 1) / rounded;
}

// Runs body(begin, end) over [0, count) on the pool when the work is large enough
// (count x cost elements), else on this thread.
template <class Body>
void parallelRange(RunContext& context, std::size_t count, std::size_t cost, Body&& body) {
    if (count * std::max<std::size_t>(cost, 1) < parallelThreshold || count < 2) {
        body(std::size_t{0}, count);
        return;
    }
    const std::size_t grain = rangeGrain(count, cost, context.pool().threadCount());
    context.pool().parallelFor(count, grain, [&](std::size_t begin, std::size_t end) { body(begin, end); });
}

// The output type of an op keeping its input's type and shape.
inline std::vector<ValueType> sameAs(InferContext& context, std::string_view parameter = "x") {
    return {ValueType::tensor(context.type(parameter).dataType, context.dims(parameter))};
}

// [N, channels, *sizes] of a conv or pool over x [N, C, *D]; a size not known yet is a new symbol.
Dims spatialOutputDims(InferContext& context, std::int64_t channels, const std::vector<std::optional<std::int64_t>>& sizes);

void requireFloating(const NodeView& context, std::string_view parameter);
void requireFloatingOrInt(const NodeView& context, std::string_view parameter);

// A loop over the elements of an output broadcast from several inputs: collapsed into an
// outer index and a contiguous inner run, with each input's step along the run (0 or 1).
struct BroadcastLoop {
    static constexpr int maximumInputs = 3;
    int inputs = 0;
    std::size_t inner = 1;         // elements of one run
    std::size_t outer = 1;         // runs
    int innerStep[maximumInputs]{};  // 0 or 1
    // Offsets of run r in each input: the outer dimensions with their strides.
    std::vector<std::size_t> outerSizes;
    std::vector<std::size_t> outerStrides[maximumInputs];

    BroadcastLoop(const Dims& out, std::initializer_list<const Dims*> shapes);
    std::size_t offset(int input, std::size_t run) const;
};

// A copy of elements between two strided layouts: axis d has sizes[d] elements, source
// and destination step by their strides (in elements, the source's possibly negative or
// 0) along it. Neighbouring axes that both walk alike are merged; contiguous runs go by
// memcpy, and a transpose of the innermost axes by square blocks, so both sides are read
// and written a cache line at a time.
struct StridedAxis {
    std::size_t size = 1;
    std::int64_t source = 0;
    std::int64_t destination = 0;
};
void copyStrided(RunContext& context, std::size_t elementBytes, const void* source, void* destination, std::vector<StridedAxis> axes);

inline std::size_t elementBytes(const Tensor& tensor) { return storageBytes(tensor.storage()); }

// Destination strides of a dense row-major result, filled in from the last axis.
void denseDestination(std::vector<StridedAxis>& axes);

// The axes a parameter lists (every axis when it is absent), by axis of a tensor of the
// rank; OpError for an axis named twice or outside the rank.
std::vector<bool> listedAxes(const NodeView& context, std::string_view parameter, int rank);

// The walk that copies x densely with its unmarked axes first and its marked ones after,
// each group in x's order.
std::vector<StridedAxis> markedAxesLast(const Dims& x, const std::vector<bool>& marked);

// numpy's pairwise summation of f(x[i]) over n contiguous elements: blocks of up to 128 in
// eight partial sums, the blocks added pairwise (in double), so that the error grows with
// the logarithm of n rather than with n.
template <class F>
double pairwiseSum(const float* x, std::size_t n, F&& f) {
    if (n <= 128) {
        float partial[8] = {};
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            for (std::size_t k = 0; k < 8; ++k) partial[k] += f(x[i + k]);
        }
        float total = ((partial[0] + partial[1]) + (partial[2] + partial[3])) + ((partial[4] + partial[5]) + (partial[6] + partial[7]));
        for (; i < n; ++i) total += f(x[i]);
        return total;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwiseSum(x, half, f) + pairwiseSum(x + half, n - half, f);
}

// The same over rows: out[j] = the sum over r < rows of f(x[r * stride + j], j) for j <
// width, the rows added pairwise. spare holds width floats per halving of rows (the bit
// width of rows bounds them).
template <class F>
void pairwiseRows(const float* x, std::size_t rows, std::size_t width, std::size_t stride, F&& f, float* out, float* spare) {
    if (rows <= 16) {
        // A strip of columns is summed down the rows in registers and stored once: adding
        // each row into out would load and store out for every row. Each column still adds
        // its rows in order, so the bits are those of the row-by-row loop.
        constexpr std::size_t strip = 32;
        std::size_t first = 0;
        for (; first + strip <= width; first += strip) {
            float sums[strip];
#pragma GCC unroll 32
            for (std::size_t k = 0; k < strip; ++k) sums[k] = f(x[first + k], first + k);
            for (std::size_t r = 1; r < rows; ++r) {
                const float* row = x + r * stride + first;
#pragma GCC unroll 32
                for (std::size_t k = 0; k < strip; ++k) sums[k] += f(row[k], first + k);
            }
#pragma GCC unroll 32
            for (std::size_t k = 0; k < strip; ++k) out[first + k] = sums[k];
        }
        for (std::size_t j = first; j < width; ++j) out[j] = f(x[j], j);
        for (std::size_t r = 1; r < rows; ++r) {
            const float* row = x + r * stride;
            for (std::size_t j = first; j < width; ++j) out[j] += f(row[j], j);
        }
        return;
    }
    const std::size_t half = rows / 2;
    pairwiseRows(x, half, width, stride, f, out, spare + width);
    pairwiseRows(x + half * stride, rows - half, width, stride, f, spare, spare + width);
    for (std::size_t j = 0; j < width; ++j) out[j] += spare[j];
}

// Floats pairwiseRows needs beside its output for so many rows.
inline std::size_t pairwiseSpare(std::size_t rows, std::size_t width) {
    std::size_t levels = 1;
    for (; rows > 16; rows = (rows + 1) / 2) ++levels;
    return levels * width;
}

// The shape an int32 vector parameter gives (fill's, a random draw's): its values when
// known, else one new symbol per element.
Dims shapeParameter(InferContext& context, std::string_view parameter);

// Indices must be of an integer type (OpError otherwise).
void requireIndices(const NodeView& context, std::string_view parameter = "indices");

// The product of sizes from axis from up to (not including) to.
std::int64_t axisProduct(const Dims& dims, int from, int to);

// An index of an axis of size n: before ios17 a negative one counts from the end, from
// ios17 on it lies outside (programs add the wrap themselves where they need it). One
// outside is an error of the prediction.
std::int64_t checkedIndex(RunContext& context, std::int64_t index, std::int64_t n);

// The integers of a small tensor (int32, or floats holding whole numbers).
std::vector<std::int64_t> integersOf(const Tensor& tensor);

}  // namespace platform::mil::kernels
