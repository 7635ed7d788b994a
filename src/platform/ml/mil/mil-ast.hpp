#pragma once
// The program text of an ML Program bundle (model.mil) as a tree: functions with typed
// parameters and a body of statements, each statement an op call with named arguments,
// attributes and, for control flow, nested blocks. Both dialects of the text (1.0 with
// rank-0 tensor types for scalars, 1.3 with bare scalar types) give the same tree.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/mil/mil-data-type.hpp"

namespace platform::mil {

// 1-based line and column (in bytes) of a construct. Positions never make two trees
// differ: a program printed and read back is the same program.
struct SourcePosition {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool operator==(const SourcePosition&) const { return true; }
};

// One dimension of a tensor type: a size, "?" or a symbolic name.
struct MilDim {
    std::int64_t size = -1;  // -1 when not known
    std::string symbol{};    // the name of a symbolic size
    bool known() const { return size >= 0; }
    bool operator==(const MilDim&) const = default;
};

struct MilType {
    enum class Kind : std::uint8_t { tensor, state, list, tuple, dict };
    Kind kind = Kind::tensor;
    MilDataType dataType = MilDataType::fp32;  // tensor
    std::vector<MilDim> shape{};               // tensor; empty for a scalar
    std::vector<MilType> elements{};           // state and list: one; tuple: each; dict: key and value
    std::optional<std::int64_t> listLength{};  // list: none for "?"

    static MilType tensor(MilDataType type, std::vector<MilDim> shape = {});
    static MilType scalar(MilDataType type) { return tensor(type); }
    bool isScalar() const { return kind == Kind::tensor && shape.empty(); }
    bool operator==(const MilType&) const = default;
};

// A literal value of a type. Tensors hold their elements flat, in row-major order of
// their (concrete) shape; floating ones as floats already rounded to their type.
struct MilLiteral {
    enum class Kind : std::uint8_t { tensor, blob, tuple, list, dict };
    MilType type{};
    Kind kind = Kind::tensor;
    std::vector<std::int64_t> shape{};     // tensor: the sizes of the value (a "?" of the type resolved)
    std::vector<float> floats{};           // floating tensors
    std::vector<std::int64_t> integers{};  // integer and bool tensors (uint64 as its bit pattern)
    std::vector<std::string> strings{};    // string tensors
    std::string blobPath{};                // blob: BLOBFILE(path, offset)
    std::uint64_t blobOffset = 0;
    std::vector<MilLiteral> elements{};    // tuple, list; dict: key, value, key, value, ...

    // The product of shape; the largest size_t when it overflows.
    std::size_t elementCount() const;
    bool operator==(const MilLiteral& other) const;
};

struct MilOperand {
    enum class Kind : std::uint8_t { name, literal, tuple };
    Kind kind = Kind::name;
    std::string name{};
    std::vector<MilLiteral> literal{};  // one, for a literal
    std::vector<MilOperand> items{};    // tuple members (names or literals)
    bool operator==(const MilOperand&) const = default;
};

struct MilArgument {
    std::string name;
    MilOperand operand;
    SourcePosition position{};
    bool operator==(const MilArgument&) const = default;
};

struct MilAttribute {
    std::string name;
    MilLiteral value;
    bool operator==(const MilAttribute&) const = default;
};

struct MilNamedType {
    MilType type;
    std::string name;
    SourcePosition position{};
    bool operator==(const MilNamedType&) const = default;
};

struct MilStatement;

struct MilBlock {
    std::vector<MilNamedType> parameters{};
    std::vector<MilStatement> statements;
    std::vector<std::string> outputs{};
    SourcePosition position{};
    bool operator==(const MilBlock&) const;
};

struct MilStatement {
    std::vector<MilNamedType> outputs{};
    std::string op{};
    std::vector<MilArgument> arguments{};
    std::vector<MilAttribute> attributes{};
    std::vector<MilBlock> blocks{};
    SourcePosition position{};
    bool operator==(const MilStatement&) const = default;
};

struct MilFunction {
    std::string name{};
    std::string opset{};  // "ios18"
    std::vector<MilNamedType> parameters{};
    std::vector<MilAttribute> attributes{};
    MilBlock body{};  // without parameters of its own
    SourcePosition position{};
    bool operator==(const MilFunction&) const = default;
};

struct MilProgram {
    std::string version{};  // "1.0", "1.3"
    std::vector<MilAttribute> attributes{};
    std::vector<MilFunction> functions{};
    bool operator==(const MilProgram&) const = default;
};

}  // namespace platform::mil
