// Cohere on ML Program bundles: a tiny encoder (8 mel frames joined, linear, tanh) over the
// 3,500-frame log-mel window, and the cache-external v3 decoder of the family's real shape
// (8 layers, each with 8 heads of 128 in its fp16 key and value caches passed in and out,
// self-attention under the static additive mask, cross-attention under the encoder mask,
// a feed-forward block) scoring the 16,384 ids, with random weights from fixed seeds,
// loaded through CoherePipeline::loadModels and transcribed by the pipeline with its
// repetition penalty and n-gram ban, against numpy running the same networks and loop with
// an explicit cache.

#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cohere-test-models.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/cohere/cohere-pipeline.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

constexpr int chxLayers = CohereAsrConfig::numDecoderLayers, chxIds = CohereAsrConfig::vocabSize, chxBands = CohereAsrConfig::numMelBins;
// 3500 mel frames in groups of 8 make 437.5, rounded up to 438 encoder frames. The 24 cache slots
// bound the decode at 24 steps, prompt included, which keeps the test short and lets it reach the
// cap.
constexpr int chxMelFrames = 3500, chxFrames = 438, chxWidth = 32, chxSlots = 24;
// The model width is kept at 32 to make the weights small, while the caches keep the real 8 heads
// of 128, so the attention projects from 32 up to 1024 values and back.
constexpr miltest::TransformerShape chxShape{
    .model = 32, .heads = CohereAsrConfig::numDecoderHeads, .headSize = CohereAsrConfig::headDim, .hidden = 64, .cache = chxSlots};
constexpr float chxPenalty = 2.0f;
// With n-grams of 2, an id that would repeat a pair already in the history is banned.
constexpr int chxNgram = 2;

// Writes the encoder and records its weights by name in the shared collection, from which the
// numpy script later reads the same values. The feature length is declared as an input because the
// pipeline supplies it, but no operation here uses it.
void writeChxEncoder(const std::filesystem::path& bundlePath, miltest::NamedWeights& weights) {
    constexpr int joined = chxFrames * 8;
    miltest::FamilyBundle encoder;
    encoder.program.input(fmt::format("tensor<fp32, [1, {}, {}]>", chxBands, chxMelFrames), "input_features").input("tensor<int32, [1]>", "feature_length");
    // The padding adds 438 * 8 - 3500 = 4 zero frames at the end of the time axis. The reshape and
    // transpose then bring each group of 8 frames together with all its bands in one row. The
    // numpy script flattens in the same order, band first and then frame, and the weights fit no
    // other order.
    encoder.program
        .op(fmt::format("tensor<fp32, [1, {}, {}]> p = pad(x = input_features, pad = {})", chxBands, joined,
                        miltest::intsLiteral({0, 0, 0, 0, 0, joined - chxMelFrames})))
        .op(fmt::format("tensor<fp32, [1, {}, {}, 8]> r = reshape(x = p, shape = {})", chxBands, chxFrames, miltest::intsLiteral({1, chxBands, chxFrames, 8})))
        .op(fmt::format("tensor<fp32, [1, {}, {}, 8]> t = transpose(x = r, perm = {})", chxFrames, chxBands, miltest::intsLiteral({0, 2, 1, 3})))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> j = reshape(x = t, shape = {})", chxFrames, chxBands * 8, miltest::intsLiteral({1, chxFrames, chxBands * 8})))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> l = linear(x = j, weight = {}, bias = {})", chxFrames, chxWidth,
                        encoder.weight(weights.add("encoderWeight", {chxWidth, chxBands * 8}, 0.05f)),
                        encoder.weight(weights.add("encoderBias", {chxWidth}, 0.1f))))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> hidden_states = tanh(x = l)", chxFrames, chxWidth))
        .output("hidden_states");
    encoder.write(bundlePath);
}

// Writes a decoder that handles one token per call and holds no state: each layer's key and value
// caches come in as inputs and leave as outputs, so the caller must carry them from step to step.
void writeChxDecoder(const std::filesystem::path& bundlePath, miltest::NamedWeights& weights) {
    const auto& s = chxShape;
    miltest::FamilyBundle decoder;
    // This replaces the whole program, so it has to come before the first input is declared.
    decoder.program = miltest::ProgramBuilder("ios18");
    const std::string cache = fmt::format("tensor<fp16, [1, {}, {}, {}]>", s.heads, chxSlots, s.headSize);
    decoder.program.input("tensor<int32, [1, 1]>", "input_id")
        .input("tensor<int32, [1, 1]>", "position_id")
        .input(fmt::format("tensor<fp32, [1, {}, {}]>", chxFrames, chxWidth), "encoder_hidden_states")
        .input(fmt::format("tensor<fp16, [1, 1, 1, {}]>", chxFrames), "cross_attention_mask")
        .input(fmt::format("tensor<fp16, [1, 1, 1, {}]>", chxSlots), "attention_mask");
    // Eight layers with a key and a value cache each make 16 cache inputs. Their names, and the
    // _out names of the outputs, are how the test below pairs them.
    for (int layer = 0; layer < chxLayers; ++layer) decoder.program.input(cache, fmt::format("k_cache_{}", layer)).input(cache, fmt::format("v_cache_{}", layer));
    const std::string row = fmt::format("tensor<fp32, [1, 1, {}]>", s.model);
    // The position is flattened to one axis so that its gather yields [1, 32], which broadcasts
    // against the token row of [1, 1, 32]. The masks arrive as fp16 and are cast because the
    // layers compute in fp32.
    decoder.program.op("tensor<int32, [1]> position = reshape(x = position_id, shape = tensor<int32, [1]>([1]))")
        .op(fmt::format("{} tokens = gather(x = {}, indices = input_id, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))", row,
                        decoder.weight(weights.add("embedding", {chxIds, s.model}, 1.0f))))
        .op(fmt::format("tensor<fp32, [1, {}]> place = gather(x = {}, indices = position, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))",
                        s.model, decoder.weight(weights.add("position", {chxSlots, s.model}, 1.0f))))
        .op(fmt::format("{} x = add(x = tokens, y = place)", row))
        .op(fmt::format("tensor<fp32, [1, 1, 1, {}]> self_mask = cast(x = attention_mask, dtype = string(\"fp32\"))", chxSlots))
        .op(fmt::format("tensor<fp32, [1, 1, 1, {}]> cross_mask = cast(x = cross_attention_mask, dtype = string(\"fp32\"))", chxFrames));
    miltest::TransformerWriter writer(decoder, weights, s);
    writer.stepMask("position");
    std::string in = "x";
    for (int layer = 0; layer < chxLayers; ++layer) {
        // The numpy script builds the same prefixes, such as l0_ and l0_x_ for cross-attention, to
        // look up the weights, so a change to the naming must be made in both.
        const auto p = fmt::format("l{}_", layer);
        // Values are chained by name: layer 0 reads x, self-attention gives l0_s, cross-attention
        // l0_c and the feed-forward block l0_y, which layer 1 then reads.
        writer.stepOverCaches(p, in, p + "s", fmt::format("k_cache_{}", layer), fmt::format("v_cache_{}", layer), fmt::format("k_cache_{}_out", layer),
                              fmt::format("v_cache_{}_out", layer), "self_mask");
        writer.crossAttention(p + "x_", p + "s", p + "c", "encoder_hidden_states", chxFrames, chxWidth, 1, "cross_mask");
        writer.feedForward(p, p + "c", p + "y", 1);
        in = p + "y";
    }
    // Scores leaning to the ids embedded, as a tied projection does: the decoder tends to
    // repeat itself, which the penalty and the ban must mend.
    auto& scoring = weights.add("out", {chxIds, s.model}, 0.1f);
    // Both arrays have the shape [ids, width], so equal indices belong to the same id. The blend
    // is made in place before the weight is written to the bundle, so the bundle and the numpy
    // script get the same blended values.
    for (std::size_t i = 0; i < scoring.values.size(); ++i) scoring.values[i] += 0.15f * weights.arrays.at("embedding").values[i];
    decoder.program.op(fmt::format("{} n = layer_norm(x = {}, axes = {}, epsilon = fp32(1e-05))", row, in, miltest::intsLiteral({-1})))
        .op(fmt::format("tensor<fp32, [1, 1, {}]> logits = linear(x = n, weight = {}, bias = {})", chxIds, decoder.weight(scoring),
                        decoder.weight(weights.add("outBias", {chxIds}, 0.5f))))
        .output("logits");
    // The caches are returned under the input name plus _out; leaving one out would break the
    // feedback from one step to the next.
    for (int layer = 0; layer < chxLayers; ++layer) decoder.program.output(fmt::format("k_cache_{}_out", layer)).output(fmt::format("v_cache_{}_out", layer));
    decoder.write(bundlePath);
}

// The same networks and the pipeline's loop: the prompt fed one id a step, then the best id
// after the repetition penalty (over the ids fed so far) and the ban of ids that would
// repeat an n-gram, until the end id or the cache's last slot.
constexpr const char* chxOracle = R"(
w = inputs
mel, fl = inputs['mel'].astype(np.float64), int(inputs['feature_length'][0])
prompt = [int(i) for i in inputs['prompt']]
H, C, layers, eos = int(inputs['heads'][0]), int(inputs['slots'][0]), int(inputs['layers'][0]), int(inputs['eos'][0])
penalty, ngram = float(inputs['penalty'][0]), int(inputs['ngram'][0])
F = 438
joined = np.concatenate([mel, np.zeros((mel.shape[0], F * 8 - mel.shape[1]))], 1).reshape(mel.shape[0], F, 8).transpose(1, 0, 2).reshape(F, -1)
enc = np.tanh(joined @ w['encoderWeight'].astype(np.float64).T + w['encoderBias'])
outputs['encoder'] = enc
valid = max(1, min(F, -(-fl * F // 3500)))
cross = np.where(np.arange(F) < valid, 0.0, -1e4)
kc = np.zeros((layers, H, C, 128)); vc = np.zeros_like(kc)
history, tokens, served, gaps, ruled, capped = [], [], [], [], 0, 1
P, current = len(prompt), prompt[0]
for step in range(C):
    x = (w['embedding'][current] + w['position'][step]).astype(np.float64)
    mask = np.where(np.arange(C) <= step, 0.0, -1e4)
    for l in range(layers):
        p = 'l%d_' % l
        x = attention_step(w, p, x, kc[l], vc[l], step, mask, stored=False)
        x = feed_forward(w, p, cross_attention(w, p + 'x_', x[None], enc, H, cross))[0]
    logits = _ln(x[None])[0] @ w['out'].astype(np.float64).T + w['outBias']
    served.append(logits)
    s = logits.copy()
    for i in set(history):
        s[i] = s[i] / penalty if s[i] >= 0 else s[i] * penalty
    if len(history) + 1 >= ngram:
        key = history[len(history) - ngram + 1:]
        for i in range(len(history) - ngram + 1):
            if history[i:i + ngram - 1] == key: s[history[i + ngram - 1]] = -1e9
    choice = int(s.argmax())
    history.append(current)
    if step >= P - 1:
        top = np.sort(s)[-2:]
        gaps.append(top[1] - top[0])
        ruled += int(choice != int(logits.argmax()))
        if choice == eos:
            capped = 0
            break
        tokens.append(choice)
    current = prompt[step + 1] if step + 1 < P else choice
outputs['tokens'] = np.array(tokens, dtype=np.float32)
outputs['fed'] = np.array(prompt + tokens, dtype=np.float32)
outputs['logits'] = np.array(served, dtype=np.float32)
outputs['gap'] = np.array([min(gaps)], dtype=np.float32)
outputs['ruled'] = np.array([ruled], dtype=np.float32)
outputs['capped'] = np.array([capped], dtype=np.float32)
)";

// Two seconds of a gliding tone under noise.
std::vector<float> chxAudio() {
    std::vector<float> audio(32000);
    // The fixed seed keeps the audio, and with it the expected tokens, the same on every run.
    const auto noise = miltest::randomValues(audio.size(), 23);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = double(i) / 16000;
        // The phase grows as (200 + 150t)t, so the pitch at time t is its derivative, 200 + 300t:
        // it climbs from 200 Hz to 800 Hz over the two seconds.
        audio[i] = float(0.3 * std::sin(2 * M_PI * (200 + 150 * t) * t) + 0.05 * noise[i]);
    }
    return audio;
}

std::shared_ptr<platform::MultiArray> chxInt32(int value) {
    auto array = platform::MultiArray::make({1, 1}, platform::MultiArrayDataType::int32);
    array->setValue(0, value);
    return array;
}

// Runs the pipeline and a numpy version of the same networks on the same features and compares
// tokens and text. It then compares the encoder output and the logits of each step, which shows
// where a difference begins if the tokens disagree.
TEST(CohereBundleConformance, TranscriptionEqualsTheNumpyDecoderWithAnExplicitCache) {
    // The backend is registered before any bundle is loaded, since the loader needs it to open ML
    // Program bundles.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    // Both writers add to one collection of weights, and the file names come from the constants of
    // the code under test.
    writeChxEncoder(folder / std::string(ModelNames::CohereTranscribe::encoderCompiledFile), weights);
    writeChxDecoder(folder / std::string(CoherePipeline::compiledFileName(CoherePipeline::DecoderVariant::v3)), weights);
    testing::writeCohereVocabulary(folder.path());
    const auto models = CoherePipeline::loadModels(folder.path(), folder.path(), folder.path(), CoherePipeline::DecoderVariant::v3);
    // The loader was given neither the slot count nor the cache type, so it must have taken them
    // from the decoder. Both are needed for the masks below, hence the hard stop.
    ASSERT_EQ(models.cacheLength, chxSlots);
    ASSERT_EQ(models.cacheDataType, platform::MultiArrayDataType::float16);

    const auto mel = std::make_shared<const CohereMelSpectrogram>(testing::cohereTestMelConfig());
    const auto audio = chxAudio();
    auto features = mel->compute(audio);
    // The numpy script receives the mel features computed here rather than the audio, so the
    // comparison covers the networks and the decoding loop but not the mel computation.
    const auto [padded, featureLength] = CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, chxMelFrames);
    const auto language = CohereAsrConfig::Language::english;
    const auto prompt = CohereAsrConfig::promptSequence(language);

    auto inputs = weights.arrays;
    // Settings travel to Python as one-element float arrays, and the script converts the whole
    // numbers back to integers. The ids are small enough for a float to hold them exactly.
    const auto scalar = [](float value) { return miltest::Array{.shape = {1}, .values = {value}}; };
    miltest::Array melArray{.shape = {chxBands, chxMelFrames}, .values = {}};
    // The bands are laid end to end, which matches the [bands, frames] shape the script expects.
    for (const auto& band : padded) melArray.values.insert(melArray.values.end(), band.begin(), band.end());
    inputs["mel"] = melArray;
    inputs["feature_length"] = scalar(float(featureLength));
    inputs["prompt"] = {.shape = {std::int64_t(prompt.size())}, .values = std::vector<float>(prompt.begin(), prompt.end())};
    inputs["heads"] = scalar(float(chxShape.heads));
    inputs["slots"] = scalar(float(chxSlots));
    inputs["layers"] = scalar(float(chxLayers));
    inputs["eos"] = scalar(float(CohereAsrConfig::SpecialTokens::eosToken));
    inputs["penalty"] = scalar(chxPenalty);
    inputs["ngram"] = scalar(float(chxNgram));
    // The shared transformer script goes first because it supplies the attention, feed-forward and
    // normalisation functions that the Cohere script calls.
    const auto expected = miltest::runPython(std::string(miltest::transformerOracle) + chxOracle, inputs);
    // Numpy computes in float64 and the bundle in fp32 with fp16 caches. If the two best scores
    // were almost equal, rounding alone could swap them and the tokens would differ without a real
    // error.
    ASSERT_GT(expected.at("gap").values[0], 1e-3f) << "two top scores nearly tie: choose other seeds";
    const auto& tokenValues = expected.at("tokens").values;
    const std::vector<int> tokens(tokenValues.begin(), tokenValues.end());
    // The prompt takes 10 ids and the first choice falls on the tenth step, so 24 slots allow at
    // most 15 tokens.
    ASSERT_GE(tokens.size(), 4u) << "the decode stops too soon to show anything";
    // Counts the steps where the penalty or the ban changed the best id. At zero, a pipeline that
    // ignored both settings would still pass.
    ASSERT_GT(expected.at("ruled").values[0], 0.0f) << "the penalty and the ban change no choice: choose other settings";

    const CoherePipeline pipeline(mel);
    const auto result = pipeline.transcribe(audio, models, language, std::nullopt, chxPenalty, chxNgram);
    EXPECT_EQ(result.tokenIds, tokens);
    // The script reports 1 when it used all 24 slots without reaching the end id, and 0 otherwise.
    // Two seconds of audio fit in a single window, so the two counts can be compared directly.
    EXPECT_EQ(result.cappedWindows, int(expected.at("capped").values[0]));
    std::string text;
    for (const int id : tokens) {
        // Ids up to the start token are left out of the expected text, though they stay in the
        // token list. The other ids appear as t followed by the id, joined with spaces.
        if (id > CohereAsrConfig::SpecialTokens::startToken) text += fmt::format("{}t{}", text.empty() ? "" : " ", id);
    }
    EXPECT_EQ(result.text, text);
    // Cache contents or history carried over from the first call would change these tokens.
    EXPECT_EQ(pipeline.transcribe(audio, models, language, std::nullopt, chxPenalty, chxNgram).tokenIds, tokens)
        << "a second transcription is the same";

    // The models one by one: the encoder on the same features, then every step's logits
    // with the oracle's ids fed and the decoder's own caches fed back.
    auto melInput = miltest::multiArray({.shape = {1, chxBands, chxMelFrames}, .values = melArray.values});
    auto length = platform::MultiArray::make({1}, platform::MultiArrayDataType::int32);
    length->setValue(0, featureLength);
    const auto encoded = models.encoder.prediction(platform::DictionaryFeatureProvider({{"input_features", melInput}, {"feature_length", length}}));
    const auto hidden = encoded.requiredFeature("hidden_states");
    // The script returns its frames as [438, 32], which flattens in the same order as the bundle's
    // [1, 438, 32].
    EXPECT_LT(miltest::maxDifference(platform::readFloats(*hidden), expected.at("encoder").values), 1e-4);

    // The script works this out for itself, rounding up and keeping the result between 1 and 438:
    // a feature length of 200 gives 200 * 438 / 3500 = 25.03, so 26 frames. The two must agree, or
    // the cross-attention would see different frames.
    const int valid = CoherePipeline::encoderValidFrames(featureLength, chxFrames, chxMelFrames, chxFrames);
    const auto crossMask = CoherePipeline::buildCrossAttentionMask(chxFrames, valid, models.cacheDataType);
    std::map<std::string, std::shared_ptr<platform::MultiArray>> caches;
    for (int layer = 0; layer < chxLayers; ++layer) {
        for (const char* kind : {"k", "v"}) {
            // Each cache has the declared shape [1, 8, 24, 128] and fp16 type, and is stored under
            // its input name so that it can be passed to the decoder as it is.
            caches[fmt::format("{}_cache_{}", kind, layer)] = platform::MultiArray::make(
                {1, std::size_t(chxShape.heads), std::size_t(chxSlots), std::size_t(chxShape.headSize)}, platform::MultiArrayDataType::float16);
        }
    }
    const auto& fed = expected.at("fed").values;
    const auto& served = expected.at("logits");
    // There is one row of logits for each step. In a capped decode the last chosen token is never
    // fed, so 10 prompt ids and 15 tokens make 25 ids for 24 steps, and the index stays in range.
    for (std::size_t step = 0; step < std::size_t(served.shape[0]); ++step) {
        platform::DictionaryFeatureProvider::Features features{
            {"input_id", chxInt32(int(fed[step]))},
            {"position_id", chxInt32(int(step))},
            {"encoder_hidden_states", hidden},
            {"cross_attention_mask", crossMask},
            {"attention_mask", CoherePipeline::buildSelfAttentionMask(int(step), chxSlots, true, models.cacheDataType)},
        };
        for (const auto& [name, value] : caches) features[name] = value;
        const auto outputs = models.decoder.prediction(platform::DictionaryFeatureProvider(std::move(features)));
        // The logits are stored step after step, 16384 values each, so step 2 begins at index
        // 32768.
        const auto from = served.values.begin() + std::ptrdiff_t(step * std::size_t(chxIds));
        EXPECT_LT(miltest::maxDifference(platform::readFloats(*outputs.requiredFeature("logits")), {from, from + chxIds}), 1e-4) << "step " << step;
        // The caches are replaced after the prediction, for use at the next step: k_cache_3 takes
        // the array returned as k_cache_3_out. Without this, later steps would attend to empty
        // slots.
        for (auto& [name, value] : caches) value = outputs.requiredFeature(name + "_out");
    }
}

}  // namespace
}  // namespace sonavel
