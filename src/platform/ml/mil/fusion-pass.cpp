/*
 * Rewrites chains of small ops in a graph into single nodes, in place, and returns how many of
 * each pattern it found. Blocks are handled innermost first, and each pass walks a block's nodes
 * by position, matching a pattern from one node through tables of who computes and who last reads
 * a value. A match builds the fused node, adjusts the shared use counts and overwrites one node of
 * the pattern. The rest are only flagged, then dropped when the pass ends. Positions therefore
 * hold for a whole pass, and the use counts must stay exact, since they decide whether an
 * intermediate value may disappear.
 */
#include "platform/ml/mil/fusion-pass.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/mil/elementwise-tail.hpp"
#include "platform/ml/mil/graph-rewrite.hpp"

namespace platform::mil {
namespace {

// Looks at the storage only, so callers that must keep booleans out test dataType as well.
bool isFloatTensor(const ValueType& type) {
    return type.kind == ValueType::Kind::tensor && storageOf(type.dataType) == Storage::f32;
}

// The tables of producers, consumers and removed nodes describe one block during one pass, while
// the use counts and the totals live for the whole run. Patterns hold pointers and references into
// block.nodes, so a pass may overwrite nodes but must not add or erase any.
class Fusion : GraphRewriter {
public:
    // Uses are counted once here. From then on each rewrite has to pair retire for the nodes that
    // go with enlist for the one that comes, as no pass counts again.
    explicit Fusion(MilGraph& graph) : GraphRewriter(graph) { countUses(graph.body); }

    FusionCounts run() {
        runBlock(graph_.body);
        return counts_;
    }

private:
    // ---- bookkeeping

    void countUses(const GraphBlock& block) { countValueUses(block, uses_); }
    // Counts every read, not every reader: mul(c, c) adds two to c. layerNorm relies on this when
    // it expects three uses of the centred value.
    void enlist(const GraphNode& node) {
        for (const auto& binding : node.params) {
            for (int id : binding.values) ++uses_[id];
        }
    }
    // The exact reverse of enlist. It reads the node's params, so it must run before they are
    // changed or moved elsewhere.
    void retire(const GraphNode& node) {
        for (const auto& binding : node.params) {
            for (int id : binding.values) --uses_[id];
        }
    }

    // ---- one block

    void index(const GraphBlock& block) {
        // Later nodes overwrite earlier entries, which leaves consumers_ with the last reader.
        // Only a node's own params are entered, not what its nested blocks read.
        producers_.clear();
        consumers_.clear();
        for (std::size_t k = 0; k < block.nodes.size(); ++k) {
            for (int id : block.nodes[k].outputs) producers_[id] = k;
            for (const auto& binding : block.nodes[k].params) {
                for (int id : binding.values) consumers_[id] = k;
            }
        }
    }

    // The node of this block that computes a value nothing else reads, when it is the op
    // named (with a single output, unless outputs says otherwise).
    GraphNode* onlyProducer(GraphBlock& block, int id, std::initializer_list<const char*> ops, std::size_t outputs = 1) {
        // One use means the caller's own read is the only one, so the producer can vanish together
        // with the caller. A negative id gives null here, which lets callers pass on a param
        // without testing it first.
        if (id < 0 || uses(id) != 1) return nullptr;
        auto found = producers_.find(id);
        // The tables are not updated as nodes go, so an entry may still point at a node an earlier
        // match took.
        if (found == producers_.end() || removed_[found->second]) return nullptr;
        GraphNode& node = block.nodes[found->second];
        // A node with a tail yields the tail's result rather than that of the op named, so it
        // cannot stand for the plain op in a pattern.
        if (!node.blocks.empty() || node.tail || node.outputs.size() != outputs) return nullptr;
        for (const char* op : ops) {
            if (node.op->name == op) return &node;
        }
        return nullptr;
    }

    // Works by pointer difference, so the node must be an element of block.nodes itself, not a
    // copy.
    std::size_t at(const GraphBlock& block, const GraphNode* node) const { return static_cast<std::size_t>(node - block.nodes.data()); }

    // Takes back the nodes' uses and flags them, but leaves them in the vector. A pattern passes
    // the node it is about to overwrite as well, so that its reads are released too, and then
    // clears the flag of that position again.
    void remove(GraphBlock& block, std::initializer_list<const GraphNode*> nodes) {
        for (const GraphNode* node : nodes) {
            retire(*node);
            removed_[at(block, node)] = true;
        }
    }

    // Runs one pass over a block. The tables are rebuilt each time because the pass before it
    // dropped nodes and so shifted the positions. The flag is tested at each step, since a match
    // at an earlier position may have removed a later node.
    template <class Pass>
    void eachNode(GraphBlock& block, Pass pass) {
        index(block);
        removed_.assign(block.nodes.size(), false);
        for (std::size_t k = 0; k < block.nodes.size(); ++k) {
            if (!removed_[k]) (this->*pass)(block, k);
        }
        // Nodes are dropped only after the loop: erasing one during it would shift the positions
        // in the tables and break the pointers a match holds.
        dropNodes(block, removed_);
    }

    // Nested blocks are finished before the first pass on the outer one. They use the same member
    // tables, so entering one in the middle of a pass would overwrite those of the outer block.
    void runBlock(GraphBlock& block) {
        for (auto& node : block.nodes) {
            for (auto& nested : node.blocks) runBlock(nested);
        }
        // The patterns of several ops come before the tails: folding would move a sub, mul or add
        // into a neighbour, and onlyProducer turns down nodes that have a tail.
        eachNode(block, &Fusion::layerNorm);
        eachNode(block, &Fusion::gatedUnit);
        eachNode(block, &Fusion::maskedSoftmax);
        eachNode(block, &Fusion::productSum);
        eachNode(block, &Fusion::tail);
        // Last, because a linear that took a tail cannot join a group, and one grouped earlier
        // would have lost its chance of a tail.
        eachNode(block, &Fusion::productGroup);
    }

    // The axes a reduction lists, made non-negative and sorted; none when not constant.
    std::optional<std::vector<std::int64_t>> reducedAxes(const GraphNode& node, int rank) const {
        // Also none when keep_dims is off or the list is empty: the mean has to keep its reduced
        // axes as size 1 to line up with x in the subtraction.
        const auto* axes = constant(param(node, "axes"));
        const auto* keep = constant(param(node, "keep_dims"));
        if (!axes || !keep || keep->integer(0) == 0 || axes->count() == 0) return std::nullopt;
        std::vector<std::int64_t> list;
        for (std::size_t k = 0; k < axes->count(); ++k) {
            // With rank 3, the axes {-1, 1} become {2, 1} here and {1, 2} after the sort. An axis
            // still out of range gives none.
            const std::int64_t axis = axes->integer(k) < 0 ? axes->integer(k) + rank : axes->integer(k);
            if (axis < 0 || axis >= rank) return std::nullopt;
            list.push_back(axis);
        }
        // Sorted so that the mean's and the variance's axes compare equal whatever order each was
        // written in.
        std::sort(list.begin(), list.end());
        return list;
    }

    // Null data gives none, so callers can chain this onto constant() and test the result once.
    static std::optional<float> scalarOf(const ConstantData* data) {
        if (!data || data->count() != 1 || storageOf(data->type()) != Storage::f32) return std::nullopt;
        return static_cast<float>(data->number(0));
    }

    // (x - mean(x)) * rsqrt(mean((x - mean(x))²) + epsilon), or the same divided by the
    // square root, over the same axes: layer_norm without gamma and beta (those, a mul and
    // an add after it, go into its tail).
    void layerNorm(GraphBlock& block, std::size_t k) {
        // The match runs backwards from the last op to the input. Nothing is changed until every
        // test has passed, so an early return leaves the graph as it was.
        GraphNode& last = block.nodes[k];
        if (last.outputs.size() != 1 || !last.blocks.empty()) return;
        const bool divides = last.op->name == "real_div";
        if (last.op->name != "mul" && !divides) return;
        const int x = param(last, "x"), y = param(last, "y");
        int centred = -1;
        GraphNode* root = nullptr;
        float extra = 0;  // rsqrt's own epsilon
        if (divides) {
            // Division has a fixed order, so only the divisor may be the root. In the product
            // below, the rsqrt may be either factor.
            root = onlyProducer(block, y, {"sqrt"});
            centred = x;
        } else {
            for (auto [candidate, other] : {std::pair{y, x}, std::pair{x, y}}) {
                if ((root = onlyProducer(block, candidate, {"rsqrt"}))) {
                    centred = other;
                    const auto epsilon = scalarOf(constant(param(*root, "epsilon")));
                    if (!epsilon) return;
                    // rsqrt adds its epsilon under the root as the add before it does, so the two
                    // sum: 1e-5 in the add and 1e-6 in the rsqrt give layer_norm 1.1e-5.
                    extra = *epsilon;
                    break;
                }
            }
        }
        if (!root) return;
        GraphNode* shifted = onlyProducer(block, param(*root, "x"), {"add"});
        if (!shifted) return;
        // The epsilon may be either operand of the add. y is tried first, and if it is no constant
        // scalar, x has to be one and y becomes the variance.
        int varianceId = param(*shifted, "x");
        auto epsilon = scalarOf(constant(param(*shifted, "y")));
        if (!epsilon) {
            epsilon = scalarOf(constant(varianceId));
            varianceId = param(*shifted, "y");
        }
        GraphNode* variance = onlyProducer(block, varianceId, {"reduce_mean"});
        if (!epsilon || !variance) return;
        GraphNode* squared = onlyProducer(block, param(*variance, "x"), {"mul", "square", "pow"});
        if (!squared) return;
        // A mul reads the centred value twice and the last op once, three uses in all. square and
        // pow read it once, which makes two.
        const bool product = squared->op->name == "mul";
        if (product && (param(*squared, "x") != centred || param(*squared, "y") != centred)) return;
        if (squared->op->name == "square" && param(*squared, "x") != centred) return;
        // An exponent that is not a constant scalar gives none, which differs from 2 and so ends
        // the match too.
        if (squared->op->name == "pow" && (param(*squared, "x") != centred || scalarOf(constant(param(*squared, "y"))) != 2.0f)) return;
        // The centred value is read by the square and the last op only.
        if (centred < 0 || uses(centred) != (product ? 3 : 2)) return;
        // Looked up directly, because onlyProducer accepts only values with a single use and this
        // one has two or three.
        auto found = producers_.find(centred);
        if (found == producers_.end() || removed_[found->second]) return;
        GraphNode& centring = block.nodes[found->second];
        if (centring.op->name != "sub" || centring.outputs.size() != 1 || centring.tail) return;
        // The order of the subtraction matters: mean(x) - x has the same square but would turn the
        // sign of the result.
        const int input = param(centring, "x");
        GraphNode* mean = onlyProducer(block, param(centring, "y"), {"reduce_mean"});
        if (!mean || param(*mean, "x") != input || !isFloatTensor(type(input))) return;
        const int rank = type(input).dims.rank;
        const auto axes = reducedAxes(*mean, rank);
        // If the variance's axes cannot be read, they are none and differ from the mean's, so this
        // one comparison covers both cases.
        if (!axes || axes != reducedAxes(*variance, rank)) return;
        // Equal shapes throughout mean that no step broadcast x to something larger, which
        // layer_norm would not reproduce.
        if (type(input).dims != type(last.outputs[0]).dims || type(centred).dims != type(input).dims) return;

        auto axesData = ConstantData::make(MilDataType::int32, {static_cast<std::int64_t>(axes->size())});
        std::copy(axes->begin(), axes->end(), static_cast<std::int32_t*>(axesData->mutableData()));
        auto epsilonData = ConstantData::make(MilDataType::fp32, {});
        *static_cast<float*>(epsilonData->mutableData()) = *epsilon + extra;
        // The fused node takes over the last op's outputs, so readers of the result need no
        // change. The names of the new constants come from last.name, so they are made before last
        // is overwritten.
        GraphNode fused = nodeLike(*OpRegistry::builtIn().find("layer_norm"), last, last.outputs);
        bind(fused, "x", input);
        bind(fused, "axes", addConstant(std::move(axesData), last.name + "_axes"));
        bind(fused, "epsilon", addConstant(std::move(epsilonData), last.name + "_epsilon"));
        // The order counts. remove reads the params of nodes still in the block, enlist then adds
        // the fused node's reads, and only after that is the last op overwritten. Position k keeps
        // a live node, so its flag is cleared.
        remove(block, {mean, &centring, squared, variance, shifted, root, &last});
        enlist(fused);
        removed_[k] = false;
        last = std::move(fused);
        ++counts_.layerNorms;
    }

    // split(x) in halves, a * sigmoid(b): the gated linear unit.
    void gatedUnit(GraphBlock& block, std::size_t k) {
        GraphNode& product = block.nodes[k];
        if (product.op->name != "mul" || product.outputs.size() != 1 || product.tail) return;
        const int x = param(product, "x"), y = param(product, "y");
        // Either factor may be the gate. Once a sigmoid is found on one side, a failed test ends
        // the match rather than trying the other order.
        for (auto [gateId, first] : {std::pair{y, x}, std::pair{x, y}}) {
            GraphNode* gate = onlyProducer(block, gateId, {"sigmoid"});
            if (!gate) continue;
            const int second = param(*gate, "x");
            // Each half may be read only by this pattern, or the split would have to stay for the
            // other reader.
            if (first < 0 || uses(first) != 1 || uses(second) != 1) return;
            auto found = producers_.find(first);
            if (found == producers_.end() || removed_[found->second]) return;
            GraphNode& split = block.nodes[found->second];
            // The order of the halves is part of the pattern: the first is the value and the
            // second goes through the sigmoid. Swapped halves do not match.
            if (split.op->name != "split" || split.outputs.size() != 2 || split.outputs[0] != first || split.outputs[1] != second) return;
            const int input = param(split, "x");
            const auto* axis = constant(param(split, "axis"));
            if (!axis || !isFloatTensor(type(input))) return;
            const int rank = type(input).dims.rank;
            const std::int64_t along = axis->integer(0) < 0 ? axis->integer(0) + rank : axis->integer(0);
            if (along < 0 || along >= rank) return;
            const std::int64_t size = type(input).dims[static_cast<int>(along)];
            // An unknown size is negative and is refused like an odd one. For 512 along the axis,
            // split_sizes must be {256, 256}, or without constant sizes num_splits must be 2.
            if (size < 0 || size % 2 != 0) return;
            if (const auto* sizes = constant(param(split, "split_sizes"))) {
                if (sizes->count() != 2 || sizes->integer(0) != size / 2 || sizes->integer(1) != size / 2) return;
            } else if (const auto* parts = constant(param(split, "num_splits")); !parts || parts->integer(0) != 2) {
                return;
            }
            if (type(first).dims != type(second).dims || type(product.outputs[0]).dims != type(first).dims) return;
            auto axisData = ConstantData::make(MilDataType::int32, {});
            *static_cast<std::int32_t*>(axisData->mutableData()) = static_cast<std::int32_t>(along);
            GraphNode fused = nodeLike(fusedGluOp(), product, product.outputs);
            bind(fused, "x", input);
            bind(fused, "axis", addConstant(std::move(axisData), product.name + "_axis"));
            remove(block, {&split, gate, &product});
            enlist(fused);
            removed_[k] = false;
            product = std::move(fused);
            ++counts_.gatedUnits;
            return;
        }
    }

    // softmax(scores + mask) over the last axis.
    void maskedSoftmax(GraphBlock& block, std::size_t k) {
        GraphNode& softmax = block.nodes[k];
        if (softmax.op->name != "softmax" || softmax.outputs.size() != 1 || softmax.tail) return;
        GraphNode* add = onlyProducer(block, param(softmax, "x"), {"add"});
        const auto* axis = constant(param(softmax, "axis"));
        if (!add || !axis) return;
        const Dims& dims = type(add->outputs[0]).dims;
        // The last axis may be written as -1 or as rank - 1. The fused node is given -1 in both
        // cases.
        if (axis->integer(0) != -1 && axis->integer(0) != dims.rank - 1) return;
        const int x = param(*add, "x"), y = param(*add, "y");
        if (x < 0 || y < 0 || !isFloatTensor(type(x)) || !isFloatTensor(type(y))) return;
        // The scores are the operand that already has the shape of the sum, x if both do, and the
        // mask may broadcast. Scores of {8, 64, 64} with a mask of {1, 64, 64} fit, but {8, 1, 64}
        // plus {1, 64, 64} has no operand of full shape and is left alone.
        const int scores = type(x).dims == dims ? x : type(y).dims == dims ? y : -1;
        if (scores < 0) return;
        auto axisData = ConstantData::make(MilDataType::int32, {});
        *static_cast<std::int32_t*>(axisData->mutableData()) = -1;
        GraphNode fused = nodeLike(maskedSoftmaxOp(), softmax, softmax.outputs);
        bind(fused, "x", scores);
        bind(fused, "mask", scores == x ? y : x);
        bind(fused, "axis", addConstant(std::move(axisData), softmax.name + "_axis"));
        remove(block, {add, &softmax});
        enlist(fused);
        removed_[k] = false;
        softmax = std::move(fused);
        ++counts_.maskedSoftmaxes;
    }

    // add(linear(a), linear(b)) of one shape: both products and the add as one op.
    void productSum(GraphBlock& block, std::size_t k) {
        GraphNode& add = block.nodes[k];
        if (add.op->name != "add" || add.outputs.size() != 1 || add.tail || !add.blocks.empty()) return;
        const int x = param(add, "x"), y = param(add, "y");
        // y needs no sign test, as onlyProducer turns down negative ids.
        if (x < 0 || x == y) return;
        GraphNode* first = onlyProducer(block, x, {"linear"});
        GraphNode* second = onlyProducer(block, y, {"linear"});
        if (!first || !second) return;
        const ValueType& sum = type(add.outputs[0]);
        if (!isFloatTensor(sum) || sum.dataType == MilDataType::boolean) return;
        for (const int term : {x, y}) {
            // Both terms must match the sum in type and shape, so the add broadcasts nothing and
            // each product can go straight into the one output.
            if (type(term).dataType != sum.dataType || type(term).dims != sum.dims) return;
        }
        for (const GraphNode* product : {first, second}) {
            if (!isFloatTensor(type(param(*product, "x")))) return;
        }
        // The fused node stands where the add stood, after everything either linear reads has been
        // computed.
        GraphNode fused = nodeLike(linearSumOp(), add, add.outputs);
        for (const auto& [product, names] : {std::pair{first, std::array{"x", "weight", "bias"}}, std::pair{second, std::array{"other_x", "other_weight", "other_bias"}}}) {
            bind(fused, names[0], param(*product, "x"));
            bind(fused, names[1], param(*product, "weight"));
            // Either linear may lack a bias, and its name is then simply not bound.
            if (const int bias = param(*product, "bias"); bias >= 0) bind(fused, names[2], bias);
        }
        remove(block, {first, second, &add});
        enlist(fused);
        removed_[k] = false;
        add = std::move(fused);
        ++counts_.productSums;
    }

    // A linear without a tail whose weight is a constant: one a group may take.
    bool groupable(const GraphNode& node) const {
        if (node.op->name != "linear" || node.outputs.size() != 1 || node.tail || !node.blocks.empty()) return false;
        const int x = param(node, "x");
        return x >= 0 && isFloatTensor(type(x)) && isFloatTensor(type(node.outputs[0])) && constant(param(node, "weight"));
    }

    // Linears of one input and of one shape (a layer's queries, keys and values) as one
    // op, at the first of them: the others read nothing the first does not.
    void productGroup(GraphBlock& block, std::size_t k) {
        // A group stops at four, and linears beyond that are not flagged, so the pass reaches them
        // later and they may form their own group: six alike become four and two.
        constexpr std::size_t most = 4;
        GraphNode& first = block.nodes[k];
        if (!groupable(first)) return;
        const int x = param(first, "x");
        const Dims& weight = type(param(first, "weight")).dims;
        std::vector<GraphNode*> group{&first};
        // Only later nodes are searched, since earlier ones have already had their turn as the
        // first of a group.
        for (std::size_t j = k + 1; j < block.nodes.size() && group.size() < most; ++j) {
            GraphNode& other = block.nodes[j];
            if (removed_[j] || !groupable(other) || param(other, "x") != x) continue;
            const ValueType& out = type(other.outputs[0]);
            if (type(param(other, "weight")).dims != weight || out.dataType != type(first.outputs[0]).dataType || out.dims != type(first.outputs[0]).dims) continue;
            group.push_back(&other);
        }
        if (group.size() < 2) return;
        // The outputs keep the order of the group, so output g belongs to the weight with suffix
        // g: weight, weight_1, weight_2, weight_3.
        std::vector<int> outputs;
        for (const GraphNode* product : group) outputs.push_back(product->outputs[0]);
        GraphNode fused = nodeLike(linearGroupOp(), first, outputs);
        bind(fused, "x", x);
        for (std::size_t g = 0; g < group.size(); ++g) {
            const std::string suffix = g == 0 ? "" : "_" + std::to_string(g);
            bind(fused, "weight" + suffix, param(*group[g], "weight"));
            if (const int bias = param(*group[g], "bias"); bias >= 0) bind(fused, "bias" + suffix, bias);
        }
        for (const GraphNode* product : group) remove(block, {product});
        enlist(fused);
        // The fused node stays at the first linear's position and computes the others' values
        // there too. producers_ is left as it is, because this pass never reads it.
        removed_[k] = false;
        first = std::move(fused);
        ++counts_.productGroups;
    }

    // ---- tails

    // The step an elementwise op applies to its input value, when it is one a tail runs.
    std::optional<TailStep> unaryStep(const GraphNode& node) const {
        // These functions take no parameters, so the name alone settles the step. The ops further
        // down need a constant mode or constant scalars and give none without them.
        static const std::map<std::string, UnaryFunction, std::less<>> plain = {
            {"relu", UnaryFunction::relu}, {"relu6", UnaryFunction::relu6}, {"sigmoid", UnaryFunction::sigmoid}, {"tanh", UnaryFunction::tanh},
            {"silu", UnaryFunction::silu}, {"exp", UnaryFunction::exp},       {"sqrt", UnaryFunction::sqrt},       {"square", UnaryFunction::square}};
        TailStep step{.kind = TailStep::Kind::unary};
        if (auto found = plain.find(node.op->name); found != plain.end()) {
            step.unary.function = found->second;
            return step;
        }
        const std::string& name = node.op->name;
        if (name == "gelu") {
            const auto* mode = constant(param(node, "mode"));
            if (!mode || mode->texts().size() != 1) return std::nullopt;
            const std::string& text = mode->texts().front();
            if (text == "EXACT") step.unary.function = UnaryFunction::geluExact;
            else if (text == "TANH_APPROXIMATION") step.unary.function = UnaryFunction::geluTanh;
            else if (text == "SIGMOID_APPROXIMATION") step.unary.function = UnaryFunction::geluSigmoid;
            else return std::nullopt;
            return step;
        }
        // A parameter computed at run time gives none here, and the op then stays a node of its
        // own.
        auto number = [&](const char* parameter) { return scalarOf(constant(param(node, parameter))); };
        if (name == "leaky_relu" && number("alpha")) return TailStep{.kind = TailStep::Kind::unary, .unary = {UnaryFunction::leakyRelu, *number("alpha")}};
        if (name == "rsqrt" && number("epsilon")) return TailStep{.kind = TailStep::Kind::unary, .unary = {UnaryFunction::rsqrt, *number("epsilon")}};
        if (name == "clip" && number("alpha") && number("beta")) {
            return TailStep{.kind = TailStep::Kind::unary, .unary = {UnaryFunction::clip, *number("alpha"), *number("beta")}};
        }
        return std::nullopt;
    }

    // How a binary op's other operand meets a value of these dims, when a tail can read it.
    std::optional<TailStep> binaryOperand(int other, const Dims& dims) const {
        const auto& t = type(other);
        if (!isFloatTensor(t) || t.dataType == MilDataType::boolean) return std::nullopt;
        // Tested before the shapes, so that one element counts as a scalar whatever its rank.
        if (t.dims.count() == std::optional<std::size_t>(1)) return TailStep{.kind = TailStep::Kind::binary, .operand = TailStep::Operand::scalar};
        if (t.dims == dims) return TailStep{.kind = TailStep::Kind::binary, .operand = TailStep::Operand::full};
        if (t.dims.rank > dims.rank) return std::nullopt;
        int axis = -1;
        for (int d = 0; d < t.dims.rank; ++d) {
            const std::int64_t size = t.dims[d];
            // Shapes line up from the right, as in broadcasting. For a value of {1, 64, 128} and
            // an operand of {64, 1}, d = 0 falls on axis 1, the 64s match, and the size 1 after it
            // is skipped.
            const int along = d + dims.rank - t.dims.rank;
            if (size == 1) continue;
            // Only one axis may differ from 1: an operand of {64, 128} against that same value
            // meets a second one and is refused, as is an unknown size.
            if (axis >= 0 || size < 0 || dims[along] != size) return std::nullopt;
            axis = along;
        }
        if (axis < 0) return std::nullopt;
        return TailStep{.kind = TailStep::Kind::binary, .operand = TailStep::Operand::axis, .axis = axis};
    }

    // other is set before the operand's shape has been judged, so it means something only when a
    // step comes back.
    std::optional<TailStep> binaryStep(const GraphNode& node, int value, int& other) const {
        static const std::map<std::string, BinaryFunction, std::less<>> functions = {
            {"add", BinaryFunction::add}, {"sub", BinaryFunction::sub},         {"mul", BinaryFunction::mul},
            {"real_div", BinaryFunction::div}, {"maximum", BinaryFunction::maximum}, {"minimum", BinaryFunction::minimum}};
        auto found = functions.find(node.op->name);
        if (found == functions.end()) return std::nullopt;
        const int x = param(node, "x"), y = param(node, "y");
        // True when both operands are the value or neither is. A step has one other operand, so
        // value * value does not fit.
        if (x < 0 || y < 0 || (x == value) == (y == value)) return std::nullopt;
        other = x == value ? y : x;
        auto step = binaryOperand(other, type(value).dims);
        if (!step) return std::nullopt;
        step->binary = found->second;
        // Remembers that the value was the right-hand operand, which matters for sub and real_div:
        // c - value is not value - c.
        step->reversed = y == value;
        return step;
    }

    // batch_norm of the value, its statistics constant: one scale and shift per channel,
    // computed as its kernel computes them, made the step's two operands.
    std::optional<TailStep> batchNormStep(const GraphNode& node, int value, std::vector<int>& read) {
        if (node.op->name != "batch_norm" || param(node, "x") != value) return std::nullopt;
        const Dims& dims = type(value).dims;
        if (dims.rank < 2 || dims[1] < 0) return std::nullopt;
        const auto channels = static_cast<std::size_t>(dims[1]);
        // A statistic's values; null for gamma or beta left out, none when it cannot be read.
        const auto floats = [&](const char* name, bool optional) -> std::optional<const float*> {
            const int id = param(node, name);
            if (id < 0 && optional) return nullptr;
            const auto* data = constant(id);
            // Each statistic needs exactly one number per channel, since the kernel below is told
            // to read that many.
            if (!data || storageOf(data->type()) != Storage::f32 || data->count() != channels) return std::nullopt;
            return static_cast<const float*>(data->data());
        };
        const auto mean = floats("mean", false), variance = floats("variance", false), gamma = floats("gamma", true), beta = floats("beta", true);
        const auto epsilon = scalarOf(constant(param(node, "epsilon")));
        // These test whether the statistic could be read, not whether the pointer is null: a gamma
        // or beta left out is a null pointer inside a filled optional and passes.
        if (!mean || !variance || !gamma || !beta || !epsilon) return std::nullopt;
        auto scale = ConstantData::make(MilDataType::fp32, {dims[1]}), shift = ConstantData::make(MilDataType::fp32, {dims[1]});
        batchNormScaleShift(channels, *mean, *variance, *gamma, *beta, *epsilon, static_cast<float*>(scale->mutableData()),
                            static_cast<float*>(shift->mutableData()));
        // Scale first, then shift, as two operands in a row. The constants are added to the graph
        // only here, once nothing can fail any more.
        read = {addConstant(std::move(scale), node.name + "_scale"), addConstant(std::move(shift), node.name + "_shift")};
        return TailStep{.kind = TailStep::Kind::affine, .operand = TailStep::Operand::axis, .axis = 1};
    }

    // Moves the elementwise op that alone reads node k's output into node k's tail; the
    // node takes the op's place (its other operand may be computed after node k).
    void tail(GraphBlock& block, std::size_t k) {
        // Chains build up because the fused node lands on a later position that the pass still has
        // to visit. With linear, add and relu at 0, 1 and 2, the linear moves to 1 with the add as
        // its tail, then to 2 with both steps, and positions 0 and 1 are dropped.
        GraphNode& node = block.nodes[k];
        const OpDefinition& base = withoutTail(*node.op);
        if (!base.takesTail || node.outputs.size() != 1 || !node.blocks.empty()) return;
        const int value = node.outputs[0];
        if (!isFloatTensor(type(value)) || type(value).dataType == MilDataType::boolean || uses(value) != 1) return;
        auto found = consumers_.find(value);
        // No entry means that no node of this block reads the value directly, for example when its
        // one use is elsewhere.
        if (found == consumers_.end() || found->second <= k || removed_[found->second]) return;
        const std::size_t e = found->second;
        GraphNode& next = block.nodes[e];
        // A reader that already has a tail is refused. In an add of two convs, the first conv
        // moves into the add's place, and the second then finds a node with a tail there and stays
        // separate. The equal shape rules out ops that broadcast the value.
        if (next.outputs.size() != 1 || !next.blocks.empty() || next.tail || type(next.outputs[0]).dims != type(value).dims ||
            !isFloatTensor(type(next.outputs[0]))) {
            return;
        }
        int other = -1;
        std::vector<int> read;  // the step's operands
        // Unary ops must read the value as x: if it came in as some other parameter, the step
        // would mean something else.
        std::optional<TailStep> step = param(next, "x") == value ? unaryStep(next) : std::nullopt;
        if (!step && (step = binaryStep(next, value, other))) read = {other};
        if (!step) step = batchNormStep(next, value, read);
        if (!step) return;

        // The old tail is copied and the copy extended, so anything else holding the old one sees
        // no change.
        auto extended = std::make_shared<ElementwiseTail>(node.tail ? *node.tail : ElementwiseTail{});
        std::vector<int> operands;
        // A node with a tail keeps the operands of all its steps in its last param, even when
        // there are none. This relies on no param being added after it.
        if (node.tail) operands = node.params.back().values;
        // Where this step's operands begin in the shared list. An add, a relu and a batch_norm in
        // turn start at 0, 1 and 1, and the list ends with three values.
        step->operandIndex = operands.size();
        operands.insert(operands.end(), read.begin(), read.end());
        step->op = next.op->name;
        extended->steps.push_back(*step);
        bool readsTensors = false;
        for (int id : operands) readsTensors = readsTensors || !constant(id);

        // The uses are released after the move but before the param list changes, so what is taken
        // back is exactly what was counted, old tail operands included.
        GraphNode fused = std::move(node);
        retire(fused);
        // The old operand list goes because the full one, old and new together, is appended below.
        // Keeping both would count the earlier operands twice.
        if (fused.tail) fused.params.pop_back();
        fused.op = &withTail(base, readsTensors);
        fused.params.push_back({.values = operands, .present = !operands.empty()});
        fused.outputs = next.outputs;
        fused.tail = std::move(extended);
        // Releases the read of the value between the two nodes, which no longer exists, and of the
        // other operand, which enlist counts again as part of the fused node.
        retire(next);
        enlist(fused);
        removed_[k] = true;
        producers_[fused.outputs[0]] = e;
        next = std::move(fused);
        ++counts_.tailSteps;
    }

    std::map<int, std::size_t> producers_, consumers_;  // of the block being fused: the node computing, and the last reading, a value
    // One flag per node of the block in the current pass, reset by eachNode.
    std::vector<bool> removed_;
    FusionCounts counts_;
};

}  // namespace

// The Fusion object lasts for this call only; the graph keeps the rewritten nodes and the caller
// gets the totals over all blocks.
FusionCounts fuseElementwise(MilGraph& graph) { return Fusion(graph).run(); }

}  // namespace platform::mil
