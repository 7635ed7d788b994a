// Canary on ML Program bundles: a tiny preprocessor (a learned filterbank every 160
// samples, log(1 + x²)), encoder (8 frames joined, linear, tanh), a one-layer transformer
// decoder over the whole token window (causal self-attention under the decoder mask,
// cross-attention under the encoder mask, feed-forward) and a low-rank projection to the
// 16,384 ids, with the real feature names and shapes and random weights from fixed seeds,
// loaded through CanaryModels and transcribed by CanaryManager, against numpy running the
// same networks and the manager's greedy decode.

#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "canary-test-models.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/canary/canary-config.hpp"
#include "sonavel/asr/canary/canary-manager.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// The program text below holds only while these sizes agree: cnySamples + 160 must equal
// cnyMelFrames * 160, cnyHidden must equal cnyMel * 8, and cnyFrames * 8 must not be less than
// cnyMelFrames. For the 15 s window that is 240,160 = 1,501 * 160 and 188 * 8 = 1,504, which
// leaves 3 frames of padding, a number the Python text has written out.
constexpr int cnySamples = CanaryConfig::maxSamples, cnyMel = CanaryConfig::melDim, cnyMelFrames = CanaryConfig::melFrames;
constexpr int cnyFrames = CanaryConfig::encoderFrames, cnyHidden = CanaryConfig::encoderHidden, cnyIds = CanaryConfig::vocabSize;
// The ten prompt ids take the first positions, so 24 leaves room for at most 14 decoding steps.
// The length is fixed in the decoder's declared shapes and is also passed to the oracle, so both
// stop at the same place.
constexpr int cnyWindow = 24, cnyRank = 64;  // decoder positions; width of the projection's bottleneck
constexpr miltest::TransformerShape cnyShape{.model = 64, .heads = 4, .headSize = 16, .hidden = 128, .cache = cnyWindow};

// Writes both bundles and records their random weights by name in weights, which the test later
// hands to the oracle. A name given here must therefore match the key that cnyOracle reads.
void writeCnyFrontEnd(const std::filesystem::path& folder, miltest::NamedWeights& weights) {
    miltest::FamilyBundle pre;
    pre.program.input(fmt::format("tensor<fp32, [1, {}]>", cnySamples), "audio_signal").input("tensor<int32, [1]>", "audio_length");
    // Each row of 160 samples is one time step, so the features come out as time by mel and are
    // transposed to the [1, mel, time] layout the encoder takes. One is added to the square, so
    // the logarithm's argument is at least 1 and needs no epsilon; log1p in the oracle gives the
    // same value. processed_length follows the real sample count and not the padded signal: 48,000
    // / 160 + 1 = 301.
    pre.program.op(fmt::format("tensor<fp32, [1, {}]> padded = pad(x = audio_signal, pad = {})", cnySamples + 160, miltest::intsLiteral({0, 0, 0, 160})))
        .op(fmt::format("tensor<fp32, [{}, 160]> frames = reshape(x = padded, shape = {})", cnyMelFrames, miltest::intsLiteral({cnyMelFrames, 160})))
        .op(fmt::format("tensor<fp32, [{}, {}]> f = linear(x = frames, weight = {})", cnyMelFrames, cnyMel, pre.weight(weights.add("filters", {cnyMel, 160}, 0.5f))))
        .op(fmt::format("tensor<fp32, [{}, {}]> f2 = square(x = f)", cnyMelFrames, cnyMel))
        .op(fmt::format("tensor<fp32, [{}, {}]> f3 = add(x = f2, y = fp32(1))", cnyMelFrames, cnyMel))
        .op(fmt::format("tensor<fp32, [{}, {}]> mel = log(x = f3, epsilon = fp32(0))", cnyMelFrames, cnyMel))
        .op(fmt::format("tensor<fp32, [{}, {}]> melt = transpose(x = mel, perm = {})", cnyMel, cnyMelFrames, miltest::intsLiteral({1, 0})))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> processed = expand_dims(x = melt, axes = {})", cnyMel, cnyMelFrames, miltest::intsLiteral({0})))
        .op("tensor<int32, [1]> frames_in = floor_div(x = audio_length, y = int32(160))")
        .op("tensor<int32, [1]> processed_length = add(x = frames_in, y = int32(1))")
        .output("processed")
        .output("processed_length");
    // The folder name, like the input and output names, is what CanaryModels and the manager look
    // up, so it can't be changed here alone.
    pre.write(folder / "Preprocessor.mlmodelc");

    constexpr int joined = cnyFrames * 8;
    miltest::FamilyBundle encoder;
    encoder.program.input(fmt::format("tensor<fp32, [1, {}, {}]>", cnyMel, cnyMelFrames), "features").input("tensor<int32, [1]>", "features_length");
    // The pad list holds a begin and end pair for each axis, so only the time axis grows, at its
    // end. The transpose has to come before the second reshape, or values of different encoder
    // frames would be joined. Each frame then holds the 8 steps of the first mel, then those of
    // the next, the order in which the oracle flattens them. The output goes back to [1, hidden,
    // frames], so whoever feeds the decoder must transpose it. Adding 7 before dividing rounds the
    // length up: (301 + 7) / 8 = 38.
    encoder.program.op(fmt::format("tensor<fp32, [1, {}, {}]> p = pad(x = features, pad = {})", cnyMel, joined, miltest::intsLiteral({0, 0, 0, 0, 0, joined - cnyMelFrames})))
        .op(fmt::format("tensor<fp32, [1, {}, {}, 8]> r = reshape(x = p, shape = {})", cnyMel, cnyFrames, miltest::intsLiteral({1, cnyMel, cnyFrames, 8})))
        .op(fmt::format("tensor<fp32, [1, {}, {}, 8]> t = transpose(x = r, perm = {})", cnyFrames, cnyMel, miltest::intsLiteral({0, 2, 1, 3})))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> j = reshape(x = t, shape = {})", cnyFrames, cnyHidden, miltest::intsLiteral({1, cnyFrames, cnyHidden})))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> l = linear(x = j, weight = {}, bias = {})", cnyFrames, cnyHidden,
                        encoder.weight(weights.add("encoderWeight", {cnyHidden, cnyMel * 8}, 0.06f)), encoder.weight(weights.add("encoderBias", {cnyHidden}, 0.1f))))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> e = tanh(x = l)", cnyFrames, cnyHidden))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> encoder = transpose(x = e, perm = {})", cnyHidden, cnyFrames, miltest::intsLiteral({0, 2, 1})))
        .op("tensor<int32, [1]> l7 = add(x = features_length, y = int32(7))")
        .op("tensor<int32, [1]> encoder_length = floor_div(x = l7, y = int32(8))")
        .output("encoder")
        .output("encoder_length");
    encoder.write(folder / "Encoder.mlmodelc");
}

// Masks as the converters write them: additive, -10⁴ where the decoder or encoder mask is 0
// or a position lies ahead.
void writeCnyDecoder(const std::filesystem::path& folder, miltest::NamedWeights& weights) {
    miltest::FamilyBundle decoder;
    decoder.program = miltest::ProgramBuilder("ios18");
    const std::string row = fmt::format("tensor<fp32, [1, {}, {}]>", cnyWindow, cnyShape.model);
    decoder.program.input(fmt::format("tensor<int32, [1, {}]>", cnyWindow), "input_ids")
        .input(fmt::format("tensor<fp32, [1, {}]>", cnyWindow), "decoder_mask")
        .input(fmt::format("tensor<fp32, [1, {}, {}]>", cnyFrames, cnyHidden), "encoder_embeddings")
        .input(fmt::format("tensor<fp32, [1, {}]>", cnyFrames), "encoder_mask");
    miltest::TransformerWriter writer(decoder, weights, cnyShape);
    // Defines the value named causal, which the select below reads, so it must come before those
    // operations.
    writer.causalMask(cnyWindow);
    // (mask - 1) * 10000 turns 1 into 0 and 0 into -10000. padding is [1, 24] and is broadcast
    // over the 24 rows of ahead, so it covers whole columns: an unfilled position is masked for
    // every query. A position that is both ahead and unfilled gets -20000, and the oracle's sum
    // gives the same.
    decoder.program
        .op(fmt::format("{} tokens = gather(x = {}, indices = input_ids, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))", row,
                        decoder.weight(weights.add("embedding", {cnyIds, cnyShape.model}, 1.0f))))
        .op(fmt::format("{} x = add(x = tokens, y = {})", row, decoder.weight(weights.add("position", {cnyWindow, cnyShape.model}, 1.0f))))
        .op(fmt::format("tensor<fp32, [{0}, {0}]> ahead = select(cond = causal, a = fp32(0), b = fp32(-10000))", cnyWindow))
        .op(fmt::format("tensor<fp32, [1, {}]> unfilled = sub(x = decoder_mask, y = fp32(1))", cnyWindow))
        .op(fmt::format("tensor<fp32, [1, {}]> padding = mul(x = unfilled, y = fp32(10000))", cnyWindow))
        .op(fmt::format("tensor<fp32, [{0}, {0}]> self_mask = add(x = ahead, y = padding)", cnyWindow))
        .op(fmt::format("tensor<fp32, [1, {}]> silent = sub(x = encoder_mask, y = fp32(1))", cnyFrames))
        .op(fmt::format("tensor<fp32, [1, {}]> cross_mask = mul(x = silent, y = fp32(10000))", cnyFrames));
    // The three calls are chained by value name: x, l0_s, l0_c, l0_y. The prefixes l0_ and l0_x_
    // keep the weights of self-attention and cross-attention apart, and the oracle passes the same
    // prefixes to its own functions.
    writer.selfAttention("l0_", "x", "l0_s", cnyWindow, "self_mask");
    writer.crossAttention("l0_x_", "l0_s", "l0_c", "encoder_embeddings", cnyFrames, cnyHidden, cnyWindow, "cross_mask");
    writer.feedForward("l0_", "l0_c", "l0_y", cnyWindow);
    // The norm is given no scale or offset weights, which matches the oracle's _ln(y). decoderOut
    // then widens the 64 values of a position to the hidden size that the projection takes.
    decoder.program.op(fmt::format("{} n = layer_norm(x = l0_y, axes = {}, epsilon = fp32(1e-05))", row, miltest::intsLiteral({-1})))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> decoder = linear(x = n, weight = {})", cnyWindow, cnyHidden,
                        decoder.weight(weights.add("decoderOut", {cnyHidden, cnyShape.model}, 0.5f))))
        .output("decoder");
    decoder.write(folder / "Decoder.mlmodelc");

    // The projection takes a single position, [1, hidden], so the caller has to pick the right row
    // of the decoder's output. Going through 64 values keeps projUp at 16,384 * 64 weights instead
    // of 16,384 * cnyHidden.
    miltest::FamilyBundle projection;
    projection.program.input(fmt::format("tensor<fp32, [1, {}]>", cnyHidden), "hidden")
        .op(fmt::format("tensor<fp32, [1, {}]> down = linear(x = hidden, weight = {})", cnyRank, projection.weight(weights.add("projDown", {cnyRank, cnyHidden}, 0.05f))))
        .op(fmt::format("tensor<fp32, [1, {}]> logits = linear(x = down, weight = {}, bias = {})", cnyIds,
                        projection.weight(weights.add("projUp", {cnyIds, cnyRank}, 0.3f)), projection.weight(weights.add("projBias", {cnyIds}, 0.5f))))
        .output("logits");
    projection.write(folder / "Projection.mlmodelc");
}

// The same networks and the manager's loop: the whole window through the decoder each
// step, the hidden state of the last filled position projected, the best id fed back
// until the end id or the window's end.
constexpr const char* cnyOracle = R"(
w = inputs
count = int(inputs['count'][0])
prompt = [int(i) for i in inputs['prompt']]
H, L, eos = int(inputs['heads'][0]), int(inputs['window'][0]), int(inputs['eos'][0])
frames = np.concatenate([inputs['audio'][0], np.zeros(160)]).reshape(-1, 160).astype(np.float64)
mel = np.log1p((frames @ w['filters'].astype(np.float64).T) ** 2).T
joined = np.concatenate([mel, np.zeros((mel.shape[0], 3))], 1).reshape(mel.shape[0], -1, 8).transpose(1, 0, 2).reshape(-1, mel.shape[0] * 8)
enc = np.tanh(joined @ w['encoderWeight'].astype(np.float64).T + w['encoderBias'])
outputs['encoder'] = enc.T[None]
valid = min(max((count // 160 + 1 + 7) // 8, 1), enc.shape[0])
cross = ((np.arange(enc.shape[0]) < valid) - 1.0) * 1e4
ahead = np.where(np.arange(L)[None, :] <= np.arange(L)[:, None], 0.0, -1e4)
ids, tokens, served, gaps = list(prompt), [], [], []
for p in range(len(prompt), L):
    filled = (np.arange(L) < len(ids)).astype(np.float64)
    x = (w['embedding'][ids + [0] * (L - len(ids))] + w['position']).astype(np.float64)
    y, _, _ = self_attention(w, 'l0_', x, H, ahead + (filled - 1) * 1e4)
    y = feed_forward(w, 'l0_', cross_attention(w, 'l0_x_', y, enc, H, cross))
    h = (_ln(y) @ w['decoderOut'].astype(np.float64).T)[p - 1]
    logits = (h @ w['projDown'].astype(np.float64).T) @ w['projUp'].astype(np.float64).T + w['projBias']
    served.append(logits)
    top = np.sort(logits)[-2:]
    gaps.append(top[1] - top[0])
    k = int(logits.argmax())
    if k == eos: break
    tokens.append(k)
    ids.append(k)
outputs['tokens'] = np.array(tokens, dtype=np.float32)
outputs['logits'] = np.array(served, dtype=np.float32)
outputs['gap'] = np.array([min(gaps)], dtype=np.float32)
)";

// Three seconds of tones under noise bursts.
std::vector<float> cnyAudio() {
    // At 16 kHz the audio fills a fifth of the 240,000-sample window, so most encoder frames are
    // padding and the encoder mask has something to hide. The tone swells and fades once a second,
    // since sin(pi t) is zero at whole seconds, while the noise keeps one level throughout.
    std::vector<float> audio(48000);
    const auto noise = miltest::randomValues(audio.size(), 11);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = double(i) / 16000;
        audio[i] = float(0.3 * std::sin(2 * M_PI * 220 * t) * std::sin(M_PI * t) + 0.1 * noise[i]);
    }
    return audio;
}

TEST(CanaryBundleConformance, TranscriptionEqualsTheNumpyNetworksAndDecode) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writeCnyFrontEnd(folder.path(), weights);
    writeCnyDecoder(folder.path(), weights);
    testing::writeCanaryVocabulary(folder.path());
    const auto& prompt = CanaryConfig::promptEnTranscribePnc;
    const CanaryManager manager(CanaryModels::load(folder.path(), CanaryPrecision::fp16), std::vector<std::int32_t>(prompt.begin(), prompt.end()));

    const auto audio = cnyAudio();
    // A copy of the recorded weights, to which the audio and the settings are added, so that one
    // map feeds the whole oracle. Counts and ids travel as floats, which hold whole numbers of
    // this size exactly.
    auto inputs = weights.arrays;
    std::vector<float> window(cnySamples, 0.0f);
    // The copy has no bound of its own, so the audio must not be longer than cnySamples. The count
    // below stays at 48,000, which lets the oracle tell audio from padding.
    std::copy(audio.begin(), audio.end(), window.begin());
    inputs["audio"] = {.shape = {1, cnySamples}, .values = window};
    inputs["count"] = {.shape = {1}, .values = {float(audio.size())}};
    inputs["prompt"] = {.shape = {std::int64_t(prompt.size())}, .values = std::vector<float>(prompt.begin(), prompt.end())};
    inputs["heads"] = {.shape = {1}, .values = {float(cnyShape.heads)}};
    inputs["window"] = {.shape = {1}, .values = {float(cnyWindow)}};
    inputs["eos"] = {.shape = {1}, .values = {float(CanaryConfig::eosId)}};
    // transformerOracle goes first because cnyOracle calls the functions it defines. The loop
    // stores a step's logits before it checks for the end id, and leaves that id out of tokens. So
    // logits has one row more than tokens when the end id stops the loop, and as many rows when
    // the window fills up.
    const auto expected = miltest::runPython(std::string(miltest::transformerOracle) + cnyOracle, inputs);
    // The margin must stay well above the logit tolerance used below. If each logit is off by less
    // than 1e-4, the distance between two of them moves by less than 2e-4, so a gap above 1e-3
    // leaves the best id unchanged.
    ASSERT_GT(expected.at("gap").values[0], 1e-3f) << "two top logits nearly tie: choose other seeds";
    const auto& tokens = expected.at("tokens").values;
    ASSERT_GE(tokens.size(), 4u) << "the decode stops too soon to show anything";

    const std::string text = manager.transcribe(audio);
    EXPECT_EQ(text, testing::canaryScriptText(std::vector<int>(tokens.begin(), tokens.end())));
    EXPECT_EQ(manager.transcribe(audio), text) << "a second transcription is the same";

    // The models one by one on the manager's inputs: the encoder, then every step's logits
    // with the oracle's ids fed back.
    const auto models = CanaryModels::load(folder.path(), CanaryPrecision::fp16);
    // The signal is the whole zero-padded window, while audio_length carries the true 48,000
    // samples.
    auto signal = miltest::multiArray(inputs["audio"]);
    auto length = platform::MultiArray::make({1}, platform::MultiArrayDataType::int32);
    length->setValue(0, double(audio.size()));
    const auto mel = models.preprocessor.prediction(platform::DictionaryFeatureProvider({{"audio_signal", signal}, {"audio_length", length}}));
    const auto encoded = models.encoder.prediction(
        platform::DictionaryFeatureProvider({{"features", mel.requiredFeature("processed")}, {"features_length", mel.requiredFeature("processed_length")}}));
    const auto encoder = platform::readFloats(*encoded.requiredFeature("encoder"));
    // This compares the frames past encoder_length too, since the oracle returns all 188.
    EXPECT_LT(miltest::maxDifference(encoder, expected.at("encoder").values), 1e-4);

    auto embeddings = platform::MultiArray::make({1, std::size_t(cnyFrames), std::size_t(cnyHidden)}, platform::MultiArrayDataType::float32);
    std::vector<float> context(encoder.size());
    // Turns [hidden, frames] into the [frames, hidden] layout of encoder_embeddings. Feature 2 of
    // frame 5 is read at 2 * 188 + 5 = 381 and written at 5 * cnyHidden + 2.
    for (int t = 0; t < cnyFrames; ++t) {
        for (int d = 0; d < cnyHidden; ++d) context[std::size_t(t * cnyHidden + d)] = encoder[std::size_t(d * cnyFrames + t)];
    }
    platform::writeFloats(*embeddings, context);
    auto encoderMask = platform::MultiArray::make({1, std::size_t(cnyFrames)}, platform::MultiArrayDataType::float32);
    const int valid = platform::readInt32s(*encoded.requiredFeature("encoder_length")).at(0);
    // Only the first 38 entries are written here; the others keep the value they were made with,
    // which has to be 0 for the mask to hide the padded frames.
    for (int t = 0; t < valid; ++t) encoderMask->setValue(std::size_t(t), 1.0);
    auto ids = platform::MultiArray::make({1, std::size_t(cnyWindow)}, platform::MultiArrayDataType::int32);
    auto decoderMask = platform::MultiArray::make({1, std::size_t(cnyWindow)}, platform::MultiArrayDataType::float32);
    std::vector<std::int32_t> fed(prompt.begin(), prompt.end());
    // There is at most one more row of logits than there are tokens, so the last step needs
    // exactly prompt.size() + tokens.size() ids and fed[i] stays in range.
    fed.insert(fed.end(), tokens.begin(), tokens.end());
    const auto& served = expected.at("logits");
    for (std::size_t step = 0; step < std::size_t(served.shape[0]); ++step) {
        const std::size_t filled = prompt.size() + step;
        // Both arrays are reused between steps, so the whole window is rewritten each time.
        // Unfilled positions get id 0, as in the oracle, and a mask of 0.
        for (std::size_t i = 0; i < std::size_t(cnyWindow); ++i) {
            ids->setValue(i, i < filled ? fed[i] : 0);
            decoderMask->setValue(i, i < filled ? 1.0 : 0.0);
        }
        const auto decoded = models.decoder.prediction(platform::DictionaryFeatureProvider(
            {{"input_ids", ids}, {"decoder_mask", decoderMask}, {"encoder_embeddings", embeddings}, {"encoder_mask", encoderMask}}));
        const auto states = platform::readFloats(*decoded.requiredFeature("decoder"));
        auto hidden = platform::MultiArray::make({1, std::size_t(cnyHidden)}, platform::MultiArrayDataType::float32);
        // The state of the last filled position predicts the next id. At step 0 ten positions are
        // filled and row 9 is taken, which is the oracle's p - 1 with p = 10.
        platform::writeFloats(*hidden, std::span(states).subspan((filled - 1) * std::size_t(cnyHidden), std::size_t(cnyHidden)));
        const auto logits = platform::readFloats(*models.projection.prediction(platform::DictionaryFeatureProvider({{"hidden", hidden}})).requiredFeature("logits"));
        // The oracle's rows lie one after another, so the row for this step starts at step *
        // 16,384.
        const auto from = served.values.begin() + std::ptrdiff_t(step * std::size_t(cnyIds));
        EXPECT_LT(miltest::maxDifference(logits, {from, from + cnyIds}), 1e-4) << "step " << step;
    }
}

}  // namespace
}  // namespace sonavel
