// LuxTTS on ML Program bundles: the text encoder ("tokens", "padding_mask" [1, 256] to
// "token_embeds" [1, 256, 100]), the flow-matching decoder ("t", "x", "text_condition",
// "speech_condition", "guidance_scale", "padding_mask" [1, 1024] to the velocity "v" [1, 1024,
// 100]: a tanh of the state, the text and the prompt's mel, scaled by the guidance, zero on
// padding) and both vocoders ("mel" [1, 100, W] to "audio" [1, 512 W]), random weights, loaded
// by LuxTtsManager and spoken from token ids after a prompt clip. numpy recomputes each model's
// outputs from what it was given; the same manager over models answering numpy's outputs
// speaks the same samples.

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/luxtts/luxtts-manager.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// Rows of the encoder's embedding table, and the width shared by embeddings, conditions and mel
// frames. The test takes its token ids modulo luxSymbols because gather runs with validate_indices
// off, so nothing in the program checks an id of 64 or more.
constexpr int luxSymbols = 64, luxDim = 100;

// Builds the weight and bias arguments of a linear op and registers both arrays in w under name
// and name + "Bias". The oracle looks them up by these same names, so a renamed layer must change
// in both places. The matrix has the shape {out, in}, which is why the oracle multiplies by its
// transpose.
std::string luxWeight(miltest::FamilyBundle& bundle, miltest::NamedWeights& w, const std::string& name, int out, int in, float scale) {
    return "weight = " + bundle.weight(w.shared(name, {out, in}, scale)) + ", bias = " + bundle.weight(w.shared(name + "Bias", {out}, 0.1f));
}

// The formulas built here are repeated by hand in luxTtsOracle. A changed op or constant must be
// changed there as well, or the two sides no longer compute the same function.
void writeLuxTtsBundles(const fs::path& repository, miltest::NamedWeights& w) {
    miltest::FamilyBundle encoder;
    encoder.program.input("tensor<int32, [1, 256]>", "tokens")
        .input("tensor<fp32, [1, 256]>", "padding_mask")
        .op("tensor<fp32, [1, 256, 100]> e = gather(x = " + encoder.weight(w.add("embed", {luxSymbols, luxDim}, 1.0f)) +
            ", indices = tokens, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 256, 100]> h0 = linear(x = e, " + luxWeight(encoder, w, "text", luxDim, luxDim, 0.2f) + ")")
        .op("tensor<fp32, [1, 256, 100]> h = tanh(x = h0)")
        .op("tensor<fp32, [1, 256]> keep = sub(x = fp32(1), y = padding_mask)")
        .op("tensor<fp32, [1, 256, 1]> keep1 = expand_dims(x = keep, axes = tensor<int32, [1]>([2]))")
        .op("tensor<fp32, [1, 256, 100]> token_embeds = mul(x = h, y = keep1)")
        .output("token_embeds");
    encoder.write(repository / ModelNames::LuxTts::textEncoderFile("gpu"));

    // In the decoder the one-element t and g broadcast over the 1024 frames. keep is 0 where the
    // mask is 1, so a padded frame gets velocity 0 whatever its state. As tanh stays within 1, a
    // guidance of 3 gives g = 0.6 and bounds v to 0.6 either way.
    miltest::FamilyBundle decoder;
    const std::string frames = "tensor<fp32, [1, 1024, 100]>";
    decoder.program.input("tensor<fp32, [1]>", "t")
        .input(frames, "x")
        .input(frames, "text_condition")
        .input(frames, "speech_condition")
        .input("tensor<fp32, [1]>", "guidance_scale")
        .input("tensor<fp32, [1, 1024]>", "padding_mask")
        .op(frames + " a = linear(x = x, " + luxWeight(decoder, w, "state", luxDim, luxDim, 0.2f) + ")")
        .op(frames + " b = linear(x = text_condition, " + luxWeight(decoder, w, "condition", luxDim, luxDim, 0.2f) + ")")
        .op(frames + " c = mul(x = speech_condition, y = fp32(0.5))")
        .op("tensor<fp32, [1]> tt = mul(x = t, y = fp32(0.3))")
        .op(frames + " s0 = add(x = a, y = b)")
        .op(frames + " s1 = add(x = s0, y = c)")
        .op(frames + " s2 = add(x = s1, y = tt)")
        .op(frames + " h = tanh(x = s2)")
        .op("tensor<fp32, [1]> g = mul(x = guidance_scale, y = fp32(0.2))")
        .op("tensor<fp32, [1, 1024]> keep = sub(x = fp32(1), y = padding_mask)")
        .op("tensor<fp32, [1, 1024, 1]> keep1 = expand_dims(x = keep, axes = tensor<int32, [1]>([2]))")
        .op(frames + " hg = mul(x = h, y = g)")
        .op(frames + " v = mul(x = hg, y = keep1)")
        .output("v");
    decoder.write(repository / ModelNames::LuxTts::fmDecoderFile("gpu"));

    // linear works on the last axis, so mel is first turned from [bins, frames] to [frames, bins].
    // Each frame then becomes 512 samples and the reshape lays the frames end to end: 282 frames
    // give 144384 samples, 555 give 284160. Both widths use the layer name "wave", which is the
    // one the oracle reads for either.
    for (const int width : LuxTtsConstants::vocoderBuckets) {
        miltest::FamilyBundle vocoder;
        vocoder.program.input(fmt::format("tensor<fp32, [1, 100, {}]>", width), "mel")
            .op(fmt::format("tensor<fp32, [1, {}, 100]> m = transpose(x = mel, perm = tensor<int32, [3]>([0, 2, 1]))", width))
            .op(fmt::format("tensor<fp32, [1, {}, 512]> f0 = linear(x = m, {})", width, luxWeight(vocoder, w, "wave", 512, luxDim, 0.02f)))
            .op(fmt::format("tensor<fp32, [1, {}, 512]> f1 = tanh(x = f0)", width))
            .op(fmt::format("tensor<fp32, [1, {}, 512]> f2 = mul(x = f1, y = fp32(0.5))", width))
            .op(fmt::format("tensor<fp32, [1, {}]> audio = reshape(x = f2, shape = tensor<int32, [2]>([1, {}]))", 512 * width, 512 * width))
            .output("audio");
        // Any width other than 282 is written to the 555 file, so a further bucket would need its
        // own name here.
        vocoder.write(repository / (width == 282 ? ModelNames::LuxTts::vocoder282File : ModelNames::LuxTts::vocoder555File));
    }
    // Two symbols are enough although the ids run up to 63, because the test hands ids straight to
    // synthesizeTokens.
    testsupport::writeFile(repository / ModelNames::LuxTts::tokensFile, "_\t0\na\t1\n");
    testsupport::writeFile(repository / ModelNames::LuxTts::configFile, "{}");
}

// Keys have the form stage_run_in_name and stage_run_out_name, with the stage names given to
// StageCheck below. The encoder is computed for run 0 alone, while decoder and vocoder loop over
// their recorded run counts, which may be 0 for a vocoder width the speech did not need. Indexing
// with [0] drops the batch axis and [None] or reshape(1, -1) puts it back.
constexpr const char* luxTtsOracle = R"(
w = inputs
def lin(x, name):
    return x @ w[name].T + w[name + 'Bias']
p = 'encoder_0_in_'
keep = 1 - inputs[p + 'padding_mask'][0]
outputs['encoder_0_out_token_embeds'] = (np.tanh(lin(w['embed'][inputs[p + 'tokens'][0].astype(int)], 'text')) * keep[:, None])[None]
for run in range(int(inputs['decoder_runs'][0])):
    p = 'decoder_%d_in_' % run
    h = np.tanh(lin(inputs[p + 'x'][0], 'state') + lin(inputs[p + 'text_condition'][0], 'condition') + 0.5 * inputs[p + 'speech_condition'][0]
                + 0.3 * inputs[p + 't'][0])
    v = h * 0.2 * inputs[p + 'guidance_scale'][0] * (1 - inputs[p + 'padding_mask'][0])[:, None]
    outputs['decoder_%d_out_v' % run] = v[None]
for width in (282, 555):
    for run in range(int(inputs['vocoder%d_runs' % width][0])):
        mel = inputs['vocoder%d_%d_in_mel' % (width, run)][0]
        outputs['vocoder%d_%d_out_audio' % (width, run)] = 0.5 * np.tanh(lin(mel.T, 'wave')).reshape(1, -1)
)";

TEST(LuxTtsBundleConformance, SpeechEqualsTheManagerOverNumpysOutputs) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writeLuxTtsBundles(folder / "program" / "luxtts", weights);
    // One second of a 330 Hz sine at 24 kHz, used as the prompt clip.
    std::vector<float> tone(24000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(2 * M_PI * 330.0 * double(i) / 24000.0));
    const fs::path prompt = folder / "prompt.wav";
    testsupport::writeFile(prompt, AudioWAV::data(tone, 24000, false));

    // 13 and 29 are odd and so share no factor with 64: the ids within each list are distinct, and
    // a mixed-up token order would pick different embedding rows.
    std::vector<std::int64_t> promptIds, textIds;
    for (int i = 0; i < 10; ++i) promptIds.push_back((i * 13 + 3) % luxSymbols);
    for (int i = 0; i < 25; ++i) textIds.push_back((i * 29 + 7) % luxSymbols);
    // Makes a new manager for each folder and repeats the same arguments, so that the runs below
    // differ in their models alone and can be compared sample by sample.
    const auto speak = [&](const fs::path& models) {
        LuxTtsManager manager(models, "gpu", platform::ComputeUnits::cpuOnly, {platform::FolderEnvironment::live(), {}});
        manager.initialize();
        // No redraws: one pass of the decoder's four steps.
        return manager.synthesizeTokens(textIds, prompt, promptIds, 1.0f, 9, 0).samples;
    };
    const auto spoken = speak(folder / "program");

    // Relative to the root given to StageCheck, unlike the full path given to writeLuxTtsBundles.
    const fs::path repository = "luxtts";
    miltest::StageCheck check("conformance-luxtts", folder / "program",
                              {{"encoder", repository / ModelNames::LuxTts::textEncoderFile("gpu")},
                               {"decoder", repository / ModelNames::LuxTts::fmDecoderFile("gpu")},
                               {"vocoder282", repository / ModelNames::LuxTts::vocoder282File},
                               {"vocoder555", repository / ModelNames::LuxTts::vocoder555File}});
    // Recording must not alter the speech, hence exact equality. This run also has to come before
    // predictions and recordedInputs, which report what it captured.
    EXPECT_EQ(speak(check.record(folder / "recorded")), spoken);
    // One call per step of a single pass. The assertion stops the test here, before the oracle is
    // run on an unexpected number of decoder calls.
    ASSERT_EQ(check.predictions("decoder"), std::size_t(LuxTtsConstants::numSteps));
    const auto expected = miltest::runPython(luxTtsOracle, check.recordedInputs(weights.arrays));
    check.expectOutputsNear(expected, 1e-4);

    // End to end the samples are compared within a tolerance, since numpy's rounding differs
    // slightly from the backend's and passes through the decoder steps into the audio.
    miltest::expectSamplesNear(spoken, speak(check.replay(folder / "replayed", expected)), 1e-4);
}

}  // namespace
}  // namespace sonavel
