// The smallest full synthesis chain, one second of speech, on the ML Program backend against
// torch on the same weights in the same run, one thread (run with QUILLBAY_ML_THREADS=1):
// 40 phoneme frames of 128 values through a text encoder (two convs of kernel 5), a length
// regulator (a gather to 86 frames, about a second at 22.05 kHz and hop 256), a decoder to an
// 80-band mel, and a HiFi-GAN-style vocoder (conv, three transposed convs x8, x8, x4 each with
// a residual dilated conv, leaky relu throughout, tanh) to 22,016 samples. Counters oursMs,
// torchMs and ortMs (ONNX Runtime on the network torch exports), each the median of five on
// one thread (torchAllThreadsMs and ortAllThreadsMs on every processor the process may run
// on), and maxDifference (of ours and torch's waveforms).

#include <benchmark/benchmark.h>

#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mil-torch-peer.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "support/support.hpp"

namespace {

const int described = milbench::describeAgainstTorchAndOrt();

constexpr int chainPhonemes = 40, chainFrames = 86, chainWidth = 128, chainMels = 80;

struct ChainUpsample {
    int in, out, kernel, stride;
};
constexpr ChainUpsample chainUpsamples[] = {{256, 128, 16, 8}, {128, 64, 16, 8}, {64, 32, 8, 4}};

constexpr const char* chainTorch = R"(
import os
import torch.nn.functional as F
w = {k: torch.from_numpy(v.astype(np.float32)) for k, v in inputs.items()}
frames = torch.tensor([i * 40 // 86 for i in range(86)])
def leaky(x):
    return F.leaky_relu(x, 0.1)
def chain():
    h = leaky(F.conv1d(w['x'], w['enc1'], w['enc1b'], padding=2))
    h = leaky(F.conv1d(h, w['enc2'], w['enc2b'], padding=2))
    h = h[:, :, frames]
    h = leaky(F.conv1d(h, w['dec1'], w['dec1b'], padding=2))
    y = F.conv1d(F.conv1d(h, w['mel'], w['melb']), w['pre'], w['preb'], padding=3)
    for u, (k, s) in enumerate(((16, 8), (16, 8), (8, 4))):
        y = F.conv_transpose1d(leaky(y), w['up%d' % u], w['up%db' % u], stride=s, padding=(k - s) // 2)
        y = y + F.conv1d(leaky(y), w['res%d' % u], w['res%db' % u], padding=3, dilation=3)
    return torch.tanh(F.conv1d(leaky(y), w['post'], w['postb'], padding=3))
with torch.no_grad():
    outputs['y'] = chain().numpy()
    outputs['ms'] = np.array([median(chain)])
    outputs['msAll'] = np.array([median(chain, ALL)])
def chain_of(given):
    w['x'] = given
    return chain()
x = w['x']
outputs['ortMs'] = np.array([ort(chain_of, [x])[0]])
outputs['ortAllMs'] = np.array([ort(chain_of, [x], ALL)[0]])
w['x'] = x
)";

std::string chainConv(miltest::FamilyBundle& bundle, miltest::NamedWeights& w, const std::string& x, const std::string& name, int in, int out,
                      int kernel, int length, int dilation = 1) {
    const int pad = dilation * (kernel / 2);
    bundle.program.op(fmt::format("tensor<fp32, [1, {}, {}]> {} = conv(x = {}, weight = {}, bias = {}, strides = tensor<int32, [1]>([1]), "
                                  "pad_type = string(\"custom\"), pad = tensor<int32, [2]>([{}, {}]), dilations = tensor<int32, [1]>([{}]), groups = int32(1))",
                                  out, length, name, x, bundle.weight(w.add(name, {out, in, kernel}, 1.0f / std::sqrt(float(in * kernel)))),
                                  bundle.weight(w.add(name + "b", {out}, 0.05f)), pad, pad, dilation));
    return name;
}

std::string chainLeaky(miltest::FamilyBundle& bundle, const std::string& x, int channels, int length) {
    const std::string name = x + "_l";
    bundle.program.op(fmt::format("tensor<fp32, [1, {}, {}]> {} = leaky_relu(x = {}, alpha = fp32(0x1.99999ap-4))", channels, length, name, x));
    return name;
}

void synthesisChain(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights w;
    miltest::FamilyBundle chain;
    chain.program.input(fmt::format("tensor<fp32, [1, {}, {}]>", chainWidth, chainPhonemes), "x");
    auto h = chainLeaky(chain, chainConv(chain, w, "x", "enc1", chainWidth, chainWidth, 5, chainPhonemes), chainWidth, chainPhonemes);
    h = chainLeaky(chain, chainConv(chain, w, h, "enc2", chainWidth, chainWidth, 5, chainPhonemes), chainWidth, chainPhonemes);
    std::vector<std::string> frames;
    for (int i = 0; i < chainFrames; ++i) frames.push_back(std::to_string(i * chainPhonemes / chainFrames));
    chain.program.op(fmt::format("tensor<fp32, [1, {}, {}]> regulated = gather(x = {}, indices = tensor<int32, [{}]>([{}]), axis = int32(2), "
                                 "batch_dims = int32(0), validate_indices = bool(false))",
                                 chainWidth, chainFrames, h, chainFrames, fmt::join(frames, ", ")));
    h = chainLeaky(chain, chainConv(chain, w, "regulated", "dec1", chainWidth, chainWidth, 5, chainFrames), chainWidth, chainFrames);
    const auto mel = chainConv(chain, w, h, "mel", chainWidth, chainMels, 1, chainFrames);
    auto y = chainConv(chain, w, mel, "pre", chainMels, 256, 7, chainFrames);
    int length = chainFrames;
    for (int u = 0; u < 3; ++u) {
        const auto& step = chainUpsamples[u];
        const auto x = chainLeaky(chain, y, step.in, length);
        length *= step.stride;
        const std::string up = "up" + std::to_string(u);
        chain.program.op(fmt::format("tensor<fp32, [1, {}, {}]> {} = conv_transpose(x = {}, weight = {}, bias = {}, strides = tensor<int32, [1]>([{}]), "
                                     "pad_type = string(\"same\"))",
                                     step.out, length, up, x, chain.weight(w.add(up, {step.in, step.out, step.kernel}, 1.0f / std::sqrt(float(step.in)))),
                                     chain.weight(w.add(up + "b", {step.out}, 0.05f)), step.stride));
        const auto residual = chainConv(chain, w, chainLeaky(chain, up, step.out, length), "res" + std::to_string(u), step.out, step.out, 3, length, 3);
        y = "sum" + std::to_string(u);
        chain.program.op(fmt::format("tensor<fp32, [1, {}, {}]> {} = add(x = {}, y = {})", step.out, length, y, up, residual));
    }
    const auto post = chainConv(chain, w, chainLeaky(chain, y, 32, length), "post", 32, 1, 7, length);
    chain.program.op(fmt::format("tensor<fp32, [1, 1, {}]> audio = tanh(x = {})", length, post)).output("audio");
    chain.write(folder / "Chain.mlmodelc");
    milbench::predictAgainstTorch(state, folder / "Chain.mlmodelc", w, {1, chainWidth, chainPhonemes}, "audio", chainTorch);
}

BENCHMARK(synthesisChain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
