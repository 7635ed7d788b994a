// The elementwise ops against numpy (and torch for gelu): every op of the binary,
// comparison, logic, unary, activation, cast and select groups on random inputs of ranks
// 0 to 5 with broadcasting, each run end to end as a bundle through Model.

#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/elementwise-tail.hpp"
#include "platform/ml/mil/kernel-support.hpp"
#include "platform/ml/mil/softmax-row.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

using Shape = std::vector<std::int64_t>;

// One input of a test program. The name is used twice: as the input's name in the program text and
// as the variable that holds the same array in the Python script, so an op call and its numpy
// expression can both refer to it.
struct ElementwiseInput {
    std::string name;
    Shape shape;
    std::string type = "fp32";  // or int32
    // The range the random values are drawn from, unused when values are given. The default
    // straddles zero, which the logic and select cases rely on to get both true and false from a
    // comparison with 0.
    float low = -1, high = 1;
    // Taken over as they stand, so there must be as many as the shape has elements.
    std::vector<float> values{};  // given instead of random ones
    bool integral = false;        // random values rounded down to integers
};

// One result to compare, written in two languages: the call for the program and the numpy
// expression that serves as its reference. The shape is the one after broadcasting, because the
// test writes it into the declared type of the result.
struct ElementwiseOutput {
    std::string call;    // the op call, inputs by name
    std::string python;  // the same on numpy arrays named as the inputs
    Shape shape;
    std::string type = "fp32";
    // Several outputs of a case may list the same statement; the test writes it into the program
    // once.
    std::vector<std::string> before{};  // statements the call uses (bools made from inputs)
};

// One program with all its inputs and outputs, loaded and run once. The position in the list of
// cases, not the name, identifies a case, as several cases share a name (add for fp32 and for
// int32, for example).
struct ElementwiseCase {
    std::string name;
    std::vector<ElementwiseInput> inputs;
    std::vector<ElementwiseOutput> outputs;
    float tolerance = 1e-6f;  // relative; 0: exact
    const char* opset = "ios18";
    // Puts the case's Python into the second script, where torch's functional module is bound to F
    // and the helper t turns an array into a tensor.
    bool torch = false;
};

// Gives the shape as the program text spells it: {3, 4} becomes "[3, 4]" and a rank-0 shape
// becomes "[]".
std::string elementwiseShapeText(const Shape& shape) {
    std::string text = "[";
    for (std::size_t d = 0; d < shape.size(); ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
    return text + "]";
}

// Broadcast shapes used by every binary op: equal rank-2 shapes, rank 3 against rank 2,
// rank 5 against rank 4, a rank-0 literal on either side, and long rows.
ElementwiseCase binaryCase(const std::string& op, const std::string& numpy, const std::string& type, float low, float high,
                           float tolerance, std::string scalar, float yLow = 0, float yHigh = 0) {
    // Equal bounds, as with the defaults of 0 and 0, mean that y has no range of its own and
    // shares that of x. Ops that divide pass a separate range to keep y away from 0.
    if (yLow == yHigh) yLow = low, yHigh = high;
    const std::string python = "(" + numpy + ")";
    auto call = [&](const std::string& x, const std::string& y) { return op + "(x = " + x + ", y = " + y + ")"; };
    auto apply = [&](const std::string& x, const std::string& y) {
        std::string text = python;
        // Replaces one placeholder at a time until none is left. The text put in must therefore
        // hold no capital X or Y itself, or the search would find it again and the loop would not
        // end; input names and scalars are all lower case here.
        for (std::size_t at; (at = text.find("X")) != std::string::npos;) text.replace(at, 1, x);
        for (std::size_t at; (at = text.find("Y")) != std::string::npos;) text.replace(at, 1, y);
        return text;
    };
    // Turns the program's literal into a numpy scalar of the same type by cutting off the type
    // name and the parentheses. "fp32(0x1.8p+0)" loses 5 characters in front and 1 behind, stof
    // reads the hexadecimal 0x1.8p+0 as 1.5, and the result is "np.float32(1.5)"; "int32(7)" loses
    // 6 and 1 and gives "np.int32(7)".
    const std::string scalarPython = "np." + std::string(type == "fp32" ? "float32" : "int32") + "(" +
                                     (type == "fp32" ? fmt::format("{}", std::stof(scalar.substr(5, scalar.size() - 6))) : scalar.substr(6, scalar.size() - 7)) + ")";
    // Inputs a, c, e and g draw from x's range and b, d, f and h from y's. The declared result
    // shapes follow from aligning at the last axis: {4, 1, 3} with {5, 1} gives {4, 5, 3}, and {2,
    // 1, 3, 1, 2} with {4, 1, 5, 1} gives {2, 4, 3, 5, 2}. The last call uses h as its x, so its
    // values come from y's range.
    return {op,
            {{"a", {3, 4}, type, low, high}, {"b", {3, 4}, type, yLow, yHigh}, {"c", {4, 1, 3}, type, low, high}, {"d", {5, 1}, type, yLow, yHigh},
             {"e", {2, 1, 3, 1, 2}, type, low, high}, {"f", {4, 1, 5, 1}, type, yLow, yHigh},
             {"g", {2, 40000}, type, low, high}, {"h", {1, 40000}, type, yLow, yHigh}},
            {{call("a", "b"), apply("a", "b"), {3, 4}, type},
             {call("c", "d"), apply("c", "d"), {4, 5, 3}, type},
             {call("e", "f"), apply("e", "f"), {2, 4, 3, 5, 2}, type},
             {call("a", scalar), apply("a", scalarPython), {3, 4}, type},
             {call(scalar, "b"), apply(scalarPython, "b"), {3, 4}, type},
             // Runs longer than one piece of a parallel loop, broadcast and not.
             {call("g", "h"), apply("g", "h"), {2, 40000}, type},
             {call("h", scalar), apply("h", scalarPython), {1, 40000}, type}},
            tolerance};
}

// x of ranks 1, 3 and 5, and a rank-0 literal (folded while the program loads).
ElementwiseCase unaryCase(const std::string& op, const std::string& numpy, float low, float high, float tolerance,
                          const std::string& extra = "", const std::string& type = "fp32") {
    // Fills in the placeholder as binaryCase does, with the same condition that the text put in
    // has no capital X.
    auto apply = [&](const std::string& x) {
        std::string text = "(" + numpy + ")";
        for (std::size_t at; (at = text.find("X")) != std::string::npos;) text.replace(at, 1, x);
        return text;
    };
    // The extra arguments follow x directly inside the parentheses, so they have to begin with a
    // comma.
    auto call = [&](const std::string& x) { return op + "(x = " + x + extra + ")"; };
    // The literal is the middle of the range and so stays within the op's domain: a range of 0.5
    // to 5 gives 2.75, and a symmetric range gives 0.
    const float middle = (low + high) / 2;
    // The hexadecimal form writes a float without rounding, so the program reads back exactly the
    // value computed here.
    const std::string literal = type == "fp32" ? fmt::format("fp32({:a})", middle) : fmt::format("int32({})", static_cast<int>(middle));
    // The decimal form is the shortest that reads back as the same float, so numpy starts from the
    // same bits as the program. For int32 both sides cut the fraction off.
    const std::string literalPython = type == "fp32" ? fmt::format("np.float32({})", middle) : fmt::format("np.int32({})", static_cast<int>(middle));
    // The three arrays go through the op when the model predicts, while the literal has the empty
    // shape of a rank-0 result.
    return {op,
            {{"x", {7}, type, low, high}, {"y", {2, 3, 4}, type, low, high}, {"z", {2, 1, 3, 2, 2}, type, low, high}},
            {{call("x"), apply("x"), {7}, type},
             {call("y"), apply("y"), {2, 3, 4}, type},
             {call("z"), apply("z"), {2, 1, 3, 2, 2}, type},
             {call(literal), apply(literalPython), {}, type}},
            tolerance};
}

// Lists the cases in a fixed order. The seeds of the random inputs derive from a case's position,
// so a case inserted in the middle gives all later ones new random values, while one appended at
// the end leaves them alone.
std::vector<ElementwiseCase> elementwiseCases() {
    // A float's relative step is about 1.2e-7, so arithmetic allows some eight steps at 1 and
    // transcendental ten times that. Ops that return one of their inputs, an integer or a bool use
    // 0 instead and must match exactly.
    constexpr float arithmetic = 1e-6f, transcendental = 1e-5f;
    // Float constants are given to the program in hexadecimal and to numpy in decimal, and the two
    // must stay the same float: 0x1.8p+0 is 1.5, 0x1p-2 is 0.25, and 0x1.99999ap-4 is the float
    // nearest to 0.1. The ranges keep to each function's domain, such as -0.99 to 0.99 for acos,
    // and int32 ranges are small enough that products and powers neither overflow nor lose digits
    // as floats (at most 1000 * 1000).
    std::vector<ElementwiseCase> cases = {
        binaryCase("add", "X + Y", "fp32", -10, 10, arithmetic, "fp32(0x1.8p+0)"),
        binaryCase("sub", "X - Y", "fp32", -10, 10, arithmetic, "fp32(0x1.8p+0)"),
        binaryCase("mul", "X * Y", "fp32", -10, 10, arithmetic, "fp32(0x1.8p+0)"),
        binaryCase("real_div", "X / Y", "fp32", 0.5, 4, arithmetic, "fp32(0x1.8p+0)"),
        binaryCase("pow", "np.power(X, Y)", "fp32", 0.1, 3, transcendental, "fp32(0x1.8p+0)"),
        binaryCase("maximum", "np.maximum(X, Y)", "fp32", -5, 5, 0, "fp32(0x1p-1)"),
        binaryCase("minimum", "np.minimum(X, Y)", "fp32", -5, 5, 0, "fp32(0x1p-1)"),
        binaryCase("floor_div", "np.floor_divide(X, Y)", "fp32", -10, 10, arithmetic, "fp32(0x1.8p+0)", 0.5, 3),
        binaryCase("mod", "np.mod(X, Y)", "fp32", -10, 10, transcendental, "fp32(0x1.8p+0)", 0.5, 3),
        binaryCase("add", "X + Y", "int32", -1000, 1000, 0, "int32(7)"),
        binaryCase("sub", "X - Y", "int32", -1000, 1000, 0, "int32(7)"),
        binaryCase("mul", "X * Y", "int32", -1000, 1000, 0, "int32(7)"),
        binaryCase("maximum", "np.maximum(X, Y)", "int32", -1000, 1000, 0, "int32(7)"),
        binaryCase("minimum", "np.minimum(X, Y)", "int32", -1000, 1000, 0, "int32(7)"),
        binaryCase("floor_div", "np.floor_divide(X, Y)", "int32", -1000, 1000, 0, "int32(7)", 1, 20),
        binaryCase("mod", "np.mod(X, Y)", "int32", -1000, 1000, 0, "int32(7)", 1, 20),
        binaryCase("pow", "np.power(X, Y)", "int32", -6, 6, 0, "int32(3)", 0, 5),
        unaryCase("abs", "np.abs(X)", -5, 5, 0),
        unaryCase("acos", "np.arccos(X)", -0.99f, 0.99f, transcendental),
        unaryCase("asin", "np.arcsin(X)", -0.99f, 0.99f, transcendental),
        unaryCase("atan", "np.arctan(X)", -5, 5, transcendental),
        unaryCase("atanh", "np.arctanh(X)", -0.95f, 0.95f, transcendental),
        unaryCase("ceil", "np.ceil(X)", -5, 5, 0),
        unaryCase("floor", "np.floor(X)", -5, 5, 0),
        unaryCase("cos", "np.cos(X)", -6, 6, transcendental),
        unaryCase("sin", "np.sin(X)", -6, 6, transcendental),
        unaryCase("tan", "np.tan(X)", -1.2f, 1.2f, transcendental),
        unaryCase("cosh", "np.cosh(X)", -5, 5, transcendental),
        unaryCase("sinh", "np.sinh(X)", -5, 5, transcendental),
        unaryCase("tanh", "np.tanh(X)", -5, 5, transcendental),
        unaryCase("erf", "np.vectorize(math.erf, otypes=[np.float32])(X)", -3, 3, transcendental),
        unaryCase("exp", "np.exp(X)", -10, 10, transcendental),
        unaryCase("exp2", "np.exp2(X)", -10, 10, transcendental),
        unaryCase("sign", "np.sign(X)", -3, 3, 0),
        unaryCase("sqrt", "np.sqrt(X)", 0, 10, transcendental),
        unaryCase("square", "np.square(X)", -10, 10, arithmetic),
        unaryCase("rsqrt", "1 / np.sqrt(X + np.float32(1e-12))", 0.01f, 10, transcendental),
        unaryCase("rsqrt", "1 / np.sqrt(X + np.float32(0.5))", 0.01f, 10, transcendental, ", epsilon = fp32(0x1p-1)"),
        unaryCase("inverse", "1 / (X + np.float32(1e-4))", 0.5, 5, arithmetic),
        unaryCase("log", "np.log(X + np.float32(1e-45))", 0.01f, 10, transcendental),
        unaryCase("clip", "np.clip(X, np.float32(-0.5), np.float32(0.75))", -2, 2, 0, ", alpha = fp32(-0x1p-1), beta = fp32(0x1.8p-1)"),
        unaryCase("threshold", "np.maximum(X, np.float32(0.25))", -2, 2, 0, ", alpha = fp32(0x1p-2)"),
        unaryCase("abs", "np.abs(X)", -50, 50, 0, "", "int32"),
        unaryCase("sign", "np.sign(X)", -50, 50, 0, "", "int32"),
        unaryCase("square", "np.square(X)", -50, 50, 0, "", "int32"),
        unaryCase("threshold", "np.maximum(X, 3)", -50, 50, 0, ", alpha = fp32(0x1.8p+1)", "int32"),
        unaryCase("relu", "np.maximum(X, 0)", -3, 3, 0),
        unaryCase("relu6", "np.clip(X, 0, 6)", -3, 9, 0),
        unaryCase("sigmoid", "1 / (1 + np.exp(-X))", -8, 8, transcendental),
        unaryCase("silu", "X / (1 + np.exp(-X))", -8, 8, transcendental),
        unaryCase("softsign", "X / (1 + np.abs(X))", -8, 8, arithmetic),
        unaryCase("softplus", "np.logaddexp(np.float32(0), X)", -20, 20, transcendental),
        unaryCase("leaky_relu", "np.where(X >= 0, X, np.float32(0.1) * X)", -3, 3, arithmetic, ", alpha = fp32(0x1.99999ap-4)"),
        unaryCase("elu", "np.where(X > 0, X, np.float32(0.5) * np.expm1(X))", -3, 3, transcendental, ", alpha = fp32(0x1p-1)"),
        unaryCase("thresholded_relu", "np.where(X >= np.float32(0.5), X, 0)", -2, 2, 0, ", alpha = fp32(0x1p-1)"),
        unaryCase("sigmoid_hard", "np.clip(np.float32(0.2) * X + np.float32(0.5), 0, 1)", -5, 5, arithmetic,
                  ", alpha = fp32(0x1.99999ap-3), beta = fp32(0x1p-1)"),
        unaryCase("scaled_tanh", "np.float32(1.5) * np.tanh(np.float32(0.5) * X)", -5, 5, transcendental, ", alpha = fp32(0x1.8p+0), beta = fp32(0x1p-1)"),
        unaryCase("linear_activation", "np.float32(1.5) * X + np.float32(0.5)", -5, 5, arithmetic, ", alpha = fp32(0x1.8p+0), beta = fp32(0x1p-1)"),
        unaryCase("clamped_relu", "np.minimum(np.float32(2), np.where(X >= 0, X, np.float32(0.5) * X))", -4, 4, arithmetic,
                  ", alpha = fp32(0x1p-1), beta = fp32(0x1p+1)"),
        // gelu's modes against torch's exact and tanh forms, and the 1.702 sigmoid form.
        [] {
            // unaryCase has no parameter for torch, so the flag is set on the finished case inside
            // a lambda that is called on the spot.
            auto exact = unaryCase("gelu", "F.gelu(t(X)).numpy()", -5, 5, transcendental, ", mode = string(\"EXACT\")");
            exact.torch = true;
            return exact;
        }(),
        [] {
            // The expression names F and t, which only the torch script defines; without the flag
            // it would land in the numpy script and fail there.
            auto tanh = unaryCase("gelu", "F.gelu(t(X), approximate='tanh').numpy()", -5, 5, transcendental, ", mode = string(\"TANH_APPROXIMATION\")");
            tanh.torch = true;
            return tanh;
        }(),
        unaryCase("gelu", "X / (1 + np.exp(np.float32(-1.702) * X))", -5, 5, transcendental, ", mode = string(\"SIGMOID_APPROXIMATION\")"),
    };
    // Comparisons give bool, which the outputs hold as 0 and 1.
    for (const auto& [op, numpy] : std::vector<std::pair<std::string, std::string>>{
             {"equal", "X == Y"}, {"not_equal", "X != Y"}, {"greater", "X > Y"}, {"greater_equal", "X >= Y"}, {"less", "X < Y"}, {"less_equal", "X <= Y"}}) {
        // Both element types share one numpy expression; only the type of the inputs and the
        // scalar 0 differ.
        for (const std::string type : {"fp32", "int32"}) {
            // Few distinct values, so that equal ones meet.
            auto comparison = binaryCase(op, numpy, type, -3, 3, 0, type == "fp32" ? "fp32(0x0p+0)" : "int32(0)");
            // Applies to fp32 as well, where random fractions would hardly ever be equal and
            // equal, greater_equal and less_equal would go without their deciding elements.
            for (auto& input : comparison.inputs) input.integral = true;
            // binaryCase declares its results with the type of the inputs, which a comparison does
            // not return.
            for (auto& output : comparison.outputs) output.type = "bool";
            // Tells the two types apart in failure messages.
            comparison.name += " " + type;
            cases.push_back(std::move(comparison));
        }
    }
    // Logic on bools the program makes itself: the signs of its inputs.
    const std::string positiveA = "tensor<bool, [2, 3, 4]> pa = greater(x = a, y = fp32(0x0p+0))";
    // Has fewer axes than pa, so the logic ops have to broadcast their bool operands too: {3, 1}
    // spreads over {2, 3, 4}.
    const std::string negativeB = "tensor<bool, [3, 1]> nb = less(x = b, y = fp32(0x0p+0))";
    // The op and its numpy function have the same name, and the reference makes its bools from a
    // and b by the same comparisons with 0 as the two statements.
    for (const auto& [op, numpy] : std::vector<std::pair<std::string, std::string>>{
             {"logical_and", "np.logical_and"}, {"logical_or", "np.logical_or"}, {"logical_xor", "np.logical_xor"}}) {
        cases.push_back({op,
                         {{"a", {2, 3, 4}}, {"b", {3, 1}}},
                         {{op + "(x = pa, y = nb)", numpy + "(a > 0, b < 0)", {2, 3, 4}, "bool", {positiveA, negativeB}}},
                         0});
    }
    // Uses the same statement for pa as the cases above, here without a second operand.
    cases.push_back({"logical_not", {{"a", {2, 3, 4}}}, {{"logical_not(x = pa)", "np.logical_not(a > 0)", {2, 3, 4}, "bool", {positiveA}}}, 0});
    // The op's own parameters are named a and b, while the program's inputs are a, b and c: "a =
    // b, b = c" takes input b where the condition holds and input c elsewhere. All three operands
    // differ in shape, and the second call puts a rank-0 literal in place of the first choice.
    // Values are copied, not computed, hence the exact comparison.
    cases.push_back({"select",
                     {{"a", {2, 3, 4}}, {"b", {3, 1}}, {"c", {2, 1, 4}}},
                     {{"select(cond = pa, a = b, b = c)", "np.where(a > 0, b, c)", {2, 3, 4}, "fp32", {positiveA}},
                      {"select(cond = pa, a = fp32(0x1p+0), b = c)", "np.where(a > 0, np.float32(1), c)", {2, 3, 4}, "fp32", {positiveA}}},
                     0});
    // Last, middle and first axis, so the elements summed together lie next to each other in one
    // call and apart in the other two. The reference subtracts the maximum first, which leaves the
    // quotient unchanged and keeps exp at 1 or below.
    cases.push_back({"softmax",
                     {{"x", {2, 3, 5}, "fp32", -10, 10}},
                     {{"softmax(x = x, axis = int32(-1))", "np.exp(x - x.max(-1, keepdims=True)) / np.exp(x - x.max(-1, keepdims=True)).sum(-1, keepdims=True)", {2, 3, 5}},
                      {"softmax(x = x, axis = int32(1))", "np.exp(x - x.max(1, keepdims=True)) / np.exp(x - x.max(1, keepdims=True)).sum(1, keepdims=True)", {2, 3, 5}},
                      {"softmax(x = x, axis = int32(0))", "np.exp(x - x.max(0, keepdims=True)) / np.exp(x - x.max(0, keepdims=True)).sum(0, keepdims=True)", {2, 3, 5}}},
                     transcendental});
    // The parameters have one value for each index of axis 1, which the reference spells out by
    // reshaping them to (1, 3, 1, 1). An x of -2 at index 1 of that axis, where alpha is 0x1p-2 or
    // 0.25, gives -0.5 from prelu.
    cases.push_back({"prelu and softplus_parametric",
                     {{"x", {2, 3, 4, 2}, "fp32", -3, 3}},
                     {{"prelu(x = x, alpha = tensor<fp32, [3]>([0x1p-1, 0x1p-2, 0x1p-3]))",
                       "np.where(x >= 0, x, np.array([0.5, 0.25, 0.125], dtype=np.float32).reshape(1, 3, 1, 1) * x)", {2, 3, 4, 2}},
                      {"softplus_parametric(x = x, alpha = tensor<fp32, [3]>([0x1p-1, 0x1p+0, 0x1p+1]), beta = tensor<fp32, [3]>([0x1p+0, 0x1p-1, 0x1p+1]))",
                       "np.array([0.5, 1, 2], dtype=np.float32).reshape(1, 3, 1, 1) * "
                       "np.logaddexp(np.float32(0), np.array([1, 0.5, 2], dtype=np.float32).reshape(1, 3, 1, 1) * x)", {2, 3, 4, 2}}},
                     transcendental});
    // round: halves go to the even neighbour, as numpy's round.
    cases.push_back({"round",
                     {{"x", {10}, "fp32", 0, 0, {-2.5f, -1.5f, -0.5f, 0.5f, 1.5f, 2.5f, 0.49f, 0.51f, -0.51f, 3.7f}}},
                     {{"round(x = x)", "np.round(x)", {10}}},
                     0});
    // cast: floats to integers truncate toward zero and saturate at the target's range
    // (numpy's astype leaves out-of-range values undefined, so its clip of them is the
    // reference); integers to narrower integers wrap; anything to bool is x != 0.
    cases.push_back({"cast",
                     {{"x", {9}, "fp32", 0, 0, {-3.9f, -0.5f, 0.5f, 2.99f, 300.0f, -300.0f, 3e9f, -3e9f, 70000.5f}},
                      {"i", {6}, "int32", 0, 0, {-129, 128, 255, 256, 70000, -1}}},
                     {{"cast(x = x, dtype = string(\"int32\"))", "np.trunc(np.clip(x, -2**31, 2**31 - 1)).astype(np.int64)", {9}, "int32"},
                      {"cast(x = x, dtype = string(\"int8\"))", "np.trunc(np.clip(x, -128, 127))", {9}, "int8"},
                      {"cast(x = x, dtype = string(\"uint8\"))", "np.trunc(np.clip(x, 0, 255))", {9}, "uint8"},
                      {"cast(x = x, dtype = string(\"int16\"))", "np.trunc(np.clip(x, -32768, 32767))", {9}, "int16"},
                      {"cast(x = x, dtype = string(\"uint16\"))", "np.trunc(np.clip(x, 0, 65535))", {9}, "uint16"},
                      {"cast(x = x, dtype = string(\"bool\"))", "x != 0", {9}, "bool"},
                      {"cast(x = x, dtype = string(\"fp16\"))", "x.astype(np.float16)", {9}, "fp16"},
                      {"cast(x = i, dtype = string(\"int8\"))", "i.astype(np.int8)", {6}, "int8"},
                      {"cast(x = i, dtype = string(\"uint16\"))", "i.astype(np.uint16)", {6}, "uint16"},
                      {"cast(x = i, dtype = string(\"fp32\"))", "i.astype(np.float32)", {6}}},
                     0});
    // Edge values through the functions that must not overflow or lose them.
    const std::vector<float> edges{NAN, INFINITY, -INFINITY, -0.0f, 0.0f, 1e30f, -1e30f, 1e-30f, -1e-30f, 88.8f, -88.8f, 100, -100, 1e-45f};
    // Follows the list of values, so an edge value can be added there without touching the shape.
    const Shape edgeShape{static_cast<std::int64_t>(edges.size())};
    // exp passes the largest float near 88.72, so 88.8 gives infinity from exp, yet softplus of
    // 88.8 or 100 has to return the input itself rather than infinity. At 0 the log is that of the
    // tiny addend, about -103, and not minus infinity. NaN has to stay NaN in the float functions,
    // relu included, and becomes 0 in the cast to int32.
    cases.push_back({"edge values",
                     {{"x", edgeShape, "fp32", 0, 0, edges}},
                     {{"softplus(x = x)", "np.logaddexp(np.float32(0), x)", edgeShape},
                      {"sigmoid(x = x)", "1 / (1 + np.exp(-x))", edgeShape},
                      {"log(x = x)", "np.log(x + np.float32(1e-45))", edgeShape},
                      {"exp(x = x)", "np.exp(x)", edgeShape},
                      {"tanh(x = x)", "np.tanh(x)", edgeShape},
                      {"relu(x = x)", "np.maximum(x, 0)", edgeShape},
                      {"cast(x = x, dtype = string(\"int32\"))", "np.nan_to_num(np.trunc(np.clip(x, -2**31, 2**31 - 1)), nan=0)", edgeShape, "int32"}},
                     transcendental});
    // In the first row 1e30 takes all the weight and the others get 0. In the second the minus
    // infinity weighs 0. In the third exp(89) alone would exceed a float, so the row works out
    // only relative to its maximum: 89 gets about 0.731 and 88 about 0.269.
    cases.push_back({"softmax of edge values",
                     {{"x", {3, 4}, "fp32", 0, 0, {1e30f, -1e30f, 0, 1, -INFINITY, 0, 1, 2, 88, 89, -88, -89}}},
                     {{"softmax(x = x, axis = int32(-1))", "np.exp(x - x.max(-1, keepdims=True)) / np.exp(x - x.max(-1, keepdims=True)).sum(-1, keepdims=True)", {3, 4}}},
                     transcendental});
    return cases;
}

// Spells a type for the program text, such as "tensor<fp32, [3, 4]>", or "tensor<fp32, []>" for
// rank 0.
std::string typeOf(const std::string& type, const Shape& shape) { return "tensor<" + type + ", " + elementwiseShapeText(shape) + ">"; }

// The order of the checks matters: NaN compares unequal to itself, and the difference of two equal
// infinities is NaN, so both have to be settled before the subtraction.
bool closeEnough(float actual, float expected, float tolerance) {
    if (std::isnan(expected)) return std::isnan(actual);
    if (std::isinf(expected)) return actual == expected;
    if (tolerance == 0) return actual == expected;
    // The tolerance is relative above 1 and absolute below: 1e-6 allows 0.001 at an expected 1000
    // and still 1e-6 at an expected 0.001. A NaN result for a finite reference makes the
    // comparison false and so fails.
    return std::fabs(actual - expected) <= tolerance * std::max(1.0f, std::fabs(expected));
}

// Gives each test the registered backend and a temporary folder of its own for the bundles it
// writes.
class MilElementwise : public ::testing::Test {
protected:
    // Runs ahead of the test body, so the backend is registered before the first bundle is loaded.
    void SetUp() override { registerMilProgramBackend(); }
    testsupport::TemporaryFolder folder;
};

// Works in two passes over the same list. The first makes the inputs and gathers the Python of all
// cases into at most two scripts, which are run once; the second builds, loads and runs a program
// for each case and compares. The case index k links the passes, so both have to number cases,
// inputs and outputs alike.
TEST_F(MilElementwise, EveryOpAgreesWithNumpy) {
    const auto cases = elementwiseCases();
    // Holds the inputs of all cases under names like "c3_a". Both the scripts and the models read
    // from here, so they compute on the same values.
    std::map<std::string, miltest::Array> arrays;
    std::string script = "import math\n", torchScript;
    bool anyTorch = false;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        std::string bindings;
        for (std::size_t i = 0; i < cases[k].inputs.size(); ++i) {
            const auto& input = cases[k].inputs[i];
            miltest::Array array{.shape = input.shape};
            if (!input.values.empty()) {
                array.values = input.values;
            } else {
                // Sixteen seeds are set aside for each case, so inputs differ from one another as
                // long as a case has no more than 16 of them. Case 2's second input, for example,
                // gets 2 * 16 + 1 + 1 = 34.
                array = miltest::randomArray(input.shape, static_cast<std::uint32_t>(k * 16 + i + 1), input.low, input.high);
                if (input.type == "int32" || input.integral) {
                    // The array holds floats even for int32, so the values have to be whole before
                    // they are converted; floor takes -2.5 to -3.
                    for (auto& value : array.values) value = std::floor(value);
                }
            }
            // Integer divisors are never 0.
            if (input.type == "int32" && (cases[k].name == "floor_div" || cases[k].name == "mod")) {
                // Covers both operands, so a numerator of 0 becomes 1 as well. The condition goes
                // by the case's name, which binaryCase sets to the op's.
                for (auto& value : array.values) value = value == 0 ? 1 : value;
            }
            // An fp32 input with whole values remains float32.
            array.dtype = input.type == "int32" ? "int32" : "float32";
            // The prefix keeps inputs of different cases apart, since almost all of them reuse
            // names such as a and x.
            const std::string name = fmt::format("c{}_{}", k, input.name);
            arrays[name] = array;
            // Binds the short name used in the expressions to the case's own array.
            bindings += fmt::format("{} = inputs['{}']\n", input.name, name);
        }
        // The bindings come first because all cases of a script share one set of variables:
        // without them an expression would read the a or x of an earlier case.
        std::string body = bindings;
        for (std::size_t o = 0; o < cases[k].outputs.size(); ++o) {
            // Integers and bools are turned into float32 too, so one float comparison serves all
            // output types, with true as 1 and false as 0.
            body += fmt::format("outputs['c{}_{}'] = np.asarray({}).astype(np.float32)\n", k, o, cases[k].outputs[o].python);
        }
        // A case goes into one script or the other, not both.
        if (cases[k].torch) {
            torchScript += body;
            anyTorch = true;
        } else {
            script += body;
        }
    }
    // The edge values take exp past the float range and log below zero, which numpy would warn
    // about; the settings silence that and leave the results as they are.
    auto expected = miltest::runPython("np.seterr(all='ignore')\n" + script, arrays);
    if (anyTorch) {
        // The helper t copies an array that is not contiguous before handing it to torch.
        auto fromTorch = miltest::runPython(
            "import torch.nn.functional as F\ndef t(a):\n    return torch.from_numpy(np.ascontiguousarray(a))\n" + torchScript, arrays, true);
        // insert would keep an entry already there, but the keys hold the case index and each case
        // ran in just one script, so none collide.
        expected.insert(fromTorch.begin(), fromTorch.end());
    }

    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& test = cases[k];
        // The index is part of the message because names repeat.
        SCOPED_TRACE(fmt::format("{} ({})", test.name, k));
        miltest::ProgramBuilder program(test.opset);
        for (const auto& input : test.inputs) program.input(typeOf(input.type, input.shape), input.name);
        // The statements already in this program, by their full text.
        std::set<std::string> written;
        for (std::size_t o = 0; o < test.outputs.size(); ++o) {
            const auto& output = test.outputs[o];
            for (const auto& statement : output.before) {
                // insert reports true only the first time. Writing the statement for pa again, as
                // both outputs of select ask for, would define the same name twice in one program.
                if (written.insert(statement).second) program.op(statement);
            }
            const std::string& call = output.call;
            // Makes a line such as "tensor<fp32, [3, 4]> y0 = add(x = a, y = b)". The number is
            // the position in the case's outputs, which is also how the result is looked up after
            // the prediction.
            program.op(typeOf(output.type, output.shape) + " y" + std::to_string(o) + " = " + call);
            program.output("y" + std::to_string(o));
        }
        // The lambda lets the model be initialised in one step while a failure to load is still
        // caught here, where the program text can be reported with it.
        Model model = [&] {
            try {
                return miltest::writeAndLoad(folder / fmt::format("Case{}.mlmodelc", k), program);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what() << "\n" << program.text();
                // There is no model to go on with, so the exception ends the test, later cases
                // included.
                throw;
            }
        }();
        // The program knows its inputs by their short names, while the arrays are stored under the
        // prefixed ones.
        DictionaryFeatureProvider::Features features;
        for (const auto& input : test.inputs) {
            features[input.name] = miltest::multiArray(arrays.at(fmt::format("c{}_{}", k, input.name)),
                                                       input.type == "int32" ? MultiArrayDataType::int32 : MultiArrayDataType::float32);
        }
        // One prediction yields all outputs of the case.
        const auto outputs = model.prediction(DictionaryFeatureProvider(features));
        for (std::size_t o = 0; o < test.outputs.size(); ++o) {
            SCOPED_TRACE(test.outputs[o].call);
            // The outputs have various element types, which are read back as floats to match the
            // reference. Rounding is the same on both sides: an int32 saturated at 2147483647
            // reads as 2147483648, which is also what the reference holds.
            const auto actual = readFloats(*outputs.requiredFeature("y" + std::to_string(o)));
            const auto& reference = expected.at(fmt::format("c{}_{}", k, o)).values;
            // An assertion rather than an expectation, since the loop below indexes both by the
            // same i. A mismatch ends the whole test.
            ASSERT_EQ(actual.size(), reference.size());
            for (std::size_t i = 0; i < actual.size(); ++i) {
                // Carries on after a mismatch, so a failing op shows all of its wrong elements.
                EXPECT_TRUE(closeEnough(actual[i], reference[i], test.tolerance)) << "element " << i << ": " << actual[i] << " against " << reference[i];
            }
        }
    }
}

// Here the zero divisor is an input and not a literal, so loading has to succeed and the error has
// to come from the prediction.
TEST_F(MilElementwise, IntegerDivisionByZeroFailsThePrediction) {
    // real_div belongs here too, because on int32 operands it is an integer division.
    for (const char* op : {"floor_div", "mod", "real_div"}) {
        SCOPED_TRACE(op);
        miltest::ProgramBuilder program;
        program.input("tensor<int32, [3]>", "x").input("tensor<int32, [3]>", "y").op(std::string("tensor<int32, [3]> z = ") + op + "(x = x, y = y)").output("z");
        auto model = miltest::writeAndLoad(folder / (std::string(op) + ".mlmodelc"), program);
        // Only the middle pair divides by zero; its neighbours, 7 by 2 and 3 by 1, are ordinary.
        const miltest::Array x{.shape = {3}, .values = {7, -7, 3}}, y{.shape = {3}, .values = {2, 0, 1}};
        try {
            model.prediction(DictionaryFeatureProvider(
                {{"x", miltest::multiArray(x, MultiArrayDataType::int32)}, {"y", miltest::multiArray(y, MultiArrayDataType::int32)}}));
            // Reached only when the prediction returns. An exception that is not a runtime_error
            // is not caught below and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("an integer division by zero"), std::string::npos) << error.what();
            // The message has to name the result and the op, such as "op z (mod)", so that the
            // failing statement can be found in a larger program.
            EXPECT_NE(std::string(error.what()).find("op z (" + std::string(op) + ")"), std::string::npos) << error.what();
        }
    }
}

// Every build of the row softmax this processor runs against the same sums in double:
// rows that fill no vector evenly, wide ranges, masked (-inf) entries, in place and not.
TEST(MilSoftmaxRow, EveryBuildAgreesWithALoopInDouble) {
    struct Case {
        // The row's length.
        std::size_t n;
        float low, high;
        bool masked;  // every third entry -inf
    };
    // [-100, 0]: the exponents cross the point where exp leaves the normal floats.
    const std::vector<Case> cases{{1, -1, 1, false},   {7, -3, 3, false},     {8, -80, 80, false},  {33, -1, 1, true},
                                  {1024, -20, 20, true}, {1500, -5, 5, false}, {203, -100, 0, false}};
    std::uint32_t seed = 7;
    for (const auto& c : cases) {
        auto x = miltest::randomValues(c.n, seed++, c.low, c.high);
        if (c.masked) {
            // Starts at 1, so the first entry is left unmasked and the row keeps a finite maximum.
            for (std::size_t i = 1; i < c.n; i += 3) x[i] = -INFINITY;
        }
        // Taking the maximum off first keeps the exponentials at 1 or below; a masked entry adds
        // exp of minus infinity, which is 0, to the total.
        double top = -INFINITY, total = 0;
        for (float v : x) top = std::max(top, double(v));
        for (float v : x) total += std::exp(double(v) - top);
        for (auto build : {SoftmaxBuild::baseline, SoftmaxBuild::avx2, SoftmaxBuild::avx512}) {
            // Calling a build whose instructions the processor lacks would crash, so it is passed
            // over.
            if (!softmaxBuildRuns(build)) continue;
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(fmt::format("{} values in [{}, {}], masked {}, build {}, in place {}", c.n, c.low, c.high, c.masked, int(build), inPlace));
                // In place, out begins as a copy of the input and is both source and destination.
                // Otherwise it is filled with NaN, which makes an element that was not written
                // count as wrong.
                std::vector<float> out = inPlace ? x : std::vector<float>(c.n, NAN);
                softmaxRowWith(build, inPlace ? out.data() : x.data(), out.data(), c.n);
                // Counts the mismatches and reports them in one failure for the row. The test is
                // the negation of "close enough", because a NaN makes the comparison false and
                // must count.
                std::size_t wrong = 0;
                for (std::size_t i = 0; i < c.n; ++i) {
                    // Computed from x, which is still intact after an in-place run has overwritten
                    // out.
                    const double expected = std::exp(double(x[i]) - top) / total;
                    // Below 1e-30 a float may hold only part of the value, or none.
                    wrong += !(std::fabs(out[i] - expected) <= 1e-5 * expected + 1e-30);
                }
                EXPECT_EQ(wrong, 0u);
            }
        }
    }
}

// What attention relies on, in every build: a masked (-inf) entry weighs exactly nothing,
// however far the row's other entries are from its top, so that 0 times whatever the
// masked position's value holds stays 0; an entry far below the top (past where exp
// underflows) is 0 too; a NaN entry makes the row NaN, and so does a row with every entry
// masked, as numpy's softmax gives them.
TEST(MilSoftmaxRow, MaskedEntriesWeighNothingAndNaNSpreads) {
    // Rows with their exact weights written out, unlike the random rows above.
    struct Case {
        std::vector<float> row;
        std::vector<float> expected;  // NaN where NaN is expected
    };
    const float inf = INFINITY, nan = NAN;
    // The weights of two entries that lie 1 apart when nothing else counts: about 0.731 for the
    // upper and 0.269 for the lower.
    const float e1 = float(1 / (1 + std::exp(-1.0))), e0 = 1 - e1;
    // The third row marks where weights end: an entry 87 below the top still weighs about 1.2e-38,
    // just above the smallest normal float of 1.18e-38, while one 88 below has to be exactly 0.
    // The second row has its top at 50, so the weights must depend on distances from the top and
    // not on the values.
    const std::vector<Case> cases{
        {{0, -inf, -1, -inf, -inf, -inf, -inf, -inf, -inf}, {e1, 0, e0, 0, 0, 0, 0, 0, 0}},
        {{-inf, 50, -inf, 49, -inf, -inf, -inf, -inf, -inf, -inf, -inf}, {0, e1, 0, e0, 0, 0, 0, 0, 0, 0, 0}},
        {{0, -90, -200, -1e30f, -inf, -1, -88, -87}, {e1, 0, 0, 0, 0, e0, 0, float(std::exp(-87.0) / (1 + std::exp(-1.0)))}},
        {{1, nan, 2, 3, 4, 5, 6, 7, 8}, std::vector<float>(9, nan)},
        {{-inf, -inf, -inf}, {nan, nan, nan}},
    };
    for (auto build : {SoftmaxBuild::baseline, SoftmaxBuild::avx2, SoftmaxBuild::avx512}) {
        if (!softmaxBuildRuns(build)) continue;
        for (std::size_t c = 0; c < cases.size(); ++c) {
            SCOPED_TRACE(fmt::format("case {}, build {}", c, int(build)));
            const auto& [row, expected] = cases[c];
            // The filler 42 is no expected weight, so an element left unwritten shows up.
            std::vector<float> out(row.size(), 42.0f);
            softmaxRowWith(build, row.data(), out.data(), row.size());
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (std::isnan(expected[i])) {
                    EXPECT_TRUE(std::isnan(out[i])) << i << ": " << out[i];
                } else if (expected[i] == 0) {
                    // Exact, as even a tiny weight times an infinite value would not be 0.
                    EXPECT_EQ(out[i], 0.0f) << i;
                } else {
                    // The tolerance scales with the expected weight; a fixed one of 1e-6 would
                    // accept 0 for the entry that should weigh 1.2e-38.
                    EXPECT_NEAR(out[i], expected[i], 1e-6 * expected[i]) << i;
                }
            }
        }
    }
}

// Attention's scores before their softmax, in every build, against the product and the sum
// each rounded by itself (a float product and sum are exact roundings, so bit for bit):
// rows that fill no vector evenly, starting anywhere, with flags, an added mask, or neither.
TEST(MilSoftmaxRow, ScoresAreScaledAndMaskedAsTheSeparateOpsDoIt) {
    struct Case {
        // The run starts offset floats into its buffer, which moves it off the alignment the
        // buffer begins with.
        std::size_t n, offset;
        // flags turns on the array of allowed positions and added the float mask; with both off
        // the scores are just scaled.
        bool flags, added;
    };
    const std::vector<Case> cases{{1, 0, true, false}, {7, 3, true, false}, {8, 0, false, true}, {37, 5, true, false}, {37, 1, false, true}, {1024, 0, false, false},
                                  {1029, 2, true, false}};
    std::uint32_t seed = 11;
    for (const auto& c : cases) {
        // Has offset extra values in front, which the function must leave alone.
        const auto scores = miltest::randomValues(c.n + c.offset, seed++, -30, 30);
        const auto mask = miltest::randomValues(c.n + c.offset, seed++, -4, 4);
        std::vector<std::uint8_t> allowed(c.n + c.offset);
        // The flags come from the mask's numbers, 1 where they are above -1 and 0 elsewhere, so no
        // further random array is needed.
        for (std::size_t i = 0; i < allowed.size(); ++i) allowed[i] = mask[i] > -1;
        // Not a power of two, so the multiplication really rounds; scaling by 0.125 alone would be
        // exact and could not show a difference in rounding.
        const float scale = 0.125f * 1.1f;
        std::vector<float> expected(scores.begin() + c.offset, scores.end());
        for (std::size_t i = 0; i < c.n; ++i) {
            // volatile makes the compiler store the product as a float. Otherwise it might join
            // the product and the sum below into one fused multiply-add, which rounds once and can
            // differ in the last bit.
            const volatile float product = expected[i] * scale;  // rounded before the sum
            expected[i] = product;
            if (c.added) expected[i] = product + mask[i + c.offset];
            // Comes last, so a position that is not allowed is minus infinity whatever its score
            // was.
            if (c.flags && !allowed[i + c.offset]) expected[i] = -INFINITY;
        }
        for (auto build : {SoftmaxBuild::baseline, SoftmaxBuild::avx2, SoftmaxBuild::avx512}) {
            if (!softmaxBuildRuns(build)) continue;
            SCOPED_TRACE(fmt::format("{} scores from {}, flags {}, added {}, build {}", c.n, c.offset, c.flags, c.added, int(build)));
            // The function works in place, so each build needs a fresh copy.
            std::vector<float> row = scores;
            // A null pointer stands for the absence of flags or of a mask. Those present are
            // advanced by the same offset as the row, so index i means the same position in all
            // three.
            scoreRowWith(build, row.data() + c.offset, c.n, scale, c.flags ? allowed.data() + c.offset : nullptr, c.added ? mask.data() + c.offset : nullptr);
            // Compares bits and not values, so even 0 and -0 would count as different.
            EXPECT_EQ(std::memcmp(row.data() + c.offset, expected.data(), c.n * sizeof(float)), 0);
            // The floats in front of the run must be as they were.
            EXPECT_EQ(std::memcmp(row.data(), scores.data(), c.offset * sizeof(float)), 0);
        }
    }
}

// Every build of the unary functions this processor runs against the same functions in
// double, over runs that fill no vector evenly, in place and not.
TEST(MilUnaryBuilds, EveryFunctionOfEveryBuildAgreesWithDouble) {
    // Pairs a step with a reference in double, which receives the step as well to read its
    // parameters.
    struct Case {
        UnaryStep step;
        double (*reference)(double x, const UnaryStep& step);
        // Functions that level off or are undefined for negative inputs replace this range with
        // their own.
        float low = -6, high = 6;
    };
    // The numbers after a function are its alpha and beta. The references widen the float
    // parameter instead of writing the decimal again, since 0.1f is not quite 0.1. For rsqrt alpha
    // is added under the root, so an input of 0 gives a finite value of about 31.6.
    const std::vector<Case> cases{
        {{UnaryFunction::relu}, [](double x, const UnaryStep&) { return std::max(x, 0.0); }},
        {{UnaryFunction::relu6}, [](double x, const UnaryStep&) { return std::min(std::max(x, 0.0), 6.0); }, -9, 9},
        {{UnaryFunction::sigmoid}, [](double x, const UnaryStep&) { return 1 / (1 + std::exp(-x)); }, -20, 20},
        {{UnaryFunction::tanh}, [](double x, const UnaryStep&) { return std::tanh(x); }},
        {{UnaryFunction::silu}, [](double x, const UnaryStep&) { return x / (1 + std::exp(-x)); }},
        {{UnaryFunction::geluExact}, [](double x, const UnaryStep&) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }},
        {{UnaryFunction::geluTanh}, [](double x, const UnaryStep&) { return 0.5 * x * (1 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x))); }},
        {{UnaryFunction::geluSigmoid}, [](double x, const UnaryStep&) { return x / (1 + std::exp(-1.702 * x)); }},
        {{UnaryFunction::leakyRelu, 0.1f}, [](double x, const UnaryStep& s) { return x >= 0 ? x : double(s.alpha) * x; }},
        {{UnaryFunction::clip, -0.5f, 2.0f}, [](double x, const UnaryStep& s) { return std::min(std::max(x, double(s.alpha)), double(s.beta)); }},
        {{UnaryFunction::exp}, [](double x, const UnaryStep&) { return std::exp(x); }, -20, 20},
        {{UnaryFunction::sqrt}, [](double x, const UnaryStep&) { return std::sqrt(x); }, 0, 100},
        {{UnaryFunction::rsqrt, 1e-3f}, [](double x, const UnaryStep& s) { return 1 / std::sqrt(x + double(s.alpha)); }, 0, 100},
        {{UnaryFunction::square}, [](double x, const UnaryStep&) { return x * x; }},
    };
    std::uint32_t seed = 11;
    for (const auto& c : cases) {
        // 1003 leaves a remainder with both vector widths: 3 after runs of 8 floats and 11 after
        // runs of 16, so the handling of the tail is covered.
        const auto x = miltest::randomValues(1003, seed++, c.low, c.high);
        for (auto build : {UnaryBuild::baseline, UnaryBuild::avx2, UnaryBuild::avx512}) {
            if (!unaryBuildRuns(build)) continue;
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(fmt::format("function {}, build {}, in place {}", int(c.step.function), int(build), inPlace));
                // As in the softmax test, NaN marks elements that were not written.
                std::vector<float> out = inPlace ? x : std::vector<float>(x.size(), NAN);
                applyUnaryWith(build, c.step, inPlace ? out.data() : x.data(), out.data(), x.size());
                std::size_t wrong = 0;
                for (std::size_t i = 0; i < x.size(); ++i) {
                    const double expected = c.reference(double(x[i]), c.step);
                    // Negated so that a NaN result counts as wrong.
                    wrong += !(std::fabs(out[i] - expected) <= 1e-5 * std::max(1.0, std::fabs(expected)));
                }
                EXPECT_EQ(wrong, 0u);
            }
        }
    }
}

// A value's bits do not depend on where it lies or how its run was cut (a fused tail meets
// blocks of an op's output, an op the pool's chunks; buffers differ in alignment), in every
// build of the unary functions and of the row softmax.
TEST(MilUnaryBuilds, AnElementGivesTheSameBitsWhereverItsRunStartsOrEnds) {
    // 203 elements also leave 3 over after runs of 8 and 11 after runs of 16.
    const auto x = miltest::randomValues(203, 5, -6, 6);
    // Room for the largest shift below, which is 7 floats.
    std::vector<float> shifted(x.size() + 7);
    for (auto build : {UnaryBuild::baseline, UnaryBuild::avx2, UnaryBuild::avx512}) {
        if (!unaryBuildRuns(build)) continue;
        for (auto function : {UnaryFunction::relu, UnaryFunction::sigmoid, UnaryFunction::tanh, UnaryFunction::silu, UnaryFunction::geluTanh,
                              UnaryFunction::geluSigmoid, UnaryFunction::leakyRelu, UnaryFunction::exp, UnaryFunction::rsqrt}) {
            SCOPED_TRACE(fmt::format("function {}, build {}", int(function), int(build)));
            // One alpha serves all functions in the list, among them leakyRelu as its slope and
            // rsqrt as its addend.
            const UnaryStep step{function, 0.1f};
            std::vector<float> whole(x.size()), pieces(x.size());
            applyUnaryWith(build, step, x.data(), whole.data(), x.size());
            // The piece lengths run 1, 4, 13, 6, 2, 7, 5, 16, 15 and so on up to 17 before they
            // repeat, so an element falls into a vector in one run and into a tail in another. The
            // increment adds the old length before it computes the next.
            for (std::size_t at = 0, piece = 1; at < x.size(); at += piece, piece = piece * 3 % 17 + 1) {
                // Cuts the last piece to what is left, here 4 elements of 15.
                const std::size_t n = std::min(piece, x.size() - at);
                applyUnaryWith(build, step, x.data() + at, pieces.data() + at, n);
            }
            EXPECT_EQ(std::memcmp(whole.data(), pieces.data(), whole.size() * sizeof(float)), 0);
            // Shifts of 1, 4 and 7 floats, none of them a multiple of 8.
            for (std::size_t offset = 1; offset < 8; offset += 3) {
                std::copy(x.begin(), x.end(), shifted.begin() + std::ptrdiff_t(offset));
                // Runs in place, while the run it is compared with went from one buffer to
                // another, so that too must make no difference to the bits.
                applyUnaryWith(build, step, shifted.data() + offset, shifted.data() + offset, x.size());
                EXPECT_EQ(std::memcmp(whole.data(), shifted.data() + offset, whole.size() * sizeof(float)), 0) << "starting " << offset << " floats in";
            }
        }
    }
    // A softmax row cannot be cut into pieces, as each weight depends on the sum over the whole
    // row, so only its place in memory is varied.
    for (auto build : {SoftmaxBuild::baseline, SoftmaxBuild::avx2, SoftmaxBuild::avx512}) {
        if (!softmaxBuildRuns(build)) continue;
        SCOPED_TRACE(fmt::format("softmax build {}", int(build)));
        std::vector<float> row(x.size());
        softmaxRowWith(build, x.data(), row.data(), x.size());
        for (std::size_t offset = 1; offset < 8; offset += 3) {
            std::copy(x.begin(), x.end(), shifted.begin() + std::ptrdiff_t(offset));
            softmaxRowWith(build, shifted.data() + offset, shifted.data() + offset, x.size());
            EXPECT_EQ(std::memcmp(row.data(), shifted.data() + offset, row.size() * sizeof(float)), 0) << "starting " << offset << " floats in";
        }
    }
}

}  // namespace
}  // namespace platform::mil

// A loop of few steps is cut so that its threads finish together: the longest share of a
// thread (rounds of steps x grain) is never longer than the threshold's grain gives, and
// within one index a round of an even share; each step is no larger than the threshold
// alone makes it, and many steps, or one thread, keep its grain. (A conformer's layer_norm
// over 250 frames of 256 made six steps of 42 frames: two rounds on four threads, 84 frames
// on the longest, against 63 in eight steps.)
TEST(MilKernelSupport, FewStepsAreCutForTheThreadsToFinishTogether) {
    using platform::mil::kernels::parallelThreshold;
    using platform::mil::kernels::rangeGrain;
    // Rounds the quotient up: 250 indices in steps of 42 make 6 steps, the last one shorter.
    const auto divideUp = [](std::size_t a, std::size_t b) { return (a + b - 1) / b; };
    // Eight steps of 250 mean a grain between 32 and 35, which gives four threads two full rounds.
    EXPECT_EQ(divideUp(250, rangeGrain(250, 3 * 256, 4)), 8u);
    for (std::size_t threads : {1, 2, 3, 4, 5, 8}) {
        for (std::size_t cost : {1, 7, 256, 768, 3000, 40000}) {
            // The counts grow by about a seventh, so small ones are tried one by one and large
            // ones in wider strides.
            for (std::size_t count = 2; count < 3000; count += count / 7 + 1) {
                SCOPED_TRACE(fmt::format("{} indices of {} on {} threads", count, cost, threads));
                // The grain by the threshold alone. It is held at 1 or more, since an index may
                // cost more than the whole threshold.
                const std::size_t plain = std::max<std::size_t>(1, parallelThreshold / cost), plainSteps = divideUp(count, plain);
                const std::size_t grain = rangeGrain(count, cost, threads), steps = divideUp(count, grain);
                EXPECT_GE(grain, 1u);
                EXPECT_LE(grain, plain);
                // The cases in which the grain must stay as it was: a single thread, a loop that
                // makes one step anyway, or at least 16 steps for each thread, which is 64 on four
                // threads.
                if (threads == 1 || plainSteps < 2 || plainSteps >= 16 * threads) {
                    EXPECT_EQ(grain, plain);
                    continue;
                }
                // The thread with the most steps takes the number of steps divided by the threads,
                // rounded up. Six steps of 42 on four threads are two rounds and 84 indices; eight
                // steps of 32 are two rounds and 64.
                const std::size_t longest = divideUp(steps, threads) * std::min(grain, count), plainLongest = divideUp(plainSteps, threads) * plain;
                EXPECT_LE(longest, plainLongest);
                // The bound is an even share plus one index for each round of the plain cut. For
                // 250 indices on four threads that is 63 + 2 = 65, which 64 meets and 84 would
                // not.
                EXPECT_LT(longest, divideUp(count, threads) + divideUp(plainSteps, threads));
            }
        }
    }
}
