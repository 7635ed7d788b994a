// States: read_state copies a state's buffer into a value, write_state replaces it. The
// buffer is the ModelState's own, read and written through its strides (padded rows) and
// in its type (fp16 narrowed as it is stored).

#include "platform/ml/mil/kernel-support.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Each operator here is a pair of functions: inference settles the types before a run, and the run
// function moves the elements. Both inference functions first check that the input is a state and
// take its element type and extents as the reference. Extents can still be unknown (negative) at
// that point, so both run functions compare element counts before they touch the buffer. They then
// pick the float or the int32 transfer by the tensor's storage.
const ValueType& stateType(const NodeView& context) {
    const auto& type = context.type("input");
    if (type.kind != ValueType::Kind::state) throw OpError(fmt::format("input is {}, not a state", valueTypeText(type)));
    return type;
}

std::vector<ValueType> inferReadState(InferContext& context) {
    const auto& state = stateType(context);
    return {ValueType::tensor(state.dataType, state.dims)};
}

std::vector<ValueType> inferWriteState(InferContext& context) {
    const auto& state = stateType(context);
    const auto& data = context.type("data");
    // Storage is compared rather than the declared type, so two types held the same way pass. A
    // negative extent on either side is unknown and matches anything; runWriteState checks the
    // real count.
    bool fits = storageOf(data.dataType) == storageOf(state.dataType) && data.dims.rank == state.dims.rank;
    for (int d = 0; fits && d < data.dims.rank; ++d) fits = data.dims[d] < 0 || state.dims[d] < 0 || data.dims[d] == state.dims[d];
    if (!fits) throw OpError(fmt::format("data is {}, the state holds {}", valueTypeText(data), valueTypeText(state)));
    return {};
}

void runReadState(RunContext& context) {
    const MultiArray& buffer = context.state("input");
    Tensor& out = context.output(0);
    if (buffer.count() != out.count()) context.fail(fmt::format("the state holds {} elements, not {}", buffer.count(), out.count()));
    if (out.storage() == Storage::f32) {
        readFloats(buffer, {out.f32(), out.count()});
    } else {
        readInt32s(buffer, {out.i32(), out.count()});
    }
}

void runWriteState(RunContext& context) {
    MultiArray& buffer = context.state("input");
    const Tensor& data = context.input("data");
    if (buffer.count() != data.count()) context.fail(fmt::format("the state holds {} elements, not {}", buffer.count(), data.count()));
    if (data.storage() == Storage::f32) {
        writeFloats(buffer, {data.f32(), data.count()});
    } else {
        writeInt32s(buffer, {data.i32(), data.count()});
    }
}

}  // namespace

void registerStateOps(OpRegistry& registry) {
    registry.add({.name = "read_state", .parameters = {value("input")}, .infer = inferReadState, .run = runReadState});
    // write_state yields no value, its whole result being the changed buffer, which hasEffects
    // declares.
    registry.add({.name = "write_state", .parameters = {value("data"), value("input")}, .infer = inferWriteState, .run = runWriteState, .hasEffects = true});
}

}  // namespace platform::mil
