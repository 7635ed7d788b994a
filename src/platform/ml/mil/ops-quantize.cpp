// quantize and dequantize (ios17): affine conversion between floats and int8 or uint8,
// with a scale and zero point that are scalars or vectors along one axis.

#include <cmath>

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// The axis the scale and zero point run along (-1 when both are scalars), checked against x.
int affineAxis(const NodeView& context, std::string_view x) {
    // Both inference and the kernels call this: inference for the checks it throws on, the kernels
    // for the axis it returns.
    const Dims& dims = context.dims(x);
    std::optional<int> axis;
    if (context.has("axis")) axis = context.axis(context.constantInteger("axis"), dims.rank);
    bool vector = false;
    for (const char* parameter : {"scale", "zero_point"}) {
        if (!context.has(parameter)) continue;
        const Dims& p = context.dims(parameter);
        // A one-entry vector passes as a scalar only while no axis is given. With an axis it is
        // held to the vector rule, so it must match a size of 1 there.
        if (p.rank == 0 || (p.rank == 1 && p[0] == 1 && !axis)) continue;
        if (p.rank != 1) throw OpError(fmt::format("{} must be a scalar or a vector", parameter));
        if (!axis) throw OpError(fmt::format("{} is a vector and no axis is given", parameter));
        // A symbolic size cannot be compared yet, so the check waits until the size is known.
        if (dims[*axis] >= 0 && p[0] != dims[*axis]) throw OpError(fmt::format("{} has {} entries for the size {} along axis {}", parameter, p[0], dims[*axis], *axis));
        vector = true;
    }
    // An axis given alongside two scalars has no effect, and the result is -1 as if it were
    // absent.
    return vector ? *axis : -1;
}

// Element i's index along the axis, for x of these sizes.
struct AlongAxis {
    // inner is the number of consecutive elements that share one entry. For sizes [2, 3, 4] and
    // axis 1, inner is 4 and size is 3, so element 17 gives 17 / 4 = 4 and 4 % 3 = 1.
    std::size_t inner = 1, size = 1;
    bool scalar = true;
    AlongAxis(const Dims& dims, int axis) {
        // With no axis the defaults stand and the index is 0 for every element.
        if (axis < 0) return;
        scalar = false;
        size = static_cast<std::size_t>(dims[axis]);
        for (int d = axis + 1; d < dims.rank; ++d) inner *= static_cast<std::size_t>(dims[d]);
    }
    std::size_t operator()(std::size_t i) const { return scalar ? 0 : i / inner % size; }
};

// Reads a scale or zero point as float. A null tensor stands for an absent zero point and gives 0.
// A single entry serves every k, which lets a scalar scale be combined with a zero point vector or
// the reverse. Storage other than f32 is read through i32, the way quantized values are held here.
float entry(const Tensor* tensor, std::size_t k) {
    if (!tensor) return 0;
    if (tensor->count() == 1) k = 0;
    return tensor->storage() == Storage::f32 ? tensor->f32()[k] : static_cast<float>(tensor->i32()[k]);
}

// Only quantize declares output_dtype; dequantize gets its integer type from its input.
MilDataType quantizedType(const NodeView& context) {
    const std::string type = context.constantText("output_dtype");
    if (type == "int8") return MilDataType::int8;
    if (type == "uint8") return MilDataType::uint8;
    throw OpError(fmt::format("output_dtype {} is neither int8 nor uint8", type));
}

std::vector<ValueType> inferQuantize(InferContext& context) {
    requireFloating(context, "input");
    requireFloating(context, "scale");
    const MilDataType type = quantizedType(context);
    // The zero point is a value on the quantized scale, so it has to share the output's type and
    // range.
    if (context.has("zero_point") && context.type("zero_point").dataType != type) throw OpError("zero_point must have the output's type");
    affineAxis(context, "input");
    return {ValueType::tensor(type, context.dims("input"))};
}

void runQuantize(RunContext& context) {
    const Tensor& x = context.input("input");
    const Tensor& scale = context.input("scale");
    const Tensor* zero = context.optionalInput("zero_point");
    Tensor& out = context.output(0);
    const bool isSigned = quantizedType(context) == MilDataType::int8;
    // The limits of the 8-bit type are applied explicitly because the output elements are written
    // as 32-bit integers, which would not wrap or saturate at 8 bits.
    const float low = isSigned ? -128.0f : 0.0f, high = isSigned ? 127.0f : 255.0f;
    const AlongAxis along(x.dims, affineAxis(context, "input"));
    parallelRange(context, x.count(), 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t c = along(i);
            // Halves to even, as the rounding mode every thread starts with does.
            const float q = std::nearbyint(x.f32()[i] / entry(&scale, c)) + entry(zero, c);
            // NaN has no integer value, so it is replaced by 0 before the cast, and that 0 is the
            // stored number, not the zero point. Infinities are clamped to the limits.
            out.i32()[i] = static_cast<std::int32_t>(std::isnan(q) ? 0.0f : std::clamp(q, low, high));
        }
    });
}

std::vector<ValueType> inferDequantize(InferContext& context) {
    const auto type = context.type("input").dataType;
    if (type != MilDataType::int8 && type != MilDataType::uint8) throw OpError("input must be int8 or uint8");
    requireFloating(context, "scale");
    if (context.has("zero_point") && context.type("zero_point").dataType != type) throw OpError("zero_point must have the input's type");
    affineAxis(context, "input");
    // The integer input says nothing about the float type wanted, so the scale decides it.
    return {ValueType::tensor(context.type("scale").dataType, context.dims("input"))};
}

void runDequantize(RunContext& context) {
    const Tensor& x = context.input("input");
    const Tensor& scale = context.input("scale");
    const Tensor* zero = context.optionalInput("zero_point");
    Tensor& out = context.output(0);
    const AlongAxis along(x.dims, affineAxis(context, "input"));
    parallelRange(context, x.count(), 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t c = along(i);
            // The subtraction happens in float, so an unsigned input below its zero point
            // correctly turns negative. A stored 13 with zero point 11 and scale 0.5 gives 1.0;
            // what quantize rounded away does not come back.
            out.f32()[i] = (static_cast<float>(x.i32()[i]) - entry(zero, c)) * entry(&scale, c);
        }
    });
}

}  // namespace

// axis has no default, so affineAxis can tell an absent axis from a given one. An absent
// zero_point reaches the kernels as null.
void registerQuantizeOps(OpRegistry& registry) {
    registry.add({.name = "quantize",
                  .parameters = {value("input"), optionalConstant("zero_point"), constant("scale"), optionalConstant("axis"), constant("output_dtype")},
                  .infer = inferQuantize,
                  .run = runQuantize});
    registry.add({.name = "dequantize",
                  .parameters = {value("input"), optionalConstant("zero_point"), constant("scale"), optionalConstant("axis")},
                  .infer = inferDequantize,
                  .run = runDequantize});
}

}  // namespace platform::mil
