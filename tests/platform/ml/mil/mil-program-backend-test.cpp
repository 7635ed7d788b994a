/*
 * Runs small MIL programs through the backend and compares the results with reference values, most
 * of them computed by numpy. A test builds a program with ProgramBuilder, writes it as a bundle
 * into the fixture's folder, loads it as a Model and predicts. Tests of storage also build a
 * MilGraph and a MilPlan from the same program and look at offsets and aliases, which predictions
 * do not show. Others count plans built or trial runs, or predict from several threads on one
 * model. The backend has to be registered before a model is loaded, which the fixture's SetUp
 * does.
 */
#include "platform/ml/mil/mil-program-backend.hpp"

#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/mil-plan.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/mil/support/mil-passes.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

using miltest::Array;
using miltest::ProgramBuilder;

// The tolerance is relative for expected values above 1 in size and absolute below: with 1e-6, an
// expected 200 may be off by 2e-4 and an expected 0.01 by 1e-6. A tolerance of 0 demands equal
// values. The size check comes first because the loop indexes both vectors, and a failed ASSERT
// leaves this helper, not the test that called it.
void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        ASSERT_NEAR(actual[k], expected[k], tolerance * std::max(1.0f, std::fabs(expected[k]))) << "element " << k;
    }
}

// y = relu(x) * 2 + exp(x / 2) - x, over a length only predictions know.
ProgramBuilder flexibleProgram() {
    // Literals are hexadecimal floats, so 0x1p+1 is 1 * 2^1 = 2. The second size is '?' in each
    // type, so the length is known only from the input of a prediction.
    ProgramBuilder program;
    program.input("tensor<fp32, [1, ?]>", "x")
        .op("tensor<fp32, [1, ?]> r = relu(x = x)")
        .op("tensor<fp32, [1, ?]> twice = mul(x = r, y = fp32(0x1p+1))")
        .op("tensor<fp32, [1, ?]> half = real_div(x = x, y = fp32(0x1p+1))")
        .op("tensor<fp32, [1, ?]> e = exp(x = half)")
        .op("tensor<fp32, [1, ?]> sum = add(x = twice, y = e)")
        .op("tensor<fp32, [1, ?]> y = sub(x = sum, y = x)")
        .output("y");
    return program;
}

// Python source that reads the dictionary inputs and fills the dictionary outputs. It has to
// compute the same formula as flexibleProgram, so the two must be changed together.
constexpr const char* flexibleOracle = "x = inputs['x']\noutputs['y'] = np.maximum(x, 0) * 2 + np.exp(x / 2) - x\n";

class MilProgramBackendTest : public ::testing::Test {
protected:
    // Runs before each test, so a process that runs several tests registers the backend
    // repeatedly.
    void SetUp() override { registerMilProgramBackend(); }
    // gtest makes a new fixture object for each test, so each has a folder member of its own.
    testsupport::TemporaryFolder folder;
};

TEST_F(MilProgramBackendTest, ARangeShapedInputRunsAtEveryLengthAndReusesItsPlan) {
    auto description = miltest::describeProgram(flexibleProgram().program());
    // The first axis is fixed at 1 and the second may be 1 to 4096, which is what the '?' in the
    // program's type leaves open.
    description.topLevel.inputs["x"].multiArrayConstraint =
        MultiArrayConstraint::ranged({{.lowerBound = 1, .upperBound = 1}, {.lowerBound = 1, .upperBound = 4096}});
    auto model = miltest::writeAndLoad(folder / "Flexible.mlmodelc", flexibleProgram(), description);
    // 17 comes after 1000, so a short input also runs after a longer one.
    for (std::int64_t length : {3, 1000, 17}) {
        SCOPED_TRACE(length);
        const Array x = miltest::randomArray({1, length}, static_cast<std::uint32_t>(length), -3, 3);
        const auto expected = miltest::runPython(flexibleOracle, {{"x", x}}).at("y");
        // The count is compared with its value just before the two calls, since earlier lengths
        // have already added to it. The first call of a length raises it by one and the second
        // must leave it alone.
        const std::size_t builtBefore = milPlansBuilt();
        for (int repeat = 0; repeat < 2; ++repeat) {
            auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}}));
            const auto& y = *outputs.requiredFeature("y");
            EXPECT_EQ(y.shape(), (MultiArray::Shape{1, static_cast<std::size_t>(length)}));
            expectNear(readFloats(y), expected.values, 1e-6f);
        }
        EXPECT_EQ(milPlansBuilt(), builtBefore + 1) << "the second call of a length plans again";
    }
    // A length outside the declared range is refused by the runtime before the program runs.
    const Array tooLong = miltest::randomArray({1, 5000}, 1);
    // 5000 is above the declared upper bound of 4096.
    EXPECT_THROW(model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(tooLong)}})), ModelError);
}

TEST_F(MilProgramBackendTest, PlansReuseStorageThroughLifetimesViewsAndInPlaceOps) {
    // r = reshape(a) and e = expand_dims(r) only rename the 12 floats of a, and s = squeeze(t)
    // those of t. Because r is also an output, the storage of a stays in use to the end, so tanh
    // may not write over its input e and t needs a buffer of its own. From s onwards mul and add
    // can write over an input that is no longer needed.
    ProgramBuilder program;
    program.input("tensor<fp32, [2, 6]>", "x")
        .op("tensor<fp32, [2, 6]> a = exp(x = x)")
        .op("tensor<fp32, [3, 4]> r = reshape(x = a, shape = tensor<int32, [2]>([3, 4]))")
        .op("tensor<fp32, [1, 3, 4]> e = expand_dims(x = r, axes = tensor<int32, [1]>([0]))")
        .op("tensor<fp32, [1, 3, 4]> t = tanh(x = e)")
        .op("tensor<fp32, [3, 4]> s = squeeze(x = t, axes = tensor<int32, [1]>([0]))")
        .op("tensor<fp32, [3, 4]> m = mul(x = s, y = r)")
        .op("tensor<fp32, [3, 4]> y = add(x = m, y = fp32(0x1p+0))")
        .output("y")
        .output("r");
    auto model = miltest::writeAndLoad(folder / "Views.mlmodelc", program);
    const Array x = miltest::randomArray({2, 6}, 9, -2, 2);
    const auto expected = miltest::runPython(
        "r = np.exp(inputs['x']).reshape(3, 4)\noutputs['r'] = r\noutputs['y'] = np.tanh(r) * r + 1\n", {{"x", x}});
    // The values are checked first, through a loaded model; the layout is checked afterwards on a
    // graph and plan built by hand.
    const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}}));
    expectNear(readFloats(*outputs.requiredFeature("y")), expected.at("y").values, 1e-6f);
    expectNear(readFloats(*outputs.requiredFeature("r")), expected.at("r").values, 1e-6f);

    // The views share their source's storage; tanh, mul and add take the storage of an
    // input that dies with them, so that three buffers of 48 bytes (each rounded to 64)
    // hold the seven values. (The plan of the program as printed: the graph's passes would
    // move tanh ahead of the views and fold the add into the mul.)
    const auto graph = MilGraph::build(program.program().functions[0], {.rewrite = false});
    const auto plan = MilPlan::build(graph, {Dims{2, 6}}, modelMemoryBudget(), "bundle");
    std::map<std::string, std::size_t> offsets;
    for (std::size_t id = 0; id < graph.values.size(); ++id) {
        // Values marked none have no offset and stay out of the map, so at() below throws, and
        // fails the test, if an expected value was given no storage.
        if (plan.offsets[id] != MilPlan::none) offsets[graph.values[id].name] = plan.offsets[id];
    }
    EXPECT_EQ(offsets.at("r"), offsets.at("a"));
    EXPECT_EQ(offsets.at("e"), offsets.at("a"));
    EXPECT_EQ(offsets.at("s"), offsets.at("t"));
    EXPECT_NE(offsets.at("t"), offsets.at("r")) << "r lives on to the end";
    // Each value is 12 floats, 48 bytes, and takes 64 when rounded up, so the bound is 192 bytes.
    EXPECT_LE(plan.arenaBytes, 3u * 64);
}

// split's parts that are runs of their source (every axis before the split's of size 1)
// share its storage, at their own start in it, for a computed value and a constant alike;
// parts along an inner axis are copied. Each agrees with numpy, also where an op that may
// overwrite its input reads a part.
TEST_F(MilProgramBackendTest, SplitPartsThatAreRunsOfTheirSourceAreViewsOfIt) {
    // The same numbers go into the program as a constant and to numpy as an input, so both sides
    // multiply by equal weights.
    const Array w = miltest::randomArray({6, 4}, 12);
    ProgramBuilder program;
    program.input("tensor<fp32, [1, 6, 5]>", "x")
        .op("tensor<fp32, [1, 6, 5]> e = exp(x = x)")
        .op("tensor<fp32, [1, 2, 5]> a, tensor<fp32, [1, 4, 5]> b = split(x = e, split_sizes = tensor<int32, [2]>([2, 4]), axis = int32(1))")
        .op("tensor<fp32, [1, 6, 1]> c, tensor<fp32, [1, 6, 4]> d = split(x = e, split_sizes = tensor<int32, [2]>([1, 4]), axis = int32(-1))")
        .op("tensor<fp32, [6, 4]> w = const()[name = string(\"w\"), val = tensor<fp32, [6, 4]>(" + miltest::floatsLiteral({6, 4}, w.values) + ")]")
        .op("tensor<fp32, [3, 4]> w0, tensor<fp32, [3, 4]> w1 = split(x = w, num_splits = int32(2), axis = int32(0))")
        .op("tensor<fp32, [1, 4, 5]> tb = tanh(x = b)")
        .op("tensor<fp32, [1, 2, 5]> sa = mul(x = a, y = fp32(0x1.8p+1))")
        .op("tensor<fp32, [1, 6, 3]> dl = linear(x = d, weight = w1)")
        .op("tensor<fp32, [1, 6, 3]> y = add(x = dl, y = c)")
        .op("tensor<fp32, [1, 6, 3]> z = linear(x = d, weight = w0)")
        .output("tb")
        .output("sa")
        .output("y")
        .output("z");
    // Rewriting is off so that the values named here still exist in the graph as written and can
    // be looked up.
    const auto graph = MilGraph::build(program.program().functions[0], {.rewrite = false});
    const auto plan = MilPlan::build(graph, {Dims{1, 6, 5}}, modelMemoryBudget(), "bundle");
    std::map<std::string, std::size_t> ids;
    for (std::size_t id = 0; id < graph.values.size(); ++id) ids[graph.values[id].name] = id;
    const int e = static_cast<int>(ids.at("e"));
    // aliasOf holds the id of the value whose storage is shared, and -1 where there is none.
    EXPECT_EQ(plan.aliasOf[ids.at("a")], e);
    EXPECT_EQ(plan.aliasOf[ids.at("b")], e);
    EXPECT_EQ(plan.viewBytes[ids.at("a")], 0u);
    // b starts after the 2 rows of a: 2 rows of 5 floats of 4 bytes are 40 bytes. viewBytes counts
    // from the start of e, while offsets counts within the whole arena, hence the + 40 in the next
    // check.
    EXPECT_EQ(plan.viewBytes[ids.at("b")], 2u * 5 * 4);
    EXPECT_EQ(plan.offsets[ids.at("b")], plan.offsets[ids.at("e")] + 40);
    // c takes one float from each row of 5, so its elements are not next to each other in e.
    EXPECT_EQ(plan.aliasOf[ids.at("c")], -1) << "a part along the last axis is no run";
    // The constant's parts are constants read where it is.
    ASSERT_TRUE(graph.values[ids.at("w0")].constant && graph.values[ids.at("w1")].constant);
    // w0 is 3 rows of 4 floats, so w1 must start exactly 12 floats after it. Separate copies would
    // hold the right values but not, in general, this distance.
    EXPECT_EQ(graph.values[ids.at("w1")].constant->data(), static_cast<const float*>(graph.values[ids.at("w0")].constant->data()) + 12);

    auto model = miltest::writeAndLoad(folder / "Parts.mlmodelc", program);
    const Array x = miltest::randomArray({1, 6, 5}, 13, -1, 1);
    // linear multiplies by the transposed weight, so d @ w1.T is a [1, 6, 4] by [4, 3] product,
    // and c, of size 1 on the last axis, is broadcast over its 3 columns. The reference works in
    // float64 and the results are compared to within 1e-5.
    const auto expected = miltest::runPython(R"(
e = np.exp(inputs['x'].astype(np.float64))
w = inputs['w'].astype(np.float64)
a, b = e[:, :2], e[:, 2:]
outputs['tb'] = np.tanh(b)
outputs['sa'] = a * 3
outputs['y'] = e[:, :, 1:] @ w[3:].T + e[:, :, :1]
outputs['z'] = e[:, :, 1:] @ w[:3].T
)",
                                             {{"x", x}, {"w", w}});
    // The second round runs with the same shape on storage the first has written to, so an op that
    // relied on what was there before would show.
    for (int round = 0; round < 2; ++round) {
        const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}}));
        for (const char* name : {"tb", "sa", "y", "z"}) {
            SCOPED_TRACE(name);
            expectNear(readFloats(*outputs.requiredFeature(name)), expected.at(name).values, 1e-5f);
        }
    }
}

// Items of a concat or stack that are runs of its output are written there by the ops that
// make them, and the concat copies nothing; items read elsewhere later (t, by the second
// concat, where it is written instead), returned (r, v), named twice or along an inner axis
// (s) are copied. Values agree with numpy either way.
TEST_F(MilProgramBackendTest, GatheredItemsThatAreRunsOfTheOutputAreWrittenInPlace) {
    // Each item holds 12 floats, 48 bytes. In c, a therefore belongs at byte 0 and b at 48. In f,
    // t belongs at 48, after v, although v itself is copied. An item can have one home only, so t,
    // which both e and f gather, is written in f and copied into e.
    ProgramBuilder program;
    program.input("tensor<fp32, [1, 3, 4]>", "x")
        .op("tensor<fp32, [1, 3, 4]> a = exp(x = x)")
        .op("tensor<fp32, [1, 3, 4]> b = mul(x = a, y = fp32(0x1p+1))")
        .op("tensor<fp32, [1, 3, 4]> r = tanh(x = x)")
        .op("tensor<fp32, [1, 9, 4]> c = concat(values = (a, b, r), axis = int32(1), interleave = bool(false))")
        .op("tensor<fp32, [1, 3, 4]> s = sin(x = x)")
        .op("tensor<fp32, [1, 3, 8]> d = concat(values = (s, s), axis = int32(-1), interleave = bool(false))")
        .op("tensor<fp32, [1, 3, 4]> t = cos(x = x)")
        .op("tensor<fp32, [1, 3, 4]> u = sqrt(x = x)")
        .op("tensor<fp32, [2, 1, 3, 4]> e = stack(values = (t, u), axis = int32(0))")
        .op("tensor<fp32, [1, 3, 4]> v = relu(x = x)")
        .op("tensor<fp32, [1, 6, 4]> f = concat(values = (v, t), axis = int32(1), interleave = bool(false))")
        .output("c")
        .output("d")
        .output("e")
        .output("f")
        .output("v")
        .output("r");
    const auto graph = MilGraph::build(program.program().functions[0], {.rewrite = false});
    const auto plan = MilPlan::build(graph, {Dims{1, 3, 4}}, modelMemoryBudget(), "bundle");
    std::map<std::string, std::size_t> ids;
    for (std::size_t id = 0; id < graph.values.size(); ++id) ids[graph.values[id].name] = id;
    struct Case {
        const char* item;
        // The id of the concat or stack output that holds the item.
        int into;  // -1: copied
        // The item's start in bytes from the start of that output; it is not looked at for copied
        // items.
        std::size_t at;
    };
    const int c = static_cast<int>(ids.at("c")), e = static_cast<int>(ids.at("e")), f = static_cast<int>(ids.at("f"));
    // r and v are outputs themselves, so they keep storage of their own. s is named twice in d and
    // joined along the last axis, where its rows are interleaved with their repeats. u is the
    // second item of e, so it starts after the 48 bytes of t's copy.
    for (const Case& k : {Case{"a", c, 0}, Case{"b", c, 48}, Case{"r", -1, 0}, Case{"s", -1, 0}, Case{"t", f, 48}, Case{"u", e, 48}, Case{"v", -1, 0}}) {
        SCOPED_TRACE(k.item);
        EXPECT_EQ(plan.aliasOf[ids.at(k.item)], k.into);
        if (k.into >= 0) {
            EXPECT_EQ(plan.offsets[ids.at(k.item)], plan.offsets[static_cast<std::size_t>(k.into)] + k.at);
        }
    }
    auto model = miltest::writeAndLoad(folder / "Gathered.mlmodelc", program);
    // The inputs stay between 0.1 and 1 because the program takes their square root, which is NaN
    // for negative numbers.
    const Array x = miltest::randomArray({1, 3, 4}, 15, 0.1f, 1);
    const auto expected = miltest::runPython(R"(
x = inputs['x'].astype(np.float64)
a = np.exp(x)
r = np.tanh(x)
outputs['c'] = np.concatenate([a, 2 * a, r], axis=1)
outputs['d'] = np.concatenate([np.sin(x), np.sin(x)], axis=-1)
outputs['e'] = np.stack([np.cos(x), np.sqrt(x)], axis=0)
outputs['f'] = np.concatenate([np.maximum(x, 0), np.cos(x)], axis=1)
outputs['v'] = np.maximum(x, 0)
outputs['r'] = r
)",
                                             {{"x", x}});
    for (int round = 0; round < 2; ++round) {
        const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}}));
        for (const char* name : {"c", "d", "e", "f", "v", "r"}) {
            SCOPED_TRACE(name);
            expectNear(readFloats(*outputs.requiredFeature(name)), expected.at(name).values, 1e-5f);
        }
    }
}

// Slices that are one run of their source (rows of a leading axis, one index of the axes
// before them) are views of it; the others are copied. Products read both alike.
TEST_F(MilProgramBackendTest, SlicesThatAreRunsOfTheirSourceAreViewsOfIt) {
    const Array w = miltest::randomArray({6, 5}, 14);
    // A slice is a run when its elements lie side by side in e, whose shape is [2, 6, 5]. rows,
    // one and sized each take whole rows that follow one another within a single first index.
    // inner takes 2 of the 5 floats of each row, and strided takes rows 0, 2 and 4, so both have
    // gaps. A size of -1 means up to the end of the axis, here 5.
    ProgramBuilder program;
    program.input("tensor<fp32, [2, 6, 5]>", "x")
        .op("tensor<fp32, [2, 6, 5]> e = exp(x = x)")
        .op("tensor<fp32, [1, 3, 5]> rows = slice_by_index(x = e, begin = tensor<int32, [3]>([1, 2, 0]), end = tensor<int32, [3]>([2, 5, 5]))")
        .op("tensor<fp32, [5]> one = slice_by_index(x = e, begin = tensor<int32, [3]>([0, 3, 0]), end = tensor<int32, [3]>([1, 4, 5]), "
            "squeeze_mask = tensor<bool, [3]>([true, true, false]))")
        .op("tensor<fp32, [1, 4, 5]> sized = slice_by_size(x = e, begin = tensor<int32, [3]>([1, 1, 0]), size = tensor<int32, [3]>([1, 4, -1]))")
        .op("tensor<fp32, [2, 6, 2]> inner = slice_by_index(x = e, begin = tensor<int32, [3]>([0, 0, 1]), end = tensor<int32, [3]>([2, 6, 3]))")
        .op("tensor<fp32, [1, 3, 5]> strided = slice_by_index(x = e, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 6, 5]), "
            "stride = tensor<int32, [3]>([1, 2, 1]))")
        .op("tensor<fp32, [6, 5]> w = const()[name = string(\"w\"), val = tensor<fp32, [6, 5]>(" + miltest::floatsLiteral({6, 5}, w.values) + ")]")
        .op("tensor<fp32, [4, 5]> wr = slice_by_size(x = w, begin = tensor<int32, [2]>([2, 0]), size = tensor<int32, [2]>([4, 5]))")
        .op("tensor<fp32, [1, 3, 4]> y = linear(x = rows, weight = wr)")
        .op("tensor<fp32, [5]> o = mul(x = one, y = fp32(0x1p+1))")
        .op("tensor<fp32, [1, 4, 4]> s = linear(x = sized, weight = wr)")
        .op("tensor<fp32, [2, 6, 2]> t = tanh(x = inner)")
        .op("tensor<fp32, [1, 3, 4]> u = linear(x = strided, weight = wr)")
        .output("y")
        .output("o")
        .output("s")
        .output("t")
        .output("u");
    const auto graph = MilGraph::build(program.program().functions[0], {.rewrite = false});
    const auto plan = MilPlan::build(graph, {Dims{2, 6, 5}}, modelMemoryBudget(), "bundle");
    std::map<std::string, std::size_t> ids;
    for (std::size_t id = 0; id < graph.values.size(); ++id) ids[graph.values[id].name] = id;
    const int e = static_cast<int>(ids.at("e"));
    struct Case {
        const char* value;
        bool view;
        // Counted from the start of e; it is not looked at for slices that are copied.
        std::size_t bytes;  // where it starts in e
    };
    // One step on the first axis is 6 * 5 = 30 floats and one on the second is 5. rows begins at
    // [1, 2, 0], which is 30 + 10 = 40 floats or 160 bytes; one at [0, 3, 0], 15 floats or 60
    // bytes; sized at [1, 1, 0], 35 floats or 140 bytes.
    for (const auto& c : std::vector<Case>{{"rows", true, (30 + 10) * 4}, {"one", true, 15 * 4}, {"sized", true, (30 + 5) * 4}, {"inner", false, 0}, {"strided", false, 0}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(plan.aliasOf[ids.at(c.value)], c.view ? e : -1);
        if (c.view) {
            EXPECT_EQ(plan.offsets[ids.at(c.value)], plan.offsets[ids.at("e")] + c.bytes);
        }
    }
    // The constant's slice is a constant read where it is, 40 bytes into w's storage (a
    // copy of its own would start on a 64-byte boundary, as every block of values does).
    const auto& wr = graph.values[ids.at("wr")].constant;
    ASSERT_TRUE(wr);
    // wr starts at row 2 of w, and 2 rows of 5 floats are 10 floats, or 40 bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wr->data()) % 64, 40u);
    // The 4 rows of 5 floats are read through the pointer and must equal elements 10 to 29 of w,
    // so the right place also holds the right values.
    EXPECT_EQ(std::vector<float>(static_cast<const float*>(wr->data()), static_cast<const float*>(wr->data()) + 20),
              std::vector<float>(w.values.begin() + 10, w.values.end()));

    auto model = miltest::writeAndLoad(folder / "Slices.mlmodelc", program);
    const Array x = miltest::randomArray({2, 6, 5}, 15, -1, 1);
    // A slice 0:6:2 picks rows 0, 2 and 4, as the stride of 2 does in the program. e[0, 3] drops
    // both leading axes, as squeeze_mask does for one.
    const auto expected = miltest::runPython(R"(
e = np.exp(inputs['x'].astype(np.float64))
wr = inputs['w'].astype(np.float64)[2:6]
outputs['y'] = e[1:2, 2:5] @ wr.T
outputs['o'] = e[0, 3] * 2
outputs['s'] = e[1:2, 1:5] @ wr.T
outputs['t'] = np.tanh(e[:, :, 1:3])
outputs['u'] = e[0:1, 0:6:2] @ wr.T
)",
                                             {{"x", x}, {"w", w}});
    // Again two rounds with one shape, so the views are also read when the arena already holds
    // values from an earlier run.
    for (int round = 0; round < 2; ++round) {
        const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}}));
        for (const char* name : {"y", "o", "s", "t", "u"}) {
            SCOPED_TRACE(name);
            expectNear(readFloats(*outputs.requiredFeature(name)), expected.at(name).values, 1e-5f);
        }
    }
}

TEST_F(MilProgramBackendTest, ConcurrentPredictionsOnOneModelEqualTheirSingleThreadedResults) {
    auto description = miltest::describeProgram(flexibleProgram().program());
    // The second axis has a lower bound but no upper one, since the lengths below go up to 70000.
    description.topLevel.inputs["x"].multiArrayConstraint = MultiArrayConstraint::ranged({{.lowerBound = 1, .upperBound = 1}, {.lowerBound = 1}});
    auto model = miltest::writeAndLoad(folder / "Shared.mlmodelc", flexibleProgram(), description);
    constexpr int threads = 8;
    std::vector<Array> inputs;
    std::vector<std::vector<float>> alone;
    // Odd k use length 70000 and even k use 257 + k, that is 257, 259, 261 and 263, so the threads
    // run different shapes on the one model at the same time.
    for (int k = 0; k < threads; ++k) {
        // Lengths both below and above the size that splits loops over the pool.
        inputs.push_back(miltest::randomArray({1, k % 2 ? 70000 : 257 + k}, static_cast<std::uint32_t>(100 + k), -2, 2));
        // These reference results are made one after another, before a worker exists. Later
        // comparisons with them are exact, so running together may not change even the rounding.
        alone.push_back(readFloats(*model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(inputs.back())}})).requiredFeature("y")));
    }
    std::vector<std::vector<float>> together(threads);
    std::vector<std::jthread> workers;
    for (int k = 0; k < threads; ++k) {
        // k is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the workers, which are joined before the function ends.
        workers.emplace_back([&, k] {
            for (int repeat = 0; repeat < 20; ++repeat) {
                auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(inputs[static_cast<std::size_t>(k)])}}));
                // Each worker writes its own element of a vector that is already at full size, so
                // no lock is needed.
                together[static_cast<std::size_t>(k)] = readFloats(*outputs.requiredFeature("y"));
                // Returning at the first difference leaves the wrong result in its slot, where a
                // later, correct repeat would have overwritten it; the comparison after the join
                // then reports it.
                if (together[static_cast<std::size_t>(k)] != alone[static_cast<std::size_t>(k)]) return;
            }
        });
    }
    // Destroying a jthread joins it, so after this line no worker is writing and the results may
    // be read.
    workers.clear();
    for (int k = 0; k < threads; ++k) EXPECT_EQ(together[static_cast<std::size_t>(k)], alone[static_cast<std::size_t>(k)]) << "thread " << k;
}

TEST_F(MilProgramBackendTest, BackingsAndPaddedHalfPrecisionInputsEqualTheDenseReference) {
    ProgramBuilder program("ios17");
    program.input("tensor<fp16, [3, 5]>", "x")
        .input("tensor<fp32, [3, 5]>", "z")
        .op("tensor<fp16, [3, 5]> s = mul(x = x, y = x)")
        .op("tensor<fp32, [3, 5]> w = cast(dtype = string(\"fp32\"), x = s)")
        .op("tensor<fp32, [3, 5]> y = add(x = w, y = z)")
        .op("tensor<fp16, [3, 5]> h = sigmoid(x = x)")
        .output("y")
        .output("h");
    auto model = miltest::writeAndLoad(folder / "Padded.mlmodelc", program);
    const Array x = miltest::randomArray({3, 5}, 5, -2, 2), z = miltest::randomArray({3, 5}, 6);
    // Padded rows (the arrays' own layout) in half precision, and a dense fp32 array.
    auto halfX = miltest::multiArray(x, MultiArrayDataType::float16);
    // The test depends on this: if the rows were packed without gaps, reading the input by its
    // strides would not be exercised.
    ASSERT_FALSE(halfX->isContiguous());
    // The second input is packed, so one prediction reads both kinds of layout.
    auto denseZ = MultiArray::make({3, 5}, MultiArrayDataType::float32, true, MultiArrayLayout::dense);
    writeFloats(*denseZ, z.values);
    // Most random values are not exact halves, so the reference has to start from the rounded
    // input and not from x.
    auto rounded = miltest::arrayOf(*halfX);  // what the model receives
    const auto expected = miltest::runPython(
        "x = inputs['x']\n"
        "outputs['y'] = (x * x) + inputs['z']\n"
        "outputs['h'] = (1 / (1 + np.exp(-x))).astype(np.float16)\n",
        {{"x", rounded}, {"z", z}});

    auto backing = MultiArray::make({3, 5}, MultiArrayDataType::float32);
    PredictionOptions options{.outputBackings = {{"y", backing}}};
    auto outputs = model.prediction(DictionaryFeatureProvider({{"x", halfX}, {"z", denseZ}}), options);
    EXPECT_TRUE(options.wroteBacking(outputs, "y"));
    // The caller's own array is read here, not the returned feature, which shows that the values
    // arrived in the memory supplied as the backing.
    expectNear(readFloats(*backing), expected.at("y").values, 1e-6f);
    EXPECT_EQ(outputs.requiredFeature("h")->dataType(), MultiArrayDataType::float16);
    // The reference h is itself rounded to float16, so the values must agree exactly.
    expectNear(readFloats(*outputs.requiredFeature("h")), expected.at("h").values, 0.0f);
}

// Outputs large enough to be written over the pool, in pieces that end inside the arrays'
// padded rows, in fp32 and fp16: on 1 and 3 threads numpy's values exactly.
TEST_F(MilProgramBackendTest, LargeOutputsWrittenOverThePoolHoldEveryValue) {
    // 3 * 300 * 257 is 231300 elements. A row of 257 takes 1028 bytes in fp32 and 514 in fp16,
    // neither a multiple of 64.
    ProgramBuilder program("ios17");
    program.input("tensor<fp32, [3, 300, 257]>", "x")
        .input("tensor<fp32, [3, 300, 257]>", "z")
        .op("tensor<fp32, [3, 300, 257]> y = add(x = x, y = z)")
        .op("tensor<fp16, [3, 300, 257]> h = cast(dtype = string(\"fp16\"), x = y)")
        .output("y")
        .output("h");
    const auto bundle = folder / "Large.mlmodelc";
    // The returned model is dropped; what is needed is the bundle on disk, which the inspector run
    // takes by its path.
    miltest::writeAndLoad(bundle, program);
    const std::map<std::string, Array> arrays{{"x", miltest::randomArray({3, 300, 257}, 7)}, {"z", miltest::randomArray({3, 300, 257}, 8)}};
    const auto inputs = folder / "inputs";
    std::filesystem::create_directories(inputs);
    // fmt fills in the folder at {}, while %s is left for Python, which puts each array's name
    // there. The two .npy files are the inputs of the inspector run.
    miltest::runPython(fmt::format("for n in ('x', 'z'): np.save('{}/%s.npy' % n, inputs[n])\n", inputs.string()), arrays);
    // An ASSERT that fails inside the helper returns from the helper only. This wrapper then ends
    // the test too, before the script below tries to load results that were not written.
    ASSERT_NO_FATAL_FAILURE(miltest::runInspectorWith(bundle, inputs, {{"1", "on"}, {"3", "on"}}, folder.path()));
    // Doubled braces come out of fmt as single ones, giving Python its dictionary. The script
    // looks for results in the folders 1on and 3on, one for each pair passed to the inspector run.
    const auto compared = miltest::runPython(fmt::format(R"(
y = inputs['x'] + inputs['z']
want = {{'y': y, 'h': y.astype(np.float16)}}
outputs['same'] = np.array([float(np.array_equal(np.load('{}/%s/%s.npy' % (t, n)), want[n])) for t in ('1on', '3on') for n in want], dtype=np.float32)
)",
                                                         folder.path().string()),
                                             arrays);
    // The four flags are in loop order, thread setting first and then output name; a flag is 1
    // when shape and values both match.
    EXPECT_EQ(compared.at("same").values, std::vector<float>(4, 1.0f)) << "y and h on 1 thread, then on 3";
}

// A large output's array is written again only once its caller has let go of it: arrays a
// caller holds keep their values through later predictions, on one thread and on several
// at once, and one let go of serves the next prediction.
TEST_F(MilProgramBackendTest, LargeOutputArraysAreWrittenAgainOnlyOnceLetGo) {
    ProgramBuilder program("ios17");
    program.input("tensor<fp32, [600, 1024]>", "x").input("tensor<fp32, [600, 1024]>", "z").op("tensor<fp32, [600, 1024]> y = add(x = x, y = z)").output("y");
    auto model = miltest::writeAndLoad(folder / "Kept.mlmodelc", program);
    const Array z = miltest::randomArray({600, 1024}, 9);
    std::vector<Array> xs;
    std::vector<std::vector<float>> sums;
    // The sums are computed here in float, one addition per element as in the program, so they can
    // be compared exactly.
    for (std::uint32_t k = 0; k < 6; ++k) {
        xs.push_back(miltest::randomArray({600, 1024}, 20 + k));
        std::vector<float> sum(z.values.size());
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = xs.back().values[i] + z.values[i];
        sums.push_back(std::move(sum));
    }
    // Returns the y array alone and lets the other results of the prediction go, so how long the
    // array is held depends on the pointer the caller keeps.
    const auto predict = [&](std::size_t k) {
        return model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(xs[k])}, {"z", miltest::multiArray(z)}})).requiredFeature("y");
    };
    // All three arrays are held at once, so each prediction must have been given different storage
    // from the others.
    auto first = predict(0), second = predict(1), third = predict(2);
    EXPECT_NE(first.get(), second.get());
    EXPECT_NE(second.get(), third.get());
    EXPECT_EQ(readFloats(*first), sums[0]);
    EXPECT_EQ(readFloats(*second), sums[1]);
    EXPECT_EQ(readFloats(*third), sums[2]);
    // A plain pointer keeps nothing alive. It is taken before the reset and serves only to compare
    // addresses afterwards.
    const MultiArray* letGo = second.get();
    second.reset();
    auto fourth = predict(3);
    EXPECT_EQ(fourth.get(), letGo) << "the array let go of serves the next prediction";
    EXPECT_EQ(readFloats(*fourth), sums[3]);
    // first has been held all along, so the prediction that took over second's array must not have
    // touched it.
    EXPECT_EQ(readFloats(*first), sums[0]);

    // Each thread holds its last two outputs while it makes the next.
    std::vector<int> wrong(3, 0);
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        workers.emplace_back([&, t] {
            // Pairs the index of the input with its output, so a held array can be checked against
            // the right sums later.
            std::vector<std::pair<std::size_t, std::shared_ptr<MultiArray>>> held;
            for (std::size_t repeat = 0; repeat < 12; ++repeat) {
                // The threads start on different inputs and go round the six: thread 2 takes 2, 3,
                // 4, 5, 0, 1 and so on.
                const std::size_t k = (t + repeat) % xs.size();
                held.emplace_back(k, predict(k));
                if (held.size() > 2) held.erase(held.begin());
                // Both held arrays are read again after each new prediction, so an array
                // overwritten while still held is counted as wrong.
                for (const auto& [which, array] : held) wrong[t] += readFloats(*array) != sums[which];
            }
        });
    }
    // Joins the workers, so that the counts are final when compared.
    workers.clear();
    EXPECT_EQ(wrong, std::vector<int>(3, 0));
}

// Large outputs are computed straight into the arrays returned where they have storage of
// their own: one written over the input that dies with its op, one read by a later op, one
// computed from a view, and, copied as before, the view (of a value not returned). Every
// output holds numpy's values exactly, prediction after prediction.
TEST_F(MilProgramBackendTest, OutputsComputedIntoTheArraysReturnedHoldTheirValues) {
    // Each value is 512 * 1024 floats, 2 MiB. w is the output that may be written over d, which
    // nothing reads afterwards; q reads w later, so w has to stay intact in the array returned. r
    // is computed from v, and v is the view, since its source t is not an output.
    ProgramBuilder program("ios17");
    program.input("tensor<fp32, [512, 1024]>", "x")
        .op("tensor<fp32, [512, 1024]> t = mul(x = x, y = fp32(0x1p+1))")
        .op("tensor<fp32, [1024, 512]> v = reshape(x = t, shape = tensor<int32, [2]>([1024, 512]))")
        .op("tensor<fp32, [1024, 512]> r = relu(x = v)")
        .op("tensor<fp32, [512, 1024]> d = add(x = x, y = x)")
        .op("tensor<fp32, [512, 1024]> w = sub(x = d, y = fp32(0x1p-1))")
        .op("tensor<fp32, [512, 1024]> q = mul(x = w, y = w)")
        .output("v")
        .output("r")
        .output("w")
        .output("q");
    auto model = miltest::writeAndLoad(folder / "Direct.mlmodelc", program);
    // The input changes in each round, so values left over from the previous prediction would not
    // match.
    for (std::uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const Array x = miltest::randomArray({512, 1024}, 30 + k, -2, 2);
        // The constants are np.float32 so that numpy stays in single precision and the exact
        // comparison below is fair.
        const auto expected = miltest::runPython(
            "x = inputs['x']\nv = (x * np.float32(2)).reshape(1024, 512)\nw = (x + x) - np.float32(0.5)\n"
            "outputs['v'] = v\noutputs['r'] = np.maximum(v, 0)\noutputs['w'] = w\noutputs['q'] = w * w\n",
            {{"x", x}});
        const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}}));
        for (const char* name : {"v", "r", "w", "q"}) EXPECT_EQ(readFloats(*outputs.requiredFeature(name)), expected.at(name).values) << name;
    }
}

TEST_F(MilProgramBackendTest, FunctionsAreChosenByNameAndUnknownOnesRefused) {
    ProgramBuilder program;
    program.input("tensor<fp32, [2]>", "x").op("tensor<fp32, [2]> y = relu(x = x)").output("y");
    // function() starts a second function in the same program, and the calls chained to it fill
    // that one. It computes 0 - x.
    program.function("ios18", "negate").input("tensor<fp32, [2]>", "x").op("tensor<fp32, [2]> y = sub(x = fp32(0x0p+0), y = x)").output("y");
    auto description = miltest::describeProgram(program.program());
    // A load that names no function gets this one, although main comes first in the program.
    description.defaultFunction = "negate";
    auto standard = miltest::writeAndLoad(folder / "Two.mlmodelc", program, description);
    const Array x{.shape = {2}, .values = {-1.5f, 2.0f}};
    // negate turns {-1.5, 2} into {1.5, -2}, while relu in main gives {0, 2}, so the result tells
    // which function ran.
    EXPECT_EQ(readFloats(*standard.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}})).requiredFeature("y")),
              (std::vector<float>{1.5f, -2.0f}));
    auto main = Model::load(folder / "Two.mlmodelc", {.functionName = "main"});
    EXPECT_EQ(readFloats(*main.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}})).requiredFeature("y")),
              (std::vector<float>{0.0f, 2.0f}));
    EXPECT_EQ(Model::functionNames(folder / "Two.mlmodelc"), (std::vector<std::string>{"main", "negate"}));
    try {
        Model::load(folder / "Two.mlmodelc", {.functionName = "decode"});
        ADD_FAILURE() << "no error";
    } catch (const ModelError& error) {
        // The error is recognised by its case, so its wording may change without breaking this
        // test.
        EXPECT_EQ(error.errorCase(), ModelError::Case::unknownFunction);
    }
}

// Plans are built directly so that the budget can be chosen. 1000 floats take 4000 bytes, over the
// 1024 allowed. The second plan asks for 2^62 floats: times 4 bytes that is 2^64, which wraps to 0
// in 64 bits and would pass for a tiny plan if the product were not checked.
TEST_F(MilProgramBackendTest, APredictionBeyondItsMemoryFailsClearly) {
    ProgramBuilder program;
    program.input("tensor<fp32, [?]>", "x").op("tensor<fp32, [?]> y = relu(x = x)").output("y");
    auto graphs = program.program();
    auto graph = MilGraph::build(graphs.functions[0], {});
    try {
        MilPlan::build(graph, {Dims{1000}}, 1024, "bundle");
        ADD_FAILURE() << "no error";
    } catch (const PredictionError& error) {
        EXPECT_NE(std::string(error.what()).find("more memory than a prediction may use"), std::string::npos) << error.what();
    }
    // Sizes whose byte count overflows are refused the same way, never wrapped.
    EXPECT_THROW(MilPlan::build(graph, {Dims{std::int64_t{1} << 62}}, modelMemoryBudget(), "bundle"), PredictionError);
}

// A plan whose loops are all within their grain hands the workers nothing, so its steps keep
// to the calling thread after its first run and its later runs time nothing; a plan with
// loops the pool splits is still timing the two ways on its second run. Counted in runs,
// not read off a clock.
TEST_F(MilProgramBackendTest, APlanThatHandsTheWorkersNothingIsTriedOnlyOnItsFirstRun) {
    if (MilThreadPool::shared().threadCount() < 2) GTEST_SKIP() << "one thread tries no pool";
    // The object has a name so that it lives to the end of the test; an unnamed one would be
    // destroyed at the end of this statement.
    const miltest::GraphPassesScope plain(MilGraphPasses::off);  // one form, no guard trying two
    auto description = miltest::describeProgram(flexibleProgram().program());
    // No upper bound on the second axis, because one case below has length 70000.
    description.topLevel.inputs["x"].multiArrayConstraint = MultiArrayConstraint::ranged({{.lowerBound = 1, .upperBound = 1}, {.lowerBound = 1}});
    auto model = miltest::writeAndLoad(folder / "Trials.mlmodelc", flexibleProgram(), description);
    struct Case {
        std::int64_t length;
        bool secondOnTrial;
    };
    // Length 3 stands for loops within their grain and 70000 for loops the pool splits.
    for (const Case& c : {Case{3, false}, Case{70000, true}}) {
        SCOPED_TRACE(c.length);
        // One array serves both runs, so the shape is the same and the second run can take up the
        // plan of the first.
        const auto x = miltest::multiArray(miltest::randomArray({1, c.length}, 7));
        for (bool second : {false, true}) {
            // The count is read before each run and only the difference is compared, since earlier
            // runs have added to it.
            const std::uint64_t before = milTrialRunsHere();
            model.prediction(DictionaryFeatureProvider({{"x", x}}));
            // || binds tighter than ?:, so this reads as (first run, or a length still on trial) ?
            // 1 : 0. Length 3 expects 1 and then 0; length 70000 expects 1 and 1.
            EXPECT_EQ(milTrialRunsHere() - before, !second || c.secondOnTrial ? 1u : 0u) << (second ? "second run" : "first run");
        }
    }
}

}  // namespace
}  // namespace platform::mil
