#pragma once
// Rewrites of graphs laid out for the other platform's accelerators: [B, C, 1, S] tensors,
// 1×1 convolutions standing for linear layers, and transposes around them. Each rewrite
// keeps every value the rest of the graph reads; only values used once inside a pattern go.

namespace platform::mil {

class MilGraph;

struct LayoutCounts {
    int convsAsLinear = 0;           // 1×1 convs over channel-last data run as linear
    int sunk = 0;                    // elementwise ops moved ahead of the transposes and reshapes before them
    int chains = 0;                  // runs of transposes and reshapes made one transpose, one view or nothing
    int transposesIntoProducts = 0;  // a matmul operand's transpose of its last two axes read through its flag
    int convsOnRows = 0;             // 1-D pointwise convs reading or writing [N, T, C] rows in place of transposes
};

// Repeats, while any applies: an elementwise op of one input (or with a scalar) whose input
// only a transpose or reshape gives runs before it; a 1×1 conv whose input is channel-last
// data moved to [B, C, ...] by transposes and reshapes becomes a linear over that data,
// the move applied to its output instead; a run of transposes and reshapes becomes the one
// transpose and view it amounts to (nothing when it gives its input back); a transpose of a
// matmul operand's last two axes becomes the operand's transpose flag; a 1-D pointwise
// conv reads [N, T, C] rows a transpose made its [N, C, T] input of, and writes its output
// as rows where only a transpose back reads it.
LayoutCounts rewriteLayout(MilGraph& graph);

}  // namespace platform::mil
