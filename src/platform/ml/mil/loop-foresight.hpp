#pragma once
// Once a while_loop's growing variables hold 1/256 of what the memory budget left it, its
// remaining iterations are followed on their shapes: what its condition is computed from
// (counters, flags, shapes) is computed, the rest only inferred, so a loop that would grow
// past the budget is refused before it grows further, not after filling the budget.

#include <cstddef>
#include <vector>

#include "platform/ml/mil/mil-graph.hpp"

namespace platform::mil {

struct LoopForesightInputs {
    const MilGraph& graph;
    // The enclosing run's values by id: what the loop reads from outside itself.
    const ValueType* types;
    const ConstantData* const* known;
    const Tensor* tensors;
    std::size_t bytesLeft;     // of the model's memory budget as the loop started
    std::size_t budgetBytes;   // the whole budget, for the error
    std::size_t iterationLimit;
};

// Throws PredictionError, naming the loop, the op that would make the value, its line,
// its shape and the bytes it needs, when an iteration would make one value of more bytes
// than are left (a value larger than each of its op's inputs, so that it cannot share
// their storage). Returns without a verdict when the loop's course depends on values too
// large to compute ahead, on nested control flow, lists or states.
// variables: what the body gave when it had run done times.
void foreseeLoop(const LoopForesightInputs& inputs, const GraphNode& loop, const std::vector<Tensor>& variables, std::size_t done);

}  // namespace platform::mil
