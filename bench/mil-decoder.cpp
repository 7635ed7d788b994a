// The ML Program backend's decoder work against torch in the same run, one thread (run
// with QUILLBAY_ML_THREADS=1):
//  - attention1500: scaled_dot_product_attention over 1,500 frames, 8 heads of 64;
//  - decoderStep: one generate step of a 2-layer transformer decoder (d = 512, 8 heads,
//    feed-forward 2,048) over key/value caches of 1,024 positions kept in fp16 state,
//    the step at position 512; torch runs the same layers with an explicit cache.
// Counter torchMs: torch's time for the same work, the best of five.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace {

constexpr std::int64_t frames = 1500, heads = 8, headSize = 64;
constexpr std::int64_t model = heads * headSize, hidden = 2048, cache = 1024, layers = 2, stepPosition = 512;

constexpr const char* decoderPeer = R"(
import time
import math
import torch
import torch.nn.functional as F
torch.set_num_threads(1)
torch.manual_seed(1)
def best(f):
    f()
    times = []
    for _ in range(5):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times) * 1000
q, k, v = (torch.randn(1, 8, 1500, 64) for _ in range(3))
def attention():
    return torch.softmax(q @ k.transpose(-2, -1) / 8.0, -1) @ v
D, H, E, C, P = 512, 8, 64, 1024, 512
def linear(i, o):
    return torch.randn(o, i) / math.sqrt(i), torch.zeros(o)
layers = [dict(q=linear(D, D), k=linear(D, D), v=linear(D, D), o=linear(D, D), f1=linear(D, 2048), f2=linear(2048, D),
               kc=torch.zeros(1, H, C, E), vc=torch.zeros(1, H, C, E)) for _ in range(2)]
x = torch.randn(1, 1, D)
mask = torch.arange(C) <= P
def step():
    y = x
    for l in layers:
        h = F.layer_norm(y, (D,))
        heads = lambda w: F.linear(h, *w).reshape(1, 1, H, E).transpose(1, 2)
        l['kc'][:, :, P] = heads(l['k'])[:, :, 0]
        l['vc'][:, :, P] = heads(l['v'])[:, :, 0]
        s = heads(l['q']) @ l['kc'].transpose(-2, -1) / 8.0
        a = torch.softmax(s.masked_fill(~mask, float('-inf')), -1) @ l['vc']
        y = y + F.linear(a.transpose(1, 2).reshape(1, 1, D), *l['o'])
        h = F.layer_norm(y, (D,))
        y = y + F.linear(F.gelu(F.linear(h, *l['f1'])), *l['f2'])
    return y
with torch.no_grad():
    print(best(attention), best(step))
)";

double decoderPeerMs(const testsupport::TemporaryFolder& folder, int which) {
    testsupport::writeFile(folder / "peer.py", decoderPeer);
    const auto run = testsupport::runCommand({testsupport::systemPython(), (folder / "peer.py").string()});
    double times[2] = {-1, -1};
    if (run.status == 0) std::sscanf(run.output.c_str(), "%lf %lf", &times[0], &times[1]);
    return times[which];
}

void attention1500(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const std::string type = fmt::format("tensor<fp32, [1, {}, {}, {}]>", heads, frames, headSize);
    miltest::ProgramBuilder program;
    program.input(type, "q").input(type, "k").input(type, "v").op(type + " o = scaled_dot_product_attention(query = q, key = k, value = v)").output("o");
    auto bundle = miltest::writeAndLoad(folder / "Attention.mlmodelc", program);
    platform::DictionaryFeatureProvider::Features features;
    std::uint32_t seed = 1;
    for (const char* name : {"q", "k", "v"}) features[name] = miltest::multiArray(miltest::randomArray({1, heads, frames, headSize}, seed++));
    const platform::DictionaryFeatureProvider inputs(features);
    for (auto _ : state) {
        auto outputs = bundle.prediction(inputs);
        benchmark::DoNotOptimize(outputs);
    }
    state.counters["torchMs"] = decoderPeerMs(folder, 0);
}

// One layer of the generate function: pre-norm attention over the cache, then a pre-norm
// feed-forward block, each with its residual.
void decoderLayer(miltest::ProgramBuilder& program, miltest::BlobFileWriter& blobs, int layer, const std::string& in, const std::string& out) {
    auto weight = [&](std::int64_t rows, std::int64_t columns, std::uint32_t seed) {
        const float bound = 1.0f / std::sqrt(static_cast<float>(columns));
        return miltest::blobLiteral(fmt::format("tensor<fp32, [{}, {}]>", rows, columns),
                                    blobs.addFloats(platform::mil::MilDataType::fp32, miltest::randomValues(static_cast<std::size_t>(rows * columns), seed, -bound, bound)));
    };
    const auto ints = [](const std::vector<int>& values) { return miltest::intsLiteral(values); };
    const std::string p = fmt::format("l{}_", layer), row = fmt::format("tensor<fp32, [1, 1, {}]>", model);
    const std::string split = fmt::format("tensor<fp32, [1, 1, {}, {}]>", heads, headSize), perHead = fmt::format("tensor<fp32, [1, {}, 1, {}]>", heads, headSize);
    const std::string stored = fmt::format("tensor<fp16, [1, {}, {}, {}]>", heads, cache, headSize), wide = fmt::format("tensor<fp32, [1, {}, {}, {}]>", heads, cache, headSize);
    const auto seed = static_cast<std::uint32_t>(layer * 16);
    program.op(fmt::format("{} {}h = layer_norm(x = {}, axes = {}, epsilon = fp32(0x1.4f8b58p-17))", row, p, in, ints({-1})));
    for (const auto& [name, offset] : {std::pair{"q", 1}, std::pair{"k", 2}, std::pair{"v", 3}}) {
        program.op(fmt::format("{} {}{}f = linear(x = {}h, weight = {})", row, p, name, p, weight(model, model, seed + static_cast<std::uint32_t>(offset))))
            .op(fmt::format("{} {}{}s = reshape(x = {}{}f, shape = {})", split, p, name, p, name, ints({1, 1, static_cast<int>(heads), static_cast<int>(headSize)})))
            .op(fmt::format("{} {}{}t = transpose(x = {}{}s, perm = {})", perHead, p, name, p, name, ints({0, 2, 1, 3})));
    }
    for (const char* name : {"k", "v"}) {
        program.op(fmt::format("tensor<fp16, [1, {}, 1, {}]> {}{}16 = cast(x = {}{}t, dtype = string(\"fp16\"))", heads, headSize, p, name, p, name))
            .op(fmt::format("{} {}{}r = read_state(input = {}{}_cache)", stored, p, name, p, name))
            .op(fmt::format("{} {}{}u = slice_update(x = {}{}r, update = {}{}16, begin = begin, end = end)", stored, p, name, p, name, p, name))
            .op(fmt::format("write_state(data = {}{}u, input = {}{}_cache)", p, name, p, name))
            .op(fmt::format("{} {}{}all16 = read_state(input = {}{}_cache)", stored, p, name, p, name))
            .op(fmt::format("{} {}{}all = cast(x = {}{}all16, dtype = string(\"fp32\"))", wide, p, name, p, name));
    }
    program.op(fmt::format("{} {}a = scaled_dot_product_attention(query = {}qt, key = {}kall, value = {}vall, attn_mask = valid)", perHead, p, p, p, p))
        .op(fmt::format("{} {}at = transpose(x = {}a, perm = {})", split, p, p, ints({0, 2, 1, 3})))
        .op(fmt::format("{} {}ar = reshape(x = {}at, shape = {})", row, p, p, ints({1, 1, static_cast<int>(model)})))
        .op(fmt::format("{} {}ao = linear(x = {}ar, weight = {})", row, p, p, weight(model, model, seed + 4)))
        .op(fmt::format("{} {}r1 = add(x = {}, y = {}ao)", row, p, in, p))
        .op(fmt::format("{} {}h2 = layer_norm(x = {}r1, axes = {}, epsilon = fp32(0x1.4f8b58p-17))", row, p, p, ints({-1})))
        .op(fmt::format("tensor<fp32, [1, 1, {}]> {}f1 = linear(x = {}h2, weight = {})", hidden, p, p, weight(hidden, model, seed + 5)))
        .op(fmt::format("tensor<fp32, [1, 1, {}]> {}g = gelu(x = {}f1, mode = string(\"EXACT\"))", hidden, p, p))
        .op(fmt::format("{} {}f2 = linear(x = {}g, weight = {})", row, p, p, weight(model, hidden, seed + 6)))
        .op(fmt::format("{} {} = add(x = {}r1, y = {}f2)", row, out, p, p));
}

void decoderStep(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::BlobFileWriter blobs;
    miltest::ProgramBuilder program("ios18", "generate");
    const std::string states = fmt::format("state<tensor<fp16, [1, {}, {}, {}]>>", heads, cache, headSize);
    for (int layer = 0; layer < layers; ++layer) program.input(states, fmt::format("l{}_k_cache", layer)).input(states, fmt::format("l{}_v_cache", layer));
    program.input("tensor<int32, [1]>", "position").input(fmt::format("tensor<fp32, [1, 1, {}]>", model), "x");
    const auto ints = [](const std::vector<int>& values) { return miltest::intsLiteral(values); };
    program.op("tensor<int32, [1]> next = add(x = position, y = int32(1))")
        .op("tensor<int32, [4]> begin = concat(values = (" + ints({0, 0}) + ", position, " + ints({0}) + "), axis = int32(0), interleave = bool(false))")
        .op(fmt::format("tensor<int32, [4]> end = concat(values = ({}, next, {}), axis = int32(0), interleave = bool(false))", ints({1, static_cast<int>(heads)}),
                        ints({static_cast<int>(headSize)})))
        .op(fmt::format("tensor<int32, [{0}]> positions = range_1d(end = int32({0}), start = int32(0), step = int32(1))", cache))
        .op(fmt::format("tensor<bool, [{}]> valid = less_equal(x = positions, y = position)", cache));
    for (int layer = 0; layer < layers; ++layer) decoderLayer(program, blobs, layer, layer ? fmt::format("y{}", layer - 1) : "x", fmt::format("y{}", layer));
    program.output(fmt::format("y{}", layers - 1));
    auto bundle = miltest::writeAndLoad(folder / "Decoder.mlmodelc", program, miltest::describeProgram(program.program()), blobs.bytes());
    auto cacheState = bundle.makeState();
    const platform::DictionaryFeatureProvider inputs(
        {{"x", miltest::multiArray(miltest::randomArray({1, 1, model}, 9))},
         {"position", miltest::multiArray({.shape = {1}, .values = {static_cast<float>(stepPosition)}, .dtype = "int32"}, platform::MultiArrayDataType::int32)}});
    for (auto _ : state) {
        auto outputs = bundle.prediction(inputs, *cacheState);
        benchmark::DoNotOptimize(outputs);
    }
    state.counters["torchMs"] = decoderPeerMs(folder, 1);
}

BENCHMARK(attention1500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decoderStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
