// Tensor operations: concat, split, stack, tile, pad, fill, fill_like, range_1d and
// band_part. Like the transformations they move elements of any type as they are, except
// pad (floating x only) and the generated values of fill and range_1d.

#include <cmath>
#include <algorithm>
#include <cstring>

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Infers result types and runs kernels for operators that join, cut, repeat, extend or generate
// tensors. An infer function checks the parameters and derives the output dims, using a negative
// extent from context.fresh() for a size that is unknown or overflows int64. The run function
// works on the concrete dims, and where sizes come from computed values it compares them with the
// planned output first. Concat, split, stack and tile describe their copies as strided axes for
// copyStrided, while pad and band_part go line by line under parallelRange. Strides and offsets
// count elements and become bytes only at the copy.
std::int64_t sumOrSymbol(InferContext& context, std::int64_t a, std::int64_t b) {
    std::int64_t total = 0;
    if (a < 0 || b < 0 || __builtin_add_overflow(a, b, &total)) return context.fresh();
    return total;
}

// Pairs each axis of x with its stride in x and its stride in the destination, matched by index.
// The destination strides therefore need an entry for every axis of x, in the same order: concat
// passes the output's strides, stack passes them with the new axis removed.
std::vector<StridedAxis> walkOf(const Tensor& x, const std::vector<std::size_t>& destinationStrides) {
    const auto strides = stridesOf(x.dims);
    std::vector<StridedAxis> axes;
    for (int d = 0; d < x.dims.rank; ++d) {
        const auto k = static_cast<std::size_t>(d);
        axes.push_back({static_cast<std::size_t>(x.dims[d]), static_cast<std::int64_t>(strides[k]), static_cast<std::int64_t>(destinationStrides[k])});
    }
    return axes;
}

// The offset counts elements, not bytes, and is scaled here by the element size, so the same
// arithmetic serves every storage type.
std::byte* at(const Tensor& tensor, std::int64_t offset) {
    return static_cast<std::byte*>(tensor.data) + offset * static_cast<std::int64_t>(elementBytes(tensor));
}

// ---- concat

std::vector<ValueType> inferConcat(InferContext& context) {
    const std::size_t count = context.items("values");
    if (count == 0) throw OpError("values is empty");
    const auto& first = context.type("values", 0);
    const int rank = first.dims.rank;
    if (rank == 0) throw OpError("values are scalars");
    const int axis = context.axis(context.constantInteger("axis"), rank);
    const bool interleave = context.constantFlag("interleave");
    Dims out = first.dims;
    for (std::size_t k = 1; k < count; ++k) {
        const auto& type = context.type("values", k);
        if (storageOf(type.dataType) != storageOf(first.dataType) || type.dims.rank != rank) {
            throw OpError(fmt::format("values {} is {}, values 0 {}", k, valueTypeText(type), valueTypeText(first)));
        }
        for (int d = 0; d < rank; ++d) {
            // Plain concat lets the inputs differ along the axis, but interleaving takes one
            // element from each in turn, so there the axis has to match as well.
            if (d == axis && !interleave) continue;
            if (type.dims[d] >= 0 && out[d] >= 0 && type.dims[d] != out[d]) {
                throw OpError(fmt::format("values {} is {}, values 0 {}: they differ beyond the axis {}", k, dimsText(type.dims), dimsText(first.dims), axis));
            }
            // A known extent from a later input fills in an unknown one. Joining [?, 3] and [4, 5]
            // on axis 1 gives [4, 8].
            if (out[d] < 0) out[d] = type.dims[d];
        }
        if (!interleave) out[axis] = sumOrSymbol(context, out[axis], type.dims[axis]);
    }
    if (interleave) {
        std::int64_t total = 0;
        // The inputs agree on the axis here, so the result is that extent times their number:
        // three inputs of 4 make 12. An unknown extent or an overflowing product gives a fresh
        // symbol.
        out[axis] = out[axis] < 0 || __builtin_mul_overflow(out[axis], static_cast<std::int64_t>(count), &total) ? context.fresh() : total;
    }
    return {ValueType::tensor(first.dataType, out)};
}

void runConcat(RunContext& context) {
    Tensor& out = context.output(0);
    const std::size_t count = context.items("values");
    const int axis = context.axis(context.constantInteger("axis"), out.dims.rank);
    const bool interleave = context.constantFlag("interleave");
    auto strides = stridesOf(out.dims);
    // The distance in elements between neighbours along the axis. Joining [2, 3] and [2, 5] on
    // axis 1 gives an output of [2, 8] with strides [8, 1], so the second input starts at offset 3
    // * 1 = 3.
    const auto along = static_cast<std::int64_t>(strides[static_cast<std::size_t>(axis)]);
    std::int64_t position = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const Tensor& x = context.input("values", k);
        auto destination = strides;
        // Interleaved: element j of input k goes to j * count + k along the axis.
        if (interleave) destination[static_cast<std::size_t>(axis)] *= count;
        const std::int64_t offset = interleave ? static_cast<std::int64_t>(k) * along : position * along;
        // Advances only after the offset was taken from the old position, so that the next input
        // starts where this one ends.
        if (!interleave) position += x.dims[axis];
        if (x.count() == 0) continue;
        // The address of the input's first element decides this: equal to its place in the output,
        // the elements are already there.
        if (x.data == at(out, offset)) continue;  // a plan had its producer write it in place
        copyStrided(context, elementBytes(x), x.data, at(out, offset), walkOf(x, destination));
    }
}

// ---- split

std::vector<ValueType> inferSplit(InferContext& context) {
    const auto& x = context.type("x");
    const int axis = context.axis(context.constantInteger("axis"), x.dims.rank);
    const bool byCount = context.has("num_splits"), bySizes = context.has("split_sizes");
    // Equal flags mean that both parameters were given or neither was.
    if (byCount == bySizes) throw OpError("split takes exactly one of num_splits and split_sizes");
    std::vector<std::int64_t> sizes;
    const std::int64_t extent = x.dims[axis];
    if (bySizes) {
        sizes = context.constantIntegers("split_sizes");
        std::int64_t total = 0;
        for (auto size : sizes) {
            if (size < 0 || __builtin_add_overflow(total, size, &total)) throw OpError(fmt::format("split_sizes holds {}", size));
        }
        // With an unknown extent the sum can't be checked here; runSplit then stops when the parts
        // run past the axis.
        if (extent >= 0 && total != extent) throw OpError(fmt::format("split_sizes add up to {}, the axis has {}", total, extent));
    } else {
        const std::int64_t parts = context.constantInteger("num_splits");
        if (parts <= 0 || parts > 4096) throw OpError(fmt::format("num_splits is {}", parts));
        // Equal parts must divide a known extent exactly: 12 into 3 gives three parts of 4, while
        // 10 into 3 is refused. The test for parts <= 0 above has to come first, because this line
        // divides by it.
        if (extent >= 0 && extent % parts != 0) throw OpError(fmt::format("{} does not split into {} equal parts", extent, parts));
        for (std::int64_t k = 0; k < parts; ++k) sizes.push_back(extent >= 0 ? extent / parts : context.fresh());
    }
    std::vector<ValueType> outputs;
    for (auto size : sizes) {
        Dims dims = x.dims;
        dims[axis] = size;
        outputs.push_back(ValueType::tensor(x.dataType, dims));
    }
    return outputs;
}

void runSplit(RunContext& context) {
    const Tensor& x = context.input("x");
    const int axis = context.axis(context.constantInteger("axis"), x.dims.rank);
    const auto strides = stridesOf(x.dims);
    const auto along = static_cast<std::int64_t>(strides[static_cast<std::size_t>(axis)]);
    std::int64_t position = 0;
    for (std::size_t k = 0; k < context.outputCount(); ++k) {
        Tensor& out = context.output(k);
        // Position moves to the end of this part before the check, so the check covers the whole
        // part before anything is read. The start is recovered below by subtracting the part's
        // size: for sizes 3 and 5, the second part has position 8 and starts at 8 - 5 = 3.
        position += out.dims[axis];
        if (position > x.dims[axis]) context.fail(fmt::format("the parts are longer than the axis of {}", x.dims[axis]));
        if (out.count() == 0) continue;
        const void* from = at(x, (position - out.dims[axis]) * along);
        // Equal addresses mean the part already lies inside x, and a copy would only write the
        // elements onto themselves.
        if (out.data == from) continue;  // a plan made the part a view of x
        std::vector<StridedAxis> axes;
        // The source is walked with x's strides and the part with its own, since the part is
        // packed more tightly once the axis is shorter.
        const auto own = stridesOf(out.dims);
        for (int d = 0; d < x.dims.rank; ++d) {
            const auto i = static_cast<std::size_t>(d);
            axes.push_back({static_cast<std::size_t>(out.dims[d]), static_cast<std::int64_t>(strides[i]), static_cast<std::int64_t>(own[i])});
        }
        copyStrided(context, elementBytes(x), from, out.data, std::move(axes));
    }
}

// ---- stack

std::vector<ValueType> inferStack(InferContext& context) {
    const std::size_t count = context.items("values");
    if (count == 0) throw OpError("values is empty");
    const auto& first = context.type("values", 0);
    Dims shape = first.dims;
    // All inputs must have one shape. Known extents are merged into shape as the loop goes, so an
    // extent unknown in the first input can come from a later one and is then held against the
    // rest.
    for (std::size_t k = 1; k < count; ++k) {
        const auto& type = context.type("values", k);
        if (storageOf(type.dataType) != storageOf(first.dataType) || type.dims.rank != shape.rank) {
            throw OpError(fmt::format("values {} is {}, values 0 {}", k, valueTypeText(type), valueTypeText(first)));
        }
        for (int d = 0; d < shape.rank; ++d) {
            if (type.dims[d] >= 0 && shape[d] >= 0 && type.dims[d] != shape[d]) {
                throw OpError(fmt::format("values {} is {}, values 0 {}", k, dimsText(type.dims), dimsText(first.dims)));
            }
            if (shape[d] < 0) shape[d] = type.dims[d];
        }
    }
    if (shape.rank + 1 > maximumRank) throw OpUnsupported(fmt::format("a tensor of rank {} is not supported", shape.rank + 1));
    // The axis is resolved against the result's rank, one more than the inputs', so the new axis
    // may also come last. Two inputs of [2, 3] stacked on axis 2 give [2, 3, 2].
    const int axis = context.axis(context.constantInteger("axis"), shape.rank + 1);
    Dims out;
    // Runs one step past the inputs' last axis, so that an axis equal to their rank is still
    // inserted; the second test keeps that extra step from reading beyond shape.
    for (int d = 0; d <= shape.rank; ++d) {
        if (d == axis) out.push(static_cast<std::int64_t>(count));
        if (d < shape.rank) out.push(shape[d]);
    }
    return {ValueType::tensor(first.dataType, out)};
}

void runStack(RunContext& context) {
    Tensor& out = context.output(0);
    const int axis = context.axis(context.constantInteger("axis"), out.dims.rank);
    auto strides = stridesOf(out.dims);
    const auto along = static_cast<std::int64_t>(strides[static_cast<std::size_t>(axis)]);
    // Without the stacked axis, the remaining strides line up with the axes of an input. For two
    // inputs of [2, 3] on axis 1, the output [2, 2, 3] has strides [6, 3, 1]; along is 3 and [6,
    // 1] is left, so input 1 starts at offset 3. The stride along the axis has to be read before
    // this.
    strides.erase(strides.begin() + axis);
    for (std::size_t k = 0; k < context.items("values"); ++k) {
        const Tensor& x = context.input("values", k);
        if (x.count() == 0) continue;
        void* destination = at(out, static_cast<std::int64_t>(k) * along);
        if (x.data == destination) continue;  // a plan had its producer write it in place
        copyStrided(context, elementBytes(x), x.data, destination, walkOf(x, strides));
    }
}

// ---- tile

std::vector<ValueType> inferTile(InferContext& context) {
    const auto& x = context.dims("x");
    const auto& repsDims = context.dims("reps");
    if (repsDims.rank != 1 || (repsDims[0] >= 0 && repsDims[0] != x.rank)) {
        throw OpError(fmt::format("reps {} does not give one entry per axis of rank {}", dimsText(repsDims), x.rank));
    }
    const auto reps = context.integers("reps");
    Dims out;
    for (int d = 0; d < x.rank; ++d) {
        // The repetitions may be computed during the run. The result then keeps only its rank, and
        // runTile checks the actual values against the planned extents.
        if (!reps) {
            out.push(context.fresh());
            continue;
        }
        const std::int64_t rep = (*reps)[static_cast<std::size_t>(d)];
        if (rep <= 0) throw OpError(fmt::format("reps holds {}", rep));
        std::int64_t size = 0;
        out.push(x[d] < 0 || __builtin_mul_overflow(x[d], rep, &size) ? context.fresh() : size);
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

void runTile(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    const auto reps = integersOf(context.input("reps"));
    const auto source = stridesOf(x.dims), destination = stridesOf(out.dims);
    std::vector<StridedAxis> axes;
    for (int d = 0; d < x.dims.rank; ++d) {
        const auto k = static_cast<std::size_t>(d);
        if (reps[k] <= 0 || x.dims[d] * reps[k] != out.dims[d]) context.fail(fmt::format("reps holds {} for the axis {}", reps[k], d));
        // The output's axis as [repetition, element]: the repetitions read x again.
        const auto step = static_cast<std::int64_t>(destination[k]);
        // The repetition axis has source stride 0, so each pass reads the same elements, and its
        // destination stride skips one full copy. For x of [2, 3] with reps [2, 2], the output
        // strides are [6, 1] and the axes become (2, 0, 12), (2, 3, 6), (2, 0, 3), (3, 1, 1).
        axes.push_back({static_cast<std::size_t>(reps[k]), 0, step * x.dims[d]});
        axes.push_back({static_cast<std::size_t>(x.dims[d]), static_cast<std::int64_t>(source[k]), step});
    }
    // Placed after the loop so that wrong repetitions are reported even when the output is empty.
    if (out.count() == 0) return;
    copyStrided(context, elementBytes(x), x.data, out.data, std::move(axes));
}

// ---- pad

enum class PadMode { constant, reflect, replicate };

PadMode padModeOf(const NodeView& context) {
    const auto mode = context.constantText("mode");
    if (mode == "constant") return PadMode::constant;
    if (mode == "reflect") return PadMode::reflect;
    if (mode == "replicate") return PadMode::replicate;
    throw OpError(fmt::format("the pad mode {} is none of constant, reflect and replicate", mode));
}

// [begin, end] per axis of x, from pad's pairs for the last axes.
std::vector<std::pair<std::int64_t, std::int64_t>> padsOf(const std::vector<std::int64_t>& pad, const Dims& x, PadMode mode) {
    if (pad.size() % 2 != 0 || pad.size() > 2 * static_cast<std::size_t>(x.rank)) {
        throw OpError(fmt::format("pad has {} entries for rank {}", pad.size(), x.rank));
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> pads(static_cast<std::size_t>(x.rank), {0, 0});
    // The pairs belong to the last axes, and the axes before them keep {0, 0}. For rank 3 and pad
    // [1, 2], first is 3 - 1 = 2, so only the last axis is extended, by 1 before and 2 after.
    const std::size_t first = static_cast<std::size_t>(x.rank) - pad.size() / 2;
    for (std::size_t k = 0; k < pad.size() / 2; ++k) {
        const std::int64_t begin = pad[2 * k], end = pad[2 * k + 1];
        const std::int64_t size = x[static_cast<int>(first + k)];
        if (begin < 0 || end < 0) throw OpError(fmt::format("pad holds a negative amount for the axis {}", first + k));
        // A reflection does not repeat the edge element, so an axis of 4 can supply at most 3
        // elements on a side. This limit keeps the mirrored index in runPad within x. An unknown
        // size is skipped here and tested when runPad calls again with the real dims.
        if (size >= 0 && mode == PadMode::reflect && std::max(begin, end) > size - 1) {
            throw OpError(fmt::format("a reflection by {} needs an axis longer than {}", std::max(begin, end), size));
        }
        if (size >= 0 && mode == PadMode::replicate && std::max(begin, end) > 0 && std::max(begin, end) > size) {
            throw OpError(fmt::format("a replication by {} needs an axis of at least that size, not {}", std::max(begin, end), size));
        }
        pads[first + k] = {begin, end};
    }
    return pads;
}

std::vector<ValueType> inferPad(InferContext& context) {
    requireFloating(context, "x");
    const auto& x = context.dims("x");
    const auto mode = padModeOf(context);
    Dims out = x;
    if (auto pad = context.integers("pad")) {
        const auto pads = padsOf(*pad, x, mode);
        for (int d = 0; d < x.rank; ++d) {
            const auto [begin, end] = pads[static_cast<std::size_t>(d)];
            out[d] = sumOrSymbol(context, x[d], begin + end);
        }
    } else {
        const auto& padDims = context.dims("pad");
        // Without the values there is no telling which trailing axes they cover, so a computed pad
        // has to give amounts for every axis. A constant pad may be shorter.
        if (padDims.rank != 1 || (padDims[0] >= 0 && padDims[0] != 2 * x.rank)) {
            throw OpError(fmt::format("a computed pad must give two amounts per axis of rank {}, not {}", x.rank, dimsText(padDims)));
        }
        for (int d = 0; d < x.rank; ++d) out[d] = context.fresh();
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

void runPad(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    const auto mode = padModeOf(context);
    std::vector<std::pair<std::int64_t, std::int64_t>> pads;
    // padsOf reports bad amounts as OpError, as inference needs; during a run the same message
    // goes through context.fail instead.
    try {
        pads = padsOf(integersOf(context.input("pad")), x.dims, mode);
    } catch (const OpError& error) {
        context.fail(error.what());
    }
    const float constant = static_cast<float>(context.constantNumber("constant_val"));
    const int rank = x.dims.rank;
    for (int d = 0; d < rank; ++d) {
        // The tables and row pointers below are sized from the planned output, so amounts that
        // lead to another shape must stop here, before any write.
        if (x.dims[d] + pads[static_cast<std::size_t>(d)].first + pads[static_cast<std::size_t>(d)].second != out.dims[d]) {
            context.fail(fmt::format("the padded shape is not the planned {}", dimsText(out.dims)));
        }
    }
    if (out.count() == 0) return;
    // A scalar has no axis to pad and is copied as it is. It must leave here, because the code
    // below takes the last entry of per-axis lists that are empty for rank 0.
    if (rank == 0) {
        out.f32()[0] = x.f32()[0];
        return;
    }
    // For each axis, the element of x each output position reads (-1: the constant).
    const auto strides = stridesOf(x.dims);
    std::vector<std::vector<std::int64_t>> source(static_cast<std::size_t>(rank));
    for (int d = 0; d < rank; ++d) {
        const auto k = static_cast<std::size_t>(d);
        const std::int64_t size = x.dims[d], begin = pads[k].first;
        source[k].resize(static_cast<std::size_t>(out.dims[d]));
        for (std::int64_t o = 0; o < out.dims[d]; ++o) {
            std::int64_t i = o - begin;
            if (i < 0 || i >= size) {
                if (mode == PadMode::constant || size == 0) {
                    i = -1;
                } else if (mode == PadMode::reflect) {
                    // Mirrors around the first or last element. With size 4, index -2 reads
                    // element 2, and index 5 reads 2 * 3 - 5 = 1.
                    i = i < 0 ? -i : 2 * (size - 1) - i;
                } else {
                    i = std::clamp<std::int64_t>(i, 0, size - 1);
                }
            }
            source[k][static_cast<std::size_t>(o)] = i;
        }
    }
    const auto width = static_cast<std::size_t>(out.dims[rank - 1]);
    // The width can't be 0 here, since an empty output has already returned.
    const std::size_t rows = out.count() / width;
    const auto& last = source.back();
    const std::int64_t innerBegin = pads.back().first, innerSize = x.dims[rank - 1];
    parallelRange(context, rows, width, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            float* to = out.f32() + row * width;
            // The row of x this output row reads, through the outer axes.
            std::int64_t offset = 0;
            bool padded = false;
            std::size_t rest = row;
            // Splits the row number into one index per outer axis, the innermost first. With an
            // output of [2, 3, 4], row 4 gives 4 % 3 = 1 on axis 1 and then 1 on axis 0.
            for (int d = rank - 2; d >= 0; --d) {
                const auto k = static_cast<std::size_t>(d);
                const std::int64_t i = source[k][rest % static_cast<std::size_t>(out.dims[d])];
                rest /= static_cast<std::size_t>(out.dims[d]);
                if (i < 0) padded = true;
                offset += i * static_cast<std::int64_t>(strides[k]);
            }
            // One outer index in the padding makes the whole row constant. The offset then
            // includes a -1 and points to no real row, so it must not be used.
            if (padded) {
                std::fill_n(to, width, constant);
                continue;
            }
            const float* from = x.f32() + offset;
            for (std::int64_t o = 0; o < innerBegin; ++o) to[o] = last[static_cast<std::size_t>(o)] < 0 ? constant : from[last[static_cast<std::size_t>(o)]];
            // The middle of the row is a whole row of x and is copied in one go; only the elements
            // on either side need the lookup table.
            std::memcpy(to + innerBegin, from, static_cast<std::size_t>(innerSize) * sizeof(float));
            for (auto o = static_cast<std::size_t>(innerBegin + innerSize); o < width; ++o) to[o] = last[o] < 0 ? constant : from[last[o]];
        }
    });
}

// ---- fill, fill_like and range_1d

MilDataType filledType(const NodeView& context) {
    const auto type = context.type("value").dataType;
    // Refusing strings here is what lets fillWith leave its text case empty.
    if (storageOf(type) == Storage::text) throw OpError("value is a string");
    return type;
}

std::vector<ValueType> inferFill(InferContext& context) {
    const auto type = filledType(context);
    return {ValueType::tensor(type, shapeParameter(context, "shape"))};
}

// The output's storage also decides how the value is read, so both must agree. They do because
// inference gives the output the value's own type. Only the value's first element is used.
void fillWith(Tensor& out, const Tensor& value) {
    const std::size_t count = out.count();
    switch (out.storage()) {
        case Storage::f32: std::fill_n(out.f32(), count, value.f32()[0]); break;
        case Storage::i32: std::fill_n(out.i32(), count, value.i32()[0]); break;
        case Storage::u8: std::fill_n(out.u8(), count, value.u8()[0]); break;
        case Storage::text: break;
    }
}

void runFill(RunContext& context) {
    Tensor& out = context.output(0);
    const auto shape = integersOf(context.input("shape"));
    // The shape may be computed during the run, while the output was already sized by the plan.
    // The ranks are compared first, so that std::equal walks two ranges of equal length.
    if (shape.size() != static_cast<std::size_t>(out.dims.rank) || !std::equal(shape.begin(), shape.end(), out.dims.begin())) {
        context.fail(fmt::format("the shape {} is not the planned {}", dimsText(Dims::ofVector(shape)), dimsText(out.dims)));
    }
    fillWith(out, context.input("value"));
}

// Only the shape comes from ref_tensor; the element type is the value's.
std::vector<ValueType> inferFillLike(InferContext& context) { return {ValueType::tensor(filledType(context), context.dims("ref_tensor"))}; }

// The length of numpy's arange(start, end, step).
std::int64_t rangeLength(double end, double start, double step) {
    // The end comes before the start in the parameter list, matching the operator's own order.
    // From 0 to 5 by 2 gives ceil(2.5) = 3 elements: 0, 2 and 4.
    if (step == 0) throw OpError("step is 0");
    const double length = std::ceil((end - start) / step);
    // Written as a negated comparison so that NaN is refused too; a plain >= test would let it
    // through to the integer cast.
    if (!(length < 9.0e15)) throw OpError(fmt::format("a range of {} elements", length));
    // A step that leads away from the end gives a negative quotient and so an empty range, not an
    // error.
    return length > 0 ? static_cast<std::int64_t>(length) : 0;
}

std::vector<ValueType> inferRange(InferContext& context) {
    const auto type = context.type("start").dataType;
    for (auto parameter : {"end", "step"}) {
        if (storageOf(context.type(parameter).dataType) != storageOf(type)) throw OpError("end, start and step must be of one type");
    }
    requireFloatingOrInt(context, "start");
    const auto end = context.number("end"), start = context.number("start"), step = context.number("step");
    // The length is known ahead only if all three numbers are; otherwise runRange compares its own
    // result with the plan.
    return {ValueType::tensor(type, Dims{end && start && step ? rangeLength(*end, *start, *step) : context.fresh()})};
}

// Any storage but i32 is read as f32, which holds for range_1d because inference admits only
// floating or integer scalars of one storage. A double represents both exactly.
double scalarOf(const Tensor& tensor) { return tensor.storage() == Storage::i32 ? tensor.i32()[0] : tensor.f32()[0]; }

void runRange(RunContext& context) {
    Tensor& out = context.output(0);
    const double start = scalarOf(context.input("start")), step = scalarOf(context.input("step"));
    const std::int64_t length = rangeLength(scalarOf(context.input("end")), start, step);
    if (length != out.dims[0]) context.fail(fmt::format("the range has {} elements, the plan made {}", length, out.dims[0]));
    for (std::int64_t i = 0; i < length; ++i) {
        // Computed from the index instead of adding the step repeatedly, so rounding errors do not
        // build up over a long range.
        const double value = start + static_cast<double>(i) * step;
        if (out.storage() == Storage::i32) {
            out.i32()[i] = static_cast<std::int32_t>(value);
        } else {
            out.f32()[i] = static_cast<float>(value);
        }
    }
}

// ---- band_part

std::vector<ValueType> inferBandPart(InferContext& context) {
    if (context.rank("x") < 2) throw OpError(fmt::format("x has rank {}; band_part needs two axes", context.rank("x")));
    return sameAs(context);
}

void runBandPart(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    // A negative bound sets no limit on its side, so the defaults of -1 and -1 keep the whole
    // matrix.
    const std::int64_t lower = context.constantInteger("lower"), upper = context.constantInteger("upper");
    const int rank = x.dims.rank;
    const auto rows = static_cast<std::size_t>(x.dims[rank - 2]), columns = static_cast<std::size_t>(x.dims[rank - 1]);
    const std::size_t bytes = elementBytes(x);
    const std::size_t lines = rows == 0 ? 0 : x.count() / columns;
    parallelRange(context, lines, columns, [&](std::size_t begin, std::size_t end) {
        for (std::size_t line = begin; line < end; ++line) {
            const auto i = static_cast<std::int64_t>(line % rows);
            // Kept: the columns j with i - j <= lower and j - i <= upper.
            const std::int64_t first = lower < 0 ? 0 : std::max<std::int64_t>(0, i - lower);
            // One past the last kept column, cut to the row's width. With lower 1, upper 0 and 4
            // columns, row 2 has first = 1 and last = 3, so columns 1 and 2 stay.
            const std::int64_t last = upper < 0 ? static_cast<std::int64_t>(columns) : std::min<std::int64_t>(static_cast<std::int64_t>(columns), i + upper + 1);
            auto* to = static_cast<std::byte*>(out.data) + line * columns * bytes;
            const auto* from = static_cast<const std::byte*>(x.data) + line * columns * bytes;
            // The band can miss a row of a tall matrix entirely. With lower 0 and 2 columns, row 3
            // has first = 3 and last = 2, and the lengths computed below would be wrong.
            if (first >= last) {
                std::memset(to, 0, columns * bytes);
                continue;
            }
            std::memset(to, 0, static_cast<std::size_t>(first) * bytes);
            // When the output shares x's buffer, the kept columns are already in place and only
            // the zeroing on either side is needed.
            if (to != from) std::memmove(to + first * static_cast<std::int64_t>(bytes), from + first * static_cast<std::int64_t>(bytes), static_cast<std::size_t>(last - first) * bytes);
            std::memset(to + last * static_cast<std::int64_t>(bytes), 0, (columns - static_cast<std::size_t>(last)) * bytes);
        }
    });
}

}  // namespace

void registerTensorOps(OpRegistry& registry) {
    // The gathers entry names the inputs that may be written straight into the output, the case
    // runConcat detects by address.
    registry.add({.name = "concat",
                  .parameters = {tuple("values"), constant("axis"), optionalConstant("interleave", "bool(false)")},
                  .infer = inferConcat,
                  .run = runConcat,
                  .gathers = "values"});
    // Both ways of giving the sizes are optional here; inferSplit enforces that exactly one is
    // present.
    registry.add({.name = "split",
                  .parameters = {value("x"), optionalConstant("num_splits"), optionalConstant("split_sizes"), constant("axis")},
                  .infer = inferSplit,
                  .run = runSplit,
                  .partsOf = "x"});
    registry.add({.name = "stack", .parameters = {tuple("values"), constant("axis")}, .infer = inferStack, .run = runStack, .gathers = "values"});
    registry.add({.name = "tile", .parameters = {value("x"), value("reps")}, .infer = inferTile, .run = runTile});
    registry.add({.name = "pad",
                  .parameters = {value("x"), value("pad"), optionalConstant("mode", "string(\"constant\")"), optionalConstant("constant_val", "fp32(0x0p+0)")},
                  .infer = inferPad,
                  .run = runPad});
    registry.add({.name = "fill", .parameters = {value("shape"), optionalConstant("value", "fp32(0x0p+0)")}, .infer = inferFill, .run = runFill});
    registry.add({.name = "fill_like",
                  .parameters = {value("ref_tensor"), optionalConstant("value", "fp32(0x0p+0)")},
                  .infer = inferFillLike,
                  .run = [](RunContext& context) { fillWith(context.output(0), context.input("value")); },
                  .shapeOf = "ref_tensor"});
    registry.add({.name = "range_1d", .parameters = {value("end"), value("start"), value("step")}, .infer = inferRange, .run = runRange});
    // inPlace fits because each output line depends only on the same line of x, and the kept
    // elements do not move.
    registry.add({.name = "band_part",
                  .parameters = {value("x"), optionalConstant("lower", "int32(-1)"), optionalConstant("upper", "int32(-1)")},
                  .infer = inferBandPart,
                  .run = runBandPart,
                  .inPlace = true});
}

}  // namespace platform::mil
