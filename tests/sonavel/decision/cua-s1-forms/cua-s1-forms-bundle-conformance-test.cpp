// The forms classifier on an ML Program bundle: byte embeddings of the context and of each
// option, averaged over the bytes present, projected through tanh, scored by a dot product
// and turned into probabilities by a softmax over the given options only. The bundle has
// the model's real names, types and shapes and random weights; it loads through
// CuaS1FormsManager and is scored there. numpy encodes the texts and runs the same network.

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "sonavel/decision/cua-s1-forms/cua-s1-forms-manager.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// The program text below spells this width out as 16 in its tensor types, so both have to change
// together.
constexpr int formsWidth = 16;

// Each text's embeddings summed over its non-zero ids and divided by their count.
void formsMeanStatements(miltest::FamilyBundle& bundle, const std::string& ids, const std::string& shape,
                         const std::string& embedded, const std::string& reduced, int axis, const std::string& out) {
    // The out prefix keeps the value names of the two calls apart within one program. Padding has
    // id 0, which still gathers a table row, so the mask _q zeroes that row before the sum. The
    // count's shape is the reduced shape with its last size replaced by 1: "1, 32, 16" becomes "1,
    // 32, 1". An unused option slot has a count of 0; raising it to 1 gives a zero mean where 0 /
    // 0 would give NaN.
    bundle.program.op("tensor<fp32, [" + embedded + "]> " + out + "_e = gather(x = table, indices = " + ids +
                      ", axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<bool, [" + shape + "]> " + out + "_b = not_equal(x = " + ids + ", y = int32(0))")
        .op("tensor<fp32, [" + shape + "]> " + out + "_p = cast(x = " + out + "_b, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [" + shape + ", 1]> " + out + "_q = expand_dims(x = " + out + "_p, axes = tensor<int32, [1]>([-1]))")
        .op("tensor<fp32, [" + embedded + "]> " + out + "_w = mul(x = " + out + "_e, y = " + out + "_q)")
        .op("tensor<fp32, [" + reduced + "]> " + out + "_s = reduce_sum(x = " + out + "_w, axes = tensor<int32, [1]>([" +
            std::to_string(axis) + "]), keep_dims = bool(false))")
        .op("tensor<fp32, [" + reduced.substr(0, reduced.rfind(',')) + ", 1]> " + out + "_n = reduce_sum(x = " + out + "_q, axes = tensor<int32, [1]>([" +
            std::to_string(axis) + "]), keep_dims = bool(false))")
        .op("tensor<fp32, [" + reduced.substr(0, reduced.rfind(',')) + ", 1]> " + out + "_n1 = maximum(x = " + out + "_n, y = fp32(1))")
        .op("tensor<fp32, [" + reduced + "]> " + out + " = real_div(x = " + out + "_s, y = " + out + "_n1)");
}

// Each weight is added to w under a name that formsOracle looks up, so the bundle and the numpy
// network compute with the same numbers. Renaming one here means renaming it there.
void writeFormsBundle(const std::filesystem::path& bundle, miltest::NamedWeights& w) {
    miltest::FamilyBundle forms;
    // The table has 257 rows because a byte value is stored plus one, giving 1 to 256, and 0 is
    // left for padding.
    forms.program.input("tensor<int32, [1, 224]>", "context_ids")
        .input("tensor<int32, [1, 32, 96]>", "option_ids")
        .input("tensor<int32, [1, 32]>", "option_mask")
        .op("tensor<fp32, [257, 16]> table = const()[name = string(\"table\"), val = " + forms.weight(w.add("table", {257, formsWidth}, 1.0f)) + "]");
    formsMeanStatements(forms, "context_ids", "1, 224", "1, 224, 16", "1, 16", 1, "context");
    // The axis is the one that runs over bytes: 2 here, after batch and option, but 1 for the
    // context, which has no option axis.
    formsMeanStatements(forms, "option_ids", "1, 32, 96", "1, 32, 96, 16", "1, 32, 16", 2, "options");
    // The tanh outputs lie within -1 and 1, so a dot product of 16 of them stays within 16 and the
    // scaled score within 64. Subtracting 10000 from absent slots therefore puts them far below
    // any given option, and their softmax share underflows to zero. The last multiplication by the
    // mask makes that zero certain. Only the option projection has a bias.
    forms.program
        .op("tensor<fp32, [1, 16]> c0 = linear(x = context, weight = " + forms.weight(w.add("contextProject", {formsWidth, formsWidth}, 0.8f)) + ")")
        .op("tensor<fp32, [1, 16]> c = tanh(x = c0)")
        .op("tensor<fp32, [1, 32, 16]> o0 = linear(x = options, weight = " + forms.weight(w.add("optionProject", {formsWidth, formsWidth}, 0.8f)) +
            ", bias = " + forms.weight(w.add("optionBias", {formsWidth}, 0.2f)) + ")")
        .op("tensor<fp32, [1, 32, 16]> o = tanh(x = o0)")
        .op("tensor<fp32, [1, 16, 1]> ct = expand_dims(x = c, axes = tensor<int32, [1]>([-1]))")
        .op("tensor<fp32, [1, 32, 1]> dot = matmul(x = o, y = ct, transpose_x = bool(false), transpose_y = bool(false))")
        .op("tensor<fp32, [1, 32]> raw = squeeze(x = dot, axes = tensor<int32, [1]>([-1]))")
        .op("tensor<fp32, [1, 32]> scores = mul(x = raw, y = fp32(4))")
        .op("tensor<fp32, [1, 32]> given = cast(x = option_mask, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, 32]> absent = sub(x = fp32(1), y = given)")
        .op("tensor<fp32, [1, 32]> penalty = mul(x = absent, y = fp32(-10000))")
        .op("tensor<fp32, [1, 32]> logits = add(x = scores, y = penalty)")
        .op("tensor<fp32, [1, 32]> soft = softmax(x = logits, axis = int32(-1))")
        .op("tensor<fp32, [1, 32]> probabilities = mul(x = soft, y = given)")
        .output("logits")
        .output("probabilities");
    forms.write(bundle);
}

// Padding is -1 before the shift by one, so "abc" with a limit of 5 becomes 98, 99, 100, 0, 0. No
// mask is needed here, since only the given options are stacked. Subtracting the largest logit
// before exp leaves the softmax unchanged and avoids overflow. The margin is the gap between the
// two best probabilities.
constexpr const char* formsOracle = R"(
import json
w = inputs
texts = json.loads(bytes(inputs['texts'].astype(np.uint8)).decode())
def ids(text, limit):
    b = list(text.encode())[:limit]
    return np.array(b + [-1] * (limit - len(b))) + 1
def mean(rows):
    e = w['table'][rows] * (rows != 0)[..., None]
    return e.sum(-2) / np.maximum((rows != 0).sum(-1), 1)[..., None]
c = np.tanh(w['contextProject'] @ mean(ids(texts[0], 224)))
options = np.stack([ids(t, 96) for t in texts[1:]])
o = np.tanh(mean(options) @ w['optionProject'].T + w['optionBias'])
logits = 4 * (o @ c)
p = np.exp(logits - logits.max())
p /= p.sum()
outputs['logits'] = logits
outputs['probabilities'] = p
top = np.sort(p)
outputs['margin'] = np.array([top[-1] - top[-2]])
)";

TEST(CuaS1FormsBundleConformance, ScoresEqualNumpysOverTheGivenOptions) {
    // The backend has to be registered before the manager loads the ML Program bundle.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    const auto bundle = folder / std::string(ModelNames::CuaS1Forms::modelFile);
    // This call also fills weights, so it must come before the arrays are copied for numpy.
    writeFormsBundle(bundle, weights);
    const auto manager = CuaS1FormsManager::load(bundle, platform::ComputeUnits::cpuOnly);

    // 82 bytes of text, 200 spaces and "tail" make 286 bytes; the limit of 224 cuts within the
    // spaces.
    const std::string context = "Save the changes before closing? The document has unsaved edits in three sections." + std::string(200, ' ') + "tail";
    // The last option has 21 + 90 = 111 bytes and is cut at 96, which is why index 3 is expected
    // as truncated.
    const std::vector<std::string> options = {"Save", "Don't Save", "Cancel", "Save a copy elsewhere" + std::string(90, '.')};
    const auto result = manager.score(context, options);

    // The JSON is put together without escaping, so the texts must not contain double quotes,
    // backslashes or control characters.
    std::string texts = "[\"" + context + "\"";
    for (const auto& option : options) texts += ", \"" + option + "\"";
    texts += "]";
    auto inputs = weights.arrays;
    // The arrays hold floats, so the text travels as one float per byte and the oracle casts it
    // back to uint8.
    inputs["texts"] = {.shape = {std::int64_t(texts.size())}, .values = std::vector<float>(texts.begin(), texts.end())};
    const auto expected = miltest::runPython(formsOracle, inputs);
    // The index comparison below only means something if the winner is clear: a gap above 1e-3
    // cannot be reversed by differences of 1e-4 per probability.
    ASSERT_GT(expected.at("margin").values[0], 1e-3f) << "two options score alike: choose other seeds";

    // Results cover the 4 given options and not the 32 slots; stopping here on a mismatch keeps
    // the loop from reading past the end.
    ASSERT_EQ(result.logits.size(), options.size());
    for (std::size_t i = 0; i < options.size(); ++i) {
        EXPECT_NEAR(result.logits[i], expected.at("logits").values[i], 1e-4) << i;
        EXPECT_NEAR(result.rawProbabilities[i], expected.at("probabilities").values[i], 1e-4) << i;
    }
    const auto& p = expected.at("probabilities").values;
    EXPECT_EQ(result.selectedIndex, std::max_element(p.begin(), p.end()) - p.begin());
    EXPECT_TRUE(result.contextWasTruncated);
    EXPECT_EQ(result.truncatedOptionIndices, (std::vector<std::int64_t>{3}));
}

}  // namespace
}  // namespace sonavel
