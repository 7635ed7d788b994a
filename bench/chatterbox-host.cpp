// The multilingual Chatterbox engine's host cost at the published sizes, on instant fake models
// whose outputs are made once:
// - per token: the token loop of a whole generation (logits read from half precision, guidance,
//   alignment analysis over a 99-token text, sampling with the published settings, step arrays)
//   against the same number of bare decode predictions in the same run; the fake repeats a
//   token at step 449 so that the analyzer ends the generation at 451 tokens;
// - the key/value seeding of the decoder (2 x 62.9 M single values read, converted and written
//   into 60 state buffers) against convertFloatsToFloat16 of the same count in the same run.

#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include <fmt/format.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "sonavel/tts/chatterbox/chatterbox-ml-support.hpp"
#include "sonavel/tts/chatterbox/chatterbox-synthesizer.hpp"
#include "support/support.hpp"

namespace {

// Both benchmarks build an Engine, which registers two built-in models under fixed names, writes
// their bundles, a tokenizer and constant tables into a temporary folder, and loads everything
// from there. ChatterboxTokenLoop runs the synthesizer over these models and then replays the
// decode calls alone, so the difference is the synthesizer's own work. ChatterboxCacheSeeding
// times the copy of the prefill caches into a decoder state against a plain conversion. The script
// of tokens depends on the length of the text, the prefilled count and the decoder's cur_len
// agreeing with one another.
const int described = benchreport::describe("the same number of bare decode predictions (token loop); convertFloatsToFloat16 of the same count (seeding)",
                                              "mean over 5 iterations",
                                              "1");

namespace fs = std::filesystem;
using namespace sonavel;
using platform::BuiltInModel;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Clock = std::chrono::steady_clock;

const ChatterboxDimensions published{};
constexpr std::int64_t conditioning = 34, promptTokens = 40, repeatedAt = 449;
// [en], 97 letters, "." and the start and stop of text: 101 text positions; h = 34 + 101 + 2.
constexpr std::int64_t textIds = 101, prefilled = conditioning + textIds + 2;
const std::size_t vocabulary = static_cast<std::size_t>(published.outputVocabSize);
const std::size_t context = static_cast<std::size_t>(published.maxContext);
const std::size_t layerElements = static_cast<std::size_t>(published.layerElements());

// 7919 and 6561 (3 to the 8th) share no factor, so no token recurs within 6561 steps except where
// the script forces it: steps 0, 1 and 2 give 0, 1358 and 2716, while 448 and 449 both give 4772.
std::int64_t scriptedToken(std::int64_t step) { return ((step == repeatedAt ? step - 1 : step) * 7919) % 6561; }

// The folder is declared first and so destroyed last, after the models loaded from it. The prefill
// closure keeps a pointer to this object, so an Engine has to stay at its address while its models
// are registered.
struct Engine {
    testsupport::TemporaryFolder folder;
    std::shared_ptr<const ChatterboxModels> models;
    std::shared_ptr<MultiArray> kvK, kvV;

    Engine() {
        // Single precision, as the published prefill gives them.
        kvK = MultiArray::make({static_cast<std::size_t>(published.layerCount), layerElements}, MultiArrayDataType::float32, false,
                               platform::MultiArrayLayout::dense);
        kvV = MultiArray::make(kvK->shape(), MultiArrayDataType::float32, false, platform::MultiArrayLayout::dense);
        // 0.25 and -0.25 are exact in half precision, so the conversion while seeding loses
        // nothing.
        std::fill_n(kvK->data<float>(), kvK->count(), 0.25f);
        std::fill_n(kvV->data<float>(), kvV->count(), -0.25f);
        // Has to come after the caches are made and before the loads below, which open the bundles
        // it writes into the folder.
        registerModels();
        testsupport::writeFile(folder / "tokenizer.json", tokenizerJson());
        const auto table = [](std::int64_t rows) {
            return ChatterboxTables::Table{.rows = rows, .cols = 1024, .values = std::vector<float>(static_cast<std::size_t>(rows) * 1024, 0.01f)};
        };
        auto tables = std::make_shared<ChatterboxTables>();
        *tables = {.textEmb = table(2454), .speechEmb = table(8194), .textPos = table(256), .speechPos = table(1024)};
        auto voice = std::make_shared<ChatterboxTables::Voice>();
        *voice = {.condEmb = table(conditioning), .promptTokens = std::vector<std::int32_t>(promptTokens, 1),
                  .promptFeat = {.rows = 2 * promptTokens, .cols = 80, .values = std::vector<float>(2 * promptTokens * 80)},
                  .embedding = std::vector<float>(192)};
        ChatterboxTables::validate(*tables, *voice);
        const auto load = [&](const char* name) { return platform::Model::load(folder / name, {.computeUnits = platform::ComputeUnits::cpuAndGPU}); };
        // The flow and vocoder slots are filled from the decode bundle: neither benchmark calls
        // them itself, but the aggregate has a place for each.
        models = std::make_shared<const ChatterboxModels>(ChatterboxModels{
            .prefill = load("prefill.mlmodelc"), .decode = load("decode.mlmodelc"), .flow = load("decode.mlmodelc"),
            .vocoder = load("decode.mlmodelc"), .tokenizer = std::make_shared<const ChatterboxTokenizer>(folder / "tokenizer.json"),
            .tables = tables, .voice = voice, .repoDir = folder.path(), .dimensions = published});
    }
    // Each benchmark's Engine registers the same two names, so they are released here for the next
    // one.
    ~Engine() {
        platform::unregisterBuiltInModel("bench-chatterbox-prefill");
        platform::unregisterBuiltInModel("bench-chatterbox-decode");
    }

    // Each letter is a vocabulary entry of its own (a is 10, b is 11, z is 35) and there are no
    // merges, so a text's letters can be counted straight into ids. Doubled braces are fmt's
    // escape for a literal brace.
    static std::string tokenizerJson() {
        std::string vocab = R"("[UNK]": 1, "[en]": 3, ".": 36)";
        for (char letter = 'a'; letter <= 'z'; ++letter) vocab += fmt::format(R"(, "{}": {})", letter, 10 + (letter - 'a'));
        return fmt::format(R"({{"model": {{"vocab": {{{}}}}}, "added_tokens": [{{"content": "[en]", "id": 3}}]}})", vocab);
    }

    // Logits peaked at one token, alignment peaked at one key: each call moves the peaks.
    void registerModels() {
        auto prefillLogits = MultiArray::make({2, vocabulary}, MultiArrayDataType::float16);
        prefillLogits->data<std::uint16_t>()[scriptedToken(0)] = platform::float16FromFloat(30.0f);
        auto prefillAlign = MultiArray::make({3, 2, context}, MultiArrayDataType::float32);
        BuiltInModel prefill;
        // Returns the same four arrays on every call, so a prefill computes nothing. The logits
        // and alignment are captured by value as shared pointers, the caches are read through
        // this.
        prefill.functions["main"] = {.run = [=, this](const platform::FeatureProvider&, platform::ModelState*) {
            return BuiltInModel::Outputs{{"logits", prefillLogits}, {"align_attn", prefillAlign}, {"kv_k", kvK}, {"kv_v", kvV}};
        }};
        platform::registerBuiltInModel("bench-chatterbox-prefill", std::move(prefill));
        platform::writeBuiltInModelBundle(folder / "prefill.mlmodelc", "bench-chatterbox-prefill");

        auto logits = MultiArray::make({2, vocabulary}, MultiArrayDataType::float16);
        auto align = MultiArray::make({3, context}, MultiArrayDataType::float32);
        // The token index and key index peaked by the last call. They sit behind a shared pointer
        // because the closure's own captures are const, and copies of the closure must agree on
        // which entries to clear.
        auto peaks = std::make_shared<std::pair<std::size_t, std::size_t>>(0, 0);
        BuiltInModel decode;
        for (std::int64_t layer = 0; layer < published.layerCount; ++layer)
            for (const char* prefix : {"kv_k_", "kv_v_"})
                decode.state[fmt::format("{}{}", prefix, layer)] = {.shape = {2, 16, context, 64}, .dataType = MultiArrayDataType::float16,
                                                                    .layout = platform::MultiArrayLayout::dense};
        // Rewrites two entries in each of two arrays instead of making new ones. The same arrays
        // are returned every time, so a step's outputs hold only until the next prediction.
        decode.functions["main"] = {.run = [=](const platform::FeatureProvider& inputs, platform::ModelState*) {
            // The outputs of the step after the one that sampled the token fed.
            const std::int64_t step = platform::readInt32s(*inputs.requiredFeature("cur_len"))[0] - prefilled + 1;
            auto* halves = logits->data<std::uint16_t>();
            // Clear before set: at step 449 the old and new peak are the same entry, and the other
            // order would wipe it.
            halves[peaks->first] = 0;
            peaks->first = static_cast<std::size_t>(scriptedToken(step));
            halves[peaks->first] = platform::float16FromFloat(30.0f);
            float* row = align->data<float>();
            row[peaks->second] = 0.0f;
            // Along the text, short of its last three tokens, so that only the repeat ends it.
            peaks->second = static_cast<std::size_t>(conditioning + std::min<std::int64_t>(step * (textIds - 4) / 440, textIds - 4));
            row[peaks->second] = 3.0f;
            return BuiltInModel::Outputs{{"logits", logits}, {"align_attn", align}};
        }};
        platform::registerBuiltInModel("bench-chatterbox-decode", std::move(decode));
        platform::writeBuiltInModelBundle(folder / "decode.mlmodelc", "bench-chatterbox-decode");
    }
};

// The length is tied to textIds. Another number of letters would change the prefilled count, and
// the decode model would then work out the wrong step from cur_len.
const std::string benchText = std::string(96, 'a') + "b";

void ChatterboxTokenLoop(benchmark::State& state) {
    Engine engine;
    const ChatterboxSynthesizer synthesizer(engine.models);
    auto decodeState = engine.models->decode.makeState();
    auto stepEmbeds = MultiArray::make({2, 1, 1024}, MultiArrayDataType::float32);
    auto curLen = MultiArray::make({1}, MultiArrayDataType::int32);
    // Built once: the replay below changes the step by writing into curLen in place. stepEmbeds is
    // never filled, as the fake decoder reads only cur_len.
    const platform::DictionaryFeatureProvider stepInputs({{"inputs_embeds", stepEmbeds}, {"cur_len", curLen}});
    double loopSeconds = 0, bareSeconds = 0;
    std::int64_t tokens = 0;
    for (auto _ : state) {
        // Seeded afresh so that each iteration samples from the same random sequence.
        SplitMix64 rng(1);
        ChatterboxSynthesizer::Tokens result;
        try {
            result = synthesizer.generateTokens(benchText, "en", {}, rng);
        } catch (const ChatterboxError& error) {
            state.SkipWithError(error.what());
            return;
        }
        const auto started = Clock::now();
        // One prediction fewer than tokens, since the first token comes from the prefill: 451
        // tokens take 450 decodes, with cur_len from 137 to 586.
        for (std::int64_t k = 0; k + 1 < result.generatedTokenCount; ++k) {
            curLen->data<std::int32_t>()[0] = static_cast<std::int32_t>(prefilled + k);
            benchmark::DoNotOptimize(engine.models->decode.prediction(stepInputs, *decodeState));
        }
        bareSeconds += std::chrono::duration<double>(Clock::now() - started).count();
        // The synthesizer's own decode time is used, not the time around generateTokens, which
        // would also count the work before the loop.
        loopSeconds += result.decodeSeconds;
        tokens += result.generatedTokenCount;
    }
    // Both times are divided by the token count, not the decode count, so they can be subtracted.
    // The figures are totals over totals, in microseconds.
    const double loop = loopSeconds / static_cast<double>(tokens) * 1e6, bare = bareSeconds / static_cast<double>(tokens) * 1e6;
    state.counters["tokens_per_generation"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
    state.counters["loop_us_per_token"] = loop;
    state.counters["bare_decode_us_per_token"] = bare;
    // What the token loop costs beyond the predictions themselves. At 400 microseconds the share
    // below would be 400 / 40000 = 0.01.
    state.counters["host_us_per_token"] = loop - bare;
    // A token is 40 ms of audio.
    state.counters["host_share_of_token_audio"] = (loop - bare) / 40000.0;
}
BENCHMARK(ChatterboxTokenLoop)->Unit(benchmark::kMillisecond)->Iterations(5);

// The time Google Benchmark prints per iteration covers the seeding and the conversion together;
// the counters hold them apart.
void ChatterboxCacheSeeding(benchmark::State& state) {
    Engine engine;
    auto decodeState = engine.models->decode.makeState();
    const std::size_t count = engine.kvK->count();
    // Twice the count, because seeding converts both the key and the value cache. Both vectors are
    // filled here, outside the timed part, so first-touch page faults do not fall on the
    // conversion.
    std::vector<float> floats(2 * count, 0.5f);
    std::vector<std::uint16_t> halves(2 * count);
    double seedSeconds = 0, convertSeconds = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        // The same state is overwritten in every iteration, so its allocation is not timed.
        ChatterboxMLSupport::seedState(*decodeState, *engine.kvK, *engine.kvV, published.layerCount, published.layerElements());
        const auto middle = Clock::now();
        platform::convertFloatsToFloat16(floats.data(), halves.data(), floats.size());
        benchmark::DoNotOptimize(halves.data());
        const auto ended = Clock::now();
        seedSeconds += std::chrono::duration<double>(middle - started).count();
        convertSeconds += std::chrono::duration<double>(ended - middle).count();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["values"] = static_cast<double>(2 * count);
    state.counters["seed_ms"] = seedSeconds / runs * 1e3;
    state.counters["convert_ms"] = convertSeconds / runs * 1e3;
    // Above 1 means that seeding takes longer than the bare conversion: 60 ms against 40 ms gives
    // 1.5.
    state.counters["seed_over_convert"] = seedSeconds / convertSeconds;
}
BENCHMARK(ChatterboxCacheSeeding)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
