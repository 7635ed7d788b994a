#pragma once
// How one function runs for one tuple of input shapes: the nodes left to run once the
// values computable from shapes alone are folded, every value's shape, and where each
// lives in one arena of scratch memory (reused by values whose lifetimes do not overlap,
// shared by views and by ops that may overwrite an input that dies with them). A function
// whose shapes depend on computed data runs without a plan, node by node.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/step-threads.hpp"

namespace platform::mil {

struct MilPlan {
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    std::vector<ValueType> types;                // by value id
    std::vector<const ConstantData*> known;      // constants and values folded for these shapes
    std::vector<std::shared_ptr<const ConstantData>> folded;  // what known points at beyond the graph's own
    std::vector<const GraphNode*> steps;         // in order
    std::vector<std::shared_ptr<const void>> prepared;  // by step: what its op's prepare made
    std::vector<std::size_t> offsets;            // arena offset by value id, or none
    std::vector<int> aliasOf;                    // a view's value whose storage it shares, or -1
    std::vector<std::size_t> viewBytes;          // where in that storage a view starts
    std::size_t arenaBytes = 0;
    // Which steps run on the pool, as their first runs found (shared by the plan's runs).
    std::shared_ptr<StepThreads> threads;
    // Shapes depend on data a prediction computes: run node by node, inferring as it goes.
    bool dynamic = false;

    // Plans the body for inputs of these shapes (by the graph's input order; states keep
    // their declared shapes). Throws ModelError (damagedBundle) when a printed size
    // contradicts what the shapes give, and PredictionError, naming the op, its line and
    // the bytes asked for, when the arena would need more than memoryLimit bytes. Without
    // inputsInArena the caller binds the inputs' storage (a block's parameters and what it
    // reads around it), and the arena holds none of it.
    static MilPlan build(const MilGraph& graph, const std::vector<Dims>& inputs, std::size_t memoryLimit, const std::string& subject,
                         bool inputsInArena = true);
};

// A block of control flow planned as a function of its parameters and of the enclosing
// values it reads (its inputs, in that order) for one tuple of their shapes: a loop body
// whose shapes stay put is inferred and laid out once, not node by node every iteration.
struct MilBlockPlan {
    MilGraph graph;  // the function's values, the block as its body
    MilPlan plan;

    // The enclosing values the block's nodes (nested blocks included) and outputs read:
    // neither constants nor values the block defines.
    static std::vector<int> captured(const MilGraph& graph, const GraphBlock& block);
    static std::shared_ptr<const MilBlockPlan> build(const MilGraph& graph, const GraphBlock& block, const std::vector<int>& captured,
                                                     const std::vector<Dims>& inputs, std::size_t memoryLimit, const std::string& subject);
};

// What one model has allocated against its memory budget (modelMemoryBudget()), from
// every thread that runs it.
class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit, std::size_t used = 0) : limit_(limit), used_(used) {}
    std::size_t limit() const { return limit_; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t left() const { return limit_ - std::min(limit_, used()); }
    // Takes bytes from what is left; false, taking nothing, when fewer are left.
    bool take(std::size_t bytes);
    void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    std::size_t limit_;
    std::atomic<std::size_t> used_;
};

// "op NAME (TYPE) at line L", as prediction errors name the op they stopped at.
std::string opAtLine(const GraphNode& node);

// How many plans this process has built, for tests of the plan cache.
std::size_t milPlansBuilt();
// How many values a prediction run node by node has grown in place (a gathering op's
// output made of its first item's storage), in this process, for tests.
std::size_t milValuesGrownInPlace();
// How many plan runs this thread has made with the plan, or a step of it, still timing the
// pool against the calling thread alone (a step's first run among them), for tests of
// those trials.
std::uint64_t milTrialRunsHere();

}  // namespace platform::mil
