/*
 * Finds attention spelled out as separate graph ops, and attention nodes already there, and
 * rewrites them into nodes of one fused attention op that read and write values where they already
 * lie. Three passes share the GraphRewriter helpers and start from a count of the uses of values
 * in the graph. One replaces matmul, softmax, matmul chains, one takes in the transposes around
 * attention nodes, and one binds keys and values straight to state buffers. The passes work on a
 * block's node list by index, so nodes are first flagged as removed and dropped in one go at the
 * end.
 */
#include "platform/ml/mil/attention-fusion.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/mil/graph-rewrite.hpp"

namespace platform::mil {
namespace {

// Matches the pattern backwards from its last matmul: softmax, an optional mask add, an optional
// scale, then the matmul of Q and K. The use counts are what lets it delete the steps between, so
// they must cover the whole graph before run() starts.
class AttentionFusion : GraphRewriter {
public:
    explicit AttentionFusion(MilGraph& graph) : GraphRewriter(graph) { countValueUses(graph.body, uses_); }

    int run(GraphBlock& block) {
        int fused = 0;
        for (auto& node : block.nodes) {
            for (auto& nested : node.blocks) fused += run(nested);
        }
        // Filled only after the nested runs, because they use the same member for their own
        // blocks. It holds this block's outputs alone, so a value computed in an outer block has
        // no producer here and no chain is matched across a block's edge.
        producers_.clear();
        for (std::size_t k = 0; k < block.nodes.size(); ++k) {
            for (int id : block.nodes[k].outputs) producers_[id] = k;
        }
        // Only flags are set while the loop runs. The indices in producers_ and the node pointers
        // that fuse() collects would go stale if nodes were erased at once.
        std::vector<bool> removed(block.nodes.size(), false);
        for (std::size_t k = 0; k < block.nodes.size(); ++k) {
            if (fuse(block, k, removed)) ++fused;
        }
        dropNodes(block, removed);
        return fused;
    }

private:
    bool floating(int id) const {
        const auto& t = type(id);
        // Booleans are ruled out by type besides the storage test, so a boolean mask keeps a chain
        // from being fused as an added one.
        return t.kind == ValueType::Kind::tensor && storageOf(t.dataType) == Storage::f32 && t.dataType != MilDataType::boolean;
    }

    // The node that computes a value used once, by the op named, or null.
    const GraphNode* onlyProducer(const GraphBlock& block, int id, std::initializer_list<const char*> ops) const {
        // A value with a second reader must still be computed, so its producer cannot be folded
        // away and the match ends here.
        if (id < 0 || uses(id) != 1) return nullptr;
        auto found = producers_.find(id);
        if (found == producers_.end()) return nullptr;
        const GraphNode& node = block.nodes[found->second];
        for (const char* op : ops) {
            if (node.op->name == op && node.outputs.size() == 1) return &node;
        }
        return nullptr;
    }

    // What the match up to the softmax or mask add has found. The nodes listed are the ones to
    // remove, and the scale stays 1 when the product is used unscaled.
    struct Scores {
        const GraphNode* product = nullptr;  // Q Kᵀ
        std::vector<const GraphNode*> nodes;
        double scale = 1;
    };

    // Scores from a matmul of Q and K, possibly multiplied or divided by a constant scalar.
    std::optional<Scores> scores(const GraphBlock& block, int id) const {
        Scores found;
        const GraphNode* node = onlyProducer(block, id, {"mul", "real_div", "matmul"});
        if (node && node->op->name != "matmul") {
            const int x = param(*node, "x"), y = param(*node, "y");
            const bool divide = node->op->name == "real_div";
            // For a mul the constant may stand on either side. For a real_div it must be the
            // divisor, since a constant divided by the scores is not a scaling.
            const int scalar = constant(y) ? y : (!divide && constant(x) ? x : -1);
            const ConstantData* c = constant(scalar);
            // The output must have the shape of the scaled operand: a one-element constant of
            // higher rank, say [1, 1, 1, 1] with rank 3 scores, would broadcast them to another
            // shape.
            if (!c || c->count() != 1 || storageOf(c->type()) != Storage::f32 || type(node->outputs[0]).dims != type(scalar == y ? x : y).dims) {
                return std::nullopt;
            }
            // A division becomes a multiplication: scores divided by 8 give the scale 0.125.
            found.scale = divide ? 1.0 / c->number(0) : c->number(0);
            found.nodes.push_back(node);
            node = onlyProducer(block, scalar == y ? x : y, {"matmul"});
        }
        if (!node || node->op->name != "matmul") return std::nullopt;
        // Q must be untransposed, while transpose_y may be either value as long as it is constant,
        // because fuse() hands it on to the fused node.
        const ConstantData* transposeX = constant(param(*node, "transpose_x"));
        if (!transposeX || transposeX->integer(0) != 0 || !constant(param(*node, "transpose_y"))) return std::nullopt;
        found.product = node;
        found.nodes.push_back(node);
        return found;
    }

    // Tries to fuse the chain that ends at the given node. All checks come before the first
    // change, so a refusal leaves the block and the flags as they were.
    bool fuse(GraphBlock& block, std::size_t at, std::vector<bool>& removed) {
        GraphNode& last = block.nodes[at];
        if (last.op->name != "matmul" || last.outputs.size() != 1) return false;
        const ConstantData* transposeX = constant(param(last, "transpose_x"));
        const ConstantData* transposeY = constant(param(last, "transpose_y"));
        if (!transposeX || !transposeY || transposeX->integer(0) != 0 || transposeY->integer(0) != 0) return false;
        const GraphNode* softmax = onlyProducer(block, param(last, "x"), {"softmax"});
        if (!softmax) return false;
        const int probabilities = softmax->outputs[0];
        const int rank = type(probabilities).dims.rank;
        const ConstantData* axis = constant(param(*softmax, "axis"));
        // The softmax must run over the last axis, written from either end: with rank 4 that is -1
        // or 3.
        if (!axis || (axis->integer(0) != -1 && axis->integer(0) != rank - 1)) return false;

        std::vector<const GraphNode*> chain{softmax};
        int mask = -1;
        std::optional<Scores> found;
        // Without an add the softmax must read the scores directly. With one, either operand may
        // be the scores and the other is the mask. When both would match, x is taken as the
        // scores.
        if (const GraphNode* add = onlyProducer(block, param(*softmax, "x"), {"add"})) {
            const int x = param(*add, "x"), y = param(*add, "y");
            if ((found = scores(block, x))) {
                mask = y;
            } else if ((found = scores(block, y))) {
                mask = x;
            }
            // The add may not widen the scores: a mask with more leading dimensions would
            // broadcast them, and the sum would no longer have the product's shape. An add with no
            // scores on either side also ends the attempt.
            if (!found || !floating(mask) || type(add->outputs[0]).dims != type(found->product->outputs[0]).dims) return false;
            chain.push_back(add);
        } else if (!(found = scores(block, param(*softmax, "x")))) {
            return false;
        }
        const GraphNode& product = *found->product;
        const int q = param(product, "x"), k = param(product, "y"), v = param(last, "y");
        if (q < 0 || k < 0 || v < 0 || !floating(q) || !floating(k) || !floating(v)) return false;
        const Dims &qd = type(q).dims, &kd = type(k).dims, &vd = type(v).dims;
        // Two trailing dimensions are positions and features, and at least one more must lead
        // them. Q, K, V and the probabilities must agree in rank before the leading sizes are
        // compared one by one.
        if (rank < 3 || qd.rank != rank || kd.rank != rank || vd.rank != rank) return false;
        for (int d = 0; d < rank - 2; ++d) {
            if (qd[d] != kd[d] || qd[d] != vd[d]) return false;  // the kernel does not broadcast heads
        }
        if (type(last.outputs[0]).dataType != type(q).dataType) return false;

        // The scale is given as an fp32 scalar even when it is 1, so the fused node states its
        // factor outright.
        auto scale = ConstantData::make(MilDataType::fp32, {});
        *static_cast<float*>(scale->mutableData()) = static_cast<float>(found->scale);
        const int scaleId = addConstantValue(graph_, std::move(scale), last.name + "_scale");

        // Built with the last matmul's outputs, so later readers find the result under the same
        // ids and need no rebinding.
        GraphNode fused = nodeLike(fusedAttentionOp(), last, last.outputs);
        auto bind = [&](const char* name, int id) {
            if (id >= 0) bindValue(fused, name, id);
        };
        bind("query", q);
        bind("key", k);
        bind("value", v);
        bind("attn_mask", mask);
        bind("scale", scaleId);
        bind("transpose_y", param(product, "transpose_y"));
        chain.insert(chain.end(), found->nodes.begin(), found->nodes.end());
        // The chain's pointers lead into block.nodes, so subtracting its start gives the index.
        // This holds because the vector has not been resized since they were taken.
        for (const GraphNode* node : chain) removed[static_cast<std::size_t>(node - block.nodes.data())] = true;
        // The fused node takes the last matmul's place, not the first one's: the mask and V may be
        // computed after the product of Q and K, and must come before the node that reads them.
        last = std::move(fused);
        return true;
    }

    std::map<int, std::size_t> producers_;  // of the block being fused
};

// What the rewrites of attention nodes share: the fused node's form of a plain one.
class AttentionRewriter : protected GraphRewriter {
protected:
    explicit AttentionRewriter(MilGraph& graph) : GraphRewriter(graph) { countValueUses(graph.body, uses_); }

    // Makes a boolean scalar constant and returns its id, for binding to the fused node's
    // switches.
    int flag(bool value, const std::string& name) {
        auto data = ConstantData::make(MilDataType::boolean, {});
        *static_cast<std::uint8_t*>(data->mutableData()) = value;
        return addConstant(std::move(data), name);
    }

    // The fused node's form of the op as the program gives it (scale 1/√E, key [S, E]).
    std::optional<GraphNode> fusedForm(const GraphNode& node) {
        // A node already in the fused form is copied as it stands, so its scale, transpose_y and
        // any earlier by-position bindings survive a further rewrite.
        if (node.op == &fusedAttentionOp()) return node;
        const int q = param(node, "query");
        const Dims& dims = type(q).dims;
        // The scale is worked out here from the query's last dimension, so that size must be
        // positive.
        if (q < 0 || dims.rank < 3 || dims[dims.rank - 1] <= 0) return std::nullopt;
        GraphNode fused = nodeLike(fusedAttentionOp(), node, node.outputs);
        for (const char* name : {"query", "key", "value", "attn_mask"}) {
            if (const int id = param(node, name); id >= 0) bind(fused, name, id);
        }
        // With E = 64 the scale is 1/8 = 0.125.
        auto scale = ConstantData::make(MilDataType::fp32, {});
        *static_cast<float*>(scale->mutableData()) = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dims[dims.rank - 1])));
        bind(fused, "scale", addConstant(std::move(scale), node.name + "_scale"));
        bind(fused, "transpose_y", flag(true, node.name + "_transpose_y"));
        return fused;
    }

    // Whether the node reads its key as rows [S, E] (not transposed).
    bool keyByRows(const GraphNode& node) const {
        // The plain op has no transpose_y and its key is rows by definition. A fused node counts
        // only when its flag is a constant other than 0; an unknown flag is taken as no.
        const ConstantData* keyAsRows = node.op == &fusedAttentionOp() ? constant(param(node, "transpose_y")) : nullptr;
        return node.op != &fusedAttentionOp() || (keyAsRows && keyAsRows->integer(0) != 0);
    }
};

// The transposes that split heads off [..., L, H, E] rows and merge them back, read and
// written by the attention kernel where the rows lie instead.
class HeadsWhereTheyLie : AttentionRewriter {
public:
    explicit HeadsWhereTheyLie(MilGraph& graph) : AttentionRewriter(graph) {}

    int run(GraphBlock& block) {
        int transposes = 0;
        for (auto& node : block.nodes) {
            for (auto& nested : node.blocks) transposes += run(nested);
        }
        std::map<int, std::size_t> producers;
        for (std::size_t k = 0; k < block.nodes.size(); ++k) {
            for (int id : block.nodes[k].outputs) producers[id] = k;
        }
        // As producers holds indices, absorbed transposes stay in the list, flagged, until the
        // whole block has been handled.
        std::vector<bool> removed(block.nodes.size(), false);
        for (std::size_t k = 0; k < block.nodes.size(); ++k) {
            if (block.nodes[k].op->name == "scaled_dot_product_attention") transposes += rewrite(block, k, producers, removed);
        }
        dropNodes(block, removed);
        return transposes;
    }

private:
    // Whether the node is a transpose of axes -3 and -2 alone, as head splits and merges are.
    bool swapsHeadsAndPositions(const GraphNode& node) const {
        if (node.op->name != "transpose" || node.outputs.size() != 1 || node.tail) return false;
        const ConstantData* perm = constant(param(node, "perm"));
        const int rank = type(node.outputs[0]).dims.rank;
        if (!perm || rank < 3 || static_cast<int>(perm->count()) != rank) return false;
        for (int d = 0; d < rank; ++d) {
            // For rank 4 the permutation must be [0, 2, 1, 3]. Negative entries are brought into
            // range first, so [0, -2, 1, -1] matches too.
            const std::int64_t expected = d == rank - 3 ? rank - 2 : d == rank - 2 ? rank - 3 : d;
            const std::int64_t p = perm->integer(static_cast<std::size_t>(d));
            if ((p < 0 ? p + rank : p) != expected) return false;
        }
        return true;
    }

    int rewrite(GraphBlock& block, std::size_t at, const std::map<int, std::size_t>& producers, std::vector<bool>& removed) {
        auto transposeOf = [&](int id) -> std::optional<std::size_t> {
            auto found = producers.find(id);
            // A transpose already taken over must not be looked through again. After an earlier
            // attention has absorbed its merge, the value that merge read is computed by no node,
            // so a later attention has to read the merged output as it is.
            if (id < 0 || found == producers.end() || removed[found->second] || !swapsHeadsAndPositions(block.nodes[found->second])) return std::nullopt;
            return found->second;
        };
        const GraphNode& node = block.nodes[at];
        const bool keyAsRows = keyByRows(node);
        std::vector<std::pair<const char*, std::size_t>> inputs;
        for (const char* name : {"query", "key", "value"}) {
            // The by-position form of the key is used only for keys held as rows. One laid out the
            // other way keeps its transpose.
            if (std::string_view(name) == "key" && !keyAsRows) continue;
            if (auto transpose = transposeOf(param(node, name))) inputs.emplace_back(name, *transpose);
        }
        // The output's one reader, when that is a transpose back in this block.
        std::optional<std::size_t> merge;
        const int out = node.outputs.empty() ? -1 : node.outputs[0];
        if (node.outputs.size() == 1 && uses(out) == 1) {
            // The producer map does not lead to readers, so the later nodes of this block are
            // searched. If the one reader sits in a nested block, nothing is found and the output
            // stays as it is.
            for (std::size_t k = at + 1; k < block.nodes.size() && !merge; ++k) {
                if (!removed[k] && param(block.nodes[k], "x") == out && swapsHeadsAndPositions(block.nodes[k])) merge = k;
            }
        }
        if (inputs.empty() && !merge) return 0;
        auto fused = fusedForm(node);
        if (!fused) return 0;
        // Moves one use from the transposed value to its source. If the key and the value read the
        // same transpose, its count goes from 2 to 1 to 0 and the transpose goes only at the
        // second step; a reader elsewhere keeps it alive.
        for (const auto& [name, k] : inputs) {
            const int source = param(block.nodes[k], "x");
            const int transposed = param(*fused, name);
            bind(*fused, name, source);
            bind(*fused, std::string(name) + "_by_position", flag(true, node.name + "_" + name + "_by_position"));
            ++uses_[source];
            if (--uses_[transposed] == 0) removed[k] = true;
        }
        if (merge) {
            // The attention now produces the merge's output under that id, so whatever read the
            // merged rows needs no change.
            fused->outputs[0] = block.nodes[*merge].outputs[0];
            bind(*fused, "output_by_position", flag(true, node.name + "_output_by_position"));
            removed[*merge] = true;
        }
        block.nodes[at] = std::move(*fused);
        return static_cast<int>(inputs.size()) + (merge ? 1 : 0);
    }
};

// Key and value caches read from states (read_state, then casts between floating types),
// read by the attention kernel from the states' buffers instead, where nothing writes the
// state between the read and the attention: a step no longer widens and copies its caches
// whole, and reads only the positions it attends.
class CachesWhereTheyLie : AttentionRewriter {
public:
    explicit CachesWhereTheyLie(MilGraph& graph) : AttentionRewriter(graph) {}

    // Searches the given block only and does not go into nested ones. Nodes are replaced in place
    // and none are dropped, so the indices in producers stay good throughout.
    int run(GraphBlock& block) {
        std::map<int, std::size_t> producers;
        for (std::size_t k = 0; k < block.nodes.size(); ++k) {
            for (int id : block.nodes[k].outputs) producers[id] = k;
        }
        int caches = 0;
        for (std::size_t k = 0; k < block.nodes.size(); ++k) {
            if (block.nodes[k].op->name == "scaled_dot_product_attention") caches += rewrite(block, k, producers);
        }
        return caches;
    }

private:
    // The state whose read the value is, through casts that keep its values, when nothing
    // but reads touches that state from the read up to the node at; else -1.
    int stateRead(const GraphBlock& block, int id, std::size_t at, const std::map<int, std::size_t>& producers) const {
        bool narrowed = false;  // a cast to fp16 on the way, which may round fp32 values
        for (;;) {
            // Walks back one producer at a time, through casts, until it meets the read_state. Any
            // other op, or a value not computed in this block, ends the walk with -1.
            const auto found = producers.find(id);
            if (found == producers.end()) return -1;
            const GraphNode& node = block.nodes[found->second];
            if (node.op->name == "read_state") {
                const int state = param(node, "input");
                const auto& held = type(state);
                // An fp16 state survives casts to fp16 or fp32 unchanged. An fp32 state is
                // accepted only with no narrowing on the way: fp32 to fp16 and back to fp32 has
                // lost bits, and the buffer would give other numbers than the program.
                if (held.kind != ValueType::Kind::state || (held.dataType != MilDataType::fp16 && (held.dataType != MilDataType::fp32 || narrowed))) {
                    return -1;
                }
                // The attention will read the buffer at its own place in the order, later than the
                // original read, so a write between them would change what it sees. Any node other
                // than a read that names the state counts as a write, and a node with nested
                // blocks is refused without looking inside.
                for (std::size_t k = found->second + 1; k < at; ++k) {
                    const GraphNode& between = block.nodes[k];
                    if (!between.blocks.empty()) return -1;
                    if (between.op->name == "read_state") continue;
                    for (const auto& binding : between.params) {
                        if (std::find(binding.values.begin(), binding.values.end(), state) != binding.values.end()) return -1;
                    }
                }
                return state;
            }
            if (node.op->name != "cast" || node.tail || !isFloatingType(type(node.outputs[0]).dataType)) return -1;
            id = param(node, "x");
            if (id < 0 || !isFloatingType(type(id).dataType)) return -1;
            // Anything but fp32 counts as narrowing, and once set the flag stays set for the rest
            // of the walk.
            narrowed = narrowed || type(node.outputs[0]).dataType != MilDataType::fp32;
        }
    }

    int rewrite(GraphBlock& block, std::size_t at, const std::map<int, std::size_t>& producers) {
        const GraphNode& node = block.nodes[at];
        if (node.outputs.size() != 1) return 0;
        std::vector<std::pair<const char*, int>> states;
        for (const char* name : {"key", "value"}) {
            // A key in the other layout, or an operand already bound by position, keeps its
            // binding; the latter no longer has the shape order this pass matches.
            if (std::string_view(name) == "key" && !keyByRows(node)) continue;
            const ConstantData* byPosition = constant(param(node, std::string(name) + "_by_position"));
            if (byPosition && byPosition->integer(0) != 0) continue;
            const int id = param(node, name);
            if (id < 0) continue;
            // The state's shape must equal the operand's, since the kernel will index the buffer
            // with the operand's layout.
            if (const int state = stateRead(block, id, at, producers); state >= 0 && type(state).dims == type(id).dims) states.emplace_back(name, state);
        }
        // Checked before fusedForm(), so a node with no cache to bind stays as it is and gets no
        // new constants.
        if (states.empty()) return 0;
        auto fused = fusedForm(node);
        if (!fused) return 0;
        for (const auto& [name, state] : states) bind(*fused, name, state);
        block.nodes[at] = std::move(*fused);
        return static_cast<int>(states.size());
    }
};

}  // namespace

// Like the two entry points below, this builds a fresh rewriter, so uses are counted on the graph
// as the pass before left it.
int fuseAttention(MilGraph& graph) { return AttentionFusion(graph).run(graph.body); }

int readCachesWhereTheyLie(MilGraph& graph) { return CachesWhereTheyLie(graph).run(graph.body); }

int readHeadsWhereTheyLie(MilGraph& graph) { return HeadsWhereTheyLie(graph).run(graph.body); }

}  // namespace platform::mil
