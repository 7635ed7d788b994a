#include "platform/ml/mil/loop-foresight.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/mil-plan.hpp"

namespace platform::mil {
namespace {

// The most bytes of a value the condition is computed from that the foresight computes:
// counters, flags and shapes fit; a condition on what a model computes is left to the run.
constexpr std::size_t computedBytes = 4096;
// Nodes followed at most: a long loop is left to its run, which counts as it allocates.
constexpr std::size_t stepLimit = 100000;

// The loop's course depends on what the foresight does not compute.
struct GiveUp {};

// A loop variable between iterations.
struct Slot {
    ValueType type;
    Tensor tensor;  // data null when only its shape is followed
    const ConstantData* known = nullptr;
    std::shared_ptr<const ConstantData> keep;
    bool shaped = false;
};

class Foresight {
public:
    Foresight(const LoopForesightInputs& inputs, const GraphNode& loop) : in_(inputs), loop_(loop) {
        const std::size_t count = inputs.graph.values.size();
        types_.assign(inputs.types, inputs.types + count);
        known_.assign(inputs.known, inputs.known + count);
        tensors_.assign(inputs.tensors, inputs.tensors + count);
        shaped_.assign(count, false);
        made_.assign(count, false);
        held_.resize(count);
        for (const auto& block : loop.blocks) forget(block);
        markNeeded();
    }

    void follow(const std::vector<Tensor>& variables, std::size_t done) {
        const GraphBlock& condition = loop_.blocks.at(0);
        const GraphBlock& body = loop_.blocks.at(1);
        std::vector<Slot> slots;
        for (std::size_t k = 0; k < variables.size(); ++k) {
            const ValueType& declared = in_.graph.value(body.parameters.at(k)).type;
            if (declared.kind != ValueType::Kind::tensor) throw GiveUp{};
            auto keep = ConstantData::borrowing(variables[k].type, variables[k].dims, variables[k].data, nullptr);
            slots.push_back({ValueType::tensor(declared.dataType, variables[k].dims), variables[k], keep.get(), keep, false});
        }
        // Small values are computed on this thread: the pool's hand-off would cost more.
        MilThreadPool::KeepLoopsHere here;
        for (std::size_t iteration = done + 1; iteration <= in_.iterationLimit; ++iteration) {
            bind(condition, slots);
            runBlock(condition, iteration);
            const auto flag = static_cast<std::size_t>(condition.outputs.at(0));
            if (shaped_[flag] || !tensors_[flag].data) throw GiveUp{};
            if (tensors_[flag].u8()[0] == 0) {
                ending(slots, iteration - 1, iteration > done + 1);
                return;
            }
            bind(body, slots);
            // From its second iteration a body's parameters are copies (what the last one
            // gave lies where this one computes), held while it runs.
            copies_ = 0;
            if (iteration > 1) {
                for (const auto& slot : slots) copies_ += tensorBytes(slot.type).value_or(0);
            }
            runBlock(body, iteration);
            lastCopies_ = copies_;
            copies_ = 0;
            std::vector<Slot> next;
            for (int id : body.outputs) next.push_back(slotOf(static_cast<std::size_t>(id)));
            slots = std::move(next);
        }
    }

private:
    // The loop's own values start undefined each time it runs.
    void forget(const GraphBlock& block) {
        const auto reset = [this](int id) {
            const auto at = static_cast<std::size_t>(id);
            types_[at] = in_.graph.values[at].type;
            known_[at] = nullptr;
            tensors_[at] = {};
        };
        for (int id : block.parameters) reset(id);
        for (const auto& node : block.nodes) {
            for (int id : node.outputs) reset(id);
            for (const auto& nested : node.blocks) forget(nested);
        }
    }

    // What the condition is computed from, through both blocks and from one iteration to
    // the next; the rest is followed on its shapes alone.
    void markNeeded() {
        const GraphBlock& condition = loop_.blocks[0];
        const GraphBlock& body = loop_.blocks[1];
        needed_.assign(in_.graph.values.size(), false);
        needed_[static_cast<std::size_t>(condition.outputs.at(0))] = true;
        for (bool grew = true; grew;) {
            grew = false;
            const auto need = [&](int id) {
                if (!needed_[static_cast<std::size_t>(id)]) needed_[static_cast<std::size_t>(id)] = grew = true;
            };
            for (const GraphBlock* block : {&body, &condition}) {
                for (auto node = block->nodes.rbegin(); node != block->nodes.rend(); ++node) {
                    if (std::none_of(node->outputs.begin(), node->outputs.end(), [&](int id) { return needed_[static_cast<std::size_t>(id)]; })) continue;
                    const int shapeOnly = node->op->shapeOf.empty() ? -1 : node->op->parameterIndex(node->op->shapeOf);
                    for (std::size_t k = 0; k < node->params.size(); ++k) {
                        if (static_cast<int>(k) == shapeOnly) continue;
                        for (int id : node->params[k].values) need(id);
                    }
                }
            }
            // A variable either block reads is what the body last gave.
            for (std::size_t k = 0; k < body.outputs.size() && k < condition.parameters.size(); ++k) {
                if (needed_[static_cast<std::size_t>(condition.parameters[k])] || needed_[static_cast<std::size_t>(body.parameters[k])]) need(body.outputs[k]);
            }
        }
    }

    // As the loop ends its outputs are copies of the variables, made while the body still
    // holds what it made of them and the copies of its parameters.
    void ending(const std::vector<Slot>& slots, std::size_t iterations, bool bodyFollowed) const {
        const GraphBlock& body = loop_.blocks[1];
        std::size_t outputs = 0, held = bodyFollowed ? lastCopies_ : 0;
        for (std::size_t k = 0; k < slots.size(); ++k) {
            outputs += tensorBytes(slots[k].type).value_or(0);
            const int id = body.outputs[k];
            const bool first = std::find(body.outputs.begin(), body.outputs.end(), id) == body.outputs.begin() + static_cast<std::ptrdiff_t>(k);
            if (bodyFollowed && first && made_[static_cast<std::size_t>(id)]) held += tensorBytes(slots[k].type).value_or(0);
        }
        if (outputs + held <= in_.bytesLeft && outputs <= in_.bytesLeft) return;
        throw PredictionError(fmt::format("{}: its outputs would need {} bytes as it ends after {} iterations, beside the {} bytes it holds then, more "
                                          "memory than a prediction may use (the {} bytes left of the model's memory budget of {})",
                                          opAtLine(loop_), outputs, iterations, held, in_.bytesLeft, in_.budgetBytes));
    }

    Slot slotOf(std::size_t id) const { return {types_[id], tensors_[id], known_[id], held_[id], shaped_[id]}; }

    void bind(const GraphBlock& block, const std::vector<Slot>& slots) {
        for (std::size_t k = 0; k < slots.size(); ++k) {
            const auto id = static_cast<std::size_t>(block.parameters.at(k));
            types_[id] = slots[k].type;
            tensors_[id] = slots[k].tensor;
            known_[id] = slots[k].known;
            held_[id] = slots[k].keep;
            shaped_[id] = slots[k].shaped;
        }
    }

    void runBlock(const GraphBlock& block, std::size_t iteration) {
        for (const auto& node : block.nodes) step(node, iteration);
    }

    void step(const GraphNode& node, std::size_t iteration) {
        if (++steps_ > stepLimit) throw GiveUp{};
        const OpDefinition& op = *node.op;
        if (!node.blocks.empty() || op.hasEffects || !op.run || op.name.ends_with("_state")) throw GiveUp{};
        std::vector<ValueType> inferred;
        try {
            InferContext context(node, types_.data(), known_.data(), in_.graph.revision, symbols_);
            inferred = op.infer(context);
        } catch (...) {
            throw GiveUp{};  // the run reports it
        }
        bool shapedInput = false;
        std::size_t largestInput = 0;
        // A kernel that reads only a parameter's shape runs without its elements.
        const int shapeOnly = op.shapeOf.empty() ? -1 : op.parameterIndex(op.shapeOf);
        for (std::size_t k = 0; k < node.params.size(); ++k) {
            for (int value : node.params[k].values) {
                const auto id = static_cast<std::size_t>(value);
                shapedInput = shapedInput || (shaped_[id] && static_cast<int>(k) != shapeOnly);
                if (types_[id].kind == ValueType::Kind::tensor) {
                    largestInput = std::max(largestInput, tensorBytes(types_[id]).value_or(0));
                }
            }
        }
        const bool computed = std::any_of(node.outputs.begin(), node.outputs.end(), [&](int id) { return needed_[static_cast<std::size_t>(id)]; });
        for (std::size_t o = 0; o < node.outputs.size(); ++o) {
            const ValueType& type = inferred.at(o);
            if (type.kind != ValueType::Kind::tensor || !type.dims.known()) throw GiveUp{};
            const auto needed = tensorBytes(type);
            const bool overflows = !needed;
            const std::size_t bytes = needed.value_or(0);
            // Larger than each input, the value cannot be a view of one: it is allocated.
            if (overflows || (bytes > largestInput && (bytes > in_.bytesLeft || copies_ > in_.bytesLeft - bytes))) {
                refuse(node, o, type, needed, iteration);
            }
            if (computed && (shapedInput || bytes > computedBytes)) throw GiveUp{};
            types_[static_cast<std::size_t>(node.outputs[o])] = type;
            made_[static_cast<std::size_t>(node.outputs[o])] = bytes > largestInput;
        }
        for (std::size_t o = 0; o < node.outputs.size(); ++o) {
            const auto id = static_cast<std::size_t>(node.outputs[o]);
            const ValueType& type = types_[id];
            if (computed) {
                auto data = ConstantData::make(type.dataType, type.dims);
                tensors_[id] = {type.dataType, type.dims, data->mutableData()};
                known_[id] = data.get();
                held_[id] = std::move(data);
            } else {
                tensors_[id] = {type.dataType, type.dims, nullptr};
                known_[id] = nullptr;
                held_[id].reset();
            }
            shaped_[id] = !computed;
        }
        if (!computed) return;
        try {
            RunContext context(node, types_.data(), known_.data(), in_.graph.revision, tensors_.data(), MilThreadPool::shared(), scratch_);
            op.run(context);
        } catch (...) {
            throw GiveUp{};  // the run reports it
        }
        scratch_.release();
    }

    [[noreturn]] void refuse(const GraphNode& node, std::size_t output, const ValueType& type, std::optional<std::size_t> bytes, std::size_t iteration) const {
        const std::string copies = copies_ ? fmt::format(", {} of them for the copies of the loop's variables", copies_) : std::string();
        throw PredictionError(fmt::format("{}: the value {} of shape {} would need {} bytes, more memory than a prediction may use (the {} bytes left of "
                                          "the model's memory budget of {}{}): {} makes it in the loop's iteration {}",
                                          opAtLine(loop_), in_.graph.value(node.outputs[output]).name, dimsText(type.dims),
                                          bytes ? std::to_string(*bytes) : std::string("more than 2^64"), in_.bytesLeft, in_.budgetBytes, copies,
                                          opAtLine(node), iteration));
    }

    const LoopForesightInputs& in_;
    const GraphNode& loop_;
    std::vector<ValueType> types_;
    std::vector<const ConstantData*> known_;
    std::vector<Tensor> tensors_;
    std::vector<bool> shaped_;  // only the shape is followed
    std::vector<bool> needed_;  // computed, by value id
    std::vector<bool> made_;    // larger than each input of its op: storage of its own
    std::vector<std::shared_ptr<const ConstantData>> held_;
    SymbolSource symbols_;
    Scratch scratch_;
    std::size_t steps_ = 0;
    std::size_t copies_ = 0;      // held beside the body's values, in bytes
    std::size_t lastCopies_ = 0;  // the same, of the last iteration followed
};

}  // namespace

void foreseeLoop(const LoopForesightInputs& inputs, const GraphNode& loop, const std::vector<Tensor>& variables, std::size_t done) {
    if (loop.blocks.size() != 2) return;
    // A loop whose variables keep their sizes holds no more in its last iteration than in its first.
    const auto& body = loop.blocks[1];
    const bool grows = std::any_of(body.parameters.begin(), body.parameters.end(), [&](int id) {
        const ValueType& type = inputs.graph.value(id).type;
        return type.kind != ValueType::Kind::tensor || !type.dims.known();
    });
    if (!grows) return;
    try {
        Foresight(inputs, loop).follow(variables, done);
    } catch (const GiveUp&) {
    }
}

}  // namespace platform::mil
