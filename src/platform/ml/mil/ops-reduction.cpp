// Reductions over axes: reduce_* with keep_dims, and the index reductions.

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Which axes of x a reduction removes (or keeps at size 1).
std::vector<bool> reducedAxes(const NodeView& context) {
    const int rank = context.rank("x");
    std::vector<bool> reduced(static_cast<std::size_t>(rank), !context.has("axes"));
    if (context.has("axes")) {
        for (auto axis : context.constantIntegers("axes")) {
            const auto d = static_cast<std::size_t>(context.axis(axis, rank));
            if (reduced[d]) throw OpError(fmt::format("the axis {} is named twice", axis));
            reduced[d] = true;
        }
    }
    return reduced;
}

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

}  // namespace

void registerReductionOps(OpRegistry& registry) {
    for (const char* name : {"reduce_sum", "reduce_mean", "reduce_max", "reduce_min", "reduce_prod", "reduce_sum_square", "reduce_l1_norm",
                             "reduce_l2_norm", "reduce_log_sum", "reduce_log_sum_exp"}) {
        registry.add({.name = name,
                      .parameters = {value("x"), optionalConstant("axes"), optionalConstant("keep_dims", "bool(false)")},
                      .infer = inferReduce});
    }
    for (const char* name : {"reduce_argmax", "reduce_argmin"}) {
        registry.add({.name = name,
                      .parameters = {value("x"), optionalConstant("axis", "int32(-1)"), optionalConstant("keep_dims", "bool(false)"),
                                     optionalConstant("output_dtype")},
                      .infer = inferArgReduce});
    }
}

}  // namespace platform::mil
