// The products against independent references: conv over one to three spatial dimensions
// against torch's convolutions fed the padding the pad types call for (computed in the
// script from their definitions), linear, matmul and einsum against numpy. Every case runs
// end to end as a bundle through Model, weights read from a weight file.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/gemm.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

using Shape = std::vector<std::int64_t>;

std::string productShapeText(const Shape& shape) {
    std::string text = "[";
    for (std::size_t d = 0; d < shape.size(); ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
    return text + "]";
}

std::string productList(const std::vector<std::int64_t>& values) {
    std::string text;
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + std::to_string(values[k]);
    return text;
}

// Elements of actual against expected, to a relative tolerance (absolute below 1). A sum
// of many terms may round further, up to a few float steps of the sum of its terms'
// magnitudes (the same product on the operands' absolute values).
void expectClose(const std::vector<float>& actual, const miltest::Array& expected, const miltest::Array& magnitude, double tolerance) {
    ASSERT_EQ(actual.size(), expected.values.size());
    ASSERT_EQ(magnitude.values.size(), expected.values.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double e = expected.values[i];
        const double allowed = std::max(tolerance * std::max(1.0, std::fabs(e)), tolerance / 10 * magnitude.values[i]);
        if (std::fabs(actual[i] - e) > allowed && ++wrong <= 5) {
            ADD_FAILURE() << "element " << i << ": " << actual[i] << " against " << e;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

struct ConvCase {
    Shape input;  // [N, C_in, *D]
    std::int64_t outChannels;
    Shape kernel, strides, dilations;
    std::int64_t groups;
    std::string padType;
    Shape pad{};  // custom: begin, end per dimension
    bool bias = true;
    bool computedWeight = false;  // the weight is an input of the function
    bool relu = false;            // a relu after the conv, which the conv runs as its tail

    std::string describe() const {
        return fmt::format("x {} out {} kernel {} strides {} dilations {} groups {} {} {}", productShapeText(input), outChannels,
                           productShapeText(kernel), productShapeText(strides), productShapeText(dilations), groups, padType,
                           productShapeText(pad));
    }
    Shape weightShape() const {
        Shape shape{outChannels, input[1] / groups};
        shape.insert(shape.end(), kernel.begin(), kernel.end());
        return shape;
    }
};

// A walk over kernel sizes 1 to 31, strides 1 to 3, dilations 1 to 4, one group, two and
// depthwise, and every pad type, with input lengths whose parity varies so that the
// padding "same" needs comes out odd and even.
std::vector<ConvCase> convCases() {
    std::vector<ConvCase> cases;
    const std::vector<std::string> padTypes{"valid", "same", "same_lower", "custom"};
    const std::int64_t kernels1[] = {1, 2, 3, 4, 5, 8, 31};
    const std::int64_t kernels2[] = {1, 2, 3, 5};
    int walk = 0;
    for (const auto& padType : padTypes) {
        for (int grouping = 0; grouping < 3; ++grouping) {
            for (std::int64_t stride = 1; stride <= 3; ++stride, ++walk) {
                // 1-D
                const std::int64_t kernel = kernels1[walk % 7], dilation = 1 + walk % 4;
                const std::int64_t channels = grouping == 2 ? 6 : 4, groups = grouping == 0 ? 1 : grouping == 1 ? 2 : channels;
                const std::int64_t outChannels = grouping == 2 ? 12 : 6;  // depthwise with a multiplier of 2
                const std::int64_t length = dilation * (kernel - 1) + 1 + 6 + walk % 5;
                ConvCase one{{walk % 2 ? 2 : 1, channels, length}, outChannels, {kernel}, {stride}, {dilation}, groups, padType};
                if (padType == "custom") one.pad = {walk % 3, (walk + 1) % 3};
                one.bias = walk % 3 != 1;
                cases.push_back(one);
                // 2-D, other kernel and stride per axis
                const std::int64_t kh = kernels2[walk % 4], kw = kernels2[(walk + 1) % 4];
                const std::int64_t sh = stride, sw = 1 + (stride % 3), dh = 1 + walk % 2, dw = 1 + (walk / 2) % 3;
                ConvCase two{{1, channels, dh * (kh - 1) + 5 + walk % 3, dw * (kw - 1) + 4 + walk % 2},
                             outChannels, {kh, kw}, {sh, sw}, {dh, dw}, groups, padType};
                if (padType == "custom") two.pad = {walk % 2, 1, 2, walk % 3};
                two.bias = walk % 2 == 0;
                cases.push_back(two);
            }
        }
    }
    // The long kernels of conformer depthwise convolutions, a pointwise conv (a plain
    // matrix product on x), 3-D ones, and a weight computed by the program.
    cases.push_back({{1, 8, 40}, 8, {31}, {1}, {1}, 8, "same"});
    // Depthwise lines long enough for strips of positions between the padded ends: strips
    // of 32 and of 8 and positions left over, two outputs a group over a dilated 2-D kernel,
    // and a stride (no strips).
    cases.push_back({{1, 8, 300}, 8, {31}, {1}, {1}, 8, "same"});
    cases.push_back({{1, 4, 5, 90}, 8, {3, 7}, {1, 1}, {1, 2}, 4, "same"});
    cases.push_back({{1, 6, 200}, 6, {5}, {2}, {1}, 6, "same"});
    cases.push_back({{2, 16, 37}, 24, {1}, {1}, {1}, 1, "valid"});
    cases.push_back({{1, 16, 9, 7}, 8, {1, 1}, {1, 1}, {1, 1}, 2, "same"});
    cases.push_back({{1, 4, 5, 6, 7}, 6, {3, 2, 3}, {1, 2, 2}, {1, 1, 2}, 2, "same"});
    cases.push_back({{1, 3, 6, 5, 4}, 3, {2, 3, 2}, {2, 1, 1}, {1, 1, 1}, 3, "custom", {1, 0, 0, 2, 1, 1}});
    ConvCase computed{{1, 4, 20}, 6, {3}, {2}, {1}, 2, "same"};
    computed.computedWeight = true;
    cases.push_back(computed);
    // A product large enough to be cut into blocks over the pool (im2col of 256 x 5 rows).
    cases.push_back({{1, 256, 300}, 64, {5}, {1}, {1}, 1, "same"});
    // Many blocks of output positions, shared out over the pool.
    cases.push_back({{2, 16, 1000}, 16, {3}, {2}, {1}, 1, "same"});
    // Few blocks of positions for the pool: blocks of output channels too.
    cases.push_back({{2, 32, 200}, 160, {3}, {1}, {2}, 1, "same"});
    // Few output channels over many positions, a product per tap: dilated with uneven
    // padding, one output channel, two groups, and a kernel longer than the padding.
    cases.push_back({{2, 12, 1200}, 5, {3}, {1}, {3}, 1, "custom", {2, 5}});
    cases.push_back({{1, 32, 1500}, 1, {7}, {1}, {1}, 1, "same"});
    cases.push_back({{1, 16, 1100}, 8, {5}, {1}, {2}, 2, "same_lower"});
    cases.push_back({{1, 4, 1100}, 6, {31}, {1}, {1}, 1, "valid"});
    // Products of whole groups on one thread, the im2col rows formed a panel of the depth at
    // a time: two batches of two groups, strided and dilated with uneven padding; an inner
    // size of several panels over positions that end inside a block; a tail on the blocks.
    cases.push_back({{2, 64, 203}, 128, {3}, {2}, {2}, 2, "custom", {3, 1}});
    cases.push_back({{1, 200, 130}, 96, {9}, {1}, {1}, 1, "same"});
    ConvCase withTail{{1, 64, 250}, 80, {5}, {1}, {1}, 1, "same"};
    withTail.relu = true;
    cases.push_back(withTail);
    // Convs read straight from their input, each tap a shifted view (stride 1, output
    // channels in fours, the weight packed as the product's rows): two batches over a length
    // that ends inside a vector, two chunks of input channels with a last tile of four rows
    // and no bias, views past both ends of a short line, uneven padding wider on one side,
    // and two groups.
    cases.push_back({{2, 40, 77}, 72, {5}, {1}, {2}, 1, "same"});
    ConvCase twoChunks{{1, 150, 130}, 68, {3}, {1}, {1}, 1, "valid"};
    twoChunks.bias = false;
    cases.push_back(twoChunks);
    cases.push_back({{1, 32, 50}, 96, {7}, {1}, {3}, 1, "same"});
    cases.push_back({{1, 24, 200}, 64, {3}, {1}, {4}, 1, "custom", {5, 1}});
    cases.push_back({{1, 64, 300}, 128, {3}, {1}, {2}, 2, "same_lower"});
    return cases;
}

class MilProducts : public ::testing::Test {
protected:
    void SetUp() override { registerMilProgramBackend(); }
    testsupport::TemporaryFolder folder;
};

TEST_F(MilProducts, ConvAgreesWithTorch) {
    if (!miltest::hasTorch()) GTEST_SKIP() << "python3-torch is not installed";
    const auto cases = convCases();
    std::map<std::string, miltest::Array> arrays;
    // The reference pads explicitly (F.pad) with the amounts each pad type defines, then
    // runs torch's valid convolution in double precision.
    std::string script = R"(
import math
import torch.nn.functional as F
def abs(a):
    return np.abs(a)
def pads(size, kernel, stride, dilation, pad_type, custom):
    effective = dilation * (kernel - 1) + 1
    if pad_type == 'valid':
        return 0, 0
    if pad_type == 'custom':
        return custom
    out = -(-size // stride)
    total = max((out - 1) * stride + effective - size, 0)
    begin = total // 2 if pad_type == 'same' else (total + 1) // 2
    return begin, total - begin
def conv(x, w, b, strides, dilations, groups, pad_type, custom):
    spatial = x.ndim - 2
    amounts = []
    for d in reversed(range(spatial)):
        amounts += pads(x.shape[2 + d], w.shape[2 + d], strides[d], dilations[d], pad_type, custom[2 * d:2 * d + 2] if custom else None)
    t = F.pad(torch.from_numpy(x).double(), amounts)
    f = [F.conv1d, F.conv2d, F.conv3d][spatial - 1]
    bias = None if b is None else torch.from_numpy(b).double()
    return f(t, torch.from_numpy(w).double(), bias, stride=strides, dilation=dilations, groups=groups).numpy()
)";
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& test = cases[k];
        arrays[fmt::format("x{}", k)] = miltest::randomArray(test.input, static_cast<std::uint32_t>(3 * k + 1));
        arrays[fmt::format("w{}", k)] = miltest::randomArray(test.weightShape(), static_cast<std::uint32_t>(3 * k + 2));
        arrays[fmt::format("b{}", k)] = miltest::randomArray({test.outChannels}, static_cast<std::uint32_t>(3 * k + 3));
        for (const char* form : {"", "abs"}) {
            script += fmt::format("outputs['{7}y{0}'] = conv({7}(inputs['x{0}']), {7}(inputs['w{0}']), {1}, [{2}], [{3}], {4}, '{5}', [{6}])\n", k,
                                  test.bias ? fmt::format("{}(inputs['b{}'])", form, k) : "None", productList(test.strides),
                                  productList(test.dilations), test.groups, test.padType, productList(test.pad), form);
        }
        if (test.relu) script += fmt::format("outputs['y{0}'] = np.maximum(outputs['y{0}'], 0)\n", k);
    }
    const auto expected = miltest::runPython(script, arrays, true);

    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& test = cases[k];
        SCOPED_TRACE(test.describe());
        const auto& reference = expected.at(fmt::format("y{}", k));
        const std::string weightType = "tensor<fp32, " + productShapeText(test.weightShape()) + ">";
        miltest::BlobFileWriter blobs;
        miltest::ProgramBuilder program("ios17");
        program.input("tensor<fp32, " + productShapeText(test.input) + ">", "x");
        std::string weight = "w";
        if (test.computedWeight) {
            program.input(weightType, "w");
        } else {
            const auto offset = blobs.addFloats(MilDataType::fp32, arrays.at(fmt::format("w{}", k)).values);
            program.op(weightType + " w = const()[name = string(\"w\"), val = " + miltest::blobLiteral(weightType, offset) + "]");
        }
        std::string call = fmt::format("conv(x = x, weight = {}, strides = tensor<int32, [{}]>([{}]), dilations = tensor<int32, [{}]>([{}]), "
                                       "groups = int32({}), pad_type = string(\"{}\")",
                                       weight, test.strides.size(), productList(test.strides), test.dilations.size(), productList(test.dilations),
                                       test.groups, test.padType);
        if (test.padType == "custom") call += fmt::format(", pad = tensor<int32, [{}]>([{}])", test.pad.size(), productList(test.pad));
        if (test.bias) {
            const std::string biasType = fmt::format("tensor<fp32, [{}]>", test.outChannels);
            const auto offset = blobs.addFloats(MilDataType::fp32, arrays.at(fmt::format("b{}", k)).values);
            call += ", bias = " + miltest::blobLiteral(biasType, offset);
        }
        const std::string outType = "tensor<fp32, " + productShapeText(reference.shape) + ">";
        if (test.relu) {
            program.op(outType + " c = " + call + ")").op(outType + " y = relu(x = c)");
        } else {
            program.op(outType + " y = " + call + ")");
        }
        program.output("y");
        auto model = miltest::writeAndLoad(folder / fmt::format("Conv{}.mlmodelc", k), program, miltest::describeProgram(program.program()),
                                           blobs.bytes());
        DictionaryFeatureProvider::Features features{{"x", miltest::multiArray(arrays.at(fmt::format("x{}", k)))}};
        if (test.computedWeight) features["w"] = miltest::multiArray(arrays.at(fmt::format("w{}", k)));
        const auto outputs = model.prediction(DictionaryFeatureProvider(features));
        expectClose(readFloats(*outputs.requiredFeature("y")), reference, expected.at(fmt::format("absy{}", k)), 1e-5);
    }
}

// A pool of one thread runs convolutions apart from the pool's blocks: the same cases in a
// process of that pool.
TEST_F(MilProducts, ConvOnOneThreadAgreesWithTorch) {
    if (!miltest::hasTorch()) GTEST_SKIP() << "python3-torch is not installed";
    const auto result = testsupport::runCommand({"/usr/bin/env", "QUILLBAY_ML_THREADS=1", std::filesystem::read_symlink("/proc/self/exe").string(),
                                                 "--gtest_filter=MilProducts.ConvAgreesWithTorch"});
    EXPECT_EQ(result.status, 0) << result.output << result.error;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
}

// A 1-D conv large enough for the shared product gives the same bits on any number of
// threads (ml-inspect --run in processes of a pool of 1, 3 and 4), and numpy's values:
// strided and dilated with uneven padding, two groups whose rows end inside the kernel's
// groups of 4, a depth of several panels, and a relu run on the blocks as they finish.
TEST_F(MilProducts, ConvGivesTheSameBitsOnAnyNumberOfThreads) {
    struct Case {
        std::string name;
        std::int64_t channels, frames, outChannels, taps, groups = 1, stride = 1, dilation = 1, padBegin = 0, padEnd = 0;
        bool relu = false;
    };
    const std::vector<Case> cases{
        {"one group over many positions", 64, 1500, 96, 5, 1, 1, 1, 2, 2, true},
        {"strided, dilated and padded", 40, 701, 72, 5, 1, 2, 2, 3, 1},
        {"two groups of 70 rows", 40, 600, 140, 3, 2},
        {"several panels of the depth", 200, 330, 96, 9},
        {"read straight from the input: dilated, two chunks of channels", 160, 700, 64, 3, 1, 1, 3, 3, 3, true},
    };
    const auto inspector = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ml-inspect";
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto& test = cases[c];
        SCOPED_TRACE(test.name);
        const std::int64_t frames = (test.frames + test.padBegin + test.padEnd - test.dilation * (test.taps - 1) - 1) / test.stride + 1;
        const Shape weightShape{test.outChannels, test.channels / test.groups, test.taps};
        const std::map<std::string, miltest::Array> arrays{
            {"x", miltest::randomArray({1, test.channels, test.frames}, 70 + c)},
            {"w", miltest::randomArray(weightShape, 80 + c, -0.3f, 0.3f)},
            {"b", miltest::randomArray({test.outChannels}, 90 + c)}};
        miltest::BlobFileWriter blobs;
        const std::string weightType = fmt::format("tensor<fp32, [{}, {}, {}]>", weightShape[0], weightShape[1], weightShape[2]);
        const std::string biasType = fmt::format("tensor<fp32, [{}]>", test.outChannels);
        const std::string outType = fmt::format("tensor<fp32, [1, {}, {}]>", test.outChannels, frames);
        miltest::ProgramBuilder program("ios17");
        program.input(fmt::format("tensor<fp32, [1, {}, {}]>", test.channels, test.frames), "x")
            .op(fmt::format("{} y{} = conv(x = x, weight = {}, bias = {}, strides = tensor<int32, [1]>([{}]), pad_type = string(\"custom\"), "
                            "pad = tensor<int32, [2]>([{}, {}]), dilations = tensor<int32, [1]>([{}]), groups = int32({}))",
                            outType, test.relu ? "c" : "", miltest::blobLiteral(weightType, blobs.addFloats(MilDataType::fp32, arrays.at("w").values)),
                            miltest::blobLiteral(biasType, blobs.addFloats(MilDataType::fp32, arrays.at("b").values)), test.stride, test.padBegin,
                            test.padEnd, test.dilation, test.groups));
        if (test.relu) program.op(outType + " y = relu(x = yc)");
        program.output("y");
        const auto bundle = folder / fmt::format("Conv{}.mlmodelc", c);
        miltest::writeAndLoad(bundle, program, miltest::describeProgram(program.program()), blobs.bytes());
        const auto inputs = folder / fmt::format("inputs{}", c);
        std::filesystem::create_directories(inputs);
        miltest::runPython(fmt::format("np.save('{}/x.npy', inputs['x'])\n", inputs.string()), arrays);
        for (const char* threads : {"1", "3", "4"}) {
            const auto result = testsupport::runCommand({"/usr/bin/env", std::string("QUILLBAY_ML_THREADS=") + threads, inspector.string(), "--run",
                                                         bundle.string(), "--inputs", inputs.string(), "--dump", (inputs / threads).string()});
            ASSERT_EQ(result.status, 0) << result.error;
        }
        const auto compared = miltest::runPython(
            fmt::format(R"(
ys = [np.load('{0}/%s/y.npy' % t) for t in '134']
x = np.pad(inputs['x'].astype(np.float64)[0], ((0, 0), ({1}, {2})))
w, b = inputs['w'].astype(np.float64), inputs['b'].astype(np.float64)
g, per, size = {3}, w.shape[0] // {3}, w.shape[1]
want = np.concatenate([sum(w[i * per:(i + 1) * per, :, t] @ x[i * size:(i + 1) * size, t * {4}:t * {4} + {5} * ({6} - 1) + 1:{5}]
                           for t in range(w.shape[2])) for i in range(g)]) + b[:, None]
if {7}: want = np.maximum(want, 0)
outputs['same'] = np.array([float(y.tobytes() == ys[0].tobytes()) for y in ys[1:]], dtype=np.float32)
outputs['close'] = np.array([float(np.all(np.abs(ys[0][0] - want) <= 1e-4 * np.maximum(1, np.abs(want))))], dtype=np.float32)
)",
                        inputs.string(), test.padBegin, test.padEnd, test.groups, test.dilation, test.stride, frames, test.relu ? 1 : 0),
            arrays);
        EXPECT_EQ(compared.at("same").values, (std::vector<float>{1.0f, 1.0f})) << "3 and 4 threads against 1";
        EXPECT_EQ(compared.at("close").values, (std::vector<float>{1.0f})) << "against numpy";
    }
}

// A program of one product statement over inputs, with its numpy reference.
struct ProductCase {
    std::string name;
    std::vector<std::pair<std::string, Shape>> inputs;
    std::string call;   // of the output
    std::string numpy;  // of the output, over float64 arrays named as the inputs
    std::vector<std::pair<std::string, Shape>> constants{};  // fp32 weights in the weight file
    std::string type = "fp32";
};

std::vector<ProductCase> productCases() {
    return {
        {"linear, rank 1", {{"x", {7}}}, "linear(x = x, weight = w, bias = b)", "w @ x + b", {{"w", {4, 7}}, {"b", {4}}}},
        {"linear, rank 2, no bias", {{"x", {3, 7}}}, "linear(x = x, weight = w)", "x @ w.T", {{"w", {5, 7}}}},
        {"linear, rank 4", {{"x", {2, 1, 3, 7}}}, "linear(x = x, weight = w, bias = b)", "x @ w.T + b", {{"w", {4, 7}}, {"b", {4}}}},
        {"linear, over the pool", {{"x", {96, 256}}}, "linear(x = x, weight = w, bias = b)", "x @ w.T + b", {{"w", {200, 256}}, {"b", {200}}}},
        {"linear, one row over the pool", {{"x", {1, 640}}}, "linear(x = x, weight = w)", "x @ w.T", {{"w", {2560, 640}}}},
        {"matmul", {{"x", {3, 4}}, {"y", {4, 5}}}, "matmul(x = x, y = y)", "x @ y"},
        {"matmul, transpose_x", {{"x", {4, 3}}, {"y", {4, 5}}}, "matmul(x = x, y = y, transpose_x = bool(true))", "x.T @ y"},
        {"matmul, transpose_y", {{"x", {3, 4}}, {"y", {5, 4}}}, "matmul(x = x, y = y, transpose_y = bool(true))", "x @ y.T"},
        {"matmul, both transposed", {{"x", {2, 4, 3}}, {"y", {2, 5, 4}}}, "matmul(x = x, y = y, transpose_x = bool(true), transpose_y = bool(true))",
         "np.swapaxes(x, -1, -2) @ np.swapaxes(y, -1, -2)"},
        {"matmul, vector x", {{"x", {4}}, {"y", {2, 4, 5}}}, "matmul(x = x, y = y)", "np.matmul(x, y)"},
        {"matmul, vector y", {{"x", {2, 3, 4}}, {"y", {4}}}, "matmul(x = x, y = y)", "np.matmul(x, y)"},
        {"matmul, two vectors", {{"x", {6}}, {"y", {6}}}, "matmul(x = x, y = y)", "np.matmul(x, y)"},
        {"matmul, broadcast batches", {{"x", {2, 1, 3, 4}}, {"y", {5, 4, 6}}}, "matmul(x = x, y = y)", "x @ y"},
        {"matmul, broadcast x", {{"x", {3, 4}}, {"y", {2, 3, 4, 2}}}, "matmul(x = x, y = y)", "x @ y"},
        {"matmul, batches over one y", {{"x", {2, 3, 4}}, {"y", {4, 6}}}, "matmul(x = x, y = y)", "x @ y"},
        {"matmul, many batches", {{"x", {4, 8, 9, 5}}, {"y", {4, 8, 5, 9}}}, "matmul(x = x, y = y, transpose_y = bool(false))", "x @ y"},
        {"matmul, over the pool", {{"x", {70, 300}}, {"y", {300, 90}}}, "matmul(x = x, y = y)", "x @ y"},
        {"matmul, broadcast batches over the pool", {{"x", {2, 1, 64, 96}}, {"y", {3, 64, 96}}}, "matmul(x = x, y = y, transpose_y = bool(true))",
         "x @ np.swapaxes(y, -1, -2)"},
        {"matmul, int32", {{"x", {2, 3, 4}}, {"y", {4, 2}}}, "matmul(x = x, y = y)", "x @ y", {}, "int32"},
        {"einsum, rank 4", {{"x", {2, 3, 4, 5}}, {"y", {2, 5, 4, 6}}}, "einsum(values = (x, y), equation = string(\"nchw,nwhu->nchu\"))",
         "np.einsum('nchw,nwhu->nchu', x, y)"},
        {"einsum, rank 4, other letters and broadcasts", {{"x", {1, 3, 4, 5}}, {"y", {2, 5, 1, 6}}},
         "einsum(values = (x, y), equation = string(\"abcd,adce->abce\"))", "np.einsum('abcd,adce->abce', np.broadcast_to(x, (2, 3, 4, 5)), np.broadcast_to(y, (2, 5, 4, 6)))"},
        {"einsum, rank 3", {{"x", {3, 4, 5}}, {"y", {5, 4, 2}}}, "einsum(values = (x, y), equation = string(\"chw,whr->chr\"))",
         "np.einsum('chw,whr->chr', x, y)"},
    };
}

TEST_F(MilProducts, LinearMatmulAndEinsumAgreeWithNumpy) {
    const auto cases = productCases();
    std::map<std::string, miltest::Array> arrays;
    std::string script;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& test = cases[k];
        std::uint32_t seed = static_cast<std::uint32_t>(k * 8 + 1);
        for (const auto& part : {test.inputs, test.constants}) {
            for (const auto& [name, shape] : part) {
                auto array = miltest::randomArray(shape, seed++, -2, 2);
                if (test.type == "int32") {
                    for (auto& v : array.values) v = std::floor(v * 5);
                }
                arrays[fmt::format("c{}_{}", k, name)] = array;
                script += fmt::format("{} = inputs['c{}_{}'].astype(np.float64)\n", name, k, name);
            }
        }
        script += fmt::format("outputs['c{}'] = np.asarray({})\n", k, test.numpy);
        for (const auto& part : {test.inputs, test.constants}) {
            for (const auto& [name, shape] : part) script += fmt::format("{0} = np.abs({0})\n", name);
        }
        script += fmt::format("outputs['m{}'] = np.asarray({})\n", k, test.numpy);
    }
    const auto expected = miltest::runPython(script, arrays);

    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& test = cases[k];
        SCOPED_TRACE(test.name);
        const auto& reference = expected.at(fmt::format("c{}", k));
        miltest::BlobFileWriter blobs;
        miltest::ProgramBuilder program("ios17");
        for (const auto& [name, shape] : test.inputs) program.input("tensor<" + test.type + ", " + productShapeText(shape) + ">", name);
        for (const auto& [name, shape] : test.constants) {
            const std::string type = "tensor<fp32, " + productShapeText(shape) + ">";
            const auto offset = blobs.addFloats(MilDataType::fp32, arrays.at(fmt::format("c{}_{}", k, name)).values);
            program.op(type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + miltest::blobLiteral(type, offset) + "]");
        }
        program.op("tensor<" + test.type + ", " + productShapeText(reference.shape) + "> out = " + test.call).output("out");
        auto model = miltest::writeAndLoad(folder / fmt::format("Product{}.mlmodelc", k), program, miltest::describeProgram(program.program()),
                                           blobs.bytes());
        DictionaryFeatureProvider::Features features;
        for (const auto& [name, shape] : test.inputs) {
            features[name] = miltest::multiArray(arrays.at(fmt::format("c{}_{}", k, name)),
                                                 test.type == "int32" ? MultiArrayDataType::int32 : MultiArrayDataType::float32);
        }
        const auto outputs = model.prediction(DictionaryFeatureProvider(features));
        expectClose(readFloats(*outputs.requiredFeature("out")), reference, expected.at(fmt::format("m{}", k)), test.type == "int32" ? 0 : 1e-5);
    }
}

// Operands of a product stored as form says (bit 0: A transposed, 1: B transposed, 2: C
// accumulates) with rows 3 longer than the matrix needs, what C holds before, and the
// plain triple loop's C in double precision.
struct LoopProduct {
    bool ta, tb, accumulate;
    std::size_t lda, ldb, ldc;
    std::vector<float> a, b, start;
    std::vector<double> expected;

    LoopProduct(std::size_t m, std::size_t n, std::size_t k, int form, std::uint32_t& seed)
        : ta(form & 1), tb(form & 2), accumulate(form & 4), lda((ta ? m : k) + 3), ldb((tb ? k : n) + 3), ldc(n + 3),
          a(miltest::randomValues((ta ? k : m) * lda, seed++)), b(miltest::randomValues((tb ? n : k) * ldb, seed++)),
          start(miltest::randomValues(m * ldc, seed++)), expected(m * n) {
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                double total = accumulate ? start[i * ldc + j] : 0;
                for (std::size_t p = 0; p < k; ++p) total += double(ta ? a[p * lda + i] : a[i * lda + p]) * double(tb ? b[j * ldb + p] : b[p * ldb + j]);
                expected[i * n + j] = total;
            }
        }
    }
};

// Every build of the matrix product this processor runs, and the product cut over a pool
// by rows and by columns, against the plain triple loop in double precision: operands
// stored either way round with padded rows, sizes that fill no vector evenly, and an
// output that keeps what it held.
TEST(MilGemm, EveryBuildAndSplitAgreesWithALoop) {
    MilThreadPool pool(3);
    std::uint32_t seed = 1;
    for (auto [m, n, k] : std::vector<std::array<std::size_t, 3>>{{1, 1, 1}, {1, 33, 17}, {1, 8, 16}, {1, 41, 7}, {1, 61, 100}, {19, 1, 40}, {7, 5, 3}, {65, 47, 129}, {300, 20, 50}, {20, 300, 50}}) {
        for (int form = 0; form < 8; ++form) {
            const LoopProduct product(m, n, k, form, seed);
            const auto& [ta, tb, accumulate, lda, ldb, ldc, a, b, start, expected] = product;
            SCOPED_TRACE(fmt::format("{} x {} x {}, transposed {} {}, accumulate {}", m, n, k, ta, tb, accumulate));
            auto check = [&](const std::vector<float>& c, const std::string& how) {
                SCOPED_TRACE(how);
                std::size_t wrong = 0;
                for (std::size_t i = 0; i < m; ++i) {
                    for (std::size_t j = 0; j < n; ++j) wrong += std::fabs(c[i * ldc + j] - expected[i * n + j]) > 1e-5 * (1.0 + double(k) / 8);
                    // The padding past each row is left alone.
                    for (std::size_t j = n; j < ldc; ++j) wrong += c[i * ldc + j] != start[i * ldc + j];
                }
                EXPECT_EQ(wrong, 0u);
            };
            const GemmOperand left{a.data(), lda, ta}, right{b.data(), ldb, tb};
            for (auto build : {GemmBuild::baseline, GemmBuild::avx2, GemmBuild::avx512}) {
                if (!gemmBuildRuns(build)) continue;
                auto c = start;
                gemmWith(build, m, n, k, left, right, {c.data(), ldc, accumulate});
                check(c, fmt::format("build {}", static_cast<int>(build)));
            }
            auto c = start;
            parallelGemm(pool, m, n, k, left, right, {c.data(), ldc, accumulate});
            check(c, "over the pool");
        }
    }
}

// A single row times a weight stored transposed, as a layer's step reads it: each value of
// C is the same bits whichever columns the product is asked for with it (the step merges or
// cuts its runs of units by the number of threads), at depths that end inside a vector.
TEST(MilGemm, ARowsProductOfEachColumnIsTheSameBitsAloneOrAmongOthers) {
    for (auto [n, k] : std::vector<std::array<std::size_t, 2>>{{37, 640}, {70, 13}, {29, 3}}) {
        SCOPED_TRACE(fmt::format("1 x {} x {}", n, k));
        const auto x = miltest::randomValues(k, 21), weight = miltest::randomValues(n * k, 22);
        for (auto build : {GemmBuild::baseline, GemmBuild::avx2, GemmBuild::avx512}) {
            if (!gemmBuildRuns(build)) continue;
            SCOPED_TRACE(fmt::format("build {}", static_cast<int>(build)));
            std::vector<float> whole(n), alone(n);
            gemmWith(build, 1, n, k, {x.data(), k}, {weight.data(), k, true}, {whole.data(), n});
            for (std::size_t j = 0; j < n; ++j) gemmWith(build, 1, 1, k, {x.data(), k}, {weight.data() + j * k, k, true}, {alone.data() + j, 1});
            // And from an odd column on, as a run of units that starts past a block would.
            std::vector<float> shifted(n);
            gemmWith(build, 1, n - 3, k, {x.data(), k}, {weight.data() + 3 * k, k, true}, {shifted.data() + 3, n});
            std::copy_n(whole.data(), 3, shifted.data());
            EXPECT_EQ(std::memcmp(whole.data(), alone.data(), n * sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(whole.data(), shifted.data(), n * sizeof(float)), 0);
        }
    }
}

// A product kept on the calling thread is cut into the blocks the pool would cut it into:
// the same bits either way (a product whole rounds differently from its blocks).
TEST(MilGemm, AProductKeptOnItsThreadGivesThePoolsBits) {
    MilThreadPool pool(4);
    for (auto [m, n, k] : std::vector<std::array<std::size_t, 3>>{{300, 200, 300}, {37, 1000, 300}, {1500, 64, 257}}) {
        SCOPED_TRACE(fmt::format("{} x {} x {}", m, n, k));
        const auto a = miltest::randomValues(m * k, 7), b = miltest::randomValues(k * n, 8);
        std::vector<float> split(m * n), kept(m * n);
        parallelGemm(pool, m, n, k, {a.data(), k}, {b.data(), n}, {split.data(), n});
        {
            MilThreadPool::KeepLoopsHere here;
            parallelGemm(pool, m, n, k, {a.data(), k}, {b.data(), n}, {kept.data(), n});
        }
        EXPECT_EQ(std::memcmp(split.data(), kept.data(), split.size() * sizeof(float)), 0);
    }
}

// The product shared out over a pool, on every build this processor runs, against the
// triple loop in double precision: rows and columns that end inside a kernel's group,
// depths of several panels, more rows than one packed panel of A holds, and operands
// stored either way round or B decoded a panel at a time. Each block of C is reported once,
// with its final values.
TEST(MilGemm, ASharedProductAgreesWithALoopAndReportsEachBlockOnce) {
    MilThreadPool pool(3);
    std::uint32_t seed = 100;
    for (auto [m, n, k] : std::vector<std::array<std::size_t, 3>>{{67, 50, 1100}, {2100, 30, 1100}, {203, 333, 64}}) {
        for (int form = 0; form < 8; ++form) {
            const LoopProduct product(m, n, k, form, seed);
            const auto& [ta, tb, accumulate, lda, ldb, ldc, a, b, start, expected] = product;
            SCOPED_TRACE(fmt::format("{} x {} x {}, transposed {} {}, accumulate {}", m, n, k, ta, tb, accumulate));
            for (auto build : {GemmBuild::baseline, GemmBuild::avx2, GemmBuild::avx512}) {
                if (!gemmBuildRuns(build)) continue;
                SCOPED_TRACE(fmt::format("build {}", static_cast<int>(build)));
                auto c = start;
                std::vector<int> reports(m * n);
                std::vector<float> reported(m * n);
                std::mutex lock;
                parallelGemmWith(build, pool, m, n, k, {a.data(), lda, ta}, {b.data(), ldb, tb}, {c.data(), ldc, accumulate},
                                 [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
                                     std::lock_guard guard(lock);
                                     for (std::size_t i = r0; i < r1; ++i) {
                                         for (std::size_t j = c0; j < c1; ++j) {
                                             ++reports[i * n + j];
                                             reported[i * n + j] = c[i * ldc + j];
                                         }
                                     }
                                 });
                std::size_t wrong = 0, padding = 0, notOnce = 0, changedAfter = 0;
                for (std::size_t i = 0; i < m; ++i) {
                    for (std::size_t j = 0; j < n; ++j) {
                        wrong += std::fabs(c[i * ldc + j] - expected[i * n + j]) > 1e-5 * (1.0 + double(k) / 8);
                        notOnce += reports[i * n + j] != 1;
                        changedAfter += reported[i * n + j] != c[i * ldc + j];
                    }
                    for (std::size_t j = n; j < ldc; ++j) padding += c[i * ldc + j] != start[i * ldc + j];
                }
                EXPECT_EQ(wrong, 0u);
                EXPECT_EQ(padding, 0u);
                EXPECT_EQ(notOnce, 0u);
                EXPECT_EQ(changedAfter, 0u);
            }
            // B decoded a panel at a time, as a compressed weight is.
            auto c = start;
            panelGemm(pool, m, n, k, {a.data(), lda, ta}, tb,
                      [&](std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* panel) {
                          for (std::size_t p = 0; p < depth; ++p) {
                              for (std::size_t j = 0; j < columns; ++j) {
                                  const float value = tb ? b[(column + j) * ldb + depthBegin + p] : b[(depthBegin + p) * ldb + column + j];
                                  (tb ? panel[j * depth + p] : panel[p * columns + j]) = value;
                              }
                          }
                      },
                      {c.data(), ldc, accumulate});
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < m; ++i) {
                for (std::size_t j = 0; j < n; ++j) wrong += std::fabs(c[i * ldc + j] - expected[i * n + j]) > 1e-5 * (1.0 + double(k) / 8);
            }
            EXPECT_EQ(wrong, 0u) << "decoded a panel at a time";
        }
    }
}

// Where the blocks of C start depends on the shape alone, so a product is the same bits on
// any number of threads: shared out, cut by columns or by rows, and read from a decoded
// weight a panel at a time.
TEST(MilGemm, AProductGivesTheSameBitsOnAnyNumberOfThreads) {
    struct Case {
        std::size_t m, n, k;
        bool panels;  // B decoded a panel of columns at a time
    };
    // The last two: two chunks of A's packed rows, each cut into blocks of rows and columns
    // on a pool of several threads.
    const std::vector<Case> cases{{300, 200, 300, false}, {37, 1000, 300, false}, {1500, 20, 257, false}, {1, 4096, 512, false},
                                  {300, 200, 300, true},  {700, 40, 256, true},    {1100, 1000, 2300, false}, {1100, 1000, 2300, true}};
    std::vector<std::unique_ptr<MilThreadPool>> pools;
    for (std::size_t threads : {1, 2, 3, 5}) pools.push_back(std::make_unique<MilThreadPool>(threads));
    for (const auto& test : cases) {
        SCOPED_TRACE(fmt::format("{} x {} x {}, panels {}", test.m, test.n, test.k, test.panels));
        const auto a = miltest::randomValues(test.m * test.k, 11), b = miltest::randomValues(test.n * test.k, 12);
        auto product = [&](MilThreadPool& pool) {
            std::vector<float> c(test.m * test.n);
            if (test.panels) {
                panelGemm(pool, test.m, test.n, test.k, {a.data(), test.k}, true,
                          [&](std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* panel) {
                              for (std::size_t j = 0; j < columns; ++j) std::copy_n(b.data() + (column + j) * test.k + depthBegin, depth, panel + j * depth);
                          },
                          {c.data(), test.n});
            } else {
                parallelGemm(pool, test.m, test.n, test.k, {a.data(), test.k}, {b.data(), test.k, true}, {c.data(), test.n});
            }
            return c;
        };
        const auto alone = product(*pools.front());
        for (std::size_t p = 1; p < pools.size(); ++p) {
            SCOPED_TRACE(fmt::format("{} threads", pools[p]->threadCount()));
            const auto shared = product(*pools[p]);
            EXPECT_EQ(std::memcmp(alone.data(), shared.data(), alone.size() * sizeof(float)), 0);
        }
    }
}

// A weight read through a decoder (a 4-bit palette's gather here) is decoded once for all
// the blocks of rows that read a block of its columns: on a pool of four, whose blocks those
// shapes cut into rows as well, each element is decoded once when the loops run in the pool's
// steps on one thread. On 1, 3 and 4 threads the product is the same bits, and numpy's
// product of the gathered weight in float64, to fp32 rounding.
TEST(MilGemm, ADecodedWeightIsDecodedOnceForTheBlocksOfRowsReadingIt) {
    struct Case {
        std::size_t m, n, k;
    };
    // Three and four blocks of rows per block of columns on four threads.
    const std::vector<Case> cases{{1024, 1024, 256}, {600, 100, 300}};
    std::vector<std::unique_ptr<MilThreadPool>> pools;
    for (std::size_t threads : {1, 3, 4}) pools.push_back(std::make_unique<MilThreadPool>(threads));
    for (const auto& test : cases) {
        SCOPED_TRACE(fmt::format("{} x {} x {}", test.m, test.n, test.k));
        const auto a = miltest::randomValues(test.m * test.k, 21);
        const auto table = miltest::randomValues(16, 22);
        std::vector<float> indices(test.n * test.k);
        const auto draws = miltest::randomValues(indices.size(), 23, 0, 16);
        for (std::size_t e = 0; e < indices.size(); ++e) indices[e] = std::floor(draws[e]);
        std::atomic<std::size_t> decoded{0};
        auto product = [&](MilThreadPool& pool) {
            std::vector<float> c(test.m * test.n);
            panelGemm(pool, test.m, test.n, test.k, {a.data(), test.k}, true,
                      [&](std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* panel) {
                          for (std::size_t j = 0; j < columns; ++j) {
                              for (std::size_t p = 0; p < depth; ++p) panel[j * depth + p] = table[static_cast<std::size_t>(indices[(column + j) * test.k + depthBegin + p])];
                          }
                          decoded += columns * depth;
                      },
                      {c.data(), test.n});
            return c;
        };
        {
            const MilThreadPool::KeepLoopsHere here;
            decoded = 0;
            product(*pools.back());
            EXPECT_EQ(decoded.load(), test.n * test.k) << "decoded elements, in the steps of a pool of four";
        }
        const auto alone = product(*pools.front());
        for (std::size_t p = 1; p < pools.size(); ++p) {
            SCOPED_TRACE(fmt::format("{} threads", pools[p]->threadCount()));
            EXPECT_EQ(std::memcmp(alone.data(), product(*pools[p]).data(), alone.size() * sizeof(float)), 0);
        }
        const auto expected = miltest::runPython("w = inputs['table'].astype(np.float32)[inputs['indices'].astype(np.int64)]\n"
                                                 "a = inputs['a']\n"
                                                 "outputs['y'] = a.astype(np.float64) @ w.astype(np.float64).T\n"
                                                 "outputs['bound'] = abs(a).astype(np.float64) @ abs(w).astype(np.float64).T * a.shape[1] * np.finfo(np.float32).eps\n",
                                                 {{"a", {{static_cast<std::int64_t>(test.m), static_cast<std::int64_t>(test.k)}, a}},
                                                  {"indices", {{static_cast<std::int64_t>(test.n), static_cast<std::int64_t>(test.k)}, indices}},
                                                  {"table", {{16}, table}}});
        ASSERT_TRUE(expected.count("y"));
        const auto& y = expected.at("y").values;
        const auto& bound = expected.at("bound").values;
        ASSERT_EQ(y.size(), alone.size());
        std::size_t wrong = 0;
        for (std::size_t e = 0; e < alone.size(); ++e) wrong += std::fabs(alone[e] - y[e]) > bound[e];
        EXPECT_EQ(wrong, 0u);
    }
}

// A weight packed once as the kernel reads it (B's columns over the whole depth) holds
// every value it was packed from, and a product reading it gives the bits the product
// gives reading the weight as stored wherever that one is shared out, for any number of
// threads; small ones run the shared product's blocks on the calling thread, within a
// triple loop's rounding. Shapes: columns that end inside the kernel's groups of 48, 16, 8
// and 4 (181 = 3 x 48 + 37, 50, 30, 7), depths of several panels, two chunks of A's rows,
// one row, and B stored either way round with padded rows.
TEST(MilGemm, APackedWeightHoldsItsValuesAndGivesTheBitsOfTheStoredOne) {
    std::vector<std::unique_ptr<MilThreadPool>> pools;
    for (std::size_t threads : {1, 2, 5}) pools.push_back(std::make_unique<MilThreadPool>(threads));
    std::uint32_t seed = 300;
    for (auto [m, n, k] : std::vector<std::array<std::size_t, 3>>{{300, 181, 300}, {67, 50, 1100}, {2100, 30, 1100}, {64, 48, 86}, {1, 333, 64}, {5, 7, 3}}) {
        for (int form : {0, 2, 4, 6}) {
            const LoopProduct product(m, n, k, form, seed);
            const auto& [ta, tb, accumulate, lda, ldb, ldc, a, b, start, expected] = product;
            SCOPED_TRACE(fmt::format("{} x {} x {}, B transposed {}, accumulate {}", m, n, k, tb, accumulate));
            const GemmOperand stored{b.data(), ldb, tb};
            const GemmPackedOperand packed(GemmPackedOperand::Side::b, n, k, stored);
            EXPECT_EQ(packed.bytes(), n * k * sizeof(float));
            std::size_t lost = 0;
            std::vector<float> column(k);
            for (std::size_t j = 0; j < n; ++j) {
                packed.read(j, 0, k, column.data());
                for (std::size_t p = 0; p < k; ++p) lost += column[p] != (tb ? b[j * ldb + p] : b[p * ldb + j]);
            }
            EXPECT_EQ(lost, 0u) << "values read back from the packed groups";

            std::vector<std::vector<float>> results;
            for (const auto& pool : pools) {
                auto c = start;
                std::vector<int> reports(m * n);
                std::mutex lock;
                parallelGemm(*pool, m, n, k, {a.data(), lda}, packed, {c.data(), ldc, accumulate},
                             [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
                                 std::lock_guard guard(lock);
                                 for (std::size_t i = r0; i < r1; ++i) {
                                     for (std::size_t j = c0; j < c1; ++j) ++reports[i * n + j];
                                 }
                             });
                EXPECT_EQ(std::count(reports.begin(), reports.end(), 1), static_cast<std::ptrdiff_t>(m * n)) << "each value reported once";
                results.push_back(std::move(c));
            }
            std::size_t wrong = 0, padding = 0;
            for (std::size_t i = 0; i < m; ++i) {
                for (std::size_t j = 0; j < n; ++j) wrong += std::fabs(results[0][i * ldc + j] - expected[i * n + j]) > 1e-5 * (1.0 + double(k) / 8);
                for (std::size_t j = n; j < ldc; ++j) padding += results[0][i * ldc + j] != start[i * ldc + j];
            }
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(padding, 0u);
            for (std::size_t p = 1; p < results.size(); ++p) {
                EXPECT_EQ(std::memcmp(results[0].data(), results[p].data(), results[0].size() * sizeof(float)), 0) << pools[p]->threadCount() << " threads";
            }
            if (panelGemmSharesA(m, n, k)) {
                auto c = start;
                parallelGemm(*pools[1], m, n, k, {a.data(), lda}, stored, {c.data(), ldc, accumulate});
                EXPECT_EQ(std::memcmp(results[0].data(), c.data(), c.size() * sizeof(float)), 0) << "the stored weight's bits";
            }
        }
    }
}

// A product of rows packed once (a conv's weight) whose rows of C start at values of their
// own (a conv's bias) sets each block to them on the thread that computes it: the bits of
// setting C first and adding the product to it, on 1, 3 and 4 threads alike, each block
// reported once, the padding of C's rows untouched, and a float64 loop's values within
// rounding. Rows that end inside the kernel's groups (70), the conv stack's 256 channels over
// 400 positions, and a depth of several panels.
TEST(MilGemm, PackedRowsStartingAtTheirOwnValuesGiveTheBitsOfCSetFirst) {
    std::vector<std::unique_ptr<MilThreadPool>> pools;
    for (std::size_t threads : {1, 3, 4}) pools.push_back(std::make_unique<MilThreadPool>(threads));
    std::uint32_t seed = 400;
    for (auto [m, n, k] : std::vector<std::array<std::size_t, 3>>{{70, 300, 200}, {256, 400, 640}, {130, 50, 1100}}) {
        SCOPED_TRACE(fmt::format("{} x {} x {}", m, n, k));
        ASSERT_TRUE(panelGemmSharesA(m, n, k));
        const auto a = miltest::randomValues(m * k, seed++), b = miltest::randomValues(k * n, seed++), starts = miltest::randomValues(m, seed++);
        const std::size_t ldc = n + 3;
        const GemmPackedOperand rows(GemmPackedOperand::Side::a, m, k, {a.data(), k});
        // B's columns as the kernel reads them, from B [k, n] as stored.
        const PanelPacker pack = [&](std::size_t column, std::size_t columns, std::size_t depthBegin, std::size_t depth, float* packed) {
            for (const auto& group : gemmColumnGroups(columns)) {
                for (std::size_t p = 0; p < depth; ++p) {
                    for (std::size_t j = 0; j < group.width; ++j) packed[group.first * depth + p * group.width + j] = b[(depthBegin + p) * n + column + group.first + j];
                }
            }
        };
        std::vector<std::vector<float>> results;
        for (const auto& pool : pools) {
            SCOPED_TRACE(fmt::format("{} threads", pool->threadCount()));
            std::vector<float> c(m * ldc, -7.0f), setFirst(m * ldc, -7.0f);
            std::vector<int> reports(m * n);
            std::mutex lock;
            panelGemm(*pool, m, n, k, rows, 0, pack, {c.data(), ldc, false},
                      [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
                          std::lock_guard guard(lock);
                          for (std::size_t i = r0; i < r1; ++i) {
                              for (std::size_t j = c0; j < c1; ++j) ++reports[i * n + j];
                          }
                      },
                      starts.data());
            EXPECT_EQ(std::count(reports.begin(), reports.end(), 1), static_cast<std::ptrdiff_t>(m * n)) << "each value reported once";
            for (std::size_t i = 0; i < m; ++i) std::fill_n(setFirst.data() + i * ldc, n, starts[i]);
            panelGemm(*pool, m, n, k, rows, 0, pack, {setFirst.data(), ldc, true});
            EXPECT_EQ(std::memcmp(c.data(), setFirst.data(), c.size() * sizeof(float)), 0) << "against C set first, padding included";
            results.push_back(std::move(c));
        }
        for (std::size_t p = 1; p < results.size(); ++p) {
            EXPECT_EQ(std::memcmp(results[0].data(), results[p].data(), results[0].size() * sizeof(float)), 0) << pools[p]->threadCount() << " threads";
        }
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                double sum = starts[i], size = std::fabs(starts[i]);
                for (std::size_t p = 0; p < k; ++p) {
                    sum += double(a[i * k + p]) * b[p * n + j];
                    size += std::fabs(double(a[i * k + p]) * b[p * n + j]);
                }
                wrong += std::fabs(results[0][i * ldc + j] - sum) > size * double(k) * 1.2e-7;
            }
        }
        EXPECT_EQ(wrong, 0u) << "against a float64 loop";
    }
}

// A product with B packed (a linear's weight) whose rows of C start at a bias sets each
// block to it on the thread that computes it: the bits of C set to the bias first and the
// product added, on 1, 3 and 4 threads, each block reported once, the padding of C's rows
// untouched, and a float64 loop's values within rounding. Columns that end inside the
// kernel's groups (300), a depth of several panels (1,100), one small enough to stay on the
// calling thread, and no depth at all (C is the bias).
TEST(MilGemm, PackedColumnsStartingAtABiasGiveTheBitsOfCSetFirst) {
    std::vector<std::unique_ptr<MilThreadPool>> pools;
    for (std::size_t threads : {1, 3, 4}) pools.push_back(std::make_unique<MilThreadPool>(threads));
    std::uint32_t seed = 500;
    for (auto [m, n, k] : std::vector<std::array<std::size_t, 3>>{{70, 300, 200}, {130, 50, 1100}, {3, 20, 10}, {9, 13, 0}}) {
        SCOPED_TRACE(fmt::format("{} x {} x {}", m, n, k));
        const auto x = miltest::randomValues(m * k, seed++), weight = miltest::randomValues(n * k, seed++), bias = miltest::randomValues(n, seed++);
        const std::size_t ldc = n + 3;
        const GemmPackedOperand packed(GemmPackedOperand::Side::b, n, k, {weight.data(), k, true});
        std::vector<float> first;
        for (const auto& pool : pools) {
            SCOPED_TRACE(fmt::format("{} threads", pool->threadCount()));
            std::vector<float> c(m * ldc, -7.0f), setFirst(m * ldc, -7.0f);
            std::vector<int> reports(m * n);
            std::mutex lock;
            const auto count = [&](std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
                std::lock_guard guard(lock);
                for (std::size_t i = r0; i < r1; ++i) std::for_each(reports.begin() + i * n + c0, reports.begin() + i * n + c1, [](int& seen) { ++seen; });
            };
            parallelGemm(*pool, m, n, k, {x.data(), k}, packed, {c.data(), ldc, false}, count, bias.data());
            EXPECT_EQ(std::count(reports.begin(), reports.end(), 1), static_cast<std::ptrdiff_t>(m * n)) << "each value reported once";
            for (std::size_t i = 0; i < m; ++i) std::copy(bias.begin(), bias.end(), setFirst.begin() + i * ldc);
            parallelGemm(*pool, m, n, k, {x.data(), k}, packed, {setFirst.data(), ldc, true});
            EXPECT_EQ(std::memcmp(c.data(), setFirst.data(), c.size() * sizeof(float)), 0) << "against C set first, padding included";
            if (first.empty()) first = c;
            EXPECT_EQ(std::memcmp(first.data(), c.data(), c.size() * sizeof(float)), 0) << "against one thread's bits";
        }
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                double sum = bias[j], size = std::fabs(bias[j]);
                for (std::size_t p = 0; p < k; ++p) {
                    const double term = double(x[i * k + p]) * weight[j * k + p];
                    sum += term;
                    size += std::fabs(term);
                }
                wrong += std::fabs(first[i * ldc + j] - sum) > size * double(k + 1) * 1.2e-7;
            }
        }
        EXPECT_EQ(wrong, 0u) << "against a float64 loop";
    }
}

TEST_F(MilProducts, ForbiddenFormsAreRefusedAtLoad) {
    struct Refused {
        std::string call;
        std::string output;
        std::string message;
        ModelError::Case kind;
    };
    const std::vector<Refused> refused{
        {"einsum(values = (x, z), equation = string(\"nchw,nhwu->nchu\"))", "tensor<fp32, [2, 3, 4, 4]>",
         "the einsum equation \"nchw,nhwu->nchu\" is not supported", ModelError::Case::unsupportedBundle},
        {"matmul(x = v, y = z, transpose_x = bool(true))", "tensor<fp32, [2, 4, 4]>", "x is a vector and cannot be transposed",
         ModelError::Case::damagedBundle},
        {"matmul(x = x, y = x)", "tensor<fp32, [2, 3, 4, 4]>", "do not multiply", ModelError::Case::damagedBundle},
    };
    for (std::size_t k = 0; k < refused.size(); ++k) {
        SCOPED_TRACE(refused[k].call);
        miltest::ProgramBuilder program("ios17");
        program.input("tensor<fp32, [2, 3, 4, 5]>", "x").input("tensor<fp32, [2, 5, 4, 4]>", "z").input("tensor<fp32, [5]>", "v");
        program.op(refused[k].output + " y = " + refused[k].call).output("y");
        try {
            miltest::writeAndLoad(folder / fmt::format("Refused{}.mlmodelc", k), program);
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.errorCase(), refused[k].kind) << error.what();
            EXPECT_NE(std::string(error.what()).find(refused[k].message), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace platform::mil
