// Attention and the decoder ops: scaled_dot_product_attention against torch's own
// formula (heads, L != S, E != Ev, bool and float masks, a causal mask from band_part, a
// row with every position masked), the decomposed form fused onto the same kernel, and
// cumsum, topk, argsort, gather_nd, the scatters, one_hot and non_zero against numpy.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/mil/support/mil-passes.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

using miltest::CaseInput;
using miltest::OpCase;

// Builds MIL programs as text, pairs each with a torch or numpy expression for the same result,
// and compares the two after a run through the backend. Small string helpers write the op
// statements and the reference expressions; the case tables combine them, and shared runners
// write, load and predict each case in the fixture's temporary folder. Other tests look at the
// graph after the rewrites, to see that attention was fused and that transposes around it went
// away, or stayed where another reader needs them. The last test feeds bad indices and expects the
// prediction to throw.
std::string attentionInts(const std::vector<int>& values) { return miltest::intsLiteral(values); }

// torch's scaled_dot_product_attention as its documentation defines it; mask an
// expression of a torch tensor (bool: true where allowed) or empty.
std::string torchAttention(const std::string& q, const std::string& k, const std::string& v, const std::string& mask = {}, bool boolean = false) {
    // The scale comes from the query's last dimension E, so E = 8 multiplies the scores by about
    // 0.3536. The last two axes of the key are swapped, which leaves batch and head axes alone and
    // lets one expression serve rank 3 and rank 4.
    std::string scores = fmt::format("t({0}) @ t({1}).transpose(-2, -1) * (1.0 / np.sqrt({0}.shape[-1]))", q, k);
    if (!mask.empty()) {
        // A bool mask becomes a float one first: 0 where true, minus infinity where false. A row
        // [true, false] thus adds [0, -inf], and softmax gives the second position a weight of 0.
        // A float mask is added to the scores as it is. Either way broadcasting fits the mask to
        // the scores.
        scores += boolean ? fmt::format(" + (lambda b: torch.full(b.shape, float('-inf')).masked_fill(b, 0.0))({})", mask) : fmt::format(" + ({})", mask);
    }
    // Softmax runs over the key positions S, so each query row's weights sum to 1 before they mix
    // the value rows.
    return fmt::format("(torch.softmax({}, -1) @ t({})).numpy()", scores, v);
}

std::string attentionShapeText(const std::vector<std::int64_t>& shape) {
    std::string text;
    // The separator goes in front of each size but the first, so {2, 3, 5} gives [2, 3, 5] and an
    // empty shape gives [].
    for (auto size : shape) text += (text.empty() ? "" : ", ") + std::to_string(size);
    return "[" + text + "]";
}

// The caller states the output shape, and it must be the query's shape with its last size replaced
// by the value's: q of [2, 3, 5, 8] and v of [2, 3, 7, 6] give [2, 3, 5, 6].
std::string sdpa(const std::string& out, const std::vector<std::int64_t>& shape, const std::string& arguments) {
    return fmt::format("tensor<fp32, {}> {} = scaled_dot_product_attention({})", attentionShapeText(shape), out, arguments);
}

std::vector<OpCase> attentionCases() {
    // Row 0 of the bool mask allows nothing: the framework gives NaN there.
    std::vector<float> allowed(5 * 7);
    // The signs are turned into a bool mask by a greater-than-zero statement in the case. Entries
    // 0 to 6 are row 0, all negative. After that k * 7 % 5 runs through a cycle of five with three
    // allowed: row 1, k = 7 to 13, gives the remainders 4, 1, 3, 0, 2, 4, 1, so positions 1, 3, 4
    // and 6 are allowed. Seven entries always cover a full cycle, so no later row is fully masked.
    for (std::size_t k = 0; k < allowed.size(); ++k) allowed[k] = k < 7 ? -1.0f : (k * 7 % 5 < 3 ? 1.0f : -1.0f);
    // Each entry gives its name, inputs, tested statements and reference expressions, in that
    // order. Where a mask has to be computed, the opset and a list of preparing statements follow;
    // these have no reference of their own. The sizes differ on purpose where they can (L, S, E
    // and Ev), since swapped axes would go unnoticed with equal ones. The 1100-row causal case and
    // the 300-position cache have long masked stretches, where a kernel that skips masked
    // positions must still give the full formula's values.
    std::vector<OpCase> cases = {
        {"heads, L != S and E != Ev, no mask",
         {CaseInput{"q", {2, 3, 5, 8}}, CaseInput{"k", {2, 3, 7, 8}}, CaseInput{"v", {2, 3, 7, 6}}},
         {sdpa("o", {2, 3, 5, 6}, "query = q, key = k, value = v")},
         {torchAttention("q", "k", "v")}},
        {"rank 3 over several row blocks with a float mask broadcast over the batch",
         {CaseInput{"q", {2, 70, 16}}, CaseInput{"k", {2, 45, 16}}, CaseInput{"v", {2, 45, 16}}, CaseInput{"m", {70, 45}}},
         {sdpa("o", {2, 70, 16}, "query = q, key = k, value = v, attn_mask = m")},
         {torchAttention("q", "k", "v", "t(m)")}},
        {"a float mask of one row, broadcast over L",
         {CaseInput{"q", {3, 4, 5, 4}}, CaseInput{"k", {3, 4, 6, 4}}, CaseInput{"v", {3, 4, 6, 2}}, CaseInput{"m", {4, 1, 6}}},
         {sdpa("o", {3, 4, 5, 2}, "query = q, key = k, value = v, attn_mask = m")},
         {torchAttention("q", "k", "v", "t(m)")}},
        {"a bool mask broadcast over batch and heads, its first row all masked",
         {CaseInput{"q", {2, 3, 5, 4}}, CaseInput{"k", {2, 3, 7, 4}}, CaseInput{"v", {2, 3, 7, 3}}, CaseInput{"m", {1, 1, 5, 7}, "fp32", allowed}},
         {sdpa("o", {2, 3, 5, 3}, "query = q, key = k, value = v, attn_mask = b")},
         {torchAttention("q", "k", "v", "t(m > 0)", true)},
         "ios18",
         {"tensor<bool, [1, 1, 5, 7]> b = greater(x = m, y = fp32(0x0p+0))"}},
        {"a causal mask made with band_part",
         {CaseInput{"q", {1, 2, 6, 4}}, CaseInput{"k", {1, 2, 6, 4}}, CaseInput{"v", {1, 2, 6, 5}}},
         {sdpa("o", {1, 2, 6, 5}, "query = q, key = k, value = v, attn_mask = causal")},
         {torchAttention("q", "k", "v", "torch.ones(6, 6).tril().bool()", true)},
         "ios18",
         {"tensor<fp32, [6, 6]> ones = fill(shape = " + attentionInts({6, 6}) + ", value = fp32(0x1p+0))",
          "tensor<fp32, [6, 6]> lower = band_part(x = ones, lower = int32(-1), upper = int32(0))",
          "tensor<bool, [6, 6]> causal = greater(x = lower, y = fp32(0x0p+0))"}},
        {"a causal mask over row blocks that stop at their last allowed position",
         {CaseInput{"q", {1, 1100, 8}}, CaseInput{"k", {1, 1100, 8}}, CaseInput{"v", {1, 1100, 3}}},
         {sdpa("o", {1, 1100, 3}, "query = q, key = k, value = v, attn_mask = causal")},
         {torchAttention("q", "k", "v", "torch.ones(1100, 1100).tril().bool()", true)},
         "ios18",
         {"tensor<fp32, [1100, 1100]> ones = fill(shape = " + attentionInts({1100, 1100}) + ", value = fp32(0x1p+0))",
          "tensor<fp32, [1100, 1100]> lower = band_part(x = ones, lower = int32(-1), upper = int32(0))",
          "tensor<bool, [1100, 1100]> causal = greater(x = lower, y = fp32(0x0p+0))"}},
        {"one step over a cache filled up to position 120 of 300",
         {CaseInput{"q", {1, 2, 1, 16}}, CaseInput{"k", {1, 2, 300, 16}}, CaseInput{"v", {1, 2, 300, 16}}},
         {sdpa("o", {1, 2, 1, 16}, "query = q, key = k, value = v, attn_mask = filled")},
         {torchAttention("q", "k", "v", "torch.arange(300) < 120", true)},
         "ios18",
         {"tensor<int32, [300]> positions = range_1d(end = int32(300), start = int32(0), step = int32(1))",
          "tensor<bool, [300]> filled = less(x = positions, y = int32(120))"}},
    };
    for (auto& test : cases) {
        // The references above are torch expressions, and the tolerance leaves room for sums and
        // exponentials rounded in another order.
        test.torch = true;
        test.tolerance = 1e-5f;
    }
    return cases;
}

// The attention a converter prints for a framework's own: scores, scale, mask, softmax, values.
miltest::ProgramBuilder decomposedAttention(bool scoresAlsoOut) {
    miltest::ProgramBuilder program;
    // The divisor 0x1.6a09e6p+1 is about 2.828427, the float32 square root of E = 8. The mask is
    // the first operand of the add and the scores the second, so the fusion has to find the scores
    // on that side too.
    program.input("tensor<fp32, [2, 4, 9, 8]>", "q")
        .input("tensor<fp32, [2, 4, 11, 8]>", "k")
        .input("tensor<fp32, [2, 4, 11, 6]>", "v")
        .input("tensor<fp32, [1, 1, 9, 11]>", "m")
        .op("tensor<fp32, [2, 4, 9, 11]> s = matmul(x = q, y = k, transpose_x = bool(false), transpose_y = bool(true))")
        .op("tensor<fp32, [2, 4, 9, 11]> scaled = real_div(x = s, y = fp32(0x1.6a09e6p+1))")
        .op("tensor<fp32, [2, 4, 9, 11]> masked = add(x = m, y = scaled)")
        .op("tensor<fp32, [2, 4, 9, 11]> p = softmax(x = masked, axis = int32(-1))")
        .op("tensor<fp32, [2, 4, 9, 6]> o = matmul(x = p, y = v, transpose_x = bool(false), transpose_y = bool(false))")
        .output("o");
    // A second reader of s: the fused kernel yields just the attention result, so fusing here
    // would leave this output without a value.
    if (scoresAlsoOut) program.output("s");
    return program;
}

// The folder is a member, so each test gets its own and bundle names need to be distinct only
// within one test.
class MilAttention : public ::testing::Test {
protected:
    void SetUp() override { registerMilProgramBackend(); }
    testsupport::TemporaryFolder folder;
};

// Covers the op as a program prints it; the decomposed form has its own test below.
TEST_F(MilAttention, ScaledDotProductAttentionEqualsTorch) { miltest::expectCasesMatch(folder.path(), attentionCases()); }

TEST_F(MilAttention, DecomposedAttentionIsFusedOntoTheKernelAndGivesTheSameValues) {
    for (const bool scoresAlsoOut : {false, true}) {
        SCOPED_TRACE(scoresAlsoOut ? "the scores are an output too" : "the scores are used once");
        const auto program = decomposedAttention(scoresAlsoOut);
        // The graph is built here just to be inspected. The prediction further down loads the
        // written bundle separately, so the structure and the values are checked independently.
        const auto graph = MilGraph::build(program.program().functions.at(0), {});
        std::size_t fused = 0;
        // An op is recognised by the address of its descriptor, and each match adds 1 to the
        // count.
        for (const auto& node : graph.body.nodes) fused += node.op == &fusedAttentionOp();
        // The scores are needed elsewhere: the attention stays as printed, but for the scale
        // and the mask, which run as one elementwise node.
        EXPECT_EQ(fused, scoresAlsoOut ? 0u : 1u);
        // Unfused, the five printed statements become four nodes: the score matmul, one
        // elementwise node for the scale and the mask, the softmax and the value matmul. Fused, a
        // single node replaces them all.
        EXPECT_EQ(graph.body.nodes.size(), scoresAlsoOut ? 4u : 1u);

        // The flag is printed as false or true, which keeps the two bundles of this loop apart in
        // the shared folder.
        auto model = miltest::writeAndLoad(folder / fmt::format("Decomposed{}.mlmodelc", scoresAlsoOut), program);
        // Each input has its own seed, so q, k and v are not copies of one another. The mask lies
        // between -3 and 0: it shifts the weights noticeably without shutting any position out.
        const std::map<std::string, miltest::Array> inputs = {{"q", miltest::randomArray({2, 4, 9, 8}, 1)},
                                                               {"k", miltest::randomArray({2, 4, 11, 8}, 2)},
                                                               {"v", miltest::randomArray({2, 4, 11, 6}, 3)},
                                                               {"m", miltest::randomArray({1, 1, 9, 11}, 4, -3, 0)}};
        // The root is cast to float32 to match the constant in the program. Subtracting the row
        // maximum leaves softmax unchanged and keeps exp from overflowing.
        const auto expected = miltest::runPython(
            "q, k, v, m = (inputs[n] for n in 'qkvm')\n"
            "s = q @ k.transpose(0, 1, 3, 2) / np.float32(np.sqrt(8))\n"
            "s = s + m\n"
            "e = np.exp(s - s.max(-1, keepdims=True))\n"
            "outputs['o'] = (e / e.sum(-1, keepdims=True)) @ v\n",
            inputs);
        DictionaryFeatureProvider::Features features;
        for (const auto& [name, array] : inputs) features[name] = miltest::multiArray(array);
        const auto outputs = model.prediction(DictionaryFeatureProvider(features));
        const auto actual = readFloats(*outputs.requiredFeature("o"));
        const auto& reference = expected.at("o").values;
        // A size mismatch has to stop the test here, because the loop indexes both vectors with
        // the same i.
        ASSERT_EQ(actual.size(), reference.size());
        for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], reference[i], 1e-5) << i;
    }
}

// Heads split off [B, L, H, E] rows by a transpose and merged back by another, as
// converters print them: the attention reads and writes the rows where they lie, so
// neither transpose copies. Where the op's arithmetic is unchanged, so are the bits (the
// products are kept above Eigen's size for coefficient-wise products, whose rounding
// follows the alignment of the rows).
std::vector<miltest::RewriteCase> headLayoutCases() {
    // Swapping axes 1 and 2 undoes itself, so the same permutation splits and merges: [2, 5, 3, 8]
    // becomes [2, 3, 5, 8], and a second pass brings it back.
    const std::string split = "perm = tensor<int32, [4]>([0, 2, 1, 3])";
    // The dims are those of the result, after the swap, since MIL declares the type of the value
    // being defined.
    auto heads = [&](const char* name, const char* from, std::vector<int> dims) {
        return fmt::format("tensor<fp32, [{}]> {} = transpose(x = {}, {})", fmt::join(dims, ", "), name, from, split);
    };
    // Each case lists its outputs, a numpy reference and the ops expected to remain once the
    // rewrites are done, in order. The closing true stands on the cases that print the attention
    // op itself; the two decomposed forms go without it. In the second case 0x1.6a09e6p-2 is about
    // 0.353553, or 1 / sqrt(8), so the scale is multiplied where the earlier test divides. In the
    // third the scores are not scaled, hence scale=1, and its key arrives as [B, H, E, S], which
    // is not a plain row layout, so one transpose stays.
    std::vector<miltest::RewriteCase> cases = {
        {"the op with a mask, L != S and E != Ev, merged and reshaped",
         {{"q", {2, 5, 3, 8}}, {"k", {2, 7, 3, 8}}, {"v", {2, 7, 3, 6}}, {"m", {5, 7}}},
         {},
         {heads("qt", "q", {2, 3, 5, 8}), heads("kt", "k", {2, 3, 7, 8}), heads("vt", "v", {2, 3, 7, 6}),
          sdpa("a", {2, 3, 5, 6}, "query = qt, key = kt, value = vt, attn_mask = m"), heads("at", "a", {2, 5, 3, 6}),
          "tensor<fp32, [2, 5, 18]> y = reshape(x = at, shape = tensor<int32, [3]>([2, 5, 18]))"},
         {"y"},
         "outputs['y'] = attend(heads(q), heads(k), heads(v), m).transpose(0, 2, 1, 3).reshape(2, 5, 18)",
         {"scaled_dot_product_attention", "reshape"},
         true},
        {"the decomposed form, fused first",
         {{"q", {1, 9, 4, 8}}, {"k", {1, 9, 4, 8}}, {"v", {1, 9, 4, 8}}},
         {},
         {heads("qt", "q", {1, 4, 9, 8}), heads("kt", "k", {1, 4, 9, 8}), heads("vt", "v", {1, 4, 9, 8}),
          "tensor<fp32, [1, 4, 9, 9]> s = matmul(x = qt, y = kt, transpose_x = bool(false), transpose_y = bool(true))",
          "tensor<fp32, [1, 4, 9, 9]> scaled = mul(x = s, y = fp32(0x1.6a09e6p-2))", "tensor<fp32, [1, 4, 9, 9]> p = softmax(x = scaled, axis = int32(-1))",
          "tensor<fp32, [1, 4, 9, 8]> a = matmul(x = p, y = vt, transpose_x = bool(false), transpose_y = bool(false))", heads("y", "a", {1, 9, 4, 8})},
         {"y"},
         "outputs['y'] = attend(heads(q), heads(k), heads(v)).transpose(0, 2, 1, 3)",
         {"scaled_dot_product_attention"}},
        {"a key given as [E, S] is still moved; the query and value are read in place",
         {{"q", {1, 6, 2, 4}}, {"k", {1, 6, 2, 4}}, {"v", {1, 6, 2, 4}}},
         {},
         {heads("qt", "q", {1, 2, 6, 4}), "tensor<fp32, [1, 2, 4, 6]> kt = transpose(x = k, perm = tensor<int32, [4]>([0, 2, 3, 1]))",
          heads("vt", "v", {1, 2, 6, 4}), "tensor<fp32, [1, 2, 6, 6]> s = matmul(x = qt, y = kt, transpose_x = bool(false), transpose_y = bool(false))",
          "tensor<fp32, [1, 2, 6, 6]> p = softmax(x = s, axis = int32(-1))",
          "tensor<fp32, [1, 2, 6, 4]> y = matmul(x = p, y = vt, transpose_x = bool(false), transpose_y = bool(false))"},
         {"y"},
         "outputs['y'] = attend(heads(q), heads(k), heads(v), scale=1)",
         {"transpose", "scaled_dot_product_attention"}},
        {"heads read elsewhere too keep their transpose; an output read twice is not merged",
         {{"q", {1, 5, 2, 4}}, {"k", {1, 5, 2, 4}}, {"v", {1, 5, 2, 4}}},
         {},
         {heads("qt", "q", {1, 2, 5, 4}), heads("kt", "k", {1, 2, 5, 4}), heads("vt", "v", {1, 2, 5, 4}),
          sdpa("a", {1, 2, 5, 4}, "query = qt, key = kt, value = vt"), heads("y", "a", {1, 5, 2, 4}), "tensor<fp32, [1, 2, 5, 4]> z = relu(x = a)"},
         {"y", "kt", "z"},
         "a = attend(heads(q), heads(k), heads(v))\noutputs.update(y=a.transpose(0, 2, 1, 3), kt=heads(k), z=np.maximum(a, 0))",
         {"transpose", "scaled_dot_product_attention", "transpose", "relu"},
         true},
        {"heads read only by a value nothing reads go with it",
         {{"q", {1, 5, 2, 4}}, {"k", {1, 5, 2, 4}}, {"v", {1, 5, 2, 4}}},
         {},
         {heads("qt", "q", {1, 2, 5, 4}), heads("kt", "k", {1, 2, 5, 4}), heads("vt", "v", {1, 2, 5, 4}),
          "tensor<fp32, [1, 2, 5, 4]> keys = identity(x = kt)", "tensor<fp32, [1, 2, 5, 4]> unread = relu(x = keys)",
          sdpa("a", {1, 2, 5, 4}, "query = qt, key = kt, value = vt"), heads("y", "a", {1, 5, 2, 4})},
         {"y"},
         "outputs['y'] = attend(heads(q), heads(k), heads(v)).transpose(0, 2, 1, 3)",
         {"scaled_dot_product_attention"},
         true},
        {"rank 3: [L, H, E] rows",
         {{"q", {10, 3, 8}}, {"k", {12, 3, 8}}, {"v", {12, 3, 5}}},
         {},
         {"tensor<fp32, [3, 10, 8]> qt = transpose(x = q, perm = tensor<int32, [3]>([1, 0, 2]))",
          "tensor<fp32, [3, 12, 8]> kt = transpose(x = k, perm = tensor<int32, [3]>([1, 0, 2]))",
          "tensor<fp32, [3, 12, 5]> vt = transpose(x = v, perm = tensor<int32, [3]>([1, 0, 2]))",
          sdpa("a", {3, 10, 5}, "query = qt, key = kt, value = vt"), "tensor<fp32, [10, 3, 5]> y = transpose(x = a, perm = tensor<int32, [3]>([1, 0, 2]))"},
         {"y"},
         "outputs['y'] = attend(heads(q), heads(k), heads(v)).transpose(1, 0, 2)",
         {"scaled_dot_product_attention"},
         true},
    };
    return cases;
}

// Counting axes from the end makes heads fit both ranks: [1, 6, 2, 4] becomes [1, 2, 6, 4] and
// [10, 3, 8] becomes [3, 10, 8]. The work is done in float64. With no scale given, attend uses 1 /
// sqrt(E); m defaults to 0, which adds nothing.
constexpr const char* headLayoutHelpers = R"(
heads = lambda x: np.swapaxes(x, -3, -2).astype(np.float64)
def attend(q, k, v, m=0, scale=None):
    s = q @ np.swapaxes(k, -1, -2) * (1 / np.sqrt(q.shape[-1]) if scale is None else scale) + m
    e = np.exp(s - s.max(-1, keepdims=True))
    return (e / e.sum(-1, keepdims=True)) @ v
)";

// The helpers are passed along because the references of the cases call heads and attend by name.
// A case fails if a transpose remains that should have gone, as well as if a value is off.
TEST_F(MilAttention, HeadsAreReadAndWrittenWhereTheRowsLie) { miltest::expectRewriteCases(folder.path(), headLayoutCases(), headLayoutHelpers); }

TEST_F(MilAttention, LongSequencesAttendRowBlockByRowBlock) {
    // 1,500 frames of one head: the rows go in blocks, so the kernel never holds the
    // 1,500 x 1,500 scores; the values still agree with numpy's full matrix.
    miltest::ProgramBuilder program;
    // Rank 3 without a head axis, and a value width of 8 against a query width of 16, so the
    // output is [1, 1500, 8].
    program.input("tensor<fp32, [1, 1500, 16]>", "q")
        .input("tensor<fp32, [1, 1500, 16]>", "k")
        .input("tensor<fp32, [1, 1500, 8]>", "v")
        .op(sdpa("o", {1, 1500, 8}, "query = q, key = k, value = v"))
        .output("o");
    auto model = miltest::writeAndLoad(folder / "Long.mlmodelc", program);
    const std::map<std::string, miltest::Array> inputs = {
        {"q", miltest::randomArray({1, 1500, 16}, 5)}, {"k", miltest::randomArray({1, 1500, 16}, 6)}, {"v", miltest::randomArray({1, 1500, 8}, 7)}};
    // numpy holds the whole score matrix, 2,250,000 float64 numbers or 18 MB, as the plain form to
    // compare with. The divisor sqrt(16) is 4.
    const auto expected = miltest::runPython(
        "q, k, v = (inputs[n].astype(np.float64) for n in 'qkv')\n"
        "s = q @ k.transpose(0, 2, 1) / np.sqrt(16)\n"
        "e = np.exp(s - s.max(-1, keepdims=True))\n"
        "outputs['o'] = (e / e.sum(-1, keepdims=True)) @ v\n",
        inputs);
    DictionaryFeatureProvider::Features features;
    for (const auto& [name, array] : inputs) features[name] = miltest::multiArray(array);
    const auto actual = readFloats(*model.prediction(DictionaryFeatureProvider(features)).requiredFeature("o"));
    const auto& reference = expected.at("o").values;
    ASSERT_EQ(actual.size(), reference.size());
    // ASSERT stops at the first of the 12,000 values that differs, where EXPECT would print a line
    // for each one.
    for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], reference[i], 1e-5) << i;
}

// A ufunc's "at" over a copy of d, as an expression: every repeated index applied in turn.
std::string numpyAt(const std::string& ufunc, const std::string& data, const std::string& where, const std::string& updates) {
    // Plain indexed assignment such as d[w] += u would count a repeated index once. With w = [1,
    // 3, 1, 1], add.at puts updates 0, 2 and 3 all into row 1. The method returns nothing, so the
    // tuple's second element hands back d, and the copy keeps the shared input intact for the
    // other references.
    return fmt::format("(lambda d: (np.{}.at(d, {}, {}), d)[1])({}.copy())", ufunc, where, updates, data);
}

// The same for assignment, in order: with repeated indices the last one wins.
std::string numpyAssignInOrder(const std::string& data, const std::string& targets, const std::string& values) {
    // A list comprehension runs the assignments one by one, which makes the order certain. With
    // targets [1, 3, 1, 1], row 1 ends with update 3 and row 3 with update 1.
    return fmt::format("(lambda d: ([d.__setitem__(w, u) for w, u in zip({}, {})], d)[1])({}.copy())", targets, values, data);
}

std::vector<OpCase> decoderCases() {
    // No values are listed, so these inputs are left to the case runner to fill. Three different
    // sizes in b make a mistaken axis show up in the shape or the values.
    const CaseInput a{"a", {4, 6}}, b{"b", {3, 4, 5}};
    // Small integers: many ties.
    const CaseInput ties{"i", {4, 10}, "int32", {}, -3, 3};
    // Row 0 is [1, 2, 2, 0, 1, 2, 0, 0]. Its five smallest in ascending order sit at 3, 6, 7, 0
    // and 4, the equal ones by rising index; in descending order the first 2 is at index 1.
    const CaseInput tiedFloats{"f", {3, 8}, "fp32", {1, 2, 2, 0, 1, 2, 0, 0, 3, 3, 3, 3, 1, 1, 1, 1, -1, 5, -1, 5, 0, 0, 0, 0}};
    const std::vector<float> rows = {1, 3, 1, 1};  // repeated indices
    // Each pair is the op's mode and the numpy ufunc that does the same. The update mode is not
    // among them, as it assigns and needs the ordered reference instead.
    const std::string modes[][2] = {{"add", "add"}, {"sub", "subtract"}, {"mul", "multiply"}, {"div", "divide"}, {"max", "maximum"}, {"min", "minimum"}};

    // A statement with two results takes two references, in the same order. For cumsum of [1, 2,
    // 3], exclusive gives [0, 1, 3], reverse gives [6, 5, 3] and both give [5, 3, 0]. Descending
    // references sort the negated values with a stable sort, because flipping an ascending order
    // would put the higher index first among equals. In the last case the ? sizes depend on the
    // data: non_zero has one row for each positive entry of a, as relu leaves zeros elsewhere, and
    // the one_hot size is the 6 held in z.
    std::vector<OpCase> cases = {
        {"cumsum",
         {a, b, CaseInput{"n", {5, 3}, "int32"}},
         {"tensor<fp32, [4, 6]> c1 = cumsum(x = a, axis = int32(0), exclusive = bool(false), reverse = bool(false))",
          "tensor<fp32, [3, 4, 5]> c2 = cumsum(x = b, axis = int32(-1), exclusive = bool(false), reverse = bool(false))",
          "tensor<fp32, [3, 4, 5]> c3 = cumsum(x = b, axis = int32(1), exclusive = bool(true), reverse = bool(false))",
          "tensor<fp32, [3, 4, 5]> c4 = cumsum(x = b, axis = int32(1), exclusive = bool(false), reverse = bool(true))",
          "tensor<fp32, [3, 4, 5]> c5 = cumsum(x = b, axis = int32(1), exclusive = bool(true), reverse = bool(true))",
          "tensor<int32, [5, 3]> c6 = cumsum(x = n, axis = int32(0), exclusive = bool(false), reverse = bool(false))"},
         {"np.cumsum(a, 0)", "np.cumsum(b, -1)", "np.concatenate([np.zeros_like(b[:, :1]), np.cumsum(b, 1)[:, :-1]], 1)",
          "np.flip(np.cumsum(np.flip(b, 1), 1), 1)",
          "np.flip(np.concatenate([np.zeros_like(b[:, :1]), np.cumsum(np.flip(b, 1), 1)[:, :-1]], 1), 1)", "np.cumsum(n, 0)"}},
        {"topk with ties: the lower index first",
         {ties, tiedFloats, b},
         {"tensor<int32, [4, 3]> tv, tensor<int32, [4, 3]> ti = topk(x = i, k = int32(3), axis = int32(-1), ascending = bool(false))",
          "tensor<fp32, [3, 5]> fv, tensor<int32, [3, 5]> fi = topk(x = f, k = int32(5), axis = int32(1), ascending = bool(true), sort = bool(true), "
          "return_indices = bool(true))",
          "tensor<fp32, [3, 2, 5]> bv, tensor<int32, [3, 2, 5]> bi = topk(x = b, k = int32(2), axis = int32(1), ascending = bool(false))"},
         {"np.take_along_axis(i, np.argsort(-i, -1, kind='stable')[:, :3], -1)", "np.argsort(-i, -1, kind='stable')[:, :3]",
          "np.take_along_axis(f, np.argsort(f, 1, kind='stable')[:, :5], 1)", "np.argsort(f, 1, kind='stable')[:, :5]",
          "np.take_along_axis(b, np.argsort(-b, 1, kind='stable')[:, :2], 1)", "np.argsort(-b, 1, kind='stable')[:, :2]"},
         "ios16"},
        {"topk of ios17: k -1 takes the whole axis, values alone",
         {tiedFloats},
         {"tensor<fp32, [3, 8]> all = topk(x = f, k = int32(-1), axis = int32(-1), ascending = bool(false), sort = bool(true), return_indices = bool(false), "
          "output_indices_dtype = string(\"int32\"))",
          "tensor<fp32, [3, 1]> v, tensor<uint16, [3, 1]> u = topk(x = f, k = int32(1), axis = int32(-1), ascending = bool(false), sort = bool(true), "
          "return_indices = bool(true), output_indices_dtype = string(\"uint16\"))"},
         {"-np.sort(-f, -1)", "f.max(-1, keepdims=True)", "np.argmax(f, -1)[:, None]"},
         "ios17"},
        {"argsort, stable both ways",
         {ties, b},
         {"tensor<int32, [4, 10]> s1 = argsort(x = i, axis = int32(-1), ascending = bool(false))",
          "tensor<int32, [4, 10]> s2 = argsort(x = i, axis = int32(1), ascending = bool(true))",
          "tensor<int32, [3, 4, 5]> s3 = argsort(x = b, axis = int32(0), ascending = bool(false))"},
         {"np.argsort(-i, -1, kind='stable')", "np.argsort(i, 1, kind='stable')", "np.argsort(-b, 0, kind='stable')"}},
        {"gather_nd",
         {b, CaseInput{"p", {2, 2}, "int32", {2, 3, 0, 1}}, CaseInput{"q", {4, 3}, "int32", {0, 0, 0, 2, 3, 4, 1, 2, 3, 2, 3, 4}},
          CaseInput{"r", {3, 2, 1}, "int32", {1, 3, 0, 0, 2, 1}}},
         {"tensor<fp32, [2, 5]> g1 = gather_nd(x = b, indices = p)", "tensor<fp32, [4]> g2 = gather_nd(x = b, indices = q)",
          "tensor<fp32, [3, 2, 5]> g3 = gather_nd(x = b, indices = r, batch_dims = int32(1))"},
         {"b[p[:, 0], p[:, 1]]", "b[tuple(q.T)]", "np.stack([b[n][r[n, :, 0]] for n in range(3)])"}},
        {"one_hot",
         {CaseInput{"h", {2, 3}, "int32", {0, 4, 2, 2, 1, 3}}},
         {"tensor<fp32, [2, 3, 5]> o1 = one_hot(indices = h, one_hot_vector_size = int32(5), axis = int32(-1), on_value = fp32(0x1p+0), "
          "off_value = fp32(0x0p+0))",
          "tensor<fp32, [5, 2, 3]> o2 = one_hot(indices = h, one_hot_vector_size = int32(5), axis = int32(0), on_value = fp32(0x1p+1), "
          "off_value = fp32(-0x1p+0))",
          "tensor<int32, [2, 6, 3]> o3 = one_hot(indices = h, one_hot_vector_size = int32(6), axis = int32(1), on_value = int32(7), off_value = int32(0))"},
         {"np.eye(5)[h]", "np.moveaxis(np.where(np.eye(5)[h] > 0, 2, -1), -1, 0)", "np.moveaxis(np.eye(6)[h] * 7, -1, 1)"}},
        {"non_zero of a computed x, and one_hot of a computed size",
         {a, CaseInput{"h", {2, 3}, "int32", {0, 4, 2, 2, 1, 3}}, CaseInput{"z", {1}, "int32", {6}}},
         {"tensor<int32, [?, 2]> nz = non_zero(x = positive)",
          "tensor<fp32, [2, 3, ?]> oh = one_hot(indices = h, one_hot_vector_size = size, axis = int32(-1), on_value = fp32(0x1p+0), "
          "off_value = fp32(0x0p+0))"},
         {"np.argwhere(a > 0)", "np.eye(6)[h]"},
         "ios18",
         {"tensor<fp32, [4, 6]> positive = relu(x = a)", "tensor<int32, []> size = reduce_max(x = z, keep_dims = bool(false))"}},
    };

    // Every scatter mode, with repeated indices, on each form.
    OpCase scatter{"scatter, scatter_along_axis and scatter_nd, every mode with repeated indices",
                   {CaseInput{"d", {5, 3}, "fp32", {}, 1, 3}, CaseInput{"e", {3, 5}, "fp32", {}, 1, 3}, CaseInput{"w", {4}, "int32", rows},
                    CaseInput{"u", {4, 3}, "fp32", {}, 1, 3}, CaseInput{"ue", {3, 4}, "fp32", {}, 1, 3},
                    CaseInput{"j", {2, 3}, "int32", {4, 4, 0, 4, 1, 4}}, CaseInput{"uj", {2, 3}, "fp32", {}, 1, 3},
                    CaseInput{"t", {3, 2}, "int32", {1, 2, 4, 0, 1, 2}}, CaseInput{"ut", {3}, "fp32", {}, 1, 3},
                    CaseInput{"n", {5, 3}, "int32", {}, -5, 5}, CaseInput{"un", {4, 3}, "int32", {}, -5, 5}}};
    // Each round adds four statements and four references in matching order, since references are
    // paired with results by position. The mode becomes part of the value names, so the 24 results
    // of the loop stay distinct. The float data and updates are drawn between 1 and 3, which keeps
    // div clear of zero.
    for (const auto& [mode, ufunc] : modes) {
        const std::string m = fmt::format("mode = string(\"{}\")", mode);
        scatter.statements.push_back(fmt::format("tensor<fp32, [5, 3]> s0_{0} = scatter(data = d, indices = w, updates = u, axis = int32(0), {1})", mode, m));
        // On axis 1 the indices pick columns: column 1 of e receives columns 0, 2 and 3 of ue, and
        // column 3 receives column 1.
        scatter.statements.push_back(fmt::format("tensor<fp32, [3, 5]> s1_{0} = scatter(data = e, indices = w, updates = ue, axis = int32(1), {1})", mode, m));
        scatter.statements.push_back(
            fmt::format("tensor<fp32, [3, 5]> sa_{0} = scatter_along_axis(data = e, indices = j, updates = uj, axis = int32(1), {1})", mode, m));
        // Each row of t is a full position in d. The position (1, 2) appears twice and (4, 0)
        // once, so this form meets a repeated index too.
        scatter.statements.push_back(fmt::format("tensor<fp32, [5, 3]> sn_{0} = scatter_nd(data = d, indices = t, updates = ut, {1})", mode, m));
        scatter.references.push_back(numpyAt(ufunc, "d", "w", "u"));
        scatter.references.push_back(numpyAt(ufunc, "e", "(slice(None), w)", "ue"));
        // The row numbers [[0, 0, 0], [1, 1, 1]] are paired with j, so each update stays in its
        // own row. The indices have two rows and e has three: its last row must come through
        // unchanged.
        scatter.references.push_back(numpyAt(ufunc, "e", "(np.indices(j.shape)[0], j)", "uj"));
        // Transposing t gives one index array per axis, ([1, 4, 1], [2, 0, 2]), the form numpy
        // takes for picking single elements.
        scatter.references.push_back(numpyAt(ufunc, "d", "tuple(t.T)", "ut"));
    }
    // In update mode the result depends on the order of the updates, so these three have
    // references that assign one at a time.
    scatter.statements.push_back("tensor<fp32, [5, 3]> s0_update = scatter(data = d, indices = w, updates = u, axis = int32(0), mode = string(\"update\"))");
    scatter.statements.push_back(
        "tensor<fp32, [3, 5]> sa_update = scatter_along_axis(data = e, indices = j, updates = uj, axis = int32(1), mode = string(\"update\"))");
    scatter.statements.push_back("tensor<fp32, [5, 3]> sn_update = scatter_nd(data = d, indices = t, updates = ut, mode = string(\"update\"))");
    // One integer scatter, since the loop above uses float data throughout.
    scatter.statements.push_back("tensor<int32, [5, 3]> si_add = scatter(data = n, indices = w, updates = un, axis = int32(0), mode = string(\"add\"))");
    scatter.references.push_back(numpyAssignInOrder("d", "w", "u"));
    // The pairs are listed row by row, matching the flattened updates. Row 0 of j is [4, 4, 0], so
    // e[0, 4] ends with the second update; row 1 is [4, 1, 4], so e[1, 4] ends with the sixth.
    scatter.references.push_back(numpyAssignInOrder("e", "[(r, j[r, c]) for r in range(2) for c in range(3)]", "uj.reshape(-1)"));
    scatter.references.push_back(numpyAssignInOrder("d", "[tuple(x) for x in t]", "ut"));
    scatter.references.push_back(numpyAt("add", "n", "w", "un"));
    // Repeated products and quotients may round differently from numpy's in the last bits; the
    // values are small enough for this narrow margin.
    scatter.tolerance = 1e-6f;
    // The case is moved as the last step, after its statements and references are complete;
    // scatter must not be read afterwards.
    cases.push_back(std::move(scatter));
    return cases;
}

// Results that are indices matter as much as the values here: with so many ties, the order among
// equals is part of what is compared.
TEST_F(MilAttention, DecoderOpsEqualNumpy) { miltest::expectCasesMatch(folder.path(), decoderCases()); }

// The indices are an input, so they are not known when the model loads, and the check has to
// happen during the prediction.
TEST_F(MilAttention, AScatterOrGatherNdIndexOutsideItsAxisFailsThePrediction) {
    struct OutOfRange {
        const char* statement;
        std::vector<float> indices;
        const char* message;
    };
    // Four numbers fill the [2, 2] index input, two positions of a row and a column. In the first
    // case row 5 is one past the last of five. In the second, column -1 must be refused and not
    // counted from the end as numpy would. In the third, (4, 2) is the last valid position and (1,
    // 3) has the column one past the end.
    for (const auto& [statement, indices, message] : std::vector<OutOfRange>{
             {"tensor<fp32, [5, 3]> y = scatter_nd(data = d, indices = i, updates = u, mode = string(\"add\"))", {0, 1, 5, 0}, "the index 5 lies outside"},
             {"tensor<fp32, [5, 3]> y = scatter_nd(data = d, indices = i, updates = u, mode = string(\"add\"))", {0, -1, 1, 1}, "the index -1 lies outside"},
             {"tensor<fp32, [2]> y = gather_nd(x = d, indices = i)", {4, 2, 1, 3}, "the index 3 lies outside an axis of size 3"}}) {
        SCOPED_TRACE(statement);
        miltest::ProgramBuilder program;
        // The updates are declared as an input for gather_nd as well, although it does not read
        // them, so one set of features serves the three cases.
        program.input("tensor<fp32, [5, 3]>", "d").input("tensor<int32, [2, 2]>", "i").input("tensor<fp32, [2]>", "u").op(statement).output("y");
        // The second index, 1, -1 or 2, tells the bundles apart. A further case needs a different
        // number there, or it would write into a folder already in use.
        auto model = miltest::writeAndLoad(folder / fmt::format("Outside{}.mlmodelc", indices[1]), program);
        const auto data = miltest::randomArray({5, 3}, 1);
        try {
            model.prediction(DictionaryFeatureProvider({{"d", miltest::multiArray(data)},
                                                        {"i", miltest::multiArray({.shape = {2, 2}, .values = indices, .dtype = "int32"}, MultiArrayDataType::int32)},
                                                        {"u", miltest::multiArray(miltest::randomArray({2}, 2))}}));
            // Reached when the prediction returns normally. The failure is recorded and the loop
            // goes on to the next case.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            // A part of the message is matched, so the text around it may change, but the
            // offending index must be named.
            EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace platform::mil
