// Tensor transformations: the views (reshape, squeeze, expand_dims, flatten2d, identity),
// shape, transpose, slicing and reverse. Elements are moved as they are, whatever their
// type: four bytes for floats and integers, one for bools.

#include <cstring>
#include <limits>
#include <optional>

#include "platform/ml/float16.hpp"
#include "platform/ml/mil/kernel-support.hpp"
#include "platform/ml/multi-array.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// ---- reshape

// The shape a reshape gives x: -1 from the element count, 0 copying a size of x (by
// position before ios17, aligned from the right from ios17, 1 without a partner).
Dims reshapedDims(const Dims& x, const std::vector<std::int64_t>& shape, int revision, InferContext* context) {
    Dims out;
    // Position of the -1 in the shape, or -1 itself while none has been seen.
    int open = -1;
    const auto rank = static_cast<std::int64_t>(shape.size());
    if (rank > maximumRank) throw OpUnsupported(fmt::format("a shape of rank {} is not supported", rank));
    // Before revision 17 a 0 copies the size at its own position, so the two ranks have to match.
    // Later revisions align from the right and need no such test.
    if (revision < 17 && std::find(shape.begin(), shape.end(), 0) != shape.end() && rank != x.rank) {
        throw OpError(fmt::format("a 0 in the shape {} needs as many sizes as x has ({})", dimsText(Dims::ofVector(shape)), x.rank));
    }
    for (std::int64_t i = 0; i < rank; ++i) {
        std::int64_t size = shape[static_cast<std::size_t>(i)];
        if (size == 0) {
            // With x [2, 3, 4] and shape [-1, 0] from revision 17 on, the 0 at position 1 has
            // partner 3 - (2 - 1) = 2 and copies the 4, so the -1 becomes 6. In [0, 2, 3, 4] the
            // first 0 has partner -1 and becomes 1.
            const std::int64_t partner = revision < 17 ? i : x.rank - (rank - i);
            size = partner >= 0 && partner < x.rank ? x[static_cast<int>(partner)] : 1;
        } else if (size == -1) {
            // Two open sizes would have no single answer.
            if (open >= 0) throw OpError("the shape has more than one -1");
            open = static_cast<int>(i);
        } else if (size < 0) {
            throw OpError(fmt::format("the shape holds the size {}", size));
        }
        // The -1 is pushed too, as a placeholder that is filled in below once the other sizes are
        // known.
        out.push(size);
    }
    const auto total = x.count();
    // The product of the sizes other than the -1, when every one is known.
    std::size_t rest = 1;
    // Turns false for good once a size is unknown or the product overflows; from then on rest is
    // not used.
    bool restKnown = true;
    for (int d = 0; d < out.rank; ++d) {
        if (d == open) continue;
        if (out[d] < 0 || __builtin_mul_overflow(rest, static_cast<std::size_t>(out[d]), &rest)) restKnown = false;
    }
    if (open >= 0) {
        if (total && restKnown) {
            // The zero test has to come before the remainder, and a product of 0 would fit any
            // value of the -1 anyway. 24 elements with [4, -1] give 6, while [5, -1] is refused
            // because 24 % 5 is 4.
            if (rest == 0 || *total % rest != 0) throw OpError(fmt::format("{} elements do not reshape to {}", *total, dimsText(Dims::ofVector(shape))));
            out[open] = static_cast<std::int64_t>(*total / rest);
        } else {
            // Without a context there is nobody to hand out a new unknown size, so the plain -1
            // stays.
            out[open] = context ? context->fresh() : -1;
        }
    } else if (total && restKnown && *total != rest) {
        throw OpError(fmt::format("{} elements of {} do not reshape to {}", *total, dimsText(x), dimsText(out)));
    }
    return out;
}

std::vector<ValueType> inferReshape(InferContext& context) {
    const auto& x = context.dims("x");
    // When the values are known while inferring, the sizes are worked out here, including any -1
    // or 0.
    if (auto shape = context.integers("shape")) {
        return {ValueType::tensor(context.type("x").dataType, reshapedDims(x, *shape, context.revision(), &context))};
    }
    // A computed shape: the rank is its length.
    const auto& shapeDims = context.dims("shape");
    // The output's rank has to be settled while inferring even if its sizes are not, so the length
    // of the shape vector must be known.
    if (shapeDims.rank != 1 || shapeDims[0] < 0) throw OpUnsupported("a computed shape of unknown length");
    if (shapeDims[0] > maximumRank) throw OpUnsupported(fmt::format("a shape of rank {} is not supported", shapeDims[0]));
    Dims out;
    // Every size gets an unknown of its own, since nothing says that any two are equal.
    for (std::int64_t d = 0; d < shapeDims[0]; ++d) out.push(context.fresh());
    return {ValueType::tensor(context.type("x").dataType, out)};
}

// ---- views: reshape, squeeze and expand_dims

// The plan lets a view share its input's storage; where it does not (a dynamic run, an
// output of its own) the elements are copied as they are.
void runView(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    // Copying the bytes straight through is enough, because the ops using this change only the
    // sizes and never the order of elements. Equal pointers mean the storage is shared, and memcpy
    // must not be given overlapping ranges.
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
        // Without a list only sizes known to be 1 go, so [1, -1, 3] becomes [-1, 3]. An open size
        // is kept here, unlike one that is listed.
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
    // The axes count in the output's rank, not x's: for x [3, 4], axes [0, -1] mean positions 0
    // and 3 of four and give [1, 3, 4, 1].
    const int rank = x.rank + static_cast<int>(axes.size());
    if (rank > maximumRank) throw OpUnsupported(fmt::format("a tensor of rank {} is not supported", rank));
    std::vector<bool> added(static_cast<std::size_t>(rank), false);
    for (auto axis : axes) {
        const auto d = static_cast<std::size_t>(context.axis(axis, rank));
        // A repeated axis would mark fewer positions than the rank allows for, and the loop below
        // would then read past x's last size: x [3, 4] with axes [0, 0] would ask for three sizes
        // of x.
        if (added[d]) throw OpError(fmt::format("the axis {} is named twice", axis));
        added[d] = true;
    }
    Dims out;
    int next = 0;
    // next advances only at positions that are not added, so x's sizes keep their order.
    for (int d = 0; d < rank; ++d) out.push(added[static_cast<std::size_t>(d)] ? 1 : x[next++]);
    return {ValueType::tensor(context.type("x").dataType, out)};
}

std::vector<ValueType> inferFlatten2d(InferContext& context) {
    const auto& x = context.dims("x");
    const std::int64_t axis = context.constantInteger("axis");
    // Unlike a normal axis this one may equal the rank, because it names a gap between axes. For x
    // [2, 3, 4], axis 0 gives [1, 24], axis 1 gives [2, 12] and axis 3 gives [24, 1].
    if (axis < -x.rank || axis > x.rank) throw OpError(fmt::format("the axis {} lies outside a rank of {}", axis, x.rank));
    const int split = static_cast<int>(axis < 0 ? axis + x.rank : axis);
    auto product = [&](int from, int to) -> std::int64_t {
        std::int64_t total = 1;
        for (int d = from; d < to; ++d) {
            // An unknown size makes the whole product unknown, and so does a product too large for
            // 64 bits. An empty range never gets here and keeps the 1.
            if (x[d] < 0 || __builtin_mul_overflow(total, x[d], &total)) return context.fresh();
        }
        return total;
    };
    return {ValueType::tensor(context.type("x").dataType, Dims{product(0, split), product(split, x.rank)})};
}

std::vector<ValueType> inferShape(InferContext& context) {
    // Only x's rank is needed, so the output's shape is known even when x's sizes are not.
    return {ValueType::tensor(MilDataType::int32, Dims{context.rank("x")})};
}

void runShape(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    for (int d = 0; d < x.dims.rank; ++d) {
        // Fails rather than letting a large size wrap in the int32 output.
        if (x.dims[d] > std::numeric_limits<std::int32_t>::max()) context.fail(fmt::format("the size {} does not fit int32", x.dims[d]));
        out.i32()[d] = static_cast<std::int32_t>(x.dims[d]);
    }
}

// ---- transpose

std::vector<int> permutationOf(const NodeView& context, int rank) {
    const auto perm = context.constantIntegers("perm");
    // The right number of entries, each within the rank and none repeated, together mean that
    // every axis is named once. Both transpose functions rely on that.
    if (perm.size() != static_cast<std::size_t>(rank)) throw OpError(fmt::format("perm has {} entries for rank {}", perm.size(), rank));
    std::vector<int> axes;
    std::vector<bool> seen(static_cast<std::size_t>(rank), false);
    for (auto entry : perm) {
        const int d = context.axis(entry, rank);
        if (seen[static_cast<std::size_t>(d)]) throw OpError(fmt::format("perm names the axis {} twice", d));
        seen[static_cast<std::size_t>(d)] = true;
        axes.push_back(d);
    }
    return axes;
}

std::vector<ValueType> inferTranspose(InferContext& context) {
    const auto& x = context.dims("x");
    Dims out;
    // Output axis i takes the size of x's axis perm[i]: x [2, 3, 4] with perm [2, 0, 1] gives [4,
    // 2, 3].
    for (int d : permutationOf(context, x.rank)) out.push(x[d]);
    return {ValueType::tensor(context.type("x").dataType, out)};
}

void runTranspose(RunContext& context) {
    const Tensor& x = context.input("x");
    const auto strides = stridesOf(x.dims);
    // The axes are listed in output order but keep their strides in x. For x [2, 3, 4] and perm
    // [2, 0, 1] they are size 4 stride 1, size 2 stride 12 and size 3 stride 4.
    std::vector<StridedAxis> axes;
    for (int d : permutationOf(context, x.dims.rank)) {
        axes.push_back({static_cast<std::size_t>(x.dims[d]), static_cast<std::int64_t>(strides[static_cast<std::size_t>(d)]), 0});
    }
    // Fills in the destination strides left at 0 above, so the output is written densely in the
    // order of the list.
    denseDestination(axes);
    copyStrided(context, elementBytes(x), x.data, context.output(0).data, std::move(axes));
}

// ---- slice_by_index

// One axis of a numpy slice: the first index taken, the step, and how many.
struct SliceAxis {
    // Meaningful only when length is above 0. An empty axis may hold the size itself or -1 here,
    // neither of which is an element.
    std::int64_t start = 0;
    std::int64_t step = 1;
    std::int64_t length = 0;
    // Set for a squeezed axis: it picks one index and so moves the offset, but does not appear in
    // the slice's shape.
    bool dropped = false;
};

// An absent mask reads as all false and any nonzero entry counts as set. A mask that is given must
// have one entry for each axis, since callers index it by axis.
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
    // Squeezing comes first and ignores end, step and the other masks. The index is not clamped,
    // because exactly one element has to exist: with size 5, begin -2 means 3 and begin 5 is an
    // error.
    if (squeeze) {
        const std::int64_t index = begin < 0 ? begin + size : begin;
        if (index < 0 || index >= size) throw OpError(fmt::format("the index {} lies outside a size of {}", begin, size));
        return {.start = index, .step = 1, .length = 1, .dropped = true};
    }
    // Refused before the divisions below. A squeezed axis has already returned, so its stride is
    // not looked at.
    if (step == 0) throw OpError("a stride of 0");
    auto clamp = [&](std::int64_t index, std::int64_t low, std::int64_t high) {
        // A negative index is wrapped once and then clamped: with size 5, -2 becomes 3, while -7
        // becomes -2 and is clamped to the low bound.
        if (index < 0) index += size;
        return std::clamp(index, low, high);
    };
    if (step > 0) {
        const std::int64_t first = openBegin ? 0 : clamp(begin, 0, size);
        const std::int64_t last = openEnd ? size : clamp(end, 0, size);
        axis.start = first;
        // Rounds up, so a last partial step still counts. Size 5, begin 1, end -1 and step 2 give
        // first 1, last 4 and (4 - 1 + 1) / 2 = 2 elements, at 1 and 3.
        axis.length = last > first ? (last - first + step - 1) / step : 0;
    } else {
        // Going backwards the range is [-1, size - 1], where -1 is the place just before the first
        // element and can serve as the exclusive end.
        const std::int64_t first = openBegin ? size - 1 : clamp(begin, -1, size - 1);
        // An end written as -1 is wrapped to size - 1, so reaching index 0 backwards takes the end
        // mask or an end such as -6 for size 5.
        const std::int64_t last = openEnd ? -1 : clamp(end, -1, size - 1);
        axis.start = first;
        // Size 5 with both ends open and step -2 gives first 4, last -1 and (4 + 1 + 2 - 1) / 2 =
        // 3 elements, at 4, 2 and 0.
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
    // The bounds may be computed, so their shape is tested apart from their values. An open length
    // passes here and is tested by sliceWalk.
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
        // An axis taken whole keeps x's size even when that is open, so the output carries the
        // same unknown instead of a new one.
        const bool whole = beginMask[k] && endMask[k] && strides[k] == 1;
        if (whole) {
            out.push(x[d]);
        } else if (x[d] < 0 || (!beginMask[k] && !begin) || (!endMask[k] && !end)) {
            // Only a bound that is really used can leave the length open; a masked one need not be
            // known.
            out.push(context.fresh());
        } else {
            // The 0 given for an unknown bound is never read: such a bound is masked at this
            // point, or the branch above would have been taken.
            out.push(sliceAxis(x[d], begin ? (*begin)[k] : 0, end ? (*end)[k] : 0, strides[k], beginMask[k], endMask[k], false).length);
        }
    }
    // The loop above skips squeezed axes, so their indices are tested here. Otherwise a constant
    // index out of range would show only when the op runs.
    if (begin) {
        for (int d = 0; d < rank; ++d) {
            const auto k = static_cast<std::size_t>(d);
            if (squeezeMask[k] && x[d] >= 0) sliceAxis(x[d], (*begin)[k], 0, 1, false, false, true);  // checks the index
        }
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

// Copies the slice of x that starts at offset and walks axes into the output, which must
// have the slice's shape (a computed bound may give another than the plan's).
void copySlice(RunContext& context, const Tensor& x, std::int64_t offset, std::vector<StridedAxis> axes) {
    Tensor& out = context.output(0);
    Dims sliced;
    for (const auto& axis : axes) sliced.push(static_cast<std::int64_t>(axis.size));
    // The output was laid out for the inferred shape, so a slice of another shape has to stop
    // here, before any element is copied.
    if (!(sliced == out.dims)) context.fail(fmt::format("the slice is {}, the plan made {} for it", dimsText(sliced), dimsText(out.dims)));
    // An empty slice has no first element, so it leaves before a pointer to one is formed.
    if (out.count() == 0) return;
    const auto* from = static_cast<const std::byte*>(x.data) + offset * static_cast<std::int64_t>(elementBytes(x));
    if (from == out.data) return;  // a plan made the slice a view of x
    denseDestination(axes);
    copyStrided(context, elementBytes(x), from, out.data, std::move(axes));
}

// Where a slice of a tensor of these sizes and strides lies: the offset of its first
// element and, for each axis it keeps, its length and step in elements of that storage.
struct SliceWalk {
    // Counted in elements, not bytes, and it points at the first element taken. With a negative
    // step that is the one at the highest position along the axis.
    std::int64_t offset = 0;
    // Squeezed axes are in neither list; their index shows only in the offset.
    std::vector<StridedAxis> axes;  // destination left 0
    Dims dims;                      // the slice's shape
};

// The caller supplies the strides, so the same walk serves dense tensors and a state buffer with a
// layout of its own. For sizes [4, 5] and strides (5, 1), taking rows 1 to 2 and every second
// column backwards from 4 gives offset 5 + 4 = 9 and axes of size 2 stride 5 and size 3 stride -2.
SliceWalk sliceWalk(RunContext& context, const Dims& x, const std::vector<std::int64_t>& strides) {
    const int rank = x.rank;
    const auto beginMask = maskOf(context, "begin_mask", rank);
    const auto endMask = maskOf(context, "end_mask", rank);
    const auto squeezeMask = maskOf(context, "squeeze_mask", rank);
    std::vector<std::int64_t> steps(static_cast<std::size_t>(rank), 1);
    if (context.has("stride")) steps = context.constantIntegers("stride");
    const auto begin = integersOf(context.input("begin"));
    const auto end = integersOf(context.input("end"));
    // The lengths may have been open while inferring, and the loop below reads one entry of each
    // list for every axis.
    if (begin.size() != static_cast<std::size_t>(rank) || end.size() != static_cast<std::size_t>(rank) || steps.size() != begin.size()) {
        context.fail(fmt::format("begin and end have {} and {} entries for rank {}", begin.size(), end.size(), rank));
    }
    SliceWalk walk;
    for (int d = 0; d < rank; ++d) {
        const auto k = static_cast<std::size_t>(d);
        const auto axis = sliceAxis(x[d], begin[k], end[k], steps[k], beginMask[k], endMask[k], squeezeMask[k]);
        // An empty axis adds nothing, because its start may lie outside the storage. A squeezed
        // axis has length 1, so its index is counted here before the axis is left out.
        if (axis.length > 0) walk.offset += axis.start * strides[k];
        if (axis.dropped) continue;
        walk.axes.push_back({static_cast<std::size_t>(axis.length), axis.step * strides[k], 0});
        walk.dims.push(axis.length);
    }
    return walk;
}

// Steps may be negative, and multiplying them by unsigned strides would wrap.
std::vector<std::int64_t> signedStrides(const Dims& dims) {
    const auto strides = stridesOf(dims);
    return {strides.begin(), strides.end()};
}

// The byte offset of a slice in x's storage when the slice is one run of it: every axis
// inside the innermost one it cuts is whole, that one is taken with step 1, and every
// axis outside it keeps one index. None otherwise, or while x's shape or the bounds are
// unknown.
std::optional<std::size_t> runOffsetOf(const NodeView& context, const std::vector<SliceAxis>& axes) {
    const Dims& x = context.dims("x");
    std::size_t offset = 0, stride = storageBytes(storageOf(context.type("x").dataType));
    bool cut = false;
    for (int d = x.rank; d-- > 0;) {
        const auto& axis = axes[static_cast<std::size_t>(d)];
        if (axis.length == 0) return std::nullopt;
        // Once an inner axis has been cut, a second index further out would begin another run,
        // separated from the first by a gap.
        if (cut && axis.length != 1) return std::nullopt;
        if (!cut && axis.length != x[d]) {
            if (axis.step != 1 && axis.length != 1) return std::nullopt;
            cut = true;
        }
        // The stride grows to the bytes spanned by all axes further in. For four-byte elements of
        // sizes [2, 3, 4], index 1, then 1 to 2, then the whole last axis give 0, then 1 * 16,
        // then 1 * 48, so the run starts at byte 64.
        offset += static_cast<std::size_t>(axis.start) * stride;
        stride *= static_cast<std::size_t>(x[d]);
    }
    return offset;
}

std::optional<std::size_t> sliceByIndexRun(const NodeView& context) {
    const Dims& x = context.dims("x");
    const auto begin = context.integers("begin");
    const auto end = context.integers("end");
    const int rank = x.rank;
    // All bounds must be known here, masked ones included, because the loop below reads every
    // entry. That is stricter than inferSliceByIndex, which does without a masked bound.
    if (!x.known() || !begin || !end || begin->size() != static_cast<std::size_t>(rank) || end->size() != begin->size()) return std::nullopt;
    const auto beginMask = maskOf(context, "begin_mask", rank);
    const auto endMask = maskOf(context, "end_mask", rank);
    const auto squeezeMask = maskOf(context, "squeeze_mask", rank);
    std::vector<std::int64_t> steps(static_cast<std::size_t>(rank), 1);
    if (context.has("stride")) steps = context.constantIntegers("stride");
    // Answers none where inference would throw, since this function only says whether a run
    // exists.
    if (steps.size() != begin->size()) return std::nullopt;
    std::vector<SliceAxis> axes;
    for (int d = 0; d < rank; ++d) {
        const auto k = static_cast<std::size_t>(d);
        axes.push_back(sliceAxis(x[d], (*begin)[k], (*end)[k], steps[k], beginMask[k], endMask[k], squeezeMask[k]));
    }
    return runOffsetOf(context, axes);
}

void runSliceByIndex(RunContext& context) {
    const Tensor& x = context.input("x");
    // The walk is worked out from the bounds the op receives, and copySlice then compares its
    // shape with the planned one.
    auto walk = sliceWalk(context, x.dims, signedStrides(x.dims));
    copySlice(context, x, walk.offset, std::move(walk.axes));
}

// ---- slice_update: x with a slice (read as slice_by_index reads it) replaced by update.

std::vector<ValueType> inferSliceUpdate(InferContext& context) {
    // Slice inference is reused for its checks on bounds, masks and strides and for the slice's
    // shape. The output itself has x's type.
    const auto sliced = inferSliceByIndex(context).front();
    const auto& update = context.type("update");
    if (update.dims.rank == 0) throw OpUnsupported("a scalar update is not supported");
    if (storageOf(update.dataType) != storageOf(context.type("x").dataType)) {
        throw OpError(fmt::format("update is {}, x {}", milTypeName(update.dataType), milTypeName(context.type("x").dataType)));
    }
    bool fits = update.dims.rank == sliced.dims.rank;
    // Sizes must match exactly where both are known, with no broadcasting. Open ones pass and are
    // compared in updateWalk.
    for (int d = 0; fits && d < update.dims.rank; ++d) fits = update.dims[d] < 0 || sliced.dims[d] < 0 || update.dims[d] == sliced.dims[d];
    if (!fits) throw OpError(fmt::format("update is {}, the slice {}", dimsText(update.dims), dimsText(sliced.dims)));
    return sameAs(context);
}

// The update's walk into a slice of a storage: source strides the update's own.
std::vector<StridedAxis> updateWalk(RunContext& context, SliceWalk& walk, const Tensor& update) {
    // Repeats the comparison with real sizes: an update of [1, 5] does not fill a slice of [3, 5].
    if (!(walk.dims == update.dims)) context.fail(fmt::format("update is {}, the slice {}", dimsText(update.dims), dimsText(walk.dims)));
    const auto source = stridesOf(update.dims);
    for (std::size_t d = 0; d < walk.axes.size(); ++d) {
        // sliceWalk puts the storage's strides on the source side, as reading a slice needs. Here
        // the storage is written, so they move to the destination and the update's dense strides
        // replace them.
        walk.axes[d].destination = walk.axes[d].source;
        walk.axes[d].source = static_cast<std::int64_t>(source[d]);
    }
    // Only the axes are moved out of the walk; the callers still read its offset afterwards.
    return std::move(walk.axes);
}

void runSliceUpdate(RunContext& context) {
    const Tensor& x = context.input("x");
    // A copy of the tensor's description, so that its data pointer can be redirected below without
    // changing the input.
    Tensor update = context.input("update");
    Tensor& out = context.output(0);
    const std::size_t bytes = elementBytes(x);
    // In place, the output is x's own storage already; an update of x's size may have
    // lent the output its storage instead, and moves aside before x is copied there.
    if (out.data == update.data && out.data != x.data) {
        void* aside = context.scratch().bytes(update.count() * bytes);
        std::memcpy(aside, update.data, update.count() * bytes);
        update.data = aside;
    }
    // When the op works in place, x's elements are already there and only the slice gets written.
    if (out.data != x.data) std::memcpy(out.data, x.data, x.count() * bytes);
    auto walk = sliceWalk(context, x.dims, signedStrides(x.dims));
    auto axes = updateWalk(context, walk, update);
    // With nothing to write the output is already right, and the walk's offset is not used.
    if (update.count() == 0) return;
    copyStrided(context, bytes, update.data, static_cast<std::byte*>(out.data) + walk.offset * static_cast<std::int64_t>(bytes), std::move(axes));
}

// A state's slice updated where the state keeps it, through the buffer's strides and in
// its type: what read_state, slice_update and write_state back to the same state do.
void runStateSliceUpdate(RunContext& context) {
    MultiArray& buffer = context.state("state");
    const Tensor& update = context.input("update");
    const auto& shape = buffer.shape();
    const Dims dims = Dims::ofVector(std::vector<std::int64_t>(shape.begin(), shape.end()));
    // The buffer's own strides may leave gaps between rows, so they are taken from it and not
    // derived from its shape.
    const std::vector<std::int64_t> strides(buffer.strides().begin(), buffer.strides().end());
    auto walk = sliceWalk(context, dims, strides);
    // Applies the same shape rule as slice_update, before any element of the state is changed.
    auto axes = updateWalk(context, walk, update);
    if (update.count() == 0) return;
    switch (buffer.dataType()) {
        // Both types are four bytes wide, as the update's elements are, so the bits are copied
        // without conversion.
        case MultiArrayDataType::float32:
        case MultiArrayDataType::int32:
            copyStrided(context, 4, update.data, static_cast<std::byte*>(buffer.dataPointer()) + walk.offset * 4, std::move(axes));
            return;
        case MultiArrayDataType::float16: {
            // Rows of the innermost axis, each narrowed as it is stored.
            const StridedAxis inner = axes.back();
            axes.pop_back();
            std::size_t rows = 1;
            // With only the innermost axis in the slice, none are left here and the product stays
            // 1: a single row.
            for (const auto& axis : axes) rows *= axis.size;
            // The pointer is typed, so the offset is added in elements, without the factor the
            // branch above needs.
            auto* base = buffer.data<std::uint16_t>() + walk.offset;
            for (std::size_t row = 0; row < rows; ++row) {
                std::int64_t from = 0, to = 0;
                // Turns the row number into coordinates, innermost of the remaining axes first.
                // With sizes [2, 3], row 4 gives 4 % 3 = 1, then 4 / 3 = 1 and 1 % 2 = 1. The
                // division runs before the condition lowers d, so it uses the size just handled.
                for (std::size_t d = axes.size(), rest = row; d-- > 0; rest /= axes[d].size) {
                    from += static_cast<std::int64_t>(rest % axes[d].size) * axes[d].source;
                    to += static_cast<std::int64_t>(rest % axes[d].size) * axes[d].destination;
                }
                // The update is dense, so its innermost stride is 1 and values can be read one
                // after another whatever the state's layout.
                const float* values = update.f32() + from;
                // A row that is contiguous in the state is converted in one call. Any other
                // stride, from a step of 2 or -1 or from the layout, goes element by element.
                if (inner.destination == 1) {
                    convertFloatsToFloat16(values, base + to, inner.size);
                } else {
                    for (std::size_t i = 0; i < inner.size; ++i) base[to + static_cast<std::int64_t>(i) * inner.destination] = float16FromFloat(values[i]);
                }
            }
            return;
        }
        default: context.fail("the state's type is neither fp16, fp32 nor int32");
    }
}

// ---- slice_by_size

// One axis: begin (negative counting from the end, as a Python slice) and size (-1: to
// the end); none when the bounds leave the axis.
std::optional<std::pair<std::int64_t, std::int64_t>> sizedSlice(std::int64_t extent, std::int64_t begin, std::int64_t size) {
    // Wrapped first, because a size of -1 is measured from the final begin: extent 10 with begin
    // -3 and size -1 gives begin 7 and size 3.
    if (begin < 0) begin += extent;
    if (size == -1) size = extent - begin;
    // Nothing is clamped, unlike slice_by_index: extent 10, begin 8 and size 3 give none. Begin
    // may equal the extent with size 0. Comparing size with extent - begin avoids a sum that could
    // overflow.
    if (begin < 0 || size < 0 || begin > extent || size > extent - begin) return std::nullopt;
    return std::pair{begin, size};
}

std::vector<ValueType> inferSliceBySize(InferContext& context) {
    const auto& x = context.dims("x");
    for (auto parameter : {"begin", "size"}) {
        if (context.rank(parameter) != 1 || (context.dims(parameter)[0] >= 0 && context.dims(parameter)[0] != x.rank)) {
            throw OpError(fmt::format("{} {} does not give one entry per axis of rank {}", parameter, dimsText(context.dims(parameter)), x.rank));
        }
    }
    const auto begin = context.integers("begin");
    const auto size = context.integers("size");
    Dims out;
    for (int d = 0; d < x.rank; ++d) {
        const auto k = static_cast<std::size_t>(d);
        // A size of 0 or more settles the output even when begin or x's size is open. Whether the
        // slice fits the axis is then tested only in runSliceBySize.
        if (size && (*size)[k] >= 0 && (!begin || x[d] < 0)) {
            out.push((*size)[k]);
        } else if (size && begin && x[d] >= 0) {
            // Both bounds and the extent are known, so a -1 can be resolved and a slice that
            // leaves the axis is refused already.
            const auto axis = sizedSlice(x[d], (*begin)[k], (*size)[k]);
            if (!axis) throw OpError(fmt::format("begin {} and size {} leave the axis {} of size {}", (*begin)[k], (*size)[k], d, x[d]));
            out.push(axis->second);
        } else {
            // Left for a size that is unknown, or for a -1 that lacks begin or the extent.
            out.push(context.fresh());
        }
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

std::optional<std::size_t> sliceBySizeRun(const NodeView& context) {
    const Dims& x = context.dims("x");
    const auto begin = context.integers("begin");
    const auto size = context.integers("size");
    if (!x.known() || !begin || !size || begin->size() != static_cast<std::size_t>(x.rank) || size->size() != begin->size()) return std::nullopt;
    std::vector<SliceAxis> axes;
    for (int d = 0; d < x.rank; ++d) {
        const auto k = static_cast<std::size_t>(d);
        const auto axis = sizedSlice(x[d], (*begin)[k], (*size)[k]);
        // No error is raised here; inference and the run report bad bounds themselves.
        if (!axis) return std::nullopt;
        axes.push_back({.start = axis->first, .step = 1, .length = axis->second});
    }
    // These axes all have step 1 and none is dropped, so the same search for a run serves both
    // slicing ops.
    return runOffsetOf(context, axes);
}

void runSliceBySize(RunContext& context) {
    const Tensor& x = context.input("x");
    const auto begin = integersOf(context.input("begin"));
    const auto size = integersOf(context.input("size"));
    const int rank = x.dims.rank;
    // Tested before the loop, which reads one entry of each for every axis.
    if (begin.size() != static_cast<std::size_t>(rank) || size.size() != static_cast<std::size_t>(rank)) {
        context.fail(fmt::format("begin and size have {} and {} entries for rank {}", begin.size(), size.size(), rank));
    }
    const auto strides = stridesOf(x.dims);
    std::int64_t offset = 0;
    std::vector<StridedAxis> axes;
    for (int d = 0; d < rank; ++d) {
        const auto k = static_cast<std::size_t>(d);
        const auto axis = sizedSlice(x.dims[d], begin[k], size[k]);
        if (!axis) context.fail(fmt::format("begin {} and size {} leave the axis {} of size {}", begin[k], size[k], d, x.dims[d]));
        // For x [4, 6] with begin (1, 2) and size (2, -1) the offset is 1 * 6 + 2 * 1 = 8 and the
        // axes have sizes 2 and 4.
        offset += axis->first * static_cast<std::int64_t>(strides[k]);
        axes.push_back({static_cast<std::size_t>(axis->second), static_cast<std::int64_t>(strides[k]), 0});
    }
    copySlice(context, x, offset, std::move(axes));
}

// ---- reverse

std::vector<ValueType> inferReverse(InferContext& context) {
    // Called for its checks alone, so bad axes are refused while inferring; the run asks for the
    // list again.
    listedAxes(context, "axes", context.rank("x"));
    return sameAs(context);
}

void runReverse(RunContext& context) {
    const Tensor& x = context.input("x");
    const auto reversed = listedAxes(context, "axes", x.dims.rank);
    const auto strides = stridesOf(x.dims);
    std::int64_t offset = 0;
    std::vector<StridedAxis> axes;
    for (int d = 0; d < x.dims.rank; ++d) {
        const auto k = static_cast<std::size_t>(d);
        const auto stride = static_cast<std::int64_t>(strides[k]);
        // A reversed axis starts at its last element and walks back. For x [2, 3] reversed along
        // axis 1 the offset is 2 and the strides are 3 and -1, which reads 2, 1, 0, 5, 4, 3. An
        // axis of size 0 has no last element and would push the offset below 0.
        if (reversed[k] && x.dims[d] > 0) offset += (x.dims[d] - 1) * stride;
        axes.push_back({static_cast<std::size_t>(x.dims[d]), reversed[k] ? -stride : stride, 0});
    }
    // The walk covers all of x, so its shape equals the output's and copySlice's comparison holds.
    copySlice(context, x, offset, std::move(axes));
}

}  // namespace

// Handed out by reference to one static object and not added by registerShapeOps. It infers no
// outputs because its result is the change to the state, which hasEffects declares.
const OpDefinition& stateSliceUpdateOp() {
    static const OpDefinition op{.name = "slice_update",
                                 .parameters = {value("state"), value("update"), value("begin"), value("end"), optionalConstant("stride"),
                                                optionalConstant("begin_mask"), optionalConstant("end_mask"), optionalConstant("squeeze_mask")},
                                 .infer = [](InferContext&) { return std::vector<ValueType>{}; },
                                 .run = runStateSliceUpdate,
                                 .hasEffects = true};
    return op;
}

void registerShapeOps(OpRegistry& registry) {
    // viewOf goes together with runView: the output may share the named input's storage, which is
    // sound only because the element order stays the same.
    registry.add({.name = "reshape", .parameters = {value("x"), value("shape")}, .infer = inferReshape, .run = runView, .viewOf = "x"});
    registry.add({.name = "squeeze", .parameters = {value("x"), optionalConstant("axes")}, .infer = inferSqueeze, .run = runView, .viewOf = "x"});
    registry.add({.name = "expand_dims", .parameters = {value("x"), constant("axes")}, .infer = inferExpandDims, .run = runView, .viewOf = "x"});
    // partsOf and runOffset go together: when sliceByIndexRun finds one contiguous run, the output
    // can lie inside x, and copySlice then sees equal pointers and copies nothing.
    registry.add({.name = "slice_by_index",
                  .parameters = {value("x"), value("begin"), value("end"), optionalConstant("stride"), optionalConstant("begin_mask"),
                                 optionalConstant("end_mask"), optionalConstant("squeeze_mask")},
                  .infer = inferSliceByIndex,
                  .run = runSliceByIndex,
                  .partsOf = "x",
                  .runOffset = sliceByIndexRun});
    // inPlace matches the case in runSliceUpdate where the output's storage is already x's.
    registry.add({.name = "slice_update",
                  .parameters = {value("x"), value("update"), value("begin"), value("end"), optionalConstant("stride"), optionalConstant("begin_mask"),
                                 optionalConstant("end_mask"), optionalConstant("squeeze_mask")},
                  .infer = inferSliceUpdate,
                  .run = runSliceUpdate,
                  .inPlace = true});
    // Shares storage the same way as slice_by_index, with its own search for the run.
    registry.add({.name = "slice_by_size",
                  .parameters = {value("x"), value("begin"), value("size")},
                  .infer = inferSliceBySize,
                  .run = runSliceBySize,
                  .partsOf = "x",
                  .runOffset = sliceBySizeRun});
    registry.add({.name = "flatten2d",
                  .parameters = {value("x"), optionalConstant("axis", "int32(1)")},
                  .infer = inferFlatten2d,
                  .run = runView,
                  .viewOf = "x"});
    registry.add({.name = "identity", .parameters = {value("x")}, .infer = [](InferContext& context) { return sameAs(context); }, .run = runView, .viewOf = "x"});
    // The result depends on x's sizes alone and runShape never reads its elements, which is what
    // shapeOf is for.
    registry.add({.name = "shape", .parameters = {value("x")}, .infer = inferShape, .run = runShape, .shapeOf = "x"});
    // Transpose and reverse change the order of elements, so neither is declared a view or a part
    // of x.
    registry.add({.name = "transpose", .parameters = {value("x"), constant("perm")}, .infer = inferTranspose, .run = runTranspose});
    registry.add({.name = "reverse", .parameters = {value("x"), optionalConstant("axes")}, .infer = inferReverse, .run = runReverse});
}

}  // namespace platform::mil
