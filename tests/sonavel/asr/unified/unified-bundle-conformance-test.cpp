// The unified recognisers on ML Program bundles: the encoder ("mel" [1, 128, M], "mel_length",
// and for the multilingual family "prompt_id", to "encoder" [1, 64, M / 8]: a conv by 8, the
// prompt's embedding and tanh, and "encoder_length"), the prediction network ("targets",
// "target_length", "h_in", "c_in" [2, 1, 640] to "decoder" [1, 640, 1], "h_out", "c_out") and
// the joint decision ("encoder_step", "decoder_step" to "token_id" and "token_prob", the blank
// and thirteen pieces), random weights. UnifiedAsrManager runs them over 16 s (two 15 s windows
// merged at their seam); StreamingUnifiedAsrManager runs its window of left context, chunk and
// look-ahead over 9 s, given whole and in uneven pieces. numpy recomputes every prediction from
// what it was given; the managers over models answering numpy's outputs give the same text and
// token timings.

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/asr/parakeet/unified/streaming-unified-asr-manager.hpp"
#include "sonavel/asr/parakeet/unified/unified-asr-manager.hpp"
#include "sonavel/asr/streaming/streaming-audio.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// The encoder's output width, the pieces in the vocabulary (ids 0 to 12) and the rows of the
// prompt embedding. The program strings below repeat the width as 64, and the oracle repeats the
// piece count as 13, so a change here has to be made there too.
constexpr int unfWidth = 64, unfPieces = 13, unfPrompts = 128;

// The encoder of a fixed window takes melFrames frames; without them, any number.
struct UnfEncoder {
    std::string file;
    // Fixes the mel input's last dimension, as the streaming windows need; left empty, the program
    // declares it as "?" and the bundle gets a range for it instead.
    std::optional<int> melFrames{};
};

// Writes the encoder, the prediction network, the joint decision and the vocabulary into one
// folder under the names the family gives them. The weights are collected in w, from which the
// numpy oracle later reads them by name, so a renamed weight has to be renamed in the oracle as
// well.
void writeUnifiedBundles(const fs::path& folder, miltest::NamedWeights& w, const UnifiedConfig& config, const UnfEncoder& shape) {
    const auto& family = config.family;
    const int vocabulary = int(config.blankIdx) + 1;
    // The time dimension as program text: divisor 1 for mel, 8 for the encoder's output. For 673
    // mel frames the integer division gives 84, the same as the unpadded conv of kernel 8 and
    // stride 8, which drops the odd last frame.
    const auto frames = [&](int divisor) { return shape.melFrames ? std::to_string(*shape.melFrames / divisor) : std::string("?"); };
    miltest::FamilyBundle encoder;
    encoder.program.input(fmt::format("tensor<fp32, [1, 128, {}]>", frames(1)), "mel").input("tensor<int32, [1]>", "mel_length");
    if (family.promptId()) encoder.program.input("tensor<int32, [1]>", "prompt_id");
    encoder.program.op(fmt::format("tensor<fp32, [1, 64, {}]> c = conv(x = mel, weight = {}, bias = {}, strides = tensor<int32, [1]>([8]), "
                                   "pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([1]), groups = int32(1))",
                                   frames(8), encoder.weight(w.add("conv", {unfWidth, 128, 8}, 0.05f)), encoder.weight(w.add("convBias", {unfWidth}, 0.1f))));
    std::string encoded = "c";
    if (family.promptId()) {
        // Picks the prompt's row as [1, 64]; the added last axis lets it broadcast, so the same
        // vector is added to every frame.
        encoder.program.op("tensor<fp32, [1, 64]> p = gather(x = " + encoder.weight(w.add("prompt", {unfPrompts, unfWidth}, 0.5f)) +
                           ", indices = prompt_id, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
            .op("tensor<fp32, [1, 64, 1]> p1 = expand_dims(x = p, axes = tensor<int32, [1]>([2]))")
            .op(fmt::format("tensor<fp32, [1, 64, {}]> cp = add(x = c, y = p1)", frames(8)));
        encoded = "cp";
    }
    encoder.program.op(fmt::format("tensor<fp32, [1, 64, {}]> encoder = tanh(x = {})", frames(8), encoded))
        .op("tensor<int32, [1]> encoder_length = floor_div(x = mel_length, y = int32(8))")
        .output("encoder")
        .output("encoder_length");
    // A fixed shape needs no constraint. With "?" the bundle has to state the range of mel lengths
    // it accepts.
    encoder.write(folder / shape.file,
                  shape.melFrames ? std::map<std::string, platform::MultiArrayConstraint>{} : std::map<std::string, platform::MultiArrayConstraint>{{"mel", miltest::rangedLast({1, 128}, 4000)}});

    miltest::addTransducerWeights(w, vocabulary, unfPieces, unfWidth, 3.0f);
    miltest::FamilyBundle decoder;
    miltest::addTransducerPrediction(decoder, w, "targets", "target_length");
    // The shared prediction yields time before features, [1, 1, 640]; swapping the last two axes
    // gives the [1, 640, 1] that the joint takes as decoder_step.
    decoder.program.op("tensor<fp32, [1, 640, 1]> decoder = transpose(x = pd, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("decoder")
        .output("h_out")
        .output("c_out");
    decoder.write(folder / family.decoderFile());

    miltest::FamilyBundle joint;
    joint.program.input("tensor<fp32, [1, 64, 1]>", "encoder_step")
        .input("tensor<fp32, [1, 640, 1]>", "decoder_step")
        .op("tensor<fp32, [1, 64]> et = reshape(x = encoder_step, shape = tensor<int32, [2]>([1, 64]))")
        .op("tensor<fp32, [1, 640]> dt = reshape(x = decoder_step, shape = tensor<int32, [2]>([1, 640]))");
    miltest::addTransducerJoint(joint, w, "et", "dt", "logits");
    // The token is chosen from the raw logits and the softmax serves only the confidence. Softmax
    // keeps their order, so the largest probability belongs to the chosen token.
    joint.program.op("tensor<int32, [1]> token_id = reduce_argmax(x = logits, axis = int32(-1), keep_dims = bool(false))")
        .op(fmt::format("tensor<fp32, [1, {}]> probabilities = softmax(x = logits, axis = int32(-1))", vocabulary))
        .op("tensor<fp32, [1]> token_prob = reduce_max(x = probabilities, axes = tensor<int32, [1]>([-1]), keep_dims = bool(false))")
        .output("token_id")
        .output("token_prob");
    joint.write(folder / family.jointDecisionFile());

    testsupport::writeFile(folder / family.vocab(), R"({"0": "▁hello", "1": "▁world", "2": "s", "3": "▁again", "4": "!", "5": "▁ok", "6": "▁yes",
                                                       "7": "er", "8": "▁a", "9": "b", "10": "e", "11": "▁no", "12": "."})");
}

// Recomputes each recorded prediction from its own recorded inputs, so an error in one stage does
// not carry into the next. Weights and recordings share one map, and keys are built as stage, run
// number, "in" or "out", then name. The prediction network uses only the second layer of h_in and
// returns 0.5 * h and h as its two layers. token_prob is 1 over the sum of exp(logit - max), which
// is the softmax at the maximum. Besides the outputs it reports the smallest lead of a top logit
// over the runner-up, and how many joint runs chose a piece, not the blank.
constexpr const char* unifiedOracle = R"(
w = inputs
for run in range(int(inputs['encoder_runs'][0])):
    p, o = 'encoder_%d_in_' % run, 'encoder_%d_out_' % run
    mel = inputs[p + 'mel'][0]
    frames = mel.shape[1] // 8
    windows = mel[:, :8 * frames].reshape(128, frames, 8)
    prompt = w['prompt'][int(inputs[p + 'prompt_id'][0])][:, None] if p + 'prompt_id' in inputs else 0
    outputs[o + 'encoder'] = np.tanh(np.einsum('ock,ctk->ot', w['conv'], windows) + w['convBias'][:, None] + prompt)[None]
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

// Equal tokens and times; confidences to 1e-4.
void expectUnifiedTimingsNear(const std::vector<TokenTiming>& actual, const std::vector<TokenTiming>& expected) {
    // Stops this helper on a length mismatch, before the loop could index past the shorter list;
    // the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        // A copy, so that the confidence, once checked with its tolerance, can be set equal and ==
        // left to compare the remaining fields exactly.
        auto timing = actual[k];
        EXPECT_NEAR(timing.confidence, expected[k].confidence, 1e-4) << k;
        timing.confidence = expected[k].confidence;
        EXPECT_EQ(timing, expected[k]) << k;
    }
}

// Bursts of a gliding tone over noise, between the given seconds, silence elsewhere.
std::vector<float> unfBursts(double seconds, const std::vector<std::pair<double, double>>& bursts, std::uint32_t seed) {
    std::vector<float> audio(std::size_t(seconds * 16000), 0.0f);
    const auto noise = miltest::randomValues(audio.size(), seed);
    for (const auto& [from, to] : bursts) {
        // Each burst has to end within the given seconds, since the index is not checked against
        // the audio's size.
        for (auto i = std::size_t(from * 16000); i < std::size_t(to * 16000); ++i) {
            // The phase grows with i squared, so the pitch at sample i is 300 + i / 200 Hz: 380 Hz
            // at one second, 1580 Hz at sixteen. As i counts from the start of the audio and not
            // of the burst, bursts at different times sound at different pitches.
            audio[i] = float(0.4 * std::sin(2 * M_PI * (300 + double(i) / 400) * double(i) / 16000.0) + 0.05 * noise[i]);
        }
    }
    return audio;
}

// The stages of the family's folder, the encoder's file as given.
std::vector<miltest::Stage> unfStages(const UnifiedConfig& config, const std::string& encoderFile) {
    // The first name of each stage is the prefix the oracle expects in its keys, as in
    // encoder_0_in_mel.
    return {{"encoder", encoderFile}, {"decoder", config.family.decoderFile()}, {"joint", config.family.jointDecisionFile()}};
}

// The oracle's outputs for what the check recorded, held against the recorded outputs.
std::map<std::string, miltest::Array> unfExpected(const miltest::StageCheck& check, const miltest::NamedWeights& weights) {
    auto expected = miltest::runPython(unifiedOracle, check.recordedInputs(weights.arrays));
    // If the two best logits lay closer than this, float rounding could make numpy and the backend
    // choose different tokens, and the transcripts would differ without a real error.
    EXPECT_GT(expected.at("gap").values[0], 1e-3f) << "two top logits nearly tie: choose other seeds";
    EXPECT_GE(expected.at("spoken").values[0], 5.0f) << "the weights should speak a few pieces";
    check.expectOutputsNear(expected, 1e-4);
    return expected;
}

TEST(UnifiedBundleConformance, TranscriptEqualsTheManagerOverNumpysOutputs) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto config = UnifiedConfig::parakeetEnglish(13, 13);
    const auto encoderFile = config.family.offlineEncoderFile(UnifiedEncoderPrecision::int8);
    miltest::NamedWeights weights;
    weights.seed = 300;  // draws whose top logits keep apart
    writeUnifiedBundles(folder / "program", weights, config, {encoderFile});
    // Bursts across both windows and their overlap.
    const auto audio = unfBursts(16, {{1.0, 3.5}, {6.0, 8.0}, {12.8, 14.5}, {15.0, 15.8}}, 33);
    // A new manager for each run, so the program, recorded and replayed runs share no decoder
    // state.
    const auto run = [&](const fs::path& models) {
        UnifiedAsrManager manager(platform::ModelConfiguration{}, config, UnifiedEncoderPrecision::int8);
        manager.loadModels(models);
        return manager.transcribeWithTimings(audio);
    };
    const auto whole = run(folder / "program");

    miltest::StageCheck check("conformance-unified", folder / "program", unfStages(config, encoderFile));
    // Recording must not change the result. Both runs use the same backend, so the timings are
    // compared exactly, confidences included.
    const auto recorded = run(check.record(folder / "recorded"));
    EXPECT_EQ(recorded.text, whole.text);
    EXPECT_EQ(recorded.tokenTimings, whole.tokenTimings);
    // Sixteen seconds do not fit one 15 s window; without a second prediction the merge at the
    // seam would go untested.
    ASSERT_EQ(check.predictions("encoder"), 2u);
    const auto expected = unfExpected(check, weights);
    EXPECT_FALSE(whole.text.empty());
    // The manager now gets numpy's outputs in place of the backend's. Text and times still have to
    // match exactly, and only the confidences have a tolerance.
    const auto replayed = run(check.replay(folder / "replayed", expected));
    EXPECT_EQ(replayed.text, whole.text);
    expectUnifiedTimingsNear(replayed.tokenTimings, whole.tokenTimings);
}

// What one streaming run leaves behind: the final text, the token timings, and the partial texts
// in the order the callback received them.
struct UnfStreamRun {
    std::string text;
    std::vector<TokenTiming> timings;
    std::vector<std::string> partials;
};

// The streaming manager over the folder's models, the audio appended and processed in
// pieces of the sizes given in turn (all of it at once when none are), then finished.
UnfStreamRun unfStream(const fs::path& models, const UnifiedConfig& config, const std::vector<float>& audio,
                       const std::vector<std::size_t>& pieces = {}) {
    StreamingUnifiedAsrManager manager(platform::ModelConfiguration{}, config, UnifiedEncoderPrecision::int8);
    manager.loadModels(models);
    UnfStreamRun run;
    manager.setPartialTranscriptCallback([&](const std::string& text) { run.partials.push_back(text); });
    std::size_t at = 0;
    for (std::size_t k = 0; at < audio.size(); ++k) {
        // The sizes are used in rotation, and the last piece is cut to what remains. Without sizes
        // one pass takes everything, so a single processing call has to work through many windows.
        const auto count = pieces.empty() ? audio.size() : std::min(pieces[k % pieces.size()], audio.size() - at);
        manager.appendAudio(streamingtests::monoBuffer(std::span(audio).subspan(at, count)));
        manager.processBufferedAudio();
        at += count;
    }
    run.text = manager.finish();
    // Taken after finish(), because the flush can still add tokens.
    run.timings = manager.consumeTokenTimings();
    return run;
}

// The English family at 1120 ms and the multilingual one, prompted for German, at 320 ms.
TEST(UnifiedBundleConformance, TheStreamingTranscriptEqualsTheManagerOverNumpysOutputsAndTheChunkedStream) {
    platform::registerMilProgramBackend();
    struct Case {
        const char* name;
        UnifiedConfig config;
    };
    for (const auto& c : std::vector<Case>{
             {"english", UnifiedConfig::parakeetEnglish(7, 7)},
             {"german", UnifiedConfig::make(70, 2, 2, 16000, 1280, 128, 2, 640, std::nullopt, 10, true,
                                            UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::de))},
         }) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder folder;
        const auto encoderFile = c.config.family.streamingEncoderFile(UnifiedEncoderPrecision::int8, c.config.contextSuffix());
        miltest::NamedWeights weights;
        weights.seed = 300;
        // One mel frame per 160 samples plus one. The English window of 84 encoder frames is
        // 107520 samples, giving 673; the German one of 70 + 2 + 2 = 74 is 94720 samples, giving
        // 593.
        writeUnifiedBundles(folder / "program", weights, c.config, {encoderFile, int(c.config.windowSamples() / 160 + 1)});
        const auto audio = unfBursts(9, {{0.5, 2.5}, {3.6, 5.0}, {6.2, 8.9}}, 35);
        const auto whole = unfStream(folder / "program", c.config, audio);

        miltest::StageCheck check(std::string("conformance-unified-stream-") + c.name, folder / "program", unfStages(c.config, encoderFile));
        const auto recorded = unfStream(check.record(folder / "recorded"), c.config, audio);
        EXPECT_EQ(recorded.text, whole.text);
        EXPECT_EQ(recorded.timings, whole.timings);
        // Nine seconds are 112.5 encoder frames. At seven new frames a window, English takes about
        // sixteen windows and German, at two, far more, so eight is a loose lower bound.
        EXPECT_GE(check.predictions("encoder"), 8u);
        const auto expected = unfExpected(check, weights);
        EXPECT_FALSE(whole.text.empty());
        EXPECT_GE(whole.partials.size(), 3u);
        const auto replayed = unfStream(check.replay(folder / "replayed", expected), c.config, audio);
        EXPECT_EQ(replayed.text, whole.text);
        EXPECT_EQ(replayed.partials, whole.partials);
        expectUnifiedTimingsNear(replayed.timings, whole.timings);

        // The same audio in uneven pieces, some shorter than a chunk, some longer than a window.
        const auto chunked = unfStream(folder / "program", c.config, audio, {700, 1900, 333, 4100, 1280, 110000});
        // The first five sizes add up to 8313 samples. That is below the 17920 English needs for
        // its first window, but German has its 5120 after the fourth piece. The sixth, 110000,
        // exceeds either whole window, and the last is cut to 17374.
        EXPECT_EQ(chunked.text, whole.text);
        // Equal partials mean that the callback follows the windows and not the processing calls,
        // which differ in number between the two runs.
        EXPECT_EQ(chunked.partials, whole.partials);
        EXPECT_EQ(chunked.timings, whole.timings);
    }
}

// Both managers pass the backend's refusal on and keep the bundle.
TEST(UnifiedBundleConformance, APredictionNetworkWithAnOpTheBackendLacksIsRefusedAndKept) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const auto config = UnifiedConfig::parakeetEnglish(7, 7);
    miltest::NamedWeights weights;
    writeUnifiedBundles(folder.path(), weights, config, {config.family.streamingEncoderFile(UnifiedEncoderPrecision::int8, config.contextSuffix()), 673});
    // Adds the offline encoder to the same folder and writes the decoder, joint and vocabulary
    // again, so both managers load the same prediction network.
    writeUnifiedBundles(folder.path(), weights, config, {config.family.offlineEncoderFile(UnifiedEncoderPrecision::int8)});
    const auto decoder = folder / config.family.decoderFile();
    // Has to follow both writes, since the second would put a loadable decoder back.
    miltest::replaceOpWithLacking(decoder, "tanh");
    StreamingUnifiedAsrManager streaming(platform::ModelConfiguration{}, config, UnifiedEncoderPrecision::int8);
    miltest::expectRefusedAndKept([&] { streaming.loadModels(folder.path()); }, decoder);
    // After the refused load the manager behaves as one without models, so finishing throws.
    EXPECT_THROW(streaming.finish(), ASRError);
    UnifiedAsrManager offline(platform::ModelConfiguration{}, config, UnifiedEncoderPrecision::int8);
    // Runs on the bundle that the streaming manager has just refused, so it also depends on that
    // bundle still being in place.
    miltest::expectRefusedAndKept([&] { offline.loadModels(folder.path()); }, decoder);
}

}  // namespace
}  // namespace sonavel
