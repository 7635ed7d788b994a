// The ops the fusion pass puts in place of patterns the converters print as several ops:
// a gated linear unit (split in halves, sigmoid of the second, product with the first)
// and a softmax over scores with a mask added. They compute what the separate ops do,
// element for element, in one pass.

#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>

#include "platform/ml/mil/elementwise-tail.hpp"
#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;
using ArrayMap = Eigen::Map<Eigen::ArrayXf>;

// Halves the split axis: x [2, 6, 5] along axis 1 gives [2, 3, 5]. An odd size, or one still
// unknown (negative), is refused, so runGlu can divide by two with no remainder.
std::vector<ValueType> inferGlu(InferContext& context) {
    requireFloating(context, "x");
    Dims out = context.dims("x");
    const int axis = context.axis(context.constantInteger("axis"), out.rank);
    if (out[axis] < 0 || out[axis] % 2 != 0) throw OpError(fmt::format("x {} does not split in halves along axis {}", dimsText(out), axis));
    out[axis] /= 2;
    return {ValueType::tensor(context.type("x").dataType, out)};
}

// Elements of a half a task takes at least.
constexpr std::size_t gluChunk = 4096;

void runGlu(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    const int axis = context.axis(context.constantInteger("axis"), x.dims.rank);
    // half ends up as the floats in one half of one outer index: for x [2, 6, 5] and axis 1, outer
    // is 2 and half is 3 * 5 = 15.
    std::size_t outer = 1, half = static_cast<std::size_t>(x.dims[axis]) / 2;
    for (int d = 0; d < axis; ++d) outer *= static_cast<std::size_t>(x.dims[d]);
    for (int d = axis + 1; d < x.dims.rank; ++d) half *= static_cast<std::size_t>(x.dims[d]);
    if (half == 0) return;
    // Each outer index holds its two halves one after the other.
    const std::size_t chunks = (half + gluChunk - 1) / gluChunk;
    const TailRun tail(context, out);
    // Tasks number the chunks of all outer indices in one sequence, so a long half can be shared
    // out even when outer is 1. Each task writes its own stretch of out.
    parallelRange(context, outer * chunks, gluChunk * 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t task = begin; task < end; ++task) {
            // With half 10000 there are 3 chunks: task 5 has o 1, first 8192 and n 1808, the
            // shorter last chunk.
            const std::size_t o = task / chunks, first = task % chunks * gluChunk, n = std::min(gluChunk, half - first);
            const float* a = x.f32() + o * 2 * half + first;
            const float* b = a + half;
            float* target = out.f32() + o * half + first;
            // The sigmoid goes to target first and is multiplied there, so no scratch is needed.
            // This relies on out not sharing x's memory, where a could be overwritten before it is
            // read.
            applyUnary({UnaryFunction::sigmoid}, b, target, n);
            ArrayMap(target, static_cast<Eigen::Index>(n)) *= Eigen::Map<const Eigen::ArrayXf>(a, static_cast<Eigen::Index>(n));
            tail.apply(target, o * half + first, n);
        }
    });
}

std::vector<ValueType> inferMaskedSoftmax(InferContext& context) {
    requireFloating(context, "x");
    requireFloating(context, "mask");
    const Dims& x = context.dims("x");
    const int axis = context.axis(context.constantInteger("axis"), x.rank);
    if (axis != x.rank - 1) throw OpError("the masked softmax runs over the last axis");
    const Dims& mask = context.dims("mask");
    // Only the mask may stretch: x [2, 1, 5] with mask [2, 4, 5] would broadcast to [2, 4, 5] and
    // is refused.
    if (broadcastDims(x, mask, &context) != x) throw OpError(fmt::format("the mask {} does not broadcast to {}", dimsText(mask), dimsText(x)));
    return sameAs(context);
}

void runMaskedSoftmax(RunContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& mask = context.input("mask");
    Tensor& out = context.output(0);
    // Also keeps a last axis of zero from reaching the division by size.
    if (x.count() == 0) return;
    const auto size = static_cast<std::size_t>(x.dims[x.dims.rank - 1]);
    const std::size_t rows = x.count() / size;
    const BroadcastLoop loop(x.dims, {&x.dims, &mask.dims});
    const auto step = static_cast<std::size_t>(loop.innerStep[1]);
    parallelRange(context, rows, size * 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            float* o = out.f32() + r * size;
            // The row's scores plus the mask, run by run of the broadcast loop.
            for (std::size_t p = r * size, stop = p + size; p < stop;) {
                // Runs and rows need not end together, so n stops at whichever ends first: with
                // size 5 and inner 20, p 10 lies in run 0 at 10, and n is min(5, 10) = 5.
                const std::size_t run = p / loop.inner, at = p % loop.inner, n = std::min(stop - p, loop.inner - at);
                const float* m = mask.f32() + loop.offset(1, run) + at * step;
                const float* in = x.f32() + p;
                float* target = o + (p - r * size);
                for (std::size_t k = 0; k < n; ++k) target[k] = in[k] + m[k * step];
                p += n;
            }
            ArrayMap b(o, static_cast<Eigen::Index>(size));
            // Taking off the largest score leaves exponents of at most 0, so large scores do not
            // overflow: [1000, 1000] becomes [1, 1], then [0.5, 0.5]. maxCoeff is computed before
            // the row is overwritten.
            b = (b - b.maxCoeff()).exp();
            b /= b.sum();
        }
    });
}

}  // namespace

const OpDefinition& fusedGluOp() {
    static const OpDefinition op{.name = "glu",
                                 .parameters = {value("x"), constant("axis")},
                                 .infer = inferGlu,
                                 .run = runGlu,
                                 .takesTail = true};
    return op;
}

// inPlace holds because each score is read before its own place in out is written, and the steps
// after that read only out.
const OpDefinition& maskedSoftmaxOp() {
    static const OpDefinition op{.name = "softmax",
                                 .parameters = {value("x"), value("mask"), constant("axis")},
                                 .infer = inferMaskedSoftmax,
                                 .run = runMaskedSoftmax,
                                 .inPlace = true};
    return op;
}

}  // namespace platform::mil
