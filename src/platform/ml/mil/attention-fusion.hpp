#pragma once
// The attention the converters print as separate ops, fused onto the attention kernel.

namespace platform::mil {

class MilGraph;

// Replaces each matmul(Q, K), its optional scale by a constant scalar and mask add, the
// softmax over the last axis and the matmul with V, when nothing else uses the values
// between them, by one node of the attention kernel (fusedAttentionOp()). Returns how many
// it fused.
int fuseAttention(MilGraph& graph);

}  // namespace platform::mil
