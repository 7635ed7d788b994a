// Normalisations: batch_norm, layer_norm over any axes, instance_norm and l2_norm. Means
// and variances are pairwise sums over each normalised row; batch_norm's constants fold
// into one scale and shift per channel when the plan is built.

#include <cmath>

#include "platform/ml/mil/elementwise-tail.hpp"
#include "platform/ml/mil/kernel-support.hpp"
#include "platform/ml/mil/normalise-row.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Gives null when the parameter has no value, and the run functions pass that null on for an
// omitted gamma or beta. The cast checks nothing, so it relies on the infer step having called
// requireFloating on the same parameter.
const float* floatsOf(const NodeView& context, std::string_view parameter) {
    const auto* data = context.value(parameter);
    return data ? static_cast<const float*>(data->data()) : nullptr;
}

// An absent parameter passes, which lets one call serve required and optional constants alike. A
// negative length means the channel count is not known yet, and then any rank-1 size is accepted.
// With length 64, [64] passes while [1, 64] is refused for its rank.
void requireVector(const NodeView& context, std::string_view parameter, std::int64_t length) {
    if (!context.has(parameter)) return;
    requireFloating(context, parameter);
    const auto& dims = context.dims(parameter);
    if (dims.rank != 1 || (length >= 0 && dims[0] != length)) {
        throw OpError(fmt::format("{} is {}, not a vector of the {} channels", parameter, dimsText(dims), length));
    }
}

// ---- batch_norm

struct BatchNormConstants {
    // Both are sized from mean, and runBatchNorm indexes them by channel.
    std::vector<float> scale, shift;  // per channel
};

std::vector<ValueType> inferBatchNorm(InferContext& context) {
    requireFloating(context, "x");
    const auto& x = context.dims("x");
    if (x.rank < 2 || x.rank > 5) throw OpError(fmt::format("x has rank {}; batch_norm takes [N, C, ...] of rank 2 to 5", x.rank));
    // When x's channel count is still unknown (negative), mean's length stands in for it, so the
    // constants must at least agree with one another. runBatchNorm compares that length with the
    // real x.
    for (auto parameter : {"mean", "variance", "gamma", "beta"}) requireVector(context, parameter, x[1] >= 0 ? x[1] : context.dims("mean")[0]);
    return sameAs(context);
}

// Batch normalisation, gamma * (x - mean) / sqrt(variance + epsilon) + beta, is linear in x, so
// everything but x can be worked out once per channel. With gamma 2, variance 4, mean 3, beta 1
// and a negligible epsilon, that is x * 1 - 2. The channel count comes from mean because x's may
// not be known here.
std::shared_ptr<const void> prepareBatchNorm(const NodeView& context) {
    auto constants = std::make_shared<BatchNormConstants>();
    const auto channels = static_cast<std::size_t>(context.dims("mean")[0]);
    const float* mean = floatsOf(context, "mean");
    const float* variance = floatsOf(context, "variance");
    const float* gamma = floatsOf(context, "gamma");
    const float* beta = floatsOf(context, "beta");
    const auto epsilon = static_cast<float>(context.constantNumber("epsilon"));
    constants->scale.resize(channels);
    constants->shift.resize(channels);
    batchNormScaleShift(channels, mean, variance, gamma, beta, epsilon, constants->scale.data(), constants->shift.data());
    return constants;
}

void runBatchNorm(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    const auto& constants = context.prepared<BatchNormConstants>();
    const auto channels = static_cast<std::size_t>(x.dims[1]);
    // Inference may have accepted an x of unknown channel count. Without this check, a larger
    // count would index past the end of scale and shift below.
    if (channels != constants.scale.size()) context.fail(fmt::format("x has {} channels, mean {}", channels, constants.scale.size()));
    // The run of elements that share one batch item and one channel. For x of [2, 3, 4, 4] it is
    // 96 / 2 / 3 = 16, which gives 6 rows.
    const std::size_t inner = channels == 0 ? 0 : x.count() / static_cast<std::size_t>(x.dims[0]) / channels;
    const std::size_t rows = x.count() / std::max<std::size_t>(inner, 1);
    const TailRun tail(context, out);
    parallelRange(context, inner == 0 ? 0 : rows, inner, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            // Rows go through all the channels of one batch item before the next, so the remainder
            // is the channel: with 3 channels, row 4 is channel 1 of item 1.
            const float scale = constants.scale[row % channels], shift = constants.shift[row % channels];
            const float* from = x.f32() + row * inner;
            float* to = out.f32() + row * inner;
            scaleAndShift(from, to, scale, shift, inner);
            // The tail needs the row's offset within the whole output as well as its pointer,
            // because each worker handles only part of the rows.
            tail.apply(to, row * inner, inner);
        }
    });
}

// ---- layer_norm

struct LayerNormConstants {
    std::vector<bool> normalised;  // by axis of x
    float epsilon = 0;
};

// Shared by inference and prepare, so the shapes checked for gamma and beta belong to the same
// axes that are normalised at run time.
std::vector<bool> normalisedAxes(const NodeView& context) { return listedAxes(context, "axes", context.rank("x")); }

std::vector<ValueType> inferLayerNorm(InferContext& context) {
    requireFloating(context, "x");
    const auto& x = context.dims("x");
    const auto normalised = normalisedAxes(context);
    // gamma and beta have x's sizes at the normalised axes, in x's order.
    Dims shape;
    // For x of [2, 5, 8] normalised over axes 1 and 2, the expected shape is [5, 8].
    for (int d = 0; d < x.rank; ++d) {
        if (normalised[static_cast<std::size_t>(d)]) shape.push(x[d]);
    }
    for (auto parameter : {"gamma", "beta"}) {
        if (!context.has(parameter)) continue;
        requireFloating(context, parameter);
        const auto& dims = context.dims(parameter);
        bool fits = dims.rank == shape.rank;
        // A negative size on either side is unknown and matches anything. Starting from the rank
        // comparison keeps the loop from reading sizes that shape doesn't have.
        for (int d = 0; fits && d < dims.rank; ++d) fits = dims[d] < 0 || shape[d] < 0 || dims[d] == shape[d];
        if (!fits) throw OpError(fmt::format("{} is {}, the normalised axes are {}", parameter, dimsText(dims), dimsText(shape)));
    }
    return sameAs(context);
}

std::shared_ptr<const void> prepareLayerNorm(const NodeView& context) {
    return std::make_shared<LayerNormConstants>(
        LayerNormConstants{.normalised = normalisedAxes(context), .epsilon = static_cast<float>(context.constantNumber("epsilon"))});
}

void runLayerNorm(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    // Must come before the division by width, which is zero when a normalised axis is empty.
    if (x.count() == 0) return;
    const auto& constants = context.prepared<LayerNormConstants>();
    const float* gamma = floatsOf(context, "gamma");
    const float* beta = floatsOf(context, "beta");
    // Normalised axes after every kept one (ignoring axes of size 1): rows in place.
    bool trailing = true, seen = false;
    std::size_t width = 1;
    // For [2, 3, 4] over axis 1, width is 3 and the kept axis of 4 follows a normalised one, so
    // trailing becomes false. For [2, 3, 1] it stays true, since an axis of size 1 does not change
    // the order of elements in memory.
    for (int d = 0; d < x.dims.rank; ++d) {
        const bool along = constants.normalised[static_cast<std::size_t>(d)];
        if (along) width *= static_cast<std::size_t>(x.dims[d]);
        if (x.dims[d] == 1) continue;
        if (along) seen = true;
        if (!along && seen) trailing = false;
    }
    const std::size_t rows = x.count() / width;
    const TailRun tail(context, out);
    auto normaliseAll = [&](const float* from, float* to, bool withTail) {
        parallelRange(context, rows, width * 3, [&](std::size_t begin, std::size_t end) {
            for (std::size_t row = begin; row < end; ++row) {
                // The final 1 steps gamma and beta along with the row: they hold one entry per
                // normalised position, and every row starts again from their first entry.
                normaliseRow(from + row * width, to + row * width, width, constants.epsilon, gamma, beta, 1);
                // The offset is right only when rows are written straight to the output. In
                // scratch the elements are in another order, so the tail has to wait.
                if (withTail) tail.apply(to + row * width, row * width, width);
            }
        });
    };
    if (trailing) {
        normaliseAll(x.f32(), out.f32(), true);
        return;
    }
    // Otherwise the kept axes go first (in scratch), and the result back to x's order.
    auto axes = markedAxesLast(x.dims, constants.normalised);
    float* moved = context.scratch().floats(x.count());
    float* normalised = context.scratch().floats(x.count());
    // x is copied out completely before anything is written to the output, so this path also works
    // when the two share memory.
    copyStrided(context, 4, x.data, moved, axes);
    normaliseAll(moved, normalised, false);
    // Exchanging source and destination strides turns the same axis list into the inverse copy.
    for (auto& axis : axes) std::swap(axis.source, axis.destination);
    copyStrided(context, 4, normalised, out.data, std::move(axes));
    // Now that the elements are back in x's order, begin is a true output offset and the range can
    // be split anywhere, without regard to rows.
    if (tail) {
        parallelRange(context, x.count(), 4, [&](std::size_t begin, std::size_t end) { tail.apply(out.f32() + begin, begin, end - begin); });
    }
}

// ---- instance_norm

std::vector<ValueType> inferInstanceNorm(InferContext& context) {
    requireFloating(context, "x");
    const auto& x = context.dims("x");
    if (x.rank < 3 || x.rank > 4) throw OpError(fmt::format("x has rank {}; instance_norm takes [N, C, ...] of rank 3 or 4", x.rank));
    // x[1] may be negative for an unknown channel count, in which case a vector of any length is
    // accepted.
    requireVector(context, "gamma", x[1]);
    requireVector(context, "beta", x[1]);
    return sameAs(context);
}

void runInstanceNorm(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    const auto channels = static_cast<std::size_t>(x.dims[1]);
    // One row is the whole spatial extent of one channel in one batch item: [2, 3, 4, 5] gives a
    // width of 20 and 6 rows. Inference limits the rank to 3 or 4, so axis 2 is always there.
    const std::size_t width = static_cast<std::size_t>(x.dims[2]) * (x.dims.rank == 4 ? static_cast<std::size_t>(x.dims[3]) : 1);
    if (width == 0 || channels == 0) return;
    const std::size_t rows = x.count() / width;
    const float* gamma = floatsOf(context, "gamma");
    const float* beta = floatsOf(context, "beta");
    const auto epsilon = static_cast<float>(context.constantNumber("epsilon"));
    parallelRange(context, rows, width * 3, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const std::size_t c = row % channels;
            // Here gamma and beta hold one value per channel, so the pointers are moved to channel
            // c and the step of 0 reuses that value across the row. An omitted one must stay null,
            // not become an offset from null.
            normaliseRow(x.f32() + row * width, out.f32() + row * width, width, epsilon, gamma ? gamma + c : nullptr, beta ? beta + c : nullptr, 0);
        }
    });
}

// ---- l2_norm: the last three axes together, every axis before them a batch.

std::vector<ValueType> inferL2Norm(InferContext& context) {
    requireFloating(context, "x");
    if (context.rank("x") < 3) throw OpError(fmt::format("x has rank {}; l2_norm needs at least three axes", context.rank("x")));
    return sameAs(context);
}

void runL2Norm(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    const int rank = x.dims.rank;
    // Needs the rank of at least 3 that inference enforces. [2, 3, 4, 5] gives rows of 60 and a
    // batch of 2; a rank-3 x is a single row.
    const std::size_t width = static_cast<std::size_t>(x.dims[rank - 1] * x.dims[rank - 2] * x.dims[rank - 3]);
    if (width == 0) return;
    const auto epsilon = static_cast<float>(context.constantNumber("epsilon"));
    parallelRange(context, x.count() / width, width * 2, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const float* from = x.f32() + row * width;
            // Epsilon is added inside the root, so a row of zeros gets a finite scale and stays
            // zero. A row of 3 and 4 sums to 25, giving a scale of about 0.2 and results near 0.6
            // and 0.8. The sum is finished before the row is written, which in-place use depends
            // on.
            const auto scale = static_cast<float>(1.0 / std::sqrt(pairwiseSum(from, width, [](float v) { return v * v; }) + epsilon));
            float* to = out.f32() + row * width;
            for (std::size_t j = 0; j < width; ++j) to[j] = from[j] * scale;
        }
    });
}

}  // namespace

// The flags have to match the run functions. Only batch_norm and layer_norm build a TailRun, so
// only they set takesTail, and only they read prepared constants, so only they supply prepare. The
// other two read epsilon on each run.
void registerNormalisationOps(OpRegistry& registry) {
    registry.add({.name = "batch_norm",
                  .parameters = {value("x"), constant("mean"), constant("variance"), optionalConstant("gamma"), optionalConstant("beta"),
                                 optionalConstant("epsilon", "fp32(1e-5)")},
                  .infer = inferBatchNorm,
                  .run = runBatchNorm,
                  .prepare = prepareBatchNorm,
                  .inPlace = true,
                  .takesTail = true});
    registry.add({.name = "layer_norm",
                  .parameters = {value("x"), optionalConstant("axes"), optionalConstant("gamma"), optionalConstant("beta"),
                                 optionalConstant("epsilon", "fp32(1e-5)")},
                  .infer = inferLayerNorm,
                  .run = runLayerNorm,
                  .prepare = prepareLayerNorm,
                  .inPlace = true,
                  .takesTail = true});
    registry.add({.name = "instance_norm",
                  .parameters = {value("x"), optionalConstant("gamma"), optionalConstant("beta"), optionalConstant("epsilon", "fp32(1e-5)")},
                  .infer = inferInstanceNorm,
                  .run = runInstanceNorm,
                  .inPlace = true});
    registry.add({.name = "l2_norm",
                  .parameters = {value("x"), optionalConstant("epsilon", "fp32(1e-6)")},
                  .infer = inferL2Norm,
                  .run = runL2Norm,
                  .inPlace = true});
}

}  // namespace platform::mil
