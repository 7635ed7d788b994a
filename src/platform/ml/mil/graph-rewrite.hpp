#pragma once
// What the graph's rewrites share: how often each value is read, the value bound to a
// parameter, and nodes and constants of their own in a built graph.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/mil/mil-graph.hpp"

namespace platform::mil {

// Adds to uses how often each value is read: by the block's nodes (nested blocks included)
// and as its outputs.
void countValueUses(const GraphBlock& block, std::map<int, int>& uses);

// The single value bound to a parameter, or -1 (absent, a tuple, or a name the op lacks).
int boundValue(const GraphNode& node, std::string_view parameter);
// Binds the parameter to the one value.
void bindValue(GraphNode& node, std::string_view parameter, int id);

// A node of the op where like is (its name and place in the program), nothing bound yet.
GraphNode nodeLike(const OpDefinition& op, const GraphNode& like, std::vector<int> outputs);

// A constant of the graph's own, and a value a node of its own computes.
int addConstantValue(MilGraph& graph, std::shared_ptr<ConstantData> data, const std::string& name);
int addNodeValue(MilGraph& graph, const ValueType& type, const std::string& name);

// The block's nodes but those marked, in their order.
void dropNodes(GraphBlock& block, const std::vector<bool>& removed);

// Drops the nodes whose values nothing reads (ops of no effect and no nested blocks),
// until none is left: what only such a node read goes with it.
void dropUnreadNodes(MilGraph& graph);

// What a rewrite of a graph reads about it: each value's type and constant, and how often
// it is read (uses_, kept by the rewrite as it goes).
class GraphRewriter {
protected:
    explicit GraphRewriter(MilGraph& graph) : graph_(graph) {}

    int uses(int id) const {
        auto found = uses_.find(id);
        return found == uses_.end() ? 0 : found->second;
    }
    const ValueType& type(int id) const { return graph_.value(id).type; }
    const ConstantData* constant(int id) const { return id >= 0 ? graph_.value(id).constant.get() : nullptr; }
    static int param(const GraphNode& node, std::string_view name) { return boundValue(node, name); }
    static void bind(GraphNode& node, std::string_view name, int id) { bindValue(node, name, id); }
    int addConstant(std::shared_ptr<ConstantData> data, const std::string& name) { return addConstantValue(graph_, std::move(data), name); }

    MilGraph& graph_;
    std::map<int, int> uses_;
};

}  // namespace platform::mil
