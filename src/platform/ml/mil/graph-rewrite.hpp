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

}  // namespace platform::mil
