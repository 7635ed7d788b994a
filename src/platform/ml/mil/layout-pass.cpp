#include "platform/ml/mil/layout-pass.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <set>

#include "platform/ml/mil/graph-rewrite.hpp"
#include "platform/ml/mil/op-registry.hpp"

namespace platform::mil {
namespace {

// Axes a layout op may drop or add: those known to hold one element. A symbolic size may
// hold one too, but is never taken for it.
bool unitSize(std::int64_t size) { return size == 1; }

std::vector<int> nonUnitAxes(const Dims& dims) {
    std::vector<int> axes;
    for (int d = 0; d < dims.rank; ++d) {
        if (!unitSize(dims[d])) axes.push_back(d);
    }
    return axes;
}

// Where a value's elements come from in a source's: for each of the value's axes that are
// not unit, the source's one (counted among the source's axes that are not unit).
using AxisOrder = std::vector<int>;

AxisOrder identityOrder(std::size_t count) {
    AxisOrder order(count);
    std::iota(order.begin(), order.end(), 0);
    return order;
}

const std::set<std::string, std::less<>>& sinkableUnary() {
    static const std::set<std::string, std::less<>> ops = {"relu", "relu6", "sigmoid", "tanh",  "silu", "gelu", "leaky_relu", "clip", "exp", "sqrt",
                                                            "rsqrt", "square", "abs",    "softplus", "elu", "erf",  "log",        "sin",  "cos"};
    return ops;
}

const std::set<std::string, std::less<>>& sinkableBinary() {
    static const std::set<std::string, std::less<>> ops = {"add", "sub", "mul", "real_div", "maximum", "minimum", "pow"};
    return ops;
}

class Layout : GraphRewriter {
public:
    explicit Layout(MilGraph& graph) : GraphRewriter(graph) {}

    LayoutCounts run() {
        // Each rewrite leaves fewer layout ops or moves one later, so this ends; the bound
        // only guards against a rewrite undoing another.
        for (std::size_t round = 0; round < 4 * graph_.body.nodes.size() + 8; ++round) {
            index();
            if (!(sinkOne() || convOne() || chainOne() || productOne() || rowsOne())) break;
        }
        return counts_;
    }

private:
    // ---- the graph as it stands

    void index() {
        uses_.clear();
        producers_.clear();
        consumers_.clear();
        countValueUses(graph_.body, uses_);
        for (std::size_t k = 0; k < graph_.body.nodes.size(); ++k) {
            const auto& node = graph_.body.nodes[k];
            for (int id : node.outputs) producers_[id] = k;
            for (const auto& binding : node.params) {
                for (int id : binding.values) consumers_[id] = k;
            }
        }
    }
    // The node of the body computing a value nothing else reads, or null.
    const GraphNode* onlyProducer(int id) const {
        if (id < 0 || uses(id) != 1) return nullptr;
        auto found = producers_.find(id);
        return found == producers_.end() ? nullptr : &graph_.body.nodes[found->second];
    }
    std::size_t at(const GraphNode* node) const { return static_cast<std::size_t>(node - graph_.body.nodes.data()); }

    int addValue(const ValueType& type, const std::string& name) { return addNodeValue(graph_, type, name); }
    int intsConstant(const std::vector<std::int64_t>& values, const std::string& name) {
        auto data = ConstantData::make(MilDataType::int32, {static_cast<std::int64_t>(values.size())});
        std::copy(values.begin(), values.end(), static_cast<std::int32_t*>(data->mutableData()));
        return addConstant(std::move(data), name);
    }
    int flagConstant(bool value, const std::string& name) {
        auto data = ConstantData::make(MilDataType::boolean, {});
        *static_cast<std::uint8_t*>(data->mutableData()) = value;
        return addConstant(std::move(data), name);
    }

    static GraphNode nodeOf(const char* op, const GraphNode& like, std::vector<int> outputs) {
        return nodeLike(*OpRegistry::builtIn().find(op), like, std::move(outputs));
    }

    // Replaces the nodes at removed by nothing and puts added (in order) where the node at
    // place was, which is one of them.
    void replace(const std::set<std::size_t>& removed, std::size_t place, std::vector<GraphNode> added) {
        std::vector<GraphNode> nodes;
        nodes.reserve(graph_.body.nodes.size() + added.size());
        for (std::size_t k = 0; k < graph_.body.nodes.size(); ++k) {
            if (k == place) {
                for (auto& node : added) nodes.push_back(std::move(node));
            }
            if (!removed.count(k)) nodes.push_back(std::move(graph_.body.nodes[k]));
        }
        graph_.body.nodes = std::move(nodes);
    }

    // ---- layout ops

    // How a transpose, reshape, expand_dims or squeeze places its input's elements: the
    // order of its output's axes that are not unit among its input's; none for a reshape
    // that does more than add or drop unit axes, or an op of other parameters.
    std::optional<AxisOrder> layoutOrder(const GraphNode& node) const {
        const std::string& op = node.op->name;
        if (node.outputs.size() != 1 || node.tail || !node.blocks.empty()) return std::nullopt;
        const int x = param(node, "x");
        if (x < 0 || type(x).kind != ValueType::Kind::tensor) return std::nullopt;
        const Dims& in = type(x).dims;
        const Dims& out = type(node.outputs[0]).dims;
        const auto inAxes = nonUnitAxes(in), outAxes = nonUnitAxes(out);
        if (inAxes.size() != outAxes.size()) return std::nullopt;
        if (op == "transpose") {
            const auto* perm = constant(param(node, "perm"));
            if (!perm || static_cast<int>(perm->count()) != in.rank) return std::nullopt;
            AxisOrder order;
            for (int axis : outAxes) {
                std::int64_t from = perm->integer(static_cast<std::size_t>(axis));
                if (from < 0) from += in.rank;
                const auto found = std::find(inAxes.begin(), inAxes.end(), static_cast<int>(from));
                if (found == inAxes.end()) return std::nullopt;
                order.push_back(static_cast<int>(found - inAxes.begin()));
            }
            return order;
        }
        if (op != "reshape" && op != "expand_dims" && op != "squeeze") return std::nullopt;
        if (op == "reshape" && !constant(param(node, "shape"))) return std::nullopt;
        for (std::size_t k = 0; k < inAxes.size(); ++k) {
            if (in[inAxes[k]] != out[outAxes[k]]) return std::nullopt;
        }
        return identityOrder(inAxes.size());
    }

    // The layout ops, each computing a value only the next reads, that lead from a source
    // to value: the nodes from the last to the first, the source, and the composed order.
    struct Chain {
        std::vector<const GraphNode*> nodes;  // value's producer first
        int source = -1;
        AxisOrder order;
    };

    // shared: the value itself may have other readers (its producer then still leads to it).
    Chain chainTo(int value, bool shared) const {
        Chain chain{.nodes = {}, .source = value, .order = identityOrder(nonUnitAxes(type(value).dims).size())};
        for (;;) {
            const GraphNode* node = onlyProducer(chain.source);
            if (!node && chain.nodes.empty() && shared) {
                auto found = producers_.find(chain.source);
                node = found == producers_.end() ? nullptr : &graph_.body.nodes[found->second];
            }
            if (!node) break;
            const auto step = layoutOrder(*node);
            if (!step) break;
            // order[j] counts among the current source's axes; step maps those to its input's.
            for (int& j : chain.order) j = (*step)[static_cast<std::size_t>(j)];
            chain.nodes.push_back(node);
            chain.source = param(*node, "x");
        }
        return chain;
    }

    // The nodes that compute target from source through order: one transpose when the
    // order is not the identity, then a view when the shapes still differ (none when it
    // would need two open sizes), or nothing but the value itself when they do not.
    std::optional<std::vector<GraphNode>> layoutNodes(int source, int target, const AxisOrder& order, const GraphNode& like) {
        const Dims& from = type(source).dims;
        const Dims& to = type(target).dims;
        const auto axes = nonUnitAxes(from);
        std::vector<GraphNode> nodes;
        int current = source;
        Dims dims = from;
        if (order != identityOrder(order.size())) {
            // The axes that are not unit in the order asked for, then the unit ones.
            std::vector<std::int64_t> perm;
            for (int j : order) perm.push_back(axes[static_cast<std::size_t>(j)]);
            for (int d = 0; d < from.rank; ++d) {
                if (unitSize(from[d])) perm.push_back(d);
            }
            dims = Dims{};
            for (auto d : perm) dims.push(from[static_cast<int>(d)]);
            const bool last = dims == to;
            const int moved = last ? target : addValue(ValueType::tensor(type(source).dataType, dims), graph_.value(target).name + "_moved");
            GraphNode transpose = nodeOf("transpose", like, {moved});
            bind(transpose, "x", current);
            bind(transpose, "perm", intsConstant(perm, graph_.value(target).name + "_perm"));
            nodes.push_back(std::move(transpose));
            current = moved;
            if (last) return nodes;
        }
        // A reshape takes 0 for "as x has it": a shape with an empty axis is left alone.
        int open = 0;
        std::vector<std::int64_t> shape;
        for (int d = 0; d < to.rank; ++d) {
            if (to[d] == 0) return std::nullopt;
            shape.push_back(to[d] > 0 ? to[d] : -1);
            open += to[d] < 0;
        }
        if (open > 1) return std::nullopt;
        GraphNode reshape = nodeOf("reshape", like, {target});
        bind(reshape, "x", current);
        bind(reshape, "shape", intsConstant(shape, graph_.value(target).name + "_shape"));
        nodes.push_back(std::move(reshape));
        return nodes;
    }

    // ---- the rewrites, one at a time

    // op(layout(v)) as layout(op(v)), for an elementwise op of one tensor (and a scalar).
    bool sinkOne() {
        auto& nodes = graph_.body.nodes;
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            const GraphNode& node = nodes[k];
            if (node.outputs.size() != 1 || node.tail || !node.blocks.empty()) continue;
            const bool unary = sinkableUnary().count(node.op->name) > 0;
            if (!unary && !sinkableBinary().count(node.op->name)) continue;
            // A binary op's operand that a layout op gives, and its other one (a scalar, or a
            // constant of one axis that is not unit, which then moves with it).
            const char* operand = "x";
            int other = -1;
            if (!unary) {
                const int x = param(node, "x"), y = param(node, "y");
                const GraphNode* fromX = onlyProducer(x);
                operand = fromX && layoutOrder(*fromX) ? "x" : "y";
                other = operand == std::string_view("x") ? y : x;
                if (other < 0) continue;
            }
            const int input = param(node, operand);
            const GraphNode* layout = onlyProducer(input);
            const auto order = layout ? layoutOrder(*layout) : std::nullopt;
            if (!order || type(input).dims != type(node.outputs[0]).dims) continue;
            const int inner = param(*layout, "x");
            int moving = -1;
            if (other >= 0 && type(other).dims.count() != std::optional<std::size_t>(1)) {
                moving = alongInner(other, type(input).dims, type(inner).dims, *order);
                if (moving < 0) continue;
            }
            const int computed = addValue(ValueType::tensor(type(node.outputs[0]).dataType, type(inner).dims), graph_.value(node.outputs[0]).name + "_early");
            GraphNode early = node;
            bind(early, operand, inner);
            if (moving >= 0) bind(early, operand == std::string_view("x") ? "y" : "x", moving);
            early.outputs = {computed};
            GraphNode moved = *layout;
            bind(moved, "x", computed);
            moved.outputs = node.outputs;
            replace({at(layout), k}, k, {std::move(early), std::move(moved)});
            ++counts_.sunk;
            return true;
        }
        return false;
    }

    // A constant broadcast along one axis of outer (a bias of [1, C, 1, 1]), as the same
    // constant broadcast along the matching axis of inner, which the layout op with this
    // order makes outer of: the new constant's id, or -1 where there is none.
    int alongInner(int id, const Dims& outer, const Dims& inner, const AxisOrder& order) {
        const ConstantData* data = constant(id);
        if (!data || data->packedWeight() || storageOf(data->type()) == Storage::text) return -1;
        const Dims& dims = data->dims();
        if (dims.rank > outer.rank) return -1;
        int axis = -1;
        for (int d = 0; d < dims.rank; ++d) {
            if (unitSize(dims[d])) continue;
            const int along = d + outer.rank - dims.rank;
            if (axis >= 0 || dims[d] != outer[along]) return -1;
            axis = along;
        }
        const auto outerAxes = nonUnitAxes(outer), innerAxes = nonUnitAxes(inner);
        const auto found = std::find(outerAxes.begin(), outerAxes.end(), axis);
        if (found == outerAxes.end()) return -1;
        const int to = innerAxes[static_cast<std::size_t>(order[static_cast<std::size_t>(found - outerAxes.begin())])];
        Dims moved;
        for (int d = 0; d < inner.rank; ++d) moved.push(d == to ? inner[d] : 1);
        return addConstant(ConstantData::reshaped(graph_.value(id).constant, moved), graph_.value(id).name + "_moved");
    }

    // A 1×1 conv of stride 1 and no padding over [B, C, spatial...] that layout ops made of
    // channel-last data: a linear over that data, then the same layout ops on its output.
    bool convOne() {
        auto& nodes = graph_.body.nodes;
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            const GraphNode& conv = nodes[k];
            if (conv.op->name != "conv" || conv.op == &channelLastConvOp() || conv.outputs.size() != 1 || conv.tail) continue;
            const int x = param(conv, "x"), w = param(conv, "weight"), bias = param(conv, "bias");
            const auto* weight = constant(w);
            if (!weight || !pointwise(conv, *weight)) continue;
            const Dims& xd = type(x).dims;
            const std::int64_t in = weight->dims()[1], outChannels = weight->dims()[0];
            if (unitSize(in) || unitSize(outChannels) || xd[1] != in) continue;
            if (bias >= 0 && !constant(bias)) continue;
            const Chain chain = chainTo(x, false);
            if (chain.nodes.empty() || !channelLast(chain, x)) continue;
            // The move then falls on the output: worth it where that is no larger than the
            // input, or where layout ops after the output undo it.
            if (outChannels > in && !undoneAfter(conv.outputs[0], chain.order)) continue;
            const Dims& sd = type(chain.source).dims;
            Dims yd = sd;
            yd[yd.rank - 1] = outChannels;
            const int y = addValue(ValueType::tensor(type(conv.outputs[0]).dataType, yd), graph_.value(conv.outputs[0]).name + "_rows");
            GraphNode linear = nodeOf("linear", conv, {y});
            bind(linear, "x", chain.source);
            bind(linear, "weight", addConstant(ConstantData::reshaped(graph_.value(w).constant, {outChannels, in}), graph_.value(w).name + "_matrix"));
            if (bias >= 0) bind(linear, "bias", bias);
            auto after = layoutNodes(y, conv.outputs[0], chain.order, conv);
            if (!after) continue;
            std::set<std::size_t> removed{k};
            for (const GraphNode* node : chain.nodes) removed.insert(at(node));
            std::vector<GraphNode> added{std::move(linear)};
            for (auto& node : *after) added.push_back(std::move(node));
            replace(removed, k, std::move(added));
            ++counts_.convsAsLinear;
            return true;
        }
        return false;
    }

    // Whether the value, whose elements lie in order of some source's, reaches layout ops
    // that give the source's order back, through elementwise ops that only it feeds.
    bool undoneAfter(int value, AxisOrder order) const {
        const auto identity = identityOrder(order.size());
        for (int current = value; uses(current) == 1;) {
            auto next = consumers_.find(current);
            if (next == consumers_.end()) return false;
            const GraphNode& node = graph_.body.nodes[next->second];
            if (node.outputs.size() != 1) return false;
            if (const auto step = layoutOrder(node)) {
                AxisOrder composed;
                for (int j : *step) composed.push_back(order[static_cast<std::size_t>(j)]);
                order = std::move(composed);
                if (order == identity) return true;
            } else if (!sinkableUnary().count(node.op->name) && !sinkableBinary().count(node.op->name)) {
                return false;
            }
            current = node.outputs[0];
        }
        return false;
    }

    bool pointwise(const GraphNode& conv, const ConstantData& weight) const {
        if (weight.dims().rank < 3 || storageOf(weight.type()) != Storage::f32) return false;
        for (int d = 2; d < weight.dims().rank; ++d) {
            if (weight.dims()[d] != 1) return false;
        }
        const auto* groups = constant(param(conv, "groups"));
        if (groups && groups->integer(0) != 1) return false;
        for (const char* name : {"strides", "pad"}) {
            const auto* values = constant(param(conv, name));
            if (param(conv, name) >= 0 && !values) return false;
            for (std::size_t k = 0; values && k < values->count(); ++k) {
                if (values->integer(k) != (std::string_view(name) == "strides" ? 1 : 0)) return false;
            }
        }
        // A kernel of one element pads nothing in the "same" modes either.
        return true;
    }

    // The conv's input is its chain's source with the last axis moved to axis 1, the other
    // axes that are not unit in their order.
    bool channelLast(const Chain& chain, int x) const {
        const Dims& sd = type(chain.source).dims;
        const auto sourceAxes = nonUnitAxes(sd), inputAxes = nonUnitAxes(type(x).dims);
        if (sourceAxes.empty() || sourceAxes.back() != sd.rank - 1) return false;
        const int channel = static_cast<int>(sourceAxes.size()) - 1;
        int previous = -1;
        for (std::size_t j = 0; j < inputAxes.size(); ++j) {
            const int from = chain.order[j];
            if (inputAxes[j] == 1) {
                if (from != channel) return false;
                continue;
            }
            if (from == channel || from < previous) return false;
            previous = from;
        }
        return true;
    }

    // A run of two or more layout ops, or one that gives its input back, made as few as
    // it amounts to.
    bool chainOne() {
        auto& nodes = graph_.body.nodes;
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            const GraphNode& last = nodes[k];
            if (!layoutOrder(last)) continue;
            // The run ends here when no layout op alone reads what this one gives.
            const int value = last.outputs[0];
            if (uses(value) == 1) {
                auto next = consumers_.find(value);
                if (next != consumers_.end() && layoutOrder(nodes[next->second])) continue;
            }
            const Chain chain = chainTo(value, true);
            const bool identity = chain.order == identityOrder(chain.order.size());
            std::size_t transposes = 0;
            for (const GraphNode* node : chain.nodes) transposes += node->op->name == "transpose";
            if (chain.nodes.size() < 2 && !(identity && transposes == 1)) continue;
            // The source's producer can give the value itself when the shapes agree and the
            // source has no other reader.
            const GraphNode* producer = onlyProducer(chain.source);
            if (identity && producer && type(chain.source).dims == type(value).dims && producer->outputs.size() == 1 &&
                graph_.value(chain.source).origin == GraphValue::Origin::node) {
                // It stays where it was: ahead of every reader of the value, and of any state
                // write it might have moved past.
                GraphNode renamed = *producer;
                renamed.outputs = {value};
                std::set<std::size_t> removed{at(producer)};
                for (const GraphNode* node : chain.nodes) removed.insert(at(node));
                replace(removed, at(producer), {std::move(renamed)});
                ++counts_.chains;
                return true;
            }
            auto replacement = layoutNodes(chain.source, value, chain.order, last);
            if (!replacement) continue;
            std::size_t kept = 0;
            for (const auto& node : *replacement) kept += node.op->name == "transpose";
            if (replacement->size() >= chain.nodes.size() && kept >= transposes) continue;
            std::set<std::size_t> removed;
            for (const GraphNode* node : chain.nodes) removed.insert(at(node));
            replace(removed, k, std::move(*replacement));
            ++counts_.chains;
            return true;
        }
        return false;
    }

    // matmul(transpose(a)) over the last two axes as matmul(a) with the flag turned.
    bool productOne() {
        auto& nodes = graph_.body.nodes;
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            const GraphNode& product = nodes[k];
            if (product.op->name != "matmul" || product.tail) continue;
            for (const auto& [operand, flag] : {std::pair{"x", "transpose_x"}, std::pair{"y", "transpose_y"}}) {
                const GraphNode* transpose = onlyProducer(param(product, operand));
                const auto* current = constant(param(product, flag));
                if (!transpose || transpose->op->name != "transpose" || !current || transpose->tail) continue;
                const auto* perm = constant(param(*transpose, "perm"));
                const int rank = type(param(*transpose, "x")).dims.rank;
                if (!perm || rank < 2 || static_cast<int>(perm->count()) != rank) continue;
                bool swapsLastTwo = true;
                for (int d = 0; d < rank; ++d) {
                    const std::int64_t expected = d < rank - 2 ? d : d == rank - 2 ? rank - 1 : rank - 2;
                    std::int64_t p = perm->integer(static_cast<std::size_t>(d));
                    swapsLastTwo = swapsLastTwo && (p < 0 ? p + rank : p) == expected;
                }
                if (!swapsLastTwo) continue;
                GraphNode turned = product;
                bind(turned, operand, param(*transpose, "x"));
                bind(turned, flag, flagConstant(current->integer(0) == 0, product.name + "_" + flag));
                replace({at(transpose), k}, k, {std::move(turned)});
                ++counts_.transposesIntoProducts;
                return true;
            }
        }
        return false;
    }

    // Whether the node is a transpose of [N, A, B] to [N, B, A].
    bool swapsLastTwoOfThree(const GraphNode* node) const {
        if (!node || node->op->name != "transpose" || node->tail || node->outputs.size() != 1 || type(node->outputs[0]).dims.rank != 3) return false;
        const auto* perm = constant(param(*node, "perm"));
        if (!perm || perm->count() != 3) return false;
        const std::int64_t expected[3] = {0, 2, 1};
        for (std::size_t d = 0; d < 3; ++d) {
            const std::int64_t p = perm->integer(d);
            if ((p < 0 ? p + 3 : p) != expected[d]) return false;
        }
        return true;
    }

    // A 1-D pointwise conv between [N, T, C] rows and transposes to and from its [N, C, T]
    // planes reads the rows, or writes them, where they lie.
    bool rowsOne() {
        auto& nodes = graph_.body.nodes;
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            const GraphNode& conv = nodes[k];
            if (conv.op->name != "conv" || conv.outputs.size() != 1 || conv.tail) continue;
            const bool onRows = conv.op == &channelLastConvOp();
            const int x = param(conv, "x"), w = param(conv, "weight"), out = conv.outputs[0];
            const auto* weight = constant(w);
            if (!weight || type(x).dims.rank != 3 || weight->dims().rank != 3 || weight->packedWeight() || (!onRows && !pointwise(conv, *weight))) continue;
            auto flag = [&](const char* name) {
                const auto* value = onRows ? constant(param(conv, name)) : nullptr;
                return value && value->integer(0) != 0;
            };
            bool inRows = flag("x_channel_last"), outRows = flag("output_channel_last");
            const GraphNode* before = inRows ? nullptr : onlyProducer(x);
            auto reader = consumers_.find(out);
            const GraphNode* after = outRows || uses(out) != 1 || reader == consumers_.end() ? nullptr : &nodes[reader->second];
            const bool takeBefore = swapsLastTwoOfThree(before), takeAfter = swapsLastTwoOfThree(after) && param(*after, "x") == out;
            if (!takeBefore && !takeAfter) continue;
            GraphNode rows = nodeLike(channelLastConvOp(), conv, {takeAfter ? after->outputs[0] : out});
            bind(rows, "x", takeBefore ? param(*before, "x") : x);
            bind(rows, "weight", w);
            if (const int bias = param(conv, "bias"); bias >= 0) bind(rows, "bias", bias);
            bind(rows, "x_channel_last", flagConstant(inRows || takeBefore, conv.name + "_x_channel_last"));
            bind(rows, "output_channel_last", flagConstant(outRows || takeAfter, conv.name + "_output_channel_last"));
            std::set<std::size_t> removed{k};
            if (takeBefore) removed.insert(at(before));
            if (takeAfter) removed.insert(at(after));
            replace(removed, k, {std::move(rows)});
            ++counts_.convsOnRows;
            return true;
        }
        return false;
    }

    std::map<int, std::size_t> producers_, consumers_;
    LayoutCounts counts_;
};

}  // namespace

LayoutCounts rewriteLayout(MilGraph& graph) { return Layout(graph).run(); }

}  // namespace platform::mil
