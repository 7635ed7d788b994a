// The Pocket TTS small pack's Mimi decoder on an ML Program bundle, as the split (fp32) path
// runs it one frame at a time: "latent" [1, 3] and the one-hot "phase" [1, 4] with the
// convolution state "conv_a" [1, 2] and "conv_b" [1] that the previous frame left, to the
// frame's 8 samples "audio" and the next state "conv_a_out", "conv_b_out" (a linear layer and
// tanh over the latent and phase, the samples from that and the state, the state from that),
// random weights; the pack's stateful transformer is the tests' scripted one. The manager
// speaks through a session; numpy recomputes every decoder prediction from what it was given,
// and the manager over a decoder answering numpy's outputs gives the same samples.

#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-manager.hpp"
#include "tiny-pack.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

void writePsmMimiDecoder(const fs::path& bundle, miltest::NamedWeights& w) {
    miltest::FamilyBundle decoder;
    decoder.program.input("tensor<fp32, [1, 3]>", "latent")
        .input("tensor<fp32, [1, 4]>", "phase")
        .input("tensor<fp32, [1, 2]>", "conv_a")
        .input("tensor<fp32, [1]>", "conv_b")
        .op("tensor<fp32, [1, 7]> x = concat(values = (latent, phase), axis = int32(1), interleave = bool(false))")
        .op("tensor<fp32, [1, 4]> h0 = linear(x = x, weight = " + decoder.weight(w.add("in", {4, 7}, 0.3f)) + ", bias = " +
            decoder.weight(w.add("inBias", {4}, 0.2f)) + ")")
        .op("tensor<fp32, [1, 4]> h = tanh(x = h0)")
        .op("tensor<fp32, [1, 1]> b = expand_dims(x = conv_b, axes = tensor<int32, [1]>([0]))")
        .op("tensor<fp32, [1, 7]> z = concat(values = (h, conv_a, b), axis = int32(1), interleave = bool(false))")
        .op("tensor<fp32, [1, 8]> a0 = linear(x = z, weight = " + decoder.weight(w.add("out", {8, 7}, 0.8f)) + ", bias = " +
            decoder.weight(w.add("outBias", {8}, 0.1f)) + ")")
        .op("tensor<fp32, [1, 8]> a1 = tanh(x = a0)")
        .op("tensor<fp32, [1, 8]> audio = mul(x = a1, y = fp32(0.5))")
        .op("tensor<fp32, [1, 2]> conv_a_out = slice_by_index(x = h, begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 2]))")
        .op("tensor<fp32, [1]> m = reduce_mean(x = h, axes = tensor<int32, [1]>([1]), keep_dims = bool(false))")
        .op("tensor<fp32, [1]> kept = mul(x = conv_b, y = fp32(0.9))")
        .op("tensor<fp32, [1]> conv_b_out = add(x = kept, y = m)")
        .output("audio")
        .output("conv_a_out")
        .output("conv_b_out");
    decoder.write(bundle);
}

constexpr const char* psmOracle = R"(
w = inputs
for run in range(int(inputs['decoder_runs'][0])):
    p, o = 'decoder_%d_in_' % run, 'decoder_%d_out_' % run
    h = np.tanh(w['in'] @ np.concatenate([inputs[p + 'latent'][0], inputs[p + 'phase'][0]]) + w['inBias'])
    z = np.concatenate([h, inputs[p + 'conv_a'][0], inputs[p + 'conv_b']])
    outputs[o + 'audio'] = (0.5 * np.tanh(w['out'] @ z + w['outBias']))[None]
    outputs[o + 'conv_a_out'] = h[None, :2]
    outputs[o + 'conv_b_out'] = 0.9 * inputs[p + 'conv_b'] + h.mean()
# Each frame's state is the one the frame before gave, but where an utterance starts from zeros.
resets, drift = 0, 0.0
for run in range(1, int(inputs['decoder_runs'][0])):
    p, before = 'decoder_%d_in_' % run, 'decoder_%d_out_' % (run - 1)
    if not inputs[p + 'conv_a'].any() and not inputs[p + 'conv_b'].any():
        resets += 1
        continue
    drift = max(drift, np.abs(inputs[p + 'conv_a'] - outputs[before + 'conv_a_out']).max(), np.abs(inputs[p + 'conv_b'] - outputs[before + 'conv_b_out']).max())
outputs['resets'] = np.array([resets])
outputs['drift'] = np.array([drift])
)";

// Every frame's samples of the texts, spoken one after the other by a session of the manager
// over the pack.
std::vector<float> psmSpeak(const fs::path& pack, const std::vector<std::string>& texts) {
    PocketTtsSmallManager manager(PocketTtsSmallModel::english2m, std::nullopt, platform::ComputeUnits::all, PocketTtsSmallMimiPrecision::fp32);
    manager.load(pack);
    auto session = manager.makeSession(std::nullopt, 0.7f, 7);
    for (const auto& text : texts) session->enqueue(text);
    session->finish();
    std::vector<float> samples;
    auto frames = *session->frames();
    while (auto frame = frames.next()) samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
    return samples;
}

TEST(PocketTtsSmallBundleConformance, TheSplitPathSpeaksAsOverNumpysDecoderOutputs) {
    platform::registerMilProgramBackend();
    testing::TinyPack pack({.kvCacheLen = 128, .eosSteps = std::set<int>{9}, .voicePromptLength = 3, .subfolder = "pack", .scriptedDecoder = false});
    miltest::NamedWeights weights;
    writePsmMimiDecoder(pack.path() / "mimi_decoder.mlmodelc", weights);
    const std::vector<std::string> texts = {"Hello there.", "One two three four."};
    const auto spoken = psmSpeak(pack.path(), texts);

    miltest::StageCheck check("conformance-pocket-small", pack.path(), {{"decoder", "mimi_decoder.mlmodelc"}});
    EXPECT_EQ(psmSpeak(check.record(pack.root() / "recorded"), texts), spoken);
    // One prediction a frame, with the state the frame before left (zeros at each utterance's
    // start), and one for each text's frame past its tail, which the session does not send.
    ASSERT_EQ(check.predictions("decoder") * 8, spoken.size() + texts.size() * 8);
    ASSERT_GE(spoken.size(), 20u * 8);
    const auto expected = miltest::runPython(psmOracle, check.recordedInputs(weights.arrays));
    check.expectOutputsNear(expected, 1e-4);
    EXPECT_EQ(expected.at("resets").values[0], float(texts.size() - 1));
    EXPECT_LT(expected.at("drift").values[0], 1e-4f);
    miltest::expectSamplesNear(spoken, psmSpeak(check.replay(pack.root() / "replayed", expected), texts), 1e-4);
}

}  // namespace
}  // namespace sonavel
