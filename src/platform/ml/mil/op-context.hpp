#pragma once
// What an op's inference and kernel see of one node: the types of its parameters, their
// values where known, and (in a kernel) the tensors to read and write.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/mil/op-registry.hpp"

namespace platform {
class MilThreadPool;
class MultiArray;
}

namespace platform::mil {

struct GraphBlock;
struct GraphNode;

// A fault of one node the program states: a shape, type or parameter that does not fit
// the op. The graph reports it as a damaged bundle with the node's place.
class OpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A node using a form of its op that this backend does not run (a mode, a dynamic
// parameter): the bundle is unsupported, with the node's place.
class OpUnsupported : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A fault found while a prediction runs (an index out of range, an integer division by
// zero); its message names the node.
class PredictionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Gives new symbols for sizes that inference cannot know yet.
class SymbolSource {
public:
    std::int64_t fresh() { return --last_; }

private:
    std::int64_t last_ = 0;
};

// The shared part of both contexts: parameters by name or index, their types and the
// values known at this stage (constants while loading, also the values folded for the
// input shapes of a plan, everything while running).
class NodeView {
public:
    NodeView(const GraphNode& node, const ValueType* types, const ConstantData* const* known, int revision)
        : node_(node), types_(types), known_(known), revision_(revision) {}

    const GraphNode& node() const { return node_; }
    const OpDefinition& op() const;
    int revision() const { return revision_; }  // the function's opset revision

    int index(std::string_view parameter) const;  // throws std::logic_error for a name the op lacks
    bool has(std::string_view parameter) const;
    std::size_t items(std::string_view parameter) const;  // of a tuple; 1 for a plain value
    const ValueType& type(std::string_view parameter, std::size_t item = 0) const;
    // The type of any value by its id (a nested block's outputs, say).
    const ValueType& valueType(int id) const { return types_[static_cast<std::size_t>(id)]; }
    const Dims& dims(std::string_view parameter, std::size_t item = 0) const { return type(parameter, item).dims; }
    int rank(std::string_view parameter, std::size_t item = 0) const { return dims(parameter, item).rank; }
    // The value, when known at this stage.
    const ConstantData* value(std::string_view parameter, std::size_t item = 0) const;

    // Values of scalar or vector parameters, when known; OpError when of another kind.
    std::optional<std::int64_t> integer(std::string_view parameter) const;
    std::optional<std::vector<std::int64_t>> integers(std::string_view parameter) const;
    std::optional<double> number(std::string_view parameter) const;
    std::optional<bool> flag(std::string_view parameter) const;
    std::optional<std::string> text(std::string_view parameter) const;

    // The same, required to be known: OpUnsupported when computed, OpError when absent.
    std::int64_t constantInteger(std::string_view parameter) const;
    std::vector<std::int64_t> constantIntegers(std::string_view parameter) const;
    double constantNumber(std::string_view parameter) const;
    bool constantFlag(std::string_view parameter) const;
    std::string constantText(std::string_view parameter) const;

    // An axis in [-rank, rank) made non-negative; OpError outside.
    int axis(std::int64_t value, int rank) const;

protected:
    int binding(std::string_view parameter, std::size_t item) const;  // value id, or -1

    const GraphNode& node_;
    const ValueType* types_;
    const ConstantData* const* known_;
    int revision_;
};

class InferContext : public NodeView {
public:
    InferContext(const GraphNode& node, const ValueType* types, const ConstantData* const* known, int revision, SymbolSource& symbols)
        : NodeView(node, types, known, revision), symbols_(symbols) {}
    std::int64_t fresh() { return symbols_.fresh(); }

private:
    SymbolSource& symbols_;
};

// Scratch memory of one prediction beyond its planned values (an im2col buffer, a
// kernel's partial sums); released when the prediction ends.
class Scratch {
public:
    float* floats(std::size_t count);
    void* bytes(std::size_t count);
    void release() { blocks_.clear(); }

private:
    struct Free {
        void operator()(void* p) const;
    };
    std::vector<std::unique_ptr<void, Free>> blocks_;
};

// How the ops of control flow run their nested blocks: the prediction's own executor,
// which infers, allocates and runs a block's nodes one by one.
class BlockRunner {
public:
    virtual ~BlockRunner() = default;
    // Runs a block with its parameters bound to copies of the given values; its outputs
    // stay valid until the block runs again.
    virtual std::vector<Tensor> run(const GraphBlock& block, const std::vector<Tensor>& parameters) = 0;
    // Output k of the node is a copy of tensor, whose shape only running the node told.
    virtual void setOutput(const GraphNode& node, std::size_t k, const Tensor& tensor) = 0;
    // How many iterations a while_loop may run before the prediction fails.
    virtual std::size_t iterationLimit() const = 0;
    // The bytes left of the model's memory budget.
    virtual std::size_t memoryLeft() const { return static_cast<std::size_t>(-1); }
    // A while_loop node whose body has run done times, giving these variables, with left
    // bytes of the budget as it started: throws PredictionError when following it ahead
    // shows it would pass them.
    virtual void foresee(const GraphNode& loop, const std::vector<Tensor>& variables, std::size_t done, std::size_t left) {}
};

class RunContext : public NodeView {
public:
    // states: by value id, the buffers of a stateful function's state parameters.
    RunContext(const GraphNode& node, const ValueType* types, const ConstantData* const* known, int revision, Tensor* tensors,
               MilThreadPool& pool, Scratch& scratch, const std::shared_ptr<MultiArray>* states = nullptr)
        : NodeView(node, types, known, revision), tensors_(tensors), pool_(pool), scratch_(scratch), states_(states) {}

    const Tensor& input(std::string_view parameter, std::size_t item = 0) const;
    // Whether the parameter is bound (absent optional ones are not).
    const Tensor* optionalInput(std::string_view parameter) const;
    Tensor& output(std::size_t k) const;
    std::size_t outputCount() const;
    // The buffer of the state the parameter names; OpError when it names none.
    MultiArray& state(std::string_view parameter) const;
    MilThreadPool& pool() const { return pool_; }
    Scratch& scratch() const { return scratch_; }
    // The executor of nested blocks and of outputs set while running; OpUnsupported where
    // the node runs without one.
    BlockRunner& blocks() const;
    void setBlocks(BlockRunner* blocks) { blocks_ = blocks; }
    // A PredictionError naming the node.
    [[noreturn]] void fail(const std::string& message) const;

    // What the op's prepare made for this node (made now when the plan holds none).
    template <class T>
    const T& prepared() const {
        return *static_cast<const T*>(preparedData());
    }
    void setPrepared(const void* prepared) { prepared_ = prepared; }

private:
    const void* preparedData() const;

    Tensor* tensors_;
    MilThreadPool& pool_;
    Scratch& scratch_;
    const std::shared_ptr<MultiArray>* states_;
    BlockRunner* blocks_ = nullptr;
    mutable const void* prepared_ = nullptr;
    mutable std::shared_ptr<const void> own_;
};

}  // namespace platform::mil
