// Reductions against numpy over single, several and all axes with and without keep_dims
// on ranks 1 to 5, the normalisations against torch (layer, batch, instance and the group
// norm the converters lower onto instance_norm), long sums against float64, and
// reductions over an empty axis.

#include <cmath>
#include <functional>
#include <numeric>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/normalise-row.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

using miltest::CaseInput;
using miltest::OpCase;

// The text fits MIL type syntax: {2, 1} becomes "[2, 1]", and an empty shape becomes "[]", the
// form of a scalar result.
std::string reductionShapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t d = 0; d < shape.size(); ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
    return text + "]";
}

// One reduction over shapes of ranks 1 to 5: every axis, one, two apart, the middle one,
// two of five with keep_dims, a long middle axis and a wide last one. numpy is given as a format of X
// (the input, as float64 unless exact), A (the axes) and K (keep_dims).
OpCase reductionCase(const std::string& op, const std::string& numpy, float low, float high, float tolerance, const std::string& type = "fp32") {
    // One row of the table below. The output shape is written out by hand, not derived, so it has
    // to be kept in step with the axes and the keep flag: {3, 4, 5} over axes 0 and 2 leaves {4}
    // without keep_dims, and would be {1, 4, 1} with it.
    struct Shape {
        std::vector<std::int64_t> x;
        std::vector<int> axes;  // empty: every axis, and no axes parameter
        bool keep;
        std::vector<std::int64_t> out;
    };
    // A row's position becomes its number in the names, so row 2 reads x2 and defines y2. The axes
    // {-1, 2} on rank 5 are negative and out of order on purpose of coverage: -1 is axis 4, so {2,
    // 1, 3, 2, 4} keeps ones at 4 and 2 and gives {2, 1, 1, 2, 1}.
    const std::vector<Shape> shapes = {
        {{7}, {}, false, {}},
        {{5, 6}, {1}, true, {5, 1}},
        {{3, 4, 5}, {0, 2}, false, {4}},
        {{2, 3, 4, 5}, {1}, false, {2, 4, 5}},
        {{2, 1, 3, 2, 4}, {-1, 2}, true, {2, 1, 1, 2, 1}},
        {{3, 600, 5}, {1}, false, {3, 5}},
        {{1, 80, 1000}, {1}, false, {1, 1000}},  // few outer indices: the columns split finer
        // Column sums go in strips of 32: a few rows over two strips and 6 columns more, and
        // rows split once over whole strips only.
        {{2, 9, 70}, {1}, true, {2, 1, 70}},
        {{1, 17, 64}, {-2}, false, {1, 64}},
        {{2, 3, 4}, {}, true, {1, 1, 1}},
    };
    OpCase test{.name = op + " " + type, .tolerance = tolerance};
    for (std::size_t k = 0; k < shapes.size(); ++k) {
        const auto& shape = shapes[k];
        const std::string name = fmt::format("x{}", k);
        // The value list stays empty here and only the range from low to high is given, unlike the
        // edge value case further down, which spells out its elements.
        test.inputs.push_back({name, shape.x, type, {}, low, high});
        // The parenthesis opened here stays open while the optional axes are appended, and the
        // keep_dims argument below closes it.
        std::string call = fmt::format("tensor<{}, {}> y{} = {}(x = {}", type, reductionShapeText(shape.out), k, op, name);
        // None is numpy's way to reduce over every axis, which matches leaving the axes parameter
        // out of the MIL call.
        std::string axes = "None";
        if (!shape.axes.empty()) {
            call += ", axes = " + miltest::intsLiteral(shape.axes);
            axes = "(";
            // The comma after each axis matters for a single one: "(1,)" is a Python tuple while
            // "(1)" is just the integer. Axes 0 and 2 give "(0,2,)", which Python accepts as well.
            for (int axis : shape.axes) axes += std::to_string(axis) + ",";
            axes += ")";
        }
        call += fmt::format(", keep_dims = bool({}))", shape.keep ? "true" : "false");
        test.statements.push_back(call);
        // The reference is computed in a wider type, so its own rounding hardly uses up the
        // tolerance and integer sums have room. Any type other than fp32 takes the int64 branch,
        // so a further float type would need a branch of its own, or its fractions would be cut
        // off before the reduction.
        const std::string x = type == "fp32" ? name + ".astype(np.float64)" : name + ".astype(np.int64)";
        // The pattern is only known at run time, hence fmt::runtime. For row 1 the reduce_sum
        // pattern becomes "np.sum(x1.astype(np.float64), axis=(1,), keepdims=True)". Python wants
        // True and False capitalised, where the MIL text above has them in lower case.
        test.references.push_back(fmt::format(fmt::runtime(numpy), fmt::arg("X", x), fmt::arg("A", axes), fmt::arg("K", shape.keep ? "True" : "False")));
    }
    return test;
}

// Builds one case for an index-returning reduction. These take a single axis rather than a list
// and give int32 whatever the input type, so the output shapes are written out for each of the
// four inputs. The numpy argument is a bare function name that gets its call arguments appended.
OpCase argCase(const std::string& op, const std::string& numpy, const std::string& type) {
    // Few distinct values, so that ties meet: the first index wins.
    OpCase test{.name = op + " " + type,
                .inputs = {{"a", {7}, type, {}, -2, 2}, {"b", {5, 6}, type, {}, -2, 2}, {"c", {2, 3, 4, 5}, type, {}, -2, 2}, {"d", {2, 1, 3, 2, 4}, type, {}, -2, 2}}};
    for (auto& input : test.inputs) {
        // The element count is the product of the sizes, started from a 64-bit one so the
        // multiplication stays in that type. The rank serves as the seed, which gives the four
        // inputs different data, as their ranks 1, 2, 4 and 5 differ.
        input.values = miltest::randomValues(static_cast<std::size_t>(std::accumulate(input.shape.begin(), input.shape.end(), std::int64_t{1}, std::multiplies<>())),
                                             static_cast<std::uint32_t>(input.shape.size()), -2, 2);
        // Rounding down turns the range -2 to 2 into at most five whole numbers, so the seven
        // elements of the first input must hold a repeat. It also leaves values that an int32
        // input can hold exactly.
        for (auto& value : input.values) value = std::floor(value);
    }
    // The reduced axis vanishes from the output unless keep_dims is set: axis 2 of {2, 1, 3, 2, 4}
    // leaves [2, 1, 2, 4], while the last axis of {2, 3, 4, 5} stays as a one.
    test.statements = {fmt::format("tensor<int32, []> y0 = {}(x = a, axis = int32(0), keep_dims = bool(false))", op),
                       fmt::format("tensor<int32, [5]> y1 = {}(x = b, axis = int32(1), keep_dims = bool(false))", op),
                       fmt::format("tensor<int32, [2, 3, 4, 1]> y2 = {}(x = c, axis = int32(-1), keep_dims = bool(true))", op),
                       fmt::format("tensor<int32, [2, 1, 2, 4]> y3 = {}(x = d, axis = int32(2), keep_dims = bool(false))", op)};
    // Indexing with [..., None] appends an axis of size one, turning numpy's [2, 3, 4] into the
    // [2, 3, 4, 1] of keep_dims. That only works because the reduced axis is the last one.
    test.references = {numpy + "(a, 0)", numpy + "(b, 1)", numpy + "(c, -1)[..., None]", numpy + "(d, 2)"};
    return test;
}

std::vector<OpCase> reductionCases() {
    // For reductions that add, multiply or take roots and logarithms of floats. Float maxima and
    // minima get a tolerance of 0, because their result is one of the input elements, and so do
    // the int32 cases.
    constexpr float sums = 1e-5f;
    // The ranges keep results finite. The longest product has 600 factors: from 0.9 to 1.1 it
    // stays between about 3.5e-28 and 7e24, inside float range, where factors from -4 to 4 would
    // typically overflow. reduce_log_sum needs positive elements for its logarithm. The int32 mean
    // is compared with np.fix, which cuts towards zero, so -2.5 becomes -2.
    std::vector<OpCase> cases = {
        reductionCase("reduce_sum", "np.sum({X}, axis={A}, keepdims={K})", -4, 4, sums),
        reductionCase("reduce_mean", "np.mean({X}, axis={A}, keepdims={K})", -4, 4, sums),
        reductionCase("reduce_max", "np.max({X}, axis={A}, keepdims={K})", -4, 4, 0),
        reductionCase("reduce_min", "np.min({X}, axis={A}, keepdims={K})", -4, 4, 0),
        reductionCase("reduce_prod", "np.prod({X}, axis={A}, keepdims={K})", 0.9f, 1.1f, sums),
        reductionCase("reduce_sum_square", "np.sum({X} ** 2, axis={A}, keepdims={K})", -4, 4, sums),
        reductionCase("reduce_l1_norm", "np.sum(np.abs({X}), axis={A}, keepdims={K})", -4, 4, sums),
        reductionCase("reduce_l2_norm", "np.sqrt(np.sum({X} ** 2, axis={A}, keepdims={K}))", -4, 4, sums),
        reductionCase("reduce_log_sum", "np.log(np.sum({X}, axis={A}, keepdims={K}))", 0.1f, 4, sums),
        reductionCase("reduce_log_sum_exp", "np.log(np.sum(np.exp({X}), axis={A}, keepdims={K}))", -30, 30, sums),
        reductionCase("reduce_sum", "np.sum({X}, axis={A}, keepdims={K})", -100, 100, 0, "int32"),
        reductionCase("reduce_max", "np.max({X}, axis={A}, keepdims={K})", -100, 100, 0, "int32"),
        reductionCase("reduce_min", "np.min({X}, axis={A}, keepdims={K})", -100, 100, 0, "int32"),
        reductionCase("reduce_mean", "np.fix(np.mean({X}, axis={A}, keepdims={K}))", -100, 100, 0, "int32"),
        reductionCase("reduce_l1_norm", "np.sum(np.abs({X}), axis={A}, keepdims={K})", -100, 100, 0, "int32"),
        argCase("reduce_argmax", "np.argmax", "fp32"),
        argCase("reduce_argmin", "np.argmin", "fp32"),
        argCase("reduce_argmax", "np.argmax", "int32"),
        argCase("reduce_argmin", "np.argmin", "int32"),
    };
    // Elements that only some reductions survive: infinities and NaN.
    cases.push_back({.name = "edge values",
                     .inputs = {{"e", {4, 3}, "fp32", {1, -INFINITY, 3, -INFINITY, -INFINITY, -INFINITY, NAN, 1, 2, INFINITY, 0, 1}}},
                     .statements = {"tensor<fp32, [4]> m = reduce_max(x = e, axes = " + miltest::intsLiteral({1}) + ", keep_dims = bool(false))",
                                    "tensor<fp32, [4]> l = reduce_log_sum_exp(x = e, axes = " + miltest::intsLiteral({1}) + ", keep_dims = bool(false))",
                                    "tensor<int32, [4]> i = reduce_argmax(x = e, axis = int32(1), keep_dims = bool(false))"},
                     .references = {"np.max(e, 1)", "np.logaddexp.reduce(e.astype(np.float64), 1)", "np.argmax(e, 1)"},
                     .tolerance = 1e-6f});
    // In the edge value case just added, row by row: {1, -inf, 3} gives maximum 3, log-sum-exp
    // about 3.127 and index 2. A row of only -inf gives -inf twice and index 0; subtracting the
    // maximum first would make -inf minus -inf, a NaN. The NaN row gives NaN twice and index 0,
    // since numpy's argmax stops at a NaN. The row with +inf gives inf twice and index 0.
    return cases;
}

std::string constantOf(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    return fmt::format("tensor<fp32, {}>({})", reductionShapeText(shape), miltest::floatsLiteral(shape, values));
}

// A constant vector in the program and the same values as an input the references read.
struct NormParameter {
    CaseInput input;
    std::string literal;
};

// Both halves of the result come from the one vector drawn here, so the constant in the program
// and the array in the reference cannot drift apart. The name is the variable the Python
// expressions use, such as g for gamma, and must be unique within a case.
NormParameter normParameter(const std::string& name, std::vector<std::int64_t> shape, std::uint32_t seed, float low, float high) {
    std::size_t count = 1;
    for (auto size : shape) count *= static_cast<std::size_t>(size);
    auto values = miltest::randomValues(count, seed, low, high);
    return {{name, shape, "fp32", values}, constantOf(shape, values)};
}

std::vector<OpCase> normalisationCases() {
    // The names g and b return with other shapes below. This works because each case lists only
    // the pair it uses among its inputs.
    const auto g16 = normParameter("g", {16}, 1, 0.5f, 1.5f), b16 = normParameter("b", {16}, 2, -1, 1);
    const auto g35 = normParameter("g", {3, 5}, 3, 0.5f, 1.5f), b35 = normParameter("b", {3, 5}, 4, -1, 1);
    // The variance is drawn from 0.5 to 2 so that it stays positive under the square root.
    const auto mean = normParameter("m", {3}, 5, -1, 1), variance = normParameter("v", {3}, 6, 0.5f, 2);
    const auto g3 = normParameter("g", {3}, 7, 0.5f, 1.5f), b3 = normParameter("b", {3}, 8, -1, 1);
    // The shape {6, 1} lets one factor and one offset per channel broadcast over the 10 values of
    // each channel in [2, 6, 10]. The reference flattens them to 6, the shape torch's group_norm
    // takes.
    const auto g6 = normParameter("g", {6, 1}, 9, 0.5f, 1.5f), b6 = normParameter("b", {6, 1}, 10, -1, 1);
    constexpr float tolerance = 1e-5f;
    // Statements and references pair up by position. The group norm case therefore keeps its
    // intermediate steps in before: [2, 6, 10] is regrouped to [2, 3, 20], so each of 3 groups
    // holds 2 channels of 10 values, is normalised, and is shaped back before scaling. Layer norm
    // over axes apart and l2_norm are written out in numpy and leave the torch flag unset. The
    // hexadecimal epsilons 0x1p-10 and 0x1p+2 are the 2**-10 and 4 of their references.
    return {
        {.name = "layer_norm over the last axis",
         .inputs = {{"x", {2, 5, 16}, "fp32", {}, -3, 5}, g16.input, b16.input},
         .statements = {"tensor<fp32, [2, 5, 16]> y = layer_norm(x = x, axes = " + miltest::intsLiteral({-1}) + ", gamma = " + g16.literal +
                        ", beta = " + b16.literal + ", epsilon = fp32(1e-5))"},
         .references = {"F.layer_norm(t(x), (16,), t(g), t(b), eps=1e-5)"},
         .tolerance = tolerance,
         .torch = true},
        {.name = "layer_norm over every axis, without gamma and beta",
         .inputs = {{"x", {3, 40}, "fp32", {}, -3, 5}},
         .statements = {"tensor<fp32, [3, 40]> y = layer_norm(x = x, epsilon = fp32(1e-5))"},
         .references = {"F.layer_norm(t(x), (3, 40), eps=1e-5)"},
         .tolerance = tolerance,
         .torch = true},
        // Axes that are not the last ones: gamma and beta have x's sizes there, in x's order.
        {.name = "layer_norm over axes apart",
         .inputs = {{"x", {2, 3, 4, 5}, "fp32", {}, -3, 5}, g35.input, b35.input},
         .statements = {"tensor<fp32, [2, 3, 4, 5]> y = layer_norm(x = x, axes = " + miltest::intsLiteral({3, 1}) + ", gamma = " + g35.literal +
                        ", beta = " + b35.literal + ", epsilon = fp32(1e-5))"},
         .references = {"((x - x.mean((1, 3), keepdims=True)) / np.sqrt(x.var((1, 3), keepdims=True) + 1e-5)) * g.reshape(1, 3, 1, 5) + b.reshape(1, 3, 1, 5)"},
         .tolerance = tolerance},
        {.name = "batch_norm",
         .inputs = {{"x", {2, 3, 10}, "fp32", {}, -3, 3}, {"w", {2, 3, 4, 5}, "fp32", {}, -3, 3}, mean.input, variance.input, g3.input, b3.input},
         .statements = {"tensor<fp32, [2, 3, 10]> y = batch_norm(x = x, mean = " + mean.literal + ", variance = " + variance.literal + ", gamma = " +
                            g3.literal + ", beta = " + b3.literal + ", epsilon = fp32(1e-5))",
                        "tensor<fp32, [2, 3, 4, 5]> z = batch_norm(x = w, mean = " + mean.literal + ", variance = " + variance.literal +
                            ", epsilon = fp32(0x1p-10))"},
         .references = {"F.batch_norm(t(x), t(m), t(v), t(g), t(b), training=False, eps=1e-5)",
                        "F.batch_norm(t(w), t(m), t(v), training=False, eps=2**-10)"},
         .tolerance = tolerance,
         .torch = true},
        {.name = "instance_norm",
         .inputs = {{"x", {2, 3, 10}, "fp32", {}, -3, 5}, {"w", {2, 3, 4, 5}, "fp32", {}, -3, 5}, g3.input, b3.input},
         .statements = {"tensor<fp32, [2, 3, 10]> y = instance_norm(x = x, gamma = " + g3.literal + ", beta = " + b3.literal + ", epsilon = fp32(1e-5))",
                        "tensor<fp32, [2, 3, 4, 5]> z = instance_norm(x = w, epsilon = fp32(1e-5))"},
         .references = {"F.instance_norm(t(x), weight=t(g), bias=t(b), eps=1e-5)", "F.instance_norm(t(w), eps=1e-5)"},
         .tolerance = tolerance,
         .torch = true},
        // Group norm as the converters lower it: groups as channels of an instance norm.
        {.name = "group norm through instance_norm",
         .inputs = {{"x", {2, 6, 10}, "fp32", {}, -3, 5}, g6.input, b6.input},
         .statements = {"tensor<fp32, [2, 6, 10]> y = add(x = scaled, y = " + b6.literal + ")"},
         .references = {"F.group_norm(t(x), 3, t(g.reshape(6)), t(b.reshape(6)), eps=1e-5)"},
         .before = {"tensor<fp32, [2, 3, 20]> groups = reshape(x = x, shape = " + miltest::intsLiteral({2, 3, 20}) + ")",
                    "tensor<fp32, [2, 3, 20]> normal = instance_norm(x = groups, epsilon = fp32(1e-5))",
                    "tensor<fp32, [2, 6, 10]> back = reshape(x = normal, shape = " + miltest::intsLiteral({2, 6, 10}) + ")",
                    "tensor<fp32, [2, 6, 10]> scaled = mul(x = back, y = " + g6.literal + ")"},
         .tolerance = tolerance,
         .torch = true},
        {.name = "l2_norm",
         .inputs = {{"x", {2, 3, 4, 5}, "fp32", {}, -3, 3}, {"w", {3, 4, 5}, "fp32", {}, -3, 3}},
         .statements = {"tensor<fp32, [2, 3, 4, 5]> y = l2_norm(x = x, epsilon = fp32(1e-6))", "tensor<fp32, [3, 4, 5]> z = l2_norm(x = w, epsilon = fp32(0x1p+2))"},
         .references = {"x / np.sqrt(np.sum(x.astype(np.float64) ** 2, axis=(1, 2, 3), keepdims=True) + 1e-6)", "w / np.sqrt(np.sum(w.astype(np.float64) ** 2) + 4)"},
         .tolerance = tolerance},
    };
}

class MilReduction : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so the backend is registered by the time a test loads
    // a program.
    void SetUp() override { registerMilProgramBackend(); }
    // GoogleTest builds a new fixture object for each test, so every test has its own folder
    // member to write its models into.
    testsupport::TemporaryFolder folder;
};

TEST_F(MilReduction, EveryReductionAgreesWithNumpy) { miltest::expectCasesMatch(folder.path(), reductionCases()); }

TEST_F(MilReduction, EveryNormalisationAgreesWithTorch) {
    // The skip leaves the whole test, including the cases whose references need only numpy.
    if (!miltest::hasTorch()) GTEST_SKIP() << "python3-torch is not installed";
    miltest::expectCasesMatch(folder.path(), normalisationCases());
}

TEST_F(MilReduction, LongSumsKeepTheirPrecision) {
    // Ten million values summed at once, and a mean over 200,000 frames of 8 channels (the
    // frames a row apart): both against numpy's float64 to 1e-6, which a plain running
    // float sum misses by orders of magnitude.
    miltest::ProgramBuilder program;
    // Leaving out axes sums the whole vector to a scalar, while the mean over axis 1 of [1,
    // 200000, 8] leaves one value per channel.
    program.input("tensor<fp32, [10000000]>", "x")
        .input("tensor<fp32, [1, 200000, 8]>", "frames")
        .op("tensor<fp32, []> s = reduce_sum(x = x, keep_dims = bool(false))")
        .op("tensor<fp32, [1, 8]> m = reduce_mean(x = frames, axes = " + miltest::intsLiteral({1}) + ", keep_dims = bool(false))")
        .output("s")
        .output("m");
    auto model = miltest::writeAndLoad(folder / "Long.mlmodelc", program);
    // With values from 0 to 1 the sum ends near 5 million, where neighbouring floats are 0.5
    // apart, so a single running float would round each late addend to a multiple of one half. The
    // values in both inputs are not negative, so nothing cancels and a relative bound makes sense.
    const auto x = miltest::randomArray({10000000}, 3, 0, 1);
    const auto frames = miltest::randomArray({1, 200000, 8}, 4, 0.5f, 1);
    // The scalar sum is wrapped in a one-element array, which is why it is read back with index 0.
    const auto expected = miltest::runPython(
        "outputs['s'] = np.array([np.sum(inputs['x'].astype(np.float64))])\noutputs['m'] = np.mean(inputs['frames'].astype(np.float64), axis=1)\n",
        {{"x", x}, {"frames", frames}});
    // The reference comes back as float32, which itself rounds by up to 6e-8.
    const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}, {"frames", miltest::multiArray(frames)}}));
    const float sum = readFloats(*outputs.requiredFeature("s")).at(0);
    // The bound scales with the result: 1e-6 of about 5 million allows an error near 5.
    EXPECT_NEAR(sum, expected.at("s").values.at(0), 1e-6 * expected.at("s").values.at(0));
    const auto means = readFloats(*outputs.requiredFeature("m"));
    // An assertion rather than an expectation, because the loop below indexes the expected values
    // by the same count.
    ASSERT_EQ(means.size(), 8u);
    for (std::size_t c = 0; c < means.size(); ++c) EXPECT_NEAR(means[c], expected.at("m").values[c], 1e-6 * expected.at("m").values[c]) << c;
}

// Sums over the rows of [outer, rows, columns] data run on more threads as blocks of rows
// added up afterwards, and so do sums of a whole long vector: a prediction on one thread
// and on four (ml-inspect --run in a process of each pool size) gives the same bits, and
// numpy's float64 sums to 1e-6. One outer index over many rows (v) is cut into the most
// blocks, four a thread.
TEST_F(MilReduction, ColumnSumsGiveTheSameBitsOnOneThreadAndOnFour) {
    miltest::ProgramBuilder program;
    program.input("tensor<fp32, [2, 1500, 96]>", "x")
        .input("tensor<fp32, [1, 333, 1030]>", "z")
        .input("tensor<fp32, [3000017]>", "w")
        .input("tensor<fp32, [1, 1500, 200]>", "v")
        .op("tensor<fp32, [2, 96]> s = reduce_sum(x = x, axes = " + miltest::intsLiteral({1}) + ", keep_dims = bool(false))")
        .op("tensor<fp32, [2, 96]> l = reduce_l2_norm(x = x, axes = " + miltest::intsLiteral({1}) + ", keep_dims = bool(false))")
        .op("tensor<fp32, [1, 1030]> m = reduce_mean(x = z, axes = " + miltest::intsLiteral({1}) + ", keep_dims = bool(false))")
        .op("tensor<fp32, [1, 200]> n = reduce_mean(x = v, axes = " + miltest::intsLiteral({1}) + ", keep_dims = bool(false))")
        .op("tensor<fp32, []> t = reduce_sum(x = w, keep_dims = bool(false))")
        .op("tensor<fp32, []> q = reduce_sum_square(x = w, keep_dims = bool(false))")
        .output("s")
        .output("l")
        .output("m")
        .output("n")
        .output("t")
        .output("q");
    // The loaded model is not used in this process. The call is there to write the model folder,
    // which the two ml-inspect runs open for themselves.
    miltest::writeAndLoad(folder / "Columns.mlmodelc", program);
    const auto inputs = folder / "inputs";
    std::filesystem::create_directories(inputs);
    // The same map feeds the saved files and the final comparison, so both runs and the float64
    // reference see identical numbers.
    const std::map<std::string, miltest::Array> arrays = {{"x", miltest::randomArray({2, 1500, 96}, 5, -1, 3)},
                                                         {"z", miltest::randomArray({1, 333, 1030}, 6, -2, 2)},
                                                         {"w", miltest::randomArray({3000017}, 7, -1, 3)},
                                                         {"v", miltest::randomArray({1, 1500, 200}, 8, -1, 3)}};
    // Python writes the inputs because ml-inspect is given a folder of .npy files; each file
    // carries the name of the program input it belongs to.
    miltest::runPython(fmt::format("np.save('{0}/x.npy', inputs['x'])\nnp.save('{0}/z.npy', inputs['z'])\nnp.save('{0}/w.npy', inputs['w'])\nnp.save('{0}/v.npy', inputs['v'])\n",
                                   inputs.string()),
                       arrays);
    // The link /proc/self/exe points at the running test binary on Linux, so ml-inspect has to be
    // in the same directory as the tests, whatever the working directory is.
    const auto inspector = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ml-inspect";
    for (const char* threads : {"1", "4"}) {
        // Going through env sets the thread count for the child process alone and leaves this one
        // unchanged. The dumps land in the folders threads1 and threads4, the names the Python
        // below puts together again.
        const auto result = testsupport::runCommand({"/usr/bin/env", std::string("QUILLBAY_ML_THREADS=") + threads, inspector.string(), "--run",
                                                     (folder / "Columns.mlmodelc").string(), "--inputs", inputs.string(), "--dump",
                                                     (folder / (std::string("threads") + threads)).string()});
        // Stops at the first failed run, as the comparison would otherwise try to load dumps that
        // may not exist.
        ASSERT_EQ(result.status, 0) << result.error;
    }
    // Doubled braces come out of fmt as single ones for Python's dictionary, while %s is left for
    // Python to fill. Equality is tested on raw bytes, so even 0 and -0 would count as different.
    // The error is divided by the larger of the expected magnitude and 1: relative for big sums,
    // absolute for the means of z, which lie near zero. Only the one-thread result is measured,
    // since the byte comparison ties the other to it.
    const auto compared = miltest::runPython(fmt::format(R"(
worst = 0.0
same = 1.0
x, z, w, v = (inputs[n].astype(np.float64) for n in 'xzwv')
expected = {{'s': x.sum(1), 'l': np.sqrt((x * x).sum(1)), 'm': z.mean(1), 'n': v.mean(1), 't': w.sum(), 'q': (w * w).sum()}}
for name, want in expected.items():
    one, four = (np.load('{0}/threads%s/%s.npy' % (t, name)) for t in '14')
    same = min(same, float(one.tobytes() == four.tobytes()))
    worst = max(worst, float((np.abs(one - want) / np.maximum(np.abs(want), 1)).max()))
outputs['same'] = np.array([same], dtype=np.float32)
outputs['worst'] = np.array([worst], dtype=np.float32)
)",
                                                         folder.path().string()),
                                             arrays);
    // The flag starts at 1 and drops to 0 as soon as one of the six outputs differs in a single
    // bit.
    EXPECT_EQ(compared.at("same").values[0], 1.0f);
    EXPECT_LT(compared.at("worst").values[0], 1e-6);
}

// Every build of the normalisations' row this processor runs against the same row in double
// (mean, then the variance about it): lengths that fill no vector evenly and rows longer than
// one block of partial sums, values far from zero or very large, a constant row, and gamma
// and beta per element, one for the row, only gamma, or neither.
TEST(MilNormaliseRow, EveryBuildAgreesWithTheRowInDouble) {
    // Each input is offset + spread * r with r between -1 and 1, so an offset of 1000 and a spread
    // of 1 give values from 999 to 1001.
    struct Case {
        std::size_t n;
        float offset, spread;
    };
    // The spread of 1e15 makes squares near 1e30, whose sum over 4099 values still fits a float.
    // The last row is all 3, with variance 0, so the divisor is only sqrt(1e-5), about 0.0032. A
    // mean off by one float step at 3, about 2.4e-7, would then show as 7.5e-5, beyond the
    // tolerance below.
    const std::vector<Case> cases{{1, 0, 1},    {3, 0, 1},     {8, -2, 1},    {31, 5, 2},     {33, 0, 1},         {100, 1000, 1},
                                  {513, 0, 3},  {1024, 0, 1},  {1537, -7, 1}, {4099, 0, 1e15f}, {1024, 3, 0}};
    enum class Affine { perElement, perRow, gammaOnly, none };
    std::uint32_t seed = 21;
    for (const auto& c : cases) {
        auto x = miltest::randomValues(c.n, seed++, -1, 1);
        for (auto& v : x) v = c.offset + c.spread * v;
        const auto gamma = miltest::randomValues(c.n, seed++, 0.5f, 1.5f);
        const auto beta = miltest::randomValues(c.n, seed++, -1, 1);
        // The reference takes two passes, as the variance needs the finished mean, and divides by
        // n rather than n - 1. For n = 1 the variance is 0 and epsilon alone keeps the division
        // finite.
        double mean = 0, variance = 0;
        for (float v : x) mean += v;
        mean /= double(c.n);
        for (float v : x) variance += (v - mean) * (v - mean);
        variance /= double(c.n);
        const double epsilon = 1e-5;
        for (auto affine : {Affine::perElement, Affine::perRow, Affine::gammaOnly, Affine::none}) {
            // A null pointer stands for an absent gamma or beta, both in the call and in the
            // expected value computed below.
            const float* g = affine == Affine::none ? nullptr : gamma.data();
            const float* b = affine == Affine::perElement || affine == Affine::perRow ? beta.data() : nullptr;
            // A step of 0 makes j * step stay at 0, so the first gamma and beta serve the whole
            // row; a step of 1 walks along with the elements.
            const std::size_t step = affine == Affine::perRow ? 0 : 1;
            for (auto build : {NormaliseBuild::baseline, NormaliseBuild::avx2}) {
                // A build that this processor cannot run is passed over without failing the test.
                if (!normaliseBuildRuns(build)) continue;
                SCOPED_TRACE(fmt::format("{} values {} + {} * [-1, 1], affine {}, build {}", c.n, c.offset, c.spread, int(affine), int(build)));
                // Filled with NaN so that an element the call leaves unwritten is noticed instead
                // of passing as a plausible zero.
                std::vector<float> out(c.n, NAN);
                normaliseRowWith(build, x.data(), out.data(), c.n, float(epsilon), g, b, step);
                std::size_t wrong = 0;
                for (std::size_t j = 0; j < c.n; ++j) {
                    double expected = (x[j] - mean) / std::sqrt(variance + epsilon);
                    if (g) expected *= g[j * step];
                    if (b) expected += b[j * step];
                    // The comparison is negated rather than turned round because a comparison with
                    // NaN is false: written this way, a NaN counts as wrong. Adding 1 to the
                    // magnitude keeps the bound from shrinking to nothing for results near zero.
                    // Counting first gives one failure per row instead of up to 4099.
                    wrong += !(std::fabs(out[j] - expected) <= 2e-5 * (std::fabs(expected) + 1));
                }
                EXPECT_EQ(wrong, 0u);
            }
        }
    }
}

// The slice runs from column 2 to column 2, so it has 2 - 2 = 0 columns but still 3 rows, and a
// reduction that succeeds must return three values. In the table NaN is no expected result; it
// marks the operations that have to throw.
TEST_F(MilReduction, AnEmptyAxisGivesTheIdentityOfASumOrProductAndFailsTheOthers) {
    // The program slices an empty [3, 0] out of its input and reduces over the empty axis.
    for (const auto& [op, identity] : std::vector<std::pair<std::string, float>>{
             {"reduce_sum", 0}, {"reduce_prod", 1}, {"reduce_sum_square", 0}, {"reduce_l1_norm", 0}, {"reduce_l2_norm", 0},
             {"reduce_max", NAN}, {"reduce_min", NAN}, {"reduce_mean", NAN}, {"reduce_log_sum_exp", NAN}, {"reduce_argmax", NAN}}) {
        SCOPED_TRACE(op);
        // reduce_argmax needs a statement of its own, since it takes one axis instead of a list
        // and returns int32.
        const bool arg = op == "reduce_argmax";
        miltest::ProgramBuilder program;
        program.input("tensor<fp32, [3, 4]>", "x")
            .op("tensor<fp32, [3, 0]> empty = slice_by_index(x = x, begin = " + miltest::intsLiteral({0, 2}) + ", end = " + miltest::intsLiteral({3, 2}) + ")")
            .op(arg ? "tensor<int32, [3]> y = reduce_argmax(x = empty, axis = int32(1), keep_dims = bool(false))"
                    : "tensor<fp32, [3]> y = " + op + "(x = empty, axes = " + miltest::intsLiteral({1}) + ", keep_dims = bool(false))")
            .output("y");
        // Loading stands outside the try block, so the program has to load for each operation, and
        // the error is expected from the prediction.
        auto model = miltest::writeAndLoad(folder / (op + ".mlmodelc"), program);
        const DictionaryFeatureProvider inputs({{"x", miltest::multiArray(miltest::randomArray({3, 4}, 1))}});
        // Tested with isnan because NaN never compares equal, not even to itself.
        if (std::isnan(identity)) {
            try {
                model.prediction(inputs);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& error) {
                // The message has to name both the output and the operation, as in "op y
                // (reduce_max) at line", so a user can find the statement in the program.
                EXPECT_NE(std::string(error.what()).find(fmt::format("op y ({}) at line", op)), std::string::npos) << error.what();
                EXPECT_NE(std::string(error.what()).find("a reduction over an empty axis"), std::string::npos) << error.what();
            }
        } else {
            // The exact comparison covers length and values: reduce_prod must give {1, 1, 1}, and
            // the sums and norms {0, 0, 0}.
            EXPECT_EQ(readFloats(*model.prediction(inputs).requiredFeature("y")), std::vector<float>(3, identity));
        }
    }
}

}  // namespace
}  // namespace platform::mil
