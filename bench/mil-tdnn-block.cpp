// A TDNN/ECAPA-style speaker-embedding block on the ML Program backend against torch in the
// same run, one thread (run with QUILLBAY_ML_THREADS=1): 10 s of 80 filter-bank features
// (1,000 frames) through a conv of kernel 5 to 256 channels, three dilated convs (kernel 3,
// dilations 2, 3, 4) each with batch norm, relu, squeeze-excitation and a residual add, then
// attentive statistics pooling and a linear layer to 192 values. torch and ONNX Runtime run
// the same weights: counters oursMs, torchMs and ortMs (each the median of five, on one
// thread; torchAllThreadsMs and ortAllThreadsMs on every processor the process may run on)
// and maxDifference (of ours and torch's embeddings).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "mil-torch-peer.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "support/support.hpp"

namespace {

// Builds a speaker-embedding network as program text, writes it to a temporary folder and hands it
// to a shared helper together with a torch script of the same network. The weights live in one
// named collection: each is added once, written into the bundle and passed on to the script, which
// looks it up by the same name. A helper emits the repeated conv, batch norm and relu, and returns
// the name of its result for the next op to read. Names and shapes must therefore agree between
// the C++ and the Python.
const int described = milbench::describeAgainstTorchAndOrt();

// The statistics are a mean and a deviation per channel, so the last linear layer takes 2 × 256 =
// 512 values.
constexpr int tdnnFrames = 1000, tdnnBins = 80, tdnnChannels = 256, tdnnSqueeze = 64, tdnnAttention = 128, tdnnEmbedding = 192;
constexpr int tdnnDilations[] = {2, 3, 4};

// The weight names are put together as in the C++ below: 'conv' + '1' + 'b' is the bias of the
// first dilated conv. Batch norm runs with training False, so it uses the stored mean and variance
// as the program's op does. block() reads the global x, which is why block_of assigns its argument
// to x first: the network handed to ort then depends on that argument.
constexpr const char* tdnnTorch = R"(
import os
import torch.nn.functional as F
w = {k: torch.from_numpy(v.astype(np.float32)) for k, v in inputs.items()}
x = w['x']
def bn(y, p):
    return F.batch_norm(y, w[p + 'mean'], w[p + 'var'], w[p + 'gamma'], w[p + 'beta'], False, 0.0, 1e-5)
def block():
    h = F.relu(bn(F.conv1d(x, w['conv0'], w['conv0b'], padding=2), 'bn0'))
    for u, d in enumerate((2, 3, 4)):
        u = str(u + 1)
        y = F.relu(bn(F.conv1d(h, w['conv' + u], w['conv' + u + 'b'], padding=d, dilation=d), 'bn' + u))
        s = F.relu(F.linear(y.mean(2), w['sq' + u], w['sq' + u + 'b']))
        e = torch.sigmoid(F.linear(s, w['ex' + u], w['ex' + u + 'b']))
        h = h + y * e[:, :, None]
    a = F.conv1d(torch.tanh(F.conv1d(h, w['att1'], w['att1b'])), w['att2'], w['att2b'])
    a = torch.softmax(a, 2)
    mu = (a * h).sum(2)
    sd = torch.sqrt(((a * h * h).sum(2) - mu * mu).clamp(min=1e-5))
    return F.linear(torch.cat([mu, sd], 1), w['out'], w['outb'])
with torch.no_grad():
    outputs['y'] = block().numpy()
    outputs['ms'] = np.array([median(block)])
    outputs['msAll'] = np.array([median(block, ALL)])
def block_of(given):
    global x
    x = given
    return block()
outputs['ortMs'] = np.array([ort(block_of, [w['x']])[0]])
outputs['ortAllMs'] = np.array([ort(block_of, [w['x']], ALL)[0]])
)";

// Appends conv, batch norm and relu under the names c, n and r followed by u, and returns the
// relu's name. u must differ between calls, since it also names the weights. The padding dilation
// * (kernel / 2) keeps the 1,000 frames for odd kernels: kernel 5 with dilation 1 pads 2 on each
// side, kernel 3 with dilation 4 pads 4. mean and variance are references that are read after
// further w.add calls, so the collection has to keep them valid while it grows.
std::string tdnnConvNorm(miltest::FamilyBundle& bundle, miltest::NamedWeights& w, const std::string& in, int inChannels, int kernel,
                         int dilation, const std::string& u) {
    const std::string wide = fmt::format("tensor<fp32, [1, {}, {}]>", tdnnChannels, tdnnFrames);
    auto& mean = w.add("bn" + u + "mean", {tdnnChannels}, 0.1f);
    auto& variance = w.add("bn" + u + "var", {tdnnChannels}, 0.5f);
    // Batch norm divides by the root of the variance, so the values are shifted up by one. The
    // change is made through the reference, before bundle.weight reads it, so the program and the
    // torch script get the same shifted values.
    for (float& v : variance.values) v += 1.0f;
    // The epsilon 0x1.4f8b58p-17 is 1e-5 as a float, the value the script passes to F.batch_norm.
    bundle.program
        .op(fmt::format("{} c{} = conv(x = {}, weight = {}, bias = {}, strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), "
                        "pad = tensor<int32, [2]>([{}, {}]), dilations = tensor<int32, [1]>([{}]), groups = int32(1))",
                        wide, u, in, bundle.weight(w.add("conv" + u, {tdnnChannels, inChannels, kernel}, 1.0f / std::sqrt(float(inChannels * kernel)))),
                        bundle.weight(w.add("conv" + u + "b", {tdnnChannels}, 0.1f)), dilation * (kernel / 2), dilation * (kernel / 2), dilation))
        .op(fmt::format("{} n{} = batch_norm(x = c{}, mean = {}, variance = {}, gamma = {}, beta = {}, epsilon = fp32(0x1.4f8b58p-17))", wide, u, u,
                        bundle.weight(mean), bundle.weight(variance), bundle.weight(w.add("bn" + u + "gamma", {tdnnChannels}, 1.0f)),
                        bundle.weight(w.add("bn" + u + "beta", {tdnnChannels}, 0.1f))))
        .op(fmt::format("{} r{} = relu(x = n{})", wide, u, u));
    return "r" + u;
}

void tdnnBlock(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights w;
    miltest::FamilyBundle block;
    const std::string wide = fmt::format("tensor<fp32, [1, {}, {}]>", tdnnChannels, tdnnFrames);
    block.program.input(fmt::format("tensor<fp32, [1, {}, {}]>", tdnnBins, tdnnFrames), "x");
    // This first conv widens 80 bins to 256 channels, which the units need: each adds its result
    // to its input, so both must have the same shape.
    std::string h = tdnnConvNorm(block, w, "x", tdnnBins, 5, 1, "0");
    // Units count from 1 because "0" already names the first conv's ops and weights; the dilation
    // is therefore at unit - 1, giving 2 for unit 1 and 4 for unit 3.
    for (int unit = 1; unit <= 3; ++unit) {
        const std::string u = std::to_string(unit);
        const std::string y = tdnnConvNorm(block, w, h, tdnnChannels, 3, tdnnDilations[unit - 1], u);
        // Squeeze-excitation: the mean over the frames gives one value per channel, two linear
        // layers take 256 to 64 and back, and the sigmoid turns the result into a gain between 0
        // and 1. expand_dims makes it [1, 256, 1], so that mul broadcasts each gain over all 1,000
        // frames. The scaled signal is then added to h, the unit's input, not to y. Linear weights
        // are laid out [out, in].
        block.program
            .op(fmt::format("tensor<fp32, [1, {}]> z{} = reduce_mean(x = {}, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))", tdnnChannels, u, y))
            .op(fmt::format("tensor<fp32, [1, {}]> s{} = linear(x = z{}, weight = {}, bias = {})", tdnnSqueeze, u, u,
                            block.weight(w.add("sq" + u, {tdnnSqueeze, tdnnChannels}, 0.1f)), block.weight(w.add("sq" + u + "b", {tdnnSqueeze}, 0.1f))))
            .op(fmt::format("tensor<fp32, [1, {}]> sr{} = relu(x = s{})", tdnnSqueeze, u, u))
            .op(fmt::format("tensor<fp32, [1, {}]> e{} = linear(x = sr{}, weight = {}, bias = {})", tdnnChannels, u, u,
                            block.weight(w.add("ex" + u, {tdnnChannels, tdnnSqueeze}, 0.2f)), block.weight(w.add("ex" + u + "b", {tdnnChannels}, 0.1f))))
            .op(fmt::format("tensor<fp32, [1, {}]> g{} = sigmoid(x = e{})", tdnnChannels, u, u))
            .op(fmt::format("tensor<fp32, [1, {}, 1]> gx{} = expand_dims(x = g{}, axes = tensor<int32, [1]>([2]))", tdnnChannels, u, u))
            .op(fmt::format("{} m{} = mul(x = {}, y = gx{})", wide, u, y, u))
            .op(fmt::format("{} h{} = add(x = {}, y = m{})", wide, u, h, u));
        h = "h" + u;
    }
    // The softmax runs over the frames, so each channel's attention weights sum to 1 and mu is a
    // weighted mean. The variance is the weighted mean of the squares less mu squared; ahh reuses
    // ah, being a · h · h. Rounding can leave that difference slightly below zero where a channel
    // barely varies, so it is raised to at least 1e-5 before the root, as clamp does in the
    // script.
    block.program
        .op(fmt::format("tensor<fp32, [1, {}, {}]> a1 = conv(x = {}, weight = {}, bias = {}, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
                        "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
                        tdnnAttention, tdnnFrames, h, block.weight(w.add("att1", {tdnnAttention, tdnnChannels, 1}, 0.1f)),
                        block.weight(w.add("att1b", {tdnnAttention}, 0.1f))))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> a2 = tanh(x = a1)", tdnnAttention, tdnnFrames))
        .op(fmt::format("{} a3 = conv(x = a2, weight = {}, bias = {}, strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
                        "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
                        wide, block.weight(w.add("att2", {tdnnChannels, tdnnAttention, 1}, 0.2f)), block.weight(w.add("att2b", {tdnnChannels}, 0.1f))))
        .op(fmt::format("{} a = softmax(x = a3, axis = int32(2))", wide))
        .op(fmt::format("{} ah = mul(x = a, y = {})", wide, h))
        .op(fmt::format("tensor<fp32, [1, {}]> mu = reduce_sum(x = ah, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))", tdnnChannels))
        .op(fmt::format("{} ahh = mul(x = ah, y = {})", wide, h))
        .op(fmt::format("tensor<fp32, [1, {}]> second = reduce_sum(x = ahh, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))", tdnnChannels))
        .op(fmt::format("tensor<fp32, [1, {}]> musq = mul(x = mu, y = mu)", tdnnChannels))
        .op(fmt::format("tensor<fp32, [1, {}]> var = sub(x = second, y = musq)", tdnnChannels))
        .op(fmt::format("tensor<fp32, [1, {}]> varc = maximum(x = var, y = fp32(0x1.4f8b58p-17))", tdnnChannels))
        .op(fmt::format("tensor<fp32, [1, {}]> sd = sqrt(x = varc)", tdnnChannels))
        .op(fmt::format("tensor<fp32, [1, {}]> stats = concat(values = (mu, sd), axis = int32(1), interleave = bool(false))", 2 * tdnnChannels))
        .op(fmt::format("tensor<fp32, [1, {}]> embedding = linear(x = stats, weight = {}, bias = {})", tdnnEmbedding,
                        block.weight(w.add("out", {tdnnEmbedding, 2 * tdnnChannels}, 0.05f)), block.weight(w.add("outb", {tdnnEmbedding}, 0.1f))))
        .output("embedding");
    block.write(folder / "Tdnn.mlmodelc");
    // The bundle has to be on disk by now, as the helper is given its path. The shape is that of
    // the input x, and "embedding" must match the name passed to output above.
    milbench::predictAgainstTorch(state, folder / "Tdnn.mlmodelc", w, {1, tdnnBins, tdnnFrames}, "embedding", tdnnTorch);
}

BENCHMARK(tdnnBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
