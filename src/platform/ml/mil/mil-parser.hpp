#pragma once
// Reading and writing the program text of an ML Program bundle. The parser accepts both
// dialects in any file (a scalar type written bare or as a rank-0 tensor), bounds the
// nesting of types, values and blocks, checks every inline literal against the element
// count its type declares, and never allocates by a number read from the file before
// checking it against what the file holds.

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/ml/mil/mil-ast.hpp"

namespace platform::mil {

// "model.mil:1432:57: expected ',' or ')' after argument, found '='".
class MilSyntaxError : public std::runtime_error {
public:
    MilSyntaxError(std::string file, std::uint32_t line, std::uint32_t column, std::string message);
    const std::string& file() const { return file_; }
    std::uint32_t line() const { return line_; }
    std::uint32_t column() const { return column_; }
    const std::string& message() const { return message_; }

private:
    std::string file_;
    std::uint32_t line_;
    std::uint32_t column_;
    std::string message_;
};

// A program that parses but uses a construct this backend does not take (a program
// version of another major number): the same position and message form.
class MilUnsupportedError : public MilSyntaxError {
public:
    using MilSyntaxError::MilSyntaxError;
};

struct MilParseLimits {
    int depth = 64;  // nested types, values and blocks, each
};

// Throws MilSyntaxError (or MilUnsupportedError).
MilProgram parseMilProgram(std::string_view text, std::string_view fileName = "model.mil", const MilParseLimits& limits = {});

// One literal alone ("int32(-1)", "tensor<int32, [2]>([1, 1])"). Throws MilSyntaxError.
MilLiteral parseMilLiteral(std::string_view text);

enum class MilDialect { v1_0, v1_3 };

// The text of a program, as the compiler prints it: one statement per line, scalars in
// the dialect's spelling, floats in C99 hexadecimal. dialect none: by program.version.
std::string printMilProgram(const MilProgram& program, std::optional<MilDialect> dialect = std::nullopt);
std::string printMilType(const MilType& type, MilDialect dialect);
std::string printMilLiteral(const MilLiteral& literal, MilDialect dialect);

}  // namespace platform::mil
