// The ops of synthesis networks against torch: conv_transpose against torch's transposed
// convolutions (the weight in its own layout; padding types other than torch's symmetric
// one as torch's unpadded output cut or extended as the note defines), and the pools against
// torch's avg_pool / max_pool / lp_pool with ceil_mode, or, for the padding torch lacks
// (same, same_lower, uneven, 3-D max), a loop over the windows written from the definitions.

#include <cmath>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/mil/support/mil-passes.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

using Sizes = std::vector<std::int64_t>;

// Joins the values with commas and no brackets, so {3, 2} gives "3, 2" and an empty list gives an
// empty string. The same text goes into the MIL types and into the Python calls, where the
// callers' "[{}]" turns the empty string into an empty list.
std::string synthesisList(const Sizes& values) {
    std::string text;
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + std::to_string(values[k]);
    return text;
}

// The tensor's length comes from the values themselves: {2, 1} becomes tensor<int32, [2]>([2, 1]).
std::string synthesisInts(const Sizes& values) { return fmt::format("tensor<int32, [{}]>([{}])", values.size(), synthesisList(values)); }

// Compares element by element and looks at the number of elements, not at the shape. The size
// check must come first, because the loop indexes both sequences with one counter; when it fails
// it leaves this function, and the calling test goes on.
void expectSynthesisClose(const std::vector<float>& actual, const miltest::Array& expected) {
    ASSERT_EQ(actual.size(), expected.values.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double e = expected.values[i];
        // The tolerance is absolute up to magnitude 1 and relative above it: 1e-5 for an expected
        // 0.2, 5e-4 for an expected 50. The increment sits after the && so that it runs for wrong
        // elements alone; each one is counted, while the first three are printed.
        if (std::fabs(actual[i] - e) > 1e-5 * std::max(1.0, std::fabs(e)) && ++wrong <= 3) ADD_FAILURE() << "element " << i << ": " << actual[i] << " against " << e;
    }
    // Reports the full count of wrong elements, which the three printed ones may not show.
    EXPECT_EQ(wrong, 0u);
}

// One conv_transpose to check. The cases fill it by position, so a new field belongs at the end,
// with a default, or each initializer shifts.
struct TransposeCase {
    Sizes input;  // [N, C_in, *D]
    // Second dimension of the weight. The op's output has outPerGroup * groups channels, which is
    // also the length of the bias: 3 per group in 2 groups gives 6.
    std::int64_t outPerGroup;
    // One entry per spatial dimension in each of the three, in the order of the input's dimensions
    // after N and C_in.
    Sizes kernel, strides, dilations;
    std::int64_t groups;
    // Passed on unchanged to both sides. The script cuts for "same" and "custom" and takes any
    // other value as no padding.
    std::string padType;
    // Begin and end for each dimension in turn: {1, 0, 2, 1} cuts 1 and 0 from the first, 2 and 1
    // from the second.
    Sizes pad{};          // custom
    std::int64_t extra = 0;  // output_shape this much past the formula's size, per dimension
    bool bias = true;

    // The layout is [C_in, C_out / groups, *K], used as it stands by torch and by the program. An
    // input of [1, 4, 9] with 3 outputs per group and kernel {4} gives [4, 3, 4].
    Sizes weightShape() const {
        Sizes shape{input[1], outPerGroup};
        shape.insert(shape.end(), kernel.begin(), kernel.end());
        return shape;
    }
};

// The reference: torch's full (unpadded) transposed conv in double, then per dimension the
// output index o is full index o + begin, zero past the full length, then the bias.
constexpr const char* transposeScript = R"(
import torch.nn.functional as F
def transposed(x, w, b, strides, dilations, groups, pad_type, pad, extra):
    spatial = x.ndim - 2
    f = [F.conv_transpose1d, F.conv_transpose2d][spatial - 1]
    full = f(torch.from_numpy(x).double(), torch.from_numpy(w).double(), None, stride=strides, dilation=dilations, groups=groups).numpy()
    out = full
    for d in range(spatial):
        size, length = x.shape[2 + d], full.shape[2 + d]
        if pad_type == 'same':
            want = size * strides[d]
            begin = max(length - want, 0) // 2
        else:
            begin, end = (pad[2 * d], pad[2 * d + 1]) if pad_type == 'custom' else (0, 0)
            want = length - begin - end
        want += extra
        taken = np.take(out, range(begin, min(begin + want, length)), axis=2 + d)
        shape = list(taken.shape)
        shape[2 + d] = want - taken.shape[2 + d]
        out = np.concatenate([taken, np.zeros(shape)], axis=2 + d)
    if b is not None:
        out = out + b.reshape([1, -1] + [1] * spatial)
    return out
)";

// Works in two passes over the cases: the first collects the arrays and one script for the
// references, the second builds a program per case and compares its prediction. Both must use the
// same index k, since arrays and results are found by names such as x3 and y3.
TEST(MilSynthesis, ConvTransposeAgreesWithTorch) {
    if (!miltest::hasTorch()) GTEST_SKIP() << "python3-torch is not installed";
    registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    // Two cases traced through the script: size 10, kernel 8, stride 4, "same" has a full length
    // of 9 * 4 + 8 = 44 and wants 40, so it begins at 2. Size 6, kernel 2, stride 4 has 22 and
    // wants 24, so it begins at 0 and ends in two zeros, to which the bias is still added.
    const std::vector<TransposeCase> cases{
        {{1, 4, 9}, 3, {4}, {2}, {1}, 1, "valid"},
        {{2, 4, 7}, 3, {5}, {3}, {2}, 2, "custom", {1, 1}},
        {{1, 3, 8}, 2, {3}, {2}, {1}, 1, "custom", {0, 2}, 0, false},
        // The upsampling of a vocoder: kernel twice the stride.
        {{1, 6, 10}, 4, {8}, {4}, {1}, 1, "same"},
        {{1, 2, 6}, 3, {2}, {4}, {1}, 1, "same"},
        {{1, 3, 5}, 2, {3}, {3}, {1}, 1, "valid", {}, 2},
        {{1, 4, 5, 6}, 2, {3, 2}, {2, 1}, {1, 2}, 2, "valid"},
        {{1, 2, 4, 5}, 3, {4, 3}, {2, 2}, {1, 1}, 1, "same"},
        {{2, 3, 4, 3}, 2, {3, 3}, {1, 2}, {2, 1}, 1, "custom", {1, 0, 2, 1}},
        {{1, 6, 11}, 1, {7}, {1}, {1}, 6, "custom", {3, 3}},
        {{1, 4, 20}, 8, {16}, {8}, {1}, 1, "same"},
        // Long enough for its columns to come in two blocks, the second one written from inside.
        {{1, 2, 9000}, 8, {16}, {8}, {1}, 1, "custom", {5, 3}},
        // Large enough to be cut into spans of positions and runs of channels over the pool:
        // runs of a few channels, whose packed weights a thread keeps for its spans; rows
        // that cannot start where the product packs them (5 taps); dilated taps in groups.
        {{1, 32, 200}, 48, {8}, {4}, {1}, 1, "same"},
        {{1, 16, 300}, 64, {5}, {2}, {1}, 1, "custom", {1, 2}},
        {{2, 12, 400}, 10, {7}, {3}, {2}, 2, "custom", {4, 1}},
    };
    // Holds the inputs of the reference and of the model alike, so both compute from the same
    // numbers.
    std::map<std::string, miltest::Array> arrays;
    std::string script = transposeScript;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        // The seeds 3k + 1, 3k + 2 and 3k + 3 give each array its own: 1, 2, 3 for the first case,
        // 4, 5, 6 for the next.
        arrays[fmt::format("x{}", k)] = miltest::randomArray(c.input, static_cast<std::uint32_t>(k * 3 + 1));
        arrays[fmt::format("w{}", k)] = miltest::randomArray(c.weightShape(), static_cast<std::uint32_t>(k * 3 + 2));
        arrays[fmt::format("b{}", k)] = miltest::randomArray({c.outPerGroup * c.groups}, static_cast<std::uint32_t>(k * 3 + 3));
        // Formats the call alone; the function definitions before it are not passed through fmt.
        // An empty pad arrives as [], which the script does not index unless the type is custom.
        script += fmt::format("outputs['y{0}'] = transposed(inputs['x{0}'], inputs['w{0}'], {1}, [{2}], [{3}], {4}, '{5}', [{6}], {7})\n", k,
                              c.bias ? fmt::format("inputs['b{}']", k) : "None", synthesisList(c.strides), synthesisList(c.dilations), c.groups,
                              c.padType, synthesisList(c.pad), c.extra);
    }
    // torch's own padding and output padding agree with the cut: a symmetric pad of 2 and an
    // output one longer than the formula.
    arrays["xp"] = miltest::randomArray({1, 2, 6}, 90);
    // Kernel 5 with stride 3 on 6 columns gives a full length of 5 * 3 + 5 = 20. Cutting 2 from
    // each side leaves 16, and the output padding makes it 17: full columns 2 to 18, so the added
    // column is a computed one and not a zero.
    arrays["wp"] = miltest::randomArray({2, 3, 5}, 91);
    script += "outputs['yp'] = F.conv_transpose1d(torch.from_numpy(inputs['xp']).double(), torch.from_numpy(inputs['wp']).double(), stride=3, "
              "padding=2, output_padding=1).numpy()\n";
    // One Python run computes the references of all cases. The script uses np, torch, inputs and
    // outputs without defining them, so they have to come from runPython.
    const auto expected = miltest::runPython(script, arrays, true);

    // Builds a program with a single conv_transpose, writes and loads it, predicts and compares.
    // The parameters follow the weight directly, so they must begin with a comma, and the name
    // must differ between calls to give each bundle its own path.
    auto check = [&](const std::string& name, const Sizes& input, const Sizes& weight, const std::string& parameters, const miltest::Array& reference,
                     const miltest::Array& x, const miltest::Array& w) {
        miltest::BlobFileWriter blobs;
        // Appends the values to the blob file as it makes the literal, so it has to run before
        // blobs.bytes() is taken for the bundle.
        auto literal = [&](const Sizes& shape, const miltest::Array& array) {
            return miltest::blobLiteral(fmt::format("tensor<fp32, [{}]>", synthesisList(shape)), blobs.addFloats(MilDataType::fp32, array.values));
        };
        miltest::ProgramBuilder program("ios17");
        program.input(fmt::format("tensor<fp32, [{}]>", synthesisList(input)), "x");
        // The declared output type is the reference's shape, so the expected size comes from torch
        // and is not computed again here.
        program.op(fmt::format("tensor<fp32, [{}]> y = conv_transpose(x = x, weight = {}{})", synthesisList(reference.shape), literal(weight, w), parameters))
            .output("y");
        auto model = miltest::writeAndLoad(folder / (name + ".mlmodelc"), program, miltest::describeProgram(program.program()), blobs.bytes());
        // x is the program's one input; the weight and any bias are constants within it.
        const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(x)}}));
        expectSynthesisClose(readFloats(*outputs.requiredFeature("y")), reference);
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(fmt::format("case {}: {} kernel [{}] strides [{}] {} [{}] extra {}", k, c.input.size() - 2, synthesisList(c.kernel),
                                 synthesisList(c.strides), c.padType, synthesisList(c.pad), c.extra));
        const auto& reference = expected.at(fmt::format("y{}", k));
        std::string parameters = fmt::format(", strides = {}, dilations = {}, groups = int32({}), pad_type = string(\"{}\")", synthesisInts(c.strides),
                                             synthesisInts(c.dilations), c.groups, c.padType);
        if (c.padType == "custom") parameters += ", pad = " + synthesisInts(c.pad);
        // Given just for the cases with an extra, and as the whole shape with batch and channels:
        // size 5, kernel 3, stride 3 has 4 * 3 + 3 = 15 columns, and an extra of 2 makes it [1, 2,
        // 17]. The other cases leave the size to the op.
        if (c.extra) parameters += ", output_shape = " + synthesisInts(reference.shape);
        // The bias is written as values in the program's text, while the weight goes through the
        // blob file, so the cases cover both kinds of constant.
        if (c.bias) {
            parameters += fmt::format(", bias = tensor<fp32, [{}]>({})", c.outPerGroup * c.groups,
                                      miltest::floatsLiteral({c.outPerGroup * c.groups}, arrays.at(fmt::format("b{}", k)).values));
        }
        check(fmt::format("Transpose{}", k), c.input, c.weightShape(), parameters, reference, arrays.at(fmt::format("x{}", k)), arrays.at(fmt::format("w{}", k)));
    }
    SCOPED_TRACE("torch's padding");
    // Leaves out dilations, groups and bias, as the torch call for yp does, so the op's defaults
    // are compared with torch's. The 17 is the length torch gives with its output padding of 1.
    check("TransposePadded", {1, 2, 6}, {2, 3, 5},
          ", strides = tensor<int32, [1]>([3]), pad_type = string(\"custom\"), pad = tensor<int32, [2]>([2, 2]), output_shape = tensor<int32, [3]>([1, 3, 17])",
          expected.at("yp"), arrays.at("xp"), arrays.at("wp"));
}

// One pool to check, again filled by position; a case that stops after padType has no explicit
// pad, rounds down, counts padding and is not compared with torch.
struct PoolCase {
    std::string op;  // avg_pool, max_pool, l2_pool
    Sizes input;
    Sizes kernel, strides;
    std::string padType;
    Sizes pad{};
    // ceil rounds the number of windows up; exclude leaves padding out of the divisor and matters
    // to avg_pool alone.
    bool ceil = false, exclude = false;
    // Set it just where torch_pool can follow: it reads the begin pad of each dimension and
    // ignores the end, has 1-D and 2-D functions, and passes neither padding nor ceil to lp_pool.
    bool torch = false;  // torch has the same pool: valid or symmetric padding
};

// "same" puts an odd pad at the end, "same_lower" at the beginning: size 10, kernel 4, stride 3
// needs 3, split 1 and 2 or 2 and 1. With ceil, a last window that would start past the input is
// dropped if there is padding. A window running over the end padding is divided by what lies
// within it: size 10 padded by 1 and 1, kernel 4, stride 3, ceil has its fourth window at 8 to 12,
// cut at 11, so it divides by 3 and not 4.
constexpr const char* poolScript = R"(
import itertools, math
import torch.nn.functional as F
def geometry(size, k, s, pad_type, begin, end, ceil):
    if pad_type in ('same', 'same_lower'):
        out = -(-size // s)
        total = max((out - 1) * s + k - size, 0)
        begin = total // 2 if pad_type == 'same' else (total + 1) // 2
        return out, begin, total - begin
    total = begin + end
    if ceil:
        out = (size + total - k + s - 1) // s + 1
        if total > 0 and (out - 1) * s >= size + total / 2: out -= 1
    else:
        out = (size + total - k) // s + 1
    return out, begin, end
def windows(x, op, kernel, strides, pad_type, pad, ceil, exclude):
    spatial = x.ndim - 2
    geo = [geometry(x.shape[2 + d], kernel[d], strides[d], pad_type, *(pad[2 * d:2 * d + 2] if pad else (0, 0)), ceil) for d in range(spatial)]
    out = np.zeros(x.shape[:2] + tuple(g[0] for g in geo))
    for index in itertools.product(*[range(g[0]) for g in geo]):
        parts, padded = [], 1
        for d, (o, begin, end) in enumerate(geo):
            start = index[d] * strides[d] - begin
            stop = start + kernel[d]
            parts.append(slice(max(start, 0), min(stop, x.shape[2 + d])))
            padded *= max(min(stop, x.shape[2 + d] + end) - start, 0)
        w = x[(slice(None), slice(None)) + tuple(parts)].reshape(x.shape[0], x.shape[1], -1)
        if op == 'max_pool': v = w.max(-1)
        elif op == 'l2_pool': v = np.sqrt((w ** 2).sum(-1))
        else: v = w.sum(-1) / (w.shape[-1] if exclude else padded)
        out[(slice(None), slice(None)) + index] = v
    return out
def torch_pool(x, op, kernel, strides, pad, ceil, exclude):
    t = torch.from_numpy(x).double()
    spatial = x.ndim - 2
    padding = [pad[2 * d] for d in range(spatial)] if pad else 0
    if op == 'avg_pool':
        return [F.avg_pool1d, F.avg_pool2d][spatial - 1](t, kernel, strides, padding, ceil_mode=ceil, count_include_pad=not exclude).numpy()
    if op == 'max_pool':
        return [F.max_pool1d, F.max_pool2d][spatial - 1](t, kernel, strides, padding, ceil_mode=ceil).numpy()
    if spatial == 1: return F.lp_pool1d(t, 2, kernel[0], strides[0]).numpy()
    return F.lp_pool2d(t, 2, kernel, strides).numpy()
)";

// A conv_transpose whose columns come in two blocks, and the leaky_relu and residual add
// after it: a prediction on one, three and four threads, and on four without the graph's
// passes, in a process of each (ml-inspect --run), gives the same bits, and torch's float64
// values to 1e-5.
TEST(MilSynthesis, AConvTransposeAndTheOpsAfterItGiveTheSameBitsOnAnyNumberOfThreads) {
    if (!miltest::hasTorch()) GTEST_SKIP() << "python3-torch is not installed";
    testsupport::TemporaryFolder folder;
    // The shapes depend on each other: 600 columns with stride 4 and kernel 8 give 599 * 4 + 8 =
    // 2404, the length of r, and 256 outputs in each of 2 groups give the 512 channels of r and b.
    const std::map<std::string, miltest::Array> arrays = {{"x", miltest::randomArray({2, 8, 600}, 21)},
                                                         {"r", miltest::randomArray({2, 512, 2404}, 22)},
                                                         {"w", miltest::randomArray({8, 256, 8}, 23, -0.2f, 0.2f)},
                                                         {"b", miltest::randomArray({512}, 24)}};
    miltest::BlobFileWriter blobs;
    const auto literal = [&](const std::string& name) {
        return miltest::blobLiteral(fmt::format("tensor<fp32, [{}]>", synthesisList(arrays.at(name).shape)),
                                    blobs.addFloats(MilDataType::fp32, arrays.at(name).values));
    };
    // The alpha is 0.1 rounded to float32. The reference uses the float64 0.1, a difference far
    // below the tolerance of 1e-5.
    miltest::ProgramBuilder program("ios17");
    program.input("tensor<fp32, [2, 8, 600]>", "x")
        .input("tensor<fp32, [2, 512, 2404]>", "r")
        .op(fmt::format("tensor<fp32, [2, 512, 2404]> t = conv_transpose(x = x, weight = {}, bias = {}, strides = {}, pad_type = string(\"valid\"), "
                        "groups = int32(2))",
                        literal("w"), literal("b"), synthesisInts({4})))
        .op("tensor<fp32, [2, 512, 2404]> l = leaky_relu(x = t, alpha = fp32(0x1.99999ap-4))")
        .op("tensor<fp32, [2, 512, 2404]> y = add(x = l, y = r)")
        .output("y");
    const auto bundle = folder / "Upsample.mlmodelc";
    // The returned model is dropped: what the later runs need is the bundle on disk.
    miltest::writeAndLoad(bundle, program, miltest::describeProgram(program.program()), blobs.bytes());
    const auto inputs = folder / "inputs";
    // np.save does not create directories, so this one must exist before the script runs.
    std::filesystem::create_directories(inputs);
    // The files carry the names of the program's inputs, x and r.
    miltest::runPython(fmt::format("np.save('{0}/x.npy', inputs['x'])\nnp.save('{0}/r.npy', inputs['r'])\n", inputs.string()), arrays);
    // Each pair is a thread count and the passes switched on or off. The comparison below reads
    // the outputs from folders named after them, such as 4off, so a change here needs the same
    // change in its list of runs. A fatal failure ends the test before that script looks for
    // outputs.
    ASSERT_NO_FATAL_FAILURE(miltest::runInspectorWith(bundle, inputs, {{"1", "on"}, {"3", "on"}, {"4", "on"}, {"4", "off"}}, folder.path()));
    // fmt fills {0} and Python fills %s. Comparing bytes is stricter than comparing values, as it
    // tells 0.0 from -0.0. The error against torch is measured on the first run alone; the byte
    // comparison carries it over to the others.
    const auto compared = miltest::runPython(fmt::format(R"(
import torch.nn.functional as F
t = F.conv_transpose1d(torch.from_numpy(inputs['x']).double(), torch.from_numpy(inputs['w']).double(), torch.from_numpy(inputs['b']).double(),
                       stride=4, groups=2).numpy()
want = np.where(t > 0, t, 0.1 * t) + inputs['r']
runs = [np.load('{0}/%s/y.npy' % run) for run in ('1on', '3on', '4on', '4off')]
outputs['same'] = np.array([float(all(run.tobytes() == runs[0].tobytes() for run in runs))], dtype=np.float32)
outputs['worst'] = np.array([float((np.abs(runs[0] - want) / np.maximum(np.abs(want), 1)).max())], dtype=np.float32)
)",
                                                         folder.path().string()),
                                             arrays, true);
    EXPECT_EQ(compared.at("same").values[0], 1.0f);
    // The error is absolute below magnitude 1 and relative above it, as in expectSynthesisClose. A
    // NaN in the first run's output would pass through max() and fail this comparison.
    EXPECT_LT(compared.at("worst").values[0], 1e-5);
}

// The window loop is the reference for each case; where torch has the pool, the loop itself is
// first held against torch. That agreement is what lets it stand as the reference for the paddings
// torch lacks.
TEST(MilSynthesis, PoolsAgreeWithTorchAndTheirWindows) {
    if (!miltest::hasTorch()) GTEST_SKIP() << "python3-torch is not installed";
    registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const std::vector<PoolCase> cases{
        {"avg_pool", {2, 3, 11}, {3}, {2}, "valid", {}, false, false, true},
        {"avg_pool", {1, 2, 10}, {4}, {3}, "custom", {1, 1}, true, false, true},
        {"avg_pool", {1, 2, 9, 8}, {3, 3}, {2, 2}, "custom", {1, 1, 1, 1}, true, true, true},
        {"avg_pool", {1, 2, 7, 6}, {3, 2}, {2, 1}, "custom", {1, 1, 0, 0}, false, false, true},
        {"max_pool", {1, 3, 12}, {3}, {2}, "custom", {1, 1}, true, false, true},
        {"max_pool", {1, 2, 9, 7}, {2, 3}, {2, 2}, "valid", {}, true, false, true},
        {"l2_pool", {1, 2, 10}, {3}, {2}, "valid", {}, false, false, true},
        {"l2_pool", {1, 2, 6, 7}, {2, 3}, {2, 2}, "valid", {}, false, false, true},
        {"avg_pool", {1, 2, 9, 7}, {3, 2}, {2, 2}, "same"},
        {"avg_pool", {1, 2, 9, 7}, {3, 2}, {2, 2}, "same", {}, false, true},
        {"avg_pool", {1, 2, 10}, {4}, {3}, "same_lower"},
        {"max_pool", {1, 2, 8, 7}, {3, 3}, {1, 2}, "custom", {0, 2, 1, 0}},
        {"max_pool", {1, 2, 5, 4, 6}, {2, 3, 2}, {2, 1, 2}, "same"},
        {"avg_pool", {1, 1, 5, 4, 6}, {2, 2, 3}, {1, 2, 2}, "custom", {1, 0, 0, 1, 1, 1}, false, true},
    };
    std::map<std::string, miltest::Array> arrays;
    std::string script = poolScript;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        // Values of both signs matter for max_pool: if padding counted as zeros, it would win over
        // an edge window whose values are all negative.
        arrays[fmt::format("x{}", k)] = miltest::randomArray(c.input, static_cast<std::uint32_t>(k + 1), -2, 2);
        // The leading arguments that windows and torch_pool share; the padding type comes after
        // them for windows alone.
        const std::string common = fmt::format("inputs['x{}'], '{}', [{}], [{}]", k, c.op, synthesisList(c.kernel), synthesisList(c.strides));
        script += fmt::format("outputs['y{}'] = windows({}, '{}', [{}], {}, {})\n", k, common, c.padType, synthesisList(c.pad), c.ceil ? "True" : "False",
                              c.exclude ? "True" : "False");
        if (c.torch) {
            script += fmt::format("outputs['t{}'] = torch_pool({}, [{}], {}, {})\n", k, common, synthesisList(c.pad), c.ceil ? "True" : "False",
                                  c.exclude ? "True" : "False");
        }
    }
    // Holds a y for each case and a t for those marked for torch.
    const auto expected = miltest::runPython(script, arrays, true);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(fmt::format("case {}: {} of [{}] kernel [{}] strides [{}] {} [{}] ceil {} exclude {}", k, c.op, synthesisList(c.input),
                                 synthesisList(c.kernel), synthesisList(c.strides), c.padType, synthesisList(c.pad), c.ceil, c.exclude));
        // The window loop is checked against torch wherever torch has the pool.
        const auto& reference = expected.at(fmt::format("y{}", k));
        if (c.torch) {
            const auto& fromTorch = expected.at(fmt::format("t{}", k));
            // Comparing shapes catches a different count of windows, which the element count alone
            // could miss in 2-D. A mismatch ends the whole test, since this stands in the test's
            // own body.
            ASSERT_EQ(fromTorch.shape, reference.shape);
            expectSynthesisClose(fromTorch.values, reference);
        }
        std::string parameters = fmt::format("x = x, kernel_sizes = {}, strides = {}, pad_type = string(\"{}\")", synthesisInts(c.kernel),
                                             synthesisInts(c.strides), c.padType);
        if (c.padType == "custom") parameters += ", pad = " + synthesisInts(c.pad);
        // Written just when set, so the other cases run on the op's default.
        if (c.ceil) parameters += ", ceil_mode = bool(true)";
        // Written for avg_pool with either value, and left out for the other pools.
        if (c.op == "avg_pool") parameters += fmt::format(", exclude_padding_from_average = bool({})", c.exclude ? "true" : "false");
        miltest::ProgramBuilder program("ios17");
        program.input(fmt::format("tensor<fp32, [{}]>", synthesisList(c.input)), "x");
        // The output type takes its shape from the window loop: size 11, kernel 3, stride 2 gives
        // (11 - 3) / 2 + 1 = 5 windows, so the first case declares [2, 3, 5].
        program.op(fmt::format("tensor<fp32, [{}]> y = {}({})", synthesisList(reference.shape), c.op, parameters)).output("y");
        // A pool has no weights, so no blob bytes are passed. The index in the name keeps the
        // bundles apart in the shared folder.
        auto model = miltest::writeAndLoad(folder / fmt::format("Pool{}.mlmodelc", k), program);
        const auto outputs = model.prediction(DictionaryFeatureProvider({{"x", miltest::multiArray(arrays.at(fmt::format("x{}", k)))}}));
        expectSynthesisClose(readFloats(*outputs.requiredFeature("y")), reference);
    }
}

}  // namespace
}  // namespace platform::mil
