// Stateful multifunction bundles: a prefill and a generate function sharing a key/value
// cache in fp16 state, against numpy with an explicit cache; the cache's slice updates
// written into the state in place; states on two threads; and a state of another bundle.

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/mil/support/mil-passes.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

// cacheReference repeats these two numbers as C and D, so a change here needs the same change
// there. Prompt length plus generate steps must stay within cacheLength; the longest run below
// uses 8 + 20 = 28 of the 32 rows.
constexpr int cacheLength = 32, width = 4;

// Projections are one factor per element instead of a matrix, which keeps the numpy side short.
// The seeds are fixed, so two instances hold the same numbers and a program and its reference can
// be built from either.
struct CacheWeights {
    std::vector<float> query = miltest::randomValues(width, 11, -1, 1);
    std::vector<float> key = miltest::randomValues(width, 12, -1, 1);
    std::vector<float> value = miltest::randomValues(width, 13, -1, 1);
};

// The type and the literal are both sized from the vector, so they cannot disagree; four values
// give a tensor<fp32, [4]> constant.
std::string vectorLiteral(const std::vector<float>& values) {
    return fmt::format("tensor<fp32, [{}]>({})", values.size(), miltest::floatsLiteral({static_cast<std::int64_t>(values.size())}, values));
}

// The cache's update and the attention of one query over the cache, given the update's
// rows (k, v), the slice's begin and end, the query q and the valid positions.
void attendOverCache(miltest::ProgramBuilder& program, const CacheWeights& weights, const std::string& rows, const std::string& begin, const std::string& end,
                     const std::string& query, const std::string& valid) {
    // rows, begin, end, query and valid are pasted into the program text. Each may be a literal or
    // the name of a value the calling function has already defined, and the input holding the new
    // rows must be called x.
    const std::string cache = fmt::format("tensor<fp16, [1, {}, {}]>", cacheLength, width);
    // The name prefixes the values of each pass, giving kf, kh, kr, ku and kall and then the same
    // for v. The later ops rely on kall and vall, and a caller must not use these names itself.
    for (const auto& [name, weight] : {std::pair{"k", &weights.key}, std::pair{"v", &weights.value}}) {
        // The rows are cast to fp16 before the update to match the state's element type. The
        // second read comes after the write, so the query also attends to the rows just written;
        // using the first read would leave them out.
        program.op(fmt::format("tensor<fp32, [1, {}, {}]> {}f = mul(x = x, y = {})", rows, width, name, vectorLiteral(*weight)))
            .op(fmt::format("tensor<fp16, [1, {}, {}]> {}h = cast(x = {}f, dtype = string(\"fp16\"))", rows, width, name, name))
            .op(fmt::format("{} {}r = read_state(input = {}_cache)", cache, name, name))
            .op(fmt::format("{} {}u = slice_update(x = {}r, update = {}h, begin = {}, end = {})", cache, name, name, name, begin, end))
            .op(fmt::format("write_state(data = {}u, input = {}_cache)", name, name))
            .op(fmt::format("{} {}all = read_state(input = {}_cache)", cache, name, name));
    }
    // The query [1, 1, 4] broadcasts over the 32 cache rows, and summing the last axis gives one
    // score per row. Rows outside valid get -0x1p+15 = -32768. With inputs within 2 and weights
    // within 1 a real score stays within 4 * 2 * 2 = 16, so the softmax weight of a masked row
    // underflows to 0 and unwritten rows add nothing.
    program.op(fmt::format("tensor<fp32, [1, 1, {}]> q = mul(x = {}, y = {})", width, query, vectorLiteral(weights.query)))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> qk = mul(x = q, y = kall)", cacheLength, width))
        .op(fmt::format("tensor<fp32, [1, {}, 1]> scores = reduce_sum(x = qk, axes = {}, keep_dims = bool(true))", cacheLength, miltest::intsLiteral({-1})))
        .op(fmt::format("tensor<int32, [{}]> positions = range_1d(end = int32({}), start = int32(0), step = int32(1))", cacheLength, cacheLength))
        .op(fmt::format("tensor<bool, [{}]> valid = {}", cacheLength, valid))
        .op(fmt::format("tensor<bool, [1, {}, 1]> shaped = reshape(x = valid, shape = {})", cacheLength, miltest::intsLiteral({1, cacheLength, 1})))
        .op(fmt::format("tensor<fp32, [1, {}, 1]> masked = select(cond = shaped, a = scores, b = fp32(-0x1p+15))", cacheLength))
        .op(fmt::format("tensor<fp32, [1, {}, 1]> w = softmax(x = masked, axis = int32(1))", cacheLength))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> wv = mul(x = w, y = vall)", cacheLength, width))
        .op(fmt::format("tensor<fp32, [1, {}]> y = reduce_sum(x = wv, axes = {}, keep_dims = bool(false))", width, miltest::intsLiteral({1})))
        .output("y");
}

// prefill(x [1, n, 4]) writes rows 0 ... n - 1 and attends from the last; generate(x [1, 1,
// 4], position) writes row position and attends from it.
miltest::ProgramBuilder cacheProgram(const CacheWeights& weights) {
    // Both functions declare the states with this one type and under the same names, which is what
    // lets a state made for one of them be passed to the other.
    const std::string states = fmt::format("state<tensor<fp16, [1, {}, {}]>>", cacheLength, width);
    miltest::ProgramBuilder program("ios18", "prefill");
    // The prompt's length is left open as ?, so ops that depend on it work from the shape at run
    // time. In the attribute text below, fmt turns each doubled brace into a single one.
    program.input(states, "k_cache").input(states, "v_cache").input(fmt::format("tensor<fp32, [1, ?, {}]>", width), "x");
    // The range of the prompt's length, as the compiler prints it beside the description's.
    program.attributes(fmt::format("[FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, "
                                   "list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {{{{\"x\", [1, 8, {0}]}}}}), (\"RangeDims\", "
                                   "{{{{\"x\", [[1, 1], [1, {1}], [{0}, {0}]]}}}})))]",
                                   width, cacheLength));
    // For a prompt of 8 rows, n is [8] and last is [7], so begin = [0, 7, 0] and end = [1, 8, 4]
    // cut out the last row as the query. The gather keeps n a one-element vector, as concat joins
    // it with other vectors.
    program.op("tensor<int32, [3]> s = shape(x = x)")
        .op("tensor<int32, [1]> n = gather(x = s, indices = " + miltest::intsLiteral({1}) + ", axis = int32(0))")
        .op("tensor<int32, [1]> last = sub(x = n, y = int32(1))")
        .op("tensor<int32, [3]> begin = concat(values = (" + miltest::intsLiteral({0}) + ", last, " + miltest::intsLiteral({0}) +
            "), axis = int32(0), interleave = bool(false))")
        .op("tensor<int32, [3]> end = concat(values = (" + miltest::intsLiteral({1}) + ", n, " + miltest::intsLiteral({width}) +
            "), axis = int32(0), interleave = bool(false))")
        .op(fmt::format("tensor<fp32, [1, 1, {}]> xq = slice_by_index(x = x, begin = begin, end = end)", width));
    // The same end serves a second time: with a begin of zeros, [1, n, 4] covers cache rows 0 to n
    // - 1, since prompt and cache share their last axis. Positions below n are valid.
    attendOverCache(program, weights, "?", miltest::intsLiteral({0, 0, 0}), "end", "xq", "less(x = positions, y = n)");

    // From here on, inputs and ops go to the second function, so the names begin, end and x can be
    // used again.
    program.function("ios18", "generate");
    program.input(states, "k_cache").input(states, "v_cache").input("tensor<int32, [1]>", "position").input(fmt::format("tensor<fp32, [1, 1, {}]>", width), "x");
    // Position 8 gives begin = [0, 8, 0] and end = [1, 9, 4], a single cache row.
    program.op("tensor<int32, [1]> next = add(x = position, y = int32(1))")
        .op("tensor<int32, [3]> begin = concat(values = (" + miltest::intsLiteral({0}) + ", position, " + miltest::intsLiteral({0}) +
            "), axis = int32(0), interleave = bool(false))")
        .op("tensor<int32, [3]> end = concat(values = (" + miltest::intsLiteral({1}) + ", next, " + miltest::intsLiteral({width}) +
            "), axis = int32(0), interleave = bool(false))");
    // The comparison includes the position itself, because its row is written before the attention
    // reads the cache.
    attendOverCache(program, weights, "1", "begin", "end", "x", "less_equal(x = positions, y = position)");
    return program;
}

// numpy with an explicit fp16 cache: prefill of inputs['p'], then one step per row of
// inputs['g'] at positions n, n + 1, ...; outputs y0 (prefill) and y1 ... (the steps).
constexpr const char* cacheReference = R"(
C, D = 32, 4
wq, wk, wv = inputs['wq'], inputs['wk'], inputs['wv']
kc = np.zeros((C, D), np.float16)
vc = np.zeros((C, D), np.float16)
def attend(q, count):
    scores = (q * kc.astype(np.float32)).sum(-1)
    scores = np.where(np.arange(C) < count, scores, np.float32(-2 ** 15))
    w = np.exp(scores - scores.max())
    w = w / w.sum()
    return (w[:, None] * vc.astype(np.float32)).sum(0)
p = inputs['p'][0]
n = p.shape[0]
kc[:n] = (p * wk).astype(np.float16)
vc[:n] = (p * wv).astype(np.float16)
outputs['y0'] = attend(p[n - 1] * wq, n)
for step, x in enumerate(inputs['g']):
    at = n + step
    kc[at] = (x * wk).astype(np.float16)
    vc[at] = (x * wv).astype(np.float16)
    outputs['y%d' % (step + 1)] = attend(x * wq, at + 1)
)";

// The fixture keeps the bundles' folder and the weights together, so a bundle and the reference it
// is compared with use the same projections.
class MilState : public ::testing::Test {
protected:
    void SetUp() override { registerMilProgramBackend(); }

    // The load made here only proves that the bundle is valid; its model is dropped and the tests
    // load the function they want by name. cacheProgram is built twice, which is harmless because
    // equal weights give an equal program.
    std::filesystem::path writeBundle(const std::string& name) {
        auto bundle = folder / name;
        miltest::writeAndLoad(bundle, cacheProgram(weights), miltest::describeProgram(cacheProgram(weights).program()));
        return bundle;
    }

    // The outputs of a prefill over p and a generate step per row of g, on one state.
    std::vector<std::vector<float>> run(const Model& prefill, const Model& generate, ModelState& state, const miltest::Array& p, const miltest::Array& g) {
        // Prefill has to run first, since the steps attend to the rows it leaves in the state.
        // Each call changes the state, so a second run on it needs a reset unless it is meant to
        // overwrite the same rows.
        std::vector<std::vector<float>> results;
        results.push_back(readFloats(*prefill.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(p)}}), state).requiredFeature("y")));
        // p has shape [1, n, 4], so axis 1 is the prompt's length. It is kept as a float because
        // miltest::Array stores its values as floats, also for the int32 position.
        const auto n = static_cast<float>(p.shape[1]);
        for (std::int64_t step = 0; step < g.shape[0]; ++step) {
            // g is flat with four values per step, so step 2 takes the values 8 to 11 and gives
            // them the shape [1, 1, 4].
            const miltest::Array x{.shape = {1, 1, width},
                                   .values = {g.values.begin() + step * width, g.values.begin() + (step + 1) * width}};
            // After a prompt of 8 rows the first step writes row 8, the first one the prefill left
            // unwritten.
            const miltest::Array position{.shape = {1}, .values = {n + static_cast<float>(step)}};
            const auto outputs = generate.prediction(
                DictionaryFeatureProvider({{"x", miltest::multiArray(x)}, {"position", miltest::multiArray(position, MultiArrayDataType::int32)}}), state);
            results.push_back(readFloats(*outputs.requiredFeature("y")));
        }
        return results;
    }

    std::vector<std::vector<float>> reference(const miltest::Array& p, const miltest::Array& g) {
        // The weights travel as inputs beside the data, so the Python text needs no copy of their
        // values.
        const auto expected = miltest::runPython(cacheReference, {{"p", p},
                                                                  {"g", g},
                                                                  {"wq", {.shape = {width}, .values = weights.query}},
                                                                  {"wk", {.shape = {width}, .values = weights.key}},
                                                                  {"wv", {.shape = {width}, .values = weights.value}}});
        std::vector<std::vector<float>> results;
        // The bound is inclusive because y0 belongs to the prefill: 20 steps give 21 results, in
        // the same order as run returns them.
        for (std::int64_t k = 0; k <= g.shape[0]; ++k) results.push_back(expected.at(fmt::format("y{}", k)).values);
        return results;
    }

    static void expectClose(const std::vector<std::vector<float>>& actual, const std::vector<std::vector<float>>& expected) {
        // Both size checks guard the indexing below. A failed one leaves just this helper, and the
        // calling test goes on.
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t k = 0; k < actual.size(); ++k) {
            ASSERT_EQ(actual[k].size(), expected[k].size()) << k;
            for (std::size_t i = 0; i < actual[k].size(); ++i) EXPECT_NEAR(actual[k][i], expected[k][i], 1e-5f) << "step " << k << " element " << i;
        }
    }

    testsupport::TemporaryFolder folder;
    CacheWeights weights;
};

TEST_F(MilState, APrefillAndTwentyGenerateStepsOverAnFp16CacheMatchAnExplicitCache) {
    const auto bundle = writeBundle("Decoder.mlmodelc");
    // The names have to come back in the order in which the program declares them.
    EXPECT_EQ(MilProgramBackend().functionNames(bundle), (std::vector<std::string>{"prefill", "generate"}));
    const auto prefill = Model::load(bundle, {.functionName = "prefill"});
    const auto generate = Model::load(bundle, {.functionName = "generate"});
    // The state is made by generate and then also handed to prefill, so the test covers sharing
    // between functions as well as the arithmetic.
    auto state = generate.makeState();
    const auto p = miltest::randomArray({1, 8, width}, 1, -2, 2), g = miltest::randomArray({20, width}, 2, -2, 2);
    expectClose(run(prefill, generate, *state, p, g), reference(p, g));

    // A reset state starts over: a prefill of another length and a few steps.
    state->reset();
    // With 5 prompt rows the steps write rows 5 to 7, which belonged to the first prompt of 8. The
    // new length also makes prefill work out its shapes again on a model that has already run.
    const auto p2 = miltest::randomArray({1, 5, width}, 3, -2, 2), g2 = miltest::randomArray({3, width}, 4, -2, 2);
    expectClose(run(prefill, generate, *state, p2, g2), reference(p2, g2));
}

// A plan reads each parameter's shape by its place among the parameters: the inputs after
// a state keep their own shapes (each of another shape here, so that one read from its
// neighbour's place would not fit).
TEST_F(MilState, InputsDeclaredAfterAStateKeepTheirOwnShapes) {
    miltest::ProgramBuilder program;
    program.input("state<tensor<fp16, [1, 3]>>", "s")
        .input("tensor<fp32, [1, 2]>", "a")
        .input("tensor<fp32, [2, 3]>", "b")
        .input("tensor<fp32, [1, ?]>", "c")
        .op("tensor<fp16, [1, 3]> read = read_state(input = s)")
        .op("tensor<fp32, [1, 3]> held = cast(x = read, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [2, 3]> y = add(x = b, y = held)")
        .op("tensor<fp32, [1, 2]> z = mul(x = a, y = fp32(3))")
        .op("tensor<fp32, [1, ?]> u = sub(x = c, y = fp32(1))")
        .output("y")
        .output("z")
        .output("u");
    auto description = miltest::describeProgram(program.program());
    // The length of c is open in the program, so its allowed range is set by hand: one row of 1 to
    // 8 elements, which admits the two lengths used below.
    description.topLevel.inputs["c"].multiArrayConstraint =
        MultiArrayConstraint::ranged({{.lowerBound = 1, .upperBound = 1}, {.lowerBound = 1, .upperBound = 8}}, MultiArrayDataType::float32);
    const auto model = miltest::writeAndLoad(folder / "Ordered.mlmodelc", program, description);
    auto state = model.makeState();
    // These values are exact in fp16, so the trip through the state loses nothing and the results
    // can be compared for equality.
    const std::vector<float> held{0.5f, -1.0f, 2.0f};
    writeFloats(*state->buffer("s"), held);
    const miltest::Array a{.shape = {1, 2}, .values = {1, 2}}, b{.shape = {2, 3}, .values = {1, 2, 3, 4, 5, 6}};
    // One model runs with both lengths, so a shape kept from the first prediction would not fit
    // the second. The program does not write its state, so both runs see the same held values.
    for (const std::int64_t length : {5, 2}) {
        SCOPED_TRACE(length);
        const miltest::Array c{.shape = {1, length}, .values = std::vector<float>(std::size_t(length), 4.0f)};
        const auto outputs = model.prediction(
            DictionaryFeatureProvider({{"a", miltest::multiArray(a)}, {"b", miltest::multiArray(b)}, {"c", miltest::multiArray(c)}}), *state);
        // The state's single row is added to both rows of b: 1 + 0.5, 2 - 1, 3 + 2, then 4 + 0.5,
        // 5 - 1, 6 + 2.
        EXPECT_EQ(readFloats(*outputs.requiredFeature("y")), (std::vector<float>{1.5f, 1, 5, 4.5f, 4, 8}));
        EXPECT_EQ(readFloats(*outputs.requiredFeature("z")), (std::vector<float>{3, 6}));
        EXPECT_EQ(readFloats(*outputs.requiredFeature("u")), std::vector<float>(std::size_t(length), 3.0f));
    }
}

TEST_F(MilState, ASliceUpdateWrittenBackToItsStateUpdatesTheBufferInPlace) {
    // The generate function keeps, of each cache's read, update and write, one slice_update
    // into the state; the reads after the write remain.
    const auto program = cacheProgram(weights).program();
    // Function 1 is generate, the second one cacheProgram declares. The graph is built directly,
    // without writing or loading a bundle.
    const auto graph = MilGraph::build(program.functions.at(1), {});
    std::size_t reads = 0, intoState = 0;
    for (const auto& node : graph.body.nodes) {
        EXPECT_NE(node.op->name, "write_state");
        reads += node.op->name == "read_state";
        // The merged node is recognised by the address of its op, not by a name, so a plain
        // slice_update is not counted.
        intoState += node.op == &stateSliceUpdateOp();
    }
    // The two reads left are the ones behind kall and vall. The reads that fed the updates are
    // gone, as each update now works on the state itself.
    EXPECT_EQ(reads, 2u);
    EXPECT_EQ(intoState, 2u);
}

TEST_F(MilState, StatesOnTwoThreadsNeverSeeEachOthersWrites) {
    const auto bundle = writeBundle("Shared.mlmodelc");
    const auto prefill = Model::load(bundle, {.functionName = "prefill"});
    const auto generate = Model::load(bundle, {.functionName = "generate"});
    // The prompts differ in length as well as in values, so the two threads write different rows
    // at the same step, and a shared buffer would change the results.
    const std::vector<miltest::Array> prompts = {miltest::randomArray({1, 6, width}, 5, -2, 2), miltest::randomArray({1, 3, width}, 6, -2, 2)};
    const std::vector<miltest::Array> steps = {miltest::randomArray({12, width}, 7, -2, 2), miltest::randomArray({12, width}, 8, -2, 2)};
    // The runs made one after the other are the baseline; the threads use the same two models, so
    // just the states and the timing differ.
    std::vector<std::vector<std::vector<float>>> alone;
    for (std::size_t k = 0; k < 2; ++k) {
        auto state = generate.makeState();
        alone.push_back(run(prefill, generate, *state, prompts[k], steps[k]));
    }
    // The list has its final size before a thread starts. Each thread then assigns its own
    // element, which needs no lock because the outer list does not change.
    std::vector<std::vector<std::vector<float>>> together(2);
    {
        // The inner block ends the life of the jthreads, which joins them. Without it the
        // comparison below could read results still being written.
        std::vector<std::jthread> threads;
        for (std::size_t k = 0; k < 2; ++k) {
            // k is captured by value because the loop changes it while the thread runs; everything
            // else outlives the threads and is captured by reference.
            threads.emplace_back([&, k] {
                for (int repeat = 0; repeat < 10; ++repeat) {
                    auto state = generate.makeState();
                    together[k] = run(prefill, generate, *state, prompts[k], steps[k]);
                    // A mismatch stops the repeats so that the bad result stays in place for the
                    // comparison after the join; a later good repeat would overwrite it.
                    if (together[k] != alone[k]) return;
                }
            });
        }
    }
    EXPECT_EQ(together, alone);
}

// A decoder step's attention over key/value caches in state: q, k, v [1, H, 1, E] and the
// position in; k and v written at the position's row, then attention over the caches as
// read back, under a bool or additive mask of the positions up to the step.
struct CacheStep {
    // The cases below name just the fields they change, and designated initialisers must follow
    // the order of declaration, so moving a field here can break them.
    const char* name;
    // width is the size of one head, so a cache holds heads * cache * width elements. start +
    // steps must not exceed cache.
    int heads = 2, cache = 40, width = 16;
    bool half = true;       // fp16 caches, else fp32
    bool additive = false;  // the mask added to the scores
    bool rewriteFirst = false;  // after the read, the key cache's row 0 is written again
    int start = 0, steps = 8;   // positions start ... start + steps - 1
    bool filled = false;        // the caches start random, not zero
    std::size_t readsLeft = 0;  // read_state nodes the graph keeps
};

miltest::ProgramBuilder cacheStepProgram(const CacheStep& c) {
    const char* stored = c.half ? "fp16" : "fp32";
    const std::string cache = fmt::format("tensor<{}, [1, {}, {}, {}]>", stored, c.heads, c.cache, c.width);
    // The query and the new key and value share this shape, one row per head; the attention's
    // output has it too.
    const std::string row = fmt::format("tensor<fp32, [1, {}, 1, {}]>", c.heads, c.width);
    miltest::ProgramBuilder program;
    program.input("state<" + cache + ">", "k_cache").input("state<" + cache + ">", "v_cache").input("tensor<int32, [1]>", "position");
    for (const char* name : {"q", "k", "v"}) program.input(row, name);
    // For position 5 with 2 heads of 16, begin is [0, 0, 5, 0] and end is [1, 2, 6, 16]: one row
    // in each head. valid then holds for positions 0 to 5.
    program.op("tensor<int32, [1]> next = add(x = position, y = int32(1))")
        .op("tensor<int32, [4]> begin = concat(values = (" + miltest::intsLiteral({0, 0}) + ", position, " + miltest::intsLiteral({0}) +
            "), axis = int32(0), interleave = bool(false))")
        .op("tensor<int32, [4]> end = concat(values = (" + miltest::intsLiteral({1, c.heads}) + ", next, " + miltest::intsLiteral({c.width}) +
            "), axis = int32(0), interleave = bool(false))")
        .op(fmt::format("tensor<int32, [{0}]> positions = range_1d(end = int32({0}), start = int32(0), step = int32(1))", c.cache))
        .op(fmt::format("tensor<bool, [{}]> valid = less_equal(x = positions, y = position)", c.cache));
    // The additive form adds 0 to allowed scores and -32768 to the others, so in contrast to the
    // bool mask each position still takes part in the sum.
    if (c.additive) program.op(fmt::format("tensor<fp32, [{}]> mask = select(cond = valid, a = fp32(0x0p+0), b = fp32(-0x1p+15))", c.cache));
    for (const char* name : {"k", "v"}) {
        // With fp16 caches the update is the cast value kh or vh, which the next line defines;
        // with fp32 caches the input itself is written and no cast is emitted.
        const std::string update = c.half ? fmt::format("{}h", name) : name;
        if (c.half) program.op(fmt::format("tensor<fp16, [1, {}, 1, {}]> {}h = cast(x = {}, dtype = string(\"fp16\"))", c.heads, c.width, name, name));
        program.op(fmt::format("{} {}r = read_state(input = {}_cache)", cache, name, name))
            .op(fmt::format("{} {}u = slice_update(x = {}r, update = {}, begin = begin, end = end)", cache, name, name, update))
            .op(fmt::format("write_state(data = {}u, input = {}_cache)", name, name))
            .op(fmt::format("{} {}all = read_state(input = {}_cache)", cache, name, name));
        if (c.half) {
            program.op(fmt::format("tensor<fp32, [1, {}, {}, {}]> {}f = cast(x = {}all, dtype = string(\"fp32\"))", c.heads, c.cache, c.width, name, name));
        }
        // This write follows the read that feeds the attention, so the attention must still see
        // row 0 as it was before. If the read were replaced by a view of the state, the new row
        // would leak into this step's scores.
        if (c.rewriteFirst && std::string_view(name) == "k") {
            program.op(fmt::format("{} kw = slice_update(x = kall, update = {}, begin = {}, end = {})", cache, update, miltest::intsLiteral({0, 0, 0, 0}),
                                   miltest::intsLiteral({1, c.heads, 1, c.width})))
                .op("write_state(data = kw, input = k_cache)");
        }
    }
    // The attention takes fp32 operands: the widened copies for fp16 caches, the values as read
    // for fp32 ones.
    const char* keys = c.half ? "kf" : "kall";
    const char* values = c.half ? "vf" : "vall";
    program.op(fmt::format("{} o = scaled_dot_product_attention(query = q, key = {}, value = {}, attn_mask = {})", row, keys, values, c.additive ? "mask" : "valid"))
        .output("o");
    return program;
}

// numpy with explicit caches (float64 arithmetic over the values the caches hold): the
// caches from inputs kc0, vc0 [H, C, E], a step per row of q, k, v [steps, H, E] at
// positions start ...; outputs o0 ... and the caches at the end, kc and vc.
constexpr const char* cacheStepReference = R"(
half, additive, rewrite_first = (bool(x) for x in inputs['flags'][:3])
start = int(inputs['flags'][3])
held = (lambda x: x.astype(np.float16)) if half else (lambda x: x.astype(np.float32))
kc, vc = held(inputs['kc0']), held(inputs['vc0'])
C = kc.shape[1]
for s, (q, k, v) in enumerate(zip(inputs['q'], inputs['k'], inputs['v'])):
    p = start + s
    kc[:, p], vc[:, p] = held(k), held(v)
    keys, values = kc.astype(np.float64), vc.astype(np.float64)
    if rewrite_first:
        kc[:, 0] = held(k)
    scores = (q.astype(np.float64)[:, None, :] @ keys.transpose(0, 2, 1))[:, 0] / np.sqrt(q.shape[-1])
    allowed = np.arange(C) <= p
    scores = scores + np.where(allowed, 0, -2.0 ** 15) if additive else np.where(allowed, scores, -np.inf)
    w = np.exp(scores - scores.max(-1, keepdims=True))
    outputs['o%d' % s] = ((w / w.sum(-1, keepdims=True))[:, None, :] @ values)[:, 0]
outputs['kc'], outputs['vc'] = kc.astype(np.float32), vc.astype(np.float32)
)";

TEST_F(MilState, AStepsAttentionReadsItsCachesWhereTheStatesKeepThem) {
    // readsLeft is 0 except where a write follows the read: there the key's read has to stay as a
    // copy, while the value's read still goes. In the large case the positions 1000 to 1003 lie
    // inside a cache of 1100 rows, with filled rows on both sides of the mask's edge.
    const std::vector<CacheStep> cases = {
        {.name = "fp16 caches grown from empty over eight steps, a bool mask"},
        {.name = "fp16 caches over a thousand filled positions, heads of 64, on the pool",
         .heads = 4, .cache = 1100, .width = 64, .start = 1000, .steps = 4, .filled = true},
        {.name = "fp16 caches of padded rows (heads of 12 in rows of 16)", .width = 12, .filled = true},
        {.name = "fp32 caches, read in place", .half = false},
        {.name = "fp32 caches of padded rows, read in place", .width = 12, .half = false, .filled = true},
        {.name = "an additive mask: every position read", .additive = true, .steps = 4, .filled = true},
        {.name = "a write between the read and the attention: the key is read as it was", .rewriteFirst = true, .steps = 5, .filled = true,
         .readsLeft = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto program = cacheStepProgram(c);
        // The case's index names the bundle, since the descriptions hold spaces and punctuation.
        // The subtraction needs c to be a reference into the list; a copy would give a meaningless
        // index.
        const auto bundle = folder / fmt::format("Step{}.mlmodelc", &c - cases.data());
        const auto model = miltest::writeAndLoad(bundle, program, miltest::describeProgram(program.program()));
        // What runs: the caches' reads go, but where a write comes between.
        const auto ops = miltest::rewrittenOps(bundle);
        // A failure prints the op list, because the count alone would not show which rewrite was
        // missed.
        EXPECT_EQ(static_cast<std::size_t>(std::count(ops.begin(), ops.end(), "read_state")), c.readsLeft) << fmt::format("{}", fmt::join(ops, ", "));
        // The passes are off just for this load: the scope object lives until the lambda returns.
        // The result is the same bundle run as written, a second baseline beside numpy.
        const auto plain = [&] {
            const miltest::GraphPassesScope off(MilGraphPasses::off);
            return Model::load(bundle);
        }();

        const std::int64_t h = c.heads, n = c.cache, e = c.width, steps = c.steps;
        // An unfilled cache starts as zeros, and the value cache then reuses the key's array. For
        // filled caches the two seeds differ, so mixing up keys and values changes the result.
        const auto kc0 = c.filled ? miltest::randomArray({h, n, e}, 21) : miltest::Array{.shape = {h, n, e}, .values = std::vector<float>(std::size_t(h * n * e))};
        const auto vc0 = c.filled ? miltest::randomArray({h, n, e}, 22) : kc0;
        const auto q = miltest::randomArray({steps, h, e}, 23, -2, 2), k = miltest::randomArray({steps, h, e}, 24), v = miltest::randomArray({steps, h, e}, 25);
        // One Python run covers the whole case, as the reference carries its caches from step to
        // step. The flags go in as floats, with the start position as the fourth.
        const auto expected = miltest::runPython(cacheStepReference, {{"kc0", kc0},
                                                                      {"vc0", vc0},
                                                                      {"q", q},
                                                                      {"k", k},
                                                                      {"v", v},
                                                                      {"flags", {.shape = {4}, .values = {float(c.half), float(c.additive), float(c.rewriteFirst), float(c.start)}}}});
        // Each model gets its own state, filled alike. Sharing one would let a step's write by the
        // first model reach the second.
        auto state = model.makeState(), plainState = plain.makeState();
        for (auto* held : {state.get(), plainState.get()}) {
            writeFloats(*held->buffer("k_cache"), kc0.values);
            writeFloats(*held->buffer("v_cache"), vc0.values);
        }
        for (std::int64_t s = 0; s < steps; ++s) {
            SCOPED_TRACE(fmt::format("step {}", s));
            // The position moves on with the step, so a case that starts at 1000 writes row 1002
            // at its third step.
            DictionaryFeatureProvider::Features features{
                {"position", miltest::multiArray({.shape = {1}, .values = {float(c.start + s)}}, MultiArrayDataType::int32)}};
            for (const auto& [name, rows] : {std::pair{"q", &q}, std::pair{"k", &k}, std::pair{"v", &v}}) {
                // The rows are laid out as [steps, heads, width], so with 2 heads of 16 step 3
                // begins at element 96 and takes the next 32.
                const auto at = rows->values.begin() + s * h * e;
                features[name] = miltest::multiArray({.shape = {1, h, 1, e}, .values = {at, at + h * e}});
            }
            const DictionaryFeatureProvider inputs(features);
            const auto actual = readFloats(*model.prediction(inputs, *state).requiredFeature("o"));
            // The old path widened and copied the caches whole, then ran the same products on
            // the same values: the bits agree.
            EXPECT_EQ(actual, readFloats(*plain.prediction(inputs, *plainState).requiredFeature("o")));
            const auto& reference = expected.at(fmt::format("o{}", s)).values;
            // An assertion, because the loop indexes reference by the size of actual; the one
            // inside the loop stops at the first wrong element instead of printing them all.
            ASSERT_EQ(actual.size(), reference.size());
            for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], reference[i], 1e-5f) << i;
        }
        for (const char* name : {"k_cache", "v_cache"}) {
            SCOPED_TRACE(name);
            const auto held = readFloats(*state->buffer(name));
            EXPECT_EQ(held, readFloats(*plainState->buffer(name)));
            // The caches must match exactly, as they hold stored inputs and no computed sums. For
            // rows of 12 the read gives 2 * 40 * 12 = 960 values, so padding in the buffer must
            // not show up here.
            EXPECT_EQ(held, expected.at(std::string(name) == "k_cache" ? "kc" : "vc").values);
        }
    }
}

TEST_F(MilState, AStateOfAnotherBundleIsRefused) {
    const auto bundle = writeBundle("Decoder.mlmodelc");
    const auto generate = Model::load(bundle, {.functionName = "generate"});
    miltest::ProgramBuilder other;
    // The foreign state has the name k_cache and the element type fp16 in common with the
    // decoder's, but another shape and no v_cache beside it, so a match by name alone would let it
    // through.
    other.input("state<tensor<fp16, [1, 8]>>", "k_cache")
        .input("tensor<fp16, [1, 8]>", "x")
        .op("tensor<fp16, [1, 8]> y = read_state(input = k_cache)")
        .output("y");
    // The model is a temporary that ends with this statement, so the state has to remain usable
    // without it.
    const auto foreign = miltest::writeAndLoad(folder / "Other.mlmodelc", other).makeState();
    // Both inputs are valid for generate, which leaves the state as the one possible cause of the
    // error.
    const miltest::Array x{.shape = {1, 1, width}, .values = {1, 2, 3, 4}}, position{.shape = {1}, .values = {0}};
    try {
        generate.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}, {"position", miltest::multiArray(position, MultiArrayDataType::int32)}}),
                            *foreign);
        ADD_FAILURE() << "no error";
    } catch (const ModelError& error) {
        // The case is checked and not just the type, since ModelError also reports other faults
        // such as a damaged bundle.
        EXPECT_EQ(error.errorCase(), ModelError::Case::stateMismatch) << error.what();
    }
}

}  // namespace
}  // namespace platform::mil
