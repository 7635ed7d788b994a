// Gathering: gather and gather_along_axis. Every index is checked against its axis before
// it is used; one outside is an error of the prediction naming the op.

#include <cstring>

#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// ---- gather

std::vector<ValueType> inferGather(InferContext& context) {
    requireIndices(context);
    const auto& x = context.dims("x");
    const auto& indices = context.dims("indices");
    if (x.rank == 0) throw OpError("x is a scalar");
    const int axis = context.axis(context.constantInteger("axis"), x.rank);
    std::int64_t batch = context.constantInteger("batch_dims");
    // A negative batch_dims counts from the rank of indices, not of x: -1 with indices of rank 3
    // means 2.
    if (batch < 0) batch += indices.rank;
    // The batch axes must all lie before the gathered axis and exist in indices as well.
    if (batch < 0 || batch > axis || batch > indices.rank) throw OpError(fmt::format("batch_dims {} does not fit axis {} and indices {}", batch, axis, dimsText(indices)));
    for (int d = 0; d < batch; ++d) {
        // A negative size is one not yet known, so only sizes known on both sides can conflict.
        if (x[d] >= 0 && indices[d] >= 0 && x[d] != indices[d]) {
            throw OpError(fmt::format("x {} and indices {} differ in the batch axis {}", dimsText(x), dimsText(indices), d));
        }
    }
    Dims out;
    // x loses the gathered axis and indices adds its axes after the batch: ranks 4 and 3 with one
    // batch axis give 4 - 1 + 3 - 1 = 5. The check comes before anything is pushed to out.
    if (x.rank - 1 + indices.rank - batch > maximumRank) throw OpUnsupported("a gather of more than eight axes is not supported");
    // For x [2, 10, 8], indices [2, 3], axis 1 and batch_dims 1, the three loops push 2, then 3,
    // then 8. A batch size unknown in x is taken from indices.
    for (int d = 0; d < axis; ++d) out.push(x[d] < 0 && d < batch ? indices[d] : x[d]);
    for (int d = static_cast<int>(batch); d < indices.rank; ++d) out.push(indices[d]);
    for (int d = axis + 1; d < x.rank; ++d) out.push(x[d]);
    return {ValueType::tensor(context.type("x").dataType, out)};
}

void runGather(RunContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indices = context.input("indices");
    Tensor& out = context.output(0);
    const int axis = context.axis(context.constantInteger("axis"), x.dims.rank);
    std::int64_t batch = context.constantInteger("batch_dims");
    if (batch < 0) batch += indices.dims.rank;
    const int b = static_cast<int>(batch);
    // out[batch, before, index, after] = x[batch, before, indices[batch, index], after].
    const std::int64_t batches = axisProduct(x.dims, 0, b), before = axisProduct(x.dims, b, axis), n = x.dims[axis];
    const std::int64_t after = axisProduct(x.dims, axis + 1, x.dims.rank), picks = axisProduct(indices.dims, b, indices.dims.rank);
    // Elements are moved as raw bytes, so one loop serves every element type; run is the length of
    // one copy.
    const std::size_t bytes = elementBytes(x), run = static_cast<std::size_t>(after) * bytes;
    // Past this point before is not zero, which the division in the tasks relies on.
    if (out.count() == 0) return;
    const auto* from = static_cast<const std::byte*>(x.data);
    auto* to = static_cast<std::byte*>(out.data);
    const std::int32_t* chosen = indices.i32();
    // All indices are checked before any copying starts, so a bad one is reported with out still
    // untouched and the tasks need no checks of their own.
    for (std::int64_t k = 0; k < batches * picks; ++k) checkedIndex(context, chosen[k], n);
    // A task row is one pair of batch and before position. It writes its own picks * after
    // elements, so rows can run in any order.
    parallelRange(context, static_cast<std::size_t>(batches * before), static_cast<std::size_t>(picks * after), [&](std::size_t first, std::size_t last) {
        for (std::size_t row = first; row < last; ++row) {
            const auto r = static_cast<std::int64_t>(row);
            // Rows of one batch share its indices: with before 4, row 9 belongs to batch 2.
            const std::int64_t batchIndex = r / before;
            const std::int32_t* own = chosen + batchIndex * picks;
            for (std::int64_t i = 0; i < picks; ++i) {
                std::int64_t index = own[i];
                if (index < 0) index += n;
                // With picks 3, n 10 and after 8, row 1, i 2 and index -1 (now 9) copy from
                // element (10 + 9) * 8 = 152 to element (3 + 2) * 8 = 40.
                std::memcpy(to + static_cast<std::size_t>((r * picks + i) * after) * bytes, from + static_cast<std::size_t>((r * n + index) * after) * bytes, run);
            }
        }
    });
}

// ---- gather_along_axis

std::vector<ValueType> inferGatherAlongAxis(InferContext& context) {
    requireIndices(context);
    const auto& x = context.dims("x");
    const auto& indices = context.dims("indices");
    if (x.rank != indices.rank || x.rank == 0) throw OpError(fmt::format("indices {} must have the rank of x {}", dimsText(indices), dimsText(x)));
    const int axis = context.axis(context.constantInteger("axis"), x.rank);
    // The output has the shape of indices; along the gathered axis its size is free to differ from
    // x's.
    Dims out = indices;
    for (int d = 0; d < x.rank; ++d) {
        if (d == axis) continue;
        if (x[d] >= 0 && indices[d] >= 0 && x[d] != indices[d]) {
            throw OpError(fmt::format("indices {} and x {} differ in the axis {}", dimsText(indices), dimsText(x), d));
        }
        if (out[d] < 0) out[d] = x[d];
    }
    return {ValueType::tensor(context.type("x").dataType, out)};
}

// Picks element by element, since each output position has its own index. The caller must have
// checked the indices, as only the negative ones are adjusted here.
template <class T>
void gatherAlong(RunContext& context, const T* from, const std::int32_t* chosen, T* to, std::int64_t before, std::int64_t n, std::int64_t picks,
                 std::int64_t after) {
    parallelRange(context, static_cast<std::size_t>(before), static_cast<std::size_t>(picks * after), [&](std::size_t first, std::size_t last) {
        for (auto p = static_cast<std::int64_t>(first); p < static_cast<std::int64_t>(last); ++p) {
            for (std::int64_t i = 0; i < picks; ++i) {
                for (std::int64_t q = 0; q < after; ++q) {
                    // indices and out have one shape, so the same offset serves both. With n 4,
                    // picks 2 and after 3, p 1, i 0 and q 2 give at 8; an index of -1 becomes 3
                    // and reads from[(4 + 3) * 3 + 2], element 23.
                    const std::int64_t at = (p * picks + i) * after + q;
                    std::int64_t index = chosen[at];
                    if (index < 0) index += n;
                    to[at] = from[(p * n + index) * after + q];
                }
            }
        }
    });
}

void runGatherAlongAxis(RunContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& indices = context.input("indices");
    Tensor& out = context.output(0);
    const int axis = context.axis(context.constantInteger("axis"), x.dims.rank);
    const std::int64_t n = x.dims[axis];
    for (std::size_t k = 0; k < indices.count(); ++k) checkedIndex(context, indices.i32()[k], n);
    const std::int64_t before = axisProduct(x.dims, 0, axis), after = axisProduct(x.dims, axis + 1, x.dims.rank), picks = indices.dims[axis];
    // Values are only moved, never computed with, so the element width alone picks the
    // instantiation: anything not one byte wide goes as 32-bit words with its bits unchanged.
    if (elementBytes(x) == 1) {
        gatherAlong(context, x.u8(), indices.i32(), out.u8(), before, n, picks, after);
    } else {
        gatherAlong(context, static_cast<const std::uint32_t*>(x.data), indices.i32(), static_cast<std::uint32_t*>(out.data), before, n, picks, after);
    }
}

}  // namespace

// The index checks in both kernels run whatever validate_indices holds.
void registerGatherOps(OpRegistry& registry) {
    registry.add({.name = "gather",
                  .parameters = {value("x"), value("indices"), optionalConstant("axis", "int32(0)"), optionalConstant("batch_dims", "int32(0)"),
                                 optionalConstant("validate_indices", "bool(false)")},
                  .infer = inferGather,
                  .run = runGather});
    registry.add({.name = "gather_along_axis",
                  .parameters = {value("x"), value("indices"), optionalConstant("axis", "int32(0)"), optionalConstant("validate_indices", "bool(false)")},
                  .infer = inferGatherAlongAxis,
                  .run = runGatherAlongAxis});
}

}  // namespace platform::mil
