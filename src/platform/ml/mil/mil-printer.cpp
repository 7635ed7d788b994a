/*
 * Turns a parsed program, or a single type or literal, back into MIL text. The printing functions
 * build strings by recursion: statements go through types, operands and attributes, and every
 * constant ends up as a type followed by its value in parentheses. The dialect is the only state a
 * Printer holds, so one instance can print a whole program. Input is not validated first; a
 * literal or type with too few elements makes the checked at() calls throw std::out_of_range.
 */
#include <cmath>

#include <fmt/format.h>

#include "platform/ml/mil/mil-parser.hpp"

namespace platform::mil {
namespace {

// Hexadecimal notation writes the binary value exactly, so no digits are rounded away: 0.5 becomes
// 0x1p-1. Widening to double is exact too. NaN and the infinities are spelled out first, and a
// NaN's sign and payload are dropped.
std::string floatText(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return fmt::format("{:a}", static_cast<double>(value));
}

// Escapes just the quote, backslash, newline and tab; other bytes, multi-byte UTF-8 among them,
// pass through unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + '"';
}

class Printer {
public:
    explicit Printer(MilDialect dialect) : dialect_(dialect) {}

    std::string type(const MilType& type) const {
        switch (type.kind) {
            case MilType::Kind::tensor: {
                // The one place where the dialects differ in spelling: a tensor of rank 0 is its
                // bare element type in v1_3, but keeps the wrapper with an empty shape,
                // tensor<..., []>, in v1_0.
                if (type.shape.empty() && dialect_ == MilDialect::v1_3) return std::string(milTypeName(type.dataType));
                std::string dims;
                for (const auto& dim : type.shape) {
                    if (!dims.empty()) dims += ", ";
                    // An unknown dimension prints its symbol if it has one, otherwise a question
                    // mark, so a known 2 followed by an unnamed unknown gives [2, ?].
                    dims += dim.known() ? std::to_string(dim.size) : dim.symbol.empty() ? "?" : dim.symbol;
                }
                return fmt::format("tensor<{}, [{}]>", milTypeName(type.dataType), dims);
            }
            case MilType::Kind::state: return fmt::format("state<{}>", this->type(type.elements.at(0)));
            case MilType::Kind::list:
                return fmt::format("list<{}, {}>", this->type(type.elements.at(0)),
                                   type.listLength ? std::to_string(*type.listLength) : std::string("?"));
            case MilType::Kind::tuple: {
                std::string members;
                for (const auto& element : type.elements) members += (members.empty() ? "" : ", ") + this->type(element);
                return fmt::format("tuple<{}>", members);
            }
            case MilType::Kind::dict: return fmt::format("dict<{}, {}>", this->type(type.elements.at(0)), this->type(type.elements.at(1)));
        }
        return {};
    }

    std::string literal(const MilLiteral& literal) const {
        if (literal.kind == MilLiteral::Kind::blob) {
            // The path and offset are printed as typed scalar literals through this same function,
            // so their types follow the dialect as well. Their shape stays empty, which makes each
            // print as one bare element.
            const MilLiteral path{.type = MilType::scalar(MilDataType::string), .strings = {literal.blobPath}};
            // The cast to signed only fits the storage of integers; tensorValue casts back for
            // uint64, so large offsets print unchanged.
            const MilLiteral offset{.type = MilType::scalar(MilDataType::uint64), .integers = {static_cast<std::int64_t>(literal.blobOffset)}};
            return fmt::format("{}(BLOBFILE(path = {}, offset = {}))", type(literal.type), this->literal(path), this->literal(offset));
        }
        return fmt::format("{}({})", type(literal.type), value(literal));
    }

    // Gives the value without its type. Members of tuples, lists and dicts therefore carry no type
    // of their own, except blobs.
    std::string value(const MilLiteral& literal) const {
        switch (literal.kind) {
            case MilLiteral::Kind::tensor: {
                std::string out;
                std::size_t next = 0;
                tensorValue(literal, 0, next, out);
                return out;
            }
            case MilLiteral::Kind::tuple: {
                std::string out = "(";
                for (std::size_t k = 0; k < literal.elements.size(); ++k) out += (k ? ", " : "") + value(literal.elements[k]);
                return out + ")";
            }
            case MilLiteral::Kind::list: {
                std::string out = "[";
                for (std::size_t k = 0; k < literal.elements.size(); ++k) out += (k ? ", " : "") + value(literal.elements[k]);
                return out + "]";
            }
            case MilLiteral::Kind::dict: {
                std::string out = "{";
                // Keys and values alternate in elements, so four of them print as {{k0, v0}, {k1,
                // v1}}. The k + 1 bound keeps the read of the value in range when the count is
                // odd.
                for (std::size_t k = 0; k + 1 < literal.elements.size(); k += 2) {
                    out += fmt::format("{}{{{}, {}}}", k ? ", " : "", value(literal.elements[k]), value(literal.elements[k + 1]));
                }
                return out + "}";
            }
            // A blob has no bare form, so inside a container it prints whole, type included. This
            // cannot loop, because literal() handles blobs before it would call value().
            case MilLiteral::Kind::blob: return this->literal(literal);
        }
        return {};
    }

    std::string operand(const MilOperand& operand) const {
        switch (operand.kind) {
            case MilOperand::Kind::name: return operand.name;
            case MilOperand::Kind::literal: return literal(operand.literal.at(0));
            case MilOperand::Kind::tuple: {
                std::string out = "(";
                for (std::size_t k = 0; k < operand.items.size(); ++k) out += (k ? ", " : "") + this->operand(operand.items[k]);
                return out + ")";
            }
        }
        return {};
    }

    // An empty list gives an empty string rather than [], so callers that want a space or newline
    // around the brackets must test for emptiness themselves.
    std::string attributes(const std::vector<MilAttribute>& attributes) const {
        if (attributes.empty()) return {};
        std::string out = "[";
        for (std::size_t k = 0; k < attributes.size(); ++k) {
            out += fmt::format("{}{} = {}", k ? ", " : "", attributes[k].name, literal(attributes[k].value));
        }
        return out + "]";
    }

    // Appends to out, with indent counted in levels of four spaces. Nested blocks recurse one
    // level deeper.
    void statements(const MilBlock& block, int indent, std::string& out) const {
        const std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
        for (const auto& statement : block.statements) {
            out += pad;
            for (std::size_t k = 0; k < statement.outputs.size(); ++k) {
                out += fmt::format("{}{} {}", k ? ", " : "", type(statement.outputs[k].type), statement.outputs[k].name);
            }
            // An op without outputs starts directly with its name.
            if (!statement.outputs.empty()) out += " = ";
            out += statement.op + "(";
            for (std::size_t k = 0; k < statement.arguments.size(); ++k) {
                out += fmt::format("{}{} = {}", k ? ", " : "", statement.arguments[k].name, operand(statement.arguments[k].operand));
            }
            out += ")" + attributes(statement.attributes);
            // Blocks follow the attributes on the statement's last line, one after another, and
            // the semicolon comes only after the last block. Each closing brace returns to the
            // statement's own column.
            for (const auto& nested : statement.blocks) {
                out += " (";
                for (std::size_t k = 0; k < nested.parameters.size(); ++k) {
                    out += fmt::format("{}{} {}", k ? ", " : "", type(nested.parameters[k].type), nested.parameters[k].name);
                }
                out += ") {\n";
                statements(nested, indent + 1, out);
                out += pad + "} -> (" + names(nested.outputs) + ")";
            }
            out += ";\n";
        }
    }

    static std::string names(const std::vector<std::string>& names) {
        std::string out;
        for (std::size_t k = 0; k < names.size(); ++k) out += (k ? ", " : "") + names[k];
        return out;
    }

private:
    // Prints dimension d and those inside it. The elements are stored flat in row-major order, and
    // next, shared by reference through the recursion, is the index of the one to print: shape [2,
    // 3] gives [[e0, e1, e2], [e3, e4, e5]]. An empty shape prints element 0 without brackets, and
    // a dimension of 0 prints [] and consumes nothing.
    void tensorValue(const MilLiteral& literal, std::size_t d, std::size_t& next, std::string& out) const {
        if (d == literal.shape.size()) {
            const MilDataType dataType = literal.type.dataType;
            if (dataType == MilDataType::string) {
                out += quoted(literal.strings.at(next));
            } else if (dataType == MilDataType::boolean) {
                out += literal.integers.at(next) ? "true" : "false";
            } else if (isFloatingType(dataType)) {
                out += floatText(literal.floats.at(next));
            } else if (dataType == MilDataType::uint64 || dataType == MilDataType::uint32) {
                // Integers are held signed, so a uint64 above the signed range is stored as a
                // negative number: -1 prints as 18446744073709551615.
                out += std::to_string(static_cast<std::uint64_t>(literal.integers.at(next)));
            } else {
                out += std::to_string(literal.integers.at(next));
            }
            ++next;
            return;
        }
        out += '[';
        for (std::int64_t k = 0; k < literal.shape[d]; ++k) {
            if (k) out += ", ";
            tensorValue(literal, d + 1, next, out);
        }
        out += ']';
    }

    MilDialect dialect_;
};

}  // namespace

std::string printMilType(const MilType& type, MilDialect dialect) { return Printer(dialect).type(type); }

std::string printMilLiteral(const MilLiteral& literal, MilDialect dialect) { return Printer(dialect).literal(literal); }

std::string printMilProgram(const MilProgram& program, std::optional<MilDialect> dialect) {
    // A dialect from the caller wins. Otherwise version 1.0 selects v1_0 and any other version the
    // v1_3 spelling.
    const MilDialect chosen = dialect.value_or(program.version == "1.0" ? MilDialect::v1_0 : MilDialect::v1_3);
    const Printer printer(chosen);
    std::string version = program.version;
    // The header is rewritten only for a requested dialect, to match the spelling used below it;
    // without one the program's own version string is kept.
    if (dialect) version = chosen == MilDialect::v1_0 ? "1.0" : "1.3";
    std::string out = fmt::format("program({})\n", version);
    if (!program.attributes.empty()) out += printer.attributes(program.attributes) + "\n";
    out += "{\n";
    for (const auto& function : program.functions) {
        out += fmt::format("    func {}<{}>(", function.name, function.opset);
        for (std::size_t k = 0; k < function.parameters.size(); ++k) {
            out += fmt::format("{}{} {}", k ? ", " : "", printer.type(function.parameters[k].type), function.parameters[k].name);
        }
        out += ")";
        if (!function.attributes.empty()) out += " " + printer.attributes(function.attributes);
        out += " {\n";
        // Two levels, since the func line itself is indented by one.
        printer.statements(function.body, 2, out);
        out += "    } -> (" + Printer::names(function.body.outputs) + ");\n";
    }
    out += "}\n";
    return out;
}

}  // namespace platform::mil
