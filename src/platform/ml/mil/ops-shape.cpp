// Shape and data movement: the views (reshape, squeeze, expand_dims) and slicing.

#include <cstring>

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// ---- reshape

// The shape a reshape gives x: -1 from the element count, 0 copying a size of x (by
// position before ios17, aligned from the right from ios17, 1 without a partner).
Dims reshapedDims(const Dims& x, const std::vector<std::int64_t>& shape, int revision, InferContext* context) {
    Dims out;
    int open = -1;
    const auto rank = static_cast<std::int64_t>(shape.size());
    if (rank > maximumRank) throw OpUnsupported(fmt::format("a shape of rank {} is not supported", rank));
    if (revision < 17 && std::find(shape.begin(), shape.end(), 0) != shape.end() && rank != x.rank) {
        throw OpError(fmt::format("a 0 in the shape {} needs as many sizes as x has ({})", dimsText(Dims::ofVector(shape)), x.rank));
    }
    for (std::int64_t i = 0; i < rank; ++i) {
        std::int64_t size = shape[static_cast<std::size_t>(i)];
        if (size == 0) {
            const std::int64_t partner = revision < 17 ? i : x.rank - (rank - i);
            size = partner >= 0 && partner < x.rank ? x[static_cast<int>(partner)] : 1;
        } else if (size == -1) {
            if (open >= 0) throw OpError("the shape has more than one -1");
            open = static_cast<int>(i);
        } else if (size < 0) {
            throw OpError(fmt::format("the shape holds the size {}", size));
        }
        out.push(size);
    }
    const auto total = x.count();
    // The product of the sizes other than the -1, when every one is known.
    std::size_t rest = 1;
    bool restKnown = true;
    for (int d = 0; d < out.rank; ++d) {
        if (d == open) continue;
        if (out[d] < 0 || __builtin_mul_overflow(rest, static_cast<std::size_t>(out[d]), &rest)) restKnown = false;
    }
    if (open >= 0) {
        if (total && restKnown) {
            if (rest == 0 || *total % rest != 0) throw OpError(fmt::format("{} elements do not reshape to {}", *total, dimsText(Dims::ofVector(shape))));
            out[open] = static_cast<std::int64_t>(*total / rest);
        } else {
            out[open] = context ? context->fresh() : -1;
        }
    } else if (total && restKnown && *total != rest) {
        throw OpError(fmt::format("{} elements of {} do not reshape to {}", *total, dimsText(x), dimsText(out)));
    }
    return out;
}

std::vector<ValueType> inferReshape(InferContext& context) {
    const auto& x = context.dims("x");
    if (auto shape = context.integers("shape")) {
        return {ValueType::tensor(context.type("x").dataType, reshapedDims(x, *shape, context.revision(), &context))};
    }
    // A computed shape: the rank is its length.
    const auto& shapeDims = context.dims("shape");
    if (shapeDims.rank != 1 || shapeDims[0] < 0) throw OpUnsupported("a computed shape of unknown length");
    if (shapeDims[0] > maximumRank) throw OpUnsupported(fmt::format("a shape of rank {} is not supported", shapeDims[0]));
    Dims out;
    for (std::int64_t d = 0; d < shapeDims[0]; ++d) out.push(context.fresh());
    return {ValueType::tensor(context.type("x").dataType, out)};
}

// ---- views: reshape, squeeze and expand_dims

// The plan lets a view share its input's storage; where it does not (a dynamic run, an
// output of its own) the elements are copied as they are.
void runView(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    if (out.data != x.data) std::memcpy(out.data, x.data, x.count() * storageBytes(x.storage()));
}

std::vector<ValueType> inferSqueeze(InferContext& context) {
    const auto& x = context.dims("x");
    std::vector<bool> removed(static_cast<std::size_t>(x.rank), false);
    if (context.has("axes")) {
        // A listed axis whose size is not 1 stays; an open one is taken to be 1.
        for (auto axis : context.constantIntegers("axes")) {
            const int d = context.axis(axis, x.rank);
            removed[static_cast<std::size_t>(d)] = x[d] == 1 || x[d] < 0;
        }
    } else {
        for (int d = 0; d < x.rank; ++d) removed[static_cast<std::size_t>(d)] = x[d] == 1;
    }
    Dims out;
    for (int d = 0; d < x.rank; ++d) {
        if (!removed[static_cast<std::size_t>(d)]) out.push(x[d]);
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

std::vector<ValueType> inferExpandDims(InferContext& context) {
    const auto& x = context.dims("x");
    const auto axes = context.constantIntegers("axes");
    const int rank = x.rank + static_cast<int>(axes.size());
    if (rank > maximumRank) throw OpUnsupported(fmt::format("a tensor of rank {} is not supported", rank));
    std::vector<bool> added(static_cast<std::size_t>(rank), false);
    for (auto axis : axes) {
        const auto d = static_cast<std::size_t>(context.axis(axis, rank));
        if (added[d]) throw OpError(fmt::format("the axis {} is named twice", axis));
        added[d] = true;
    }
    Dims out;
    int next = 0;
    for (int d = 0; d < rank; ++d) out.push(added[static_cast<std::size_t>(d)] ? 1 : x[next++]);
    return {ValueType::tensor(context.type("x").dataType, out)};
}

// ---- slice_by_index

// One axis of a numpy slice: the first index taken, the step, and how many.
struct SliceAxis {
    std::int64_t start = 0;
    std::int64_t step = 1;
    std::int64_t length = 0;
    bool dropped = false;
};

std::vector<bool> maskOf(const NodeView& context, std::string_view parameter, int rank) {
    std::vector<bool> mask(static_cast<std::size_t>(rank), false);
    if (!context.has(parameter)) return mask;
    const auto values = context.constantIntegers(parameter);
    if (values.size() != mask.size()) throw OpError(fmt::format("{} has {} entries for rank {}", parameter, values.size(), rank));
    for (std::size_t d = 0; d < mask.size(); ++d) mask[d] = values[d] != 0;
    return mask;
}

SliceAxis sliceAxis(std::int64_t size, std::int64_t begin, std::int64_t end, std::int64_t step, bool openBegin, bool openEnd, bool squeeze) {
    SliceAxis axis{.step = step};
    if (squeeze) {
        const std::int64_t index = begin < 0 ? begin + size : begin;
        if (index < 0 || index >= size) throw OpError(fmt::format("the index {} lies outside a size of {}", begin, size));
        return {.start = index, .step = 1, .length = 1, .dropped = true};
    }
    if (step == 0) throw OpError("a stride of 0");
    auto clamp = [&](std::int64_t index, std::int64_t low, std::int64_t high) {
        if (index < 0) index += size;
        return std::clamp(index, low, high);
    };
    if (step > 0) {
        const std::int64_t first = openBegin ? 0 : clamp(begin, 0, size);
        const std::int64_t last = openEnd ? size : clamp(end, 0, size);
        axis.start = first;
        axis.length = last > first ? (last - first + step - 1) / step : 0;
    } else {
        const std::int64_t first = openBegin ? size - 1 : clamp(begin, -1, size - 1);
        const std::int64_t last = openEnd ? -1 : clamp(end, -1, size - 1);
        axis.start = first;
        axis.length = first > last ? (first - last + (-step) - 1) / (-step) : 0;
    }
    return axis;
}

std::vector<ValueType> inferSliceByIndex(InferContext& context) {
    const auto& x = context.dims("x");
    const int rank = x.rank;
    const auto beginMask = maskOf(context, "begin_mask", rank);
    const auto endMask = maskOf(context, "end_mask", rank);
    const auto squeezeMask = maskOf(context, "squeeze_mask", rank);
    std::vector<std::int64_t> strides(static_cast<std::size_t>(rank), 1);
    if (context.has("stride")) strides = context.constantIntegers("stride");
    if (strides.size() != static_cast<std::size_t>(rank)) throw OpError(fmt::format("stride has {} entries for rank {}", strides.size(), rank));
    for (auto parameter : {"begin", "end"}) {
        if (context.rank(parameter) != 1 || (context.dims(parameter)[0] >= 0 && context.dims(parameter)[0] != rank)) {
            throw OpError(fmt::format("{} {} does not give one index per axis of rank {}", parameter, dimsText(context.dims(parameter)), rank));
        }
    }
    const auto begin = context.integers("begin");
    const auto end = context.integers("end");
    Dims out;
    for (int d = 0; d < rank; ++d) {
        const auto k = static_cast<std::size_t>(d);
        if (squeezeMask[k]) continue;
        const bool whole = beginMask[k] && endMask[k] && strides[k] == 1;
        if (whole) {
            out.push(x[d]);
        } else if (x[d] < 0 || (!beginMask[k] && !begin) || (!endMask[k] && !end)) {
            out.push(context.fresh());
        } else {
            out.push(sliceAxis(x[d], begin ? (*begin)[k] : 0, end ? (*end)[k] : 0, strides[k], beginMask[k], endMask[k], false).length);
        }
    }
    if (begin) {
        for (int d = 0; d < rank; ++d) {
            const auto k = static_cast<std::size_t>(d);
            if (squeezeMask[k] && x[d] >= 0) sliceAxis(x[d], (*begin)[k], 0, 1, false, false, true);  // checks the index
        }
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

}  // namespace

void registerShapeOps(OpRegistry& registry) {
    registry.add({.name = "reshape", .parameters = {value("x"), value("shape")}, .infer = inferReshape, .run = runView, .viewOf = "x"});
    registry.add({.name = "squeeze", .parameters = {value("x"), optionalConstant("axes")}, .infer = inferSqueeze, .run = runView, .viewOf = "x"});
    registry.add({.name = "expand_dims", .parameters = {value("x"), constant("axes")}, .infer = inferExpandDims, .run = runView, .viewOf = "x"});
    registry.add({.name = "slice_by_index",
                  .parameters = {value("x"), value("begin"), value("end"), optionalConstant("stride"), optionalConstant("begin_mask"),
                                 optionalConstant("end_mask"), optionalConstant("squeeze_mask")},
                  .infer = inferSliceByIndex});
}

}  // namespace platform::mil
