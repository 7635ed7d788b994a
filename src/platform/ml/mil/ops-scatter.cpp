// gather_nd and the scatter ops: scatter, scatter_along_axis and scatter_nd in every mode.
// Updates are applied in the order of their elements, so with repeated indices "update"
// keeps the last and the other modes combine every one. Every index is checked against
// its axis before anything is written.

#include <cstring>

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// ---- gather_nd

struct NdShape {
    // The batch axes lead in both tensors, the depth axes of x follow them, and whatever is left
    // of x is the slice one tuple picks. With x [2, 3, 4, 5], indices [2, 7, 2] and batch_dims 1,
    // batch is 1, depth is 2 and the slice is the last axis, five elements long.
    int batch = 0, depth = 0;  // batch axes, axes each index tuple addresses
};

// Shared by gather_nd, which reads batch_dims, and scatter_nd, which passes batched as false
// because it has no such parameter. Both call it while inferring and again when they run, so the
// tests see the tensors' own sizes as well.
NdShape ndShape(const NodeView& context, const Dims& x, const Dims& indices, bool batched) {
    NdShape shape;
    if (indices.rank == 0) throw OpError("indices is a scalar");
    shape.depth = static_cast<int>(indices[indices.rank - 1]);
    // A negative size stands for one not known yet. The depth decides how many axes the result or
    // the updates have, so unlike the other sizes it cannot stay open.
    if (indices[indices.rank - 1] < 0) throw OpUnsupported("indices whose last axis is not known ahead");
    if (batched) {
        const std::int64_t batch = context.constantInteger("batch_dims");
        // Staying below indices.rank keeps the last axis, which holds the tuples, from being taken
        // as a batch axis.
        if (batch < 0 || batch >= indices.rank) throw OpError(fmt::format("batch_dims {} does not fit indices {}", batch, dimsText(indices)));
        shape.batch = static_cast<int>(batch);
    }
    // Later loops read x's sizes up to batch + depth, so this bound has to hold before any of
    // them.
    if (shape.batch + shape.depth > x.rank) {
        throw OpError(fmt::format("indices {} address more axes than x {} has", dimsText(indices), dimsText(x)));
    }
    for (int d = 0; d < shape.batch; ++d) {
        // Open sizes pass here and are compared when the op runs.
        if (x[d] >= 0 && indices[d] >= 0 && x[d] != indices[d]) {
            throw OpError(fmt::format("x {} and indices {} differ in the batch axis {}", dimsText(x), dimsText(indices), d));
        }
    }
    return shape;
}

std::vector<ValueType> inferGatherNd(InferContext& context) {
    requireIndices(context);
    const Dims& x = context.dims("x");
    const Dims& indices = context.dims("indices");
    const NdShape shape = ndShape(context, x, indices, true);
    // The output has the axes of indices without the last, then the axes of x that neither the
    // batch nor a tuple covers.
    if (indices.rank - 1 + x.rank - shape.batch - shape.depth > maximumRank) throw OpUnsupported("a gather of more than eight axes is not supported");
    Dims out;
    // A batch axis open in indices takes x's size, because the two must agree. For x [2, 3, 4, 5],
    // indices [-1, 7, 2] and batch_dims 1 the output is [2, 7, 5].
    for (int d = 0; d < indices.rank - 1; ++d) out.push(d < shape.batch && indices[d] < 0 ? x[d] : indices[d]);
    for (int d = shape.batch + shape.depth; d < x.rank; ++d) out.push(x[d]);
    return {ValueType::tensor(context.type("x").dataType, out)};
}

// The element offset (in units of the trailing slice) of one index tuple inside a block
// of the axes [from, from + depth) of dims.
std::size_t tupleOffset(RunContext& context, const std::int32_t* tuple, const Dims& dims, int from, int depth) {
    std::size_t offset = 0;
    // Row-major folding: in axes of sizes [3, 4] the tuple (2, 1) gives 0 * 3 + 2 = 2, then 2 * 4
    // + 1 = 9. A depth of 0 leaves the offset at 0, so the tuple stands for the whole block.
    for (int j = 0; j < depth; ++j) {
        const std::int64_t n = dims[from + j];
        // Each entry is checked against its own axis, since a test of the final offset would miss
        // some errors: in [3, 4] the tuple (0, 5) would fold to 5, the same place as (1, 1).
        offset = offset * static_cast<std::size_t>(n) + static_cast<std::size_t>(checkedIndex(context, tuple[j], n));
    }
    return offset;
}

void runGatherNd(RunContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indices = context.input("indices");
    Tensor& out = context.output(0);
    const NdShape shape = ndShape(context, x.dims, indices.dims, true);
    // x is seen as batches of blocks of slices. For x [2, 3, 4, 5] with batch 1 and depth 2 that
    // is 2 batches, 12 slices in a block and 5 elements in a slice, while indices [2, 7, 2] gives
    // 7 picks for each batch.
    const auto batches = static_cast<std::size_t>(axisProduct(x.dims, 0, shape.batch));
    const auto picks = static_cast<std::size_t>(axisProduct(indices.dims, shape.batch, indices.dims.rank - 1));
    const auto block = static_cast<std::size_t>(axisProduct(x.dims, shape.batch, shape.batch + shape.depth));
    const auto slice = static_cast<std::size_t>(axisProduct(x.dims, shape.batch + shape.depth, x.dims.rank));
    const std::size_t bytes = elementBytes(x);
    const auto* from = static_cast<const std::byte*>(x.data);
    auto* to = static_cast<std::byte*>(out.data);
    const auto depth = static_cast<std::size_t>(shape.depth);
    for (std::size_t b = 0; b < batches; ++b) {
        for (std::size_t p = 0; p < picks; ++p) {
            // Tuples and output slices are numbered alike across all batches, so one number finds
            // both.
            const std::size_t pick = b * picks + p;
            const std::size_t offset = tupleOffset(context, indices.i32() + pick * depth, x.dims, shape.batch, shape.depth);
            // The tuple's offset counts from the start of its batch, so b * block is added. With
            // the sizes above, tuple (2, 1) in batch 1 reads from element (12 + 9) * 5 = 105.
            std::memcpy(to + pick * slice * bytes, from + (b * block + offset) * slice * bytes, slice * bytes);
        }
    }
}

// ---- the scatter modes

enum class Mode { update, add, sub, mul, div, max, min };

// The name must match exactly. checkScatter calls this too, so an unknown mode is refused while
// inferring.
Mode modeOf(const NodeView& context) {
    const std::string mode = context.constantText("mode");
    static const std::pair<const char*, Mode> modes[] = {{"update", Mode::update}, {"add", Mode::add}, {"sub", Mode::sub}, {"mul", Mode::mul},
                                                         {"div", Mode::div},       {"max", Mode::max}, {"min", Mode::min}};
    for (const auto& [name, value] : modes) {
        if (mode == name) return value;
    }
    throw OpError(fmt::format("the mode {} is not a scatter mode", mode));
}

// The target is the left operand, which matters for sub and div: a target of 12 divided by updates
// 2 and 3 at the same place becomes 6, then 2.
template <class T>
void combine(Mode mode, T& target, T update) {
    switch (mode) {
        case Mode::update: target = update; break;
        case Mode::add: target = static_cast<T>(target + update); break;
        case Mode::sub: target = static_cast<T>(target - update); break;
        case Mode::mul: target = static_cast<T>(target * update); break;
        // checkScatter refuses this mode for int32, so a zero divisor can only meet floats here.
        case Mode::div: target = target / update; break;
        // With floats, a NaN update loses the comparison and leaves the target as it was, while a
        // target that is already NaN stays NaN. The same holds for min.
        case Mode::max: target = std::max(target, update); break;
        case Mode::min: target = std::min(target, update); break;
    }
}

// Checks shared by the three: data and updates of one type, a mode, no integer division.
void checkScatter(const NodeView& context) {
    requireIndices(context);
    requireFloatingOrInt(context, "data");
    // Storage is compared rather than the declared type, because scatterInto reads data and
    // updates through the same element type.
    if (storageOf(context.type("updates").dataType) != storageOf(context.type("data").dataType)) throw OpError("updates must be of data's type");
    const Mode mode = modeOf(context);
    if (mode == Mode::div && storageOf(context.type("data").dataType) == Storage::i32) {
        throw OpUnsupported("a scatter dividing integers is not supported");
    }
}

// A negative size on either side agrees with anything, but the ranks must be equal: [2, -1] fits
// [2, 5] and does not fit [2, 5, 1].
void requireShape(const Dims& updates, const Dims& expected) {
    bool agree = updates.rank == expected.rank;
    for (int d = 0; agree && d < updates.rank; ++d) agree = updates[d] < 0 || expected[d] < 0 || updates[d] == expected[d];
    if (!agree) throw OpError(fmt::format("updates are {}, the indices need {}", dimsText(updates), dimsText(expected)));
}

// Copies data to the output, then applies each update at the element target(k) gives
// for update element k (checking indices as it goes).
template <class Target>
void scatterInto(RunContext& context, Target&& target) {
    const Tensor& data = context.input("data");
    const Tensor& updates = context.input("updates");
    Tensor& out = context.output(0);
    const Mode mode = modeOf(context);
    // The copy comes first, so elements without an update keep data's value and modes such as add
    // find that value in the output to work on.
    std::memcpy(out.data, data.data, data.count() * elementBytes(data));
    const std::size_t count = updates.count();
    std::vector<std::size_t> targets(count);
    // All targets are worked out before the first combine, so a bad index stops the op while the
    // output is still a plain copy of data. The price is one stored offset for each update
    // element.
    for (std::size_t k = 0; k < count; ++k) targets[k] = target(k);
    if (out.storage() == Storage::f32) {
        // Ascending k is what settles repeated indices, so this loop cannot be reordered or split
        // across threads without changing results.
        for (std::size_t k = 0; k < count; ++k) combine(mode, out.f32()[targets[k]], updates.f32()[k]);
    } else {
        for (std::size_t k = 0; k < count; ++k) combine(mode, out.i32()[targets[k]], updates.i32()[k]);
    }
}

// ---- scatter: updates [data[:axis], indices..., data[axis+1:]]

std::vector<ValueType> inferScatter(InferContext& context) {
    checkScatter(context);
    const Dims& data = context.dims("data");
    const Dims& indices = context.dims("indices");
    if (data.rank == 0) throw OpError("data is a scalar");
    const int axis = context.axis(context.constantInteger("axis"), data.rank);
    if (data.rank - 1 + indices.rank > maximumRank) throw OpUnsupported("updates of more than eight axes are not supported");
    // The indices' axes take the place of the scattered axis: data [4, 5, 6], indices [2, 3] and
    // axis 1 need updates [4, 2, 3, 6]. Scalar indices add no axis, so the scattered one just
    // disappears.
    Dims expected;
    for (int d = 0; d < axis; ++d) expected.push(data[d]);
    for (int d = 0; d < indices.rank; ++d) expected.push(indices[d]);
    for (int d = axis + 1; d < data.rank; ++d) expected.push(data[d]);
    requireShape(context.dims("updates"), expected);
    return {ValueType::tensor(context.type("data").dataType, data)};
}

void runScatter(RunContext& context) {
    const Tensor& data = context.input("data");
    const Tensor& indices = context.input("indices");
    const int axis = context.axis(context.constantInteger("axis"), data.dims.rank);
    const std::int64_t n = data.dims[axis];
    const auto after = static_cast<std::size_t>(axisProduct(data.dims, axis + 1, data.dims.rank));
    const std::size_t picks = indices.count();
    scatterInto(context, [&](std::size_t k) {
        // Updates are read as [before, picks, after]. With data [4, 5, 6], axis 1 and 6 picks, k =
        // 100 gives a = 4, p = 4 and b = 2; an index of 3 then leads to (2 * 5 + 3) * 6 + 4 = 82.
        // If after or picks were 0, updates of the inferred shape would be empty and this would
        // not be called.
        const std::size_t a = k % after, p = k / after % picks, b = k / after / picks;
        const auto index = static_cast<std::size_t>(checkedIndex(context, indices.i32()[p], n));
        return (b * static_cast<std::size_t>(n) + index) * after + a;
    });
}

// ---- scatter_along_axis: indices and updates of one shape, of data's rank

std::vector<ValueType> inferScatterAlongAxis(InferContext& context) {
    checkScatter(context);
    const Dims& data = context.dims("data");
    const Dims& indices = context.dims("indices");
    if (data.rank == 0 || indices.rank != data.rank) throw OpError(fmt::format("indices {} must have the rank of data {}", dimsText(indices), dimsText(data)));
    const int axis = context.axis(context.constantInteger("axis"), data.rank);
    for (int d = 0; d < data.rank; ++d) {
        // Away from the axis, a coordinate in indices is used unchanged in data, so it may not
        // reach further than data does. Along the axis the index replaces the coordinate, so
        // indices may be longer or shorter there.
        if (d != axis && data[d] >= 0 && indices[d] >= 0 && indices[d] > data[d]) {
            throw OpError(fmt::format("indices {} are larger than data {} in the axis {}", dimsText(indices), dimsText(data), d));
        }
    }
    // The run uses one k for both the update and its index, so the two shapes must be the same.
    requireShape(context.dims("updates"), indices);
    return {ValueType::tensor(context.type("data").dataType, data)};
}

void runScatterAlongAxis(RunContext& context) {
    const Tensor& data = context.input("data");
    const Tensor& indices = context.input("indices");
    const int axis = context.axis(context.constantInteger("axis"), data.dims.rank);
    // Two sets of strides are needed because indices may be smaller than data: k is taken apart
    // with the first shape and put together again with the other.
    const auto dataStrides = stridesOf(data.dims), indexStrides = stridesOf(indices.dims);
    scatterInto(context, [&](std::size_t k) {
        std::size_t rest = k, at = 0;
        for (int d = 0; d < indices.dims.rank; ++d) {
            const auto u = static_cast<std::size_t>(d);
            // Coordinates come off outermost first. With data [3, 4], indices [2, 4], axis 0 and k
            // = 6 they are (1, 2); an index of 2 replaces the 1, giving 2 * 4 + 2 = 10.
            std::size_t coordinate = rest / indexStrides[u];
            rest %= indexStrides[u];
            if (d == axis) coordinate = static_cast<std::size_t>(checkedIndex(context, indices.i32()[k], data.dims[d]));
            at += coordinate * dataStrides[u];
        }
        return at;
    });
}

// ---- scatter_nd: updates [indices[:-1], data[depth:]]

std::vector<ValueType> inferScatterNd(InferContext& context) {
    checkScatter(context);
    const Dims& data = context.dims("data");
    const Dims& indices = context.dims("indices");
    const NdShape shape = ndShape(context, data, indices, false);
    if (indices.rank - 1 + data.rank - shape.depth > maximumRank) throw OpUnsupported("updates of more than eight axes are not supported");
    // Data [4, 5, 6] with indices [7, 2] has depth 2, so updates must be [7, 6], one slice of six
    // for each tuple.
    Dims expected;
    for (int d = 0; d < indices.rank - 1; ++d) expected.push(indices[d]);
    for (int d = shape.depth; d < data.rank; ++d) expected.push(data[d]);
    requireShape(context.dims("updates"), expected);
    return {ValueType::tensor(context.type("data").dataType, data)};
}

void runScatterNd(RunContext& context) {
    const Tensor& data = context.input("data");
    const Tensor& indices = context.input("indices");
    const NdShape shape = ndShape(context, data.dims, indices.dims, false);
    const auto slice = static_cast<std::size_t>(axisProduct(data.dims, shape.depth, data.dims.rank));
    const auto depth = static_cast<std::size_t>(shape.depth);
    scatterInto(context, [&](std::size_t k) {
        // With slices of 6, k = 20 is element 2 of pick 3. If that tuple is (1, 4) in data [4, 5,
        // 6], the target is (1 * 5 + 4) * 6 + 2 = 56.
        const std::size_t pick = k / slice;
        return tupleOffset(context, indices.i32() + pick * depth, data.dims, 0, shape.depth) * slice + k % slice;
    });
}

}  // namespace

void registerScatterOps(OpRegistry& registry) {
    // The indices are checked whichever way validate_indices is set.
    registry.add({.name = "gather_nd",
                  .parameters = {value("x"), value("indices"), optionalConstant("batch_dims", "int32(0)"), optionalConstant("validate_indices", "bool(false)")},
                  .infer = inferGatherNd,
                  .run = runGatherNd});
    const std::vector<ParamSpec> common = {value("data"), value("indices"), value("updates")};
    // Each call starts from its own copy of the common inputs and puts the op's extra parameters
    // between them and the mode.
    auto withMode = [&](std::vector<ParamSpec> extra) {
        auto parameters = common;
        parameters.insert(parameters.end(), extra.begin(), extra.end());
        // A scatter that names no mode adds to data rather than replacing its elements.
        parameters.push_back(optionalConstant("mode", "string(\"add\")"));
        parameters.push_back(optionalConstant("validate_indices", "bool(false)"));
        return parameters;
    };
    registry.add({.name = "scatter", .parameters = withMode({optionalConstant("axis", "int32(0)")}), .infer = inferScatter, .run = runScatter});
    registry.add({.name = "scatter_along_axis",
                  .parameters = withMode({optionalConstant("axis", "int32(0)")}),
                  .infer = inferScatterAlongAxis,
                  .run = runScatterAlongAxis});
    // There is no axis parameter, because the tuples address data's leading axes.
    registry.add({.name = "scatter_nd", .parameters = withMode({}), .infer = inferScatterNd, .run = runScatterNd});
}

}  // namespace platform::mil
