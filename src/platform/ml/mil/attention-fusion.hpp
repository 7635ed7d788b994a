#pragma once
// The attention the converters print as separate ops, fused onto the attention kernel.

namespace platform::mil {

class MilGraph;

// Replaces each matmul(Q, K), its optional scale by a constant scalar and mask add, the
// softmax over the last axis and the matmul with V, when nothing else uses the values
// between them, by one node of the attention kernel (fusedAttentionOp()). Returns how many
// it fused.
int fuseAttention(MilGraph& graph);

// Lets each attention node read its query, key and value from [..., L, H, E] rows and write
// its output there, in place of the transposes of axes -3 and -2 that split the heads off
// before it and merge them after (the plain op becomes the fused node to say so). A
// transpose others still read stays. Returns how many transposes the nodes took over.
int readHeadsWhereTheyLie(MilGraph& graph);

}  // namespace platform::mil
