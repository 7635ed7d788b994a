// Pooling over one to three spatial dimensions: avg_pool, max_pool and l2_pool, with the
// padding modes of conv and ceil_mode.

#include <cmath>
#include <limits>

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Window sizes, strides and padding per spatial dimension, and the output sizes (none
// where an input size is a symbol).
struct PoolGeometry {
    // Counts the axes after batch and channel, so entry d of each vector below describes axis d +
    // 2 of x.
    int spatial = 0;
    std::vector<std::int64_t> kernel, stride, padBegin, padEnd;
    std::vector<std::optional<std::int64_t>> output;
};

// Inference and the kernel both call this, so the output sizes and the padding the kernel applies
// come from the same arithmetic. A mismatch in parameters is thrown as OpError before any size is
// derived.
PoolGeometry poolGeometry(const NodeView& context) {
    const Dims& x = context.dims("x");
    PoolGeometry g;
    g.spatial = x.rank - 2;
    const bool l2 = context.op().name == "l2_pool";
    // l2_pool stops at two spatial dimensions, the other two ops at three.
    if (g.spatial < 1 || g.spatial > (l2 ? 2 : 3)) throw OpError(fmt::format("x has rank {}, {} takes 3 to {}", x.rank, context.op().name, l2 ? 4 : 5));
    g.kernel = context.constantIntegers("kernel_sizes");
    const auto spatial = static_cast<std::size_t>(g.spatial);
    if (g.kernel.size() != spatial) throw OpError(fmt::format("kernel_sizes has {} values for {} spatial dimensions", g.kernel.size(), spatial));
    g.stride = context.has("strides") ? context.constantIntegers("strides") : std::vector<std::int64_t>(spatial, 1);
    if (g.stride.size() != spatial) throw OpError(fmt::format("strides has {} values for {} spatial dimensions", g.stride.size(), spatial));
    const std::string padType = context.constantText("pad_type");
    // Padding is interleaved: entry 2d is the begin of dimension d and 2d + 1 its end. It stays
    // zero unless pad_type is custom; the same modes replace it further down.
    std::vector<std::int64_t> pad(2 * spatial, 0);
    if (padType == "custom") {
        if (context.has("pad")) pad = context.constantIntegers("pad");
        if (pad.size() != 2 * spatial) throw OpError(fmt::format("pad has {} values for {} spatial dimensions", pad.size(), spatial));
    } else if (padType == "same_lower") {
        if (context.revision() < 16) throw OpError("pad_type same_lower does not exist before ios16");
    } else if (padType != "valid" && padType != "same") {
        throw OpError(fmt::format("pad_type {} is not known", padType));
    }
    const bool ceil = context.has("ceil_mode") && context.constantFlag("ceil_mode");
    if (ceil && (g.spatial > 2 || padType == "same" || padType == "same_lower")) throw OpError("ceil_mode takes 1-D or 2-D pooling without same padding");
    for (std::size_t d = 0; d < spatial; ++d) {
        const std::int64_t size = x[static_cast<int>(d) + 2], k = g.kernel[d], s = g.stride[d];
        if (k < 1 || s < 1) throw OpError("kernel sizes and strides must be positive");
        if (pad[2 * d] < 0 || pad[2 * d + 1] < 0) throw OpError("pad must not be negative");
        if (ceil && pad[2 * d] != pad[2 * d + 1]) throw OpError("ceil_mode takes symmetric padding only");
        std::optional<std::int64_t> out;
        std::int64_t begin = pad[2 * d], end = pad[2 * d + 1];
        // A negative size is a symbol. The output then stays empty, and the checks that need a
        // size are skipped.
        if (size >= 0) {
            if (padType == "same" || padType == "same_lower") {
                // The output is the size divided by the stride, rounded up, and the padding
                // follows from it. With size 8, window 3 and stride 2, out is 4 and total is 3 * 2
                // + 3 - 8 = 1; same puts that odd element at the end (0, 1), same_lower at the
                // beginning (1, 0). A stride larger than the window can make the sum negative,
                // hence the floor at 0.
                out = (size + s - 1) / s;
                const std::int64_t total = std::max<std::int64_t>((*out - 1) * s + k - size, 0);
                begin = padType == "same" ? total / 2 : (total + 1) / 2;
                end = total - begin;
            } else {
                const std::int64_t total = begin + end;
                // Keeps the numerators below from going negative. Integer division truncates
                // toward zero, so with stride 2 a shortfall of 1 would otherwise still give one
                // output.
                if (size + total < k) throw OpError(fmt::format("a window of {} does not fit a padded size of {}", k, size + total));
                if (ceil) {
                    // Rounds up, so a partly filled last window counts. With size 5, padding 1 on
                    // each side, window 2 and stride 3 this gives (5 + 2 - 2 + 2) / 3 + 1 = 3. The
                    // third window would start at 6 in padded coordinates, where the input ends at
                    // 5 + 1 = 6, so the count drops to 2. Halving total gives the begin padding
                    // because ceil_mode insists on symmetry.
                    out = (size + total - k + s - 1) / s + 1;
                    // The last window may not start in the end padding.
                    if (total > 0 && (*out - 1) * s >= size + total / 2) --*out;
                } else {
                    out = (size + total - k) / s + 1;
                }
            }
        }
        g.padBegin.push_back(begin);
        g.padEnd.push_back(end);
        g.output.push_back(out);
    }
    return g;
}

// Pooling never mixes channels, so x's channel count and element type carry over and only the
// spatial sizes come from the geometry.
std::vector<ValueType> inferPool(InferContext& context) {
    requireFloating(context, "x");
    return {ValueType::tensor(context.type("x").dataType, spatialOutputDims(context, context.dims("x")[1], poolGeometry(context).output))};
}

// Used as a template argument, so the choice of reduction in the innermost loop is settled at
// compile time.
enum class Pool { average, maximum, l2 };

// Treats x as N * C independent planes. For each output it clips the window to the input, folds
// the elements left in it into total, and then finishes the value according to kind.
template <Pool kind>
void runPool(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    const PoolGeometry g = poolGeometry(context);
    // The flag is looked up for the average only, since max_pool and l2_pool are registered
    // without that parameter.
    const bool exclude = kind == Pool::average && context.constantFlag("exclude_padding_from_average");
    const auto spatial = static_cast<std::size_t>(g.spatial);
    std::size_t inSpatial = 1, outSpatial = 1;
    for (std::size_t d = 0; d < spatial; ++d) {
        inSpatial *= static_cast<std::size_t>(x.dims[static_cast<int>(d) + 2]);
        outSpatial *= static_cast<std::size_t>(out.dims[static_cast<int>(d) + 2]);
    }
    const std::size_t planes = static_cast<std::size_t>(x.dims[0]) * static_cast<std::size_t>(x.dims[1]);
    // Each plane writes its own run of outSpatial floats, so ranges of planes share no output.
    parallelRange(context, planes, outSpatial * 8, [&](std::size_t beginPlane, std::size_t endPlane) {
        for (std::size_t plane = beginPlane; plane < endPlane; ++plane) {
            const float* in = x.f32() + plane * inSpatial;
            float* o = out.f32() + plane * outSpatial;
            for (std::size_t p = 0; p < outSpatial; ++p) {
                // The window of output p in each dimension: [low, high) inside the input, and
                // the part of it inside the padded extent (the average's divisor with padding).
                std::int64_t low[3]{}, high[3]{};
                std::size_t padded = 1, inside = 1;
                // Splits the flat index p into one index per dimension, the last varying fastest.
                // For a 2 by 3 output, p = 4 gives 4 % 3 = 1 in the last dimension and 4 / 3 = 1
                // in the first.
                for (std::size_t rest = p, d = spatial; d-- > 0;) {
                    const auto outSize = static_cast<std::size_t>(out.dims[static_cast<int>(d) + 2]);
                    const std::int64_t size = x.dims[static_cast<int>(d) + 2];
                    const std::int64_t start = static_cast<std::int64_t>(rest % outSize) * g.stride[d] - g.padBegin[d];
                    rest /= outSize;
                    const std::int64_t stop = start + g.kernel[d];
                    low[d] = std::max<std::int64_t>(start, 0);
                    high[d] = std::min(stop, size);
                    // A window can miss the input altogether, which makes the difference negative;
                    // without the floor at 0 the unsigned cast would turn it into a huge count.
                    inside *= static_cast<std::size_t>(std::max<std::int64_t>(high[d] - low[d], 0));
                    // Cut at the end padding because ceil_mode lets a window reach beyond it. With
                    // size 5, window 3, stride 2 and padding 1, output 0 spans -1 to 2, so padded
                    // is 3 and inside is 2.
                    padded *= static_cast<std::size_t>(std::max<std::int64_t>(std::min(stop, size + g.padEnd[d]) - start, 0));
                }
                // Negative infinity loses to every larger value, so the maximum needs no special
                // first element. A window without input elements keeps this starting value.
                float total = kind == Pool::maximum ? -std::numeric_limits<float>::infinity() : 0.0f;
                if (inside > 0) {
                    // Every input index of the window, the last dimension innermost.
                    std::int64_t at[3] = {low[0], spatial > 1 ? low[1] : 0, spatial > 2 ? low[2] : 0};
                    for (;;) {
                        std::size_t offset = 0;
                        // Row-major offset within the plane: for sizes 4 by 5, position (2, 3) is
                        // 2 * 5 + 3 = 13.
                        for (std::size_t d = 0; d < spatial; ++d) offset = offset * static_cast<std::size_t>(x.dims[static_cast<int>(d) + 2]) + static_cast<std::size_t>(at[d]);
                        const float v = in[offset];
                        if constexpr (kind == Pool::maximum) {
                            // Comparisons with NaN are false, so it has to be tested for by name.
                            // Once total is NaN no ordinary value exceeds it, and the result stays
                            // NaN.
                            if (v > total || std::isnan(v)) total = v;
                        } else if constexpr (kind == Pool::l2) {
                            total += v * v;
                        } else {
                            total += v;
                        }
                        std::size_t d = spatial;
                        // Advances like an odometer: the last dimension steps first, and one that
                        // reaches its high goes back to low and carries into the one before. When
                        // all have wrapped, d has counted down past zero to the largest size_t,
                        // which ends the outer loop.
                        while (d-- > 0) {
                            if (++at[d] < high[d]) break;
                            at[d] = low[d];
                        }
                        if (d == static_cast<std::size_t>(-1)) break;
                    }
                }
                if constexpr (kind == Pool::average) {
                    // For a window of three positions holding the values 4 and 8 and one padding
                    // zero, the average is 12 / 3 = 4, or 12 / 2 = 6 when padding is excluded. A
                    // divisor of 0 gives 0 instead of NaN.
                    const std::size_t divisor = exclude ? inside : padded;
                    total = divisor ? total / static_cast<float>(divisor) : 0.0f;
                } else if constexpr (kind == Pool::l2) {
                    // The root of the plain sum of squares, not divided by the window size.
                    total = std::sqrt(total);
                }
                o[p] = total;
            }
        }
    });
}

}  // namespace

// The exclusion flag goes onto a copy of the shared list, so only avg_pool accepts it. strides and
// pad carry no default here; poolGeometry fills in ones and zeros when they are absent.
void registerPoolingOps(OpRegistry& registry) {
    const std::vector<ParamSpec> common{value("x"), constant("kernel_sizes"), optionalConstant("strides"), constant("pad_type"), optionalConstant("pad"),
                                        optionalConstant("ceil_mode", "bool(false)")};
    auto average = common;
    average.push_back(optionalConstant("exclude_padding_from_average", "bool(false)"));
    registry.add({.name = "avg_pool", .parameters = average, .infer = inferPool, .run = runPool<Pool::average>});
    registry.add({.name = "max_pool", .parameters = common, .infer = inferPool, .run = runPool<Pool::maximum>});
    registry.add({.name = "l2_pool", .parameters = common, .infer = inferPool, .run = runPool<Pool::l2>});
}

}  // namespace platform::mil
