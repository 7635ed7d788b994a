/*
 * Turns a graph and concrete input shapes into a plan: the steps to run, the values already
 * computed, and an offset for each remaining tensor. The build first walks the nodes in order,
 * inferring types and either computing a node at once or keeping it as a step. A second walk, over
 * the steps alone, works out lifetimes and which values share storage, and a last pass packs the
 * buffers into one arena. Lifetimes are step indexes, so folding has to be finished first. Nested
 * blocks are wrapped as graphs of their own and go through the same build.
 */
#include "platform/ml/mil/mil-plan.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/model-error.hpp"

namespace platform::mil {
namespace {

// Values computed from shapes alone (a shape's sizes gathered, concatenated, multiplied) are
// small; anything larger runs with each prediction.
constexpr std::size_t foldLimit = 4096;

// Buffer sizes become multiples of 64 (1 gives 64, 64 stays 64, 65 gives 128), and since offsets
// are 0 or the end of another buffer, they are multiples of 64 too.
std::size_t roundUp(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

// Counts each entry into the build, so plans of blocks, plans that end as dynamic and builds that
// throw are included.
std::atomic<std::size_t> plansBuilt{0};

// Reports that the program contradicts itself or an op's rules, at the node's position in the
// text. It does not return, so callers need no code after it.
[[noreturn]] void damaged(const std::string& subject, const GraphNode& node, const std::string& message) {
    throw ModelError(ModelError::Case::damagedBundle, subject,
                     fmt::format("model.mil:{}:{}: op {} ({}): {}", node.position.line, node.position.column, node.name, node.op->name, message));
}

// Storage of one root value and of all that aliases it. Both ends of the lifetime are inclusive,
// and last equals the number of steps, one past the final one, for what the function returns.
struct Buffer {
    int root;
    std::size_t bytes;
    std::size_t first, last;  // steps
    std::size_t offset = 0;
};

}  // namespace

// Reserves bytes if they still fit and returns false, with the count unchanged, if they do not.
// Relaxed order is enough because the counter publishes no other data.
bool MemoryBudget::take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        // Written as a subtraction so that used + bytes cannot wrap; the first test keeps limit_ -
        // bytes from going below zero. With a limit of 100 and 70 used, 40 fails because 70 > 60.
        // A failed exchange reloads used, so the test runs again on the current value.
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

std::string opAtLine(const GraphNode& node) { return fmt::format("op {} ({}) at line {}", node.name, node.op->name, node.position.line); }

std::size_t milPlansBuilt() { return plansBuilt.load(); }

// The plan keeps raw pointers to nodes and constants of the graph, so the graph must outlive it.
// Faults of the program throw ModelError, a lack of memory PredictionError. When the result is
// dynamic the build stopped early: steps is incomplete, offsets are still none and threads was not
// set, so check that flag before using them.
MilPlan MilPlan::build(const MilGraph& graph, const std::vector<Dims>& inputs, std::size_t memoryLimit, const std::string& subject, bool inputsInArena) {
    plansBuilt.fetch_add(1);
    MilPlan plan;
    const std::size_t count = graph.values.size();
    plan.types.resize(count);
    plan.known.assign(count, nullptr);
    plan.offsets.assign(count, none);
    plan.aliasOf.assign(count, -1);
    plan.viewBytes.assign(count, 0);
    for (std::size_t id = 0; id < count; ++id) {
        plan.types[id] = graph.values[id].type;
        plan.known[id] = graph.values[id].constant.get();
    }
    // The caller's shapes replace the declared ones, matched by position. Inputs beyond the end of
    // the list, and those that are not tensors, keep the declared type.
    for (std::size_t k = 0; k < graph.inputs.size() && k < inputs.size(); ++k) {
        auto& type = plan.types[static_cast<std::size_t>(graph.inputs[k])];
        if (type.kind == ValueType::Kind::tensor) type.dims = inputs[k];
    }

    SymbolSource symbols;
    // Indexed by value id, and used only to hand operands and results to ops that are run during
    // the build.
    std::vector<Tensor> tensors(count);
    for (const auto& node : graph.body.nodes) {
        // Control flow and lists run node by node: their shapes are known only as they run.
        bool runsAlone = !node.blocks.empty();
        for (int id : node.outputs) runsAlone = runsAlone || graph.values[static_cast<std::size_t>(id)].type.kind == ValueType::Kind::list;
        if (runsAlone) {
            plan.dynamic = true;
            return plan;
        }
        std::vector<ValueType> inferred;
        try {
            // Inference reads the types and known values left by earlier nodes, so the nodes must
            // come in an order where definitions precede uses.
            InferContext context(node, plan.types.data(), plan.known.data(), graph.revision, symbols);
            inferred = node.op->infer(context);
        } catch (const OpError& error) {
            damaged(subject, node, error.what());
        } catch (const OpUnsupported& error) {
            throw ModelError(ModelError::Case::unsupportedBundle, subject,
                             fmt::format("model.mil:{}:{}: op {} ({}): {}", node.position.line, node.position.column, node.name, node.op->name, error.what()));
        }
        for (std::size_t k = 0; k < node.outputs.size(); ++k) {
            const auto id = static_cast<std::size_t>(node.outputs[k]);
            const auto& printed = graph.values[id].type;
            auto& type = inferred.at(k);
            for (int d = 0; d < type.dims.rank && d < printed.dims.rank; ++d) {
                // A negative size means unknown and matches anything. A printed [1, -1, 8] accepts
                // an inferred [1, 5, 8] but rejects [1, 5, 4].
                if (printed.dims[d] >= 0 && type.dims[d] >= 0 && printed.dims[d] != type.dims[d]) {
                    damaged(subject, node, fmt::format("for these inputs the output {} is {}, the program prints {}", graph.values[id].name,
                                                       valueTypeText(type), valueTypeText(printed)));
                }
                // The printed size fills in what inference left open, which can spare the plan
                // from becoming dynamic just below.
                if (type.dims[d] < 0 && printed.dims[d] >= 0) type.dims[d] = printed.dims[d];
            }
            if (type.kind == ValueType::Kind::tensor && !type.dims.known()) plan.dynamic = true;
            plan.types[id] = type;
        }
        // Tested once all outputs have their types, so a dynamic plan still holds the types of the
        // node that stopped it.
        if (plan.dynamic) return plan;

        // A view of a known value is known too, without a copy.
        if (!node.op->viewOf.empty() && node.outputs.size() == 1) {
            const int source = node.params[static_cast<std::size_t>(node.op->parameterIndex(node.op->viewOf))].values.at(0);
            if (const auto* data = plan.known[static_cast<std::size_t>(source)]) {
                const auto& type = plan.types[static_cast<std::size_t>(node.outputs[0])];
                // The view keeps its source alive, whether the graph's constant or one folded here.
                std::shared_ptr<const void> owner = graph.values[static_cast<std::size_t>(source)].constant;
                // A value folded here has no constant in the graph, so its owner is found by
                // comparing addresses. Without an owner the view could outlive the bytes it
                // borrows.
                for (const auto& folded : plan.folded) {
                    if (folded.get() == data) owner = folded;
                }
                auto view = ConstantData::borrowing(type.dataType, type.dims, data->data(), std::move(owner));
                plan.known[static_cast<std::size_t>(node.outputs[0])] = view.get();
                plan.folded.push_back(std::move(view));
                // The output is now known, so the node becomes no step and later nodes can fold on
                // it.
                continue;
            }
        }
        // Parts of a known value that are runs of its storage are known too.
        if (const auto parts = partOffsets(node, plan.types.data(), plan.known.data(), graph.revision); !parts.empty()) {
            const int source = node.params[static_cast<std::size_t>(node.op->parameterIndex(node.op->partsOf))].values.at(0);
            // The offsets in parts are added to the value's plain bytes, so a value with a packed
            // weight is left out and goes on to the folding test.
            if (const auto* data = plan.known[static_cast<std::size_t>(source)]; data && data->packedWeight() == nullptr) {
                std::shared_ptr<const void> owner = graph.values[static_cast<std::size_t>(source)].constant;
                for (const auto& folded : plan.folded) {
                    if (folded.get() == data) owner = folded;
                }
                for (std::size_t k = 0; k < node.outputs.size(); ++k) {
                    const auto& type = plan.types[static_cast<std::size_t>(node.outputs[k])];
                    auto part = ConstantData::borrowing(type.dataType, type.dims, static_cast<const std::byte*>(data->data()) + parts[k], owner);
                    plan.known[static_cast<std::size_t>(node.outputs[k])] = part.get();
                    plan.folded.push_back(std::move(part));
                }
                continue;
            }
        }
        bool foldable = !node.op->hasEffects && node.blocks.empty();
        // An operand read only for its shape does not have to be known: its type already says all
        // the op needs. This lets sizes taken from a runtime tensor fold.
        const int shapeOnly = node.op->shapeOf.empty() ? -1 : node.op->parameterIndex(node.op->shapeOf);
        for (std::size_t k = 0; k < node.params.size(); ++k) {
            if (static_cast<int>(k) == shapeOnly) continue;
            for (int id : node.params[k].values) foldable = foldable && plan.known[static_cast<std::size_t>(id)];
        }
        for (int id : node.outputs) {
            const auto& type = plan.types[static_cast<std::size_t>(id)];
            // A count that cannot be computed is treated as foldLimit + 1 and so refused. 4096
            // elements still fold, 4097 become a step.
            foldable = foldable && type.kind == ValueType::Kind::tensor && storageOf(type.dataType) != Storage::text &&
                       type.dims.count().value_or(foldLimit + 1) <= foldLimit;
        }
        if (!foldable) {
            plan.steps.push_back(&node);
            std::shared_ptr<const void> prepared;
            if (node.op->prepare) {
                try {
                    prepared = node.op->prepare(NodeView(node, plan.types.data(), plan.known.data(), graph.revision));
                } catch (const OpError& error) {
                    damaged(subject, node, error.what());
                }
            }
            // Pushed even when null, so that prepared[i] belongs to steps[i].
            plan.prepared.push_back(std::move(prepared));
            continue;
        }
        for (const auto& binding : node.params) {
            for (int id : binding.values) {
                const auto* data = plan.known[static_cast<std::size_t>(id)];
                const auto& type = plan.types[static_cast<std::size_t>(id)];
                // Only the operand read for its shape can lack data here, since the others had to
                // be known to get this far. It is passed with its dims and a null pointer.
                tensors[static_cast<std::size_t>(id)] = data ? data->view() : Tensor{type.dataType, type.dims, nullptr};
            }
        }
        std::vector<std::shared_ptr<ConstantData>> outputs;
        for (int id : node.outputs) {
            const auto& type = plan.types[static_cast<std::size_t>(id)];
            outputs.push_back(ConstantData::make(type.dataType, type.dims));
            tensors[static_cast<std::size_t>(id)] = outputs.back()->tensor();
            // The op writes its result through this pointer, so it must be set before the run.
            tensors[static_cast<std::size_t>(id)].data = outputs.back()->mutableData();
        }
        Scratch scratch;
        try {
            RunContext context(node, plan.types.data(), plan.known.data(), graph.revision, tensors.data(), MilThreadPool::shared(), scratch);
            node.op->run(context);
        } catch (const OpError& error) {
            damaged(subject, node, error.what());
        }
        for (std::size_t k = 0; k < node.outputs.size(); ++k) {
            // known holds a bare pointer while folded owns the data, so the pointer has to be read
            // before the move empties outputs[k].
            plan.known[static_cast<std::size_t>(node.outputs[k])] = outputs[k].get();
            plan.folded.push_back(std::move(outputs[k]));
        }
    }

    // Lifetimes, in steps: inputs from the start, the function's outputs to the end.
    const std::size_t end = plan.steps.size();
    // Stays null for values that no step makes, such as the graph's inputs. The error text and the
    // gather test below both rely on that.
    std::vector<const GraphNode*> producer(count, nullptr);
    for (const GraphNode* step : plan.steps) {
        for (int id : step->outputs) producer[static_cast<std::size_t>(id)] = step;
    }
    // Where a value that does not fit comes from, for the error.
    auto origin = [&](int id) {
        const auto* node = producer[static_cast<std::size_t>(id)];
        return node ? opAtLine(*node) : fmt::format("the input {}", graph.values[static_cast<std::size_t>(id)].name);
    };
    // A first of none marks a value that no step defines and that is no runtime input; it gets no
    // storage later.
    std::vector<std::size_t> first(count, none), last(count, 0);
    // Follows the alias links to the value that owns the storage. A value with aliasOf of -1 is
    // its own root.
    auto root = [&](int id) {
        while (plan.aliasOf[static_cast<std::size_t>(id)] >= 0) id = plan.aliasOf[static_cast<std::size_t>(id)];
        return id;
    };
    // True for tensors whose contents are not known yet; only these take part in sharing and
    // placement.
    auto runtime = [&](int id) {
        const auto& type = plan.types[static_cast<std::size_t>(id)];
        return !plan.known[static_cast<std::size_t>(id)] && type.kind == ValueType::Kind::tensor;
    };
    for (int id : graph.inputs) {
        if (runtime(id)) first[static_cast<std::size_t>(id)] = 0;
    }
    std::vector<std::size_t> lastUse(count, 0);
    for (std::size_t s = 0; s < end; ++s) {
        // Steps are visited in ascending order, so the last write leaves the latest reader.
        for (const auto& binding : plan.steps[s]->params) {
            for (int id : binding.values) lastUse[static_cast<std::size_t>(id)] = s;
        }
    }
    // Must come after the loop: end is greater than any step index, so a returned value is not
    // reused by a later step.
    for (int id : graph.body.outputs) lastUse[static_cast<std::size_t>(id)] = end;
    // Grows as views are attached. At step s it covers the views made so far; a view made later
    // must read its source later, which lastUse of that source already shows.
    std::vector<std::size_t> rootLast = lastUse;  // of a root and every view of it
    std::vector<bool> shared(count, false);  // some value shares its storage
    for (std::size_t s = 0; s < end; ++s) {
        const GraphNode& node = *plan.steps[s];
        for (int id : node.outputs) first[static_cast<std::size_t>(id)] = s;
        if (node.outputs.empty() || !runtime(node.outputs[0])) continue;
        // Items that are runs of the output's storage are written there by the steps that
        // make them, when nothing else holds on to them: made for this alone, read last here,
        // sharing no storage, and named once.
        if (const auto parts = gatheredOffsets(node, plan.types.data(), plan.known.data()); !parts.empty()) {
            const auto& items = node.params[static_cast<std::size_t>(node.op->parameterIndex(node.op->gathers))].values;
            const auto output = static_cast<std::size_t>(node.outputs[0]);
            for (std::size_t k = 0; k < items.size(); ++k) {
                const auto id = static_cast<std::size_t>(items[k]);
                // No producer means the caller supplied the value. Values sharing storage with id
                // have offsets counted from it as root, so giving id a new root would misplace
                // them. An item listed twice would need to sit at two places at once. An item that
                // fails keeps a buffer of its own.
                if (!runtime(items[k]) || !producer[id] || lastUse[id] != s || plan.aliasOf[id] >= 0 || shared[id] ||
                    std::count(items.begin(), items.end(), items[k]) != 1) {
                    continue;
                }
                // This reaches back in time: the step that made the item, earlier than s, will
                // write into the output's storage. The buffer's start is moved back to match when
                // lifetimes are merged below.
                plan.aliasOf[id] = static_cast<int>(output);
                plan.viewBytes[id] = parts[k];
                shared[output] = true;
            }
            continue;
        }
        // Parts that are runs of a value's storage share it.
        if (const auto parts = partOffsets(node, plan.types.data(), plan.known.data(), graph.revision); !parts.empty()) {
            const int source = node.params[static_cast<std::size_t>(node.op->parameterIndex(node.op->partsOf))].values.at(0);
            if (runtime(source)) {
                const int base = root(source);
                for (std::size_t k = 0; k < node.outputs.size(); ++k) {
                    const auto id = static_cast<std::size_t>(node.outputs[k]);
                    plan.aliasOf[id] = base;
                    shared[static_cast<std::size_t>(base)] = shared[static_cast<std::size_t>(source)] = true;
                    // Offsets count from the root, not from the direct source, so they add up: a
                    // part 64 bytes into a source that lies 128 bytes into its root gets 192.
                    plan.viewBytes[id] = plan.viewBytes[static_cast<std::size_t>(source)] + parts[k];
                    rootLast[static_cast<std::size_t>(base)] = std::max(rootLast[static_cast<std::size_t>(base)], lastUse[id]);
                }
                continue;
            }
        }
        const int output = node.outputs[0];
        // A view shares its source's storage: the source then lives as long as the view.
        if (!node.op->viewOf.empty()) {
            const int source = node.params[static_cast<std::size_t>(node.op->parameterIndex(node.op->viewOf))].values.at(0);
            if (runtime(source)) {
                const int base = root(source);
                plan.aliasOf[static_cast<std::size_t>(output)] = base;
                shared[static_cast<std::size_t>(base)] = shared[static_cast<std::size_t>(source)] = true;
                plan.viewBytes[static_cast<std::size_t>(output)] = plan.viewBytes[static_cast<std::size_t>(source)];
                rootLast[static_cast<std::size_t>(base)] = std::max(rootLast[static_cast<std::size_t>(base)], lastUse[static_cast<std::size_t>(output)]);
            }
            continue;
        }
        if (!node.op->inPlace) continue;
        const std::size_t bytes = tensorBytes(plan.types[static_cast<std::size_t>(output)]).value_or(0);
        // Operands are tried in order and the first one that qualifies gives its storage to the
        // output. Bindings with several values are passed over.
        for (const auto& binding : node.params) {
            if (binding.values.size() != 1) continue;
            const int source = binding.values[0];
            // A part that starts inside another value's storage is never written over.
            if (!runtime(source) || plan.viewBytes[static_cast<std::size_t>(source)] != 0) continue;
            const int base = root(source);
            if (graph.value(base).origin == GraphValue::Origin::input) continue;  // never write into the caller's arrays
            // The source, and every view of it, must die here.
            const bool dies = rootLast[static_cast<std::size_t>(base)] <= s;
            const auto& type = plan.types[static_cast<std::size_t>(source)];
            const std::size_t sourceBytes = tensorBytes(type).value_or(0);
            // The output takes over the storage as it is, so both the byte size and the kind of
            // storage have to agree.
            if (!dies || sourceBytes != bytes || storageOf(type.dataType) != storageOf(plan.types[static_cast<std::size_t>(output)].dataType)) continue;
            plan.aliasOf[static_cast<std::size_t>(output)] = base;
            shared[static_cast<std::size_t>(base)] = shared[static_cast<std::size_t>(source)] = true;
            rootLast[static_cast<std::size_t>(base)] = std::max(rootLast[static_cast<std::size_t>(base)], lastUse[static_cast<std::size_t>(output)]);
            break;
        }
    }

    // One buffer per root, alive from its first definition to the last use of it or its views.
    std::vector<bool> outside(count, false);  // storage the caller binds
    if (!inputsInArena) {
        for (int id : graph.inputs) outside[static_cast<std::size_t>(id)] = true;
    }
    // Keyed by root id, which gives the later sort a fixed starting order.
    std::map<int, Buffer> buffers;
    for (std::size_t id = 0; id < count; ++id) {
        if (!runtime(static_cast<int>(id)) || first[id] == none) continue;
        const int base = root(static_cast<int>(id));
        if (outside[static_cast<std::size_t>(base)]) continue;
        const auto& type = plan.types[static_cast<std::size_t>(base)];
        // Empty when the size does not fit the integer type, which is reported like a value that
        // is too large. The check uses the exact size, before rounding.
        const auto needed = tensorBytes(type);
        const bool overflows = !needed;
        const std::size_t bytes = needed.value_or(0);
        if (overflows || bytes > memoryLimit) {
            throw PredictionError(fmt::format("{}: the value {} of shape {} would need {} bytes, more memory than a prediction may use (the {} "
                                              "bytes the model's memory budget leaves it)",
                                              origin(base), graph.values[static_cast<std::size_t>(base)].name, dimsText(type.dims),
                                              overflows ? std::string("more than 2^64") : std::to_string(bytes), memoryLimit));
        }
        auto [entry, added] = buffers.try_emplace(base, Buffer{base, roundUp(bytes), first[static_cast<std::size_t>(base)], 0});
        // Merges the lifetimes of all values on one root. If a gathered output is made at step 5
        // and read at 8, and its item was made at step 2, the buffer lives from 2 to 8.
        entry->second.first = std::min(entry->second.first, first[id]);
        // A value nobody reads has a lastUse of 0, so its own defining step is included: it is
        // still written there and needs the room.
        entry->second.last = std::max({entry->second.last, lastUse[id], first[id]});
    }
    std::vector<Buffer*> order;
    for (auto& [id, buffer] : buffers) order.push_back(&buffer);
    // Larger buffers go first, so smaller ones can fill the gaps between them. The stable sort
    // keeps equal sizes in id order, so the same graph and shapes give the same offsets.
    std::stable_sort(order.begin(), order.end(), [](const Buffer* a, const Buffer* b) { return a->bytes > b->bytes; });
    std::vector<const Buffer*> placed;
    for (Buffer* buffer : order) {
        // The lowest offset that no buffer alive at the same time covers.
        std::vector<std::pair<std::size_t, std::size_t>> taken;
        for (const Buffer* other : placed) {
            // Lifetimes that merely touch count as overlapping: a buffer ending at step 3 and one
            // starting at 3 are read and written by the same step.
            if (other->first <= buffer->last && buffer->first <= other->last) taken.emplace_back(other->offset, other->offset + other->bytes);
        }
        std::sort(taken.begin(), taken.end());
        std::size_t offset = 0;
        for (const auto& [begin, finish] : taken) {
            // With [0, 128) and [256, 384) taken, 128 bytes fit at 128, while 192 bytes move on to
            // 384.
            if (offset + buffer->bytes <= begin) break;
            // Taken ranges can overlap one another when their owners live at different times.
            // After [0, 256), a range [64, 128) must not pull the offset back to 128.
            offset = std::max(offset, finish);
        }
        buffer->offset = offset;
        std::size_t top = 0;
        // Tests the end of the buffer, not just its size: values that fit one by one can exceed
        // the limit together.
        if (__builtin_add_overflow(offset, buffer->bytes, &top) || top > memoryLimit) {
            throw PredictionError(fmt::format("{}: the value {} would need {} bytes more, {} in all, more memory than a prediction may use (the {} "
                                              "bytes the model's memory budget leaves it)",
                                              origin(buffer->root), graph.values[static_cast<std::size_t>(buffer->root)].name, buffer->bytes, top,
                                              memoryLimit));
        }
        plan.arenaBytes = std::max(plan.arenaBytes, top);
        placed.push_back(buffer);
    }
    for (std::size_t id = 0; id < count; ++id) {
        if (!runtime(static_cast<int>(id)) || first[id] == none) continue;
        // A view of what the caller binds is placed from its root's storage as the run binds it.
        const int base = root(static_cast<int>(id));
        // For storage the caller binds, the offset counts from the start of that storage,
        // otherwise from the start of the arena: a buffer at 256 with a view offset of 64 gives
        // 320. The lookup finds its entry because the loop that filled buffers skipped the same
        // values.
        plan.offsets[id] = (outside[static_cast<std::size_t>(base)] ? 0 : buffers.at(base).offset) + plan.viewBytes[id];
    }
    plan.threads = std::make_shared<StepThreads>(plan.steps.size());
    plan.threads->setHandOffCost(MilThreadPool::shared().handOffCost());
    return plan;
}

// Lists the values a block reads from outside itself, nested blocks included, in order of first
// read and without duplicates. Constants are left out, as the graph already holds their data.
std::vector<int> MilBlockPlan::captured(const MilGraph& graph, const GraphBlock& block) {
    std::set<int> defined(block.parameters.begin(), block.parameters.end());
    std::vector<int> read;
    const auto note = [&](int id) {
        if (!graph.value(id).constant && !defined.contains(id) && std::find(read.begin(), read.end(), id) == read.end()) read.push_back(id);
    };
    std::function<void(const GraphBlock&)> visit = [&](const GraphBlock& scope) {
        defined.insert(scope.parameters.begin(), scope.parameters.end());
        for (const auto& node : scope.nodes) {
            for (const auto& binding : node.params) {
                for (int id : binding.values) note(id);
            }
            for (const auto& nested : node.blocks) visit(nested);
            // Added only after the operands and nested blocks were visited, so a name counts as
            // defined just for what follows the node.
            defined.insert(node.outputs.begin(), node.outputs.end());
        }
        // A block may return an outer value that none of its nodes reads, so its outputs are
        // checked as well.
        for (int id : scope.outputs) note(id);
    };
    visit(block);
    return read;
}

// The shapes in inputs must list the block's parameters first and then the captured values. With
// two parameters and one captured value, inputs[2] is the shape of the captured one.
std::shared_ptr<const MilBlockPlan> MilBlockPlan::build(const MilGraph& graph, const GraphBlock& block, const std::vector<int>& captured,
                                                        const std::vector<Dims>& inputs, std::size_t memoryLimit, const std::string& subject) {
    auto planned = std::make_shared<MilBlockPlan>();
    MilGraph& scope = planned->graph;
    scope.name = graph.name;
    scope.revision = graph.revision;
    // The whole table is copied so that ids keep their meaning and the change of origin below does
    // not touch the caller's graph.
    scope.values = graph.values;
    // The plan's steps point at the nodes of this copy, inside the object returned, so the graph
    // and its plan have to stay together; a copy of the object would still point into the first
    // one.
    scope.body = block;
    scope.inputs = block.parameters;
    scope.inputs.insert(scope.inputs.end(), captured.begin(), captured.end());
    // The block's inputs belong to its caller: an op that may overwrite an input never gets one.
    for (int id : scope.inputs) scope.values[static_cast<std::size_t>(id)].origin = GraphValue::Origin::input;
    // Passing false leaves the block's inputs out of the arena: the caller binds their storage,
    // and views of them get offsets relative to it.
    planned->plan = MilPlan::build(scope, inputs, memoryLimit, subject, false);
    return planned;
}

}  // namespace platform::mil
