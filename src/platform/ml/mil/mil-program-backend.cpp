#include "platform/ml/mil/mil-program-backend.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/bundle-description.hpp"
#include "platform/ml/mil/bundle-layout.hpp"
#include "platform/ml/mil/loop-foresight.hpp"
#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/mil-parser.hpp"
#include "platform/ml/mil/mil-plan.hpp"
#include "platform/ml/mil/pass-guard.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace mil;

constexpr std::size_t cachedPlans = 16;
// A block reading this many elements or more runs node by node the first time it meets
// their shapes (below).
constexpr std::size_t plannedOnSecondSightFrom = std::size_t{1} << 18;

std::atomic<std::size_t> valuesGrown{0};

// The observer of this thread's predictions, set by MilValueObserverScope.
thread_local const MilValueObserverScope::Observer* currentObserver = nullptr;

// One block of memory a prediction computes in, held against the model's budget; kept for
// the next prediction.
struct Arena {
    explicit Arena(MemoryBudget& budget) : budget(budget) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        std::free(data);
        budget.give(bytes);
    }
    // A block's arena names the node whose block it runs, in errors.
    void reserve(std::size_t needed, const GraphNode* node = nullptr) {
        if (needed <= bytes) return;
        std::free(data);
        data = nullptr;
        budget.give(bytes);
        bytes = 0;
        // Other predictions of the model may hold arenas of their own.
        if (!budget.take(needed)) {
            throw PredictionError(fmt::format("{} need {} bytes, more memory than a prediction may use (the {} bytes left of the model's memory "
                                              "budget of {})",
                                              node ? opAtLine(*node) + ": the values of its block" : std::string("the prediction's values"), needed,
                                              budget.left(), budget.limit()));
        }
        void* pointer = allocateValues(needed);
        if (!pointer) {
            budget.give(needed);
            throw std::bad_alloc();
        }
        data = pointer;
        bytes = needed;
    }

    MemoryBudget& budget;
    void* data = nullptr;
    std::size_t bytes = 0;
};

// An input's elements as the program computes with them, at data.
void readInput(const MultiArray& array, const Tensor& into) {
    const std::size_t count = array.count();
    switch (into.storage()) {
        case Storage::f32: readFloats(array, {into.f32(), count}); break;
        case Storage::i32: readInt32s(array, {into.i32(), count}); break;
        case Storage::u8: {
            auto values = readFloats(array);
            for (std::size_t k = 0; k < count; ++k) into.u8()[k] = values[k] != 0;
            break;
        }
        case Storage::text: break;
    }
}

// An output's elements into the caller's array: a large one over the pool, as on the calling
// thread alone the copy would take about as long as the op of a memory-bound network that
// computed it over the pool.
void writeOutputFloats(MultiArray& array, const float* values, std::size_t count) {
    constexpr std::size_t piece = std::size_t{1} << 16;  // elements a task writes
    if (count < 2 * piece) {
        writeFloats(array, {values, count});
        return;
    }
    MilThreadPool::shared().parallelFor((count + piece - 1) / piece, 1, [&](std::size_t begin, std::size_t end) {
        const std::size_t first = begin * piece, last = std::min(count, end * piece);
        writeFloats(array, {values + first, last - first}, first);
    });
}

// A kernel's failure is the run's failure, reported the same on the planned and the dynamic path.
void runKernel(RunContext& context, const GraphNode& node) {
    try {
        node.op->run(context);
    } catch (const OpError& error) {
        context.fail(error.what());
    }
}

// A plan's values in an arena at base: what it folded where it is, the rest at their offsets.
void placeValues(const MilPlan& plan, std::byte* base, std::vector<Tensor>& tensors) {
    for (std::size_t id = 0; id < tensors.size(); ++id) {
        if (plan.known[id]) {
            tensors[id] = plan.known[id]->view();
        } else if (plan.offsets[id] != MilPlan::none) {
            tensors[id] = {plan.types[id].dataType, plan.types[id].dims, base + plan.offsets[id]};
        }
    }
}

// Views share their root's storage, wherever that now is, each from its own start in it.
void shareViews(const MilPlan& plan, std::vector<Tensor>& tensors) {
    for (std::size_t id = 0; id < tensors.size(); ++id) {
        if (const int root = plan.aliasOf[id]; root >= 0 && plan.offsets[id] != MilPlan::none) {
            tensors[id].data = static_cast<std::byte*>(tensors[static_cast<std::size_t>(root)].data) + plan.viewBytes[id];
        }
    }
}

// Runs on this thread whose steps or plan were still on trial (or a step's first): the
// graph passes' guard times only the runs that were not.
thread_local std::uint64_t trialRunsHere = 0;

// The plan's steps in order, calling after with each once it has run. A step still on
// trial is timed on the pool or on this thread alone, as its plan's StepThreads asks, from
// its second run; once all have settled, so is the whole plan.
void runSteps(const MilPlan& plan, int revision, std::vector<Tensor>& tensors, std::shared_ptr<MultiArray>* states, Scratch& scratch,
              const std::function<void(const GraphNode&)>& after = {}) {
    MilThreadPool& pool = MilThreadPool::shared();
    StepThreads* threads = pool.threadCount() > 1 ? plan.threads.get() : nullptr;
    const bool whole = threads && threads->stepsSettled();
    const auto planWay = whole ? threads->planWay() : StepThreads::Way::pool;
    const bool planTrial = whole && threads->planOnTrial();
    std::optional<MilThreadPool::KeepLoopsHere> alone;
    if (planWay == StepThreads::Way::alone) alone.emplace();
    bool trial = planTrial;
    const auto planStart = std::chrono::steady_clock::now();
    for (std::size_t s = 0; s < plan.steps.size(); ++s) {
        const GraphNode& node = *plan.steps[s];
        RunContext context(node, plan.types.data(), plan.known.data(), revision, tensors.data(), pool, scratch, states);
        context.setPrepared(plan.prepared[s].get());
        if (alone) {
            runKernel(context, node);
            scratch.release();
            if (after) after(node);
            continue;
        }
        const bool cold = threads && threads->cold(s);
        const auto way = threads && !cold ? threads->next(s) : StepThreads::Way::pool;
        trial = trial || cold || (threads && !threads->settled(s));
        if (threads && !threads->settled(s)) {
            std::optional<MilThreadPool::WorkTally> tally;
            std::optional<MilThreadPool::KeepLoopsHere> here;
            if (way == StepThreads::Way::alone) {
                here.emplace();
            } else if (!cold && threads->tallies(s)) {
                tally.emplace();
            }
            const auto handedOver = MilThreadPool::loopsHandedOverHere();
            const auto start = std::chrono::steady_clock::now();
            runKernel(context, node);
            const auto wall = std::chrono::steady_clock::now() - start;
            if (way == StepThreads::Way::pool && MilThreadPool::loopsHandedOverHere() == handedOver) {
                threads->recordUnsplit(s);
            } else if (cold) {
                threads->recordCold(s, wall);
            } else {
                threads->record(s, way, wall, tally ? wall + tally->beyondWaiting() : wall);
            }
        } else if (way == StepThreads::Way::alone) {
            MilThreadPool::KeepLoopsHere here;
            runKernel(context, node);
        } else {
            runKernel(context, node);
        }
        scratch.release();
        if (after) after(node);
    }
    if (planTrial) threads->recordPlan(planWay, std::chrono::steady_clock::now() - planStart);
    if (trial) ++trialRunsHere;
}

// The plans of a function's blocks, by block and the shapes of its inputs, kept from one
// prediction to the next.
class BlockPlans {
public:
    BlockPlans(const MilGraph& graph, const std::string& subject, std::size_t memoryLimit) : graph_(graph), subject_(subject), memoryLimit_(memoryLimit) {}

    const std::vector<int>& captured(const GraphBlock& block) {
        std::lock_guard guard(lock_);
        return entry(block).captured;
    }

    // The block's plan for these shapes; none once the block has met more shapes than the
    // cache keeps (a loop variable that grows every iteration): planning each anew would
    // cost more than running the block node by node, which it does from then on. None
    // either the first time a block reading large values meets their shapes: its kernels
    // outweigh inferring its nodes, and its values are then the run's own, so that a loop
    // variable growing every iteration grows in place instead of being copied out of the
    // plan's arena into a fresh one each time (the arena faulted in afresh as well).
    std::shared_ptr<const MilBlockPlan> planFor(const GraphBlock& block, const std::vector<Dims>& shapes) {
        std::lock_guard guard(lock_);
        auto& found = entry(block);
        if (found.unplanned) return nullptr;
        auto& plans = found.plans;
        for (auto cached = plans.begin(); cached != plans.end(); ++cached) {
            if (cached->first == shapes) {
                plans.splice(plans.begin(), plans, cached);  // most recently used first
                return plans.front().second;
            }
        }
        std::size_t elements = 0;
        for (const Dims& dims : shapes) elements += dims.count().value_or(0);
        if (elements >= plannedOnSecondSightFrom) {
            auto& seen = found.seenOnce;
            if (const auto at = std::find(seen.begin(), seen.end(), shapes); at != seen.end()) {
                seen.erase(at);
            } else {
                if (seen.size() == cachedPlans) seen.pop_back();
                seen.push_front(shapes);
                return nullptr;
            }
        }
        if (plans.size() == cachedPlans) {
            found.unplanned = true;
            plans.clear();
            return nullptr;
        }
        auto built = MilBlockPlan::build(graph_, block, found.captured, shapes, memoryLimit_, subject_);
        plans.emplace_front(shapes, built);
        return built;
    }

private:
    struct Entry {
        std::vector<int> captured;
        std::list<std::pair<std::vector<Dims>, std::shared_ptr<const MilBlockPlan>>> plans;
        std::list<std::vector<Dims>> seenOnce;  // large shapes run node by node once, latest first
        bool unplanned = false;  // the block runs node by node for good
    };

    Entry& entry(const GraphBlock& block) {
        auto [found, added] = entries_.try_emplace(&block);
        if (added) found->second.captured = MilBlockPlan::captured(graph_, block);
        return found->second;
    }

    const MilGraph& graph_;
    const std::string& subject_;
    std::size_t memoryLimit_;
    std::mutex lock_;
    std::map<const GraphBlock*, Entry> entries_;
};

// The values a block defines: its parameters and its nodes' outputs, those of nested blocks too.
void forEachDefined(const GraphBlock& block, const std::function<void(int)>& each) {
    for (int id : block.parameters) each(id);
    for (const auto& node : block.nodes) {
        for (int id : node.outputs) each(id);
        for (const auto& nested : node.blocks) forEachDefined(nested, each);
    }
}

// Every value a node reads, in its blocks too.
void forEachRead(const GraphNode& node, const std::function<void(int)>& each) {
    for (const auto& binding : node.params) {
        for (int id : binding.values) each(id);
    }
    for (const auto& block : node.blocks) {
        for (const auto& nested : block.nodes) forEachRead(nested, each);
        for (int id : block.outputs) each(id);
    }
}

// By value, the node of the block that defines it that reads it last (a read in a nested
// block counts as its enclosing node's), so that past that node nothing reads it; null for
// a value that block gives (or the function, or one never read).
std::vector<const GraphNode*> lastReaders(const MilGraph& graph) {
    std::vector<const GraphNode*> last(graph.values.size(), nullptr);
    std::vector<bool> here(graph.values.size(), false);
    std::function<void(const GraphBlock&, const std::vector<int>&)> visit = [&](const GraphBlock& block, const std::vector<int>& inputs) {
        std::vector<int> defined = inputs;
        defined.insert(defined.end(), block.parameters.begin(), block.parameters.end());
        for (const auto& node : block.nodes) defined.insert(defined.end(), node.outputs.begin(), node.outputs.end());
        for (int id : defined) here[static_cast<std::size_t>(id)] = true;
        for (const auto& node : block.nodes) {
            forEachRead(node, [&](int id) {
                if (here[static_cast<std::size_t>(id)]) last[static_cast<std::size_t>(id)] = &node;
            });
        }
        for (int id : block.outputs) last[static_cast<std::size_t>(id)] = nullptr;
        for (int id : defined) here[static_cast<std::size_t>(id)] = false;
        for (const auto& node : block.nodes) {
            for (const auto& nested : node.blocks) visit(nested, {});
        }
    };
    visit(graph.body, graph.inputs);
    return last;
}

// Runs a function node by node, inferring each node's shapes from the values computed
// before it. A block of control flow runs from its plan for the shapes it is given, or node
// by node the same way when its shapes depend on what it computes (lists, nested control flow).
class DynamicRun final : public BlockRunner {
public:
    DynamicRun(const MilGraph& graph, const std::vector<const GraphNode*>& lastReader, std::size_t iterationLimit, BlockPlans& plans,
               MemoryBudget& budget)
        : graph_(graph), lastReader_(lastReader), iterationLimit_(iterationLimit), plans_(plans), budget_(budget) {
        const std::size_t count = graph.values.size();
        types_.resize(count);
        known_.assign(count, nullptr);
        live_.resize(count);
        tensors_.resize(count);
        states_.resize(count);
        for (std::size_t id = 0; id < count; ++id) {
            types_[id] = graph.values[id].type;
            if (const auto& constant = graph.values[id].constant) {
                known_[id] = constant.get();
                tensors_[id] = constant->view();
            }
        }
    }

    DynamicRun(const DynamicRun&) = delete;
    DynamicRun& operator=(const DynamicRun&) = delete;
    ~DynamicRun() {
        blockStorage_.clear();
        live_.clear();
        budget_.give(used_);
    }

    const std::vector<Tensor>& tensors() const { return tensors_; }

    void bindInputs(const std::vector<std::shared_ptr<MultiArray>>& arrays) {
        for (std::size_t k = 0; k < graph_.inputs.size(); ++k) {
            const auto id = static_cast<std::size_t>(graph_.inputs[k]);
            if (types_[id].kind == ValueType::Kind::state) {
                states_[id] = arrays[k];
                continue;
            }
            const auto& shape = arrays[k]->shape();
            allocate(id, Dims::ofVector(std::vector<std::int64_t>(shape.begin(), shape.end())));
            readInput(*arrays[k], tensors_[id]);
        }
    }

    // Runs the function's nodes, calling after with each once it has run.
    void runBody(const std::function<void(const GraphNode&)>& after) {
        for (const GraphNode& node : graph_.body.nodes) {
            runNode(node);
            after(node);
            for (const auto& binding : node.params) {
                for (int id : binding.values) {
                    if (lastReader_[static_cast<std::size_t>(id)] == &node) release(static_cast<std::size_t>(id));
                }
            }
        }
    }

    std::vector<Tensor> run(const GraphBlock& block, const std::vector<Tensor>& parameters) override {
        if (auto plan = planOf(block, parameters)) return runPlanned(block, std::move(plan), parameters);
        // Every parameter is held before any is bound: a body may be handed its own outputs.
        // Nothing writes over a value once made, so one the run holds is shared, not copied.
        std::vector<std::shared_ptr<ConstantData>> copies;
        for (std::size_t k = 0; k < parameters.size(); ++k) copies.push_back(heldOrCopied(parameters[k], block.parameters[k]));
        // Where a plan of the block last computed is let go: its parameters, held now, were
        // the last values lying there.
        blockStorage_.erase(&block);
        // What the block computed when it last ran is done with, so that the storage of a
        // value it is handed is held by that value alone (and may grow in place).
        forEachDefined(block, [this](int id) { release(static_cast<std::size_t>(id)); });
        for (std::size_t k = 0; k < parameters.size(); ++k) bind(static_cast<std::size_t>(block.parameters[k]), std::move(copies[k]));
        for (const auto& node : block.nodes) runNode(node);
        std::vector<Tensor> outputs;
        for (int id : block.outputs) outputs.push_back(tensors_[static_cast<std::size_t>(id)]);
        // Nothing outside the block reads what it defines but what it gives.
        forEachDefined(block, [&](int id) {
            if (std::find(block.outputs.begin(), block.outputs.end(), id) == block.outputs.end()) release(static_cast<std::size_t>(id));
        });
        return outputs;
    }

    void setOutput(const GraphNode& node, std::size_t k, const Tensor& tensor) override {
        bind(static_cast<std::size_t>(node.outputs.at(k)), heldOrCopied(tensor, node.outputs.at(k)));
    }

    std::size_t iterationLimit() const override { return iterationLimit_; }

    std::size_t memoryLeft() const override { return budget_.left(); }

    void foresee(const GraphNode& loop, const std::vector<Tensor>& variables, std::size_t done, std::size_t left) override {
        foreseeLoop({.graph = graph_,
                     .types = types_.data(),
                     .known = known_.data(),
                     .tensors = tensors_.data(),
                     .bytesLeft = left,
                     .budgetBytes = budget_.limit(),
                     .iterationLimit = iterationLimit_},
                    loop, variables, done);
    }

private:
    // Where a planned block computes, and the copies of its parameters its outputs may be.
    struct BlockStorage {
        explicit BlockStorage(MemoryBudget& budget) : arena(budget) {}
        Arena arena;
        std::vector<std::shared_ptr<ConstantData>> parameters;
        std::vector<Tensor> tensors;

        bool holds(const void* data) const {
            const auto at = reinterpret_cast<std::uintptr_t>(data);
            const auto inside = [at](const void* begin, std::size_t bytes) {
                const auto start = reinterpret_cast<std::uintptr_t>(begin);
                return at >= start && at - start < bytes;
            };
            if (arena.data && inside(arena.data, arena.bytes)) return true;
            for (const auto& copy : parameters) {
                if (inside(copy->mutableData(), copy->byteCount())) return true;
            }
            return false;
        }
        // Held as long as the outputs above may point into what it placed: another
        // prediction can push it out of the shared cache meanwhile.
        std::shared_ptr<const MilBlockPlan> plan;
    };

    // The block's plan for these parameters and the enclosing values it reads, unless its
    // shapes are known only as it runs.
    std::shared_ptr<const MilBlockPlan> planOf(const GraphBlock& block, const std::vector<Tensor>& parameters) {
        std::vector<Dims> shapes;
        for (std::size_t k = 0; k < parameters.size(); ++k) {
            if (graph_.value(block.parameters[k]).type.kind != ValueType::Kind::tensor) return nullptr;
            shapes.push_back(parameters[k].dims);
        }
        for (int id : plans_.captured(block)) {
            const auto at = static_cast<std::size_t>(id);
            if (types_[at].kind != ValueType::Kind::tensor || !tensors_[at].data) return nullptr;
            shapes.push_back(tensors_[at].dims);
        }
        auto plan = plans_.planFor(block, shapes);
        return plan && !plan->plan.dynamic ? plan : nullptr;
    }

    std::vector<Tensor> runPlanned(const GraphBlock& block, std::shared_ptr<const MilBlockPlan> held, const std::vector<Tensor>& parameters) {
        const MilPlan& plan = held->plan;
        BlockStorage& storage = blockStorage_.try_emplace(&block, budget_).first->second;
        storage.plan = std::move(held);
        // A plan never writes over its parameters, so they are read where they lie, except
        // those in the storage about to be laid out again: a body handed its own outputs
        // (a loop's condition reads the body's outputs, and copies nothing).
        std::vector<std::shared_ptr<ConstantData>> copies;
        std::vector<void*> bound(parameters.size());
        for (std::size_t k = 0; k < parameters.size(); ++k) {
            bound[k] = parameters[k].data;
            if (storage.holds(parameters[k].data)) {
                copies.push_back(copyOf(parameters[k], block.parameters[k]));
                bound[k] = copies.back()->mutableData();
            }
        }
        // What the block made when it last ran node by node is let go, but for what it is
        // handed now, which is kept as a copy would be, till its next run.
        forEachDefined(block, [&](int id) {
            auto& held = live_[static_cast<std::size_t>(id)];
            if (!held) return;
            const auto* start = static_cast<const std::byte*>(held->mutableData());
            const bool handed = std::any_of(parameters.begin(), parameters.end(), [&](const Tensor& parameter) {
                const auto* at = static_cast<const std::byte*>(parameter.data);
                return at >= start && at < start + held->byteCount();
            });
            if (handed && std::find(copies.begin(), copies.end(), held) == copies.end()) copies.push_back(held);
            held.reset();
        });
        // The last run's copies are done with: what it gave that lies in them is copied now.
        storage.parameters = std::move(copies);
        storage.arena.reserve(plan.arenaBytes, current_);
        auto& tensors = storage.tensors;
        tensors.assign(graph_.values.size(), Tensor{});
        placeValues(plan, static_cast<std::byte*>(storage.arena.data), tensors);
        for (std::size_t k = 0; k < block.parameters.size(); ++k) {
            const auto id = static_cast<std::size_t>(block.parameters[k]);
            tensors[id] = {plan.types[id].dataType, plan.types[id].dims, bound[k]};
        }
        for (int id : plans_.captured(block)) tensors[static_cast<std::size_t>(id)] = tensors_[static_cast<std::size_t>(id)];
        shareViews(plan, tensors);
        runSteps(plan, graph_.revision, tensors, states_.data(), scratch_);
        std::vector<Tensor> outputs;
        for (int id : block.outputs) outputs.push_back(tensors[static_cast<std::size_t>(id)]);
        return outputs;
    }

    void runNode(const GraphNode& node) {
        // The node whose values are being made, for errors; a block's nodes name themselves.
        const GraphNode* enclosing = current_;
        current_ = &node;
        runNodeHere(node);
        current_ = enclosing;
    }

    void runNodeHere(const GraphNode& node) {
        // A node's blocks are inferred from their declared types each time it runs.
        for (const auto& block : node.blocks) resetTypes(block);
        std::vector<ValueType> inferred;
        try {
            InferContext context(node, types_.data(), known_.data(), graph_.revision, symbols_);
            inferred = node.op->infer(context);
        } catch (const OpError& error) {
            throw PredictionError(fmt::format("op {} ({}) at line {}: {}", node.name, node.op->name, node.position.line, error.what()));
        }
        for (std::size_t o = 0; o < node.outputs.size(); ++o) {
            const auto id = static_cast<std::size_t>(node.outputs[o]);
            // Control flow and list ops set such outputs themselves, once they know them.
            if (inferred[o].kind != ValueType::Kind::tensor || !node.blocks.empty()) continue;
            if (!inferred[o].dims.known()) {
                throw PredictionError(fmt::format("op {} ({}) at line {}: its output shape depends on what this backend cannot compute ahead",
                                                  node.name, node.op->name, node.position.line));
            }
            types_[id] = inferred[o];
            if (o == 0 && grownInPlace(node, inferred[o].dims)) continue;
            allocate(id, inferred[o].dims);
        }
        RunContext context(node, types_.data(), known_.data(), graph_.revision, tensors_.data(), MilThreadPool::shared(), scratch_, states_.data());
        context.setBlocks(this);
        runKernel(context, node);
        scratch_.release();
    }

    void resetTypes(const GraphBlock& block) {
        for (int id : block.parameters) types_[static_cast<std::size_t>(id)] = graph_.values[static_cast<std::size_t>(id)].type;
        for (const auto& node : block.nodes) {
            for (int id : node.outputs) types_[static_cast<std::size_t>(id)] = graph_.values[static_cast<std::size_t>(id)].type;
            for (const auto& nested : node.blocks) resetTypes(nested);
        }
    }

    std::shared_ptr<ConstantData> make(MilDataType type, const Dims& dims, const std::string& name, bool zeroed = true) {
        const auto needed = tensorBytes(type, dims);
        const bool overflows = !needed;
        // What it holds, a large value's last 2 MiB page whole.
        const std::size_t bytes = needed ? ConstantData::heldBytes(*needed) : 0;
        if (overflows || !budget_.take(bytes)) refuse(name, dims, overflows ? std::string("more than 2^64") : std::to_string(bytes));
        used_ += bytes;
        std::shared_ptr<ConstantData> made;
        try {
            made = ConstantData::make(type, dims, zeroed);
        } catch (...) {
            giveBack(bytes);
            throw;
        }
        // Given back as the last value holding it lets go: values may share it.
        ConstantData* data = made.get();
        std::shared_ptr<ConstantData> counted(data, Counted{this, bytes, std::move(made)});
        owners_.emplace(data->mutableData(), counted);
        return counted;
    }

    // What a value made by this run holds of the budget, given back with it.
    struct Counted {
        DynamicRun* run;
        std::size_t bytes;
        std::shared_ptr<ConstantData> made;
        void operator()(ConstantData* data) {
            run->owners_.erase(data->mutableData());
            made.reset();
            run->giveBack(bytes);
        }
    };

    // A node that gathers its items into its output, the first of them at its start (a
    // concat along an axis with none of size above 1 before it, a stack), makes its output
    // of that item's storage grown, when the item dies at the node and holds that storage
    // alone: the item's elements stay where they are and only the others are written, into
    // pages added to it. Counted against the budget as a value of the output's size would be,
    // and refused, before growing, with the same error.
    bool grownInPlace(const GraphNode& node, const Dims& dims) {
        const auto parts = gatheredOffsets(node, types_.data(), known_.data());
        if (parts.empty() || parts[0] != 0) return false;
        const auto item = static_cast<std::size_t>(node.params[static_cast<std::size_t>(node.op->parameterIndex(node.op->gathers))].values.at(0));
        auto& held = live_[item];
        if (lastReader_[item] != &node || !held || held.use_count() != 1 || held->mutableData() != tensors_[item].data || !held->growable()) return false;
        auto* counted = std::get_deleter<Counted>(held);
        const auto output = static_cast<std::size_t>(node.outputs[0]);
        const auto needed = tensorBytes(types_[output].dataType, dims);
        if (!counted || counted->run != this || counted->made.use_count() != 1 || !needed) return false;
        const std::size_t bytes = ConstantData::heldBytes(*needed);
        if (bytes < counted->bytes) return false;
        const std::size_t added = bytes - counted->bytes;
        if (!budget_.take(added)) refuse(graph_.values[output].name, dims, std::to_string(bytes));
        used_ += added;
        counted->bytes = bytes;
        void* before = held->mutableData();
        bool grown = false;
        try {
            grown = held->grow(dims);
        } catch (const std::bad_alloc&) {
        }
        if (!grown) {
            // Made afresh instead, or refused as such a value is.
            counted->bytes -= added;
            giveBack(added);
            return false;
        }
        owners_.erase(before);
        owners_.emplace(held->mutableData(), held);
        // Where the node reads the item (and any later item naming it) from now.
        tensors_[item].data = held->mutableData();
        bind(output, std::move(held));
        valuesGrown.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    [[noreturn]] void refuse(const std::string& name, const Dims& dims, const std::string& bytes) const {
        throw PredictionError(fmt::format("{}: the value {} of shape {} would need {} bytes, more memory than a prediction may use (the {} "
                                          "bytes left of the model's memory budget of {})",
                                          current_ ? opAtLine(*current_) : std::string("the prediction"), name, dimsText(dims), bytes,
                                          budget_.left(), budget_.limit()));
    }

    void giveBack(std::size_t bytes) {
        used_ -= bytes;
        budget_.give(bytes);
    }

    // A copy of tensor as the storage of the value id.
    std::shared_ptr<ConstantData> copyOf(const Tensor& tensor, int id) {
        auto data = make(tensor.type, tensor.dims, graph_.values[static_cast<std::size_t>(id)].name, false);
        copyValues(data->mutableData(), tensor.data, data->byteCount());
        return data;
    }

    // The storage of tensor when it is the whole of a value this run made, else a copy.
    std::shared_ptr<ConstantData> heldOrCopied(const Tensor& tensor, int id) {
        if (const auto found = owners_.find(tensor.data); found != owners_.end()) {
            auto held = found->second.lock();
            if (held && held->type() == tensor.type && held->dims() == tensor.dims) return held;
        }
        return copyOf(tensor, id);
    }

    void release(std::size_t id) { live_[id].reset(); }

    void allocate(std::size_t id, const Dims& dims) { bind(id, make(types_[id].dataType, dims, graph_.values[id].name)); }

    // The value's storage and runtime type: a list keeps its declared element type, its
    // length leading the tensor.
    void bind(std::size_t id, std::shared_ptr<ConstantData> data) {
        release(id);
        const ValueType& declared = graph_.values[id].type;
        Dims dims = data->dims();
        if (declared.kind == ValueType::Kind::list) {
            types_[id] = declared;
            types_[id].dims = Dims::ofVector(std::vector<std::int64_t>(dims.begin() + 1, dims.end()));
        } else {
            types_[id] = ValueType::tensor(declared.dataType, dims);
        }
        tensors_[id] = {declared.dataType, dims, data->mutableData()};
        known_[id] = data.get();
        live_[id] = std::move(data);
    }

    const MilGraph& graph_;
    const std::vector<const GraphNode*>& lastReader_;
    std::size_t iterationLimit_;
    BlockPlans& plans_;
    std::map<const GraphBlock*, BlockStorage> blockStorage_;
    std::vector<ValueType> types_;
    std::vector<const ConstantData*> known_;
    std::vector<std::shared_ptr<ConstantData>> live_;
    // What this run made, by where its elements lie, while some value holds it.
    std::unordered_map<const void*, std::weak_ptr<ConstantData>> owners_;
    std::vector<Tensor> tensors_;
    std::vector<std::shared_ptr<MultiArray>> states_;
    SymbolSource symbols_;
    Scratch scratch_;
    MemoryBudget& budget_;
    std::size_t used_ = 0;  // taken from the budget by this run
    const GraphNode* current_ = nullptr;
};

class MilModelFunction final : public ModelFunction {
public:
    // budget holds what the graph's constants take (with those of other forms of the function
    // sharing it) and is charged with what predictions allocate.
    MilModelFunction(std::string subject, ModelDescription description, InputDefaults defaults, MilGraph graph, std::size_t iterationLimit,
                     std::shared_ptr<MemoryBudget> budget)
        : subject_(std::move(subject)), description_(std::move(description)), defaults_(std::move(defaults)), graph_(std::move(graph)),
          iterationLimit_(iterationLimit), budget_(std::move(budget)), constantBytes_(budget_->used()) {}

    const ModelDescription& description() const override { return description_; }

    // Frees the arenas no prediction is using, giving their bytes back to the budget.
    void releaseIdleArenas() const {
        std::lock_guard guard(arenaLock_);
        for (Arena* idle : freeArenas_) std::erase_if(arenas_, [&](const auto& arena) { return arena.get() == idle; });
        freeArenas_.clear();
    }

    DictionaryFeatureProvider predict(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options) const override {
        // The arrays of each parameter, in the graph's order (inputs omitted as optional filled
        // in), and their shapes in the same order: a plan reads the shape of parameter k at k,
        // also where states come first.
        std::vector<std::shared_ptr<MultiArray>> arrays(graph_.inputs.size());
        std::vector<Dims> shapes;
        for (std::size_t k = 0; k < graph_.inputs.size(); ++k) {
            const auto& value = graph_.value(graph_.inputs[k]);
            if (value.type.kind == ValueType::Kind::state) {
                if (!state) throw ModelError(ModelError::Case::stateRequired, subject_);
                arrays[k] = state->buffer(value.name);
            } else {
                arrays[k] = inputs.featureValue(value.name);
                if (!arrays[k]) arrays[k] = omittedInput(value.name);
            }
            const auto& shape = arrays[k]->shape();
            shapes.push_back(Dims::ofVector(std::vector<std::int64_t>(shape.begin(), shape.end())));
            if (value.type.kind != ValueType::Kind::state) checkRank(value, shapes.back());
        }
        const auto plan = planFor(shapes);
        Arena* arena = takeArena();
        try {
            auto outputs = plan->dynamic ? runDynamic(arrays, options) : runPlanned(*plan, *arena, arrays, options);
            giveBack(arena);
            return outputs;
        } catch (...) {
            giveBack(arena);
            throw;
        }
    }

private:
    std::shared_ptr<MultiArray> omittedInput(const std::string& name) const {
        const auto found = description_.inputs.find(name);
        if (found == description_.inputs.end() || !found->second.multiArrayConstraint) throw ModelError(ModelError::Case::missingFeature, name);
        const auto& constraint = *found->second.multiArrayConstraint;
        auto array = MultiArray::make(constraint.shape, constraint.dataType);
        if (auto value = defaults_.find(name); value != defaults_.end()) {
            std::vector<float> filled(array->count(), static_cast<float>(value->second));
            writeFloats(*array, filled);
        }
        return array;
    }

    void checkRank(const GraphValue& value, const Dims& dims) const {
        if (dims.rank != value.type.dims.rank) {
            throw ModelError(ModelError::Case::featureShapeMismatch, value.name,
                             fmt::format("{} given, the program takes rank {}", dimsText(dims), value.type.dims.rank));
        }
        for (int d = 0; d < dims.rank; ++d) {
            if (value.type.dims[d] >= 0 && value.type.dims[d] != dims[d]) {
                throw ModelError(ModelError::Case::featureShapeMismatch, value.name,
                                 fmt::format("{} given, the program takes {}", dimsText(dims), dimsText(value.type.dims)));
            }
        }
    }

    std::shared_ptr<const MilPlan> planFor(const std::vector<Dims>& shapes) const {
        std::lock_guard guard(planLock_);
        for (auto entry = plans_.begin(); entry != plans_.end(); ++entry) {
            if (entry->first == shapes) {
                plans_.splice(plans_.begin(), plans_, entry);  // most recently used first
                ++planHits_;
                return plans_.front().second;
            }
        }
        auto plan = std::make_shared<const MilPlan>(MilPlan::build(graph_, shapes, predictionLimit(), subject_));
        plans_.emplace_front(shapes, plan);
        if (plans_.size() > cachedPlans) plans_.pop_back();
        return plan;
    }

    // The most a plan may lay out: the budget less what the constants hold.
    std::size_t predictionLimit() const { return budget_->limit() - std::min(budget_->limit(), constantBytes_); }

    Arena* takeArena() const {
        std::lock_guard guard(arenaLock_);
        if (freeArenas_.empty()) {
            arenas_.push_back(std::make_unique<Arena>(*budget_));
            return arenas_.back().get();
        }
        Arena* arena = freeArenas_.back();
        freeArenas_.pop_back();
        return arena;
    }

    void giveBack(Arena* arena) const {
        std::lock_guard guard(arenaLock_);
        freeArenas_.push_back(arena);
    }

    std::shared_ptr<MultiArray> outputArray(const std::string& name, const Tensor& tensor, const PredictionOptions& options) const {
        const auto& feature = description_.outputs.at(name);
        const auto type = feature.multiArrayConstraint ? feature.multiArrayConstraint->dataType : arrayTypeOf(tensor.type).value_or(MultiArrayDataType::float32);
        MultiArray::Shape shape(tensor.dims.begin(), tensor.dims.end());
        if (shape.empty()) shape = {1};  // arrays have at least one dimension
        std::shared_ptr<MultiArray> array;
        if (auto backing = options.outputBackings.find(name);
            backing != options.outputBackings.end() && backing->second && backing->second->shape() == shape && backing->second->dataType() == type) {
            array = backing->second;
        } else {
            array = keptOutput(name, shape, type);
        }
        const std::size_t count = tensor.count();
        switch (tensor.storage()) {
            case Storage::f32: writeOutputFloats(*array, tensor.f32(), count); break;
            case Storage::i32: writeInt32s(*array, {tensor.i32(), count}); break;
            case Storage::u8: {
                std::vector<float> values(tensor.u8(), tensor.u8() + count);
                writeFloats(*array, values);
                break;
            }
            case Storage::text: break;
        }
        return array;
    }

    // A large output's array: one of the last predictions' that its caller has let go of, else
    // a new one, kept for the next. The system's fresh memory comes with its pages to fault in
    // and zero, which for an output of megabytes costs more than writing it (over four
    // threads, more than the op that computed it), and malloc hands such a block back to the
    // system when it is freed.
    std::shared_ptr<MultiArray> keptOutput(const std::string& name, const MultiArray::Shape& shape, MultiArrayDataType type) const {
        constexpr std::size_t keptEach = 2;  // arrays an output keeps
        std::size_t count = 1;
        for (auto size : shape) count *= size;
        if (count * elementSize(type) < keptOutputFrom) return MultiArray::make(shape, type, false);
        std::lock_guard guard(keptLock_);
        auto& kept = keptOutputs_[name];
        // Held here alone, no one else can reach it: it is free to write again.
        for (const auto& array : kept) {
            if (array.use_count() == 1 && array->shape() == shape && array->dataType() == type) return array;
        }
        auto array = MultiArray::make(shape, type, false);
        if (kept.size() < keptEach) {
            kept.push_back(array);
        } else if (auto idle = std::find_if(kept.begin(), kept.end(), [](const auto& held) { return held.use_count() == 1; }); idle != kept.end()) {
            *idle = array;
        }
        return array;
    }

    // Hands the computed values of a node (or of a plan's folding) to the caller's observer.
    void observe(const MilValueObserverScope::Observer& observer, const std::vector<int>& ids, const std::vector<Tensor>& tensors) const {
        for (int id : ids) {
            const auto& value = graph_.value(id);
            const Tensor& tensor = tensors[static_cast<std::size_t>(id)];
            if (value.constant || value.type.kind != ValueType::Kind::tensor || !tensor.data || tensor.storage() == Storage::text) continue;
            MultiArray::Shape shape(tensor.dims.begin(), tensor.dims.end());
            if (shape.empty()) shape = {1};
            // As computed: floats in fp32, integers and bools as int32.
            auto array = MultiArray::make(shape, tensor.storage() == Storage::f32 ? MultiArrayDataType::float32 : MultiArrayDataType::int32, false);
            const std::size_t count = tensor.count();
            if (tensor.storage() == Storage::f32) {
                writeFloats(*array, {tensor.f32(), count});
            } else if (tensor.storage() == Storage::i32) {
                writeInt32s(*array, {tensor.i32(), count});
            } else {
                std::vector<std::int32_t> values(tensor.u8(), tensor.u8() + count);
                writeInt32s(*array, values);
            }
            observer(value.name, *array);
        }
    }

    int outputValue(const std::string& name) const {
        for (int id : graph_.body.outputs) {
            if (graph_.value(id).name == name) return id;
        }
        throw ModelError(ModelError::Case::damagedBundle, subject_, fmt::format("the program has no output {}", name));
    }

    // Outputs computed straight into the arrays returned, by name.
    using DirectOutputs = std::map<std::string, std::shared_ptr<MultiArray>, std::less<>>;

    DictionaryFeatureProvider collect(const std::vector<Tensor>& tensors, const PredictionOptions& options, const DirectOutputs& direct = {}) const {
        DictionaryFeatureProvider::Features outputs;
        for (const auto& [name, feature] : description_.outputs) {
            const Tensor& tensor = tensors[static_cast<std::size_t>(outputValue(name))];
            if (auto found = direct.find(name); found != direct.end()) {
                // A kernel that pointed its output elsewhere (at a state it reads in place)
                // left the array to fill.
                if (tensor.data != found->second->dataPointer()) writeOutputFloats(*found->second, tensor.f32(), tensor.count());
                outputs[name] = found->second;
                continue;
            }
            outputs[name] = outputArray(name, tensor, options);
        }
        return DictionaryFeatureProvider(std::move(outputs));
    }

    // The large fp32 outputs the plan computes into storage of their own, which no view
    // shares: each is given the array it returns as that storage, so that no copy into it
    // follows (for a memory-bound op, as much traffic again as the op's own).
    DirectOutputs directOutputs(const MilPlan& plan, std::vector<Tensor>& tensors, const PredictionOptions& options) const {
        DirectOutputs direct;
        std::set<int> named, shared;
        for (const auto& [name, feature] : description_.outputs) {
            const int id = outputValue(name);
            if (!named.insert(id).second) shared.insert(id);
        }
        std::set<int> viewed;
        for (int root : plan.aliasOf) {
            if (root >= 0) viewed.insert(root);
        }
        for (const auto& [name, feature] : description_.outputs) {
            const int id = outputValue(name);
            const auto at = static_cast<std::size_t>(id);
            Tensor& tensor = tensors[at];
            const auto type = feature.multiArrayConstraint ? feature.multiArrayConstraint->dataType : MultiArrayDataType::float32;
            if (shared.count(id) || viewed.count(id) || options.outputBackings.count(name) || graph_.values[at].origin != GraphValue::Origin::node ||
                plan.known[at] || plan.offsets[at] == MilPlan::none || plan.aliasOf[at] >= 0 || plan.types[at].kind != ValueType::Kind::tensor ||
                tensor.storage() != Storage::f32 || type != MultiArrayDataType::float32 || tensor.count() * sizeof(float) < keptOutputFrom) {
                continue;
            }
            MultiArray::Shape shape(tensor.dims.begin(), tensor.dims.end());
            if (shape.empty()) continue;
            auto array = keptOutput(name, shape, type);
            if (!array->isContiguous()) continue;
            tensor.data = array->dataPointer();
            direct.emplace(name, std::move(array));
        }
        return direct;
    }

    DictionaryFeatureProvider runPlanned(const MilPlan& plan, Arena& arena, const std::vector<std::shared_ptr<MultiArray>>& arrays,
                                         const PredictionOptions& options) const {
        arena.reserve(plan.arenaBytes);
        const std::size_t count = graph_.values.size();
        std::vector<Tensor> tensors(count);
        std::vector<std::shared_ptr<MultiArray>> states(count);
        placeValues(plan, static_cast<std::byte*>(arena.data), tensors);
        const DirectOutputs direct = directOutputs(plan, tensors, options);
        for (std::size_t k = 0; k < graph_.inputs.size(); ++k) {
            const auto id = static_cast<std::size_t>(graph_.inputs[k]);
            if (plan.types[id].kind == ValueType::Kind::state) {
                states[id] = arrays[k];
                continue;
            }
            if (plan.offsets[id] == MilPlan::none) continue;  // unused
            const MultiArray& array = *arrays[k];
            // A dense fp32 input is read where it is: inputs are never written.
            if (array.dataType() == MultiArrayDataType::float32 && array.isContiguous() && tensors[id].storage() == Storage::f32) {
                tensors[id].data = array.dataPointer();
            } else {
                readInput(array, tensors[id]);
            }
        }
        shareViews(plan, tensors);
        const auto* observer = currentObserver;
        if (observer) {
            // Values the plan folded from the input shapes are computed already.
            std::vector<int> folded;
            for (std::size_t id = 0; id < count; ++id) {
                if (plan.known[id] && graph_.values[id].origin == GraphValue::Origin::node) folded.push_back(static_cast<int>(id));
            }
            observe(*observer, folded, tensors);
        }
        Scratch scratch;
        runSteps(plan, graph_.revision, tensors, states.data(), scratch, [&](const GraphNode& node) {
            if (observer) observe(*observer, node.outputs, tensors);
        });
        return collect(tensors, options, direct);
    }

    // Node by node, inferring each node's shapes from the values computed before it.
    DictionaryFeatureProvider runDynamic(const std::vector<std::shared_ptr<MultiArray>>& arrays, const PredictionOptions& options) const {
        DynamicRun run(graph_, lastReader_, iterationLimit_, blockPlans_, *budget_);
        run.bindInputs(arrays);
        run.runBody([&](const GraphNode& node) {
            if (currentObserver) observe(*currentObserver, node.outputs, run.tensors());
        });
        return collect(run.tensors(), options);
    }

    std::string subject_;
    ModelDescription description_;
    InputDefaults defaults_;
    MilGraph graph_;
    std::vector<const GraphNode*> lastReader_ = lastReaders(graph_);
    std::size_t iterationLimit_;
    std::shared_ptr<MemoryBudget> budget_;
    std::size_t constantBytes_;  // what the constants took of the budget
    mutable BlockPlans blockPlans_{graph_, subject_, predictionLimit()};

    mutable std::mutex planLock_;
    mutable std::list<std::pair<std::vector<Dims>, std::shared_ptr<const MilPlan>>> plans_;
    mutable std::size_t planHits_ = 0;
    mutable std::mutex arenaLock_;
    mutable std::vector<std::unique_ptr<Arena>> arenas_;
    mutable std::vector<Arena*> freeArenas_;
    static constexpr std::size_t keptOutputFrom = std::size_t{1} << 20;  // bytes of an output whose arrays are kept
    mutable std::mutex keptLock_;
    mutable std::map<std::string, std::vector<std::shared_ptr<MultiArray>>> keptOutputs_;
};

// A function loaded with the graph's passes and without them, the constants both read held
// once. Each tuple of input shapes keeps to the form its PassGuard finds faster.
class GuardedModelFunction final : public ModelFunction {
public:
    GuardedModelFunction(std::unique_ptr<MilModelFunction> rewritten, std::unique_ptr<MilModelFunction> plain, std::shared_ptr<MemoryBudget> budget)
        : rewritten_(std::move(rewritten)), plain_(std::move(plain)), budget_(std::move(budget)) {}

    const ModelDescription& description() const override { return rewritten_->description(); }

    DictionaryFeatureProvider predict(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options) const override {
        std::vector<MultiArray::Shape> key;
        for (const auto& [name, feature] : description().inputs) {
            const auto array = inputs.featureValue(name);
            key.push_back(array ? array->shape() : MultiArray::Shape{});
        }
        const Form form = formFor(key);
        const MilModelFunction& chosen = form == Form::rewritten ? *rewritten_ : *plain_;
        const MilModelFunction& other = form == Form::rewritten ? *plain_ : *rewritten_;
        // Both forms' arenas are kept while a shape tries them, unless they would hold more
        // than half the budget between them.
        if (budget_->used() > budget_->limit() / 2) other.releaseIdleArenas();
        const std::uint64_t trialsBefore = trialRunsHere;
        const auto start = std::chrono::steady_clock::now();
        auto outputs = chosen.predict(inputs, state, options);
        const auto took = std::chrono::steady_clock::now() - start;
        if (const auto settled = record(key, form, took, trialRunsHere != trialsBefore); settled) {
            (*settled == Form::rewritten ? *plain_ : *rewritten_).releaseIdleArenas();
        }
        return outputs;
    }

private:
    using Form = PassGuard::Form;
    using Key = std::vector<MultiArray::Shape>;
    static constexpr std::size_t shapesTried = 64;

    Form formFor(const Key& key) const {
        std::lock_guard guard(lock_);
        const auto found = shapes_.find(key);
        return found == shapes_.end() ? Form::rewritten : found->second.next();
    }

    // The form the shape settled on with this run, if it did.
    std::optional<Form> record(const Key& key, Form form, std::chrono::nanoseconds took, bool onTrial) const {
        std::lock_guard guard(lock_);
        auto found = shapes_.find(key);
        if (found == shapes_.end()) {
            // A shape beyond those tried runs rewritten, untimed.
            if (shapes_.size() >= shapesTried) return std::nullopt;
            found = shapes_.emplace(key, PassGuard{}).first;
        }
        return found->second.record(form, took, onTrial);
    }

    std::unique_ptr<MilModelFunction> rewritten_, plain_;
    std::shared_ptr<MemoryBudget> budget_;  // the two forms'
    mutable std::mutex lock_;
    mutable std::map<Key, PassGuard> shapes_;
};

// The ops a block runs, in order, with their tails and nested blocks: the same for two
// graphs the passes left alone.
void listOps(const GraphBlock& block, std::vector<std::string>& ops) {
    for (const auto& node : block.nodes) {
        ops.push_back(node.op->name + (node.tail ? "+" : ""));
        for (const auto& nested : node.blocks) listOps(nested, ops);
    }
}

bool sameOps(const MilGraph& a, const MilGraph& b) {
    std::vector<std::string> first, second;
    listOps(a.body, first);
    listOps(b.body, second);
    return first == second;
}

// A function loaded twice, with the graph's passes and without: each prediction runs both
// (the plain one on a copy of the state) and fails when they disagree beyond fp32 noise.
class CheckedModelFunction final : public ModelFunction {
public:
    CheckedModelFunction(std::string subject, std::unique_ptr<ModelFunction> rewritten, std::unique_ptr<ModelFunction> plain)
        : subject_(std::move(subject)), rewritten_(std::move(rewritten)), plain_(std::move(plain)) {}

    const ModelDescription& description() const override { return rewritten_->description(); }

    DictionaryFeatureProvider predict(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options) const override {
        std::unique_ptr<ModelState> copy;
        if (state) {
            copy = std::make_unique<ModelState>(state->description());
            for (const auto& [name, buffer] : state->description()) copyElements(*state->buffer(name), *copy->buffer(name));
        }
        const auto expected = plain_->predict(inputs, copy.get(), {});
        auto outputs = rewritten_->predict(inputs, state, options);
        for (const auto& [name, feature] : description().outputs) {
            const auto mine = outputs.featureValue(name), theirs = expected.featureValue(name);
            if (mine && theirs) compare("output " + name, *mine, *theirs);
        }
        if (state) {
            for (const auto& [name, buffer] : state->description()) compare("state " + name, *state->buffer(name), *copy->buffer(name));
        }
        return outputs;
    }

private:
    void compare(const std::string& what, const MultiArray& mine, const MultiArray& theirs) const {
        if (mine.shape() != theirs.shape()) {
            throw PredictionError(fmt::format("{}: the graph's passes change the shape of the {}", subject_, what));
        }
        const auto a = readFloats(mine), b = readFloats(theirs);
        for (std::size_t k = 0; k < a.size(); ++k) {
            const bool bothNan = std::isnan(a[k]) && std::isnan(b[k]);
            if (!bothNan && !(std::fabs(a[k] - b[k]) <= passesTolerance * std::max(1.0f, std::fabs(b[k])))) {
                throw PredictionError(fmt::format("{}: the graph's passes change element {} of the {}: {} with them, {} without", subject_, k, what,
                                                  a[k], b[k]));
            }
        }
    }

    static constexpr float passesTolerance = 1e-5f;
    std::string subject_;
    std::unique_ptr<ModelFunction> rewritten_, plain_;
};

MilGraphPasses passesFromEnvironment() {
    const char* text = std::getenv("QUILLBAY_ML_GRAPH_PASSES");
    if (!text) return MilGraphPasses::on;
    const std::string_view value(text);
    if (value == "off" || value == "0") return MilGraphPasses::off;
    if (value == "check") return MilGraphPasses::checked;
    return MilGraphPasses::on;
}

std::atomic<MilGraphPasses>& graphPasses() {
    static std::atomic<MilGraphPasses> passes{passesFromEnvironment()};
    return passes;
}

const MilFunction* chooseFunction(const MilProgram& program, const BundleDescription& description, const ModelConfiguration& configuration,
                                  const std::string& subject) {
    std::string wanted;
    if (configuration.functionName) {
        wanted = *configuration.functionName;
    } else if (!description.functions.empty()) {
        wanted = description.defaultFunction;
    } else if (!program.functions.empty()) {
        wanted = program.functions.front().name;
    }
    for (const auto& function : program.functions) {
        if (function.name == wanted) return &function;
    }
    if (configuration.functionName) throw ModelError(ModelError::Case::unknownFunction, subject, wanted);
    throw ModelError(ModelError::Case::damagedBundle, subject, fmt::format("model.mil has no function {}", wanted.empty() ? "at all" : wanted));
}

}  // namespace

std::unique_ptr<ModelFunction> MilProgramBackend::load(const fs::path& bundle, const ModelConfiguration& configuration) const {
    const auto layout = BundleLayout::detect(bundle);
    const std::string subject = bundle.string();
    if (layout.kind == BundleKind::other) return nullptr;
    if (layout.kind != BundleKind::mlProgram) throw ModelError(ModelError::Case::unsupportedBundle, subject, layout.unsupportedReason());
    const auto description = BundleDescription::read(layout.descriptionFile(), subject);
    const auto program = readBundleProgram(layout, subject);
    const MilFunction& function = *chooseFunction(program, description, configuration, subject);
    const ModelDescription* declared = description.descriptionOf(function.name);
    if (!declared) throw ModelError(ModelError::Case::damagedBundle, subject, fmt::format("coremldata.bin does not describe the function {}", function.name));

    const MilGraphPasses passes = milGraphPasses();
    const std::size_t budget = modelMemoryBudget(configuration);
    auto graphOf = [&](bool rewrite) {
        return MilGraph::build(function, {.description = declared,
                                          .loadBlob = bundleBlobLoader(layout.root, subject),
                                          .subject = subject,
                                          .randomSeed = configuration.randomSeed,
                                          .rewrite = rewrite,
                                          .memoryBudget = budget});
    };
    auto functionOf = [&](MilGraph graph, std::shared_ptr<MemoryBudget> shared) {
        if (!shared) shared = std::make_shared<MemoryBudget>(budget, graph.computedConstantBytes);
        return std::make_unique<MilModelFunction>(subject, *declared, *description.defaultsOf(function.name), std::move(graph),
                                                  configuration.loopIterationLimit, std::move(shared));
    };
    if (passes == MilGraphPasses::checked) return std::make_unique<CheckedModelFunction>(subject, functionOf(graphOf(true), {}), functionOf(graphOf(false), {}));
    if (passes == MilGraphPasses::off) return functionOf(graphOf(false), {});
    auto rewritten = graphOf(true);
    std::optional<MilGraph> plain;
    try {
        plain.emplace(graphOf(false));
    } catch (const ModelError&) {
        // The plain form's constants do not fit beside the rewritten one's: run rewritten.
    }
    if (!plain || sameOps(rewritten, *plain)) return functionOf(std::move(rewritten), {});
    const std::size_t held = computedConstantBytesOf({&rewritten, &*plain});
    if (held > budget) return functionOf(std::move(rewritten), {});
    const auto shared = std::make_shared<MemoryBudget>(budget, held);
    auto first = functionOf(std::move(rewritten), shared);
    auto second = functionOf(std::move(*plain), shared);
    return std::make_unique<GuardedModelFunction>(std::move(first), std::move(second), shared);
}

std::optional<std::vector<std::string>> MilProgramBackend::functionNames(const fs::path& bundle) const {
    const auto layout = BundleLayout::detect(bundle);
    const std::string subject = bundle.string();
    if (layout.kind == BundleKind::other) return std::nullopt;
    if (layout.kind != BundleKind::mlProgram) throw ModelError(ModelError::Case::unsupportedBundle, subject, layout.unsupportedReason());
    BundleDescription::read(layout.descriptionFile(), subject);
    std::vector<std::string> names;
    for (const auto& function : readBundleProgram(layout, subject).functions) names.push_back(function.name);
    return names;
}

MilValueObserverScope::MilValueObserverScope(Observer observer) : observer_(std::move(observer)), previous_(currentObserver) {
    currentObserver = &observer_;
}

MilValueObserverScope::~MilValueObserverScope() { currentObserver = previous_; }

void setMilGraphPasses(MilGraphPasses passes) { graphPasses().store(passes); }

MilGraphPasses milGraphPasses() { return graphPasses().load(); }

void registerMilProgramBackend() {
    static std::once_flag once;
    std::call_once(once, [] { addModelBackend(std::make_shared<MilProgramBackend>()); });
}

std::uint64_t mil::milTrialRunsHere() { return trialRunsHere; }

std::size_t mil::milValuesGrownInPlace() { return valuesGrown.load(); }

}  // namespace platform
