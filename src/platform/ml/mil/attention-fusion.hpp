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

// Lets each attention node of the function's body read a key or value that is a state's
// read (through casts between floating types) from the state's buffer, where nothing
// writes the state between the read and the attention: a decoder step's fp16 caches are
// read as stored, a head's attended positions at a time. Returns how many operands it
// bound to states.
int readCachesWhereTheyLie(MilGraph& graph);

}  // namespace platform::mil
