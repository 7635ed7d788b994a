#pragma once
// One function of a program as a graph: every value resolved by name, typed, and (where
// every input is constant) folded into a constant while the program loads, so that the
// constants and compressed weights are decoded exactly once. Types are inferred op by op
// with symbolic sizes for the dimensions only a prediction binds, and checked against the
// types the program prints for every output.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/mil/bundle-metadata.hpp"
#include "platform/ml/mil/mil-ast.hpp"
#include "platform/ml/mil/op-context.hpp"
#include "platform/ml/model-description.hpp"

namespace platform::mil {

struct GraphValue {
    enum class Origin : std::uint8_t { input, constant, node, blockParameter };
    std::string name;
    ValueType type{};
    Origin origin = Origin::node;
    std::shared_ptr<const ConstantData> constant{};  // for constants
};

struct ParamBinding {
    std::vector<int> values{};  // value ids; several for a tuple
    bool present = false;
};

struct GraphBlock;
struct ElementwiseTail;

struct GraphNode {
    const OpDefinition* op = nullptr;
    std::string name{};  // the op's own name attribute
    SourcePosition position{};
    std::vector<ParamBinding> params{};  // by the op's parameter index
    std::vector<int> outputs{};
    std::vector<GraphBlock> blocks;
    std::uint64_t seed = 0;  // of a random op's generator
    // Elementwise steps the kernel applies to its output, fused from the ops after it.
    std::shared_ptr<const ElementwiseTail> tail{};
};

struct GraphBlock {
    std::vector<int> parameters{};
    std::vector<GraphNode> nodes{};  // left to run: folded nodes are gone
    std::vector<int> outputs{};
};

// "lstm (ios17) x2, scaled_dot_product_attention (ios18) x12".
std::string opUsesText(const std::vector<OpUse>& uses);

// Materialises a blob constant: path as the program writes it, the record offset, the
// declared type and shape, and the constant's name for errors.
using BlobLoader = std::function<std::shared_ptr<const ConstantData>(const std::string& path, std::uint64_t offset,
                                                                     MilDataType type, const Dims& dims, const std::string& name)>;

struct GraphBuildOptions {
    const OpRegistry* registry = nullptr;  // null: the built-in one
    const ModelDescription* description = nullptr;  // checked against the signature when given
    BlobLoader loadBlob{};
    std::string file = "model.mil";  // for positions in errors
    std::string subject{};           // the bundle, for ModelError
    // Types only: ops whose kernels are not built count as present, and nothing is folded
    // (for tests of inference and for reports).
    bool inferOnly = false;
    // The seed random ops draw from; none: a function using them is unsupported.
    std::optional<std::uint64_t> randomSeed{};
    // The fusion and layout passes; off, every op runs as the program prints it.
    bool rewrite = true;
    // The bytes of constants the build may compute (folded ops, decoded weights): past it
    // the bundle is refused, before the op that would pass it allocates.
    std::size_t memoryBudget = static_cast<std::size_t>(-1);
};

class MilGraph {
public:
    // Throws ModelError: unsupportedBundle for ops the registry lacks (every one named,
    // before any weight is decoded), unknown opsets and unsupported forms; damagedBundle
    // for undefined or doubly defined names, type and shape disagreements and any other
    // fault of the program, each with its file, line and column.
    static MilGraph build(const MilFunction& function, const GraphBuildOptions& options);

    // The ops a function uses, by name (nested blocks included), and those of them the
    // registry lacks (or lacks at the function's revision).
    static std::vector<OpUse> usedOps(const MilFunction& function);
    static std::vector<OpUse> missingOps(const MilFunction& function, const OpRegistry& registry, bool withKernels = true);

    std::string name;
    int revision = 0;
    std::vector<GraphValue> values;
    std::vector<int> inputs;   // the function's parameters (states included), in order
    GraphBlock body;
    SymbolSource symbols;
    // The constants' bytes as the bundle stores them (weights packed, fp16, ...), as they
    // are held to compute with (compressed weights that only products read stay packed,
    // the rest decoded), and how many of those are such packed weights.
    std::size_t storedConstantBytes = 0;
    std::size_t constantBytes = 0;
    std::size_t packedConstantBytes = 0;
    // Of the bytes held, those allocated to hold them (computed or decoded, not read where
    // the bundle stores them): what the constants take of the model's memory budget.
    std::size_t computedConstantBytes = 0;
    std::vector<std::pair<std::shared_ptr<const ConstantData>, std::size_t>> computedConstants;  // each with its bytes

    const GraphValue& value(int id) const { return values[static_cast<std::size_t>(id)]; }
};

// What the constants of several graphs built from one function allocate to hold them
// (as computedConstantBytes counts it), those they share counted once.
std::size_t computedConstantBytesOf(std::initializer_list<const MilGraph*> graphs);

// A rewrite run after the built-in passes on every graph built with rewrite on, for tests
// of how passes are guarded; an empty function removes it.
void setExtraGraphPass(std::function<void(MilGraph&)> pass);

// The blobs of a bundle's weight files: paths resolved inside the bundle root, one mapping
// per file, and each blob constant shared by every function and model of the process
// that names it (released with the last of them).
BlobLoader bundleBlobLoader(const std::filesystem::path& root, const std::string& subject);

// Where each output of a node starts in the storage of its op's partsOf parameter, in
// bytes, when each is one run of it (for parts along an axis, every axis before the op's
// axis of size 1; for a slice, what its runOffset says), the shapes and the axis or the
// bounds known; empty otherwise.
std::vector<std::size_t> partOffsets(const GraphNode& node, const ValueType* types, const ConstantData* const* known, int revision);

// Where each item of a node's gathers parameter starts in the storage of its output, in
// bytes, when each is one run of it (every axis before the op's axis of size 1, the shapes
// and the axis known, items not interleaved); empty otherwise.
std::vector<std::size_t> gatheredOffsets(const GraphNode& node, const ValueType* types, const ConstantData* const* known);

struct BundleLayout;
// The program of a bundle. Throws ModelError: damagedBundle for a program that cannot be
// read or does not parse (with file, line and column), unsupportedBundle for one of a
// version this backend does not read.
MilProgram readBundleProgram(const BundleLayout& layout, const std::string& subject);

// The constant a literal stands for (blobs through the loader). Throws OpError for a value
// this backend cannot hold (an int64 beyond int32) and OpUnsupported for compound ones.
std::shared_ptr<const ConstantData> literalConstant(const MilLiteral& literal, const BlobLoader& loadBlob, const std::string& name);
// A program type as a value type: "?" sizes become fresh symbols, named sizes one symbol
// per name.
ValueType valueTypeOf(const MilType& type, SymbolSource& symbols, std::map<std::string, std::int64_t>& named);

}  // namespace platform::mil
