// NeuTTS on ML Program bundles: a tiny two-layer language model as the prefill (the whole
// 768-id window, causal) and the stateful decode (one id a step over fp16 key/value caches
// in the state buffers "kv_k_<l>" / "kv_v_<l>"), and a codec of one row of samples per code,
// with random weights from fixed seeds and the real feature names, loaded through
// NeuTtsModels and synthesised greedily (top 1) by NeuTtsSynthesizer, against numpy running
// the same layers with an explicit cache.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "neutts-test-models.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/neutts/neutts-manager.hpp"
#include "sonavel/tts/neutts/neutts-models.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

constexpr int nttsLayers = 2, nttsVocabulary = neutts_testing::vocabularySize, nttsCodes = 64, nttsHop = 480;
// Two heads of size 16 make up the model width of 32. The cache holds 48 positions, far fewer than
// the 768-id window, so the prompt and the drawn ids together have to fit in it.
constexpr miltest::TransformerShape nttsShape{.model = 32, .heads = 2, .headSize = 16, .hidden = 64, .cache = 48};

// Takes its sizes from nttsShape, so the synthesiser and the written bundles agree. minNewTokens
// also reaches the oracle through expected(), and both must bar the end id for the same number of
// draws.
NeuTtsDimensions nttsDimensions() {
    return {.layerCount = nttsLayers, .kvHeads = nttsShape.heads, .headDim = nttsShape.headSize, .maxContext = nttsShape.cache, .minNewTokens = 3};
}

std::string nttsRow(int length, int width) { return fmt::format("tensor<fp32, [1, {}, {}]>", length, width); }

// The embedding of ids plus that of their positions (an int32 value of length positions),
// then (after the layers) the final norm and the vocabulary scores.
void nttsEmbed(miltest::FamilyBundle& bundle, miltest::NamedWeights& weights, int length, const std::string& positions) {
    const auto gather = [](const std::string& type, const std::string& name, const std::string& table, const std::string& indices) {
        return fmt::format("{} {} = gather(x = {}, indices = {}, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))", type, name,
                           table, indices);
    };
    // Prefill, decode and oracle find these tables under the same names in one NamedWeights, which
    // is what makes their logits comparable. The position table has a row for each place in the
    // window; the decode picks one by cur_len.
    const auto& tokens = weights.shared("embedding", {nttsVocabulary, nttsShape.model}, 1.0f);
    const auto& places = weights.shared("position", {NeuTtsConstants::prefillLength, nttsShape.model}, 1.0f);
    bundle.program.op(gather(nttsRow(length, nttsShape.model), "token_rows", bundle.weight(tokens), "input_ids"))
        .op(gather(fmt::format("tensor<fp32, [{}, {}]>", length, nttsShape.model), "position_rows", bundle.weight(places), positions))
        .op(fmt::format("{} x = add(x = token_rows, y = position_rows)", nttsRow(length, nttsShape.model)));
}

void nttsScores(miltest::FamilyBundle& bundle, miltest::NamedWeights& weights, int length, const std::string& in, const std::string& out) {
    const auto& scoring = weights.shared("out", {nttsVocabulary, nttsShape.model}, 0.5f);
    // Prefill and decode both come through here with the same weights. The bias is made and raised
    // only the first time, as changing it again would leave the decode scoring differently from
    // the prefill already written.
    if (!weights.arrays.count("outBias")) {
        // Speech tokens a little ahead, so the greedy decode speaks.
        auto& bias = weights.add("outBias", {nttsVocabulary}, 0.5f);
        for (int id = neutts_testing::speechZeroId; id < nttsVocabulary; ++id) bias.values[std::size_t(id)] += 1.5f;
    }
    bundle.program.op(fmt::format("{} n = layer_norm(x = {}, axes = tensor<int32, [1]>([-1]), epsilon = fp32(1e-05))", nttsRow(length, nttsShape.model), in))
        .op(fmt::format("{} {} = linear(x = n, weight = {}, bias = {})", nttsRow(length, nttsVocabulary), out, bundle.weight(scoring),
                        bundle.weight(weights.arrays["outBias"])));
}

// Runs the whole window at once and returns the scores at the last prompt id, plus the keys and
// values of the layers cut to the cache length. The causal mask lets no position see later ones,
// so whatever pads the window after the prompt cannot change logits_last.
void writeNttsPrefill(const std::filesystem::path& bundlePath, miltest::NamedWeights& weights) {
    constexpr int window = NeuTtsConstants::prefillLength;
    miltest::FamilyBundle bundle;
    bundle.program = miltest::ProgramBuilder("ios18");
    bundle.program.input(fmt::format("tensor<int32, [1, {}]>", window), "input_ids").input("tensor<int32, [1]>", "input_len");
    // The writer comes before the embedding because nttsEmbed reads sequence_positions, which is
    // no input of this program and must be defined by then. The decode can embed first, as cur_len
    // is its own input.
    miltest::TransformerWriter writer(bundle, weights, nttsShape);
    writer.causalMask(window);
    nttsEmbed(bundle, weights, window, "sequence_positions");
    std::string in = "x";
    const auto& s = nttsShape;
    const std::string kept = fmt::format("tensor<fp32, [1, {}, {}, {}]>", s.heads, s.cache, s.headSize);
    for (int layer = 0; layer < nttsLayers; ++layer) {
        const auto p = fmt::format("l{}_", layer);
        writer.sequence(p, in, p + "y", window);
        in = p + "y";
        // The cache keeps the window's first positions.
        for (const char* part : {"keys", "values"}) {
            // Cuts 768 positions to 48, giving [1, 2, 48, 16]. After a short prompt the tail still
            // comes from padding, where the oracle has zeros, so the decode must not attend to
            // places it has not yet written.
            bundle.program.op(fmt::format("{} {}{}_kept = slice_by_index(x = {}{}, begin = tensor<int32, [4]>([0, 0, 0, 0]), end = tensor<int32, [4]>([1, {}, {}, {}]))",
                                          kept, p, part, p, part, s.heads, s.cache, s.headSize));
        }
    }
    const int layerElements = s.heads * s.cache * s.headSize;
    // Stacks the layers into [2, 1, 2, 48, 16] and flattens that to 3072 values, so layer l begins
    // at l * 1536, the offset the test reads from. l0 and l1 are named by hand: another nttsLayers
    // needs another list here.
    for (const auto& [name, part] : {std::pair{"kv_k", "keys"}, std::pair{"kv_v", "values"}}) {
        bundle.program
            .op(fmt::format("tensor<fp32, [{}, 1, {}, {}, {}]> {}_layers = stack(values = (l0_{}_kept, l1_{}_kept), axis = int32(0))", nttsLayers, s.heads, s.cache,
                            s.headSize, name, part, part))
            .op(fmt::format("tensor<fp32, [{0}]> {1} = reshape(x = {1}_layers, shape = tensor<int32, [1]>([{0}]))", nttsLayers * layerElements, name));
    }
    nttsScores(bundle, weights, window, in, "logits");
    // input_len counts ids, so a prompt of 10 takes its scores from index 9.
    bundle.program.op("tensor<int32, [1]> last = sub(x = input_len, y = int32(1))")
        .op(fmt::format("{} logits_last = gather(x = logits, indices = last, axis = int32(1), batch_dims = int32(0), validate_indices = bool(false))",
                        nttsRow(1, nttsVocabulary)))
        .output("logits_last")
        .output("kv_k")
        .output("kv_v");
    bundle.write(bundlePath);
}

// One step: a single id and its position go in and only the logits come out, as the caches live in
// the state buffers. The caller therefore keeps one state across the steps and raises cur_len by
// one each time.
void writeNttsDecode(const std::filesystem::path& bundlePath, miltest::NamedWeights& weights) {
    miltest::FamilyBundle bundle;
    bundle.program = miltest::ProgramBuilder("ios18");
    const auto& s = nttsShape;
    const std::string state = fmt::format("state<tensor<fp16, [1, {}, {}, {}]>>", s.heads, s.cache, s.headSize);
    // The writer's step below and the test's cache filling both use these per-layer names. The
    // fp16 type is why the oracle rounds its cache too.
    for (int layer = 0; layer < nttsLayers; ++layer) bundle.program.input(state, fmt::format("kv_k_{}", layer)).input(state, fmt::format("kv_v_{}", layer));
    bundle.program.input("tensor<int32, [1, 1]>", "input_ids").input("tensor<int32, [1]>", "cur_len");
    nttsEmbed(bundle, weights, 1, "cur_len");
    miltest::TransformerWriter writer(bundle, weights, nttsShape);
    writer.stepMask("cur_len");
    std::string in = "x";
    for (int layer = 0; layer < nttsLayers; ++layer) {
        const auto p = fmt::format("l{}_", layer);
        writer.step(p, in, p + "y", fmt::format("kv_k_{}", layer), fmt::format("kv_v_{}", layer));
        in = p + "y";
    }
    nttsScores(bundle, weights, 1, in, "logits");
    bundle.program.output("logits");
    bundle.write(bundlePath);
}

// Each code picks a row of 480 samples, tanh keeps them between -1 and 1, and the reshape lays the
// rows end to end: 3 codes give 1440 samples. No sample depends on a neighbouring code, so a wrong
// code shows in its own 480 samples.
void writeNttsCodec(const std::filesystem::path& bundlePath, miltest::NamedWeights& weights) {
    miltest::FamilyBundle bundle;
    bundle.program.input("tensor<int32, [1, ?]>", "codes")
        .op(fmt::format("tensor<fp32, [1, ?, {}]> rows = gather(x = {}, indices = codes, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))",
                        nttsHop, bundle.weight(weights.add("codebook", {nttsCodes, nttsHop}, 2.0f))))
        .op(fmt::format("tensor<fp32, [1, ?, {}]> shaped = tanh(x = rows)", nttsHop))
        .op("tensor<fp32, [1, ?]> audio = reshape(x = shaped, shape = tensor<int32, [2]>([1, -1]))")
        .output("audio");
    bundle.write(bundlePath, {{"codes", miltest::rangedLast({1}, NeuTtsConstants::maxCodecCodes, platform::MultiArrayDataType::int32)}});
}

// The synthesiser's greedy loop over the same layers: the prefill over the prompt, its keys
// and values rounded into fp16 caches, then one step per drawn id until the end id or the
// last position; the end id barred for the first draws.
constexpr const char* nttsOracle = R"(
w = inputs
ids = inputs['ids'].astype(np.int64)
L, H, C = int(inputs['layers'][0]), int(inputs['heads'][0]), int(inputs['cache'][0])
end, min_new, speech0 = int(inputs['end'][0]), int(inputs['min_new'][0]), int(inputs['speech0'][0])
n = ids.size
def scores(x):
    return _ln(x) @ w['out'].astype(np.float64).T + w['outBias']
x = (w['embedding'][ids] + w['position'][:n]).astype(np.float64)
kc = np.zeros((L, H, C, x.shape[1] // H)); vc = np.zeros_like(kc)
for l in range(L):
    x, k, v = layer_sequence(w, 'l%d_' % l, x, H)
    kc[l, :, :n] = k[:, :C].astype(np.float16)
    vc[l, :, :n] = v[:, :C].astype(np.float16)
logits = scores(x[n - 1])
served, generated, gaps = [logits], [], []
def draw():
    l = logits.copy()
    if len(generated) < min_new: l[end] = -np.inf
    top = np.sort(l)[-2:]
    gaps.append(top[1] - top[0])
    generated.append(int(l.argmax()))
    return generated[-1]
pos, last = n, C - 2
if pos <= last:
    d = draw()
    while d != end:
        x = (w['embedding'][d] + w['position'][pos]).astype(np.float64)
        for l in range(L):
            x = layer_step(w, 'l%d_' % l, x, kc[l], vc[l], pos)
        logits = scores(x)
        served.append(logits)
        pos += 1
        if pos == last + 1: break
        d = draw()
codes = [g - speech0 for g in generated if 0 <= g - speech0 < 65536]
outputs['generated'] = np.array(generated, dtype=np.float32)
outputs['logits'] = np.array(served, dtype=np.float32)
outputs['audio'] = np.tanh(w['codebook'][codes].astype(np.float64)).reshape(-1)
outputs['gap'] = np.array([min(gaps)], dtype=np.float32)
)";

class NeuTtsBundleConformance : public ::testing::Test {
protected:
    // The backend is registered before a test body loads any bundle. The reference is written with
    // the assets so that the synthesiser builds its prompt from the same codes and text the test
    // gives to buildIds.
    void SetUp() override {
        platform::registerMilProgramBackend();
        writeNttsPrefill(repoDir / std::string(ModelNames::NeuTts::prefillFile), weights);
        writeNttsDecode(repoDir / std::string(ModelNames::NeuTts::decodeFile), weights);
        writeNttsCodec(repoDir / std::string(ModelNames::NeuTts::codecFile), weights);
        neutts_testing::writeNeuTtsAssets(repoDir, reference);
    }

    // Runs the numpy decoder, with the shared layer functions put in front of the loop that calls
    // them. Weights and settings travel in one map, so a setting must not take a weight's name.
    // The map is a copy, which leaves weights as the bundles were written from.
    std::map<std::string, miltest::Array> expected(const std::vector<std::int32_t>& ids) const {
        auto inputs = weights.arrays;
        const auto scalar = [](float value) { return miltest::Array{.shape = {1}, .values = {value}}; };
        inputs["ids"] = {.shape = {std::int64_t(ids.size())}, .values = std::vector<float>(ids.begin(), ids.end())};
        inputs["layers"] = scalar(nttsLayers);
        inputs["heads"] = scalar(float(nttsShape.heads));
        inputs["cache"] = scalar(float(nttsShape.cache));
        inputs["end"] = scalar(neutts_testing::endId);
        inputs["min_new"] = scalar(float(nttsDimensions().minNewTokens));
        inputs["speech0"] = scalar(neutts_testing::speechZeroId);
        return miltest::runPython(std::string(miltest::transformerOracle) + nttsOracle, inputs);
    }

    testsupport::TemporaryFolder folder;
    // The loaders are given the parent folder and find this directory by its name. It is built
    // from folder, so it must be declared after it.
    std::filesystem::path repoDir = folder / "neutts-2e";
    miltest::NamedWeights weights;
    NeuTtsPrompt::SpeakerReference reference{{1, 2, 3}, "ab"};
};

// One oracle run is the yardstick for the raw prefill, the raw decode steps, the synthesiser's
// loop and the manager, in that order, so the first failing check points to the innermost part
// that differs.
TEST_F(NeuTtsBundleConformance, GreedySynthesisEqualsTheNumpyDecoderWithAnExplicitCache) {
    const auto models = NeuTtsModels::load(folder.path());
    const auto ids = NeuTtsPrompt::buildIds(*models.tokenizer, "c", reference, "neutral");
    const auto oracle = expected(ids);
    // Bundle logits may stray from the oracle's by up to 1e-4, so the two best scores must lie
    // clearly further apart at every draw. Otherwise rounding could pick another id and change all
    // that follows.
    ASSERT_GT(oracle.at("gap").values[0], 1e-3f) << "two top logits nearly tie: choose other seeds";
    const auto& generated = oracle.at("generated").values;
    ASSERT_GE(generated.size(), 8u) << "the decode stops too soon to show anything";

    // The logits of the prefill and of every step, the steps fed the oracle's ids.
    const auto& served = oracle.at("logits");
    const auto vocabulary = std::size_t(nttsVocabulary);
    auto inputIds = platform::MultiArray::make({1, std::size_t(NeuTtsConstants::prefillLength)}, platform::MultiArrayDataType::int32);
    platform::writeInt32s(*inputIds, ids);
    auto inputLength = platform::MultiArray::make({1}, platform::MultiArrayDataType::int32);
    inputLength->setValue(0, double(ids.size()));
    const auto prefilled = models.prefill.prediction(platform::DictionaryFeatureProvider({{"input_ids", inputIds}, {"input_len", inputLength}}));
    const std::vector<float> prefillLogits(served.values.begin(), served.values.begin() + std::ptrdiff_t(vocabulary));
    EXPECT_LT(miltest::maxDifference(platform::readFloats(*prefilled.requiredFeature("logits_last")), prefillLogits), 1e-4);

    const auto state = models.decode.makeState();
    // Refills every cache buffer from the prefill output, so it can run again on the same state.
    // Feeding the oracle's ids keeps one wrong step from choosing the input of the next.
    const auto decodeAll = [&] {
        const auto elements = std::size_t(nttsDimensions().layerElements());
        for (int layer = 0; layer < nttsLayers; ++layer) {
            for (const auto& [prefix, name] : {std::pair{"kv_k_", "kv_k"}, std::pair{"kv_v_", "kv_v"}}) {
                std::vector<float> block(elements);
                platform::readFloats(*prefilled.requiredFeature(name), block, std::size_t(layer) * elements);
                platform::writeFloats(*state->buffer(fmt::format("{}{}", prefix, layer)), block);
            }
        }
        std::vector<float> logits;
        auto token = platform::MultiArray::make({1, 1}, platform::MultiArrayDataType::int32);
        auto position = platform::MultiArray::make({1}, platform::MultiArrayDataType::int32);
        // Row 0 is the prefill's, then comes one row per id fed. An end id is drawn but not fed,
        // giving as many rows as ids; running out of positions gives one row more. generated[step
        // - 1] exists either way.
        for (std::size_t step = 1; step < std::size_t(served.shape[0]); ++step) {
            token->setValue(0, generated[step - 1]);
            // The first drawn id sits right after the prompt: with 10 prompt ids, step 1 uses
            // position 10.
            position->setValue(0, double(ids.size() + step - 1));
            const auto outputs = models.decode.prediction(platform::DictionaryFeatureProvider({{"input_ids", token}, {"cur_len", position}}), *state);
            const auto stepLogits = platform::readFloats(*outputs.requiredFeature("logits"));
            logits.insert(logits.end(), stepLogits.begin(), stepLogits.end());
        }
        return logits;
    };
    const auto first = decodeAll();
    EXPECT_LT(miltest::maxDifference(first, {served.values.begin() + std::ptrdiff_t(vocabulary), served.values.end()}), 1e-4);
    state->reset();
    EXPECT_EQ(decodeAll(), first) << "a reset state decodes as a new one";

    // The synthesiser's own loop: as many draws, and the codec's audio of the same codes.
    const NeuTtsSynthesizer synthesizer(models, nttsDimensions());
    const auto result = synthesizer.synthesize("c", NeuTtsConstants::defaultSpeaker, "neutral", 1.0f, 1, 7);
    // The oracle's list includes the end id when it is drawn, so this count has to include it too.
    EXPECT_EQ(result.generatedTokenCount, int(generated.size()));
    const auto& audio = oracle.at("audio").values;
    EXPECT_LT(miltest::maxDifference(result.samples, audio), 1e-4);
    // Only the last argument changes, and top 1 leaves a single candidate at each draw, so the
    // samples must be exactly equal.
    EXPECT_EQ(synthesizer.synthesize("c", NeuTtsConstants::defaultSpeaker, "neutral", 1.0f, 1, 8).samples, result.samples)
        << "a second synthesis starts from a new state";

    // And as the application speaks: the manager loading the cached repository itself.
    NeuTtsManager manager(folder.path(), nttsDimensions());
    // Nothing is loaded beforehand: synthesize has to bring the models up itself, which
    // isInitialized() then confirms.
    const auto spoken = manager.synthesize("c", NeuTtsConstants::defaultSpeaker, "neutral", 1.0f, 1, 7);
    EXPECT_TRUE(manager.isInitialized());
    EXPECT_EQ(spoken.sampleRate, NeuTtsConstants::sampleRate);
    EXPECT_LT(miltest::maxDifference(spoken.samples, audio), 1e-4);
}

}  // namespace
}  // namespace sonavel
