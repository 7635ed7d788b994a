// The ML Program backend's decoder work against torch in the same run, one thread (run
// with QUILLBAY_ML_THREADS=1):
//  - attention1500: scaled_dot_product_attention over 1,500 frames, 8 heads of 64;
//  - decoderStep: one generate step of a 2-layer transformer decoder (d = 512, 8 heads,
//    feed-forward 2,048) over key/value caches of 1,024 positions kept in fp16 state,
//    the step at position 512;
//  - decoderTokens20: 20 greedy tokens of a token decoder with the language model cache
//    of the speech families' decode bundles (4 heads of 128 over 2,048 positions, fp16
//    state; 2 layers, feed-forward 2,048, 1,024 ids), each token's id fed back, from
//    position 512.
// torch runs the same layers with an explicit fp16 cache. Counter torchMs: torch's time
// for the same work, the best of five.

#include <benchmark/benchmark.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace {

constexpr std::int64_t frames = 1500, heads = 8, headSize = 64;
constexpr int decoderLayers = 2, startPosition = 512, generated = 20, vocabulary = 1024;
constexpr miltest::TransformerShape stepShape{.model = 512, .heads = 8, .headSize = 64, .hidden = 2048, .cache = 1024};
constexpr miltest::TransformerShape tokenShape{.model = 512, .heads = 4, .headSize = 128, .hidden = 2048, .cache = 2048};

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
    state.counters["torchMs"] = miltest::timePeerScript(R"(
import torch
q, k, v = (torch.randn(1, 8, 1500, 64) for _ in range(3))
)",
                                                        {"best(lambda: torch.softmax(q @ k.transpose(-2, -1) / 8.0, -1) @ v)"})[0];
}

// A decode bundle: ids [1, 1] and the position "cur_len" in, the layers over the state
// caches "kv_k_<l>" / "kv_v_<l>", the final norm and the scores of every id as "logits".
platform::Model decoderModel(const std::filesystem::path& bundle, const miltest::TransformerShape& shape, int ids) {
    miltest::NamedWeights weights;
    miltest::FamilyBundle decoder;
    decoder.program = miltest::ProgramBuilder("ios18");
    const std::string stateType = fmt::format("state<tensor<fp16, [1, {}, {}, {}]>>", shape.heads, shape.cache, shape.headSize);
    for (int layer = 0; layer < decoderLayers; ++layer) decoder.program.input(stateType, fmt::format("kv_k_{}", layer)).input(stateType, fmt::format("kv_v_{}", layer));
    const std::string row = fmt::format("tensor<fp32, [1, 1, {}]>", shape.model);
    decoder.program.input("tensor<int32, [1, 1]>", "input_ids").input("tensor<int32, [1]>", "cur_len");
    decoder.program.op(fmt::format("{} x = gather(x = {}, indices = input_ids, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))", row,
                                   decoder.weight(weights.add("embedding", {ids, shape.model}, 1.0f))));
    miltest::TransformerWriter writer(decoder, weights, shape);
    writer.stepMask("cur_len");
    std::string in = "x";
    for (int layer = 0; layer < decoderLayers; ++layer) {
        writer.step(fmt::format("l{}_", layer), in, fmt::format("y{}", layer), fmt::format("kv_k_{}", layer), fmt::format("kv_v_{}", layer));
        in = fmt::format("y{}", layer);
    }
    decoder.program.op(fmt::format("{} n = layer_norm(x = {}, axes = tensor<int32, [1]>([-1]), epsilon = fp32(1e-05))", row, in))
        .op(fmt::format("tensor<fp32, [1, 1, {}]> logits = linear(x = n, weight = {})", ids,
                        decoder.weight(weights.add("out", {ids, shape.model}, 1.0f / std::sqrt(float(shape.model))))))
        .output("logits");
    decoder.write(bundle);
    return platform::Model::load(bundle);
}

// The same decoder in torch with an explicit fp16 cache: step(token, p) gives the next id.
std::string decoderPeer(const miltest::TransformerShape& s, int ids) {
    return fmt::format(R"(
import math
import torch
import torch.nn.functional as F
torch.manual_seed(1)
D, H, E, C, FF, V = {}, {}, {}, {}, {}, {}
lin = lambda i, o: torch.randn(o, i) / math.sqrt(i)
layers = [dict(q=lin(D, D), k=lin(D, D), v=lin(D, D), o=lin(D, D), f1=lin(D, FF), f2=lin(FF, D),
               kc=torch.zeros(1, H, C, E, dtype=torch.float16), vc=torch.zeros(1, H, C, E, dtype=torch.float16)) for _ in range({})]
embedding, out = torch.randn(V, D), lin(D, V)
def step(token, p):
    y = embedding[token].reshape(1, 1, D)
    mask = torch.arange(C) <= p
    for l in layers:
        h = F.layer_norm(y, (D,))
        split = lambda w: F.linear(h, w).reshape(1, 1, H, E).transpose(1, 2)
        l['kc'][:, :, p] = split(l['k'])[:, :, 0].half()
        l['vc'][:, :, p] = split(l['v'])[:, :, 0].half()
        s = split(l['q']) @ l['kc'].float().transpose(-2, -1) / math.sqrt(E)
        a = torch.softmax(s.masked_fill(~mask, float('-inf')), -1) @ l['vc'].float()
        y = y + F.linear(a.transpose(1, 2).reshape(1, 1, D), l['o'])
        y = y + F.linear(F.gelu(F.linear(F.layer_norm(y, (D,)), l['f1']), approximate='tanh'), l['f2'])
    return int(F.linear(F.layer_norm(y, (D,)), out).argmax())
def tokens(count, start):
    t = 1
    for p in range(start, start + count):
        t = step(t, p)
)",
                       s.model, s.heads, s.headSize, s.cache, s.hidden, ids, decoderLayers);
}

void decoderStep(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto decoder = decoderModel(folder / "Decoder.mlmodelc", stepShape, vocabulary);
    const auto cache = decoder.makeState();
    const platform::DictionaryFeatureProvider inputs({{"input_ids", miltest::multiArray({.shape = {1, 1}, .values = {1}}, platform::MultiArrayDataType::int32)}, {"cur_len", miltest::multiArray({.shape = {1}, .values = {float(startPosition)}}, platform::MultiArrayDataType::int32)}});
    for (auto _ : state) {
        auto outputs = decoder.prediction(inputs, *cache);
        benchmark::DoNotOptimize(outputs);
    }
    state.counters["torchMs"] = miltest::timePeerScript(decoderPeer(stepShape, vocabulary), {fmt::format("best(lambda: step(1, {}))", startPosition)})[0];
}

void decoderTokens20(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto decoder = decoderModel(folder / "Decoder.mlmodelc", tokenShape, vocabulary);
    const auto cache = decoder.makeState();
    auto token = miltest::multiArray({.shape = {1, 1}, .values = {1}}, platform::MultiArrayDataType::int32);
    auto position = miltest::multiArray({.shape = {1}, .values = {0}}, platform::MultiArrayDataType::int32);
    const platform::DictionaryFeatureProvider inputs({{"input_ids", token}, {"cur_len", position}});
    for (auto _ : state) {
        token->setValue(0, 1);
        for (int p = startPosition; p < startPosition + generated; ++p) {
            position->setValue(0, p);
            const auto logits = platform::readFloats(*decoder.prediction(inputs, *cache).requiredFeature("logits"));
            token->setValue(0, double(std::max_element(logits.begin(), logits.end()) - logits.begin()));
        }
    }
    state.counters["torchMs"] =
        miltest::timePeerScript(decoderPeer(tokenShape, vocabulary), {fmt::format("best(lambda: tokens({}, {}))", generated, startPosition)})[0];
}

BENCHMARK(attention1500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decoderStep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decoderTokens20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
