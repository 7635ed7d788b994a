// Two conformer blocks (d = 256, 4 heads of 64, feed-forward 1,024, depthwise conv of kernel
// 31) over 10 s of encoder frames (250 frames of 40 ms) on the ML Program backend against
// torch on the same weights in the same run, one thread (run with QUILLBAY_ML_THREADS=1).
// Each block: half-step feed-forward (layer norm, linear, silu, linear), self-attention
// (layer norm, projections, scaled scores, softmax, output projection), the convolution
// module (layer norm, pointwise conv, GLU, depthwise conv, batch norm, silu, pointwise conv),
// a second half-step feed-forward and a final layer norm. Counters torchMs (the best of
// five) and maxDifference (of the two outputs).

#include <benchmark/benchmark.h>

#include <cmath>

#include <fmt/format.h>

#include "mil-torch-peer.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "support/support.hpp"

namespace {

// The same network is described twice, as torch code and as ML Program text that ConformerWriter
// emits one operation at a time. Each writer method appends its operations and returns the name of
// the last value, which the next method takes as its input. Weights are registered under the keys
// that the torch code looks up, so both sides compute from the same numbers. The benchmark writes
// the finished bundle to a temporary folder and hands it, the weights and the torch source to the
// shared comparison.
constexpr int conformerFrames = 250, conformerWidth = 256, conformerHeads = 4, conformerHead = 64, conformerInner = 1024,
              conformerKernel = 31, conformerDepth = 2;

// The sizes are repeated here as literals: 256, 250, 4, 64, padding 15 and two blocks. A change to
// the constants above has to be made here too, or the two sides no longer compute the same
// network. The weight keys must also match the writer's, such as "b0f1b" for the bias of the first
// linear layer in block 0's first feed-forward.
constexpr const char* conformerTorch = R"(
import os
import torch.nn.functional as F
w = {k: torch.from_numpy(v.astype(np.float32)) for k, v in inputs.items()}
def ln(x, p):
    return F.layer_norm(x, (256,), w[p + 'g'], w[p + 'b'], 1e-5)
def ff(x, p):
    return F.linear(F.silu(F.linear(ln(x, p + 'n'), w[p + '1'], w[p + '1b'])), w[p + '2'], w[p + '2b'])
def block(x, b):
    x = x + 0.5 * ff(x, b + 'f')
    y = ln(x, b + 'an')
    q, k, v = (F.linear(y, w[b + n], w[b + n + 'b']).reshape(1, 250, 4, 64).transpose(1, 2) for n in ('q', 'k', 'v'))
    a = torch.softmax(q @ k.transpose(2, 3) * 0.125, -1) @ v
    x = x + F.linear(a.transpose(1, 2).reshape(1, 250, 256), w[b + 'o'], w[b + 'ob'])
    c = ln(x, b + 'cn').transpose(1, 2)
    c = F.glu(F.conv1d(c, w[b + 'pw1'], w[b + 'pw1b']), 1)
    c = F.conv1d(c, w[b + 'dw'], w[b + 'dwb'], padding=15, groups=256)
    c = F.silu(F.batch_norm(c, w[b + 'bnmean'], w[b + 'bnvar'], w[b + 'bng'], w[b + 'bnb'], False, 0.0, 1e-5))
    x = x + F.conv1d(c, w[b + 'pw2'], w[b + 'pw2b']).transpose(1, 2)
    x = x + 0.5 * ff(x, b + 'g')
    return ln(x, b + 'on')
def encoder():
    x = w['x']
    for b in range(2):
        x = block(x, 'b' + str(b))
    return x
with torch.no_grad():
    outputs['y'] = encoder().numpy()
    outputs['ms'] = np.array([best(encoder)])
    outputs['msAll'] = np.array([best(encoder, os.cpu_count())])
)";

// Builds the program text in call order, so an operation can only refer to values already emitted.
// One writer has to serve all blocks, because the counter behind the value names belongs to it; a
// second writer on the same bundle would start again at v0.
class ConformerWriter {
public:
    ConformerWriter(miltest::FamilyBundle& bundle, miltest::NamedWeights& w) : bundle_(bundle), w_(w) {}

    // The value's name.
    std::string op(const std::string& type, const std::string& expression) {
        const std::string name = fmt::format("v{}", next_++);
        bundle_.program.op(type + " " + name + " = " + expression);
        return name;
    }
    // Registers the weight once for torch, under its name, and once in the bundle, and returns the
    // text by which an operation refers to it.
    std::string weight(const std::string& name, std::vector<std::int64_t> shape, float scale) {
        return bundle_.weight(w_.add(name, std::move(shape), scale));
    }
    std::string layerNorm(const std::string& x, const std::string& p) {
        auto& gamma = w_.add(p + "g", {conformerWidth}, 0.1f);
        // Moves the scale factors up by one, so that the norm roughly keeps its input's size. This
        // has to happen before gamma goes to the bundle, so that both sides get the shifted
        // values.
        for (float& g : gamma.values) g += 1.0f;
        // The hexadecimal epsilon is 1e-5 as a 32-bit float, the value the torch code passes.
        return op(rows(conformerWidth), fmt::format("layer_norm(x = {}, axes = tensor<int32, [1]>([-1]), gamma = {}, beta = {}, epsilon = fp32(0x1.4f8b58p-17))",
                                                    x, bundle_.weight(gamma), weight(p + "b", {conformerWidth}, 0.1f)));
    }
    std::string linear(const std::string& x, const std::string& p, int in, int out) {
        // The weight is stored as output by input, the order torch's linear expects. Scaling by
        // one over the square root of the input width, 1/16 for 256 and 1/32 for 1,024, keeps the
        // outputs from growing with the width.
        return op(rows(out), fmt::format("linear(x = {}, weight = {}, bias = {})", x, weight(p, {out, in}, 1.0f / std::sqrt(float(in))),
                                         weight(p + "b", {out}, 0.05f)));
    }
    std::string feedForward(const std::string& x, const std::string& p) {
        const auto inner = op(rows(conformerInner), fmt::format("silu(x = {})", linear(layerNorm(x, p + "n"), p + "1", conformerWidth, conformerInner)));
        // 0x1p-1 is 0.5, the half step. The sum below adds it to the x that came in, not to the
        // normalized one.
        const auto half = op(rows(conformerWidth), fmt::format("mul(x = {}, y = fp32(0x1p-1))", linear(inner, p + "2", conformerInner, conformerWidth)));
        return op(rows(conformerWidth), fmt::format("add(x = {}, y = {})", x, half));
    }
    std::string attention(const std::string& x, const std::string& b) {
        const auto y = layerNorm(x, b + "an");
        const std::string heads = fmt::format("tensor<fp32, [1, {}, {}, {}]>", conformerHeads, conformerFrames, conformerHead);
        std::string qkv[3];
        const char* names[] = {"q", "k", "v"};
        for (int i = 0; i < 3; ++i) {
            // The width is split into 4 heads of 64 while it is still the last axis, and only then
            // do heads and frames change places. Reshaping straight to [1, 4, 250, 64] would give
            // the same shape but mix values of different frames.
            const auto split = op(fmt::format("tensor<fp32, [1, {}, {}, {}]>", conformerFrames, conformerHeads, conformerHead),
                                  fmt::format("reshape(x = {}, shape = tensor<int32, [4]>([1, {}, {}, {}]))", linear(y, b + names[i], conformerWidth, conformerWidth),
                                              conformerFrames, conformerHeads, conformerHead));
            qkv[i] = op(heads, fmt::format("transpose(x = {}, perm = tensor<int32, [4]>([0, 2, 1, 3]))", split));
        }
        const std::string scores = fmt::format("tensor<fp32, [1, {}, {}, {}]>", conformerHeads, conformerFrames, conformerFrames);
        // Transposing the keys turns [1, 4, 250, 64] into [1, 4, 64, 250], so each head gets a 250
        // by 250 table of scores, frame against frame.
        const auto s = op(scores, fmt::format("matmul(x = {}, y = {}, transpose_x = bool(false), transpose_y = bool(true))", qkv[0], qkv[1]));
        // 0x1p-3 is 0.125, one over the square root of the head size 64. It is a literal, so it
        // has to follow any change of conformerHead.
        const auto scaled = op(scores, fmt::format("mul(x = {}, y = fp32(0x1p-3))", s));
        const auto p = op(scores, fmt::format("softmax(x = {}, axis = int32(-1))", scaled));
        const auto a = op(heads, fmt::format("matmul(x = {}, y = {}, transpose_x = bool(false), transpose_y = bool(false))", p, qkv[2]));
        // Undoes the earlier swap, so that the four heads of a frame lie side by side again before
        // the reshape joins them into 256 values.
        const auto back = op(fmt::format("tensor<fp32, [1, {}, {}, {}]>", conformerFrames, conformerHeads, conformerHead),
                             fmt::format("transpose(x = {}, perm = tensor<int32, [4]>([0, 2, 1, 3]))", a));
        const auto merged = op(rows(conformerWidth), fmt::format("reshape(x = {}, shape = tensor<int32, [3]>([1, {}, {}]))", back, conformerFrames, conformerWidth));
        return op(rows(conformerWidth), fmt::format("add(x = {}, y = {})", x, linear(merged, b + "o", conformerWidth, conformerWidth)));
    }
    std::string convolution(const std::string& x, const std::string& b) {
        const auto channels = [](int c) { return fmt::format("tensor<fp32, [1, {}, {}]>", c, conformerFrames); };
        // Convolutions take channels before frames, so the module works on [1, 256, 250] and turns
        // back at its end.
        const auto c = op(channels(conformerWidth), fmt::format("transpose(x = {}, perm = tensor<int32, [3]>([0, 2, 1]))", layerNorm(x, b + "cn")));
        // Doubles the channels to 512, because the gated unit below uses one half as values and
        // the other as gates.
        const auto pw1 = op(channels(2 * conformerWidth),
                            fmt::format("conv(x = {}, weight = {}, bias = {}, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
                                        "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
                                        c, weight(b + "pw1", {2 * conformerWidth, conformerWidth, 1}, 1.0f / 16), weight(b + "pw1b", {2 * conformerWidth}, 0.05f)));
        // A split yields two values, while op() names just one, so both names are taken from the
        // same counter and the line is written directly. The first half is the value and the
        // second the gate, as in torch's glu.
        const std::string value = fmt::format("v{}", next_++), gate = fmt::format("v{}", next_++);
        bundle_.program.op(fmt::format("{0} {1}, {0} {2} = split(x = {3}, num_splits = int32(2), axis = int32(1))", channels(conformerWidth), value, gate, pw1));
        // The inner op() call runs while the arguments are being built, so the sigmoid is emitted
        // before the multiplication that uses it.
        const auto glu = op(channels(conformerWidth), fmt::format("mul(x = {}, y = {})", value, op(channels(conformerWidth), fmt::format("sigmoid(x = {})", gate))));
        // With as many groups as channels, each channel has its own filter, hence the 1 in the
        // weight's shape. Padding of 15 on both sides keeps the length: 250 + 30 - 31 + 1 = 250.
        // It is a literal and has to stay at half of conformerKernel - 1.
        const auto dw = op(channels(conformerWidth),
                           fmt::format("conv(x = {}, weight = {}, bias = {}, strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), "
                                       "pad = tensor<int32, [2]>([15, 15]), dilations = tensor<int32, [1]>([1]), groups = int32({}))",
                                       glu, weight(b + "dw", {conformerWidth, 1, conformerKernel}, 0.2f), weight(b + "dwb", {conformerWidth}, 0.05f), conformerWidth));
        auto& variance = w_.add(b + "bnvar", {conformerWidth}, 0.5f);
        // As with gamma, the shift is made in the registered weight before the bundle receives it,
        // so torch normalizes with the same variances.
        for (float& v : variance.values) v += 1.0f;
        const auto norm = op(channels(conformerWidth),
                             fmt::format("batch_norm(x = {}, mean = {}, variance = {}, gamma = {}, beta = {}, epsilon = fp32(0x1.4f8b58p-17))", dw,
                                         weight(b + "bnmean", {conformerWidth}, 0.1f), bundle_.weight(variance), weight(b + "bng", {conformerWidth}, 1.0f),
                                         weight(b + "bnb", {conformerWidth}, 0.1f)));
        const auto act = op(channels(conformerWidth), fmt::format("silu(x = {})", norm));
        const auto pw2 = op(channels(conformerWidth),
                            fmt::format("conv(x = {}, weight = {}, bias = {}, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
                                        "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
                                        act, weight(b + "pw2", {conformerWidth, conformerWidth, 1}, 1.0f / 16), weight(b + "pw2b", {conformerWidth}, 0.05f)));
        const auto out = op(rows(conformerWidth), fmt::format("transpose(x = {}, perm = tensor<int32, [3]>([0, 2, 1]))", pw2));
        return op(rows(conformerWidth), fmt::format("add(x = {}, y = {})", x, out));
    }
    // The prefix keeps the blocks' weights apart: "b0" leads to "b0f", "b0an", "b0cn", "b0g" and
    // "b0on". The order of the five steps must match block() in the torch source.
    std::string block(const std::string& x, const std::string& b) {
        auto y = feedForward(x, b + "f");
        y = attention(y, b);
        y = convolution(y, b);
        y = feedForward(y, b + "g");
        return layerNorm(y, b + "on");
    }

private:
    static std::string rows(int width) { return fmt::format("tensor<fp32, [1, {}, {}]>", conformerFrames, width); }

    // Both are held by reference, so the bundle and the weights must outlive the writer.
    miltest::FamilyBundle& bundle_;
    miltest::NamedWeights& w_;
    int next_ = 0;
};

void conformerBlocks(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights w;
    miltest::FamilyBundle encoder;
    encoder.program.input(fmt::format("tensor<fp32, [1, {}, {}]>", conformerFrames, conformerWidth), "x");
    ConformerWriter writer(encoder, w);
    std::string y = "x";
    // Each block takes the name returned by the one before. A block uses 44 value names, so the
    // first returns "v43" and the second "v87".
    for (int b = 0; b < conformerDepth; ++b) y = writer.block(y, "b" + std::to_string(b));
    encoder.program.output(y);
    encoder.write(folder / "Conformer.mlmodelc");
    // y is the generated name of the program's output, while torch stores its result under the
    // fixed key 'y'.
    milbench::predictAgainstTorch(state, folder / "Conformer.mlmodelc", w, {1, conformerFrames, conformerWidth}, y, conformerTorch);
}

// Wall time also covers work done on other threads, which the main thread's CPU time would miss.
BENCHMARK(conformerBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
