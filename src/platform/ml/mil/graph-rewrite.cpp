/*
 * Counts reads of values, edits nodes and takes dead ones out of a built graph. A value is named
 * by its index in graph.values, and that table only grows here: dropping a node leaves its values
 * in place, so ids held elsewhere stay valid. The use counts are a snapshot, which a caller has to
 * update or recount after it rebinds or drops nodes.
 */
#include "platform/ml/mil/graph-rewrite.hpp"

namespace platform::mil {

// Counts bindings, not readers: a node that takes one value for two parameters adds 2. The map is
// not cleared first, which lets the recursion gather nested blocks into the same counts.
void countValueUses(const GraphBlock& block, std::map<int, int>& uses) {
    for (const auto& node : block.nodes) {
        for (const auto& binding : node.params) {
            for (int id : binding.values) ++uses[id];
        }
        for (const auto& nested : node.blocks) countValueUses(nested, uses);
    }
    // Being a block's output counts as a read, which keeps dropUnreadNodes from removing the node
    // that computes a result.
    for (int id : block.outputs) ++uses[id];
}

int boundValue(const GraphNode& node, std::string_view parameter) {
    const int index = node.op->parameterIndex(parameter);
    if (index < 0) return -1;
    const auto& binding = node.params[static_cast<std::size_t>(index)];
    // The test is on the count, not the form, so a tuple holding exactly one value yields that
    // value too.
    return binding.present && binding.values.size() == 1 ? binding.values[0] : -1;
}

// The op must have the parameter, since the index is used unchecked. Whatever was bound before, a
// tuple included, is replaced.
void bindValue(GraphNode& node, std::string_view parameter, int id) {
    node.params[static_cast<std::size_t>(node.op->parameterIndex(parameter))] = {.values = {id}, .present = true};
}

GraphNode nodeLike(const OpDefinition& op, const GraphNode& like, std::vector<int> outputs) {
    GraphNode node{.op = &op, .name = like.name, .position = like.position, .outputs = std::move(outputs), .blocks = {}};
    // One empty binding per parameter, so that bindValue can index them straight away.
    node.params.resize(op.parameters.size());
    return node;
}

int addConstantValue(MilGraph& graph, std::shared_ptr<ConstantData> data, const std::string& name) {
    // Read before data is moved into the value below.
    const ValueType type = ValueType::tensor(data->type(), data->dims());
    graph.values.push_back({.name = name, .type = type, .origin = GraphValue::Origin::constant, .constant = std::move(data)});
    return static_cast<int>(graph.values.size() - 1);
}

int addNodeValue(MilGraph& graph, const ValueType& type, const std::string& name) {
    graph.values.push_back({.name = name, .type = type, .origin = GraphValue::Origin::node});
    return static_cast<int>(graph.values.size() - 1);
}

// Needs one mark per node. Survivors slide forward over the gaps, and the emptied tail is cut off.
void dropNodes(GraphBlock& block, const std::vector<bool>& removed) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < block.nodes.size(); ++k) {
        if (removed[k]) continue;
        if (kept != k) block.nodes[kept] = std::move(block.nodes[k]);
        ++kept;
    }
    block.nodes.resize(kept);
}

namespace {

// One sweep of dropUnreadNodes over a block and those nested in it.
bool dropUnreadIn(GraphBlock& block, const std::map<int, int>& uses) {
    bool dropped = false;
    for (auto& node : block.nodes) {
        // The recursive call stands left of the || so that it runs even after something was
        // dropped.
        for (auto& nested : node.blocks) dropped = dropUnreadIn(nested, uses) || dropped;
    }
    std::vector<bool> removed(block.nodes.size(), false);
    for (std::size_t k = 0; k < block.nodes.size(); ++k) {
        const GraphNode& node = block.nodes[k];
        // A node with nested blocks stays, though the loop above has already swept inside them.
        if (node.op->hasEffects || !node.blocks.empty()) continue;
        bool read = false;
        // One read output is enough to keep a node and all its outputs.
        for (int id : node.outputs) read = read || uses.count(id);
        removed[k] = !read;
        dropped = dropped || !read;
    }
    dropNodes(block, removed);
    return dropped;
}

}  // namespace

void dropUnreadNodes(MilGraph& graph) {
    for (bool again = true; again;) {
        // Counted afresh each sweep: in a chain a, b, c with c unread, the sweeps drop c, then b,
        // then a, and a fourth finds nothing and ends the loop.
        std::map<int, int> uses;
        countValueUses(graph.body, uses);
        again = dropUnreadIn(graph.body, uses);
    }
}

}  // namespace platform::mil
