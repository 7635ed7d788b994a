// Control flow inside programs: a greedy decoder written as a while_loop (an embedding, a
// linear, argmax, stop on an end token or a limit) against the same loop in numpy, with a
// list and a growing tensor as loop variables; cond over values of the enclosing scope;
// the list ops; the faults: branches of different shapes, a body changing a fixed size,
// and a loop that never ends; and the random ops, refused unless a seed is configured.

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/bundle-report.hpp"
#include "platform/ml/mil/mil-plan.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

// Used by both the program text and the numpy script, so the two decoders cannot drift apart. The
// end token has to be smaller than the vocabulary, or argmax could never produce it.
constexpr std::int64_t vocabulary = 12, embedding = 8, endToken = 3;

// Makes a one-dimensional int32 input. The values pass through float, as the test arrays hold
// floats, which is exact for the small counts and token numbers used here.
std::shared_ptr<MultiArray> controlInts(const std::vector<float>& values) {
    return miltest::multiArray({.shape = {static_cast<std::int64_t>(values.size())}, .values = values, .dtype = "int32"}, MultiArrayDataType::int32);
}

// The 1-based line of the first line of text holding needle.
std::size_t lineOf(const std::string& text, const std::string& needle) {
    // Counts the line breaks before the match and adds one, so a match on the first line gives 1.
    // Text without the needle gives 0, which is no line at all.
    const auto at = text.find(needle);
    return at == std::string::npos ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1;
}

class MilControl : public ::testing::Test {
protected:
    // Called by gtest before each test, so the registration is repeated within one process and has
    // to bear that.
    void SetUp() override { registerMilProgramBackend(); }

    // Decodes greedily from start until the end token or limit steps: the tokens both as a
    // list gathered at the end and as a tensor grown by concat, and the step count.
    miltest::ProgramBuilder greedyProgram() const {
        const std::string table = miltest::floatsLiteral({vocabulary, embedding}, embeddings);
        const std::string projection = miltest::floatsLiteral({vocabulary, embedding}, weights);
        const std::string list = "list<tensor<int32, [1]>, ?>";
        miltest::ProgramBuilder program;
        // Each body looks up the row of the last token, multiplies it with the projection to get
        // twelve logits, and takes the largest. The token is written to the list at the step
        // count, which is just past its end, so the list grows by one, and is also appended to the
        // tensor. After the loop the list is gathered over positions 0 to count - 1; the tensor
        // begins empty, with shape [0].
        program.input("tensor<int32, [1]>", "start")
            .input("tensor<int32, [1]>", "limit")
            .op(fmt::format("tensor<fp32, [{0}, {1}]> table = const()[name = string(\"table\"), val = tensor<fp32, [{0}, {1}]>({2})]", vocabulary, embedding, table))
            .op(fmt::format("tensor<fp32, [{0}, {1}]> projection = const()[name = string(\"projection\"), val = tensor<fp32, [{0}, {1}]>({2})]", vocabulary,
                            embedding, projection))
            .op(fmt::format("{} empty = make_list(init_length = int32(0), dynamic_length = bool(true), elem_shape = (int32(1)), dtype = string(\"int32\"))", list))
            .op("tensor<int32, [0]> none = range_1d(end = int32(0), start = int32(0), step = int32(1))")
            .op(fmt::format("tensor<int32, []> steps, tensor<int32, [1]> last, {0} tokens, tensor<int32, [?]> grown = while_loop(loop_vars = (int32(0), start, "
                            "empty, none)) (tensor<int32, []> ci, tensor<int32, [1]> ct, {0} cl, tensor<int32, [?]> cg) {{\n"
                            "        tensor<bool, [1]> under = less(x = ci, y = limit);\n"
                            "        tensor<bool, [1]> open = not_equal(x = ct, y = int32({1}));\n"
                            "        tensor<bool, [1]> go = logical_and(x = under, y = open);\n"
                            "    }} -> (go) (tensor<int32, []> bi, tensor<int32, [1]> bt, {0} bl, tensor<int32, [?]> bg) {{\n"
                            "        tensor<fp32, [1, {2}]> e = gather(x = table, indices = bt, axis = int32(0), batch_dims = int32(0));\n"
                            "        tensor<fp32, [1, {3}]> logits = linear(x = e, weight = projection);\n"
                            "        tensor<int32, [1]> next = reduce_argmax(x = logits, axis = int32(-1), keep_dims = bool(false));\n"
                            "        {0} written = list_write(ls = bl, index = bi, value = next);\n"
                            "        tensor<int32, [?]> longer = concat(values = (bg, next), axis = int32(0), interleave = bool(false));\n"
                            "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
                            "    }} -> (following, next, written, longer)",
                            list, endToken, embedding, vocabulary))
            .op("tensor<int32, []> count = list_length(ls = tokens)")
            .op("tensor<int32, [?]> positions = range_1d(end = count, start = int32(0), step = int32(1))")
            .op("tensor<int32, [?, 1]> listed = list_gather(ls = tokens, indices = positions)")
            .op("tensor<int32, [1]> taken = expand_dims(x = steps, axes = " + miltest::intsLiteral({0}) + ")")
            .output("listed")
            .output("grown")
            .output("taken");
        return program;
    }

    // Fixed seeds make the decoded sequences the same in every run. The greedy test relies on
    // that: with other seeds there might be no sequence that stops early, or none that reaches the
    // limit.
    std::vector<float> embeddings = miltest::randomValues(vocabulary * embedding, 21, -1, 1);
    std::vector<float> weights = miltest::randomValues(vocabulary * embedding, 22, -1, 1);
    testsupport::TemporaryFolder folder;
};

TEST_F(MilControl, AGreedyDecoderInAWhileLoopEqualsTheSameLoopInNumpy) {
    // One loaded model serves all 22 predictions, so a list or tensor left over from an earlier
    // one would show up in the tokens of the next.
    auto model = miltest::writeAndLoad(folder / "Greedy.mlmodelc", greedyProgram());
    // The projection has one row per token, so E[t] @ W.T gives the same twelve products as linear
    // does with that weight. The results are keyed by start and limit, as in 7_6.
    const std::string script = fmt::format(
        "E = inputs['E'].reshape({0}, {1})\nW = inputs['W'].reshape({0}, {1})\n"
        "for start in range({0}):\n"
        "    for limit in (1, 6):\n"
        "        t, out = start, []\n"
        "        while len(out) < limit and t != {2}:\n"
        "            t = int(np.argmax(E[t] @ W.T))\n"
        "            out.append(t)\n"
        "        outputs['%d_%d' % (start, limit)] = np.array(out, np.float32)\n",
        vocabulary, embedding, endToken);
    const auto expected = miltest::runPython(script, {{"E", {.shape = {vocabulary * embedding}, .values = embeddings}},
                                                      {"W", {.shape = {vocabulary * embedding}, .values = weights}}});
    bool stoppedEarly = false, reachedLimit = false;
    for (std::int64_t start = 0; start < vocabulary; ++start) {
        // Starting on the end token gives no tokens at all, so that start is left out.
        if (start == endToken) continue;
        for (const int limit : {1, 6}) {
            SCOPED_TRACE(fmt::format("start {}, limit {}", start, limit));
            const auto& tokens = expected.at(fmt::format("{}_{}", start, limit)).values;
            const auto outputs = model.prediction(DictionaryFeatureProvider(
                {{"start", controlInts({static_cast<float>(start)})}, {"limit", controlInts({static_cast<float>(limit)})}}));
            // The list comes back as rows of one element and the grown tensor as a flat one, and
            // readFloats flattens both to the same sequence. Comparing the two with numpy
            // separately tells a fault in the list ops from one in concat.
            EXPECT_EQ(readFloats(*outputs.requiredFeature("listed")), tokens);
            EXPECT_EQ(readFloats(*outputs.requiredFeature("grown")), tokens);
            // The step count and the number of tokens must agree, since each body writes exactly
            // one token.
            EXPECT_EQ(readFloats(*outputs.requiredFeature("taken")), std::vector<float>{static_cast<float>(tokens.size())});
            // Can only become true for the limit of 6: every start used here takes at least one
            // step, so a limit of 1 is always reached.
            stoppedEarly = stoppedEarly || static_cast<int>(tokens.size()) < limit;
            reachedLimit = reachedLimit || (limit == 6 && tokens.size() == 6);
        }
    }
    // The weights give both endings.
    EXPECT_TRUE(stoppedEarly);
    // Without these two checks the test could pass with one of the two stopping conditions never
    // having decided anything.
    EXPECT_TRUE(reachedLimit);
}

TEST_F(MilControl, CondRunsTheBranchItsPredicateTakesOverTheEnclosingValues) {
    miltest::ProgramBuilder program;
    // Neither branch has parameters. The first reads doubled, computed outside the cond, and the
    // second reads the function's input itself, so both ways of reaching an enclosing value are
    // covered.
    program.input("tensor<fp32, [4]>", "x")
        .op("tensor<fp32, [4]> doubled = mul(x = x, y = fp32(0x1p+1))")
        .op("tensor<fp32, []> total = reduce_sum(x = x, keep_dims = bool(false))")
        .op("tensor<bool, []> positive = greater(x = total, y = fp32(0x0p+0))")
        .op("tensor<fp32, [4]> y = cond(pred = positive) () {\n"
            "        tensor<fp32, [4]> up = add(x = doubled, y = fp32(0x1p+0));\n"
            "    } -> (up) () {\n"
            "        tensor<fp32, [4]> down = sub(x = x, y = fp32(0x1p+0));\n"
            "    } -> (down)")
        .output("y");
    auto model = miltest::writeAndLoad(folder / "Cond.mlmodelc", program);
    // The first input sums to 5.5 and takes the first branch, giving 3, 5, 0 and 7; the second
    // sums to -2.5 and takes the other, giving -2, -3, -0.5 and -1. All of these are exact in
    // fp32, so equality is asked for.
    for (const auto& x : std::vector<std::vector<float>>{{1, 2, -0.5f, 3}, {-1, -2, 0.5f, 0}}) {
        const auto expected = miltest::runPython("x = inputs['x']\noutputs['y'] = x * 2 + 1 if x.sum() > 0 else x - 1\n", {{"x", {.shape = {4}, .values = x}}});
        const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray({.shape = {4}, .values = x})}}));
        EXPECT_EQ(readFloats(*outputs.requiredFeature("y")), expected.at("y").values);
    }
}

// A loop body of steady shapes runs from a plan built once for them: over predictions, and
// without writing into an enclosing value it reads (here one it reads last), which the
// function reads again after the loop. A loop variable that grows is planned anew per size.
TEST_F(MilControl, BlocksRunFromPlansCachedByTheirShapesAndLeaveEnclosingValuesAlone) {
    const auto w = miltest::randomValues(16, 23, -1, 1);
    miltest::ProgramBuilder program;
    // Each iteration computes h = xs - tanh(h W^T). The value xs comes from the function, is read
    // by sub in every body and again by mul after the loop, so a body that reused its storage for
    // the result would spoil both the next iteration and the output after. The variable counted
    // collects the iteration numbers and so grows by one element each time.
    program.input("tensor<fp32, [2, 4]>", "x")
        .input("tensor<int32, [1]>", "n")
        .op("tensor<fp32, [4, 4]> w = const()[name = string(\"w\"), val = tensor<fp32, [4, 4]>(" + miltest::floatsLiteral({4, 4}, w) + ")]")
        .op("tensor<fp32, [2, 4]> xs = mul(x = x, y = fp32(0x1.8p+0))")
        .op("tensor<fp32, [0]> none = const()[name = string(\"none\"), val = tensor<fp32, [0]>([])]")
        .op("tensor<int32, []> steps, tensor<fp32, [2, 4]> h, tensor<fp32, [?]> counted = while_loop(loop_vars = (int32(0), x, none)) "
            "(tensor<int32, []> ci, tensor<fp32, [2, 4]> ch, tensor<fp32, [?]> cc) {\n"
            "        tensor<bool, [1]> go = less(x = ci, y = n);\n"
            "    } -> (go) (tensor<int32, []> bi, tensor<fp32, [2, 4]> bh, tensor<fp32, [?]> bc) {\n"
            "        tensor<fp32, [2, 4]> t = linear(x = bh, weight = w);\n"
            "        tensor<fp32, [2, 4]> u = tanh(x = t);\n"
            "        tensor<fp32, [2, 4]> v = sub(x = xs, y = u);\n"
            "        tensor<fp32, []> f = cast(x = bi, dtype = string(\"fp32\"));\n"
            "        tensor<fp32, [1]> fi = expand_dims(x = f, axes = " + miltest::intsLiteral({0}) + ");\n"
            "        tensor<fp32, [?]> longer = concat(values = (bc, fi), axis = int32(0), interleave = bool(false));\n"
            "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
            "    } -> (following, v, longer)")
        .op("tensor<fp32, [2, 4]> after = mul(x = xs, y = fp32(0x1p+1))")
        .output("h")
        .output("after")
        .output("counted");
    auto model = miltest::writeAndLoad(folder / "Steady.mlmodelc", program);
    const auto x = miltest::randomValues(8, 24, -2, 2);
    // Only the iteration count varies between calls; the inputs keep their shapes, so the function
    // itself needs no new plan.
    const auto run = [&](int n) {
        return model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray({.shape = {2, 4}, .values = x})}, {"n", controlInts({float(n)})}}));
    };
    // The script runs five iterations, so h can be compared only for predictions with n = 5; the
    // longer run further down checks counted alone.
    const auto expected = miltest::runPython("x, W = inputs['x'].reshape(2, 4).astype(np.float64), inputs['w'].reshape(4, 4)\n"
                                             "xs, h = x * 1.5, x\n"
                                             "for i in range(5): h = xs - np.tanh(h @ W.T)\n"
                                             "outputs['h'] = h\noutputs['after'] = xs * 2\n",
                                             {{"x", {.shape = {8}, .values = x}}, {"w", {.shape = {16}, .values = w}}});
    // The script computes in float64 and the program in fp32, hence the small tolerances; the
    // counted numbers are whole and must match exactly.
    const auto check = [&](const DictionaryFeatureProvider& outputs) {
        EXPECT_LT(miltest::maxDifference(readFloats(*outputs.requiredFeature("h")), expected.at("h").values), 1e-5);
        EXPECT_LT(miltest::maxDifference(readFloats(*outputs.requiredFeature("after")), expected.at("after").values), 1e-6);
        EXPECT_EQ(readFloats(*outputs.requiredFeature("counted")), (std::vector<float>{0, 1, 2, 3, 4}));
    };
    check(run(5));
    // The function's plan and both blocks' for each length of the growing variable are kept.
    const std::size_t built = milPlansBuilt();
    check(run(5));
    EXPECT_EQ(milPlansBuilt(), built) << "the second prediction plans again";
    // Two more iterations: the body and the condition meet two new lengths each.
    const auto longer = run(7);
    // With five iterations the body met lengths 0 to 4 and the condition 0 to 5, since it is
    // tested once more than the body runs. Seven iterations take the body on to 5 and 6 and the
    // condition to 6 and 7, which makes four new plans.
    EXPECT_EQ(milPlansBuilt(), built + 4);
    EXPECT_EQ(readFloats(*longer.requiredFeature("counted")), (std::vector<float>{0, 1, 2, 3, 4, 5, 6}));
}

// A planned body reads its parameters where the last iteration left them: variables handed
// on unchanged, swapped with new ones, or passed through from the start still hold their
// values, over iterations and predictions (the Fibonacci recurrence, against numpy).
TEST_F(MilControl, LoopVariablesHandedOnUnchangedKeepTheirValues) {
    miltest::ProgramBuilder program;
    // The body turns (a, b, kept) into (b, a + b, kept). So a takes over a parameter as it is, b
    // gets a new value, and kept is never touched. Writing the sum into the storage of a parameter
    // still in use would show in a or kept.
    program.input("tensor<fp32, [2, 3]>", "x")
        .input("tensor<fp32, [2, 3]>", "y")
        .input("tensor<int32, [1]>", "n")
        .op("tensor<int32, []> steps, tensor<fp32, [2, 3]> a, tensor<fp32, [2, 3]> b, tensor<fp32, [2, 3]> kept = "
            "while_loop(loop_vars = (int32(0), x, y, x)) "
            "(tensor<int32, []> ci, tensor<fp32, [2, 3]> ca, tensor<fp32, [2, 3]> cb, tensor<fp32, [2, 3]> ck) {\n"
            "        tensor<bool, [1]> go = less(x = ci, y = n);\n"
            "    } -> (go) (tensor<int32, []> bi, tensor<fp32, [2, 3]> ba, tensor<fp32, [2, 3]> bb, tensor<fp32, [2, 3]> bk) {\n"
            "        tensor<fp32, [2, 3]> total = add(x = ba, y = bb);\n"
            "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
            "    } -> (following, bb, total, bk)")
        .output("a")
        .output("b")
        .output("kept");
    auto model = miltest::writeAndLoad(folder / "Handed.mlmodelc", program);
    const auto x = miltest::randomValues(6, 31, -1, 1), y = miltest::randomValues(6, 32, -1, 1);
    // One iteration gives a = y and b = x + y, two give x + y and x + 2y, and nine give 21x + 34y
    // and 34x + 55y. The even and odd counts leave swapped storage in either position, and the
    // repeated 9 starts again from where the last prediction left it.
    for (int n : {1, 2, 9, 9}) {
        SCOPED_TRACE(fmt::format("{} iterations", n));
        const auto outputs = model.prediction(DictionaryFeatureProvider(
            {{"x", miltest::multiArray({.shape = {2, 3}, .values = x})}, {"y", miltest::multiArray({.shape = {2, 3}, .values = y})}, {"n", controlInts({float(n)})}}));
        const auto expected = miltest::runPython(fmt::format("a, b = inputs['x'].astype(np.float64), inputs['y'].astype(np.float64)\n"
                                                             "for _ in range({}): a, b = b, a + b\n"
                                                             "outputs['a'], outputs['b'] = a, b\n",
                                                             n),
                                                 {{"x", {.shape = {6}, .values = x}}, {"y", {.shape = {6}, .values = y}}});
        EXPECT_LT(miltest::maxDifference(readFloats(*outputs.requiredFeature("a")), expected.at("a").values), 1e-5);
        EXPECT_LT(miltest::maxDifference(readFloats(*outputs.requiredFeature("b")), expected.at("b").values), 1e-5);
        // The variable is handed through every iteration without arithmetic, so it has to come
        // back equal to the input bit for bit.
        EXPECT_EQ(readFloats(*outputs.requiredFeature("kept")), x);
    }
}

// The same with variables small and large: blocks reading large values run node by node the
// first time they meet their shapes and are planned when they meet them again, the values
// the node-by-node run made then handed to the plan; either way every prediction equals
// numpy's, and the first of large variables plans one block fewer (the body it ran once).
TEST_F(MilControl, LoopVariablesSmallAndLargeKeepTheirValuesFromANodeByNodeIterationIntoPlannedOnes) {
    // The two sizes run through the same program and the same checks; only the shape in the type
    // text differs.
    struct Case {
        const char* name;
        std::int64_t rows, columns;
    };
    const std::vector<Case> cases = {{"2 x 3", 2, 3}, {"512 x 512", 512, 512}};
    // Plans built by the first prediction of each size, in the order of the cases; they are
    // compared after the loop.
    std::vector<std::size_t> firstPlans;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string type = fmt::format("tensor<fp32, [{}, {}]>", c.rows, c.columns);
        miltest::ProgramBuilder program;
        // The sum is halved before it is handed on, so each new value is the mean of two earlier
        // ones and stays between -1 and 1 over any number of iterations. That lets both sizes
        // share one tight tolerance.
        program.input(type, "x")
            .input(type, "y")
            .input("tensor<int32, [1]>", "n")
            .op(fmt::format("tensor<int32, []> steps, {0} a, {0} b, {0} kept = while_loop(loop_vars = (int32(0), x, y, x)) "
                            "(tensor<int32, []> ci, {0} ca, {0} cb, {0} ck) {{\n"
                            "        tensor<bool, [1]> go = less(x = ci, y = n);\n"
                            "    }} -> (go) (tensor<int32, []> bi, {0} ba, {0} bb, {0} bk) {{\n"
                            "        {0} total = add(x = ba, y = bb);\n"
                            "        {0} scaled = mul(x = total, y = fp32(0x1p-1));\n"
                            "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
                            "    }} -> (following, bb, scaled, bk)",
                            type))
            .output("a")
            .output("b")
            .output("kept");
        auto model = miltest::writeAndLoad(folder / fmt::format("Handed{}.mlmodelc", c.rows), program);
        const auto count = static_cast<std::size_t>(c.rows * c.columns);
        const auto x = miltest::randomValues(count, 51, -1, 1), y = miltest::randomValues(count, 52, -1, 1);
        const std::vector<std::int64_t> shape = {c.rows, c.columns};
        // The single iteration has to come first, on a freshly loaded model: it is the one whose
        // plans are counted. It evaluates the condition twice but runs the body once, so a block
        // that is planned only when it meets its shapes again never plans the body. The later
        // counts then go from node-by-node iterations into planned ones.
        for (int n : {1, 2, 9, 9}) {
            SCOPED_TRACE(fmt::format("{} iterations", n));
            // The counter runs on over all models in the process, so only the difference across
            // one prediction says anything.
            const std::size_t plansBefore = milPlansBuilt();
            const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray({.shape = shape, .values = x})},
                                                                             {"y", miltest::multiArray({.shape = shape, .values = y})},
                                                                             {"n", controlInts({float(n)})}}));
            if (n == 1) firstPlans.push_back(milPlansBuilt() - plansBefore);
            const auto expected = miltest::runPython(fmt::format("a, b = inputs['x'].astype(np.float64), inputs['y'].astype(np.float64)\n"
                                                                 "for _ in range({}): a, b = b, (a + b) / 2\n"
                                                                 "outputs['a'], outputs['b'] = a, b\n",
                                                                 n),
                                                     {{"x", {.shape = {static_cast<std::int64_t>(count)}, .values = x}},
                                                      {"y", {.shape = {static_cast<std::int64_t>(count)}, .values = y}}});
            EXPECT_LT(miltest::maxDifference(readFloats(*outputs.requiredFeature("a")), expected.at("a").values), 1e-6);
            EXPECT_LT(miltest::maxDifference(readFloats(*outputs.requiredFeature("b")), expected.at("b").values), 1e-6);
            // A body that wrote into the storage of x while going over to the plan would change
            // this output.
            EXPECT_EQ(readFloats(*outputs.requiredFeature("kept")), x);
        }
    }
    // Guards the two lookups below, and fails if a size was skipped.
    ASSERT_EQ(firstPlans.size(), 2u);
    // The difference is what is checked and not the totals, so the test does not depend on how
    // many plans the function and the condition need.
    EXPECT_EQ(firstPlans[1] + 1, firstPlans[0]);
}

// A loop variable that grows every iteration meets a new shape each time: once a block has
// met more than its cache keeps, it runs node by node instead of planning every iteration,
// and gives the same values.
TEST_F(MilControl, ABlockMeetingEverMoreShapesStopsPlanningAndKeepsItsValues) {
    miltest::ProgramBuilder program;
    // The loop starts with one row and each body appends the tanh of the mean of all rows so far.
    // The body therefore meets 40 shapes, of 1 to 40 rows, and the condition 41. As every new row
    // depends on all earlier ones, one wrong row carries on into those after it.
    program.input("tensor<fp32, [1, 3]>", "x")
        .op("tensor<int32, []> steps, tensor<fp32, [?, 3]> rows = while_loop(loop_vars = (int32(0), x)) "
            "(tensor<int32, []> ci, tensor<fp32, [?, 3]> cr) {\n"
            "        tensor<bool, []> go = less(x = ci, y = int32(40));\n"
            "    } -> (go) (tensor<int32, []> bi, tensor<fp32, [?, 3]> br) {\n"
            "        tensor<fp32, [1, 3]> m = reduce_mean(x = br, axes = " + miltest::intsLiteral({0}) + ", keep_dims = bool(true));\n"
            "        tensor<fp32, [1, 3]> t = tanh(x = m);\n"
            "        tensor<fp32, [?, 3]> more = concat(values = (br, t), axis = int32(0), interleave = bool(false));\n"
            "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
            "    } -> (following, more)")
        .output("rows");
    auto model = miltest::writeAndLoad(folder / "Growing.mlmodelc", program);
    const auto x = miltest::randomArray({1, 3}, 31);
    const auto expected = miltest::runPython("r = inputs['x'].astype(np.float64)\n"
                                             "for _ in range(40): r = np.concatenate([r, np.tanh(r.mean(0, keepdims=True))])\n"
                                             "outputs['rows'] = r\n",
                                             {{"x", x}});
    const DictionaryFeatureProvider features({{"x", miltest::multiArray(x)}});
    const std::size_t start = milPlansBuilt();
    const auto first = model.prediction(features);
    // The function's plan, and at most a cache's worth of plans for each block, not one per iteration.
    EXPECT_LE(milPlansBuilt() - start, 1u + 2 * 16);
    const std::size_t afterFirst = milPlansBuilt();
    const auto second = model.prediction(features);
    // The second prediction meets the same shapes again. Those kept are found, and the ones beyond
    // must go on node by node without pushing out a kept plan, or the counter would rise.
    EXPECT_EQ(milPlansBuilt(), afterFirst) << "the blocks plan again";
    // The first prediction mixes planned and node-by-node iterations while filling the cache, the
    // second with the cache full, so the values of both are checked.
    for (const auto* outputs : {&first, &second}) {
        const auto rows = outputs->requiredFeature("rows");
        // The row given at the start and one from each of the 40 iterations.
        EXPECT_EQ(rows->shape(), (MultiArray::Shape{41, 3}));
        EXPECT_LT(miltest::maxDifference(readFloats(*rows), expected.at("rows").values), 1e-6);
    }
}

// A loop growing its variable by concat to 64 MiB (past the shapes its blocks are planned
// for, so node by node) gives numpy's values along the first axis and along the last: the
// variable's storage is grown in place where the elements it holds come first in what it
// grows into, and copied where they do not (rows of several elements along the last axis).
TEST_F(MilControl, ALoopGrowingByConcatEqualsNumpyAlongEitherAxisAndGrowsInPlaceWhereItsElementsComeFirst) {
    // The shape is that of the input, and the type text that of the loop variable, whose growing
    // dimension is a question mark.
    struct Case {
        const char* name;
        std::vector<std::int64_t> shape;
        const char* type;
        int axis;
        bool inPlace;
    };
    // What decides is the order of the elements in memory, row after row. Appending rows, or
    // lengthening a single row, leaves the old elements at the front. With four rows of 4
    // lengthened to 8, the second row moves from element 4 to element 8, so the old storage cannot
    // simply be extended.
    const std::vector<Case> cases = {
        {"rows along the first axis", {1, 16}, "[?, 16]", 0, true},
        {"one row along the last axis", {1, 16}, "[1, ?]", 1, true},
        {"four rows along the last axis", {4, 4}, "[4, ?]", 1, false},
    };
    // Each iteration doubles the variable, so its 16 elements become 16 x 2^20, which is 64 MiB of
    // floats. More iterations would double that each time.
    constexpr int iterations = 20;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string type = fmt::format("tensor<fp32, {}>", test.type);
        miltest::ProgramBuilder program;
        // The body reads br twice, first to compute half and then in the concat. The concat is its
        // last reader, and br is its first operand; both are needed if the storage of br is to be
        // grown into the result.
        program.input(fmt::format("tensor<fp32, [{}, {}]>", test.shape[0], test.shape[1]), "x")
            .op(fmt::format("tensor<int32, []> steps, {0} rows = while_loop(loop_vars = (int32(0), x)) (tensor<int32, []> ci, {0} cr) {{\n"
                            "        tensor<bool, []> go = less(x = ci, y = int32({1}));\n"
                            "    }} -> (go) (tensor<int32, []> bi, {0} br) {{\n"
                            "        {0} half = mul(x = br, y = fp32(0x1p-1));\n"
                            "        {0} shifted = add(x = half, y = fp32(0x1p+0));\n"
                            "        {0} grown = concat(values = (br, shifted), axis = int32({2}), interleave = bool(false));\n"
                            "        tensor<int32, []> following = add(x = bi, y = int32(1));\n"
                            "    }} -> (following, grown)",
                            type, iterations, test.axis))
            .output("rows");
        auto model = miltest::writeAndLoad(folder / fmt::format("Growing{}.mlmodelc", test.axis), program);
        const auto x = miltest::randomArray(test.shape, 41);
        // Halving and adding 1 draws the values towards 2, so they stay bounded over the twenty
        // rounds and one fixed tolerance is enough.
        const auto expected = miltest::runPython(fmt::format("r = inputs['x'].astype(np.float64)\n"
                                                             "for _ in range({}): r = np.concatenate([r, r * 0.5 + 1], axis={})\n"
                                                             "outputs['rows'] = r\n",
                                                             iterations, test.axis),
                                                 {{"x", x}});
        // The counter is shared by all models in the process, so each case takes the difference
        // around its own prediction.
        const std::size_t before = milValuesGrownInPlace();
        const auto rows = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}})).requiredFeature("rows");
        const std::size_t grown = milValuesGrownInPlace() - before;
        // Makes sure the result has the size the case is about: for small values the in-place
        // counts below would say little.
        ASSERT_EQ(rows->count() * sizeof(float), std::size_t{64} << 20);
        EXPECT_EQ(std::vector<std::int64_t>(rows->shape().begin(), rows->shape().end()), expected.at("rows").shape);
        EXPECT_LT(miltest::maxDifference(readFloats(*rows), expected.at("rows").values), 1e-6);
        if (test.inPlace) {
            // The exact number is left open here, while the case that has to copy must show none
            // at all.
            EXPECT_GT(grown, 0u);
        } else {
            EXPECT_EQ(grown, 0u);
        }
    }
}

// A function run node by node (for the cond in it) grows a value of 32 MiB into the concat
// that reads it last when its elements come first there, also where the concat names it
// twice; not one read after the concat, nor one that goes along the second axis of rows of
// several elements. Each gives numpy's values.
TEST_F(MilControl, AConcatGrowsTheValueItReadsLastInPlaceAndNoOtherAndEqualsNumpy) {
    // The ops and the numpy line describe the same computation twice, and both have to end in a
    // value called z. The last field is an exact count, unlike the one in the loop test above.
    struct Case {
        const char* name;
        std::vector<std::string> ops;  // of a, x and y; giving z
        std::string numpy;             // of a and x, giving z
        std::size_t grown;             // values grown in place
    };
    // In the first case both operands are a, so the grown storage holds the first copy and is the
    // source of the second. In the second case a is still needed after the first concat and must
    // be left alone, while b is read for the last time by the second one and grows: one value in
    // all. In the third, each row gets longer and all rows but the first move.
    const std::vector<Case> cases = {
        {"read last, named twice", {"tensor<fp32, [?, 16]> z = concat(values = (a, a), axis = int32(0), interleave = bool(false))"},
         "z = np.concatenate([a, a])", 1},
        {"read after the concat",
         {"tensor<fp32, [?, 16]> b = concat(values = (a, x), axis = int32(0), interleave = bool(false))",
          "tensor<fp32, [?, 16]> z = concat(values = (b, a), axis = int32(0), interleave = bool(false))"},
         "z = np.concatenate([a, x, a])", 1},
        {"along the second axis", {"tensor<fp32, [?, 32]> z = concat(values = (a, x), axis = int32(1), interleave = bool(false))"},
         "z = np.concatenate([a, x], axis=1)", 0},
    };
    // 2^19 rows of 16 floats are 32 MiB. The array is made once and used by all three cases.
    const auto x = miltest::randomArray({std::int64_t{1} << 19, 16}, 42);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        miltest::ProgramBuilder program;
        // The cond only chooses a factor, and its presence makes the function run node by node.
        // The value a is the product of x and that factor, so it belongs to the function and is
        // not the caller's input, which must not be grown.
        program.input("tensor<fp32, [?, 16]>", "x")
            .input("tensor<fp32, [1]>", "p")
            .op("tensor<bool, [1]> positive = greater(x = p, y = fp32(0x0p+0))")
            .op("tensor<fp32, [1]> scale = cond(pred = positive) () {\n"
                "        tensor<fp32, [1]> up = add(x = p, y = fp32(0x1p+0));\n"
                "    } -> (up) () {\n"
                "        tensor<fp32, [1]> down = sub(x = p, y = fp32(0x1p+0));\n"
                "    } -> (down)")
            .op("tensor<fp32, [?, 16]> a = mul(x = x, y = scale)");
        for (const auto& op : test.ops) program.op(op);
        program.output("z");
        // The position of the case in the vector gives each bundle its own folder.
        auto model = miltest::writeAndLoad(folder / fmt::format("Grows{}.mlmodelc", &test - cases.data()), program);
        // As 0.75 is positive, the first branch gives the factor 1.75, which is exact in fp32.
        const miltest::Array p{.shape = {1}, .values = {0.75f}};
        const auto expected = miltest::runPython("x, p = inputs['x'], inputs['p']\n"
                                                 "a = x * (p + 1 if p[0] > 0 else p - 1).astype(np.float32)\n" +
                                                     test.numpy + "\noutputs['z'] = z\n",
                                                 {{"x", x}, {"p", p}});
        const std::size_t before = milValuesGrownInPlace();
        const auto z = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}, {"p", miltest::multiArray(p)}})).requiredFeature("z");
        // Checked for equality, so growing a value that is still needed fails here even if its
        // contents happen to survive.
        EXPECT_EQ(milValuesGrownInPlace() - before, test.grown);
        EXPECT_EQ(std::vector<std::int64_t>(z->shape().begin(), z->shape().end()), expected.at("z").shape);
        // A single fp32 multiplication with the same factor on both sides, followed by copying,
        // leaves no room for rounding differences.
        EXPECT_EQ(miltest::maxDifference(readFloats(*z), expected.at("z").values), 0.0);
    }
}

TEST_F(MilControl, ListOpsWriteScatterReadAndGatherAndAFixedListDoesNotGrow) {
    // The type names the length 3, in contrast to the question mark of the greedy decoder's list,
    // and make_list is told the same by init_length and dynamic_length.
    const std::string list = "list<tensor<fp32, [2]>, 3>";
    miltest::ProgramBuilder program;
    // With at = 1 the write puts row 1 into slot 1, then the scatter puts rows 0 and 1 into slots
    // 2 and 0, which leaves the list as rows 1, 1, 0. The squeeze mask drops the first axis of the
    // slice, so that the value has the shape [2] of a list element. The gather asks for slot 0
    // twice, so a repeated index is covered as well.
    program.input("tensor<fp32, [3, 2]>", "rows")
        .input("tensor<int32, [1]>", "at")
        .op(fmt::format("{} fixed = make_list(init_length = int32(3), dynamic_length = bool(false), elem_shape = (int32(2)), dtype = string(\"fp32\"))", list))
        .op("tensor<fp32, [2]> second = slice_by_index(x = rows, begin = " + miltest::intsLiteral({1, 0}) + ", end = " + miltest::intsLiteral({2, 2}) +
            ", squeeze_mask = " + miltest::boolsLiteral({true, false}) + ")")
        .op(fmt::format("{} one = list_write(ls = fixed, index = at, value = second)", list))
        .op("tensor<fp32, [2, 2]> pair = slice_by_index(x = rows, begin = " + miltest::intsLiteral({0, 0}) + ", end = " + miltest::intsLiteral({2, 2}) + ")")
        .op(fmt::format("{} two = list_scatter(ls = one, indices = {}, value = pair)", list, miltest::intsLiteral({2, 0})))
        .op("tensor<fp32, [2]> read = list_read(ls = two, index = int32(1))")
        .op("tensor<fp32, [4, 2]> all = list_gather(ls = two, indices = " + miltest::intsLiteral({0, 1, 2, 0}) + ")")
        .op("tensor<int32, []> length = list_length(ls = two)")
        .op("tensor<int32, [1]> size = expand_dims(x = length, axes = " + miltest::intsLiteral({0}) + ")")
        .output("read")
        .output("all")
        .output("size");
    auto model = miltest::writeAndLoad(folder / "Lists.mlmodelc", program);
    const auto rows = miltest::randomArray({3, 2}, 3);
    const auto expected = miltest::runPython(
        "r = inputs['rows']\nl = np.zeros((3, 2), np.float32)\nl[1] = r[1]\nl[2], l[0] = r[0], r[1]\n"
        "outputs['read'] = l[1]\noutputs['all'] = l[[0, 1, 2, 0]]\n",
        {{"rows", rows}});
    const auto outputs = model.prediction(DictionaryFeatureProvider({{"rows", miltest::multiArray(rows)}, {"at", controlInts({1})}}));
    EXPECT_EQ(readFloats(*outputs.requiredFeature("read")), expected.at("read").values);
    EXPECT_EQ(readFloats(*outputs.requiredFeature("all")), expected.at("all").values);
    EXPECT_EQ(readFloats(*outputs.requiredFeature("size")), std::vector<float>{3});
    // A list of fixed length refuses a write past its end instead of growing.
    try {
        // The index is an input, so the fault cannot be known at load and comes out of the
        // prediction. Index 3 is the first one past the end, just where a list of dynamic length
        // would grow.
        model.prediction(DictionaryFeatureProvider({{"rows", miltest::multiArray(rows)}, {"at", controlInts({3})}}));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("the index 3 lies outside a list of length 3"), std::string::npos) << error.what();
    }
}

TEST_F(MilControl, BranchesOfDifferentShapesAndABodyChangingAFixedSizeAreRefusedAtLoadWithTheirLine) {
    // The name is also the op's name in the statement: it is used to find the line that the
    // message must give, and as the name of the bundle.
    struct Fault {
        const char* name;
        std::string statement;
        const char* message;
    };
    // The first result is declared with a question mark, which either branch would fit, so it is
    // the branches' disagreement with each other that is refused. In the second, the concat of bx
    // with itself doubles 4 elements to 8, which the declared loop variable cannot take.
    const std::vector<Fault> faults = {
        {"cond",
         "tensor<fp32, [?]> y = cond(pred = p) () {\n"
         "        tensor<fp32, [4]> same = identity(x = x);\n"
         "    } -> (same) () {\n"
         "        tensor<fp32, [2]> half = slice_by_size(x = x, begin = " +
             miltest::intsLiteral({0}) + ", size = " + miltest::intsLiteral({2}) +
             ");\n"
             "    } -> (half)",
         "the branches give tensor<fp32, [4]> and tensor<fp32, [2]> for output 0"},
        {"while_loop",
         "tensor<fp32, [4]> y = while_loop(loop_vars = (x)) (tensor<fp32, [4]> cx) {\n"
         "        tensor<bool, []> go = logical_not(x = p);\n"
         "    } -> (go) (tensor<fp32, [4]> bx) {\n"
         "        tensor<fp32, [8]> twice = concat(values = (bx, bx), axis = int32(0), interleave = bool(false));\n"
         "    } -> (twice)",
         "the body changes the loop variable 0 from tensor<fp32, [4]> to tensor<fp32, [8]>"},
    };
    for (const auto& [name, statement, message] : faults) {
        SCOPED_TRACE(name);
        miltest::ProgramBuilder program;
        program.input("tensor<fp32, [4]>", "x").op("tensor<bool, []> p = const()[name = string(\"p\"), val = bool(true)]").op(statement).output("y");
        // The line is looked up in the builder's own text, so the expected number follows when the
        // statements before it change.
        const std::string text = program.text();
        try {
            miltest::writeAndLoad(folder / fmt::format("{}.mlmodelc", name), program);
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.errorCase(), ModelError::Case::damagedBundle);
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
            // The line expected is the one where the cond or while_loop itself begins, not that of
            // the op inside the block which gives the odd shape. Were the op not found, lineOf
            // would give 0 and this check would fail.
            EXPECT_NE(std::string(error.what()).find(fmt::format("model.mil:{}:", lineOf(text, std::string(name) + "("))), std::string::npos) << error.what();
        }
    }
}

TEST_F(MilControl, ALoopThatNeverEndsFailsAtTheConfiguredLimit) {
    miltest::ProgramBuilder program;
    // The condition is a constant true and reads nothing, so only the limit can end this loop. The
    // program is valid and loads; the fault shows when it runs.
    program.input("tensor<fp32, [2]>", "x")
        .op("tensor<fp32, [2]> y = while_loop(loop_vars = (x)) (tensor<fp32, [2]> cx) {\n"
            "        tensor<bool, []> go = const()[name = string(\"go\"), val = bool(true)];\n"
            "    } -> (go) (tensor<fp32, [2]> bx) {\n"
            "        tensor<fp32, [2]> next = add(x = bx, y = fp32(0x1p+0));\n"
            "    } -> (next)")
        .output("y");
    // The limit is given when the model is loaded and holds for its predictions. A low one keeps
    // the test short.
    auto model = miltest::writeAndLoad(folder / "Forever.mlmodelc", program, miltest::describeProgram(program.program()), {}, {.loopIterationLimit = 50});
    try {
        model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(miltest::randomArray({2}, 1))}}));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("the loop did not end within 50 iterations"), std::string::npos) << error.what();
    }
}


TEST_F(MilControl, RandomOpsAreRefusedWithoutASeedAndDrawFromItWhenConfigured) {
    // Large enough that the tolerances below lie at about five standard errors or more: the mean
    // of the normal draws, for one, has a standard error of 0.5 / sqrt(20000), about 0.0035,
    // against a tolerance of 0.02.
    constexpr int draws = 20000;
    miltest::ProgramBuilder program;
    // The hexadecimal literals give a normal distribution with mean 2 and deviation 0.5, a uniform
    // one from -1 to 2, and a Bernoulli probability of 0.25. One op has a seed of its own, 7, and
    // the others have -1, so both kinds are tried against the configured seed.
    program.input("tensor<fp32, [2, 3]>", "logits")
        .op(fmt::format("tensor<fp32, [{}]> n = random_normal(shape = {}, mean = fp32(0x1p+1), stddev = fp32(0x1p-1), seed = int32(-1))", draws,
                        miltest::intsLiteral({draws})))
        .op(fmt::format("tensor<fp32, [{}]> u = random_uniform(shape = {}, low = fp32(-0x1p+0), high = fp32(0x1p+1), seed = int32(7))", draws,
                        miltest::intsLiteral({draws})))
        .op(fmt::format("tensor<fp32, [{}]> b = random_bernoulli(shape = {}, prob = fp32(0x1p-2), seed = int32(-1))", draws, miltest::intsLiteral({draws})))
        .op(fmt::format("tensor<fp32, [2, {}]> c = random_categorical(x = logits, mode = string(\"logits\"), size = int32({}), seed = int32(-1))", draws, draws))
        .output("n")
        .output("u")
        .output("b")
        .output("c");
    const auto description = miltest::describeProgram(program.program());
    try {
        // Without a configured seed the load itself must fail, before any prediction, and as an
        // unsupported bundle, not a damaged one: the program is well formed.
        miltest::writeAndLoad(folder / "Unseeded.mlmodelc", program, description);
        ADD_FAILURE() << "loaded";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.errorCase(), ModelError::Case::unsupportedBundle);
        EXPECT_NE(std::string(error.what()).find("random draws cannot match the platform the bundle was made for"), std::string::npos) << error.what();
    }
    // The refused bundle has already been written, so the report can still be made from it and has
    // to name the ops that need a seed.
    EXPECT_NE(bundleReport(folder / "Unseeded.mlmodelc")
                  .find("random draws, run only with a configured seed: random_bernoulli (ios18) x1, random_categorical (ios18) x1, random_normal (ios18) x1, "
                        "random_uniform (ios18) x1"),
              std::string::npos);

    // Row 0 gives class 1 every chance, row 1 its three classes equal ones.
    const miltest::Array logits{.shape = {2, 3}, .values = {-1e9f, 0, -1e9f, 0.0f, 0.0f, 0.0f}};
    // Loads the program with the given seed, predicts twice and returns the draws by output name.
    // The name and the seed together make the folder, so calls with the same seed need different
    // names.
    auto drawsOf = [&](const char* name, std::uint64_t seed) {
        auto model = miltest::writeAndLoad(folder / fmt::format("{}{}.mlmodelc", name, seed), program, description, {}, {.randomSeed = seed});
        std::map<std::string, std::vector<float>> values;
        for (int run = 0; run < 2; ++run) {
            const auto outputs = model.prediction(DictionaryFeatureProvider({{"logits", miltest::multiArray(logits)}}));
            for (const char* output : {"n", "u", "b", "c"}) {
                auto drawn = readFloats(*outputs.requiredFeature(output));
                // The first run only fills the map. The comparison has to come before the move
                // below, which overwrites the stored draws and empties drawn.
                if (run == 1) {
                    EXPECT_EQ(drawn, values[output]) << output << ": every prediction draws the same numbers";
                }
                values[output] = std::move(drawn);
            }
        }
        return values;
    };
    // The first two use the same seed but separate bundles and models, so their equality shows
    // that the draws follow from the program and the seed and not from the place or the moment of
    // loading.
    const auto first = drawsOf("Seeded", 1), again = drawsOf("Again", 1), other = drawsOf("Other", 2);
    EXPECT_EQ(first, again);
    EXPECT_NE(first.at("n"), other.at("n"));
    // An op's own seed still mixes with the configured one.
    EXPECT_NE(first.at("u"), other.at("u"));

    // The draws' moments against their distributions, by numpy.
    const auto moments = miltest::runPython(
        "for k in inputs:\n    outputs[k] = np.array([inputs[k].mean(), inputs[k].std(), inputs[k].min(), inputs[k].max()], np.float32)\n",
        {{"n", {.shape = {draws}, .values = first.at("n")}}, {"u", {.shape = {draws}, .values = first.at("u")}}, {"b", {.shape = {draws}, .values = first.at("b")}}});
    EXPECT_NEAR(moments.at("n").values[0], 2.0, 0.02);
    EXPECT_NEAR(moments.at("n").values[1], 0.5, 0.02);
    EXPECT_NEAR(moments.at("u").values[0], 0.5, 0.03);
    // The range is half open: low itself may be drawn, high may not.
    EXPECT_GE(moments.at("u").values[2], -1.0f);
    EXPECT_LT(moments.at("u").values[3], 2.0f);
    EXPECT_NEAR(moments.at("b").values[0], 0.25, 0.015);
    // The mean alone would allow fractions. The extremes show that both outcomes occur and that no
    // value lies outside them.
    EXPECT_EQ(moments.at("b").values[2], 0.0f);
    EXPECT_EQ(moments.at("b").values[3], 1.0f);
    // The output has one row of draws per row of logits, so the first 20000 values belong to the
    // first row and the rest to the second.
    const auto& classes = first.at("c");
    // Stops at the first wrong class, which spares the log up to 20000 further messages.
    for (int k = 0; k < draws; ++k) ASSERT_EQ(classes[static_cast<std::size_t>(k)], 1.0f) << k;
    std::array<int, 3> counts{};
    // The checked access throws for a class of 3 or more instead of counting past the array.
    for (int k = draws; k < 2 * draws; ++k) ++counts.at(static_cast<std::size_t>(classes[static_cast<std::size_t>(k)]));
    // About 6667 draws are expected for each class, give or take 400; the standard deviation of
    // such a count is about 67.
    for (int count : counts) EXPECT_NEAR(count, draws / 3.0, draws * 0.02);
}

}  // namespace
}  // namespace platform::mil
