// The ops of decoders' greedy and sampling steps: cumsum, topk, argsort, one_hot and
// non_zero. Ties in topk and argsort keep the lower index first (both sorts are stable);
// non_zero's output has as many rows as x has nonzero elements, a size known only once x
// is, so a program using it on a computed x runs node by node.

#include <algorithm>
#include <numeric>

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// The lines of x along an axis: before x n x after.
struct Lines {
    // The sizes in front of the axis, along it and behind it. Neighbours on one line lie after
    // elements apart, so with the last axis chosen after is 1 and a line is contiguous.
    std::size_t before = 1, n = 1, after = 1;
    Lines(const Dims& dims, int axis)
        : before(static_cast<std::size_t>(axisProduct(dims, 0, axis))), n(static_cast<std::size_t>(dims[axis])),
          after(static_cast<std::size_t>(axisProduct(dims, axis + 1, dims.rank))) {}
    // One line for each pair of an outer and an inner position. If a size around the axis is 0
    // there are no lines, so loops over count() never reach the division by after in at().
    std::size_t count() const { return before * after; }
    // Where element j of line r lies.
    std::size_t at(std::size_t line, std::size_t j) const { return (line / after * n + j) * after + line % after; }
};

// ---- cumsum

template <class T>
void cumulate(RunContext& context, const T* x, T* out, const Lines& lines, bool exclusive, bool reverse) {
    // Work is split by whole lines, because the running sum within a line needs its elements in
    // order.
    parallelRange(context, lines.count(), lines.n, [&](std::size_t first, std::size_t last) {
        for (std::size_t line = first; line < last; ++line) {
            // Integers wrap, as int32 arithmetic does.
            using Sum = std::conditional_t<std::is_same_v<T, float>, float, std::uint32_t>;
            // The sum starts anew on each line.
            Sum total = 0;
            for (std::size_t step = 0; step < lines.n; ++step) {
                // Reverse only changes the order of the walk; each sum is still stored at the
                // place of its own element.
                const std::size_t at = lines.at(line, reverse ? lines.n - 1 - step : step);
                // The element is read before out[at] is written. cumsum is registered with
                // inPlace, so out may be the memory of x.
                const T value = x[at];
                // For 1 2 3 the plain sums are 1 3 6, exclusive gives 0 1 3, reverse 6 5 3, and
                // both together 5 3 0.
                if (!exclusive) total += static_cast<Sum>(value);
                out[at] = static_cast<T>(total);
                if (exclusive) total += static_cast<Sum>(value);
            }
        }
    });
}

std::vector<ValueType> inferCumsum(InferContext& context) {
    requireFloatingOrInt(context, "x");
    if (context.rank("x") == 0) throw OpError("x is a scalar");
    // The result is dropped: the call is here to have the axis checked against the rank before any
    // run.
    context.axis(context.constantInteger("axis"), context.rank("x"));
    return sameAs(context);
}

void runCumsum(RunContext& context) {
    const Tensor& x = context.input("x");
    const Lines lines(x.dims, context.axis(context.constantInteger("axis"), x.dims.rank));
    const bool exclusive = context.constantFlag("exclusive"), reverse = context.constantFlag("reverse");
    if (x.storage() == Storage::f32) {
        cumulate(context, x.f32(), context.output(0).f32(), lines, exclusive, reverse);
    } else {
        cumulate(context, x.i32(), context.output(0).i32(), lines, exclusive, reverse);
    }
}

// ---- topk and argsort

// The order of line positions by value: descending unless ascending, equal values by
// position. Only the first k are sorted.
template <class T>
void orderLine(const T* x, const Lines& lines, std::size_t line, bool ascending, std::size_t k, std::vector<std::int32_t>& order) {
    // Callers pass the same vector for line after line, so it is refilled with 0 to n-1 each time.
    order.resize(lines.n);
    std::iota(order.begin(), order.end(), 0);
    auto before = [&](std::int32_t a, std::int32_t b) {
        const T va = x[lines.at(line, static_cast<std::size_t>(a))], vb = x[lines.at(line, static_cast<std::size_t>(b))];
        // Equal values fall through to the comparison of positions. That is what keeps ties in
        // index order, since std::sort and std::partial_sort promise no stability. Descending, 5 7
        // 7 1 is ordered 1, 2, 0, 3.
        if (va != vb) return ascending ? va < vb : va > vb;
        return a < b;
    };
    // After a partial sort the entries from k on are in no particular order, so a caller may read
    // only the first k.
    if (k < lines.n) {
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(), before);
    } else {
        std::sort(order.begin(), order.end(), before);
    }
}

// The k of topk: -1 (from ios17) takes the whole axis.
std::int64_t topCount(const NodeView& context, std::int64_t size) {
    // Called at inference and again in runTopkOf, so that the output's shape and the number of
    // elements written follow one rule.
    std::int64_t k = context.constantInteger("k");
    if (k == -1 && context.revision() >= 17) return size;
    // A negative size leaves nothing to compare k with, so only the lower bound is checked then. A
    // k of 0 is accepted and gives an empty output.
    if (k < 0 || (size >= 0 && k > size)) throw OpError(fmt::format("k is {} for an axis of size {}", k, size));
    return k;
}

// Asked only when indices are returned. Either type is written through i32() in runTopkOf, so the
// choice changes the declared type and not the kernel.
MilDataType indexType(const NodeView& context) {
    const auto name = context.constantText("output_indices_dtype");
    if (name == "int32") return MilDataType::int32;
    if (name == "uint16") return MilDataType::uint16;
    throw OpError(fmt::format("the index type {} is neither int32 nor uint16", name));
}

std::vector<ValueType> inferTopk(InferContext& context) {
    requireFloatingOrInt(context, "x");
    const Dims& x = context.dims("x");
    if (x.rank == 0) throw OpError("x is a scalar");
    const int axis = context.axis(context.constantInteger("axis"), x.rank);
    Dims out = x;
    // The output has the shape of x but for the axis, which shrinks to k.
    out[axis] = topCount(context, x[axis]);
    std::vector<ValueType> types{ValueType::tensor(context.type("x").dataType, out)};
    // The second output exists only with return_indices; runTopkOf tells the two cases apart by
    // the number of outputs.
    if (context.constantFlag("return_indices")) types.push_back(ValueType::tensor(indexType(context), out));
    return types;
}

template <class T>
void runTopkOf(RunContext& context, const T* x, T* values) {
    const Tensor& input = context.input("x");
    const int axis = context.axis(context.constantInteger("axis"), input.dims.rank);
    // Both have the same before and after and differ only in n, so one line number means the same
    // line in x and in the output.
    const Lines lines(input.dims, axis), picked(context.output(0).dims, axis);
    const auto k = static_cast<std::size_t>(topCount(context, input.dims[axis]));
    const bool ascending = context.constantFlag("ascending");
    std::int32_t* indices = context.outputCount() > 1 ? context.output(1).i32() : nullptr;
    parallelRange(context, lines.count(), lines.n * 8, [&](std::size_t first, std::size_t last) {
        // Declared inside the task, so that tasks running at once do not share it, and outside the
        // loop, so that its memory serves every line of the task.
        std::vector<std::int32_t> order;
        for (std::size_t line = first; line < last; ++line) {
            orderLine(x, lines, line, ascending, k, order);
            for (std::size_t j = 0; j < k; ++j) {
                const std::size_t at = picked.at(line, j);
                values[at] = x[lines.at(line, static_cast<std::size_t>(order[j]))];
                // The index counts along the axis; it is not a position in the whole tensor.
                if (indices) indices[at] = order[j];
            }
        }
    });
}

void runTopk(RunContext& context) {
    const Tensor& x = context.input("x");
    if (x.storage() == Storage::f32) {
        runTopkOf(context, x.f32(), context.output(0).f32());
    } else {
        runTopkOf(context, x.i32(), context.output(0).i32());
    }
}

std::vector<ValueType> inferArgsort(InferContext& context) {
    requireFloatingOrInt(context, "x");
    if (context.rank("x") == 0) throw OpError("x is a scalar");
    context.axis(context.constantInteger("axis"), context.rank("x"));
    // The indices are int32 whatever the type of x.
    return {ValueType::tensor(MilDataType::int32, context.dims("x"))};
}

template <class T>
void argsortOf(RunContext& context, const T* x, const Tensor& input, std::int32_t* out) {
    const Lines lines(input.dims, context.axis(context.constantInteger("axis"), input.dims.rank));
    const bool ascending = context.constantFlag("ascending");
    parallelRange(context, lines.count(), lines.n * 8, [&](std::size_t first, std::size_t last) {
        std::vector<std::int32_t> order;
        for (std::size_t line = first; line < last; ++line) {
            orderLine(x, lines, line, ascending, lines.n, order);
            // Place j receives the position of the element that sorts to j, not the rank of
            // element j: ascending, 3 1 2 gives 1 2 0.
            for (std::size_t j = 0; j < lines.n; ++j) out[lines.at(line, j)] = order[j];
        }
    });
}

void runArgsort(RunContext& context) {
    const Tensor& x = context.input("x");
    if (x.storage() == Storage::f32) {
        argsortOf(context, x.f32(), x, context.output(0).i32());
    } else {
        argsortOf(context, x.i32(), x, context.output(0).i32());
    }
}

// ---- one_hot

std::vector<ValueType> inferOneHot(InferContext& context) {
    requireIndices(context);
    requireIndices(context, "one_hot_vector_size");
    const auto type = context.type("on_value").dataType;
    requireFloatingOrInt(context, "on_value");
    if (storageOf(context.type("off_value").dataType) != storageOf(type)) throw OpError("on_value and off_value must be of one type");
    const Dims& indices = context.dims("indices");
    if (indices.rank + 1 > maximumRank) throw OpUnsupported("a one_hot of more than eight axes is not supported");
    // The axis is counted in the output, which has one axis more than indices, so -1 puts the new
    // axis last.
    const int axis = context.axis(context.constantInteger("axis"), indices.rank + 1);
    // The size may be computed by the program. Until it is known a fresh size stands in its place.
    std::int64_t size = context.fresh();
    if (auto known = context.integer("one_hot_vector_size")) {
        if (*known < 0) throw OpError(fmt::format("one_hot_vector_size is {}", *known));
        size = *known;
    }
    Dims out;
    // The new axis is put in between the axes of indices: indices {2, 3} with axis 1 and size 5
    // give {2, 5, 3}.
    for (int d = 0; d < axis; ++d) out.push(indices[d]);
    out.push(size);
    for (int d = axis; d < indices.rank; ++d) out.push(indices[d]);
    return {ValueType::tensor(type, out)};
}

void runOneHot(RunContext& context) {
    const Tensor& indices = context.input("indices");
    const Tensor& on = context.input("on_value");
    const Tensor& off = context.input("off_value");
    Tensor& out = context.output(0);
    const int axis = context.axis(context.constantInteger("axis"), indices.dims.rank + 1);
    // The size is read back from the output's shape, so the writes below stay within what was laid
    // out.
    const auto size = static_cast<std::int64_t>(out.dims[axis]);
    const auto before = static_cast<std::size_t>(axisProduct(indices.dims, 0, axis));
    // Unlike in Lines no axis is left out: after starts at axis itself, because the new axis lies
    // between two axes of indices.
    const auto after = static_cast<std::size_t>(axisProduct(indices.dims, axis, indices.dims.rank));
    // An index outside [0, size) gives a vector of off_value alone.
    auto fill = [&](auto* o, auto onValue, auto offValue) {
        // Everything is set to off_value first, so each index then needs at most one write.
        std::fill_n(o, out.count(), offValue);
        for (std::size_t b = 0; b < before; ++b) {
            for (std::size_t a = 0; a < after; ++a) {
                const std::int64_t index = indices.i32()[b * after + a];
                // With size 5 and after 3, index 4 at b = 1, a = 2 goes to (1 * 5 + 4) * 3 + 2 =
                // 29.
                if (index >= 0 && index < size) o[(b * static_cast<std::size_t>(size) + static_cast<std::size_t>(index)) * after + a] = onValue;
            }
        }
    };
    if (out.storage() == Storage::f32) {
        fill(out.f32(), on.f32()[0], off.f32()[0]);
    } else {
        fill(out.i32(), on.i32()[0], off.i32()[0]);
    }
}

// ---- non_zero

bool nonZero(const Tensor& x, std::size_t k) {
    // Used by both inference and run, so the rows counted for a constant x match the rows written.
    // NaN counts as nonzero, -0.0 does not.
    switch (x.storage()) {
        case Storage::f32: return x.f32()[k] != 0;
        case Storage::i32: return x.i32()[k] != 0;
        case Storage::u8: return x.u8()[k] != 0;
        case Storage::text: break;
    }
    return false;
}

std::vector<ValueType> inferNonZero(InferContext& context) {
    if (storageOf(context.type("x").dataType) == Storage::text) throw OpError("x is a string");
    const Dims& x = context.dims("x");
    std::int64_t count = context.fresh();
    // With a constant x the elements are counted now and the output gets its exact shape;
    // otherwise the number of rows stays a fresh size.
    if (const ConstantData* known = context.value("x")) {
        const Tensor tensor = known->tensor();
        count = 0;
        for (std::size_t k = 0; k < tensor.count(); ++k) count += nonZero(tensor, k);
    }
    return {ValueType::tensor(MilDataType::int32, {count, x.rank})};
}

void runNonZero(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    const auto strides = stridesOf(x.dims);
    std::size_t row = 0;
    for (std::size_t k = 0; k < x.count(); ++k) {
        if (!nonZero(x, k)) continue;
        // Tested before the row is written, since a row past out.dims[0] would land outside the
        // output.
        if (row >= static_cast<std::size_t>(out.dims[0])) context.fail("x holds more nonzero elements than its output has rows");
        // The flat position is taken apart from the outermost axis inward. For dims {2, 3} the
        // strides are 3 and 1, so k = 5 gives 5 / 3 = 1, rest 2, then 2 / 1 = 2: the row (1, 2).
        std::size_t rest = k;
        for (int d = 0; d < x.dims.rank; ++d) {
            out.i32()[row * static_cast<std::size_t>(x.dims.rank) + static_cast<std::size_t>(d)] = static_cast<std::int32_t>(rest / strides[static_cast<std::size_t>(d)]);
            rest %= strides[static_cast<std::size_t>(d)];
        }
        ++row;
    }
}

}  // namespace

// The only function here outside the unnamed namespace. The kernels are reached through the
// function pointers it stores in the registry.
void registerDecoderOps(OpRegistry& registry) {
    registry.add({.name = "cumsum",
                  .parameters = {value("x"), optionalConstant("axis", "int32(0)"), optionalConstant("exclusive", "bool(false)"),
                                 optionalConstant("reverse", "bool(false)")},
                  .infer = inferCumsum,
                  .run = runCumsum,
                  .inPlace = true});
    // Not marked inPlace: runTopkOf still reads x through order after it has begun to write
    // values, so a shared buffer would spoil elements yet to be picked.
    registry.add({.name = "topk",
                  .parameters = {value("x"), optionalConstant("k", "int32(1)"), optionalConstant("axis", "int32(-1)"), optionalConstant("ascending", "bool(false)"),
                                 optionalConstant("sort", "bool(true)"), optionalConstant("return_indices", "bool(true)"),
                                 optionalConstant("output_indices_dtype", "string(\"int32\")")},
                  .infer = inferTopk,
                  .run = runTopk});
    registry.add({.name = "argsort",
                  .parameters = {value("x"), optionalConstant("axis", "int32(-1)"), optionalConstant("ascending", "bool(false)")},
                  .infer = inferArgsort,
                  .run = runArgsort});
    registry.add({.name = "one_hot",
                  .parameters = {value("indices"), value("one_hot_vector_size"), optionalConstant("axis", "int32(-1)"),
                                 optionalConstant("on_value", "fp32(0x1p+0)"), optionalConstant("off_value", "fp32(0x0p+0)")},
                  .infer = inferOneHot,
                  .run = runOneHot});
    registry.add({.name = "non_zero", .parameters = {value("x")}, .infer = inferNonZero, .run = runNonZero});
}

}  // namespace platform::mil
