// The offline unified recogniser on ML Program bundles: the encoder ("mel" [1, 128, M],
// "mel_length" to "encoder" [1, 64, M / 8]: a conv by 8 and tanh, and "encoder_length"), the
// prediction network ("targets", "target_length", "h_in", "c_in" [2, 1, 640] to "decoder" [1,
// 640, 1], "h_out", "c_out") and the joint decision ("encoder_step", "decoder_step" to
// "token_id" and "token_prob", the blank and thirteen pieces), random weights, loaded and run
// by UnifiedAsrManager over 16 s: two 15 s windows merged at their seam. numpy recomputes every
// prediction from what it was given; the manager over models answering numpy's outputs gives
// the same text and token timings.

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/asr/parakeet/unified/unified-asr-manager.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

constexpr int unfWidth = 64, unfVocabulary = 1025, unfPieces = 13;

void writeUnifiedBundles(const fs::path& folder, miltest::NamedWeights& w, const UnifiedConfig& config) {
    const auto& family = config.family;
    miltest::FamilyBundle encoder;
    encoder.program.input("tensor<fp32, [1, 128, ?]>", "mel")
        .input("tensor<int32, [1]>", "mel_length")
        .op("tensor<fp32, [1, 64, ?]> c = conv(x = mel, weight = " + encoder.weight(w.add("conv", {unfWidth, 128, 8}, 0.05f)) +
            ", bias = " + encoder.weight(w.add("convBias", {unfWidth}, 0.1f)) +
            ", strides = tensor<int32, [1]>([8]), pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .op("tensor<fp32, [1, 64, ?]> encoder = tanh(x = c)")
        .op("tensor<int32, [1]> encoder_length = floor_div(x = mel_length, y = int32(8))")
        .output("encoder")
        .output("encoder_length");
    encoder.write(folder / family.offlineEncoderFile(UnifiedEncoderPrecision::int8), {{"mel", miltest::rangedLast({1, 128}, 4000)}});

    miltest::FamilyBundle decoder;
    decoder.program.input("tensor<int32, [1, 1]>", "targets")
        .input("tensor<int32, [1]>", "target_length")
        .input("tensor<fp32, [2, 1, 640]>", "h_in")
        .input("tensor<fp32, [2, 1, 640]>", "c_in")
        .op("tensor<fp32, [1, 1, 32]> e = gather(x = " + decoder.weight(w.add("embed", {unfVocabulary, 32}, 1.0f)) +
            ", indices = targets, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 1, 640]> p = linear(x = e, weight = " + decoder.weight(w.add("predict", {640, 32}, 0.3f)) + ")")
        .op("tensor<fp32, [1, 1, 640]> last = slice_by_index(x = h_in, begin = tensor<int32, [3]>([1, 0, 0]), end = tensor<int32, [3]>([2, 1, 640]))")
        .op("tensor<fp32, [1, 1, 640]> q = linear(x = last, weight = " + decoder.weight(w.add("recur", {640, 640}, 0.03f)) + ")")
        .op("tensor<fp32, [1, 1, 640]> pq = add(x = p, y = q)")
        .op("tensor<fp32, [1, 1, 640]> h = tanh(x = pq)")
        .op("tensor<fp32, [1, 1, 640]> first = mul(x = h, y = fp32(0.5))")
        .op("tensor<fp32, [2, 1, 640]> h_out = concat(values = (first, h), axis = int32(0), interleave = bool(false))")
        .op("tensor<fp32, [2, 1, 640]> c0 = mul(x = c_in, y = fp32(0.5))")
        .op("tensor<fp32, [2, 1, 640]> c_out = add(x = c0, y = h_out)")
        .op("tensor<fp32, [1, 640, 1]> decoder = transpose(x = h, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("decoder")
        .output("h_out")
        .output("c_out");
    decoder.write(folder / family.decoderFile());

    // Pieces 0 to 12 and the blank speak; every other id is held far down.
    auto& bias = w.add("jointBias", {unfVocabulary}, 0.5f);
    for (std::int64_t id = unfPieces; id < unfVocabulary - 1; ++id) bias.values[std::size_t(id)] = -30.0f;
    bias.values[std::size_t(config.blankIdx)] += 2.5f;
    miltest::FamilyBundle joint;
    joint.program.input("tensor<fp32, [1, 64, 1]>", "encoder_step")
        .input("tensor<fp32, [1, 640, 1]>", "decoder_step")
        .op("tensor<fp32, [1, 64]> et = reshape(x = encoder_step, shape = tensor<int32, [2]>([1, 64]))")
        .op("tensor<fp32, [1, 640]> dt = reshape(x = decoder_step, shape = tensor<int32, [2]>([1, 640]))")
        .op("tensor<fp32, [1, 1025]> a = linear(x = et, weight = " + joint.weight(w.add("jointEncoder", {unfVocabulary, unfWidth}, 0.6f)) +
            ", bias = " + joint.weight(bias) + ")")
        .op("tensor<fp32, [1, 1025]> b = linear(x = dt, weight = " + joint.weight(w.add("jointDecoder", {unfVocabulary, 640}, 0.05f)) + ")")
        .op("tensor<fp32, [1, 1025]> logits = add(x = a, y = b)")
        .op("tensor<int32, [1]> token_id = reduce_argmax(x = logits, axis = int32(-1), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 1025]> probabilities = softmax(x = logits, axis = int32(-1))")
        .op("tensor<fp32, [1]> token_prob = reduce_max(x = probabilities, axes = tensor<int32, [1]>([-1]), keep_dims = bool(false))")
        .output("token_id")
        .output("token_prob");
    joint.write(folder / family.jointDecisionFile());

    testsupport::writeFile(folder / family.vocab(), R"({"0": "▁hello", "1": "▁world", "2": "s", "3": "▁again", "4": "!", "5": "▁ok", "6": "▁yes",
                                                       "7": "er", "8": "▁a", "9": "b", "10": "e", "11": "▁no", "12": "."})");
}

constexpr const char* unifiedOracle = R"(
w = inputs
for run in range(int(inputs['encoder_runs'][0])):
    p, o = 'encoder_%d_in_' % run, 'encoder_%d_out_' % run
    mel = inputs[p + 'mel'][0]
    frames = mel.shape[1] // 8
    windows = mel[:, :8 * frames].reshape(128, frames, 8)
    outputs[o + 'encoder'] = np.tanh(np.einsum('ock,ctk->ot', w['conv'], windows) + w['convBias'][:, None])[None]
    outputs[o + 'encoder_length'] = inputs[p + 'mel_length'] // 8
for run in range(int(inputs['decoder_runs'][0])):
    p, o = 'decoder_%d_in_' % run, 'decoder_%d_out_' % run
    h = np.tanh(w['embed'][int(inputs[p + 'targets'][0, 0])] @ w['predict'].T + inputs[p + 'h_in'][1, 0] @ w['recur'].T)
    hs = np.stack([0.5 * h, h])[:, None]
    outputs[o + 'h_out'] = hs
    outputs[o + 'c_out'] = 0.5 * inputs[p + 'c_in'] + hs
    outputs[o + 'decoder'] = h[None, :, None]
gaps, spoken = [], 0
for run in range(int(inputs['joint_runs'][0])):
    p, o = 'joint_%d_in_' % run, 'joint_%d_out_' % run
    logits = w['jointEncoder'] @ inputs[p + 'encoder_step'][0, :, 0] + w['jointBias'] + w['jointDecoder'] @ inputs[p + 'decoder_step'][0, :, 0]
    top = np.sort(logits)
    gaps.append(top[-1] - top[-2])
    spoken += int(logits.argmax()) < 13
    outputs[o + 'token_id'] = np.array([logits.argmax()])
    e = np.exp(logits - logits.max())
    outputs[o + 'token_prob'] = np.array([1 / e.sum()])
outputs['gap'] = np.array([min(gaps)])
outputs['spoken'] = np.array([spoken])
)";

// Equal text, tokens and times; confidences to 1e-4.
void expectUnifiedNear(const UnifiedAsrManager::TranscriptionWithTimings& actual, const UnifiedAsrManager::TranscriptionWithTimings& expected) {
    EXPECT_EQ(actual.text, expected.text);
    ASSERT_EQ(actual.tokenTimings.size(), expected.tokenTimings.size());
    for (std::size_t k = 0; k < actual.tokenTimings.size(); ++k) {
        auto timing = actual.tokenTimings[k];
        EXPECT_NEAR(timing.confidence, expected.tokenTimings[k].confidence, 1e-4) << k;
        timing.confidence = expected.tokenTimings[k].confidence;
        EXPECT_EQ(timing, expected.tokenTimings[k]) << k;
    }
}

TEST(UnifiedBundleConformance, TranscriptEqualsTheManagerOverNumpysOutputs) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto config = UnifiedConfig::parakeetEnglish(13, 13);
    miltest::NamedWeights weights;
    weights.seed = 300;  // draws whose top logits keep apart
    writeUnifiedBundles(folder / "program", weights, config);
    // Bursts of a gliding tone over noise across both windows and their overlap.
    std::vector<float> audio(16 * 16000, 0.0f);
    const auto noise = miltest::randomValues(audio.size(), 33);
    for (const auto& [from, to] : {std::pair{1.0, 3.5}, std::pair{6.0, 8.0}, std::pair{12.8, 14.5}, std::pair{15.0, 15.8}}) {
        for (auto i = std::size_t(from * 16000); i < std::size_t(to * 16000); ++i) {
            audio[i] = float(0.4 * std::sin(2 * M_PI * (300 + double(i) / 400) * double(i) / 16000.0) + 0.05 * noise[i]);
        }
    }
    const auto run = [&](const fs::path& models) {
        UnifiedAsrManager manager(platform::ModelConfiguration{}, config, UnifiedEncoderPrecision::int8);
        manager.loadModels(models);
        return manager.transcribeWithTimings(audio);
    };
    const auto whole = run(folder / "program");

    miltest::StageCheck check("conformance-unified", folder / "program",
                              {{"encoder", config.family.offlineEncoderFile(UnifiedEncoderPrecision::int8)},
                               {"decoder", config.family.decoderFile()},
                               {"joint", config.family.jointDecisionFile()}});
    const auto recorded = run(check.record(folder / "recorded"));
    EXPECT_EQ(recorded.text, whole.text);
    EXPECT_EQ(recorded.tokenTimings, whole.tokenTimings);
    ASSERT_EQ(check.predictions("encoder"), 2u);
    const auto expected = miltest::runPython(unifiedOracle, check.recordedInputs(weights.arrays));
    ASSERT_GT(expected.at("gap").values[0], 1e-3f) << "two top logits nearly tie: choose other seeds";
    ASSERT_GE(expected.at("spoken").values[0], 5.0f) << "the weights should speak a few pieces";
    check.expectOutputsNear(expected, 1e-4);
    EXPECT_FALSE(whole.text.empty());
    expectUnifiedNear(run(check.replay(folder / "replayed", expected)), whole);
}

}  // namespace
}  // namespace sonavel
