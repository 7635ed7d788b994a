/*
 * Checks that MIL text parses into the expected MilProgram and that broken text is refused with
 * the expected error. The text comes either from the shared sample programs, picked by name, or
 * from short programs written inline, most of which inFunction wraps in a fixed frame. Accepted
 * text is judged by walking the parsed tree, or by printing it and parsing it again. Refused text
 * is judged by the exception's type and, in the table of broken programs, by the whole message
 * with file, line and column.
 */
#include "platform/ml/mil/mil-parser.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/mil/support/mil-samples.hpp"

namespace platform::mil {
namespace {

// The same program with its dialect's spelling of the version set aside.
MilProgram withoutVersion(MilProgram program) {
    // The argument is taken by value, so this clears the version of a copy and the caller's
    // program keeps its own.
    program.version.clear();
    return program;
}

TEST(MilParser, EveryConstructRoundTripsInBothDialects) {
    for (const auto& [name, text] : miltest::samplePrograms()) {
        SCOPED_TRACE(name);
        MilProgram parsed;
        // ASSERT returns from the test function, so a sample that does not parse ends the loop;
        // the EXPECT checks further down let the remaining samples run.
        ASSERT_NO_THROW(parsed = parseMilProgram(text)) << text;
        const std::string printed = printMilProgram(parsed);
        MilProgram again;
        ASSERT_NO_THROW(again = parseMilProgram(printed)) << printed;
        // Trees are compared, not text, so the printer may lay a program out differently from the
        // sample as long as no part is lost or altered.
        EXPECT_EQ(again, parsed) << printed;
        // The other dialect spells scalars differently and names another version, nothing else.
        const auto v10 = parseMilProgram(printMilProgram(parsed, MilDialect::v1_0));
        const auto v13 = parseMilProgram(printMilProgram(parsed, MilDialect::v1_3));
        EXPECT_EQ(v10.version, "1.0");
        EXPECT_EQ(v13.version, "1.3");
        EXPECT_EQ(withoutVersion(v10), withoutVersion(parsed));
        EXPECT_EQ(withoutVersion(v13), withoutVersion(parsed));
    }
}

TEST(MilParser, ReadsTheObservedFormsIntoTheirParts) {
    const auto program = parseMilProgram(miltest::samplePrograms().at("flexible shapes and two functions"));
    ASSERT_EQ(program.functions.size(), 2u);
    const auto& main = program.functions[0];
    EXPECT_EQ(main.opset, "ios18");
    ASSERT_EQ(main.parameters.size(), 1u);
    // A size written as '?' parses to a dimension that is not known().
    EXPECT_FALSE(main.parameters[0].type.shape[0].known());
    ASSERT_EQ(main.attributes.size(), 1u);
    const auto& flexible = main.attributes[0].value;
    EXPECT_EQ(main.attributes[0].name, "FlexibleShapeInformation");
    ASSERT_EQ(flexible.kind, MilLiteral::Kind::tuple);
    const auto& ranges = flexible.elements.at(1);
    EXPECT_EQ(ranges.elements.at(0).strings, std::vector<std::string>{"RangeDims"});
    const auto& list = ranges.elements.at(1).elements.at(1);  // the dictionary's first value
    ASSERT_EQ(list.kind, MilLiteral::Kind::list);
    EXPECT_EQ(list.elements.at(0).integers, (std::vector<std::int64_t>{0, 4}));

    // Multi-output statements, tuple operands, nested inline values and symbolic sizes.
    const auto& second = program.functions[1];
    const auto& split = second.body.statements.at(0);
    EXPECT_EQ(split.op, "split");
    EXPECT_EQ(split.outputs.size(), 2u);
    // A named size keeps its name in the dimension's symbol.
    EXPECT_EQ(second.parameters[0].type.shape[1].symbol, "seq");
    const auto& concat = second.body.statements.at(1);
    ASSERT_EQ(concat.arguments.size(), 3u);
    EXPECT_EQ(concat.arguments[2].name, "values");
    EXPECT_EQ(concat.arguments[2].operand.kind, MilOperand::Kind::tuple);
    EXPECT_EQ(concat.arguments[2].operand.items.size(), 3u);
    const auto& table = second.body.statements.at(2).attributes.at(1).value;
    EXPECT_EQ(table.shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(table.floats, (std::vector<float>{0.5f, -0.1f, 3.0f, 1e-5f, -0.0f, 2.0f}));
    // -0.0f == 0.0f holds, so the vector comparison above would accept a zero that lost its sign;
    // signbit tells the two apart.
    EXPECT_TRUE(std::signbit(table.floats[4]));
    const auto& special = second.body.statements.at(3).attributes.at(1).value;
    EXPECT_TRUE(std::isinf(special.floats[0]) && special.floats[0] > 0);
    EXPECT_TRUE(std::isinf(special.floats[1]) && special.floats[1] < 0);
    // NaN is unequal to itself, so these values are tested one by one with predicates and not
    // against an expected vector.
    EXPECT_TRUE(std::isnan(special.floats[2]));
}

TEST(MilParser, HalfPrecisionLiteralsRoundToNearestEven) {
    // 1 + 2^-11 lies halfway between two halves: it rounds to 1 (even); 1 + 3 * 2^-11 rounds up.
    const auto program = parseMilProgram(
        "program(1.3)\n{\n func main<ios18>() {\n"
        "  tensor<fp16, [3]> c = const()[name = string(\"c\"), val = tensor<fp16, [3]>([0x1.002p+0, 0x1.006p+0, 0x1.0p+17])];\n"
        " } -> (c);\n}\n");
    // Attributes keep their written order: name is at 0 and val at 1. 0x1.002p+0 is 1 + 2/4096 = 1
    // + 2^-11, and 0x1.006p+0 is 1 + 6/4096 = 1 + 3 * 2^-11.
    const auto& values = program.functions[0].body.statements[0].attributes[1].value.floats;
    EXPECT_EQ(values[0], 1.0f);
    // Halves just above 1 are 2^-10 apart. The value lies midway between 1 + 1 * 2^-10 (odd) and 1
    // + 2 * 2^-10 (even), so it goes to the latter, which is 1 + 4/2048.
    EXPECT_EQ(values[1], 1.0f + 4.0f / 2048.0f);
    // 2^17 = 131072 is above 65504, the largest finite half, so it becomes infinity.
    EXPECT_TRUE(std::isinf(values[2]));
}

TEST(MilParser, BlockStatementsKeepTheirParametersAndOutputs) {
    const auto program = parseMilProgram(miltest::samplePrograms().at("control flow blocks"));
    const auto& loop = program.functions[0].body.statements.at(2);
    EXPECT_EQ(loop.op, "while_loop");
    ASSERT_EQ(loop.blocks.size(), 2u);
    EXPECT_EQ(loop.blocks[0].parameters.size(), 2u);
    EXPECT_EQ(loop.blocks[0].outputs, std::vector<std::string>{"keep"});
    EXPECT_EQ(loop.blocks[1].outputs, (std::vector<std::string>{"next_i", "next_v"}));
    const auto& cond = program.functions[0].body.statements.at(4);
    ASSERT_EQ(cond.blocks.size(), 2u);
    // A block may come without parameters, unlike the loop's first block above, which has two.
    EXPECT_TRUE(cond.blocks[0].parameters.empty());
    const auto& write = program.functions[0].body.statements.at(5);
    // A statement may also produce nothing and still be recorded with its op.
    EXPECT_TRUE(write.outputs.empty());
    EXPECT_EQ(write.op, "write_state");
}

std::string inFunction(const std::string& statements) {
    return "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n" + statements + "    } -> (x);\n}\n";
}

TEST(MilParser, BrokenProgramsNameTheirLineColumnAndWhat) {
    // Columns count from 1 and include the indentation. In the first case the 8 spaces put
    // 'tensor' at column 9, and the stray 'z' is the 48th character of its line. A wrong element
    // count is reported at the opening bracket of the list concerned, an open string at its
    // opening quote, and an unknown escape at its backslash. The file name in the messages is the
    // one used when the call passes none.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"an argument without a separator", inFunction("        tensor<fp32, [1]> y = add(x = x, y = x z = x)[name = string(\"y\")];\n"),
         "model.mil:4:48: expected ',' or ')' after argument, found 'z'"},
        {"an equals sign after an argument", inFunction("        tensor<fp32, [1]> y = add(x = x, y = x = x);\n"),
         "model.mil:4:48: expected ',' or ')' after argument, found '='"},
        {"an unknown element type", inFunction("        tensor<fp99, [1]> y = add(x = x, y = x);\n"),
         "model.mil:4:16: expected an element type, found 'fp99'"},
        {"too few literal elements", inFunction("        tensor<int32, [3]> y = const()[val = tensor<int32, [3]>([1, 2])];\n"),
         "model.mil:4:65: dimension 0 of the value holds 2 elements, its type declares 3"},
        {"too many nested elements", inFunction("        tensor<int32, [1, 2]> y = const()[val = tensor<int32, [1, 2]>([[1, 2, 3]])];\n"),
         "model.mil:4:72: dimension 1 of the value holds 3 elements, its type declares 2"},
        {"a comment", inFunction("        // a comment\n"), "model.mil:4:9: unexpected '/'"},
        {"a hash", "program(1.0) # version\n{\n}\n", "model.mil:1:14: unexpected '#'"},
        {"a control byte", "program(1.0)\n\x01", "model.mil:2:1: unexpected the byte 0x01"},
        {"a string across lines", inFunction("        tensor<fp32, [1]> y = identity(x = x)[name = string(\"y\n\")];\n"),
         "model.mil:4:61: a string is not closed before the end of its line"},
        {"an unknown escape", inFunction("        tensor<fp32, [1]> y = identity(x = x)[name = string(\"a\\qb\")];\n"),
         "model.mil:4:63: the escape '\\q' in a string is not known"},
        {"a missing semicolon", inFunction("        tensor<fp32, [1]> y = identity(x = x)\n"),
         "model.mil:5:5: expected ';' after the statement, found '}'"},
        {"an integer out of range", inFunction("        tensor<fp32, [1]> y = identity(x = int8(200));\n"),
         "model.mil:4:49: 200 does not fit int8"},
        {"a float for an integer", inFunction("        tensor<fp32, [1]> y = identity(x = int32(0x1p+0));\n"),
         "model.mil:4:50: expected an integer of type int32, found '0x1p+0'"},
        {"the end inside a body", "program(1.0)\n{\n    func main<ios17>() {\n", "model.mil:4:1: expected a statement or '}', found the end of the file"},
        {"text after the program", "program(1.0)\n{\n}\nprogram", "model.mil:4:1: expected the end of the file after the program, found 'program'"},
        {"a wrong list length", inFunction("        tensor<fp32, [1]> y = identity(x = list<int32, 2>([1]));\n"),
         "model.mil:4:59: the list holds 1 values, its type declares 2"},
        {"a blob of an open shape", inFunction("        tensor<fp32, [?]> w = const()[val = tensor<fp32, [?]>(BLOBFILE(path = string(\"p\"), offset = uint64(64)))];\n"),
         "model.mil:4:63: a BLOBFILE value needs a tensor type with every size given"},
    };
    // Each text has to throw MilSyntaxError. An exception of another type is not caught here and
    // fails the test.
    for (const auto& [name, text, expected] : cases) {
        SCOPED_TRACE(name);
        try {
            parseMilProgram(text);
            ADD_FAILURE() << "no error";
        } catch (const MilSyntaxError& error) {
            EXPECT_EQ(std::string(error.what()), expected);
        }
    }
}

TEST(MilParser, UnsupportedConstructsAndDeepNestingAreRefusedWithoutCrashing) {
    // A version or type the parser does not support has an error type of its own, apart from the
    // MilSyntaxError of malformed text.
    EXPECT_THROW(parseMilProgram("program(2.0)\n{\n}\n"), MilUnsupportedError);
    EXPECT_THROW(parseMilProgram(inFunction("        matrix<fp32> y = identity(x = x);\n")), MilUnsupportedError);
    std::string deepType;
    // Ten thousand open levels would cost a recursive parser that many stack frames, so a nesting
    // limit has to stop it with an ordinary exception. Types and values are tried separately,
    // because each can nest by itself.
    for (int k = 0; k < 10000; ++k) deepType += "tuple<";
    EXPECT_THROW(parseMilProgram(inFunction("        " + deepType)), MilSyntaxError);
    std::string deepValue = inFunction("        tensor<int32, [1]> y = const()[val = tensor<int32, [1]>(" + std::string(10000, '[') + "\n");
    EXPECT_THROW(parseMilProgram(deepValue), MilSyntaxError);
    try {
        parseMilProgram(inFunction("        " + deepType), "model.mil", {.depth = 8});
    } catch (const MilSyntaxError& error) {
        // message() is the text alone, without the file, line and column that what() puts in
        // front. The limit passed in the call is the number it names.
        EXPECT_EQ(error.message(), "nesting is deeper than 8 levels");
    }
}

}  // namespace
}  // namespace platform::mil
