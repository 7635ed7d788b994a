#pragma once
// The ops this backend runs: for each, its name as programs print it, the newest opset
// revision it handles, its parameters with their defaults, a type-and-shape inference and
// a kernel. A program is checked against the registry before anything else is loaded, so
// that a bundle using an op it lacks is refused with every such op named.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/mil/mil-tensor.hpp"

namespace platform::mil {

class InferContext;
class NodeView;
class RunContext;

struct ValueType {
    enum class Kind : std::uint8_t { tensor, state, list };
    Kind kind = Kind::tensor;
    MilDataType dataType = MilDataType::fp32;
    Dims dims{};  // a tensor's, a state buffer's, a list element's
    std::int64_t listLength = -1;  // a list's, when known

    static ValueType tensor(MilDataType type, Dims dims) { return {.dataType = type, .dims = dims}; }
    bool operator==(const ValueType&) const = default;
};

inline std::optional<std::size_t> tensorBytes(const ValueType& type) { return tensorBytes(type.dataType, type.dims); }

// "tensor<fp32, [1, ?]>".
std::string valueTypeText(const ValueType& type);

struct ParamSpec {
    enum class Form : std::uint8_t {
        value,     // a tensor, computed or constant
        constant,  // a tensor that must be constant when the program loads
        tuple,     // a tuple of tensors (concat's values)
    };
    std::string name;
    Form form = Form::value;
    bool required = false;
    // The value when the program omits the parameter, as a literal of the program text
    // ("int32(-1)"); empty: the parameter is absent then.
    std::string defaultValue{};
};

struct OpDefinition {
    std::string name{};
    int revision = 18;  // programs of opsets up to this one run
    std::vector<ParamSpec> parameters{};
    // The output types from the inputs' types and whatever constant values are known.
    std::function<std::vector<ValueType>(InferContext&)> infer{};
    // Absent while only the op's inference is built: the op then counts as missing.
    std::function<void(RunContext&)> run{};
    // What the kernel computes once from the op's constant parameters (folded scales, a
    // packed weight): made when a plan is built and handed to each run of it.
    std::function<std::shared_ptr<const void>(const NodeView&)> prepare{};
    // Ops with effects (state writes, random draws) are never folded into constants.
    bool hasEffects = false;
    // The parameter whose storage the output shares, for ops that only reshape (the
    // elements stay as they are in row-major order).
    std::string viewOf{};
    // The parameter the outputs are consecutive parts of, along the op's axis: where every
    // axis before it has size 1, each part is one run of the parameter's storage, and a
    // plan lets the output share it there (the kernel then finds nothing to copy).
    std::string partsOf{};
    // For an op whose one output is a slice of partsOf: where the output starts in its
    // storage, in bytes, when the slice is one run of it; none otherwise. (Without it the
    // outputs are parts along the op's axis.)
    std::function<std::optional<std::size_t>(const NodeView&)> runOffset{};
    // The tuple parameter whose items the output holds one after another along the op's
    // axis (concat, stack): where every axis before it has size 1, each item is one run of
    // the output's storage, and a plan lets the item's producer write it there (the kernel
    // then finds nothing to copy).
    std::string gathers{};
    // The parameter of which the kernel reads only the shape (shape, fill_like): the op is
    // folded as soon as that shape is known, whatever its elements.
    std::string shapeOf{};
    // The output may take the storage of an input of its type and size that dies with the
    // op: the kernel reads each element before it writes the same one.
    bool inPlace = false;
    // Constant parameters the kernel reads as stored, through their blob (packed indices):
    // a fold leaves them undecoded, and the kernel must not read their tensors' data.
    std::vector<std::string> readsStored{};
    // The kernel applies a node's elementwise tail to its output (elementwise-tail.hpp).
    bool takesTail = false;
    // Constant parameters the kernel can read packed, a panel at a time (packed-weight.hpp):
    // a compressed weight that only such parameters read stays compressed once loaded.
    std::vector<std::string> readsPacked{};
    // For an op made from another (one with a tail): that op.
    const OpDefinition* base = nullptr;

    int parameterIndex(std::string_view name) const;  // -1 for a name it lacks
};

class OpRegistry {
public:
    // Every op of this backend, registered on first use.
    static const OpRegistry& builtIn();

    void add(OpDefinition definition);
    // The op, when its kernel is built (or, with withKernel false, its inference alone).
    const OpDefinition* find(std::string_view name, bool withKernel = true) const;
    // A copy less the named op, for tests of bundles that use an op the backend lacks.
    OpRegistry without(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, std::shared_ptr<const OpDefinition>, std::less<>> ops_;
};

// The opset revision of a function's opset name: 15 for "ios15" or "CoreML5", ...; none
// for a name of another form.
std::optional<int> opsetRevision(std::string_view opset);

// Registration of each kernel family, called by OpRegistry::builtIn.
void registerConstantOps(OpRegistry& registry);
void registerElementwiseOps(OpRegistry& registry);
void registerReductionOps(OpRegistry& registry);
void registerNormalisationOps(OpRegistry& registry);
void registerConvolutionOps(OpRegistry& registry);
void registerShapeOps(OpRegistry& registry);
void registerLinearOps(OpRegistry& registry);
void registerRecurrentOps(OpRegistry& registry);
void registerPoolingOps(OpRegistry& registry);
void registerTensorOps(OpRegistry& registry);
void registerGatherOps(OpRegistry& registry);
void registerStateOps(OpRegistry& registry);
void registerAttentionOps(OpRegistry& registry);
void registerDecoderOps(OpRegistry& registry);
void registerScatterOps(OpRegistry& registry);
void registerControlOps(OpRegistry& registry);
void registerRandomOps(OpRegistry& registry);
void registerResizeOps(OpRegistry& registry);
void registerRearrangeOps(OpRegistry& registry);
void registerQuantizeOps(OpRegistry& registry);

// slice_update applied where a state keeps its buffer: the graph puts it in place of a
// read_state, slice_update and write_state back to the same state.
const OpDefinition& stateSliceUpdateOp();

// The attention kernel with a given scale and key layout: the graph puts it in place of
// the separate ops of a decomposed attention.
const OpDefinition& fusedAttentionOp();
// A 1-D pointwise conv of one group, stride 1 and no padding that reads x as [N, T, C] rows
// or writes its output so, as flags say: the graph puts it in place of the transposes
// between such rows and the [N, C, T] planes a conv takes.
const OpDefinition& channelLastConvOp();
// A gated linear unit over the halves of x along axis: the graph puts it in place of a
// split, a sigmoid of the second half and its product with the first.
const OpDefinition& fusedGluOp();
// Two linears whose values only their sum reads, as one op: the graph puts it in place of
// them and the add, so that both products and the add share one loop over the pool.
const OpDefinition& linearSumOp();
// Two to four linears of one input, each to its own output, as one op: the graph puts it in
// place of them, so that their products share one loop over the pool.
const OpDefinition& linearGroupOp();
// A softmax over the last axis of x plus a mask broadcast to it: the graph puts it in
// place of the add and the softmax.
const OpDefinition& maskedSoftmaxOp();

}  // namespace platform::mil
