// StyleTTS2 on ML Program bundles: the eight stages and the bucketed BERT and sampler with the
// real feature names and shapes, each a small network of random weights (embeddings, linear
// layers, tanh, means over time; durations as sums of sigmoids of eight bins; the decoder's
// front part doubles the frame rate and the upsampler voices 150 samples a half-frame over the
// harmonic source), loaded by StyleTTS2Manager and spoken from token ids and a reference
// recording. numpy recomputes each stage's outputs from what it was given; the same manager
// over stages answering numpy's outputs speaks the same samples.

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../shared/spelling-g2p.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/styletts2/styletts2-constants.hpp"
#include "sonavel/tts/styletts2/styletts2-manager.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::StyleTTS2;

// Token ids must stay below sttsSymbols, the number of rows in both embeddings. The tensor types
// in the programs below repeat the other widths as literals (16, 24, 8), so a width changed here
// has to be changed in those strings too.
constexpr int sttsSymbols = 64, sttsText = 16, sttsBert = 24, sttsProsody = 16, sttsBins = 8;

// Gives the weight and bias arguments of a linear op as text. The weight is laid out [out, in] and
// the bias is stored under the same name with "Bias" appended; the oracle's lin finds both by
// these names and transposes the weight. One name stands for one array there, so the variants of a
// stage for different lengths have to ask for the same names.
std::string sttsLinear(miltest::FamilyBundle& bundle, miltest::NamedWeights& w, const std::string& name, int out, int in, float scale) {
    return "weight = " + bundle.weight(w.shared(name, {out, in}, scale)) + ", bias = " + bundle.weight(w.shared(name + "Bias", {out}, 0.1f));
}

// The style half "s" [1, 128] through a linear layer, as "sp" [1, 1, width].
void sttsStyle(miltest::FamilyBundle& bundle, miltest::NamedWeights& w, const std::string& name, const std::string& style, int width) {
    // The middle axis of length 1 lets sp be added to every time step by broadcasting. The names
    // sp0 and sp are fixed, so a program can call this once, and it must do so before the op that
    // reads sp.
    bundle.program.op(fmt::format("tensor<fp32, [1, {}]> sp0 = linear(x = {}, {})", width, style, sttsLinear(bundle, w, name, width, 128, 0.2f)))
        .op(fmt::format("tensor<fp32, [1, 1, {}]> sp = expand_dims(x = sp0, axes = tensor<int32, [1]>([1]))", width));
}

// The token axis has the fixed length t, so shorter texts arrive padded. Multiplying by the mask
// makes bert_dur zero at padded positions, and d_en is then just the bias of dEn there. d_en
// leaves channels first, [1, 16, t], the layout in which the duration stage takes it.
void writeSttsBert(const fs::path& bundlePath, miltest::NamedWeights& w, int t) {
    miltest::FamilyBundle bundle;
    bundle.program.input(fmt::format("tensor<int32, [1, {}]>", t), "tokens")
        .input(fmt::format("tensor<int32, [1, {}]>", t), "attention_mask")
        .op(fmt::format("tensor<fp32, [1, {}, 24]> e = gather(x = {}, indices = tokens, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))",
                        t, bundle.weight(w.shared("bertEmbed", {sttsSymbols, sttsBert}, 1.0f))))
        .op(fmt::format("tensor<fp32, [1, {}]> am = cast(x = attention_mask, dtype = string(\"fp32\"))", t))
        .op(fmt::format("tensor<fp32, [1, {}, 1]> am1 = expand_dims(x = am, axes = tensor<int32, [1]>([2]))", t))
        .op(fmt::format("tensor<fp32, [1, {}, 24]> h = tanh(x = e)", t))
        .op(fmt::format("tensor<fp32, [1, {}, 24]> bert_dur = mul(x = h, y = am1)", t))
        .op(fmt::format("tensor<fp32, [1, {}, 16]> d0 = linear(x = bert_dur, {})", t, sttsLinear(bundle, w, "dEn", sttsProsody, sttsBert, 0.5f)))
        .op(fmt::format("tensor<fp32, [1, 16, {}]> d_en = transpose(x = d0, perm = tensor<int32, [3]>([0, 2, 1]))", t))
        .output("bert_dur")
        .output("d_en");
    // No ranged inputs are passed, unlike for the stages with an open axis, because each shape in
    // this program is fixed.
    bundle.write(bundlePath);
}

// Mixes the inputs with different factors: the projected mean of the embedding as it is, features
// by 0.5, noise_init by 0.3 and the sum of the four auxiliary noises by 0.1. Swapping two inputs
// of different kinds therefore changes s_pred. The mean divides by the full length t, padded
// positions included, so the same text gives other values in a bundle of another length.
void writeSttsSampler(const fs::path& bundlePath, miltest::NamedWeights& w, int t) {
    miltest::FamilyBundle bundle;
    bundle.program.input("tensor<fp32, [1, 1, 256]>", "noise_init")
        .input("tensor<fp32, [4, 1, 1, 256]>", "noises_aux")
        .input(fmt::format("tensor<fp32, [1, {}, 24]>", t), "embedding")
        .input("tensor<fp32, [1, 256]>", "features")
        .op("tensor<fp32, [1, 24]> m = reduce_mean(x = embedding, axes = tensor<int32, [1]>([1]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 256]> p = linear(x = m, " + sttsLinear(bundle, w, "sampler", 256, sttsBert, 0.5f) + ")")
        .op("tensor<fp32, [1, 256]> n0 = reshape(x = noise_init, shape = tensor<int32, [2]>([1, 256]))")
        .op("tensor<fp32, [1, 1, 256]> na0 = reduce_sum(x = noises_aux, axes = tensor<int32, [1]>([0]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 256]> na = reshape(x = na0, shape = tensor<int32, [2]>([1, 256]))")
        .op("tensor<fp32, [1, 256]> f = mul(x = features, y = fp32(0.5))")
        .op("tensor<fp32, [1, 256]> n1 = mul(x = n0, y = fp32(0.3))")
        .op("tensor<fp32, [1, 256]> n2 = mul(x = na, y = fp32(0.1))")
        .op("tensor<fp32, [1, 256]> s0 = add(x = p, y = f)")
        .op("tensor<fp32, [1, 256]> s1 = add(x = s0, y = n1)")
        .op("tensor<fp32, [1, 256]> s2 = add(x = s1, y = n2)")
        .op("tensor<fp32, [1, 256]> s_pred = tanh(x = s2)")
        .output("s_pred");
    bundle.write(bundlePath);
}

void writeStyleTts2Bundles(const fs::path& folder, miltest::NamedWeights& w) {
    // The text stage works on an open token axis, written "?". It declares input_lengths and
    // text_mask to keep the feature list complete, but no op reads them: t_enc depends on the
    // tokens alone.
    miltest::FamilyBundle text;
    text.program.input("tensor<int32, [1, ?]>", "tokens")
        .input("tensor<int32, [1]>", "input_lengths")
        .input("tensor<fp32, [1, ?]>", "text_mask")
        .op("tensor<fp32, [1, ?, 16]> e = gather(x = " + text.weight(w.add("textEmbed", {sttsSymbols, sttsText}, 1.0f)) +
            ", indices = tokens, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, ?, 16]> h0 = linear(x = e, " + sttsLinear(text, w, "text", sttsText, sttsText, 0.5f) + ")")
        .op("tensor<fp32, [1, ?, 16]> h = tanh(x = h0)")
        .op("tensor<fp32, [1, 16, ?]> t_enc = transpose(x = h, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("t_enc");
    // Only inputs whose last axis is open are listed, with their leading dimensions and an upper
    // bound; input_lengths is fixed and left out. tokens names its type because the program
    // declares it int32, while the fp32 inputs give none.
    text.write(folder / names::textEncoderFile, {{"tokens", miltest::rangedLast({1}, 512, platform::MultiArrayDataType::int32)},
                                                 {"text_mask", miltest::rangedLast({1}, 512)}});

    // The pair without a length in its file names has 57 positions. The 20 tokens of the test fit
    // into it, and it is the pair that the stage check below records.
    writeSttsBert(folder / names::bertFile, w, 57);
    writeSttsSampler(folder / names::fusedDiffusionSamplerFile, w, 57);
    // Each further length has its own pair of files with the length in the name, such as
    // bert_fp16_t256.mlmodelc for 256.
    for (const int t : StyleTTS2Constants::bucketTokenSizes) {
        writeSttsBert(folder / fmt::format("bert_fp16_t{}.mlmodelc", t), w, t);
        writeSttsSampler(folder / fmt::format("fused_diffusion_sampler_fp16_t{}.mlmodelc", t), w, t);
    }

    // Averaging over the frame axis reduces a recording of any length to 80 values, so the style
    // does not grow with it. The 256 values of ref_s are twice the 128 that the later stages take
    // as s or ref.
    miltest::FamilyBundle reference;
    reference.program.input("tensor<fp32, [1, 1, 80, ?]>", "mel")
        .op("tensor<fp32, [1, 1, 80]> r0 = reduce_mean(x = mel, axes = tensor<int32, [1]>([3]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 80]> r = reshape(x = r0, shape = tensor<int32, [2]>([1, 80]))")
        .op("tensor<fp32, [1, 256]> s = linear(x = r, " + sttsLinear(reference, w, "reference", 256, 80, 0.2f) + ")")
        .op("tensor<fp32, [1, 256]> ref_s = tanh(x = s)")
        .output("ref_s");
    reference.write(folder / names::refEncoderFile, {{"mel", miltest::rangedLast({1, 1, 80}, 100000)}});

    // Each token gets eight logits, and the sum of their sigmoids is its duration, so it lies
    // between 0 and 8 frames before rounding. The factor 3 pushes the sigmoids away from one half,
    // which spreads the durations instead of leaving them all near 4.
    miltest::FamilyBundle duration;
    duration.program.input("tensor<fp32, [1, 16, ?]>", "d_en").input("tensor<fp32, [1, 128]>", "s").input("tensor<fp32, [1, ?]>", "text_mask");
    sttsStyle(duration, w, "durationStyle", "s", sttsProsody);
    duration.program.op("tensor<fp32, [1, ?, 16]> x = transpose(x = d_en, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, ?, 16]> x1 = add(x = x, y = sp)")
        .op("tensor<fp32, [1, ?, 16]> h = tanh(x = x1)")
        .op("tensor<fp32, [1, ?, 16]> d = linear(x = h, " + sttsLinear(duration, w, "prosody", sttsProsody, sttsProsody, 0.5f) + ")")
        .op("tensor<fp32, [1, ?, 8]> l0 = linear(x = h, " + sttsLinear(duration, w, "bins", sttsBins, sttsProsody, 1.0f) + ")")
        .op("tensor<fp32, [1, ?, 8]> logits = mul(x = l0, y = fp32(3))")
        .output("d")
        .output("logits");
    duration.write(folder / names::durationPredictorFile, {{"d_en", miltest::rangedLast({1, 16}, 512)}, {"text_mask", miltest::rangedLast({1}, 512)}});

    // The time axis comes before the channels when the reshapes flatten them, so the values stay
    // in time order. F frames give 2F values each of f0_curve and n_curve and 300F of source_har:
    // two half-frames of 150 samples for each frame.
    miltest::FamilyBundle source;
    source.program.input("tensor<fp32, [1, 16, ?]>", "en").input("tensor<fp32, [1, 128]>", "s");
    sttsStyle(source, w, "sourceStyle", "s", sttsProsody);
    source.program.op("tensor<fp32, [1, ?, 16]> x = transpose(x = en, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, ?, 16]> x1 = add(x = x, y = sp)")
        .op("tensor<fp32, [1, ?, 16]> h = tanh(x = x1)")
        .op("tensor<fp32, [1, ?, 2]> f0 = linear(x = h, " + sttsLinear(source, w, "f0", 2, sttsProsody, 1.0f) + ")")
        .op("tensor<fp32, [1, ?]> f0_curve = reshape(x = f0, shape = tensor<int32, [2]>([1, -1]))")
        .op("tensor<fp32, [1, ?, 2]> n0 = linear(x = h, " + sttsLinear(source, w, "noise", 2, sttsProsody, 1.0f) + ")")
        .op("tensor<fp32, [1, ?]> n_curve = reshape(x = n0, shape = tensor<int32, [2]>([1, -1]))")
        .op("tensor<fp32, [1, ?, 300]> har0 = linear(x = h, " + sttsLinear(source, w, "harmonics", 300, sttsProsody, 0.5f) + ")")
        .op("tensor<fp32, [1, ?, 300]> har1 = tanh(x = har0)")
        .op("tensor<fp32, [1, 1, ?]> source_har = reshape(x = har1, shape = tensor<int32, [3]>([1, 1, -1]))")
        .output("f0_curve")
        .output("n_curve")
        .output("source_har");
    source.write(folder / names::fusedF0nHarSourceFile, {{"en", miltest::rangedLast({1, 16}, 8192)}});

    // The linear layer "double" makes 32 values of each frame, and the reshape to rows of 16 turns
    // them into two half-frames. F frames become 2F rows, the length of f0_pred and n_pred,
    // without which the concat would not fit. Its rows are 16 + 1 + 1 = 18 wide, the input width
    // of "front".
    miltest::FamilyBundle pre;
    pre.program.input("tensor<fp32, [1, 16, ?]>", "asr")
        .input("tensor<fp32, [1, ?]>", "f0_pred")
        .input("tensor<fp32, [1, ?]>", "n_pred")
        .input("tensor<fp32, [1, 128]>", "ref");
    sttsStyle(pre, w, "preStyle", "ref", 512);
    pre.program.op("tensor<fp32, [1, ?, 16]> a = transpose(x = asr, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, ?, 32]> a2 = linear(x = a, " + sttsLinear(pre, w, "double", 2 * sttsText, sttsText, 0.5f) + ")")
        .op("tensor<fp32, [1, ?, 16]> a3 = reshape(x = a2, shape = tensor<int32, [3]>([1, -1, 16]))")
        .op("tensor<fp32, [1, ?, 1]> f = expand_dims(x = f0_pred, axes = tensor<int32, [1]>([2]))")
        .op("tensor<fp32, [1, ?, 1]> n = expand_dims(x = n_pred, axes = tensor<int32, [1]>([2]))")
        .op("tensor<fp32, [1, ?, 18]> j = concat(values = (a3, f, n), axis = int32(2), interleave = bool(false))")
        .op("tensor<fp32, [1, ?, 512]> x0 = linear(x = j, " + sttsLinear(pre, w, "front", 512, 18, 0.3f) + ")")
        .op("tensor<fp32, [1, ?, 512]> x1 = add(x = x0, y = sp)")
        .op("tensor<fp32, [1, ?, 512]> x2 = tanh(x = x1)")
        .op("tensor<fp32, [1, 512, ?]> x_pre = transpose(x = x2, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("x_pre");
    pre.write(folder / names::decoderPreFile, {{"asr", miltest::rangedLast({1, 16}, 8192)},
                                                {"f0_pred", miltest::rangedLast({1}, 16384)},
                                                {"n_pred", miltest::rangedLast({1}, 16384)}});

    // Each of the 2F half-frames becomes 150 samples, 300F in all, which must equal the length of
    // har_source for the add. The style adds the same 150 values to each half-frame. The closing
    // tanh and the factor 0.5 keep the audio between -0.5 and 0.5.
    miltest::FamilyBundle upsample;
    upsample.program.input("tensor<fp32, [1, 512, ?]>", "x_pre").input("tensor<fp32, [1, 128]>", "ref").input("tensor<fp32, [1, 1, ?]>", "har_source");
    sttsStyle(upsample, w, "upsampleStyle", "ref", 150);
    upsample.program.op("tensor<fp32, [1, ?, 512]> x = transpose(x = x_pre, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, ?, 150]> y0 = linear(x = x, " + sttsLinear(upsample, w, "voice", 150, 512, 0.1f) + ")")
        .op("tensor<fp32, [1, ?, 150]> y1 = add(x = y0, y = sp)")
        .op("tensor<fp32, [1, 1, ?]> y = reshape(x = y1, shape = tensor<int32, [3]>([1, 1, -1]))")
        .op("tensor<fp32, [1, 1, ?]> h = mul(x = har_source, y = fp32(0.2))")
        .op("tensor<fp32, [1, 1, ?]> z = add(x = y, y = h)")
        .op("tensor<fp32, [1, 1, ?]> z1 = tanh(x = z)")
        .op("tensor<fp32, [1, 1, ?]> audio = mul(x = z1, y = fp32(0.5))")
        .output("audio");
    // The bounds follow from the 8192 frames allowed for en and asr: 16384 half-frames, and 16384
    // * 150 = 2457600 samples of the harmonic source.
    upsample.write(folder / names::decoderUpsampleFile, {{"x_pre", miltest::rangedLast({1, 512}, 16384)}, {"har_source", miltest::rangedLast({1, 1}, 2457600)}});
}

// The inputs hold the weights by name and the recorded features as stage_run_in_name; outputs go
// back as stage_run_out_name. one() insists on a single run of each stage, since only run 0 is
// recomputed. Each stage starts from its recorded input and not from numpy's previous output, so a
// deviation shows at the stage that causes it. margin is the smallest distance of a duration from
// a half, where rounding flips: 3.48 gives 0.02. frames sums the rounded durations, at least 1
// each: 0.3 and 2.7 give 1 + 3 = 4.
constexpr const char* styleTts2Oracle = R"(
w = inputs
def lin(x, name):
    return x @ w[name].T + w[name + 'Bias']
def one(stage, name):
    assert int(inputs[stage + '_runs'][0]) == 1, stage
    return inputs['%s_0_in_%s' % (stage, name)]
def out(stage, name, value):
    outputs['%s_0_out_%s' % (stage, name)] = value

h = np.tanh(lin(w['textEmbed'][one('text', 'tokens')[0].astype(int)], 'text'))
out('text', 't_enc', h.T[None])
bert_dur = np.tanh(w['bertEmbed'][one('bert', 'tokens')[0].astype(int)]) * one('bert', 'attention_mask')[0][:, None]
out('bert', 'bert_dur', bert_dur[None])
out('bert', 'd_en', lin(bert_dur, 'dEn').T[None])
out('reference', 'ref_s', np.tanh(lin(one('reference', 'mel')[0, 0].mean(1), 'reference'))[None])
s = lin(one('sampler', 'embedding')[0].mean(0), 'sampler') + 0.5 * one('sampler', 'features')[0] + 0.3 * one('sampler', 'noise_init')[0, 0] \
    + 0.1 * one('sampler', 'noises_aux').sum(0)[0, 0]
out('sampler', 's_pred', np.tanh(s)[None])
h = np.tanh(one('duration', 'd_en')[0].T + lin(one('duration', 's')[0], 'durationStyle'))
out('duration', 'd', lin(h, 'prosody')[None])
logits = 3 * lin(h, 'bins')
out('duration', 'logits', logits[None])
sums = (1 / (1 + np.exp(-logits))).sum(1)
outputs['margin'] = np.array([np.abs(sums - np.floor(sums) - 0.5).min()])
outputs['frames'] = np.array([np.maximum(np.rint(sums), 1).sum()])
h = np.tanh(one('source', 'en')[0].T + lin(one('source', 's')[0], 'sourceStyle'))
out('source', 'f0_curve', lin(h, 'f0').reshape(1, -1))
out('source', 'n_curve', lin(h, 'noise').reshape(1, -1))
out('source', 'source_har', np.tanh(lin(h, 'harmonics')).reshape(1, 1, -1))
a = lin(one('pre', 'asr')[0].T, 'double').reshape(-1, 16)
j = np.concatenate([a, one('pre', 'f0_pred')[0][:, None], one('pre', 'n_pred')[0][:, None]], 1)
out('pre', 'x_pre', np.tanh(lin(j, 'front') + lin(one('pre', 'ref')[0], 'preStyle')).T[None])
y = (lin(one('upsample', 'x_pre')[0].T, 'voice') + lin(one('upsample', 'ref')[0], 'upsampleStyle')).reshape(-1)
out('upsample', 'audio', 0.5 * np.tanh(y + 0.2 * one('upsample', 'har_source')[0, 0])[None, None])
)";

// Works in three passes over one utterance: the program bundles as written, the same bundles while
// their inputs and outputs are recorded, and stages that answer with numpy's results. The first
// two must agree exactly, the last within a tolerance.
TEST(StyleTts2BundleConformance, SpeechEqualsTheManagerOverNumpysOutputs) {
    // Registered before the first manager is created, as creating it loads the program bundles.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    weights.seed = 200;  // draws whose durations keep clear of rounding edges
    writeStyleTts2Bundles(folder / "program" / "styletts2", weights);
    // The utterance starts from token ids, yet creating the manager also needs the G2P assets in
    // the kokoro folder beside styletts2, so they are written too.
    testing::writeSpellingG2P(folder / "program" / "kokoro", "styletts2-conformance-");
    testsupport::writeFile(folder / "program" / "kokoro" / "us_lexicon_cache.json",
                           R"({"lower": {"hello": ["h", "ə", "l", "O"]}, "caseSensitive": {"A": ["A"]}})");
    // 7200 samples at 24 kHz are 0.3 seconds of a 220 Hz tone, enough for a mel of several frames.
    std::vector<float> tone(7200);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(2 * M_PI * 220.0 * double(i) / 24000.0));
    const fs::path reference = folder / "speaker.wav";
    testsupport::writeFile(reference, AudioWAV::data(tone, 24000, false));

    // The environment lookup and the English grammar are replaced by ones that answer nothing, so
    // the machine the test runs on has no say in the result.
    auto effects = StyleTTS2Manager::Effects::live();
    effects.g2p.environment = [](const std::string&) { return std::optional<std::string>(); };
    effects.englishGrammar = [](std::string_view) { return std::optional<std::string>(); };
    std::vector<std::int32_t> tokens;
    // 37 is odd and so shares no factor with 64: the 20 ids (5, 42, 15, 52 and so on) are distinct
    // and within the embedding.
    for (int i = 0; i < 20; ++i) tokens.push_back((i * 37 + 5) % sttsSymbols);
    // Each call builds a new manager but keeps tokens, reference and seed 5, so only the stages in
    // the given folder can make the samples differ.
    const auto speak = [&](const fs::path& models) {
        const auto manager = StyleTTS2Manager::downloadAndCreate(models, platform::ComputeUnits::cpuOnly, effects);
        return manager->synthesizeTokens(tokens, reference, StyleTTS2Constants::defaultAlpha, StyleTTS2Constants::defaultBeta, 5);
    };
    const auto spoken = speak(folder / "program");

    // The short names are the prefixes under which the oracle looks up each stage's features, so
    // they must match the names in the Python text.
    miltest::StageCheck check("conformance-styletts2", folder / "program",
                              {{"text", fs::path("styletts2") / names::textEncoderFile},
                               {"bert", fs::path("styletts2") / names::bertFile},
                               {"reference", fs::path("styletts2") / names::refEncoderFile},
                               {"sampler", fs::path("styletts2") / names::fusedDiffusionSamplerFile},
                               {"duration", fs::path("styletts2") / names::durationPredictorFile},
                               {"source", fs::path("styletts2") / names::fusedF0nHarSourceFile},
                               {"pre", fs::path("styletts2") / names::decoderPreFile},
                               {"upsample", fs::path("styletts2") / names::decoderUpsampleFile}});
    // This call must come before recordedInputs, because speaking is what fills the recording.
    // Exact equality shows that recording leaves the samples as they were.
    EXPECT_EQ(speak(check.record(folder / "recorded")), spoken);
    const auto expected = miltest::runPython(styleTts2Oracle, check.recordedInputs(weights.arrays));
    // With a duration this close to a half, a tiny difference in arithmetic could round it the
    // other way in numpy, and the frame counts would no longer agree.
    ASSERT_GT(expected.at("margin").values[0], 1e-3f) << "a duration lies near a rounding edge: choose other seeds";
    // Each of the 20 tokens lasts at least one frame, so 20 would be reached even if each duration
    // were raised to the minimum. Only a larger sum shows that real durations were used.
    ASSERT_GT(expected.at("frames").values[0], 20.0f) << "some token should last more than a frame";
    check.expectOutputsNear(expected, 1e-4);

    miltest::expectSamplesNear(spoken, speak(check.replay(folder / "replayed", expected)), 1e-4);
    // The upsampler returns 300 samples a frame and the manager hands on 50 fewer: 40 frames would
    // give 11950 samples.
    EXPECT_EQ(spoken.size(), std::size_t(expected.at("frames").values[0]) * 300 - 50);
}

}  // namespace
}  // namespace sonavel
