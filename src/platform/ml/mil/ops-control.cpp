// Control flow and lists: cond, while_loop and the list ops. Blocks run through the
// prediction's executor (RunContext::blocks), node by node, so that loop variables whose
// "?" sizes change between iterations are inferred afresh each time. A list is held as
// one tensor of its elements stacked on a leading axis of its length.

#include <cstring>
#include <functional>

#include "platform/ml/mil/kernel-support.hpp"
#include "platform/ml/mil/mil-graph.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Compares storage rather than the exact data type, so two types kept in the same storage agree.
// Of the shape it compares only the rank; sizes and list lengths are left to the caller, and
// inferWhileLoop goes through the sizes axis by axis.
bool sameKind(const ValueType& a, const ValueType& b) {
    return a.kind == b.kind && storageOf(a.dataType) == storageOf(b.dataType) && a.dims.rank == b.dims.rank;
}

// Counts elements rather than axes, so a bool of shape [1, 1] passes as well as one of rank zero.
// Where count() yields no number, value_or(1) lets the type through.
void requireScalarFlag(const ValueType& type, const std::string& what) {
    if (type.kind != ValueType::Kind::tensor || type.dataType != MilDataType::boolean || type.dims.count().value_or(1) != 1) {
        throw OpError(fmt::format("{} is {}, not a bool scalar", what, valueTypeText(type)));
    }
}

// ---- cond

std::vector<ValueType> inferCond(InferContext& context) {
    requireScalarFlag(context.type("pred"), "pred");
    const auto& blocks = context.node().blocks;
    if (blocks.size() != 2) throw OpError(fmt::format("cond has {} blocks, not two", blocks.size()));
    for (const auto& block : blocks) {
        // runCond hands the chosen block an empty argument list, so a declared parameter would
        // have nothing to bind to.
        if (!block.parameters.empty()) throw OpError("a branch of cond takes parameters");
    }
    if (blocks[0].outputs.size() != blocks[1].outputs.size()) {
        throw OpError(fmt::format("the branches give {} and {} values", blocks[0].outputs.size(), blocks[1].outputs.size()));
    }
    std::vector<ValueType> types;
    for (std::size_t k = 0; k < blocks[0].outputs.size(); ++k) {
        const ValueType& a = context.valueType(blocks[0].outputs[k]);
        const ValueType& b = context.valueType(blocks[1].outputs[k]);
        // Stricter than sameKind: the exact data type has to match, because the merged type
        // carries the first branch's type whichever branch runs.
        bool agree = a.kind == b.kind && a.dataType == b.dataType && a.dims.rank == b.dims.rank;
        ValueType merged = a;
        for (int d = 0; agree && d < a.dims.rank; ++d) {
            // A negative size is an unknown one, so only two known sizes that differ are a
            // conflict: 4 against 5 fails, 4 against an unknown does not.
            if (a.dims[d] >= 0 && b.dims[d] >= 0 && a.dims[d] != b.dims[d]) agree = false;
            // When one side is known and the other is not, or the two unknowns differ, the result
            // can promise neither and gets a fresh unknown. Equal entries, including the same
            // unknown on both sides, stay as they are.
            if (a.dims[d] != b.dims[d]) merged.dims[d] = context.fresh();
        }
        if (!agree) throw OpError(fmt::format("the branches give {} and {} for output {}", valueTypeText(a), valueTypeText(b), k));
        types.push_back(merged);
    }
    return types;
}

void runCond(RunContext& context) {
    const bool taken = context.input("pred").u8()[0] != 0;
    BlockRunner& blocks = context.blocks();
    // Block 0 is the branch for true and block 1 for false; only the chosen one is run. inferCond
    // made sure that both give the same number of values, so either fills the node's outputs by
    // position.
    const auto outputs = blocks.run(context.node().blocks[taken ? 0 : 1], {});
    for (std::size_t k = 0; k < outputs.size(); ++k) blocks.setOutput(context.node(), k, outputs[k]);
}

// ---- while_loop

std::vector<ValueType> inferWhileLoop(InferContext& context) {
    const auto& blocks = context.node().blocks;
    if (blocks.size() != 2) throw OpError(fmt::format("while_loop has {} blocks, not two", blocks.size()));
    const GraphBlock& condition = blocks[0];
    const GraphBlock& body = blocks[1];
    const std::size_t count = context.items("loop_vars");
    // runWhileLoop passes the same vector of variables to both blocks and replaces it with the
    // body's outputs, so all these counts have to be equal for position k to mean the same
    // variable throughout.
    if (condition.parameters.size() != count || body.parameters.size() != count || body.outputs.size() != count) {
        throw OpError(fmt::format("{} loop variables, but the condition takes {}, the body {} and gives {}", count, condition.parameters.size(),
                                  body.parameters.size(), body.outputs.size()));
    }
    if (condition.outputs.size() != 1) throw OpError("the condition must give one value");
    requireScalarFlag(context.valueType(condition.outputs[0]), "the condition");
    std::vector<ValueType> types;
    for (std::size_t k = 0; k < count; ++k) {
        const ValueType& initial = context.type("loop_vars", k);
        // The body's parameter is the reference type: the initial value, the condition's parameter
        // and the body's output are each held against it.
        const ValueType& declared = context.valueType(body.parameters[k]);
        const ValueType& next = context.valueType(body.outputs[k]);
        for (const ValueType* other : {&initial, &context.valueType(condition.parameters[k]), &next}) {
            if (!sameKind(*other, declared)) {
                throw OpError(fmt::format("the loop variable {} is {}, the body takes {}", k, valueTypeText(*other), valueTypeText(declared)));
            }
        }
        ValueType type = declared;
        for (int d = 0; d < declared.dims.rank; ++d) {
            // An open size may differ after each pass, and the number of passes is unknown here,
            // so the result gets its own unknown rather than the initial size. A variable starting
            // as [1, 0] with a body declaring [1, ?] leaves the loop as [1, fresh].
            if (declared.dims[d] < 0) {
                type.dims[d] = context.fresh();
                continue;
            }
            // Only a known size can contradict a fixed one at this stage. With 8 declared, a body
            // output of 9 fails here, while an unknown one passes and is compared by fitsDeclared
            // after each pass.
            if (next.dims[d] >= 0 && next.dims[d] != declared.dims[d]) {
                throw OpError(fmt::format("the body changes the loop variable {} from {} to {}, where its size is fixed", k, valueTypeText(declared),
                                          valueTypeText(next)));
            }
            if (initial.dims[d] >= 0 && initial.dims[d] != declared.dims[d]) {
                throw OpError(fmt::format("the loop variable {} starts as {}, the body takes {}", k, valueTypeText(initial), valueTypeText(declared)));
            }
        }
        types.push_back(type);
    }
    return types;
}

// The runtime shape of a value of a type: a list's length leads its elements' shape.
bool fitsDeclared(const ValueType& declared, const Tensor& tensor) {
    const bool list = declared.kind == ValueType::Kind::list;
    // A list with elements of [4, 8] and length 3 is a tensor [3, 4, 8], hence one more axis than
    // declared. The leading length itself is not compared, so a list variable may grow from pass
    // to pass.
    if (tensor.dims.rank != declared.dims.rank + (list ? 1 : 0)) return false;
    for (int d = 0; d < declared.dims.rank; ++d) {
        if (declared.dims[d] >= 0 && tensor.dims[d + (list ? 1 : 0)] != declared.dims[d]) return false;
    }
    return true;
}

void runWhileLoop(RunContext& context) {
    const GraphNode& node = context.node();
    const GraphBlock& condition = node.blocks[0];
    const GraphBlock& body = node.blocks[1];
    BlockRunner& blocks = context.blocks();
    std::vector<Tensor> variables;
    std::vector<ValueType> declared;
    for (std::size_t k = 0; k < context.items("loop_vars"); ++k) {
        variables.push_back(context.input("loop_vars", k));
        // Taken once before the first pass; every later result of the body is checked against
        // these same types.
        declared.push_back(context.valueType(body.parameters[k]));
    }
    const std::size_t limit = blocks.iterationLimit();
    // Once the variables hold a share of what the budget left the loop as it started, where
    // they grow is followed ahead, once: a small loop never pays for it.
    const std::size_t left = blocks.memoryLeft();
    bool foreseen = false;
    for (std::size_t iteration = 0;; ++iteration) {
        // The condition runs before the body, so a loop whose condition is false at once gives
        // back its initial values. Reading at(0) relies on inferWhileLoop having required exactly
        // one output.
        if (blocks.run(condition, variables).at(0).u8()[0] == 0) break;
        // Tested after the condition, so a loop may use up the whole limit and still end normally.
        // With a limit of 3 the body runs for iterations 0, 1 and 2, and the loop fails only if
        // the condition holds a fourth time.
        if (iteration == limit) context.fail(fmt::format("the loop did not end within {} iterations", limit));
        variables = blocks.run(body, variables);
        std::size_t held = 0;
        for (std::size_t k = 0; k < variables.size(); ++k) {
            if (!fitsDeclared(declared[k], variables[k])) {
                context.fail(fmt::format("the body gives the loop variable {} as {}, the loop declares {}", k, dimsText(variables[k].dims), valueTypeText(declared[k])));
            }
            // Adds up the bytes of all the variables as they stand after this pass; held restarts
            // from zero each time, so it is a current size and not a running total.
            held += variables[k].count() * storageBytes(variables[k].storage());
        }
        // The share is one 256th of the memory left at the start: with 256 MiB left, foresee is
        // called after the first pass that leaves more than 1 MiB in the variables. It receives
        // iteration + 1, the number of body passes already done.
        if (!foreseen && held > left / 256) {
            foreseen = true;
            blocks.foresee(node, variables, iteration + 1, left);
        }
    }
    for (std::size_t k = 0; k < variables.size(); ++k) blocks.setOutput(node, k, variables[k]);
}

// ---- lists

std::vector<ValueType> inferMakeList(InferContext& context) {
    const std::string name = context.constantText("dtype");
    const auto type = milTypeFromName(name);
    // The test for an unknown name comes first, since the comparisons after it dereference the
    // optional.
    if (!type || (*type != MilDataType::boolean && *type != MilDataType::fp16 && *type != MilDataType::fp32 && *type != MilDataType::int32)) {
        throw OpError(fmt::format("a list of {}", name));
    }
    Dims element;
    // Each item of elem_shape may itself hold several sizes, and all are joined in order: an item
    // [2, 3] followed by an item 4 gives elements of [2, 3, 4].
    for (std::size_t k = 0; k < context.items("elem_shape"); ++k) {
        const ConstantData* size = context.value("elem_shape", k);
        if (!size) throw OpUnsupported("a list element shape that is computed");
        for (std::size_t i = 0; i < size->count(); ++i) {
            if (size->integer(i) < 0) throw OpError(fmt::format("the element shape holds {}", size->integer(i)));
            // One axis is kept free for the list's length, which leads the stacked tensor. The
            // check runs before the push, so rank + 1 is the element rank that the push would
            // give.
            if (element.rank + 1 >= maximumRank) throw OpUnsupported("list elements of more than seven axes are not supported");
            element.push(size->integer(i));
        }
    }
    const std::int64_t length = context.constantInteger("init_length");
    if (length < 0) throw OpError(fmt::format("init_length is {}", length));
    // A listLength of -1 marks a dynamic list, and the write ops take a negative value as leave to
    // grow it. The starting length is then not in the type, which is why runMakeList reads
    // init_length again.
    return {{.kind = ValueType::Kind::list, .dataType = *type, .dims = element, .listLength = context.constantFlag("dynamic_length") ? -1 : length}};
}

// A list's elements as one tensor: rows of the element's size.
struct ListRows {
    const Tensor& list;
    std::size_t rowBytes;
    explicit ListRows(const Tensor& tensor) : list(tensor), rowBytes(storageBytes(tensor.storage())) {
        // Starts at axis 1 to leave out the length. A list [3, 4, 8] with four-byte storage has
        // rows of 4 * 4 * 8 = 128 bytes; for scalar elements the loop does nothing and a row is
        // one element.
        for (int d = 1; d < tensor.dims.rank; ++d) rowBytes *= static_cast<std::size_t>(tensor.dims[d]);
    }
    std::int64_t length() const { return list.dims[0]; }
    const std::byte* row(std::int64_t k) const { return static_cast<const std::byte*>(list.data) + static_cast<std::size_t>(k) * rowBytes; }
};

// A new list of length rows holding the old one's rows first, zeros after.
void setGrownList(RunContext& context, const Tensor& list, std::int64_t rows, const std::function<void(std::byte*, std::size_t)>& write) {
    const ListRows old(list);
    // The vector starts out as zero bytes, which is what fills any gap: writing at index 5 of a
    // list of length 2 leaves rows 2 to 4 zero.
    std::vector<std::byte> bytes(static_cast<std::size_t>(rows) * old.rowBytes);
    std::memcpy(bytes.data(), list.data, static_cast<std::size_t>(std::min(rows, old.length())) * old.rowBytes);
    // The callback gets the start of the new buffer and the row size, after the old rows are in
    // place, so what it writes replaces them.
    write(bytes.data(), old.rowBytes);
    Tensor made = list;
    made.dims[0] = rows;
    // made only points at the local buffer, which is freed on return, so setOutput has to be
    // called while bytes is still alive.
    made.data = bytes.data();
    context.blocks().setOutput(context.node(), 0, made);
}

void runMakeList(RunContext& context) {
    const ValueType& type = context.valueType(context.node().outputs[0]);
    // The length becomes the leading axis and the element sizes follow: init_length 2 with
    // elements of [4] gives a tensor [2, 4], all zeros.
    Dims dims{context.constantInteger("init_length")};
    for (std::int64_t size : type.dims) dims.push(size);
    Tensor empty{type.dataType, dims, nullptr};
    std::vector<std::byte> bytes(empty.count() * storageBytes(empty.storage()));
    empty.data = bytes.data();
    context.blocks().setOutput(context.node(), 0, empty);
}

const ValueType& listType(const NodeView& context) {
    const ValueType& type = context.type("ls");
    if (type.kind != ValueType::Kind::list) throw OpError(fmt::format("ls is {}, not a list", valueTypeText(type)));
    return type;
}

void requireElement(const NodeView& context, const Dims& expected, std::string_view what) {
    const ValueType& list = listType(context);
    const ValueType& value = context.type("value");
    bool agree = storageOf(value.dataType) == storageOf(list.dataType) && value.dims.rank == expected.rank;
    // A size unknown on either side is accepted; only two known sizes that differ make the value
    // unfit.
    for (int d = 0; agree && d < expected.rank; ++d) agree = value.dims[d] < 0 || expected[d] < 0 || value.dims[d] == expected[d];
    if (!agree) throw OpError(fmt::format("{} is {}, the list holds {}", what, valueTypeText(value), valueTypeText(ValueType::tensor(list.dataType, list.dims))));
}

// The list's index k checked against its length (a dynamic list grows to take it).
std::int64_t listIndex(RunContext& context, std::int64_t index, std::int64_t length, bool grows) {
    // Negative indices are refused and do not count from the end. For a list of length 3, index 3
    // fails when the list may not grow, but is accepted by a write to a dynamic one, which then
    // has 4 rows.
    if (index < 0 || (index >= length && !grows)) context.fail(fmt::format("the index {} lies outside a list of length {}", index, length));
    return index;
}

void runListWrite(RunContext& context) {
    const Tensor& list = context.input("ls");
    const Tensor& value = context.input("value");
    const bool grows = listType(context).listLength < 0;
    const std::int64_t index = listIndex(context, context.input("index").i32()[0], list.dims[0], grows);
    // A write inside the list keeps its length, and one beyond the end extends it just far enough:
    // index 5 on length 2 gives 6 rows. The sum is done in 64 bits, so the largest 32-bit index
    // does not overflow.
    setGrownList(context, list, std::max(list.dims[0], index + 1), [&](std::byte* rows, std::size_t rowBytes) {
        std::memcpy(rows + static_cast<std::size_t>(index) * rowBytes, value.data, rowBytes);
    });
}

void runListScatter(RunContext& context) {
    const Tensor& list = context.input("ls");
    const Tensor& indices = context.input("indices");
    const Tensor& value = context.input("value");
    const bool grows = listType(context).listLength < 0;
    std::int64_t rows = list.dims[0];
    // Goes through all the indices before anything is copied, each checked against the length the
    // list had at the start. Indices {4, 1} on a dynamic list of length 2 give 5 rows; without
    // indices the length stays as it was.
    for (std::size_t k = 0; k < indices.count(); ++k) rows = std::max(rows, listIndex(context, indices.i32()[k], list.dims[0], grows) + 1);
    setGrownList(context, list, rows, [&](std::byte* out, std::size_t rowBytes) {
        // Row k of value goes to the row named by the k-th index. The copies run in order, so of
        // duplicate indices the last one stays.
        for (std::size_t k = 0; k < indices.count(); ++k) {
            std::memcpy(out + static_cast<std::size_t>(indices.i32()[k]) * rowBytes, static_cast<const std::byte*>(value.data) + k * rowBytes, rowBytes);
        }
    });
}

void runListRead(RunContext& context) {
    const ListRows list(context.input("ls"));
    // Reading never grows a list, not even a dynamic one, so an index at or past the current
    // length fails.
    const std::int64_t index = listIndex(context, context.input("index").i32()[0], list.length(), false);
    std::memcpy(context.output(0).data, list.row(index), list.rowBytes);
}

void runListGather(RunContext& context) {
    const ListRows list(context.input("ls"));
    const Tensor& indices = context.input("indices");
    auto* out = static_cast<std::byte*>(context.output(0).data);
    // Output rows follow the order of the indices and may repeat: {2, 0, 2} copies row 2, row 0
    // and row 2 again.
    for (std::size_t k = 0; k < indices.count(); ++k) {
        std::memcpy(out + k * list.rowBytes, list.row(listIndex(context, indices.i32()[k], list.length(), false)), list.rowBytes);
    }
}

std::vector<ValueType> inferListWrite(InferContext& context) {
    requireIndices(context, "index");
    requireElement(context, listType(context).dims, "value");
    // The type comes back unchanged even when the list grows: a fixed length cannot change, and a
    // dynamic one is recorded as -1 either way.
    return {listType(context)};
}

std::vector<ValueType> inferListScatter(InferContext& context) {
    requireIndices(context);
    const ValueType& list = listType(context);
    const Dims& indices = context.dims("indices");
    if (indices.rank != 1) throw OpError(fmt::format("indices are {}, not a vector", dimsText(indices)));
    // The value needs one row per index: three indices into a list with elements of [4, 8] call
    // for a value of [3, 4, 8].
    Dims expected{indices[0]};
    for (std::int64_t size : list.dims) expected.push(size);
    requireElement(context, expected, "value");
    return {list};
}

std::vector<ValueType> inferListRead(InferContext& context) {
    requireIndices(context, "index");
    const ValueType& list = listType(context);
    // The result is a plain tensor of the element's shape, with the list's length dropped.
    return {ValueType::tensor(list.dataType, list.dims)};
}

std::vector<ValueType> inferListGather(InferContext& context) {
    requireIndices(context);
    const ValueType& list = listType(context);
    const Dims& indices = context.dims("indices");
    if (indices.rank != 1) throw OpError(fmt::format("indices are {}, not a vector", dimsText(indices)));
    // The number of indices takes the place of the list's length as the leading axis, so the
    // result's shape does not depend on how long the list is.
    Dims out{indices[0]};
    for (std::int64_t size : list.dims) out.push(size);
    return {ValueType::tensor(list.dataType, out)};
}

}  // namespace

void registerControlOps(OpRegistry& registry) {
    registry.add({.name = "cond", .parameters = {value("pred")}, .infer = inferCond, .run = runCond});
    registry.add({.name = "while_loop", .parameters = {tuple("loop_vars")}, .infer = inferWhileLoop, .run = runWhileLoop});
    // With the defaults a list starts with one zeroed fp32 row and is dynamic.
    registry.add({.name = "make_list",
                  .parameters = {optionalConstant("init_length", "int32(1)"), optionalConstant("dynamic_length", "bool(true)"), tuple("elem_shape"),
                                 optionalConstant("dtype", "string(\"fp32\")")},
                  .infer = inferMakeList,
                  .run = runMakeList});
    registry.add({.name = "list_length",
                  .parameters = {value("ls")},
                  .infer = [](InferContext& context) {
                      // Called only for its check that ls is a list; the type it returns is not
                      // needed. The length is read from the leading axis at run time, so it
                      // includes any growth.
                      listType(context);
                      return std::vector<ValueType>{ValueType::tensor(MilDataType::int32, {})};
                  },
                  .run = [](RunContext& context) { context.output(0).i32()[0] = static_cast<std::int32_t>(context.input("ls").dims[0]); }});
    registry.add({.name = "list_write", .parameters = {value("ls"), value("index"), value("value")}, .infer = inferListWrite, .run = runListWrite});
    registry.add({.name = "list_read", .parameters = {value("ls"), value("index")}, .infer = inferListRead, .run = runListRead});
    registry.add({.name = "list_gather", .parameters = {value("ls"), value("indices")}, .infer = inferListGather, .run = runListGather});
    registry.add({.name = "list_scatter", .parameters = {value("ls"), value("indices"), value("value")}, .infer = inferListScatter, .run = runListScatter});
}

}  // namespace platform::mil
