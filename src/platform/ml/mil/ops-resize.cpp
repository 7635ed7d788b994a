// Resizing of the trailing axes: upsample_nearest_neighbor, upsample_bilinear,
// resize_bilinear, resize_nearest_neighbor, resize, and crop. Every resize is separable:
// one pass per resized axis, each output index reading one or two source indices.

#include <cmath>

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Resizes the trailing axes of a tensor by nearest or linear sampling, and crops the last two.
// Each operation has an infer step, which checks its parameters and works out the output dims, and
// a run step, which fills an output of those dims. For a resize, the run step turns each axis into
// an AxisMap, a table of source indices and weights built from sourceCoordinate, and
// resizeTrailing applies the tables through resizeAxis, one pass per axis that changes. Crop needs
// no table: it is a strided copy from a shifted start.
enum class Sampling { strictAlignCorners, alignCorners, standard, unalignCorners, offsetCorners };

Sampling samplingOf(const std::string& mode) {
    if (mode == "STRICT_ALIGN_CORNERS") return Sampling::strictAlignCorners;
    if (mode == "ALIGN_CORNERS") return Sampling::alignCorners;
    if (mode == "DEFAULT") return Sampling::standard;
    if (mode == "UNALIGN_CORNERS") return Sampling::unalignCorners;
    if (mode == "OFFSET_CORNERS") return Sampling::offsetCorners;
    throw OpError(fmt::format("sampling_mode {} is not known", mode));
}

// Where output index i of m samples an axis of n elements, clamped to [0, n - 1].
double sourceCoordinate(Sampling mode, std::int64_t i, std::int64_t n, std::int64_t m) {
    const auto x = static_cast<double>(i), in = static_cast<double>(n), out = static_cast<double>(m);
    double c = 0;
    switch (mode) {
    // With one output index the general formula would divide 0 by 0, so m == 1 is decided apart.
    // This mode then takes the first element and alignCorners the middle one: for n = 5 they
    // sample at 0 and 2. For larger m the two are equal, and the first and last outputs land on
    // the first and last inputs.
    case Sampling::strictAlignCorners: c = m == 1 ? 0.0 : x * (in - 1) / (out - 1); break;
    case Sampling::alignCorners: c = m == 1 ? (in - 1) / 2 : x * (in - 1) / (out - 1); break;
    // For n = 4 and m = 8, index 3 samples at 1.5, and index 7 would sample at 3.5, which the
    // clamp brings back to 3.
    case Sampling::standard: c = x * in / out; break;
    // Output centres are mapped to input centres. For n = 4 and m = 8, index 0 gives -0.25, which
    // the clamp lifts to 0, and index 1 gives 0.25.
    case Sampling::unalignCorners: c = (x + 0.5) * in / out - 0.5; break;
    case Sampling::offsetCorners: {
        // The span in - 1 is cut into m equal steps, each sampled in its middle: n = 5 and m = 2
        // give a step of 2 and the coordinates 1 and 3. The lower bound of 1 keeps the step above
        // zero for a single element, whose coordinates the clamp then sets to 0.
        const double step = std::max(1.0, in - 1) / out;
        c = 0.5 * step + x * step;
        break;
    }
    }
    return std::clamp(c, 0.0, in - 1);
}

// One resized axis: per output index the two source indices and the weight of the second.
struct AxisMap {
    // The sizes of the axis before and after; low, high and weight hold one entry for each of the
    // out indices, in order.
    std::int64_t in = 0, out = 0;
    std::vector<std::int64_t> low, high;
    std::vector<float> weight;
    // Equal sizes are not enough to skip a pass: offsetCorners with n = m = 4 samples index 0 at
    // 0.375. So each index must also read itself with no share of its neighbour.
    bool identity() const {
        if (in != out) return false;
        for (std::int64_t i = 0; i < out; ++i) {
            if (low[static_cast<std::size_t>(i)] != i || weight[static_cast<std::size_t>(i)] != 0) return false;
        }
        return true;
    }
};

AxisMap linearAxis(Sampling mode, std::int64_t n, std::int64_t m) {
    AxisMap map{n, m, {}, {}, {}};
    for (std::int64_t i = 0; i < m; ++i) {
        const double c = sourceCoordinate(mode, i, n, m);
        const auto low = static_cast<std::int64_t>(std::floor(c));
        map.low.push_back(low);
        // The last element has no right neighbour, so high is held at n - 1. A coordinate of 1.5
        // on 4 elements gives low 1, high 2 and weight 0.5; a coordinate of 3 gives low 3, high 3
        // and weight 0.
        map.high.push_back(std::min(low + 1, n - 1));
        map.weight.push_back(static_cast<float>(c - static_cast<double>(low)));
    }
    return map;
}

// Nearest neighbours: the default sampling floors its coordinate (i·n/m, so an integer
// factor repeats each element), the others round theirs to the nearest index.
AxisMap nearestAxis(Sampling mode, std::int64_t n, std::int64_t m) {
    AxisMap map{n, m, {}, {}, {}};
    for (std::int64_t i = 0; i < m; ++i) {
        // The default mode stays in integers, so no rounding error can move an index: n = 3 and m
        // = 6 read 0, 0, 1, 1, 2, 2. In the other modes a coordinate halfway between two elements
        // goes to the upper one, 1.5 to 2.
        const auto index = mode == Sampling::standard ? i * n / m : static_cast<std::int64_t>(std::floor(sourceCoordinate(mode, i, n, m) + 0.5));
        map.low.push_back(std::min(index, n - 1));
        // high repeats low and the weight is 0, so the table has the same shape as a linear one
        // and identity() can judge both kinds.
        map.high.push_back(map.low.back());
        map.weight.push_back(0);
    }
    return map;
}

// One pass over an axis: in [outer, n, inner] to out [outer, m, inner].
template <class T>
void resizeAxis(RunContext& context, const T* in, T* out, std::size_t outer, std::size_t inner, const AxisMap& map, bool linear) {
    const auto n = static_cast<std::size_t>(map.in), m = static_cast<std::size_t>(map.out);
    // The outer and output indices are flattened into one row number, o * m + i, so the work can
    // be split even when outer is 1. Each row writes its own inner elements of out, so tasks do
    // not overlap.
    parallelRange(context, outer * m, inner, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const std::size_t o = row / m, i = row % m;
            // Source rows are counted with n and output rows with m. For n = 4, inner = 3, o = 1
            // and low = 2, a starts at element (4 + 2) * 3 = 18.
            const T* a = in + (o * n + static_cast<std::size_t>(map.low[i])) * inner;
            T* d = out + row * inner;
            // Blending is compiled for float alone; for other element types the linear flag has no
            // effect and the low element is copied.
            if constexpr (std::is_same_v<T, float>) {
                if (linear) {
                    const T* b = in + (o * n + static_cast<std::size_t>(map.high[i])) * inner;
                    const float w = map.weight[i], v = 1.0f - w;
                    for (std::size_t j = 0; j < inner; ++j) d[j] = v * a[j] + w * b[j];
                    continue;
                }
            }
            std::copy(a, a + inner, d);
        }
    });
}

// Resizes the last maps.size() axes of x into the output, one axis after another through
// scratch buffers, skipping axes that stay as they are.
void resizeTrailing(RunContext& context, const std::vector<AxisMap>& maps, bool linear) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    if (out.count() == 0) return;
    const int rank = x.dims.rank;
    const int first = rank - static_cast<int>(maps.size());
    const bool integers = x.storage() == Storage::i32;
    const std::size_t bytes = elementBytes(x);
    // The dims of the data as it stands between passes. Each pass replaces one size, so the next
    // one computes outer and inner from what was really written.
    Dims current = x.dims;
    const void* source = x.data;
    std::vector<int> passes;
    // Passes run from the last axis to the first, and maps[0] belongs to axis first, hence the
    // index d - first.
    for (int d = rank - 1; d >= first; --d) {
        if (!maps[static_cast<std::size_t>(d - first)].identity()) passes.push_back(d);
    }
    // With nothing to resize, or no maps at all, the output still has to be filled. The byte count
    // of x fits because identity() demands equal sizes.
    if (passes.empty()) {
        std::memcpy(out.data, x.data, x.count() * bytes);
        return;
    }
    for (std::size_t k = 0; k < passes.size(); ++k) {
        const int d = passes[k];
        const AxisMap& map = maps[static_cast<std::size_t>(d - first)];
        std::size_t outer = 1, inner = 1;
        for (int e = 0; e < d; ++e) outer *= static_cast<std::size_t>(current[e]);
        for (int e = d + 1; e < rank; ++e) inner *= static_cast<std::size_t>(current[e]);
        current[d] = map.out;
        // The last pass writes straight to the output and the earlier ones to scratch. Going from
        // [2, 3, 4] to [2, 6, 8], the first pass fills a [2, 3, 8] buffer and the second reads it.
        // That buffer must therefore stay valid while a later one is requested.
        void* target = k + 1 == passes.size() ? out.data : context.scratch().bytes(*current.count() * bytes);
        if (integers) {
            resizeAxis(context, static_cast<const std::int32_t*>(source), static_cast<std::int32_t*>(target), outer, inner, map, false);
        } else {
            resizeAxis(context, static_cast<const float*>(source), static_cast<float*>(target), outer, inner, map, linear);
        }
        source = target;
    }
}

// Run this before anything that indexes the last two axes by rank - 2 + k, which would be negative
// for a scalar or a vector.
void requireTrailingPair(const NodeView& context) {
    if (context.rank("x") < 3) throw OpError(fmt::format("x has rank {}, {} takes a rank of at least 3", context.rank("x"), context.op().name));
}

// The output sizes of the last two axes, none where an input size is a symbol.
using SizePair = std::array<std::optional<std::int64_t>, 2>;

std::vector<ValueType> withTrailing(InferContext& context, const SizePair& sizes) {
    Dims out = context.dims("x");
    // A size without a value becomes a fresh symbol, while the leading axes keep the sizes or
    // symbols of x.
    for (int k = 0; k < 2; ++k) out[out.rank - 2 + k] = sizes[static_cast<std::size_t>(k)] ? *sizes[static_cast<std::size_t>(k)] : context.fresh();
    return {ValueType::tensor(context.type("x").dataType, out)};
}

// ---- upsample_nearest_neighbor, upsample_bilinear: sizes floor(in · factor)

SizePair upsampledSizes(const NodeView& context) {
    const Dims& x = context.dims("x");
    SizePair sizes;
    const char* names[2] = {"scale_factor_height", "scale_factor_width"};
    for (int k = 0; k < 2; ++k) {
        const double factor = context.constantNumber(names[k]);
        // Written as a negation so that a NaN factor is refused too.
        if (!(factor > 0)) throw OpError(fmt::format("{} must be positive", names[k]));
        const std::int64_t in = x[x.rank - 2 + k];
        // A negative size stands for a symbol, so the entry stays empty and withTrailing puts a
        // fresh symbol there.
        if (in < 0) continue;
        const auto size = static_cast<std::int64_t>(std::floor(static_cast<double>(in) * factor));
        // A size of 5 with factor 1.5 gives 7, but 3 with factor 0.25 floors to 0 and is refused.
        // An axis that is already empty may stay empty.
        if (size < 1 && in > 0) throw OpError(fmt::format("{} {} leaves no element of {}", names[k], factor, in));
        sizes[static_cast<std::size_t>(k)] = size;
    }
    return sizes;
}

std::vector<ValueType> inferUpsample(InferContext& context) {
    requireTrailingPair(context);
    requireFloating(context, "x");
    return withTrailing(context, upsampledSizes(context));
}

void runUpsampleNearest(RunContext& context) {
    const Dims& x = context.input("x").dims;
    const Dims& out = context.output(0).dims;
    // The step comes from the real sizes, not from the scale factor: 5 elements scaled by 1.5 give
    // 7, and index 6 reads 6 * 5 / 7 = 4.
    resizeTrailing(context, {nearestAxis(Sampling::standard, x[x.rank - 2], out[out.rank - 2]), nearestAxis(Sampling::standard, x[x.rank - 1], out[out.rank - 1])},
                   false);
}

// The sampling of upsample_bilinear: align_corners, the half-pixel rule (ios16), or i·in/out.
Sampling upsampleSampling(const NodeView& context) {
    const bool align = context.constantFlag("align_corners");
    // Without an explicit half_pixel_centers, the half-pixel rule applies whenever align_corners
    // is false. Sampling::standard is thus reached only when both flags are given as false at
    // revision 16 or later.
    bool halfPixel = !align;
    if (context.revision() >= 16 && context.has("half_pixel_centers")) halfPixel = context.constantFlag("half_pixel_centers");
    if (align && halfPixel) throw OpError("align_corners and half_pixel_centers cannot both be true");
    return align ? Sampling::strictAlignCorners : halfPixel ? Sampling::unalignCorners : Sampling::standard;
}

std::vector<ValueType> inferUpsampleBilinear(InferContext& context) {
    // Called for its check alone, so that contradictory flags fail during inference and not at the
    // run.
    upsampleSampling(context);
    return inferUpsample(context);
}

void runBilinear(RunContext& context, Sampling mode) {
    const Dims& x = context.input("x").dims;
    const Dims& out = context.output(0).dims;
    resizeTrailing(context, {linearAxis(mode, x[x.rank - 2], out[out.rank - 2]), linearAxis(mode, x[x.rank - 1], out[out.rank - 1])}, true);
}

// ---- resize_bilinear, resize_nearest_neighbor: target sizes

SizePair targetSizes(const NodeView& context) {
    SizePair sizes;
    const char* names[2] = {"target_size_height", "target_size_width"};
    for (int k = 0; k < 2; ++k) {
        const std::int64_t size = context.constantInteger(names[k]);
        if (size < 1) throw OpError(fmt::format("{} must be positive", names[k]));
        sizes[static_cast<std::size_t>(k)] = size;
    }
    return sizes;
}

std::vector<ValueType> inferResizeBilinear(InferContext& context) {
    requireTrailingPair(context);
    requireFloating(context, "x");
    // The result is dropped; the call makes an unknown mode fail here.
    if (context.has("sampling_mode")) samplingOf(context.constantText("sampling_mode"));
    return withTrailing(context, targetSizes(context));
}

void runResizeBilinear(RunContext& context) {
    runBilinear(context, context.has("sampling_mode") ? samplingOf(context.constantText("sampling_mode")) : Sampling::standard);
}

std::vector<ValueType> inferResizeNearest(InferContext& context) {
    requireTrailingPair(context);
    requireFloating(context, "x");
    return withTrailing(context, targetSizes(context));
}

// ---- resize (ios17): the last resized_dims axes to the last entries of shape (0 keeps a size)

std::int64_t resizedAxes(const NodeView& context) {
    const std::int64_t count = context.constantInteger("resized_dims");
    const auto shape = context.dims("shape");
    if (shape.rank != 1) throw OpError("shape must be a vector");
    // A negative shape[0] is a length not yet known, so it cannot be compared. The bounds matter
    // to the callers, which compute shape size - count in unsigned arithmetic and would wrap
    // around if count were larger.
    if (count < 0 || (shape[0] >= 0 && count > shape[0]) || count > context.rank("x")) {
        throw OpError(fmt::format("resized_dims {} exceeds the entries of shape or the rank of x", count));
    }
    return count;
}

bool resizeIsLinear(const NodeView& context) {
    const std::string mode = context.constantText("interpolation_mode");
    if (mode != "LINEAR" && mode != "NEAREST_NEIGHBOR") throw OpError(fmt::format("interpolation_mode {} is not known", mode));
    return mode == "LINEAR";
}

std::vector<ValueType> inferResize(InferContext& context) {
    requireFloatingOrInt(context, "x");
    const std::int64_t count = resizedAxes(context);
    const bool linear = resizeIsLinear(context);
    samplingOf(context.constantText("sampling_mode"));
    // resizeAxis does not blend integers, so a linear request would quietly yield the low
    // neighbours; it is refused here.
    if (linear && context.type("x").dataType == MilDataType::int32) throw OpUnsupported("a linear resize of int32 values is not supported");
    Dims out = context.dims("x");
    const auto shape = context.integers("shape");
    for (std::int64_t k = 0; k < count; ++k) {
        const int axis = out.rank - static_cast<int>(count) + static_cast<int>(k);
        // The values of shape are not available during inference, so each resized axis gets a
        // fresh symbol.
        if (!shape) {
            out[axis] = context.fresh();
            continue;
        }
        // The entries are matched from the end: with shape [1, 3, 32, 64] and a count of 2, k = 0
        // reads 32 for the second to last axis and k = 1 reads 64 for the last.
        const std::int64_t size = (*shape)[shape->size() - static_cast<std::size_t>(count) + static_cast<std::size_t>(k)];
        if (size < 0) throw OpError(fmt::format("shape asks for a size of {}", size));
        if (size > 0) out[axis] = size;
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

void runResize(RunContext& context) {
    const Tensor& x = context.input("x");
    const Dims& out = context.output(0).dims;
    const auto count = static_cast<std::size_t>(resizedAxes(context));
    const auto shape = integersOf(context.input("shape"));
    const bool linear = resizeIsLinear(context);
    const Sampling mode = samplingOf(context.constantText("sampling_mode"));
    std::vector<AxisMap> maps;
    for (std::size_t k = 0; k < count; ++k) {
        const int axis = x.dims.rank - static_cast<int>(count) + static_cast<int>(k);
        const std::int64_t wanted = shape[shape.size() - count + k];
        // The output already has its dims when shape is read here, so a different request cannot
        // be met and fails. An entry of 0 asks for no particular size and is not compared.
        if (wanted != 0 && wanted != out[axis]) context.fail(fmt::format("shape asks for {} along axis {}, the plan made {}", wanted, axis, out[axis]));
        maps.push_back(linear ? linearAxis(mode, x.dims[axis], out[axis]) : nearestAxis(mode, x.dims[axis], out[axis]));
    }
    resizeTrailing(context, maps, linear);
}

// ---- crop: [begin, end] amounts removed from the last two axes

std::array<std::int64_t, 4> cropAmounts(const NodeView& context) {
    std::array<std::int64_t, 4> amounts{};
    const char* names[2] = {"crop_height", "crop_width"};
    const Dims& x = context.dims("x");
    for (int k = 0; k < 2; ++k) {
        const auto pair = context.constantIntegers(names[k]);
        if (pair.size() != 2 || pair[0] < 0 || pair[1] < 0) throw OpError(fmt::format("{} must be two amounts of at least 0", names[k]));
        const std::int64_t size = x[x.rank - 2 + k];
        // Removing exactly the whole axis is allowed and leaves a size of 0. A symbolic size is
        // not compared.
        if (size >= 0 && pair[0] + pair[1] > size) throw OpError(fmt::format("{} removes {} of {} elements", names[k], pair[0] + pair[1], size));
        // The result is ordered as height begin, height end, width begin, width end; inferCrop and
        // runCrop rely on 2k being the begin amount and 2k + 1 the end.
        amounts[static_cast<std::size_t>(2 * k)] = pair[0];
        amounts[static_cast<std::size_t>(2 * k + 1)] = pair[1];
    }
    return amounts;
}

std::vector<ValueType> inferCrop(InferContext& context) {
    requireTrailingPair(context);
    const auto amounts = cropAmounts(context);
    Dims out = context.dims("x");
    for (int k = 0; k < 2; ++k) {
        std::int64_t& size = out[out.rank - 2 + k];
        size = size >= 0 ? size - amounts[static_cast<std::size_t>(2 * k)] - amounts[static_cast<std::size_t>(2 * k + 1)] : context.fresh();
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

void runCrop(RunContext& context) {
    const Tensor& x = context.input("x");
    const auto amounts = cropAmounts(context);
    const auto strides = stridesOf(x.dims);
    std::vector<StridedAxis> axes;
    std::int64_t offset = 0;
    for (int d = 0; d < x.dims.rank; ++d) {
        std::int64_t size = x.dims[d];
        const int k = d - (x.dims.rank - 2);
        if (k >= 0) {
            // The offset counts elements, not bytes. For x of [1, 4, 5] with crop_height [1, 1]
            // and crop_width [2, 0], it is 1 * 5 + 2 * 1 = 7, and the sizes become [1, 2, 3].
            offset += amounts[static_cast<std::size_t>(2 * k)] * static_cast<std::int64_t>(strides[static_cast<std::size_t>(d)]);
            size -= amounts[static_cast<std::size_t>(2 * k)] + amounts[static_cast<std::size_t>(2 * k + 1)];
        }
        // The size is the cropped one but the stride is still that of the full x, which makes the
        // copy step over the removed elements.
        axes.push_back({static_cast<std::size_t>(size), static_cast<std::int64_t>(strides[static_cast<std::size_t>(d)]), 0});
    }
    if (context.output(0).count() == 0) return;
    denseDestination(axes);
    const std::size_t bytes = elementBytes(x);
    // The pointer is in bytes, so the element offset is scaled first: 7 elements of 4 bytes start
    // 28 bytes in.
    copyStrided(context, bytes, static_cast<const std::byte*>(x.data) + offset * static_cast<std::int64_t>(bytes), context.output(0).data, std::move(axes));
}

}  // namespace

void registerResizeOps(OpRegistry& registry) {
    registry.add({.name = "upsample_nearest_neighbor",
                  .parameters = {value("x"), optionalConstant("scale_factor_height", "int32(1)"), optionalConstant("scale_factor_width", "int32(1)")},
                  .infer = inferUpsample,
                  .run = runUpsampleNearest});
    // half_pixel_centers is declared without a default, unlike align_corners, because
    // upsampleSampling treats an absent flag differently from a false one.
    registry.add({.name = "upsample_bilinear",
                  .parameters = {value("x"), optionalConstant("scale_factor_height", "int32(1)"), optionalConstant("scale_factor_width", "int32(1)"),
                                 optionalConstant("align_corners", "bool(true)"), optionalConstant("half_pixel_centers")},
                  .infer = inferUpsampleBilinear,
                  .run = [](RunContext& context) { runBilinear(context, upsampleSampling(context)); }});
    registry.add({.name = "resize_bilinear",
                  .parameters = {value("x"), optionalConstant("target_size_height", "int32(1)"), optionalConstant("target_size_width", "int32(1)"),
                                 optionalConstant("sampling_mode", "string(\"DEFAULT\")")},
                  .infer = inferResizeBilinear,
                  .run = runResizeBilinear});
    // It can share the run step of upsample_nearest_neighbor because that step reads the sizes
    // from the output and no scale factor.
    registry.add({.name = "resize_nearest_neighbor",
                  .parameters = {value("x"), constant("target_size_height"), constant("target_size_width")},
                  .infer = inferResizeNearest,
                  .run = runUpsampleNearest});
    registry.add({.name = "resize",
                  .revision = 18,
                  .parameters = {value("x"), value("shape"), constant("resized_dims"), optionalConstant("interpolation_mode", "string(\"LINEAR\")"),
                                 optionalConstant("sampling_mode", "string(\"DEFAULT\")")},
                  .infer = inferResize,
                  .run = runResize});
    registry.add({.name = "crop", .parameters = {value("x"), constant("crop_height"), constant("crop_width")}, .infer = inferCrop, .run = runCrop});
}

}  // namespace platform::mil
