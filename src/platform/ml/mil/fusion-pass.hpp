#pragma once
// Fusion of the patterns the converters print as chains of small ops, once a graph is
// built: each becomes one node that computes the same values in fewer passes over memory.

namespace platform::mil {

class MilGraph;

struct FusionCounts {
    int layerNorms = 0;       // mean, centring, variance, epsilon and rsqrt into layer_norm
    int gatedUnits = 0;       // split, sigmoid and product into one gated linear unit
    int maskedSoftmaxes = 0;  // a mask added to scores, then softmax over the last axis
    int productSums = 0;      // two linears of one shape and the add of their values
    int tailSteps = 0;        // elementwise ops (bias, activation, scale, residual, batch_norm) run by the op before them
    int productGroups = 0;    // linears of one input and shape, each to its own output
};

// Fuses, in this order, layer_norm patterns, gated linear units, masked softmaxes and sums of
// two linears, then folds each chain of elementwise ops into the tail of the node that
// computes its input (a linear, matmul or conv with its bias, batch_norm and activation, a
// normalisation, another elementwise op), and last puts the linears of one input and shape
// left without a tail into one op. A value that anything else reads, or that the function
// returns, stays as it is: only values used once inside a pattern go.
FusionCounts fuseElementwise(MilGraph& graph);

}  // namespace platform::mil
