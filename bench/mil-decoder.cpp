// The ML Program backend's decoder work against torch in the same run, one thread (run
// with QUILLBAY_ML_THREADS=1):
//  - attention1500: scaled_dot_product_attention over 1,500 frames, 8 heads of 64;
//  - decoderStep: one generate step of a 2-layer transformer decoder (d = 512, 8 heads,
//    feed-forward 2,048) over key/value caches of 1,024 positions kept in fp16 state,
//    the step at position 512, against torch and ONNX Runtime (which keeps no state: its
//    caches come in as inputs), each one run then the median of five (counters oursMs,
//    torchMs, ortMs; torchAllThreadsMs and ortAllThreadsMs on every processor the process
//    may run on, as ours is under taskset -c 10-13; torchDifference and ortDifference of
//    the scores), beside what bounds it: readWeightsMs, the time to read its weightMB of
//    weights once on one thread;
//  - decoderTokens20: 20 greedy tokens of a token decoder with the language model cache
//    of the speech families' decode bundles (4 heads of 128 over 2,048 positions, fp16
//    state; 2 layers, feed-forward 2,048, 1,024 ids), each token's id fed back, from
//    position 512; before timing, every step's scores equal torch's to 1e-4 (counter
//    maxScoreDifference); counter oursMs one run then the median of five, as torch's;
//  - lfm3BackboneTokens20: 20 greedy tokens of the largest of the families' decoders, the
//    LFM3-Audio recogniser's staged backbone as its tests write it (two stage packages, each
//    one layer 2048 wide with 2 heads of 8 and feed-forward 32: a global layer over a
//    512-slot key/value cache state and a sliding one over the last keys; the head scores
//    all 126,976 ids through 16 and keeps each of 248 chunks' top 4), loaded by the family's
//    loader and run by its backbone after a prompt of 100 ids (prefilled untimed), each
//    token's embedding row fed back; the fp16 embedding table of 520 MB is a sparse file.
//    Before timing, torch's run of the same weights gives the same 21 choices, the head's
//    rows to fp16 steps and every chunk's top scores to 1e-4 (counters maxScoreDifference,
//    maxRowSteps: the rows' worst difference in fp16 steps).
// torch runs the same layers with an explicit fp16 cache (the decoders with the same weights),
// on one thread; pin the run too (taskset -c N). Counter torchMs: torch's time for the same
// work, the median of five.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "bench-report.hpp"
#include "mil-torch-peer.hpp"
#include "platform/concurrency/mil-thread-pool.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/mil/support/mil-replay.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-backbone.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-models.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-program-bundle.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace {

const int described = benchreport::describe("torch on the same weights and work (torchMs; the step also on all processors, "
                                              "torchAllThreadsMs, and ONNX Runtime, ortMs and ortAllThreadsMs); the step also "
                                              "against reading its weights once (readWeightsMs)",
                                              "ours: mean real time per iteration (Time; lfm3BackboneTokens20 over 10), the "
                                              "step also up to 80 warm-up predictions (20 s at most), then one run and the "
                                              "median of five (oursMs); the peers: one run, "
                                              "then the median of five",
                                              benchreport::modelPoolThreads() + "; torch and ONNX Runtime 1 (the All counters: "
                                              "every processor in the affinity mask); readWeightsMs 1");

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
                                                        {"median(lambda: torch.softmax(q @ k.transpose(-2, -1) / 8.0, -1) @ v)"})[0];
}

// A decode bundle: ids [1, 1] and the position "cur_len" in, the layers over the state
// caches "kv_k_<l>" / "kv_v_<l>", the final norm and the scores of every id as "logits".
platform::Model decoderModel(const std::filesystem::path& bundle, const miltest::TransformerShape& shape, int ids, miltest::NamedWeights& weights) {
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

// The same decoder and weights in torch with an explicit fp16 cache: step(token, p) gives
// the scores of every id, tokens(count, start) the greedy ids from id 1 at start; then the
// timings asked for, into outputs['ms']. step(token, p, given, False) is the form ONNX
// Runtime runs, which keeps no state: the caches given as inputs (fp32 holding fp16 values),
// the step's rows joined to the rows before it.
std::string decoderPeer(const miltest::TransformerShape& s, const std::string& timings) {
    return fmt::format(R"(
import math
import torch.nn.functional as F
D, H, E, C, L = {}, {}, {}, {}, {}
W = {{n: torch.from_numpy(a.astype(np.float32)) for n, a in inputs.items()}}
ONES, ZEROS = torch.ones(D), torch.zeros(D)  # the export needs layer_norm's weights spelled out
caches = [(torch.zeros(1, H, C, E, dtype=torch.float16), torch.zeros(1, H, C, E, dtype=torch.float16)) for _ in range(L)]
def step(token, p, given=caches, stored=True):
    y = W['embedding'][token].reshape(1, 1, D)
    mask = torch.arange(C) <= p
    for l, (kc, vc) in enumerate(given):
        w = lambda name: W[f'l{{l}}_{{name}}']
        h = F.layer_norm(y, (D,), ONES, ZEROS)
        split = lambda name: F.linear(h, w(name)).reshape(1, 1, H, E).transpose(1, 2)
        k, v = split('k').half(), split('v').half()
        if stored:
            kc[:, :, p] = k[:, :, 0]
            vc[:, :, p] = v[:, :, 0]
            s = (split('q') @ kc.float().transpose(-2, -1) / math.sqrt(E)).masked_fill(~mask, float('-inf'))
            values = vc
        else:
            s = split('q') @ torch.cat([kc[:, :, :p].half(), k], 2).float().transpose(-2, -1) / math.sqrt(E)
            values = torch.cat([vc[:, :, :p].half(), v], 2)
        a = torch.softmax(s, -1) @ values.float()
        y = y + F.linear(a.transpose(1, 2).reshape(1, 1, H * E), w('o'))
        y = y + F.linear(F.gelu(F.linear(F.layer_norm(y, (D,), ONES, ZEROS), w('f1')), approximate='tanh'), w('f2'))
    return F.linear(F.layer_norm(y, (D,), ONES, ZEROS), W['out']).reshape(-1)
def ort_step(token, p, threads):
    given = [torch.zeros(1, H, C, E) for _ in range(2 * L)]
    return ort(lambda *cs: step(token, p, [(cs[2 * l], cs[2 * l + 1]) for l in range(L)], False), given, threads)
def tokens(count, start, scores=None):
    t = 1
    for p in range(start, start + count):
        logits = step(t, p)
        t = int(logits.argmax())
        if scores is not None:
            scores.append(logits)
with torch.no_grad():
{}
)",
                       s.model, s.heads, s.headSize, s.cache, decoderLayers, timings);
}

void decoderStep(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    const auto decoder = decoderModel(folder / "Decoder.mlmodelc", stepShape, vocabulary, weights);
    const auto cache = decoder.makeState();
    const platform::DictionaryFeatureProvider inputs({{"input_ids", miltest::multiArray({.shape = {1, 1}, .values = {1}}, platform::MultiArrayDataType::int32)}, {"cur_len", miltest::multiArray({.shape = {1}, .values = {float(startPosition)}}, platform::MultiArrayDataType::int32)}});
    std::vector<float> logits;
    for (auto _ : state) logits = platform::readFloats(*decoder.prediction(inputs, *cache).requiredFeature("logits"));
    milbench::warmUp([&] { benchmark::DoNotOptimize(decoder.prediction(inputs, *cache)); });
    state.counters["oursMs"] = milbench::medianMs([&] { benchmark::DoNotOptimize(decoder.prediction(inputs, *cache)); });
    const auto peer = miltest::runTimedTorch(decoderPeer(stepShape, fmt::format(R"(    outputs['y'] = step(1, {0})
    outputs['ms'] = np.array([median(lambda: step(1, {0}))])
    outputs['msAll'] = np.array([median(lambda: step(1, {0}), ALL)])
    ms, outputs['ortY'] = ort_step(1, {0}, 1)
    outputs['ortMs'] = np.array([ms])
    outputs['ortAllMs'] = np.array([ort_step(1, {0}, ALL)[0]]))",
                                                                           startPosition)),
                                             weights.arrays);
    const auto figure = [&](const char* name) { return peer.contains(name) ? peer.at(name).values[0] : -1; };
    state.counters["threads"] = static_cast<double>(platform::MilThreadPool::shared().threadCount());
    state.counters["torchMs"] = figure("ms");
    state.counters["torchAllThreadsMs"] = figure("msAll");
    state.counters["ortMs"] = figure("ortMs");
    state.counters["ortAllThreadsMs"] = figure("ortAllMs");
    state.counters["torchDifference"] = peer.contains("y") ? miltest::maxDifference(logits, peer.at("y").values) : -1;
    state.counters["ortDifference"] = peer.contains("ortY") ? miltest::maxDifference(logits, peer.at("ortY").values) : -1;
    // What bounds a step: it reads every weight once (all but the embedding table, of which
    // it reads a row), so beside it the time to read as many floats, summed in eight lanes.
    std::size_t floats = 0;
    for (const auto& [name, array] : weights.arrays) floats += name == "embedding" ? 0 : array.values.size();
    const std::vector<float> read(floats, 1.0f);
    state.counters["weightMB"] = static_cast<double>(floats * sizeof(float)) / 1e6;
    state.counters["readWeightsMs"] = milbench::medianMs([&] {
        float lanes[8] = {};
        for (std::size_t i = 0; i + 8 <= read.size(); i += 8) {
            for (int k = 0; k < 8; ++k) lanes[k] += read[i + static_cast<std::size_t>(k)];
        }
        benchmark::DoNotOptimize(lanes);
    });
}

void decoderTokens20(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    const auto decoder = decoderModel(folder / "Decoder.mlmodelc", tokenShape, vocabulary, weights);
    const auto cache = decoder.makeState();
    auto token = miltest::multiArray({.shape = {1, 1}, .values = {1}}, platform::MultiArrayDataType::int32);
    auto position = miltest::multiArray({.shape = {1}, .values = {0}}, platform::MultiArrayDataType::int32);
    const platform::DictionaryFeatureProvider inputs({{"input_ids", token}, {"cur_len", position}});
    std::vector<float> scores;
    const auto generate = [&](bool keep) {
        token->setValue(0, 1);
        for (int p = startPosition; p < startPosition + generated; ++p) {
            position->setValue(0, p);
            const auto logits = platform::readFloats(*decoder.prediction(inputs, *cache).requiredFeature("logits"));
            if (keep) scores.insert(scores.end(), logits.begin(), logits.end());
            token->setValue(0, double(std::max_element(logits.begin(), logits.end()) - logits.begin()));
        }
    };
    // Every step's scores against torch's before timing.
    generate(true);
    const auto peer = miltest::runTimedTorch(decoderPeer(tokenShape, fmt::format(R"(    scores = []
    tokens({0}, {1}, scores)
    outputs['scores'] = torch.stack(scores).numpy()
    outputs['ms'] = np.array([median(lambda: tokens({0}, {1}))]))",
                                                                           generated, startPosition)),
                                             weights.arrays);
    if (!peer.contains("ms")) return state.SkipWithError("torch did not run");
    const double difference = miltest::maxDifference(scores, peer.at("scores").values);
    if (difference > 1e-4) return state.SkipWithError("the scores differ from torch's");
    state.counters["maxScoreDifference"] = difference;
    for (auto _ : state) generate(false);
    state.counters["oursMs"] = milbench::medianMs([&] { generate(false); });
    state.counters["torchMs"] = peer.at("ms").values[0];
}

// The prompt: 100 embedded ids that are not favoured, the last leading into a cycle of
// favoured ids the head follows clearly (so the tokens are ones whose rows are embedded).
constexpr std::int32_t lfm3PromptLength = 100;
const std::vector<std::int64_t> lfm3Cycle{11, 23, 37, 52, 68, 85, 101};

sonavel::testing::LFM3AudioProgramHead lfm3Head(std::int32_t last) {
    sonavel::testing::LFM3AudioProgramHead head;
    head.favoured = lfm3Cycle;
    head.chain.emplace(last, lfm3Cycle.front());
    for (std::size_t k = 0; k < lfm3Cycle.size(); ++k) head.chain.emplace(lfm3Cycle[k], lfm3Cycle[(k + 1) % lfm3Cycle.size()]);
    return head;
}

std::vector<std::int32_t> lfm3Prompt() {
    std::vector<std::int32_t> ids;
    for (std::int32_t k = 0; std::int32_t(ids.size()) < lfm3PromptLength; ++k) {
        const std::int32_t id = 1 + (37 * k) % 290;
        if (std::find(lfm3Cycle.begin(), lfm3Cycle.end(), id) == lfm3Cycle.end()) ids.push_back(id);
    }
    return ids;
}

// The backbone as the recogniser's manager makes it from the loaded bundle.
std::unique_ptr<sonavel::LFM3AudioCoreMLBackbone> lfm3Backbone(const std::filesystem::path& bundle) {
    const auto models = sonavel::LFM3AudioModels::load(bundle, sonavel::LFM3AudioBackend::coreML, std::nullopt, false, {}, [] { return std::nullopt; });
    const auto& language = std::get<sonavel::LFM3AudioModels::CoreMLLanguageModel>(models.languageModel);
    return std::make_unique<sonavel::LFM3AudioCoreMLBackbone>(models.config, models.embedding, language.stages, language.head);
}

// From a reset context: the prompt's choice.
std::int32_t lfm3Prefill(sonavel::LFM3AudioCoreMLBackbone& backbone, const std::vector<std::int32_t>& prompt) {
    backbone.reset();
    return backbone.feed(sonavel::LFM3AudioRows::tokenIds(prompt), sonavel::LFM3AudioWant::nextToken({})).nextToken;
}

// The generated tokens, each fed back.
std::vector<std::int32_t> lfm3Decode(sonavel::LFM3AudioCoreMLBackbone& backbone, std::int32_t token) {
    std::vector<std::int32_t> tokens;
    for (int k = 0; k < generated; ++k) {
        token = backbone.feed(sonavel::LFM3AudioRows::tokenIds({token}), sonavel::LFM3AudioWant::nextToken({})).nextToken;
        tokens.push_back(token);
    }
    return tokens;
}

// The same backbone and head in torch with explicit caches, fed the prompt a row at a time:
// every choice's row, top scores and id, the least margin of a choice over the next
// candidate, and the time of the 20 tokens from the prefilled caches.
constexpr const char* lfm3Peer = R"(
import math
import torch.nn.functional as F
D, H, E, C, WINDOW, CHUNKS, CHUNK, K = 2048, 2, 8, 512, 3, 248, 512, 4
W = {n: torch.from_numpy(inputs[n].astype(np.float32)) for n in inputs if n[:2] in ('a_', 'b_') or n.startswith('head_')}
ROWS = torch.from_numpy(inputs['embedding_rows'].astype(np.float32)).half().float()
PROMPT = [int(i) for i in inputs['prompt']]
COUNT = int(inputs['count'][0])
def embed(t):
    return ROWS[t] if t < ROWS.shape[0] else torch.zeros(D)
def tables(theta, pairs, p):
    j = torch.arange(E // 2, dtype=torch.float32)
    inv = torch.where(j < pairs, 1.0 / torch.pow(torch.tensor(theta, dtype=torch.float32), 2 * j / E), torch.zeros(E // 2))
    a = inv * float(p)
    return torch.cat([a.cos(), a.cos()]).half().float(), torch.cat([a.sin(), a.sin()]).half().float()
def rotate(x, cos, sin):
    return x * cos + torch.cat([-x[..., E // 2:], x[..., :E // 2]], -1) * sin
class Backbone:
    def __init__(self):
        self.ka, self.va = torch.zeros(H, C, E, dtype=torch.float16), torch.zeros(H, C, E, dtype=torch.float16)
        self.kb, self.vb = torch.zeros(H, 0, E, dtype=torch.float16), torch.zeros(H, 0, E, dtype=torch.float16)
        self.pos = 0
    def snapshot(self):
        return self.ka.clone(), self.va.clone(), self.kb.clone(), self.vb.clone(), self.pos
    def restore(self, s):
        self.ka, self.va, self.kb, self.vb, self.pos = (x.clone() if torch.is_tensor(x) else x for x in s)
    def cached(self, k, v):
        self.ka[:, self.pos], self.va[:, self.pos] = k[:, 0], v[:, 0]
        return self.ka[:, :self.pos + 1], self.va[:, :self.pos + 1]
    def sliding(self, k, v):
        self.kb, self.vb = torch.cat([self.kb, k], 1)[:, -WINDOW:], torch.cat([self.vb, v], 1)[:, -WINDOW:]
        return self.kb, self.vb
    def layer(self, p, x, theta, pairs, store):
        cos, sin = tables(theta, pairs, self.pos)
        h = F.layer_norm(x, (D,))
        q, k, v = (F.linear(h, W[p + n]).reshape(H, 1, E) for n in 'qkv')
        keys, values = store(rotate(k, cos, sin).half(), v.half())
        s = rotate(q, cos, sin) @ keys.float().transpose(-2, -1) / math.sqrt(E)
        a = torch.softmax(s, -1) @ values.float()
        y = x + F.linear(a.transpose(0, 1).reshape(H * E), W[p + 'o'])
        return (y + F.linear(F.gelu(F.linear(F.layer_norm(y, (D,)), W[p + 'f1']), approximate='tanh'), W[p + 'f2'])).half().float()
    def row(self, x):
        y = self.layer('b_', self.layer('a_', x, 10000.0, 4, self.cached), 100.0, 2, self.sliding)
        self.pos += 1
        return y
def head(h):
    s = F.linear(torch.tanh(F.linear(F.layer_norm(h, (D,)), W['head_w1'])), W['head_w2'], W['head_b'])
    v, i = s.reshape(CHUNKS, CHUNK).topk(K)
    v = v.half().float().reshape(-1)
    best = int(v.argmax())
    return best // K * CHUNK + int(i.reshape(-1)[best]), v
with torch.no_grad():
    b = Backbone()
    for t in PROMPT:
        h = b.row(embed(t))
    prefilled = b.snapshot()
    rows, scores, tokens, margins = [], [], [], []
    for step in range(COUNT + 1):
        if step:
            h = b.row(embed(tokens[-1]))
        token, v = head(h)
        top = v.topk(2).values
        rows.append(h); scores.append(v); tokens.append(token); margins.append(float(top[0] - top[1]))
    def generate():
        b.restore(prefilled)
        t = tokens[0]
        for _ in range(COUNT):
            t, _ = head(b.row(embed(t)))
    ms = median(generate)
outputs['rows'] = torch.stack(rows).numpy()
outputs['scores'] = torch.stack(scores).numpy()
outputs['tokens'] = np.array(tokens, dtype=np.float32)
outputs['margin'] = np.array([min(margins)], dtype=np.float32)
outputs['ms'] = np.array([ms], dtype=np.float32)
)";

// The worst difference of a row from torch's in half-precision steps: a step of the value
// torch gave, and what such a step elsewhere in the row passes on to a small value.
double halfSteps(const std::vector<float>& actual, const std::vector<float>& expected) {
    if (actual.size() != expected.size()) return std::numeric_limits<double>::infinity();
    double worst = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double step = std::ldexp(std::fabs(double(expected[i])), -10) + 1.25e-4;
        worst = std::max(worst, std::fabs(double(actual[i]) - double(expected[i])) / step);
    }
    return worst;
}

void lfm3BackboneTokens20(benchmark::State& state) {
    namespace names = sonavel::ModelNames::LFM3Audio;
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto prompt = lfm3Prompt();
    miltest::NamedWeights weights;
    sonavel::testing::writeLFM3AudioProgramBundle(folder / "program", weights, lfm3Head(prompt.back()));

    // Agreement with torch first, through a copy whose head records what it scored.
    auto inputs = weights.arrays;
    inputs["prompt"] = {.shape = {lfm3PromptLength}, .values = std::vector<float>(prompt.begin(), prompt.end())};
    inputs["count"] = {.shape = {1}, .values = {float(generated)}};
    const auto peer = miltest::runTimedTorch(lfm3Peer, inputs);
    if (!peer.contains("ms")) return state.SkipWithError("torch did not run");
    const auto head = names::compiledModelFile(names::head);
    {
        const miltest::FolderRecording recording(folder / "program", folder / "recorded", {{head, {}}});
        const auto backbone = lfm3Backbone(folder / "recorded");
        const std::int32_t first = lfm3Prefill(*backbone, prompt);
        auto tokens = lfm3Decode(*backbone, first);
        tokens.insert(tokens.begin(), first);
        const auto& expected = peer.at("tokens").values;
        if (!std::equal(tokens.begin(), tokens.end(), expected.begin(), expected.end())) return state.SkipWithError("the tokens differ from torch's");
        const auto& scored = recording[head].predictions();
        if (scored.size() != tokens.size()) return state.SkipWithError("the head ran another number of times");
        double scoreDifference = 0, rowSteps = 0;
        for (std::size_t step = 0; step < scored.size(); ++step) {
            rowSteps = std::max(rowSteps, halfSteps(scored[step].inputs.at("h").values, miltest::rowOf(peer.at("rows"), step)));
            scoreDifference = std::max(scoreDifference, miltest::maxDifference(scored[step].outputs.at("topk_v").values, miltest::rowOf(peer.at("scores"), step)));
        }
        // A row goes through two stages' fp16 outputs, each of which may round the other way.
        if (rowSteps > 2 || scoreDifference > 1e-4) return state.SkipWithError("the rows or scores differ from torch's");
        if (peer.at("margin").values[0] < 1e-3f) return state.SkipWithError("two top scores nearly tie: choose another prompt");
        state.counters["maxScoreDifference"] = scoreDifference;
        state.counters["maxRowSteps"] = rowSteps;
    }

    const auto backbone = lfm3Backbone(folder / "program");
    for (auto _ : state) {
        state.PauseTiming();
        const std::int32_t first = lfm3Prefill(*backbone, prompt);
        state.ResumeTiming();
        auto tokens = lfm3Decode(*backbone, first);
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["torchMs"] = peer.at("ms").values[0];
}

BENCHMARK(attention1500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decoderStep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decoderTokens20)->Unit(benchmark::kMillisecond)->UseRealTime();
// Once: its setup writes the bundle and runs torch.
BENCHMARK(lfm3BackboneTokens20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
