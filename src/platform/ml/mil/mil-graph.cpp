/*
 * Turns one function of a parsed program into a typed graph, and supplies what that needs: reading
 * the program text, loading blobs and making constants of literals. Builder walks the statements
 * once in order, binding names to value ids, inferring types, checking them against the printed
 * ones and computing at once what depends on constants alone. The rewriting passes then run over
 * the whole body, and finish() comes last because it decides from the uses that remain which
 * constants stay and in what form. Three process-wide caches hold weak references, so models share
 * weights without the caches keeping them alive. Faults in the program are reported as ModelError,
 * as either a damaged or an unsupported bundle.
 */
#include "platform/ml/mil/mil-graph.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/files/regular-file.hpp"
#include "platform/ml/mil/attention-fusion.hpp"
#include "platform/ml/mil/blob-storage.hpp"
#include "platform/ml/mil/bundle-layout.hpp"
#include "platform/ml/mil/fusion-pass.hpp"
#include "platform/ml/mil/gemm.hpp"
#include "platform/ml/mil/graph-rewrite.hpp"
#include "platform/ml/mil/layout-pass.hpp"
#include "platform/ml/mil/mil-parser.hpp"
#include "platform/ml/mil/packed-weight.hpp"
#include "platform/ml/model-error.hpp"

namespace platform::mil {
namespace {

// A fault found while building, before the node's place is added to it.
struct BuildFailure {
    ModelError::Case errorCase;
    std::string message;
};

// The rank a description gives a feature.
std::size_t declaredRank(const MultiArrayConstraint& constraint) {
    // A constraint given as ranges carries its rank in the number of ranges; the others carry it
    // in their shape.
    if (constraint.shapeConstraint.type == MultiArrayShapeConstraint::Type::range) return constraint.shapeConstraint.sizeRanges.size();
    return constraint.shape.size();
}

// The defaults of every op's parameters, parsed once.
const ConstantData* defaultConstant(const OpDefinition& op, std::size_t parameter) {
    // The map is never emptied, so the raw pointer handed out stays valid while the process runs,
    // and callers need not own it. Keys hold the op's address, which means an OpDefinition must
    // not move or be replaced by another at the same place.
    static std::mutex lock;
    static std::map<std::pair<const OpDefinition*, std::size_t>, std::shared_ptr<const ConstantData>> parsed;
    std::lock_guard guard(lock);
    auto& slot = parsed[{&op, parameter}];
    if (!slot) slot = literalConstant(parseMilLiteral(op.parameters[parameter].defaultValue), {}, op.parameters[parameter].name);
    return slot.get();
}

// The outputs of folded ops that decode weights, shared by every function and model of
// the process that folds the same op over the same inputs, and released with the last.
class FoldCache {
public:
    static FoldCache& shared() {
        static FoldCache cache;
        return cache;
    }

    // An entry counts as found only when all its outputs are still alive. One released output
    // makes the whole entry a miss, and the caller then computes the op again and replaces the
    // entry through put().
    std::optional<std::vector<std::shared_ptr<const ConstantData>>> find(const std::string& key) {
        std::lock_guard guard(lock_);
        auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        std::vector<std::shared_ptr<const ConstantData>> outputs;
        for (const auto& output : found->second) {
            auto alive = output.lock();
            if (!alive) return std::nullopt;
            outputs.push_back(std::move(alive));
        }
        return outputs;
    }

    void put(const std::string& key, const std::vector<std::shared_ptr<const ConstantData>>& outputs) {
        std::lock_guard guard(lock_);
        // Entries with a released output can no longer be found, so each insertion sweeps them
        // out; otherwise the map would keep the keys of unloaded models.
        std::erase_if(entries_, [](const auto& entry) {
            return std::any_of(entry.second.begin(), entry.second.end(), [](const auto& output) { return output.expired(); });
        });
        entries_[key] = {outputs.begin(), outputs.end()};
    }

private:
    std::mutex lock_;
    // Weak references leave ownership with the graphs: a decoded weight is freed when the last
    // graph holding it goes.
    std::map<std::string, std::vector<std::weak_ptr<const ConstantData>>> entries_;
};

// The fp32 weights packed for the products' kernel, one per stored weight and way it is
// read, so that every graph built from a bundle (and every model of the process that loads
// the same weights) holds it once.
class ProductPackCache {
public:
    static ProductPackCache& shared() {
        static ProductPackCache cache;
        return cache;
    }

    std::shared_ptr<const ConstantData> get(const std::shared_ptr<const ConstantData>& stored, ProductForm form) {
        // The lock is held while packing too, so two builds that need the same weight at once do
        // not both pack it: the second waits and finds the first one's result.
        std::lock_guard guard(lock_);
        std::erase_if(entries_, [](const auto& entry) { return entry.second.packed.expired(); });
        // A weight read from a blob is known by where it is stored (it is read anew, as
        // another object, once what held it lets go of it), any other by the object itself.
        const std::string source = stored->source().empty() ? fmt::format("@{}", static_cast<const void*>(stored.get())) : stored->source();
        const Key key{source, form};
        // A key made from an address can outlive its object, and a new constant may then lie at
        // the same address. For such keys the entry counts only if its stored constant is still
        // alive and is the very one asked for; a key made from a blob's source needs no such
        // check.
        if (auto found = entries_.find(key); found != entries_.end() && (!stored->source().empty() || found->second.stored.lock() == stored)) {
            if (auto packed = found->second.packed.lock()) return packed;
        }
        auto packed = ConstantData::packed(stored->type(), stored->dims(), productPackedWeightOf(*stored, form));
        // This also overwrites an entry left by an earlier object at the same address.
        entries_[key] = {stored, packed};
        return packed;
    }

private:
    struct Entry {
        std::weak_ptr<const ConstantData> stored, packed;
    };
    using Key = std::pair<std::string, ProductForm>;
    std::mutex lock_;
    std::map<Key, Entry> entries_;
};

// Blob constants of this process, shared by every function and model that names the same
// blob of the same file, and released with the last of them.
class ConstantCache {
public:
    static ConstantCache& shared() {
        static ConstantCache cache;
        return cache;
    }

    std::shared_ptr<const ConstantData> get(const std::shared_ptr<const BlobStorage>& storage, std::uint64_t offset, MilDataType type,
                                            const Dims& dims, const std::string& name) {
        // The storage object is part of the key by its address, so two requests share a constant
        // only when they come with the same storage object. Type and shape belong to the key as
        // well, since the same offset read under another type or shape is another constant.
        const Key key{storage.get(), offset, type, dims.vector()};
        // Held until the new constant is entered, so a second request for the same blob waits and
        // then shares it.
        std::lock_guard guard(lock_);
        if (auto found = entries_.find(key); found != entries_.end()) {
            if (auto alive = found->second.lock()) return alive;
        }
        const auto elements = dims.count();
        // The element count is empty when the product of the sizes overflows. That is refused
        // here, before the count is used to take a view of the storage.
        if (!elements) throw OpError(fmt::format("the constant {} has a shape too large to hold", name));
        auto data = ConstantData::fromBlob(dims, storage->view(offset, type, *elements, name), storage);
        std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
        entries_[key] = data;
        return data;
    }

private:
    using Key = std::tuple<const BlobStorage*, std::uint64_t, MilDataType, std::vector<std::int64_t>>;
    std::mutex lock_;
    std::map<Key, std::weak_ptr<const ConstantData>> entries_;
};

// This is 2 GiB, the limit readBundleProgram gives the file reader for the program text.
constexpr std::size_t maximumProgramBytes = std::size_t{1} << 31;

// Literal inputs up to this size take part in a folded op's key by their bytes.
constexpr std::size_t keyedLiteralBytes = 4096;

std::mutex extraPassLock;
std::function<void(MilGraph&)> extraPassInstalled;

// Returns a copy, so the lock is free again when the pass runs. A pass may thus install another
// one without a deadlock, and a build under way keeps the pass it copied.
std::function<void(MilGraph&)> extraPass() {
    std::lock_guard guard(extraPassLock);
    return extraPassInstalled;
}

class Builder {
public:
    // The function, the options and the graph are held by reference and must outlive the builder;
    // MilGraph::build uses it as a temporary within one statement.
    Builder(const MilFunction& function, const GraphBuildOptions& options, MilGraph& graph)
        : function_(function), options_(options), registry_(options.registry ? *options.registry : OpRegistry::builtIn()), graph_(graph) {}

    void build() {
        graph_.name = function_.name;
        const auto revision = opsetRevision(function_.opset);
        if (!revision) unsupported(function_.position, fmt::format("the opset {} of function {} is not known", function_.opset, function_.name));
        graph_.revision = *revision;
        // Collects the names of all ops the registry lacks before any node is built, so one error
        // lists them together. The kernel flag is the same one node() passes to find(), which is
        // why node() can use the definition it gets without a null check.
        const auto missing = MilGraph::missingOps(function_, registry_, !options_.inferOnly);
        if (!missing.empty()) {
            throw ModelError(ModelError::Case::unsupportedBundle, options_.subject, "this backend lacks: " + opUsesText(missing));
        }
        // The outermost scope holds the function's inputs. block() opens a further one for the
        // body, so the body's names cannot repeat an input's.
        scopes_.emplace_back();
        for (const auto& parameter : function_.parameters) {
            const int id = define(parameter, GraphValue::Origin::input);
            graph_.inputs.push_back(id);
        }
        // Checked before the body is built, so a bundle whose two descriptions disagree is refused
        // before its weights are loaded or folded.
        if (options_.description) checkSignature(*options_.description);
        graph_.body = block(function_.body, {});
        scopes_.pop_back();
        if (!options_.inferOnly) {
            // Stands outside the rewrite option: state updates are joined even when the other
            // rewrites are switched off. Graphs built for inference alone skip all passes, since
            // they are not run.
            updateStatesInPlace(graph_.body);
            if (options_.rewrite) {
                rewriteLayout(graph_);
                fuseAttention(graph_);
                readHeadsWhereTheyLie(graph_);
                readCachesWhereTheyLie(graph_);
                dropUnreadNodes(graph_);
                fuseElementwise(graph_);
                // The installed pass sees the graph after the built-in rewrites and before
                // finish(), so constants it adds or stops using are counted or released like the
                // others.
                if (const auto pass = extraPass()) pass(graph_);
            }
        }
        finish();
    }

private:
    // A read_state whose value only a slice_update takes, written back to the same state by
    // the next write_state with nothing else between them using that state, becomes one
    // slice_update into the state's buffer: a step of a key/value cache writes its new rows
    // instead of copying the whole cache twice.
    static void updateStatesInPlace(GraphBlock& body) {
        auto& nodes = body.nodes;
        std::map<int, int> uses;
        countValueUses(body, uses);
        // Gives the first value bound to a parameter; at(0) throws when nothing is bound to it.
        auto only = [&](const GraphNode& node, const char* parameter) {
            return node.params[static_cast<std::size_t>(node.op->parameterIndex(parameter))].values.at(0);
        };
        std::vector<bool> removed(nodes.size(), false);
        for (std::size_t w = 0; w < nodes.size(); ++w) {
            if (nodes[w].op->name != "write_state" || !nodes[w].blocks.empty()) continue;
            const int state = only(nodes[w], "input"), data = only(nodes[w], "data");
            // The write has to be the data's sole use. The rewritten update gives no output, so a
            // second reader would be left with a value nothing makes.
            if (uses[data] != 1) continue;
            // The slice_update giving the data, and the read_state giving its x.
            std::size_t u = w;
            // Walks back to the node whose one output is the data. When none matches, the last
            // decrement wraps u to the largest size_t: with w = 0 the test 0 > 0 fails, u becomes
            // that maximum, and the check u >= w below rejects it.
            while (u-- > 0 && (nodes[u].outputs.size() != 1 || nodes[u].outputs[0] != data)) {
            }
            if (u >= w || nodes[u].op->name != "slice_update" || removed[u]) continue;
            const int read = only(nodes[u], "x");
            // For the same reason the value read may have no reader but the update: its read_state
            // is removed.
            if (uses[read] != 1) continue;
            std::size_t r = u;
            while (r-- > 0 && (nodes[r].outputs.size() != 1 || nodes[r].outputs[0] != read)) {
            }
            if (r >= u || nodes[r].op->name != "read_state" || only(nodes[r], "input") != state) continue;
            bool alone = true;
            // Looks at each node between the read and the write except the update itself. One that
            // takes the same state could see it changed too early or change it in between. A node
            // with nested blocks also stops the rewrite, because the uses inside its blocks are
            // not examined here.
            for (std::size_t k = r + 1; k < w && alone; ++k) {
                if (k == u) continue;
                for (const auto& binding : nodes[k].params) alone = alone && std::find(binding.values.begin(), binding.values.end(), state) == binding.values.end();
                alone = alone && nodes[k].blocks.empty();
            }
            if (!alone) continue;
            GraphNode& update = nodes[u];
            update.op = &stateSliceUpdateOp();
            // The tensor x is replaced by the state itself as the first parameter. The other
            // bindings stay as they are, so the state update op must take its parameters in the
            // same order as slice_update.
            update.params[0] = ParamBinding{.values = {state}, .present = true};
            update.outputs.clear();
            // Nodes are only marked here and dropped after the loop, since erasing them now would
            // shift the indexes the loop works with.
            removed[r] = removed[w] = true;
        }
        dropNodes(body, removed);
    }

    [[noreturn]] void fail(const SourcePosition& at, ModelError::Case errorCase, const std::string& message) const {
        // A message reads like "model.mil:12:5: ..." when the options name that file, with line
        // and column counted from 1.
        throw ModelError(errorCase, options_.subject, fmt::format("{}:{}:{}: {}", options_.file, at.line, at.column, message));
    }
    [[noreturn]] void damaged(const SourcePosition& at, const std::string& message) const { fail(at, ModelError::Case::damagedBundle, message); }
    [[noreturn]] void unsupported(const SourcePosition& at, const std::string& message) const {
        fail(at, ModelError::Case::unsupportedBundle, message);
    }

    int lookup(const std::string& name, const SourcePosition& at) const {
        // Searches from the innermost scope outward. As define() refuses a name that any open
        // scope already has, there is no shadowing, and at most one scope can match.
        for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
            if (auto found = scope->find(name); found != scope->end()) return found->second;
        }
        damaged(at, fmt::format("the value {} is used before it is defined", name));
    }

    int addValue(GraphValue value) {
        // Four arrays grow together here and share the value id as their index. known_ and types_
        // repeat the graph's constants and types as plain arrays, because the inference and run
        // contexts take pointers to them. Whoever changes a value's type or constant during the
        // build must change the copy too, as node() and setFolded() do. Growing may move the
        // arrays, so references and pointers into them do not last across this call.
        recipes_.emplace_back();
        graph_.values.push_back(std::move(value));
        known_.push_back(graph_.values.back().constant.get());
        types_.push_back(graph_.values.back().type);
        return static_cast<int>(graph_.values.size() - 1);
    }

    int define(const MilNamedType& named, GraphValue::Origin origin) {
        // All open scopes are checked, not just the innermost, so a nested block cannot redefine
        // an outer name. Two sibling blocks may use the same name, since the first one's scope is
        // closed before the second opens.
        for (const auto& scope : scopes_) {
            if (scope.count(named.name)) damaged(named.position, fmt::format("the value {} is defined twice", named.name));
        }
        ValueType type;
        try {
            // symbolNames_ lives as long as the builder, so a symbolic size named in several
            // places of the function stands for the same dimension throughout.
            type = valueTypeOf(named.type, graph_.symbols, symbolNames_);
        } catch (const OpUnsupported& error) {
            unsupported(named.position, fmt::format("{}: {}", named.name, error.what()));
        }
        const int id = addValue({.name = named.name, .type = type, .origin = origin});
        scopes_.back()[named.name] = id;
        return id;
    }

    void checkSignature(const ModelDescription& description) {
        std::map<std::string, const GraphValue*> parameters;
        // The pointers into the graph's values stay valid because nothing in this method adds a
        // value.
        for (int id : graph_.inputs) parameters[graph_.value(id).name] = &graph_.value(id);
        auto disagree = [&](const std::string& what) {
            damaged(function_.position, fmt::format("function {} disagrees with coremldata.bin: {}", function_.name, what));
        };
        for (const auto& [name, feature] : description.inputs) {
            auto found = parameters.find(name);
            if (found == parameters.end() || found->second->type.kind != ValueType::Kind::tensor) {
                disagree(fmt::format("it has no input {}", name));
            }
            // A feature without an array constraint is checked for its presence alone.
            if (!feature.multiArrayConstraint) continue;
            const auto& constraint = *feature.multiArrayConstraint;
            const auto& type = found->second->type;
            // An array type with no program type gives an empty optional, which equals no type and
            // so counts as a disagreement.
            if (programTypeOf(constraint.dataType) != type.dataType) {
                disagree(fmt::format("the input {} is {} in the program, {} in the description", name, milTypeName(type.dataType),
                                     dataTypeName(constraint.dataType)));
            }
            // Inputs are compared by rank and not by size, since either side may leave sizes open.
            // States, further down, have to agree in each dimension.
            if (declaredRank(constraint) != static_cast<std::size_t>(type.dims.rank)) {
                disagree(fmt::format("the input {} has rank {} in the program, {} in the description", name, type.dims.rank,
                                     declaredRank(constraint)));
            }
        }
        // The same comparison from the program's side: a parameter the description does not
        // mention is an error too, so neither side can have an input or state the other lacks.
        for (const auto& [name, value] : parameters) {
            if (value->type.kind == ValueType::Kind::state) {
                auto state = description.states.find(name);
                if (state == description.states.end()) disagree(fmt::format("the description has no state {}", name));
                if (programTypeOf(state->second.dataType) != value->type.dataType ||
                    Dims::ofVector(std::vector<std::int64_t>(state->second.shape.begin(), state->second.shape.end())) != value->type.dims) {
                    disagree(fmt::format("the state {} is {} in the program", name, valueTypeText(value->type)));
                }
            } else if (!description.inputs.count(name)) {
                disagree(fmt::format("the description has no input {}", name));
            }
        }
        for (const auto& [name, state] : description.states) {
            auto found = parameters.find(name);
            if (found == parameters.end() || found->second->type.kind != ValueType::Kind::state) disagree(fmt::format("it has no state {}", name));
        }
        for (const auto& [name, feature] : description.outputs) {
            // Outputs can be checked by name only, because the body has not been built yet and
            // their types are not inferred.
            if (std::find(function_.body.outputs.begin(), function_.body.outputs.end(), name) == function_.body.outputs.end()) {
                disagree(fmt::format("it has no output {}", name));
            }
        }
    }

    GraphBlock block(const MilBlock& source, const std::vector<MilNamedType>& parameters) {
        GraphBlock result;
        scopes_.emplace_back();
        // Parameters are defined before the statements that read them. The function's own body
        // comes with an empty list, as its inputs are already defined in the scope around it.
        for (const auto& parameter : parameters) result.parameters.push_back(define(parameter, GraphValue::Origin::blockParameter));
        for (const auto& statement : source.statements) node(statement, result);
        // Outputs have to be looked up while the block's scope is open; once it is popped, the
        // names defined inside are gone and just their ids remain.
        for (const auto& name : source.outputs) result.outputs.push_back(lookup(name, source.position));
        scopes_.pop_back();
        return result;
    }

    int constantValue(std::shared_ptr<const ConstantData> data, const std::string& name) {
        // The type is read first because the next statement moves the data away.
        ValueType type = ValueType::tensor(data->type(), data->dims());
        return addValue({.name = name, .type = type, .origin = GraphValue::Origin::constant, .constant = std::move(data)});
    }

    int literalValue(const MilLiteral& literal, const std::string& name, const SourcePosition& at) {
        try {
            auto data = literalConstant(literal, options_.loadBlob, name);
            // Counted here, where constants enter from the program, so default values and folded
            // results do not add to what the bundle is said to store.
            countStored(data);
            return constantValue(std::move(data), name);
        } catch (const OpError& error) {
            damaged(at, error.what());
        } catch (const OpUnsupported& error) {
            unsupported(at, error.what());
        }
    }

    void bindOperand(const MilOperand& operand, ParamBinding& binding, const std::string& name, const SourcePosition& at) {
        switch (operand.kind) {
            case MilOperand::Kind::name: binding.values.push_back(lookup(operand.name, at)); break;
            case MilOperand::Kind::literal: binding.values.push_back(literalValue(operand.literal.at(0), name, at)); break;
            case MilOperand::Kind::tuple:
                // Tuples are flattened: ((a, b), c) binds three values in the order a, b, c. Items
                // that are literals all take the parameter's name.
                for (const auto& item : operand.items) bindOperand(item, binding, name, at);
                break;
        }
    }

    void node(const MilStatement& statement, GraphBlock& into) {
        const OpDefinition* op = registry_.find(statement.op, !options_.inferOnly);
        GraphNode node;
        node.op = op;
        node.position = statement.position;
        // The bindings run parallel to the op's parameter list: params[k] belongs to
        // parameters[k]. The rest of the build relies on this, finding a binding through
        // parameterIndex.
        node.params.resize(op->parameters.size());
        for (const auto& attribute : statement.attributes) {
            if (attribute.name == "name" && attribute.value.kind == MilLiteral::Kind::tensor && attribute.value.strings.size() == 1) {
                node.name = attribute.value.strings.front();
            }
        }
        // Without a name attribute the node takes its first output's name, or the op's name when
        // it has no outputs. This name appears in errors and in the names of its literal
        // constants.
        if (node.name.empty()) node.name = statement.outputs.empty() ? statement.op : statement.outputs.front().name;
        const std::string where = fmt::format("op {} ({})", node.name, statement.op);

        // Arguments first, then the attributes that name parameters.
        for (const auto& argument : statement.arguments) {
            const int index = op->parameterIndex(argument.name);
            // An argument the op does not know is refused, since ignoring it could change the
            // result. An attribute with an unknown name is passed over in the loop after this one.
            if (index < 0) unsupported(argument.position, fmt::format("{}: the parameter {} is not supported", where, argument.name));
            auto& binding = node.params[static_cast<std::size_t>(index)];
            if (binding.present) damaged(argument.position, fmt::format("{}: the parameter {} is given twice", where, argument.name));
            binding.present = true;
            const bool tuple = op->parameters[static_cast<std::size_t>(index)].form == ParamSpec::Form::tuple;
            if (argument.operand.kind == MilOperand::Kind::tuple && !tuple) {
                unsupported(argument.position, fmt::format("{}: a tuple for the parameter {} is not supported", where, argument.name));
            }
            bindOperand(argument.operand, binding, node.name + "_" + argument.name, argument.position);
        }
        for (const auto& attribute : statement.attributes) {
            const int index = op->parameterIndex(attribute.name);
            // An argument wins over an attribute of the same name, and of two attributes naming
            // one parameter the first wins, as it marks the binding present.
            if (index < 0 || node.params[static_cast<std::size_t>(index)].present) continue;
            auto& binding = node.params[static_cast<std::size_t>(index)];
            binding.present = true;
            binding.values.push_back(literalValue(attribute.value, node.name + "_" + attribute.name, statement.position));
        }
        for (std::size_t k = 0; k < op->parameters.size(); ++k) {
            const auto& expected = op->parameters[k];
            auto& binding = node.params[k];
            if (!binding.present) {
                if (expected.required) damaged(statement.position, fmt::format("{}: the required parameter {} is missing", where, expected.name));
                // An optional parameter without a default stays unbound with present false, so
                // code reading bindings must expect an empty list.
                if (expected.defaultValue.empty()) continue;
                binding.present = true;
                const auto* data = defaultConstant(*op, k);
                // Builds a pointer that owns nothing: the default constant is kept alive by the
                // map in defaultConstant, not by this graph.
                binding.values.push_back(constantValue(std::shared_ptr<const ConstantData>(std::shared_ptr<const void>(), data), expected.name));
                continue;
            }
            if (expected.form == ParamSpec::Form::constant) {
                for (int id : binding.values) {
                    // Values folded earlier count as constants here, so a parameter computed from
                    // constants is accepted as if the program had written its result.
                    if (!graph_.value(id).constant) {
                        unsupported(statement.position, fmt::format("{}: the parameter {} is computed, only a constant is supported", where, expected.name));
                    }
                }
            }
        }
        if (op->name.starts_with("random_") && !options_.inferOnly) node.seed = drawSeed(node, where);
        // Nested blocks are built before the types are inferred, so the op's inference gets the
        // node with its blocks in place. They also add values, which may move the arrays; the
        // pointers passed to InferContext are therefore taken after this line.
        for (const auto& nested : statement.blocks) node.blocks.push_back(block(nested, nested.parameters));

        std::vector<ValueType> inferred;
        try {
            InferContext context(node, types_.data(), known_.data(), graph_.revision, graph_.symbols);
            inferred = op->infer(context);
        } catch (const OpError& error) {
            damaged(statement.position, fmt::format("{}: {}", where, error.what()));
        } catch (const OpUnsupported& error) {
            unsupported(statement.position, fmt::format("{}: {}", where, error.what()));
        }
        // The counts must agree before the outputs are paired by index below.
        if (inferred.size() != statement.outputs.size()) {
            damaged(statement.position, fmt::format("{} gives {} outputs, the program names {}", where, inferred.size(), statement.outputs.size()));
        }
        for (std::size_t k = 0; k < inferred.size(); ++k) {
            // Outputs are defined after the arguments are bound, so a statement that names its own
            // output as an input fails in lookup().
            const int id = define(statement.outputs[k], GraphValue::Origin::node);
            graph_.values[static_cast<std::size_t>(id)].type = merge(inferred[k], graph_.value(id).type, where, statement.outputs[k]);
            types_[static_cast<std::size_t>(id)] = graph_.value(id).type;
            node.outputs.push_back(id);
        }
        // A folded node does not enter the graph. Its outputs have become constants under the same
        // ids, so later statements bind to them as usual.
        if (!fold(node, where)) into.nodes.push_back(std::move(node));
    }

    // A random op's seed: its draws cannot match the platform the bundle was made for, so it
    // runs only with a seed the configuration gives, mixed with the op's own seed and its
    // place among the function's random ops.
    std::uint64_t drawSeed(const GraphNode& node, const std::string& where) {
        if (!options_.randomSeed) {
            unsupported(node.position, fmt::format("{}: random draws cannot match the platform the bundle was made for; they run only "
                                                   "when the model's configuration gives a seed",
                                                   where));
        }
        const auto& own = node.params[static_cast<std::size_t>(node.op->parameterIndex("seed"))];
        // -1 stands for an op without a seed of its own.
        const std::int64_t opSeed = own.present && !own.values.empty() ? graph_.value(own.values[0]).constant->integer(0) : -1;
        auto mix = [](std::uint64_t x) {  // splitmix64's finaliser
            x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
            x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
            return x ^ (x >> 31);
        };
        // The counter goes up with each random op, in statement order, and is added before the
        // last mixing. Two ops with the same own seed thus draw from different seeds, 1 being
        // added for the first and 2 for the second, while building the same function again with
        // the same configured seed gives the same ones.
        return mix(mix(*options_.randomSeed ^ mix(static_cast<std::uint64_t>(opSeed))) + ++randomOps_);
    }

    // The printed type wins where it gives a size the inference left open; where both give
    // one, they must agree.
    ValueType merge(const ValueType& inferred, const ValueType& printed, const std::string& where, const MilNamedType& output) const {
        // Raises the fault for any disagreement, showing both types in full. It does not return,
        // so the code after a failed check can rely on equal kinds and ranks.
        auto mismatch = [&] {
            damaged(output.position, fmt::format("{}: the output {} is inferred as {}, the program prints {}", where, output.name,
                                                 valueTypeText(inferred), valueTypeText(printed)));
        };
        if (inferred.kind != printed.kind || inferred.dims.rank != printed.dims.rank) mismatch();
        if (inferred.dataType != printed.dataType) {
            // The same computation either way, but the declared type decides casts and outputs.
            mismatch();
        }
        ValueType merged = inferred;
        for (int d = 0; d < inferred.dims.rank; ++d) {
            const auto mine = inferred.dims[d];
            const auto theirs = printed.dims[d];
            // Sizes are zero or more and open dimensions are negative, so two sizes are compared
            // only when both are known. Inferred [?, 4] with printed [2, 4] gives [2, 4]; inferred
            // [2, 4] with printed [?, 4] stays [2, 4]; 3 against 4 is a mismatch.
            if (theirs >= 0 && mine >= 0 && mine != theirs) mismatch();
            if (theirs >= 0) merged.dims[d] = theirs;
        }
        return merged;
    }

    // Runs a node whose inputs are all constant once, now, and turns its outputs into
    // constants. False when it must run with each prediction.
    bool fold(GraphNode& node, const std::string& where) {
        // Building for inference alone folds nothing but const, whose value needs no kernel. Ops
        // with effects or nested blocks are left for the run.
        if ((options_.inferOnly && node.op->name != "const") || node.op->hasEffects || !node.blocks.empty()) return false;
        const int shapeOnly = node.op->shapeOf.empty() ? -1 : node.op->parameterIndex(node.op->shapeOf);
        for (std::size_t k = 0; k < node.params.size(); ++k) {
            for (int id : node.params[k].values) {
                const auto& value = graph_.value(id);
                // A parameter the op reads only for its shape needs known sizes, not known
                // elements. An op that gives the shape of a computed tensor can thus be folded
                // once that shape is fixed. With shapeOnly at -1 no parameter matches, and all of
                // them must be constant.
                if (static_cast<int>(k) == shapeOnly ? !value.type.dims.known() : !value.constant) return false;
            }
        }
        std::vector<std::shared_ptr<ConstantData>> outputs;
        for (int id : node.outputs) {
            const auto& type = graph_.value(id).type;
            // Storage for the outputs is allocated before the kernel runs, so their shapes must be
            // fully known.
            if (type.kind != ValueType::Kind::tensor || !type.dims.known()) return false;
        }
        // A constant's value is its own data: nothing to compute or copy.
        if (node.op->name == "const") {
            auto& output = graph_.values[static_cast<std::size_t>(node.outputs[0])];
            output.constant = graph_.value(node.params[0].values[0]).constant;
            output.origin = GraphValue::Origin::constant;
            known_[static_cast<std::size_t>(node.outputs[0])] = output.constant.get();
            // The const passes its literal's recipe on, so an op decoding weights gets the same
            // fold key whether it reads the literal directly or through a const.
            recipes_[static_cast<std::size_t>(node.outputs[0])] = recipe(node.params[0].values[0]);
            return true;
        }
        // Parts that are runs of a constant read it where it is.
        if (const auto parts = partOffsets(node, types_.data(), known_.data(), graph_.revision); !parts.empty()) {
            const auto& source = graph_.value(node.params[static_cast<std::size_t>(node.op->parameterIndex(node.op->partsOf))].values.at(0)).constant;
            // The offsets count bytes of the expanded storage, which a packed weight does not
            // have, so that case goes on to the ordinary path.
            if (!source->packedWeight()) {
                for (std::size_t k = 0; k < node.outputs.size(); ++k) {
                    const auto& type = graph_.value(node.outputs[k]).type;
                    // The part points into the source's bytes and is given the source as its
                    // owner, so the memory stays while any part is held. The empty key leaves the
                    // part without a recipe of its own.
                    setFolded(node.outputs[k], ConstantData::borrowing(type.dataType, type.dims, static_cast<const std::byte*>(source->data()) + parts[k], source),
                              {}, k);
                }
                return true;
            }
        }
        const std::string key = foldKey(node);
        if (!key.empty()) {
            // A hit takes results another build already computed, so nothing is charged here. If
            // the constant is still used at the end, hold() counts it for this graph.
            if (auto cached = FoldCache::shared().find(key); cached && cached->size() == node.outputs.size()) {
                for (std::size_t k = 0; k < node.outputs.size(); ++k) setFolded(node.outputs[k], (*cached)[k], key, k);
                return true;
            }
        }
        // Tried before anything is charged or allocated: a weight that can stay packed is not
        // expanded here, and finish() decides later whether it has to be.
        if (auto packed = packedFold(node, where)) {
            setFolded(node.outputs[0], packed, key, 0);
            if (!key.empty()) FoldCache::shared().put(key, {packed});
            return true;
        }
        auto& tensors = foldTensors_;
        // The array is kept between folds to avoid building it anew for each node. Entries of
        // other nodes may be stale, which does no harm as long as a kernel reads only the values
        // of its own node.
        tensors.resize(graph_.values.size());
        for (std::size_t p = 0; p < node.params.size(); ++p) {
            const auto& readsStored = node.op->readsStored;
            const bool stored = std::find(readsStored.begin(), readsStored.end(), node.op->parameters[p].name) != readsStored.end();
            for (int id : node.params[p].values) {
                const auto& value = graph_.value(id);
                // A packed blob the kernel reads as stored is never widened as a whole, nor a
                // compressed weight a product reads packed.
                const bool decode = value.constant && !(stored && value.constant->raw() && !value.constant->decoded());
                const bool packed = std::find(node.op->readsPacked.begin(), node.op->readsPacked.end(), node.op->parameters[p].name) != node.op->readsPacked.end();
                // There are three cases. A parameter the kernel takes from the stored form gets
                // its type and shape with null data; one the op lists as read packed gets the
                // constant's view(); the rest get tensor(), the elements themselves.
                tensors[static_cast<std::size_t>(id)] = !decode ? Tensor{value.type.dataType, value.type.dims, nullptr}
                                                        : packed ? value.constant->view() : value.constant->tensor();
            }
        }
        for (int id : node.outputs) {
            const auto& type = graph_.value(id).type;
            // Text outputs are not computed ahead. This is settled in a loop of its own, before
            // the next one charges or allocates, so that returning false leaves the budget
            // untouched.
            if (storageOf(type.dataType) == Storage::text) return false;
        }
        for (int id : node.outputs) {
            const auto& type = graph_.value(id).type;
            // The charge comes before the allocation, so an output too large for the budget is
            // refused instead of exhausting memory.
            charge(node, where, graph_.value(id).name, tensorBytes(type));
            auto data = ConstantData::make(type.dataType, type.dims);
            tensors[static_cast<std::size_t>(id)] = {type.dataType, type.dims, data->mutableData()};
            outputs.push_back(std::move(data));
        }
        Scratch scratch;
        try {
            RunContext context(node, types_.data(), known_.data(), graph_.revision, tensors.data(), MilThreadPool::shared(), scratch);
            node.op->run(context);
        } catch (const OpError& error) {
            // The inputs are the bundle's own constants, so a kernel that fails on them points to
            // a fault in the bundle and is reported at the statement.
            damaged(node.position, fmt::format("{}: {}", where, error.what()));
        } catch (const PredictionError& error) {
            damaged(node.position, error.what());
        } catch (const OpUnsupported& error) {
            unsupported(node.position, fmt::format("{}: {}", where, error.what()));
        }
        std::vector<std::shared_ptr<const ConstantData>> made(outputs.begin(), outputs.end());
        for (std::size_t k = 0; k < node.outputs.size(); ++k) setFolded(node.outputs[k], made[k], key, k);
        if (!key.empty()) FoldCache::shared().put(key, made);
        return true;
    }

    // Counts a constant the build is about to compute against the budget, refusing the
    // bundle (before anything is allocated) when it would pass it.
    void charge(const GraphNode& node, const std::string& where, const std::string& name, std::optional<std::size_t> needed) {
        const bool overflows = !needed;
        const std::size_t bytes = needed.value_or(0);
        // What is left is clamped at zero so that the unsigned subtraction cannot wrap. With a
        // budget of 1000 and 700 taken, an output of 300 bytes passes and one of 301 is refused. A
        // size that overflowed is refused whatever the budget.
        if (overflows || bytes > options_.memoryBudget - std::min(options_.memoryBudget, computed_)) {
            unsupported(node.position, fmt::format("{}: its output {} needs {} bytes, more than the {} bytes of the model's memory budget left "
                                                   "({} of {} taken by constants computed before it)",
                                                   where, name, overflows ? std::string("more than 2^64") : std::to_string(bytes),
                                                   options_.memoryBudget - std::min(options_.memoryBudget, computed_), computed_, options_.memoryBudget));
        }
        // This grows with every computed output, even one finish() later drops, so it bounds the
        // work of folding. What the finished graph holds is counted apart, in
        // computedConstantBytes.
        computed_ += bytes;
    }

    // The weight a constexpr op decodes, kept packed until finish() knows whether only
    // products read it; null for a form that is expanded at once.
    std::shared_ptr<const ConstantData> packedFold(const GraphNode& node, const std::string& where) {
        if (!node.op->name.starts_with("constexpr_") || node.outputs.size() != 1) return nullptr;
        const auto& type = graph_.value(node.outputs[0]).type;
        // Only weights computed with as 32-bit floats can stay packed; others go on to be
        // expanded.
        if (storageOf(type.dataType) != Storage::f32) return nullptr;
        std::shared_ptr<const PackedWeight> weight;
        try {
            weight = packedWeightOf(NodeView(node, types_.data(), known_.data(), graph_.revision), [&](std::string_view parameter) {
                const auto& binding = node.params[static_cast<std::size_t>(node.op->parameterIndex(parameter))];
                // The view of the node carries raw pointers. This callback hands out the owning
                // pointer of a parameter, so the packed weight can keep its sources alive after
                // finish() lets go of their values.
                return graph_.value(binding.values.at(0)).constant;
            });
        } catch (const OpError& error) {
            damaged(node.position, fmt::format("{}: {}", where, error.what()));
        }
        return weight ? ConstantData::packed(type.dataType, type.dims, std::move(weight)) : nullptr;
    }

    void setFolded(int id, std::shared_ptr<const ConstantData> data, const std::string& key, std::size_t output) {
        auto& value = graph_.values[static_cast<std::size_t>(id)];
        value.constant = std::move(data);
        value.origin = GraphValue::Origin::constant;
        // known_ must follow the value's constant at once, since the next statement's inference
        // reads it from there.
        known_[static_cast<std::size_t>(id)] = value.constant.get();
        // The output's number keeps several outputs of one op apart: the first gets the key
        // followed by "#0". An op that reads this value builds its own key from it, so chains of
        // decoding ops can be shared too.
        if (!key.empty()) recipes_[static_cast<std::size_t>(id)] = fmt::format("{}#{}", key, output);
    }

    // Where a constant comes from, as a key for the fold cache; empty when it has none
    // worth keeping (a large inline literal).
    std::string recipe(int id) const {
        const auto& own = recipes_[static_cast<std::size_t>(id)];
        // The sources are tried in order: the recipe noted while folding, the blob it was read
        // from, then the bytes themselves if they are few.
        if (!own.empty()) return own;
        const auto& data = *graph_.value(id).constant;
        if (!data.source().empty()) return data.source();
        if (data.byteCount() > keyedLiteralBytes || storageOf(data.type()) == Storage::text) return {};
        // Type and shape go in front of the bytes, because the same bytes under another type or
        // shape are another input.
        std::string text = fmt::format("{}{}=", milTypeName(data.type()), dimsText(data.dims()));
        const auto* bytes = static_cast<const unsigned char*>(data.data());
        // Two hex digits a byte: the bytes 1 and 255 become "01ff".
        for (std::size_t k = 0; k < data.byteCount(); ++k) text += fmt::format("{:02x}", bytes[k]);
        return text;
    }

    // The key of a folded op that decodes weights: the op and where each input comes from.
    std::string foldKey(const GraphNode& node) const {
        if (!node.op->name.starts_with("constexpr_")) return {};
        std::string key = node.op->name + "(";
        for (std::size_t k = 0; k < node.params.size(); ++k) {
            for (int id : node.params[k].values) {
                const std::string part = recipe(id);
                // One input that cannot be named makes the whole op unshared: a key without it
                // could match an op over other data.
                if (part.empty()) return {};
                // Parameter names are written into the key, so the same constants bound to
                // different parameters give different keys.
                key += fmt::format("{}={};", node.op->parameters[k].name, part);
            }
        }
        return key + ")";
    }

    static void markUses(const GraphBlock& block, std::vector<bool>& used) {
        for (const auto& node : block.nodes) {
            for (const auto& binding : node.params) {
                for (int id : binding.values) used[static_cast<std::size_t>(id)] = true;
            }
            for (const auto& nested : node.blocks) markUses(nested, used);
        }
        // A block's outputs count as uses though no node reads them; without this, a constant
        // returned directly would be dropped by finish().
        for (int id : block.outputs) used[static_cast<std::size_t>(id)] = true;
    }

    // Marks the values something reads other than as a packed weight of a product.
    static void markUnpackedUses(const GraphBlock& block, std::vector<bool>& unpacked) {
        for (const auto& node : block.nodes) {
            for (std::size_t k = 0; k < node.params.size(); ++k) {
                const auto& packed = node.op->readsPacked;
                const bool readsPacked = std::find(packed.begin(), packed.end(), node.op->parameters[k].name) != packed.end();
                // Once marked, a value stays marked: a single reader that needs the plain elements
                // outweighs any number of products that could read it packed.
                for (int id : node.params[k].values) unpacked[static_cast<std::size_t>(id)] = unpacked[static_cast<std::size_t>(id)] || !readsPacked;
            }
            for (const auto& nested : node.blocks) markUnpackedUses(nested, unpacked);
        }
        // An output leaves the block whole, so it needs its plain elements.
        for (int id : block.outputs) unpacked[static_cast<std::size_t>(id)] = true;
    }

    // How the products read each constant, where they alone read it and all in one form
    // (none otherwise).
    void markProductReads(const GraphBlock& block, std::map<const ConstantData*, std::optional<ProductForm>>& reads) const {
        const auto mark = [&](int id, std::optional<ProductForm> form) {
            const auto& constant = graph_.value(id).constant;
            if (!constant) return;
            // Reads are gathered by constant, not by value id, so two values naming the same data
            // are judged together. The first read records its form and a later one that differs
            // clears it for good: a weight read transposed by a linear and plain by a matmul ends
            // with none.
            const auto [at, fresh] = reads.emplace(constant.get(), form);
            if (!fresh && at->second != form) at->second = std::nullopt;
        };
        for (const auto& node : block.nodes) {
            // A constant parameter's first element, the default where the node leaves it out;
            // none where it is computed.
            const auto setting = [&](std::string_view name, double otherwise) -> std::optional<double> {
                const int index = node.op->parameterIndex(name);
                if (index < 0 || static_cast<std::size_t>(index) >= node.params.size() || node.params[static_cast<std::size_t>(index)].values.empty()) {
                    return otherwise;
                }
                const auto& constant = graph_.value(node.params[static_cast<std::size_t>(index)].values[0]).constant;
                // A setting that is computed or has more than one element gives nullopt. That
                // equals no number, so the tests below then choose no form.
                if (!constant || constant->count() != 1) return std::nullopt;
                return constant->number(0);
            };
            const auto& packedParameters = node.op->readsPacked;
            for (std::size_t k = 0; k < node.params.size(); ++k) {
                const std::string& name = node.op->parameters[k].name;
                // Stays empty for reads that are not by a known product, and mark() then rules out
                // packing for that constant.
                std::optional<ProductForm> form;
                // A linear's weight is laid out [outputs, inputs] and multiplies the input as its
                // transpose, so it has the same form as a matmul's y with transpose_y set.
                if (node.op->name == "linear" && name == "weight") form = ProductForm{ProductForm::Kind::transposed};
                if (node.op->name == "linear_sum" && (name == "weight" || name == "other_weight")) form = ProductForm{ProductForm::Kind::transposed};
                if (node.op->name == "linear_group" && name.starts_with("weight")) form = ProductForm{ProductForm::Kind::transposed};
                // Only the right operand of a matmul is considered, and only when x is known not
                // to be transposed.
                if (node.op->name == "matmul" && name == "y" && setting("transpose_x", 0) == 0.0) {
                    if (const auto transposeY = setting("transpose_y", 0)) form = ProductForm{*transposeY != 0 ? ProductForm::Kind::transposed : ProductForm::Kind::plain};
                }
                // A 1-D conv of more than one tap over more than one channel a group (neither
                // pointwise nor depthwise) whose product is the shared one, as far as its
                // output's length is known (a conv whose product is not reads it back whole).
                const bool convWeight = node.op->name == "conv" && name == "weight" &&
                                        std::find(packedParameters.begin(), packedParameters.end(), name) != packedParameters.end();
                if (convWeight && !node.params[k].values.empty() && !node.outputs.empty()) {
                    const auto& weight = graph_.value(node.params[k].values[0]).constant;
                    const auto groups = setting("groups", 1);
                    const Dims& out = graph_.value(node.outputs[0]).type.dims;
                    if (weight && weight->dims().rank == 3 && weight->dims()[1] > 1 && weight->dims()[2] > 1 && groups && *groups >= 1 &&
                        weight->dims()[0] % static_cast<std::int64_t>(*groups) == 0) {
                        // The weight is laid out [output channels, input channels a group, taps].
                        // With [512, 256, 3] and 2 groups, each group's product has 512 / 2 = 256
                        // rows and a depth of 256 * 3 = 768.
                        const auto rows = static_cast<std::size_t>(weight->dims()[0] / static_cast<std::int64_t>(*groups));
                        const auto depth = static_cast<std::size_t>(weight->dims()[1] * weight->dims()[2]);
                        // An open length is taken as a long one.
                        const std::int64_t length = out.rank == 3 && out[2] >= 0 ? out[2] : std::int64_t{1} << 20;
                        if (panelGemmSharesA(rows, static_cast<std::size_t>(length), depth)) {
                            // The group count is part of the form, because the rows are divided
                            // among the groups.
                            form = ProductForm{ProductForm::Kind::rows, static_cast<std::size_t>(*groups)};
                        }
                    }
                }
                for (int id : node.params[k].values) mark(id, form);
            }
            for (const auto& nested : node.blocks) markProductReads(nested, reads);
        }
        // A constant a block gives out is read whole, so no product form may replace it.
        for (int id : block.outputs) mark(id, std::nullopt);
    }

    // Keeps the constants the remaining nodes and the outputs use, decoded now so that no
    // prediction pays for it (but for compressed weights only products read, which stay
    // packed, and fp32 weights only products read, held as their kernel reads them where the
    // budget has room), and lets go of the rest (the packed sources of folded weights, the
    // parameters of folded ops).
    void finish() {
        std::vector<bool> used(graph_.values.size(), false), unpacked(graph_.values.size(), false);
        markUses(graph_.body, used);
        markUnpackedUses(graph_.body, unpacked);
        std::map<const ConstantData*, std::optional<ProductForm>> reads;
        // Gathered before the loop below replaces any constant, as the map is keyed by the
        // constants' addresses. A weight replaced by its half-precision form is a new object, is
        // not found in the map, and so is not packed a second time.
        markProductReads(graph_.body, reads);
        std::set<const ConstantData*> counted;
        std::vector<std::pair<std::size_t, ProductForm>> productWeights;
        for (std::size_t id = 0; id < graph_.values.size(); ++id) {
            auto& value = graph_.values[id];
            if (!value.constant) continue;
            if (!used[id]) {
                // Only the constant is released. The value's entry stays, because ids are indexes
                // into this array and removing one would shift the others.
                value.constant.reset();
                continue;
            }
            // An fp16 weight only products read stays as the bundle stores it.
            if (!options_.inferOnly && !unpacked[id]) {
                if (auto half = storedHalfWeightOf(value.constant)) value.constant = ConstantData::packed(value.type.dataType, value.constant->dims(), std::move(half));
            }
            // An fp32 weight only products read, all in one form, may be held packed: decided
            // below, once every constant that must be held is counted. A view of another
            // constant (a part of it) is read where it lies: its source may have other readers.
            const bool ownsData = !value.constant->source().empty() || value.constant->ownedBytes() > 0;
            const auto read = reads.find(value.constant.get());
            const auto form = read != reads.end() ? read->second : std::nullopt;
            // The rank has to fit the form: 3 for a conv's rows, 2 for the matrices of linear and
            // matmul. Empty weights and weights already packed are held as they are.
            if (!options_.inferOnly && ownsData && form && value.constant->type() == MilDataType::fp32 && !value.constant->packedWeight() &&
                value.constant->dims().rank == (form->kind == ProductForm::Kind::rows ? 3 : 2) && value.constant->count() > 0) {
                productWeights.emplace_back(id, *form);
                continue;
            }
            hold(value, unpacked[id], counted);
        }
        // Packing only saves time, so it takes no room a held constant needs, and at most half
        // the budget, leaving the rest to plans, arenas and loops; a weight beyond it is read
        // as stored.
        std::map<const ConstantData*, std::shared_ptr<const ConstantData>> packedForProducts;
        const std::size_t packingRoom = options_.memoryBudget / 2;
        for (const auto& [id, form] : productWeights) {
            auto& value = graph_.values[id];
            // Several values may name one constant. The map packs it once and gives the same
            // result to the others, even if the room has run out in between.
            auto& packedOne = packedForProducts[value.constant.get()];
            // Example: with a budget of 1000 the room is 500; when 450 bytes are already counted,
            // 50 are left and a weight of 60 stays as stored. Each hold() below raises the count,
            // so room goes to the weights in order of their ids.
            const std::size_t left = packingRoom - std::min(packingRoom, graph_.computedConstantBytes);
            if (!packedOne && value.constant->byteCount() <= left) packedOne = ProductPackCache::shared().get(value.constant, form);
            if (packedOne) value.constant = packedOne;
            hold(value, unpacked[id], counted);
        }
        // Sums what the program's constants take in the bundle, including those the graph no
        // longer uses.
        for (const auto& [data, bytes] : storedBytes_) graph_.storedConstantBytes += bytes;
    }

    // Counts what holding a kept constant takes, and decodes it now where a prediction would.
    void hold(GraphValue& value, bool unpackedUse, std::set<const ConstantData*>& counted) {
        const PackedWeight* packed = value.constant->packedWeight();
        // A weight packed for the products' kernel has its budget entry made here without a
        // refusal, since finish() looked for room before packing it.
        if (packed && packed->productOperand()) {
            // Allocated to hold it: counted against the budget, once.
            if (counted.insert(value.constant.get()).second) {
                graph_.computedConstantBytes += packed->heldBytes();
                graph_.computedConstants.emplace_back(value.constant, packed->heldBytes());
            }
            graph_.constantBytes += packed->heldBytes();
            return;
        }
        // Compressed weights that nothing reads unpacked stay compressed. They are reported as
        // packed bytes and take nothing from the budget for computed constants.
        if (packed && !unpackedUse && !value.constant->decoded()) {
            graph_.constantBytes += packed->heldBytes();
            graph_.packedConstantBytes += packed->heldBytes();
            return;
        }
        if (!options_.inferOnly) {
            // What holding it allocates (decoding a stored weight, or what a fold or a
            // pass computed), counted once however many values name it.
            if (counted.insert(value.constant.get()).second) {
                // A constant already decoded costs what it owns itself. One not yet decoded will
                // cost its full expanded size, so that is what must fit.
                const std::size_t bytes = value.constant->decoded() ? value.constant->ownedBytes() : value.constant->byteCount();
                const std::size_t left = options_.memoryBudget - std::min(options_.memoryBudget, graph_.computedConstantBytes);
                // Tested before the call to data() below, so a bundle too large for the budget
                // fails with an error and not by exhausting memory.
                if (bytes > left) {
                    throw ModelError(ModelError::Case::unsupportedBundle, options_.subject,
                                     fmt::format("the constant {} of shape {} needs {} bytes to hold, more than the {} bytes of the model's "
                                                 "memory budget left",
                                                 value.name, dimsText(value.constant->dims()), bytes, left));
                }
                graph_.computedConstantBytes += bytes;
                // The list keeps each constant with its bytes, so computedConstantBytesOf can add
                // up several graphs without counting a shared constant twice.
                graph_.computedConstants.emplace_back(value.constant, bytes);
            }
            // Called for its effect: it makes the elements ready now, and the pointer it returns
            // is not needed.
            value.constant->data();
        }
        graph_.constantBytes += value.constant->byteCount();
    }

    // What the bundle stores for a constant read from the program: its blob's bytes or
    // its literal's, counted once per constant however often it is named.
    void countStored(const std::shared_ptr<const ConstantData>& data) {
        if (!data) return;
        // A blob counts with the bytes it has in the file, which may be fewer than its elements
        // take once widened.
        const std::size_t bytes = data->raw() ? data->raw()->byteCount : data->byteCount();
        storedBytes_.emplace(data.get(), bytes);
    }

    const MilFunction& function_;
    const GraphBuildOptions& options_;
    const OpRegistry& registry_;
    MilGraph& graph_;
    // One map for each open block, the innermost last.
    std::vector<std::map<std::string, int>> scopes_;
    std::map<std::string, std::int64_t> symbolNames_;
    std::vector<const ConstantData*> known_;
    std::vector<ValueType> types_;
    std::vector<Tensor> foldTensors_;  // by value id; only a folded node's own are set
    std::map<const ConstantData*, std::size_t> storedBytes_;
    std::vector<std::string> recipes_;  // by value id: a folded value's key
    std::uint64_t randomOps_ = 0;
    std::size_t computed_ = 0;  // bytes of the constants folded so far
};

void countOps(const MilBlock& block, const OpRegistry* registry, bool withKernels, int revision, std::map<std::string, std::size_t>& counts) {
    for (const auto& statement : block.statements) {
        const auto* op = registry ? registry->find(statement.op, withKernels) : nullptr;
        // Without a registry each op is counted, which gives the ops a function uses. With one, an
        // op is counted when it has no definition or when its definition is for an older revision
        // than the function's opset: a definition of revision 17 does not serve a function of
        // revision 18.
        if (!registry || !op || op->revision < revision) ++counts[statement.op];
        // Ops inside the blocks of loops and conditionals count as well, under the same names.
        for (const auto& nested : statement.blocks) countOps(nested, registry, withKernels, revision, counts);
    }
}

std::vector<OpUse> opUses(const MilFunction& function, const OpRegistry* registry, bool withKernels) {
    // An unknown opset is taken as revision 0 here; build() has refused such a function before it
    // asks for missing ops.
    const int revision = opsetRevision(function.opset).value_or(0);
    std::map<std::string, std::size_t> counts;
    countOps(function.body, registry, withKernels, revision, counts);
    std::vector<OpUse> uses;
    for (const auto& [name, count] : counts) uses.push_back({name, revision, count});
    return uses;
}

}  // namespace

std::string opUsesText(const std::vector<OpUse>& uses) {
    std::string text;
    for (const auto& op : uses) {
        if (!text.empty()) text += ", ";
        // Gives text such as "conv (ios18) x3, gelu (ios18) x1", in the order of the list.
        text += fmt::format("{} (ios{}) x{}", op.name, op.revision, op.count);
    }
    return text;
}

std::vector<OpUse> MilGraph::usedOps(const MilFunction& function) { return opUses(function, nullptr, false); }

std::vector<OpUse> MilGraph::missingOps(const MilFunction& function, const OpRegistry& registry, bool withKernels) {
    return opUses(function, &registry, withKernels);
}

// Where each output of a node starts in the storage of its partsOf parameter, in bytes,
// when each is one run of it (for parts along an axis, every axis before it of size 1);
// empty otherwise.
std::vector<std::size_t> partOffsets(const GraphNode& node, const ValueType* types, const ConstantData* const* known, int revision) {
    if (node.op->partsOf.empty()) return {};
    // An op with its own rule for where its output starts is asked first. If the rule fails on
    // these inputs, the answer is simply that there is no run, and the caller computes the op in
    // the ordinary way.
    if (node.op->runOffset) {
        try {
            if (const auto offset = node.op->runOffset(NodeView(node, types, known, revision))) return {*offset};
        } catch (const OpError&) {
        } catch (const OpUnsupported&) {
        }
        return {};
    }
    const int source = node.params[static_cast<std::size_t>(node.op->parameterIndex(node.op->partsOf))].values.at(0);
    const auto& x = types[static_cast<std::size_t>(source)];
    const int axisIndex = node.op->parameterIndex("axis");
    if (axisIndex < 0 || node.params[static_cast<std::size_t>(axisIndex)].values.empty() || x.kind != ValueType::Kind::tensor || !x.dims.known()) return {};
    const auto* axisValue = known[static_cast<std::size_t>(node.params[static_cast<std::size_t>(axisIndex)].values[0])];
    if (!axisValue || axisValue->count() != 1) return {};
    std::int64_t axis = axisValue->integer(0);
    // A negative axis counts from the end: with rank 3, -1 becomes 2.
    if (axis < 0) axis += x.dims.rank;
    if (axis < 0 || axis >= x.dims.rank) return {};
    for (int d = 0; d < axis; ++d) {
        // With an earlier axis larger than 1, each part would lie in several pieces. Splitting [1,
        // 6, 4] along axis 1 gives whole runs; splitting [2, 6, 4] the same way does not.
        if (x.dims[d] != 1) return {};
    }
    // The bytes of one step along the axis. For 32-bit floats of shape [1, 6, 4] split along axis
    // 1 this is 4 * 4 = 16, so parts of sizes 2 and 4 start at 0 and 32.
    std::size_t inner = storageBytes(storageOf(x.dataType));
    for (int d = static_cast<int>(axis) + 1; d < x.dims.rank; ++d) inner *= static_cast<std::size_t>(x.dims[d]);
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    for (int id : node.outputs) {
        const auto& part = types[static_cast<std::size_t>(id)];
        // A part whose size along the axis is open leaves the start of the next one unknown, so no
        // offsets are given at all.
        if (part.kind != ValueType::Kind::tensor || part.dims.rank != x.dims.rank || part.dims[static_cast<int>(axis)] < 0) return {};
        offsets.push_back(at);
        at += static_cast<std::size_t>(part.dims[static_cast<int>(axis)]) * inner;
    }
    return offsets;
}

std::vector<std::size_t> gatheredOffsets(const GraphNode& node, const ValueType* types, const ConstantData* const* known) {
    // The counterpart of partOffsets: where each input of a joining op would lie in the output's
    // storage, so that the input can be made in place. It gives either an offset for each input or
    // an empty list.
    if (node.op->gathers.empty() || node.outputs.size() != 1) return {};
    const auto& out = types[static_cast<std::size_t>(node.outputs[0])];
    if (out.kind != ValueType::Kind::tensor || !out.dims.known()) return {};
    const auto constantOf = [&](const char* name) -> const ConstantData* {
        const int index = node.op->parameterIndex(name);
        if (index < 0 || node.params[static_cast<std::size_t>(index)].values.empty()) return nullptr;
        return known[static_cast<std::size_t>(node.params[static_cast<std::size_t>(index)].values[0])];
    };
    if (node.op->parameterIndex("interleave") >= 0) {
        const auto* interleave = constantOf("interleave");
        // Interleaved items are not whole runs of the output, so the flag must be known and false.
        if (!interleave || interleave->count() != 1 || interleave->integer(0) != 0) return {};
    }
    const auto* axisValue = constantOf("axis");
    if (!axisValue || axisValue->count() != 1) return {};
    std::int64_t axis = axisValue->integer(0);
    // Counted from the output's rank, which for stacked items is one more than their own.
    if (axis < 0) axis += out.dims.rank;
    if (axis < 0 || axis >= out.dims.rank) return {};
    for (int d = 0; d < axis; ++d) {
        if (out.dims[d] != 1) return {};
    }
    std::size_t inner = storageBytes(storageOf(out.dataType));
    for (int d = static_cast<int>(axis) + 1; d < out.dims.rank; ++d) inner *= static_cast<std::size_t>(out.dims[d]);
    std::vector<std::size_t> offsets;
    std::size_t at = 0;
    for (int id : node.params[static_cast<std::size_t>(node.op->parameterIndex(node.op->gathers))].values) {
        const auto& item = types[static_cast<std::size_t>(id)];
        // An item stored in another form than the output cannot lie in it as it is.
        if (item.kind != ValueType::Kind::tensor || storageOf(item.dataType) != storageOf(out.dataType) || !item.dims.known()) return {};
        offsets.push_back(at);
        // A stacked item adds an axis of its own; a concatenated one its size along the axis.
        if (item.dims.rank + 1 == out.dims.rank) {
            // Example with 32-bit floats: stacking items of shape [4] into [3, 4] along axis 0
            // takes 16 bytes an item, giving the offsets 0, 16 and 32.
            at += inner;
        } else if (item.dims.rank == out.dims.rank) {
            // Example with 32-bit floats: joining [2, 4] and [3, 4] along axis 0 has an inner size
            // of 16 bytes, so the second item starts at 2 * 16 = 32.
            at += static_cast<std::size_t>(item.dims[static_cast<int>(axis)]) * inner;
        } else {
            return {};
        }
    }
    return offsets;
}

MilGraph MilGraph::build(const MilFunction& function, const GraphBuildOptions& options) {
    MilGraph graph;
    Builder(function, options, graph).build();
    return graph;
}

std::size_t computedConstantBytesOf(std::initializer_list<const MilGraph*> graphs) {
    std::set<const ConstantData*> counted;
    std::size_t bytes = 0;
    for (const MilGraph* graph : graphs) {
        for (const auto& [constant, held] : graph->computedConstants) {
            // A constant is recognised by its address: a weight of 100 bytes shared by two graphs
            // adds 100 and not 200.
            if (counted.insert(constant.get()).second) bytes += held;
        }
    }
    return bytes;
}

void setExtraGraphPass(std::function<void(MilGraph&)> pass) {
    std::lock_guard guard(extraPassLock);
    // Takes effect for builds that have not yet fetched the pass. An empty function removes it,
    // since build() tests the pass before calling it.
    extraPassInstalled = std::move(pass);
}

BlobLoader bundleBlobLoader(const std::filesystem::path& root, const std::string& subject) {
    // Root and subject are captured by value, because the loader may be called long after the
    // arguments of this function are gone.
    return [root, subject](const std::string& path, std::uint64_t offset, MilDataType type, const Dims& dims, const std::string& name) {
        const auto file = resolveWeightPath(root, root, path, subject);
        // The storage is opened for each constant asked for; the data itself comes from the shared
        // cache when some graph still holds it.
        return ConstantCache::shared().get(BlobStorage::open(file, subject), offset, type, dims, name);
    };
}

MilProgram readBundleProgram(const BundleLayout& layout, const std::string& subject) {
    std::string text;
    try {
        text = readRegularFile(layout.programFile(), maximumProgramBytes);
    } catch (const FileReadError& error) {
        throw ModelError(ModelError::Case::damagedBundle, subject, fmt::format("model.mil cannot be read: {}", error.reason()));
    }
    try {
        // A construct the parser understands but cannot handle makes the bundle unsupported, while
        // text it cannot parse makes it damaged; the catches below keep the two apart.
        return parseMilProgram(text, "model.mil");
    } catch (const MilUnsupportedError& error) {
        throw ModelError(ModelError::Case::unsupportedBundle, subject, error.what());
    } catch (const MilSyntaxError& error) {
        throw ModelError(ModelError::Case::damagedBundle, subject, error.what());
    }
}

ValueType valueTypeOf(const MilType& type, SymbolSource& symbols, std::map<std::string, std::int64_t>& named) {
    auto dimsOf = [&](const MilType& tensor) {
        if (tensor.shape.size() > static_cast<std::size_t>(maximumRank)) {
            // Checked before the first size is added, so the shape built below stays within the
            // largest rank.
            throw OpUnsupported(fmt::format("a tensor of rank {} is not supported (at most {})", tensor.shape.size(), maximumRank));
        }
        Dims dims;
        for (const auto& dim : tensor.shape) {
            if (dim.known()) {
                dims.push(dim.size);
            } else if (!dim.symbol.empty()) {
                // A name met for the first time gets a fresh symbol and later ones reuse it. The
                // shape [n, ?, n] has equal first and last dimensions, while each "?" gets a
                // symbol of its own and is not taken as equal to another.
                auto [found, inserted] = named.try_emplace(dim.symbol, 0);
                if (inserted) found->second = symbols.fresh();
                dims.push(found->second);
            } else {
                dims.push(symbols.fresh());
            }
        }
        return dims;
    };
    switch (type.kind) {
        case MilType::Kind::tensor: return ValueType::tensor(type.dataType, dimsOf(type));
        case MilType::Kind::state: {
            const auto& wrapped = type.elements.at(0);
            if (wrapped.kind != MilType::Kind::tensor) throw OpUnsupported("a state must wrap a tensor");
            return {.kind = ValueType::Kind::state, .dataType = wrapped.dataType, .dims = dimsOf(wrapped)};
        }
        case MilType::Kind::list: {
            const auto& element = type.elements.at(0);
            if (element.kind != MilType::Kind::tensor) throw OpUnsupported("a list must hold tensors");
            // A list of open length is marked by -1.
            return {.kind = ValueType::Kind::list, .dataType = element.dataType, .dims = dimsOf(element),
                    .listLength = type.listLength.value_or(-1)};
        }
        case MilType::Kind::tuple:
        case MilType::Kind::dict: throw OpUnsupported("tuple and dictionary values are not supported");
    }
    return {};
}

std::shared_ptr<const ConstantData> literalConstant(const MilLiteral& literal, const BlobLoader& loadBlob, const std::string& name) {
    if (literal.kind == MilLiteral::Kind::blob) {
        // Defaults of op parameters are parsed without a loader, so a blob is refused there.
        if (!loadBlob) throw OpUnsupported(fmt::format("the constant {} is a blob where no weight file is known", name));
        Dims dims = Dims::ofVector(literal.shape);
        return loadBlob(literal.blobPath, literal.blobOffset, literal.type.dataType, dims, name);
    }
    if (literal.kind != MilLiteral::Kind::tensor) throw OpUnsupported(fmt::format("the constant {} is not a tensor", name));
    if (literal.shape.size() > static_cast<std::size_t>(maximumRank)) {
        throw OpUnsupported(fmt::format("the constant {} has rank {} (at most {})", name, literal.shape.size(), maximumRank));
    }
    const Dims dims = Dims::ofVector(literal.shape);
    const MilDataType type = literal.type.dataType;
    // Strings have a storage of their own and return early; what follows is for numbers and bools.
    if (type == MilDataType::string) return ConstantData::strings(dims, literal.strings);
    auto data = ConstantData::make(type, dims);
    switch (storageOf(type)) {
        case Storage::f32: std::copy(literal.floats.begin(), literal.floats.end(), static_cast<float*>(data->mutableData())); break;
        case Storage::i32: {
            auto* out = static_cast<std::int32_t*>(data->mutableData());
            for (std::size_t k = 0; k < literal.integers.size(); ++k) {
                std::int64_t value = literal.integers[k];
                // Values of uint64 arrive as their bit pattern, so those from 2^63 up look
                // negative. They are raised to the largest int64 to fail the range check.
                // Otherwise 2^64 - 1, whose pattern is -1, would pass as an int32 of -1.
                if (type == MilDataType::uint64 && value < 0) value = std::numeric_limits<std::int64_t>::max();
                if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
                    // The message shows a uint64 from its original bits, not the raised value used
                    // for the check.
                    throw OpUnsupported(fmt::format("the constant {} holds {}, beyond the int32 values this backend computes with", name,
                                                    type == MilDataType::uint64 ? std::to_string(static_cast<std::uint64_t>(literal.integers[k]))
                                                                                : std::to_string(value)));
                }
                out[k] = static_cast<std::int32_t>(value);
            }
            break;
        }
        case Storage::u8: {
            auto* out = static_cast<std::uint8_t*>(data->mutableData());
            // Anything but zero is stored as 1, so a reader finds just 0 or 1 in this storage.
            for (std::size_t k = 0; k < literal.integers.size(); ++k) out[k] = literal.integers[k] != 0;
            break;
        }
        case Storage::text: break;
    }
    return data;
}

}  // namespace platform::mil
