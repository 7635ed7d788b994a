// Kokoro's seven-stage chains on ML Program bundles with the real bundle and feature names and
// the half-precision inputs the chains hand on: ALBERT (token embedding), the post-ALBERT
// heads (durations of one to four frames over the speed, "d", "t_en"), the alignment (each
// frame gathers the token whose running end it has not reached: cumsum, range_1d, a
// comparison count), prosody (F0 and N at twice the frame rate), the noise source, the vocoder
// front part and the tail (600 samples a frame); random weights, run by
// KokoroAneSynthesizer::synthesize and, with a fixed-length ALBERT bucket ahead, by the
// version 3 pipeline, also with its fast decoder (the harmonic source computed by the chain, a
// frame-bucketed decoder and a source generator in place of the noise and vocoder stages).
// Both also run the way the application runs them, through KokoroAneManager and its model
// store: the legacy chain from a cached language pack (the seven bundles, vocabulary and
// voice), version 3 from its asset folder, made complete by the store from the repository.
// numpy recomputes each stage's outputs from what it was given; the same chain over stages
// answering numpy's outputs gives the same samples.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../kokoro-v3-asset-set.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-manager.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"
#include "sonavel/tts/kokoro-ane/pipeline/kokoro-ane-synthesizer.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-pipeline.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArrayDataType;

// Rows of the embedding table, width of ALBERT's output and width of the later stages. The program
// texts and kokoroOracle spell 768 and 16 out as literals, so changing a constant alone leaves
// weights that no longer fit the declared tensors. Token ids must stay below 48, since gather is
// told not to validate its indices.
constexpr int kkSymbols = 48, kkBert = 768, kkWidth = 16;

// Sizes as given, -1 for one of any length.
platform::MultiArrayConstraint kkFlexible(std::vector<int> sizes, MultiArrayDataType type = MultiArrayDataType::float16) {
    std::vector<platform::SizeRange> ranges;
    // A negative size becomes a default SizeRange, any other a range with equal bounds: {1, -1,
    // 768} means exactly 1, open, exactly 768. The type has to agree with the one the program text
    // declares for the input.
    for (const int size : sizes) ranges.push_back(size < 0 ? platform::SizeRange{} : platform::SizeRange{.lowerBound = std::size_t(size), .upperBound = std::size_t(size)});
    return platform::MultiArrayConstraint::ranged(ranges, type);
}

// A linear layer's weights, drawn anew, or (shared) drawn once for every bundle that names them.
std::string kkLinear(miltest::FamilyBundle& bundle, miltest::NamedWeights& w, const std::string& name, int out, int in, float scale, bool shared = false) {
    const auto draw = [&](const std::string& key, std::vector<std::int64_t> shape, float range) -> miltest::Array& {
        // Reusing a key through shared gives back the array already drawn, which is how several
        // bundles come to carry equal weights.
        return shared ? w.shared(key, std::move(shape), range) : w.add(key, std::move(shape), range);
    };
    // The weight is [out, in] and the bias [out], stored under the name plus "Bias": the pair that
    // lin in kokoroOracle looks up for x @ W.T + bias. A layer renamed here must be renamed there
    // too. The result is a piece of linear's argument list, not a whole op.
    return "weight = " + bundle.weight(draw(name, {out, in}, scale)) + ", bias = " + bundle.weight(draw(name + "Bias", {out}, 0.1f));
}

// The style [1, 128] through a linear layer as "sv" [1, 1, width].
void kkStyle(miltest::FamilyBundle& bundle, miltest::NamedWeights& w, const std::string& name, const std::string& style, int width, bool shared = false) {
    // The style must already be an fp32 tensor of the program. The inserted middle axis lets one
    // vector broadcast over all tokens or frames when it is added to [1, n, width]. The names sv0
    // and sv are fixed, so a program can take one such style and no more.
    bundle.program.op(fmt::format("tensor<fp32, [1, {}]> sv0 = linear(x = {}, {})", width, style, kkLinear(bundle, w, name, width, 128, 0.2f, shared)))
        .op(fmt::format("tensor<fp32, [1, 1, {}]> sv = expand_dims(x = sv0, axes = tensor<int32, [1]>([1]))", width));
}

// ALBERT over "input_ids" [1, length] ("?": any): the masked tanh of a token embedding.
void writeKkAlbert(const fs::path& bundlePath, miltest::NamedWeights& w, const std::string& length) {
    // The table is drawn as shared, so the flexible ALBERT and the 32-token bucket hold the same
    // embedding and agree on the same ids. Multiplying by the mask as [1, length, 1] turns the
    // rows of masked tokens into zeros.
    miltest::FamilyBundle albert;
    albert.program.input(fmt::format("tensor<int32, [1, {}]>", length), "input_ids")
        .input(fmt::format("tensor<int32, [1, {}]>", length), "attention_mask")
        .op(fmt::format("tensor<fp32, [1, {}, 768]> e = gather(x = {}, indices = input_ids, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))",
                        length, albert.weight(w.shared("embed", {kkSymbols, kkBert}, 1.0f))))
        .op(fmt::format("tensor<fp32, [1, {}]> m = cast(x = attention_mask, dtype = string(\"fp32\"))", length))
        .op(fmt::format("tensor<fp32, [1, {}, 1]> m1 = expand_dims(x = m, axes = tensor<int32, [1]>([2]))", length))
        .op(fmt::format("tensor<fp32, [1, {}, 768]> h = tanh(x = e)", length))
        .op(fmt::format("tensor<fp32, [1, {}, 768]> bert_dur = mul(x = h, y = m1)", length))
        .output("bert_dur");
    const auto ids = kkFlexible({1, -1}, MultiArrayDataType::int32);
    // Only the open length needs constraints; a fixed one is complete in the program's types, for
    // example [1, 32].
    albert.write(bundlePath, length == "?" ? std::map<std::string, platform::MultiArrayConstraint>{{"input_ids", ids}, {"attention_mask", ids}}
                                           : std::map<std::string, platform::MultiArrayConstraint>{});
}

// Writes the seven bundles under their bundle names and draws their weights into w. Half-precision
// inputs are cast to fp32 before any arithmetic, so numpy can follow the stages closely. Layer
// names, scale constants and the order of operations are repeated in kokoroOracle, and a change to
// a stage needs the same change there. Constraints are passed for the inputs with an open axis;
// fixed ones such as style_s are left out.
void writeKokoroStages(const fs::path& folder, miltest::NamedWeights& w) {
    const auto file = [&](KokoroAneStage stage) { return folder / bundleName(stage); };
    const auto ids = kkFlexible({1, -1}, MultiArrayDataType::int32);

    writeKkAlbert(file(KokoroAneStage::albert), w, "?");

    // The duration is (1 + 3 * sigmoid) / speed. A sigmoid of 0.5 gives 2.5, which is 2 frames at
    // speed 1.25. A token thus lasts between 0.8 and 3.2 frames at that speed, and between 1.25
    // and 5 at speed 0.8. The values leave this stage as fractions, while alignment takes int32
    // durations, so the rounding happens between the two.
    miltest::FamilyBundle post;
    post.program.input("tensor<fp16, [1, ?, 768]>", "bert_dur")
        .input("tensor<int32, [1, ?]>", "input_ids")
        .input("tensor<fp16, [1, 128]>", "style_s")
        .input("tensor<fp16, [1]>", "speed")
        .input("tensor<int32, [1, ?]>", "attention_mask")
        .op("tensor<fp32, [1, ?, 768]> b = cast(x = bert_dur, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, 128]> s = cast(x = style_s, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1]> pace = cast(x = speed, dtype = string(\"fp32\"))");
    kkStyle(post, w, "postStyle", "s", kkBert);
    // d keeps the tokens on the second axis, whereas t_en moves them to the third. Alignment
    // relies on this: it transposes d, but not t_en, before gathering both along axis 2.
    post.program.op("tensor<fp32, [1, ?, 768]> b1 = add(x = b, y = sv)")
        .op("tensor<fp32, [1, ?, 768]> h = tanh(x = b1)")
        .op("tensor<fp32, [1, ?, 1]> l = linear(x = h, " + kkLinear(post, w, "duration", 1, kkBert, 1.0f) + ")")
        .op("tensor<fp32, [1, ?, 1]> g = sigmoid(x = l)")
        .op("tensor<fp32, [1, ?, 1]> g1 = mul(x = g, y = fp32(3))")
        .op("tensor<fp32, [1, ?, 1]> g2 = add(x = g1, y = fp32(1))")
        .op("tensor<fp32, [1, ?]> g3 = squeeze(x = g2, axes = tensor<int32, [1]>([-1]))")
        .op("tensor<fp32, [1, ?]> duration = real_div(x = g3, y = pace)")
        .op("tensor<fp32, [1, ?, 16]> d = linear(x = h, " + kkLinear(post, w, "d", kkWidth, kkBert, 0.5f) + ")")
        .op("tensor<fp32, [1, ?, 16]> t0 = linear(x = h, " + kkLinear(post, w, "text", kkWidth, kkBert, 0.5f) + ")")
        .op("tensor<fp32, [1, 16, ?]> t_en = transpose(x = t0, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("duration")
        .output("d")
        .output("t_en");
    post.write(file(KokoroAneStage::postAlbert), {{"bert_dur", kkFlexible({1, -1, kkBert})}, {"input_ids", ids}, {"attention_mask", ids}});

    // Turns durations into one token index per frame by counting the running ends a frame has
    // reached. Durations 2, 1, 3 have ends 2, 3, 6 and six frames; frame 2 has reached one end and
    // takes token 1, and the frames as a whole take 0, 0, 1, 2, 2, 2. A duration of 0 repeats the
    // previous end, so its token is skipped. The last frame lies below the last end, which keeps
    // the index inside the token axis.
    miltest::FamilyBundle alignment;
    alignment.program.input("tensor<int32, [1, ?]>", "pred_dur")
        .input("tensor<fp16, [1, ?, 16]>", "d")
        .input("tensor<fp16, [1, 16, ?]>", "t_en")
        .op("tensor<fp32, [1, ?]> p = cast(x = pred_dur, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, ?]> ends = cumsum(x = p, axis = int32(1), exclusive = bool(false), reverse = bool(false))")
        .op("tensor<fp32, []> total = reduce_sum(x = p, axes = tensor<int32, [2]>([0, 1]), keep_dims = bool(false))")
        .op("tensor<int32, []> frames = cast(x = total, dtype = string(\"int32\"))")
        .op("tensor<int32, [?]> f = range_1d(end = frames, start = int32(0), step = int32(1))")
        .op("tensor<fp32, [?]> ff = cast(x = f, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [?, 1]> column = expand_dims(x = ff, axes = tensor<int32, [1]>([1]))")
        .op("tensor<bool, [?, ?]> passed = greater_equal(x = column, y = ends)")
        .op("tensor<fp32, [?, ?]> passed1 = cast(x = passed, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [?]> token0 = reduce_sum(x = passed1, axes = tensor<int32, [1]>([1]), keep_dims = bool(false))")
        .op("tensor<int32, [?]> token = cast(x = token0, dtype = string(\"int32\"))")
        .op("tensor<fp32, [1, ?, 16]> d32 = cast(x = d, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, 16, ?]> dt = transpose(x = d32, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 16, ?]> en = gather(x = dt, indices = token, axis = int32(2), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 16, ?]> t32 = cast(x = t_en, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, 16, ?]> asr = gather(x = t32, indices = token, axis = int32(2), batch_dims = int32(0), validate_indices = bool(false))")
        .output("en")
        .output("asr");
    alignment.write(file(KokoroAneStage::alignment), {{"pred_dur", ids}, {"d", kkFlexible({1, -1, kkWidth})}, {"t_en", kkFlexible({1, kkWidth, -1})}});

    // Computes two pitch and two energy values per frame. The reshape from [1, F, 2] to [1, 2F]
    // keeps a frame's two values side by side, and the vocoder depends on that order when it folds
    // them back into pairs. The pitch is 50 * x + 150, so an output of 0 from the layer means 150.
    miltest::FamilyBundle prosody;
    prosody.program.input("tensor<fp16, [1, 16, ?]>", "en")
        .input("tensor<fp16, [1, 128]>", "style_s")
        .op("tensor<fp32, [1, 16, ?]> e = cast(x = en, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, 128]> s = cast(x = style_s, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, ?, 16]> et = transpose(x = e, perm = tensor<int32, [3]>([0, 2, 1]))");
    kkStyle(prosody, w, "prosodyStyle", "s", kkWidth);
    prosody.program.op("tensor<fp32, [1, ?, 16]> e1 = add(x = et, y = sv)")
        .op("tensor<fp32, [1, ?, 16]> h = tanh(x = e1)")
        .op("tensor<fp32, [1, ?, 2]> f0 = linear(x = h, " + kkLinear(prosody, w, "f0", 2, kkWidth, 1.0f) + ")")
        .op("tensor<fp32, [1, ?, 2]> f1 = mul(x = f0, y = fp32(50))")
        .op("tensor<fp32, [1, ?, 2]> f2 = add(x = f1, y = fp32(150))")
        .op("tensor<fp32, [1, ?]> F0 = reshape(x = f2, shape = tensor<int32, [2]>([1, -1]))")
        .op("tensor<fp32, [1, ?, 2]> n0 = linear(x = h, " + kkLinear(prosody, w, "n", 2, kkWidth, 1.0f) + ")")
        .op("tensor<fp32, [1, ?]> N = reshape(x = n0, shape = tensor<int32, [2]>([1, -1]))")
        .output("F0")
        .output("N");
    prosody.write(file(KokoroAneStage::prosody), {{"en", kkFlexible({1, kkWidth, -1})}});

    // This stage takes its inputs in fp32, unlike its neighbours, and the constraint below says so
    // too. A pitch of 150 gives sin(7.5) for the first source and tanh(1.5 + mean of the timbre)
    // for the second, so both the curve and the style show in the result.
    miltest::FamilyBundle noise;
    noise.program.input("tensor<fp32, [1, ?]>", "F0_curve")
        .input("tensor<fp32, [1, 128]>", "style_timbre")
        .op("tensor<fp32, [1, ?]> phase = mul(x = F0_curve, y = fp32(0.05))")
        .op("tensor<fp32, [1, ?]> s0 = sin(x = phase)")
        .op("tensor<fp32, [1, 1, ?]> x_source_0 = expand_dims(x = s0, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [1, 1]> t = reduce_mean(x = style_timbre, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))")
        .op("tensor<fp32, [1, ?]> q = mul(x = F0_curve, y = fp32(0.01))")
        .op("tensor<fp32, [1, ?]> q1 = add(x = q, y = t)")
        .op("tensor<fp32, [1, ?]> s1 = tanh(x = q1)")
        .op("tensor<fp32, [1, 1, ?]> x_source_1 = expand_dims(x = s1, axes = tensor<int32, [1]>([1]))")
        .output("x_source_0")
        .output("x_source_1");
    noise.write(file(KokoroAneStage::noise), {{"F0_curve", kkFlexible({1, -1}, MultiArrayDataType::float32)}});

    // Brings inputs at two rates together. The asr features have one column per frame, the other
    // four curves two values per frame, so those are folded to [1, F, 2] and joined to the
    // features on the last axis: 16 + 4 * 2 = 24, the input width of the "front" layer.
    miltest::FamilyBundle vocoder;
    vocoder.program.input("tensor<fp16, [1, 16, ?]>", "asr")
        .input("tensor<fp16, [1, ?]>", "F0_curve")
        .input("tensor<fp16, [1, ?]>", "N_pred")
        .input("tensor<fp16, [1, 1, ?]>", "x_source_0")
        .input("tensor<fp16, [1, 1, ?]>", "x_source_1")
        .input("tensor<fp16, [1, 128]>", "style_timbre")
        .op("tensor<fp32, [1, 16, ?]> a0 = cast(x = asr, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, ?, 16]> a = transpose(x = a0, perm = tensor<int32, [3]>([0, 2, 1]))");
    // Each curve yields two tensors, its name with _32 for the cast and with _pairs for the folded
    // form; the concat below refers to the latter by name.
    for (const auto& [name, shape] : {std::pair{"F0_curve", "1, ?"}, std::pair{"N_pred", "1, ?"}, std::pair{"x_source_0", "1, 1, ?"}, std::pair{"x_source_1", "1, 1, ?"}}) {
        vocoder.program.op(fmt::format("tensor<fp32, [{1}]> {0}_32 = cast(x = {0}, dtype = string(\"fp32\"))", name, shape))
            .op(fmt::format("tensor<fp32, [1, ?, 2]> {0}_pairs = reshape(x = {0}_32, shape = tensor<int32, [3]>([1, -1, 2]))", name));
    }
    // The pitch is scaled by 0.01, so that 150 enters as 1.5; unscaled it would drive the tanh
    // into saturation and hide differences in the other inputs.
    vocoder.program.op("tensor<fp32, [1, ?, 2]> f = mul(x = F0_curve_pairs, y = fp32(0.01))")
        .op("tensor<fp32, [1, ?, 24]> j = concat(values = (a, f, N_pred_pairs, x_source_0_pairs, x_source_1_pairs), axis = int32(2), interleave = bool(false))")
        .op("tensor<fp32, [1, 128]> timbre = cast(x = style_timbre, dtype = string(\"fp32\"))");
    kkStyle(vocoder, w, "timbre", "timbre", kkWidth);
    vocoder.program.op("tensor<fp32, [1, ?, 16]> x0 = linear(x = j, " + kkLinear(vocoder, w, "front", kkWidth, 24, 0.4f) + ")")
        .op("tensor<fp32, [1, ?, 16]> x1 = add(x = x0, y = sv)")
        .op("tensor<fp32, [1, ?, 16]> x2 = tanh(x = x1)")
        .op("tensor<fp32, [1, 16, ?]> x_pre = transpose(x = x2, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("x_pre");
    vocoder.write(file(KokoroAneStage::vocoder), {{"asr", kkFlexible({1, kkWidth, -1})},
                                                  {"F0_curve", kkFlexible({1, -1})},
                                                  {"N_pred", kkFlexible({1, -1})},
                                                  {"x_source_0", kkFlexible({1, 1, -1})},
                                                  {"x_source_1", kkFlexible({1, 1, -1})}});

    // A frame of 16 values becomes 600 samples, and the reshape lines the frames up in time, so 3
    // frames give 1800 samples. Half a tanh keeps the samples within -0.5 and 0.5.
    miltest::FamilyBundle tail;
    tail.program.input("tensor<fp32, [1, 16, ?]>", "x_pre")
        .op("tensor<fp32, [1, ?, 16]> x = transpose(x = x_pre, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, ?, 600]> y0 = linear(x = x, " + kkLinear(tail, w, "wave", 600, kkWidth, 0.5f) + ")")
        .op("tensor<fp32, [1, ?, 600]> y1 = tanh(x = y0)")
        .op("tensor<fp32, [1, ?, 600]> y2 = mul(x = y1, y = fp32(0.5))")
        .op("tensor<fp32, [1, ?]> audio = reshape(x = y2, shape = tensor<int32, [2]>([1, -1]))")
        .output("audio");
    tail.write(file(KokoroAneStage::tail), {{"x_pre", kkFlexible({1, kkWidth, -1}, MultiArrayDataType::float32)}});
}

// The fast decoder's source generator: "features" [1, 16, 2F], the harmonic source "har" [1, 22,
// 120F + 1] and "style_timbre" to "x_pre" [1, 16, F] for the tail; or, in the form that takes
// the whole style row "ref_s", "x_pre" [1, 16, 2F] with its masks and source weights to the
// samples as "waveform" [1, 600F].
enum class KkGenerator { features, wholeStyle };

// The fast decoder beside the stages: buckets of 120 and 200 frames of the same weights ("asr"
// [1, 16, c], the pitch and energy at 2c, a frame mask, to "features" [1, 16, 2c] in steps of
// 1/16), the generator and the harmonic source's parameters.
void writeKkFastDecoder(const fs::path& folder, miltest::NamedWeights& w, KkGenerator form) {
    // Both buckets draw their layers as shared, so they compute the same function and differ only
    // in length. The test writes this decoder once per generator form, and the sharing makes those
    // copies equal as well.
    for (const int c : {120, 200}) {
        miltest::FamilyBundle decoder;
        // The asr frames are doubled by tiling a new axis behind the time axis and folding it in,
        // which gives f0, f0, f1, f1. Tiling the time axis itself would give f0, f1, f0, f1 and no
        // longer line up with the pitch and energy at 2c. The oracle does the same with np.repeat.
        decoder.program.input(fmt::format("tensor<fp16, [1, 16, {}]>", c), "asr")
            .input(fmt::format("tensor<fp16, [1, {}]>", 2 * c), "F0_curve")
            .input(fmt::format("tensor<fp16, [1, {}]>", 2 * c), "N_pred")
            .input("tensor<fp16, [1, 128]>", "style_timbre")
            .input(fmt::format("tensor<fp16, [1, 1, {}]>", c), "mask")
            .op(fmt::format("tensor<fp32, [1, 16, {}]> a0 = cast(x = asr, dtype = string(\"fp32\"))", c))
            .op(fmt::format("tensor<fp32, [1, {}, 16]> a1 = transpose(x = a0, perm = tensor<int32, [3]>([0, 2, 1]))", c))
            .op(fmt::format("tensor<fp32, [1, {}, 16]> a2 = linear(x = a1, {})", c, kkLinear(decoder, w, "decAsr", kkWidth, kkWidth, 0.5f, true)))
            .op(fmt::format("tensor<fp32, [1, {}, 1, 16]> a3 = expand_dims(x = a2, axes = tensor<int32, [1]>([2]))", c))
            .op(fmt::format("tensor<fp32, [1, {}, 2, 16]> a4 = tile(x = a3, reps = tensor<int32, [4]>([1, 1, 2, 1]))", c))
            .op(fmt::format("tensor<fp32, [1, {}, 16]> a = reshape(x = a4, shape = tensor<int32, [3]>([1, {}, 16]))", 2 * c, 2 * c))
            .op(fmt::format("tensor<fp32, [1, {}]> f0 = cast(x = F0_curve, dtype = string(\"fp32\"))", 2 * c))
            .op(fmt::format("tensor<fp32, [1, {}]> f1 = mul(x = f0, y = fp32(0.01))", 2 * c))
            .op(fmt::format("tensor<fp32, [1, {}]> n0 = cast(x = N_pred, dtype = string(\"fp32\"))", 2 * c))
            .op(fmt::format("tensor<fp32, [1, 2, {}]> fn = stack(values = (f1, n0), axis = int32(1))", 2 * c))
            .op(fmt::format("tensor<fp32, [1, {}, 2]> fn1 = transpose(x = fn, perm = tensor<int32, [3]>([0, 2, 1]))", 2 * c))
            .op(fmt::format("tensor<fp32, [1, {}, 16]> pitch = linear(x = fn1, {})", 2 * c, kkLinear(decoder, w, "decPitch", kkWidth, 2, 0.5f, true)))
            .op("tensor<fp32, [1, 128]> timbre = cast(x = style_timbre, dtype = string(\"fp32\"))");
        kkStyle(decoder, w, "decStyle", "timbre", kkWidth, true);
        // The mask is doubled like the features and zeroes the frames beyond the speech. Then 16 *
        // x is rounded and divided by 16: 0.3 becomes 4.8, then 5, then 0.3125. Such sixteenths
        // within -1 and 1 are exact in half precision, so the final cast loses nothing, and small
        // arithmetic differences vanish unless a value lies near a rounding edge.
        decoder.program.op(fmt::format("tensor<fp32, [1, {}, 16]> x0 = add(x = a, y = pitch)", 2 * c))
            .op(fmt::format("tensor<fp32, [1, {}, 16]> x1 = add(x = x0, y = sv)", 2 * c))
            .op(fmt::format("tensor<fp32, [1, {}, 16]> x2 = tanh(x = x1)", 2 * c))
            .op(fmt::format("tensor<fp32, [1, 1, {}]> m0 = cast(x = mask, dtype = string(\"fp32\"))", c))
            .op(fmt::format("tensor<fp32, [1, {}, 1, 1]> m1 = reshape(x = m0, shape = tensor<int32, [4]>([1, {}, 1, 1]))", c, c))
            .op(fmt::format("tensor<fp32, [1, {}, 2, 1]> m2 = tile(x = m1, reps = tensor<int32, [4]>([1, 1, 2, 1]))", c))
            .op(fmt::format("tensor<fp32, [1, {}, 1]> m = reshape(x = m2, shape = tensor<int32, [3]>([1, {}, 1]))", 2 * c, 2 * c))
            .op(fmt::format("tensor<fp32, [1, {}, 16]> x3 = mul(x = x2, y = m)", 2 * c))
            .op(fmt::format("tensor<fp32, [1, {}, 16]> x4 = mul(x = x3, y = fp32(16))", 2 * c))
            .op(fmt::format("tensor<fp32, [1, {}, 16]> x5 = round(x = x4)", 2 * c))
            .op(fmt::format("tensor<fp32, [1, {}, 16]> x6 = mul(x = x5, y = fp32(0.0625))", 2 * c))
            .op(fmt::format("tensor<fp32, [1, 16, {}]> x7 = transpose(x = x6, perm = tensor<int32, [3]>([0, 2, 1]))", 2 * c))
            .op(fmt::format("tensor<fp16, [1, 16, {}]> features = cast(x = x7, dtype = string(\"fp16\"))", 2 * c))
            .output("features");
        decoder.write(folder / fmt::format("KokoroDecoderPre_{}.mlmodelc", c));
    }

    // The two forms name their layers differently (genWave, genHar and genStyle against
    // genHarFrames and genTimbre), so both can draw into one set of weights within a single test.
    miltest::FamilyBundle generator;
    if (form == KkGenerator::wholeStyle) {
        // Two paths meet at 600 samples a frame. x_pre has 2F columns of 300 samples; har loses
        // its last column and has 120F columns of 5 samples. The style and the weighted sum over
        // mask_x10 add one offset to the whole waveform. Each of the eight inputs enters the
        // result, so a wrong mask or weight handed over by the pipeline can change the samples.
        generator.program.input("tensor<fp16, [1, 16, ?]>", "x_pre")
            .input("tensor<fp32, [1, 22, ?]>", "har")
            .input("tensor<fp32, [1, 256]>", "ref_s")
            .input("tensor<fp32, [1, 1, ?]>", "mask")
            .input("tensor<fp32, [1, 1, ?]>", "mask_x10")
            .input("tensor<fp32, [1, 1, ?]>", "mask_x60")
            .input("tensor<fp16, [1, 1, ?]>", "weights_x10")
            .input("tensor<fp16, [1, 1, ?]>", "weights_x60")
            .op("tensor<fp32, [1, 16, ?]> x0 = cast(x = x_pre, dtype = string(\"fp32\"))")
            .op("tensor<fp32, [1, 16, ?]> x1 = mul(x = x0, y = mask)")
            .op("tensor<fp32, [1, ?, 16]> x2 = transpose(x = x1, perm = tensor<int32, [3]>([0, 2, 1]))")
            .op("tensor<fp32, [1, ?, 300]> x3 = linear(x = x2, " + kkLinear(generator, w, "genWave", 300, kkWidth, 0.3f) + ")")
            .op("tensor<fp32, [1, ?]> x = reshape(x = x3, shape = tensor<int32, [2]>([1, -1]))")
            .op("tensor<fp32, [1, 1, ?]> w60 = cast(x = weights_x60, dtype = string(\"fp32\"))")
            .op("tensor<fp32, [1, 22, ?]> h0 = mul(x = har, y = w60)")
            .op("tensor<fp32, [1, 22, ?]> h1 = mul(x = h0, y = fp32(1024))")
            .op("tensor<fp32, [1, 22, ?]> h2 = mul(x = h1, y = mask_x60)")
            .op("tensor<fp32, [1, 22, ?]> h3 = slice_by_index(x = h2, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 22, -1]))")
            .op("tensor<fp32, [1, ?, 22]> h4 = transpose(x = h3, perm = tensor<int32, [3]>([0, 2, 1]))")
            .op("tensor<fp32, [1, ?, 5]> h5 = linear(x = h4, " + kkLinear(generator, w, "genHar", 5, 22, 0.2f) + ")")
            .op("tensor<fp32, [1, ?]> h = reshape(x = h5, shape = tensor<int32, [2]>([1, -1]))")
            .op("tensor<fp32, [1, 1]> s0 = linear(x = ref_s, " + kkLinear(generator, w, "genStyle", 1, 256, 0.1f) + ")")
            .op("tensor<fp32, [1, 1, ?]> w10 = cast(x = weights_x10, dtype = string(\"fp32\"))")
            .op("tensor<fp32, [1, 1, ?]> k0 = mul(x = mask_x10, y = w10)")
            .op("tensor<fp32, []> k1 = reduce_sum(x = k0, axes = tensor<int32, [3]>([0, 1, 2]), keep_dims = bool(false))")
            .op("tensor<fp32, []> k = mul(x = k1, y = fp32(0.05))")
            .op("tensor<fp32, [1, 1]> s = add(x = s0, y = k)")
            .op("tensor<fp32, [1, ?]> y0 = add(x = x, y = h)")
            .op("tensor<fp32, [1, ?]> y1 = add(x = y0, y = s)")
            .op("tensor<fp32, [1, ?]> y2 = tanh(x = y1)")
            .op("tensor<fp32, [1, ?]> waveform = mul(x = y2, y = fp32(0.5))")
            .output("waveform");
        // The masks and the harmonic source are float32, while x_pre and the two weights use the
        // float16 default, as in the program's input list above.
        generator.write(folder / "KokoroSourceGenerator.mlmodelc",
                        {{"x_pre", kkFlexible({1, kkWidth, -1})},
                         {"har", kkFlexible({1, 22, -1}, MultiArrayDataType::float32)},
                         {"mask", kkFlexible({1, 1, -1}, MultiArrayDataType::float32)},
                         {"mask_x10", kkFlexible({1, 1, -1}, MultiArrayDataType::float32)},
                         {"mask_x60", kkFlexible({1, 1, -1}, MultiArrayDataType::float32)},
                         {"weights_x10", kkFlexible({1, 1, -1})},
                         {"weights_x60", kkFlexible({1, 1, -1})}});
    } else {
        // Everything is brought to one column per frame: features by the mean of each pair, har by
        // dropping its last column and averaging groups of 120. With 3 frames, har has 361
        // columns, of which 360 are used. The timbre is added as [1, 16, 1] and so broadcasts over
        // the frames. The output is x_pre, which the tail stage still has to turn into samples.
        generator.program.input("tensor<fp16, [1, 16, ?]>", "features")
            .input("tensor<fp32, [1, 22, ?]>", "har")
            .input("tensor<fp16, [1, 128]>", "style_timbre")
            .op("tensor<fp32, [1, 16, ?]> f0 = cast(x = features, dtype = string(\"fp32\"))")
            .op("tensor<fp32, [1, 16, ?, 2]> f1 = reshape(x = f0, shape = tensor<int32, [4]>([1, 16, -1, 2]))")
            .op("tensor<fp32, [1, 16, ?]> f = reduce_mean(x = f1, axes = tensor<int32, [1]>([3]), keep_dims = bool(false))")
            .op("tensor<fp32, [1, 22, ?]> h0 = slice_by_index(x = har, begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 22, -1]))")
            .op("tensor<fp32, [1, 22, ?, 120]> h1 = reshape(x = h0, shape = tensor<int32, [4]>([1, 22, -1, 120]))")
            .op("tensor<fp32, [1, 22, ?]> h2 = reduce_mean(x = h1, axes = tensor<int32, [1]>([3]), keep_dims = bool(false))")
            .op("tensor<fp32, [1, ?, 22]> h3 = transpose(x = h2, perm = tensor<int32, [3]>([0, 2, 1]))")
            .op("tensor<fp32, [1, ?, 16]> h4 = linear(x = h3, " + kkLinear(generator, w, "genHarFrames", kkWidth, 22, 0.3f) + ")")
            .op("tensor<fp32, [1, 16, ?]> h = transpose(x = h4, perm = tensor<int32, [3]>([0, 2, 1]))")
            .op("tensor<fp32, [1, 128]> timbre = cast(x = style_timbre, dtype = string(\"fp32\"))")
            .op("tensor<fp32, [1, 16]> t0 = linear(x = timbre, " + kkLinear(generator, w, "genTimbre", kkWidth, 128, 0.2f) + ")")
            .op("tensor<fp32, [1, 16, 1]> t = expand_dims(x = t0, axes = tensor<int32, [1]>([2]))")
            .op("tensor<fp32, [1, 16, ?]> y0 = add(x = f, y = h)")
            .op("tensor<fp32, [1, 16, ?]> y1 = add(x = y0, y = t)")
            .op("tensor<fp32, [1, 16, ?]> x_pre = tanh(x = y1)")
            .output("x_pre");
        generator.write(folder / "KokoroSourceGenerator.mlmodelc",
                        {{"features", kkFlexible({1, kkWidth, -1})}, {"har", kkFlexible({1, 22, -1}, MultiArrayDataType::float32)}});
    }

    // Nine significant digits are enough to bring a float32 back unchanged from text.
    const auto numbers = [](const std::vector<float>& values) { return fmt::format("[{:.9g}]", fmt::join(values, ", ")); };
    // Parameters for the harmonic source that the pipeline computes itself, with fixed seeds so
    // that runs repeat. kokoroOracle does not recompute that source: it takes har as the generator
    // received it.
    testsupport::writeFile(folder / "native-source.json",
                           fmt::format(R"({{"linear_weights": {}, "linear_bias": 0.05, "real_basis": {}, "imag_basis": {}}})",
                                       numbers(miltest::randomValues(9, 71, -0.6f, 0.6f)), numbers(miltest::randomValues(220, 72, -0.3f, 0.3f)),
                                       numbers(miltest::randomValues(220, 73, -0.3f, 0.3f))));
}

// Recomputes each stage from the inputs recorded for that stage, not from its own earlier results,
// so an error is pinned to the stage that made it. one() insists that a stage ran exactly once;
// the optional stages are guarded by runs(), which is 0 where nothing was recorded. The margins
// measure the distance to the nearest rounding edge: a duration of 2.4 gives 0.1. featureMargin
// starts from 1.0 so that it has a value even when no decoder ran. Keys follow stage, run number
// and direction, as in albert_0_in_input_ids.
constexpr const char* kokoroOracle = R"(
w = inputs
def lin(x, name):
    return x @ w[name].T + w[name + 'Bias']
def one(stage, name):
    assert int(inputs[stage + '_runs'][0]) == 1, stage
    return inputs['%s_0_in_%s' % (stage, name)]
def out(stage, name, value):
    outputs['%s_0_out_%s' % (stage, name)] = value

for key in ('albert', 'albert32'):
    for run in range(int(inputs.get(key + '_runs', np.zeros(1))[0])):
        p = '%s_%d_in_' % (key, run)
        bert = np.tanh(w['embed'][inputs[p + 'input_ids'][0].astype(int)]) * inputs[p + 'attention_mask'][0][:, None]
        outputs['%s_%d_out_bert_dur' % (key, run)] = bert[None]
h = np.tanh(one('postAlbert', 'bert_dur')[0] + lin(one('postAlbert', 'style_s')[0], 'postStyle'))
duration = (1 + 3 / (1 + np.exp(-lin(h, 'duration'))))[:, 0] / one('postAlbert', 'speed')[0]
out('postAlbert', 'duration', duration[None])
outputs['margin'] = np.array([np.abs(duration - np.floor(duration) - 0.5).min()])
out('postAlbert', 'd', lin(h, 'd')[None])
out('postAlbert', 't_en', lin(h, 'text').T[None])
ends = np.cumsum(one('alignment', 'pred_dur')[0])
token = np.searchsorted(ends, np.arange(ends[-1]), side='right')
out('alignment', 'en', one('alignment', 'd')[0].T[:, token][None])
out('alignment', 'asr', one('alignment', 't_en')[0][:, token][None])
h = np.tanh(one('prosody', 'en')[0].T + lin(one('prosody', 'style_s')[0], 'prosodyStyle'))
out('prosody', 'F0', (50 * lin(h, 'f0') + 150).reshape(1, -1))
out('prosody', 'N', lin(h, 'n').reshape(1, -1))
def runs(stage):
    return int(inputs.get(stage + '_runs', np.zeros(1))[0])
if runs('noise'):
    f0 = one('noise', 'F0_curve')[0]
    out('noise', 'x_source_0', np.sin(0.05 * f0)[None, None])
    out('noise', 'x_source_1', np.tanh(0.01 * f0 + one('noise', 'style_timbre')[0].mean())[None, None])
if runs('vocoder'):
    pairs = lambda name: one('vocoder', name).reshape(-1, 2)
    j = np.concatenate([one('vocoder', 'asr')[0].T, 0.01 * pairs('F0_curve'), pairs('N_pred'), pairs('x_source_0'), pairs('x_source_1')], 1)
    out('vocoder', 'x_pre', np.tanh(lin(j, 'front') + lin(one('vocoder', 'style_timbre')[0], 'timbre')).T[None])
if runs('tail'):
    out('tail', 'audio', 0.5 * np.tanh(lin(one('tail', 'x_pre')[0].T, 'wave')).reshape(1, -1))
margins = [1.0]
for key in ('decoder120', 'decoder200'):
    for run in range(runs(key)):
        p = '%s_%d_in_' % (key, run)
        a = np.repeat(lin(inputs[p + 'asr'][0].T, 'decAsr'), 2, 0)
        pitch = lin(np.stack([0.01 * inputs[p + 'F0_curve'][0], inputs[p + 'N_pred'][0]], 1), 'decPitch')
        t = 16 * np.tanh(a + pitch + lin(inputs[p + 'style_timbre'][0], 'decStyle')) * np.repeat(inputs[p + 'mask'][0, 0], 2)[:, None]
        margins.append(np.abs(t - np.floor(t) - 0.5).min())
        outputs['%s_%d_out_features' % (key, run)] = (np.round(t) / 16).T[None]
outputs['featureMargin'] = np.array([min(margins)])
if runs('generator'):
    har = one('generator', 'har')[0]
    frames = (har.shape[1] - 1) // 120
    if 'generator_0_in_ref_s' in inputs:
        x = one('generator', 'x_pre')[0] * one('generator', 'mask')[0]
        h = har * one('generator', 'weights_x60')[0] * 1024 * one('generator', 'mask_x60')[0]
        s = lin(one('generator', 'ref_s')[0], 'genStyle') + 0.05 * (one('generator', 'mask_x10') * one('generator', 'weights_x10')).sum()
        wave = lin(x.T, 'genWave').reshape(-1) + lin(h[:, :-1].T, 'genHar').reshape(-1) + s
        out('generator', 'waveform', 0.5 * np.tanh(wave)[None])
    else:
        f = one('generator', 'features')[0].reshape(16, frames, 2).mean(2)
        h = lin(har[:, :-1].reshape(22, frames, 120).mean(2).T, 'genHarFrames').T
        out('generator', 'x_pre', np.tanh(f + h + lin(one('generator', 'style_timbre')[0], 'genTimbre')[:, None])[None])
)";

// Gives each test the seven stages as bundles in a temporary folder, the weights behind them and a
// token sequence. The tests share one pattern: speak with the bundles, speak again through
// recorders, let expected() compare the recording with numpy, then speak once more over replayed
// numpy outputs.
class KokoroAneBundleConformance : public ::testing::Test {
protected:
    void SetUp() override {
        // The backend has to be registered before a test loads the bundles, which are ML Programs.
        platform::registerMilProgramBackend();
        writeKokoroStages(folder / "program", weights);
        // Fourteen distinct ids between 1 and 47: 1, 18, 35, 5 and so on, as 17 and 47 share no
        // factor. With the 0 at either end that makes 16 tokens, few enough for the 32-token
        // bucket.
        for (int i = 0; i < 14; ++i) ids.push_back(1 + (i * 17) % (kkSymbols - 1));
        ids.push_back(0);
    }
    std::vector<miltest::Stage> stages() const {
        std::vector<miltest::Stage> all;
        // The raw stage name is the key under which calls are recorded, so it must be the name
        // kokoroOracle uses.
        for (const auto stage : allKokoroAneStages) all.push_back({std::string(rawValue(stage)), bundleName(stage)});
        return all;
    }
    // The oracle's outputs, checked against those recorded.
    std::map<std::string, miltest::Array> expected(const miltest::StageCheck& check) const {
        // Needs a finished recording: the script gets the recorded inputs along with all weights
        // drawn so far.
        auto oracle = miltest::runPython(kokoroOracle, check.recordedInputs(weights.arrays));
        // With durations at least 1e-3 from a rounding edge and outputs allowed to differ by 1e-4,
        // the program's and numpy's durations round to the same frame counts. Otherwise the
        // replayed chain could come out at another length.
        EXPECT_GT(oracle.at("margin").values[0], 1e-3f) << "a duration lies near a rounding edge: choose other seeds";
        check.expectOutputsNear(oracle, 1e-4);
        // Handed back so that the caller can replay these outputs in place of the stages.
        return oracle;
    }

    testsupport::TemporaryFolder folder;
    // Collects the weights of every bundle written in the test, so bundles must be written before
    // expected() runs.
    miltest::NamedWeights weights;
    std::vector<std::int32_t> ids{0};
};

TEST_F(KokoroAneBundleConformance, TheChainSpeaksAsOverNumpysOutputs) {
    miltest::StageCheck check("conformance-kokoro", folder / "program", stages());
    const auto styleS = miltest::randomValues(128, 61), styleTimbre = miltest::randomValues(128, 62);
    const auto speak = [&](const fs::path& models) {
        // Loads the seven models from whichever folder it is given, so the same call serves the
        // real bundles, the recorders and the replays. The map holds the models for the length of
        // the synthesis and the callback looks them up by stage.
        std::map<KokoroAneStage, platform::Model> loaded;
        for (const auto stage : allKokoroAneStages) loaded.emplace(stage, platform::Model::load(models / bundleName(stage)));
        const auto result = KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, 1.25f, {}, [&](KokoroAneStage stage) {
            return std::optional<platform::Model>(loaded.at(stage));
        });
        return result.samples;
    };
    const auto spoken = speak(folder / "program");
    // Recorders must not alter the result, hence exact equality rather than a tolerance. This run
    // also has to come first, because expected() reads what it recorded.
    EXPECT_EQ(speak(check.record(folder / "recorded")), spoken);
    const auto oracle = expected(check);
    // Here the stages answer with numpy's outputs, so the small differences of each stage reach
    // the samples and a tolerance is needed.
    miltest::expectSamplesNear(spoken, speak(check.replay(folder / "replayed", oracle)), 1e-4);
}

// Today's cached bundles carry their flexible shapes, so the loader's cache migration keeps them.
void kkMarkFlexible(const fs::path& bundle, bool written) {
    const std::string shapes = "[FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, "
                               "list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {{\"input_ids\", [1, 8]}}), (\"RangeDims\", "
                               "{{\"input_ids\", [[1, 1], [1, 512]]}})))]";
    // A recorder or replay gets a model.mil that holds the shapes text and nothing else, which
    // overwrites any file of that name.
    if (!written) {  // a recorder or replay in the bundle's place
        testsupport::writeFile(bundle / "model.mil", shapes);
        return;
    }
    std::string program = testsupport::readFile(bundle / "model.mil");
    // The search starts at func main, so the brace found opens that function and not something
    // earlier in the text. The attribute is inserted just before it, after the function's inputs.
    // If either part is missing, find returns npos and the assertion leaves the file as it was.
    const auto body = program.find(" {\n", program.find("func main"));
    ASSERT_NE(body, std::string::npos);
    program.insert(body, " " + shapes);
    testsupport::writeFile(bundle / "model.mil", program);
}

// The manager's effects with the phonemizer's environment and the English grammar left unset,
// so that it speaks the phonemes it is given.
KokoroAneManager::Effects kkManagerEffects() {
    // Starts from the live effects and replaces two of them; the others keep working as in the
    // application.
    auto effects = KokoroAneManager::Effects::live();
    effects.g2p.environment = [](const std::string&) { return std::optional<std::string>(); };
    effects.englishGrammar = [](std::string_view) { return std::optional<std::string>(); };
    return effects;
}

TEST_F(KokoroAneBundleConformance, TheManagerSpeaksACachedLanguagePackAsOverNumpysOutputs) {
    // The English pack as the downloader leaves it below the models folder.
    const fs::path root = folder / "models";
    const fs::path pack = KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant::english, root);
    // The pack's path relative to the models folder, needed again below to find the same bundles
    // under the recorded and replayed roots.
    const fs::path repo = pack.lexically_relative(root);
    fs::create_directories(pack);
    // The bundles are moved, not copied, so folder / "program" is empty from here on. That is fine
    // because SetUp writes new ones for each test.
    for (const auto& entry : fs::directory_iterator(folder / "program")) fs::rename(entry.path(), pack / entry.path().filename());
    for (const auto stage : allKokoroAneStages) kkMarkFlexible(pack / bundleName(stage), true);
    // Phonemes a to z are the ids 1 to 26; the voice's rows are random.
    std::string vocab = "{";
    for (char c = 'a'; c <= 'z'; ++c) vocab += fmt::format("{}\"{}\": {}", c == 'a' ? "" : ", ", c, c - 'a' + 1);
    testsupport::writeFile(pack / "vocab.json", vocab + "}");
    // 510 rows of 256 floats, written as raw bytes: the same size as the voice packs of the other
    // Kokoro fixtures.
    const auto rows = miltest::randomValues(510 * 256, 65);
    testsupport::writeFile(pack / (std::string(defaultVoice(KokoroAneVariant::english)) + ".bin"),
                           std::string(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(float)));

    const auto effects = kkManagerEffects();
    const std::string phonemes = "helowrldabetkmz";
    const auto speak = [&](const fs::path& models) {
        // A new manager for each folder, so no model or vocabulary loaded for one run is carried
        // into the next.
        KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, models, KokoroAneComputeUnits::cpuOnly(), nullptr,
                                 KokoroAneVersion::legacy, effects);
        const auto result = manager.synthesizeFromPhonemesDetailed(phonemes, std::nullopt, 1.25f);
        EXPECT_EQ(result.phonemes, phonemes);
        return result.samples;
    };
    const auto spoken = speak(root);

    std::vector<miltest::Stage> stages;
    for (const auto stage : allKokoroAneStages) stages.push_back({std::string(rawValue(stage)), repo / bundleName(stage)});
    miltest::StageCheck check("conformance-kokoro-manager", root, stages);
    // The folders made by record and replay need the flexible shapes as well, or the migration
    // would not leave their bundles in place. The marking must come before the manager loads them,
    // which is why it wraps the argument of speak.
    const auto marked = [&](const fs::path& models) {
        for (const auto stage : allKokoroAneStages) kkMarkFlexible(models / repo / bundleName(stage), false);
        return models;
    };
    EXPECT_EQ(speak(marked(check.record(folder / "recorded"))), spoken);
    EXPECT_EQ(check.predictions("albert"), 1u);
    // The chain was given the pack's vocabulary: the start, the phonemes' ids, the end.
    const auto given = check.recordedInputs();
    // A local list that hides the fixture's ids. The phonemes h, e, l, o become 8, 5, 12, 15, and
    // with the zeros around the fifteen phonemes there are 17 values. They are floats because
    // recorded arrays are compared as floats.
    std::vector<float> ids{0};
    for (const char c : phonemes) ids.push_back(float(c - 'a' + 1));
    ids.push_back(0);
    EXPECT_EQ(given.at("albert_0_in_input_ids").values, ids);
    const auto oracle = expected(check);
    miltest::expectSamplesNear(spoken, speak(marked(check.replay(folder / "replayed", oracle))), 1e-4);
}

TEST_F(KokoroAneBundleConformance, TheVersion3PipelineSpeaksAsOverNumpysOutputs) {
    // The 32-token ALBERT bucket beside the stages; the tail on the CPU, so the stages voice it.
    writeKkAlbert(folder / "program" / "KokoroAlbert_32.mlmodelc", weights, "32");
    auto all = stages();
    // The key albert32 is one kokoroOracle loops over beside albert, so the bucket's output is
    // compared as well.
    all.push_back({"albert32", "KokoroAlbert_32.mlmodelc"});
    miltest::StageCheck check("conformance-kokoro-v3", folder / "program", all);
    const auto units = KokoroAneComputeUnits::cpuOnly();
    const auto style = miltest::randomValues(256, 63);
    const auto speak = [&](const fs::path& models) {
        // One folder serves as all three locations the pipeline asks for.
        KokoroAneV3Pipeline pipeline(models, models, models, units);
        EXPECT_EQ(pipeline.albertBuckets(), std::vector<int>{32});
        // Unlike the legacy chain, the pipeline takes the style as one row of 256 values. At speed
        // 0.8 the tokens last between 1.25 and 5 frames.
        return pipeline.run(ids, style, 0.8f, {}).samples;
    };
    const auto spoken = speak(folder / "program");
    EXPECT_EQ(speak(check.record(folder / "recorded")), spoken);
    // The 16 tokens fit the bucket, so the flexible ALBERT stays idle.
    EXPECT_EQ(check.predictions("albert"), 0u);
    EXPECT_EQ(check.predictions("albert32"), 1u);
    const auto oracle = expected(check);
    miltest::expectSamplesNear(spoken, speak(check.replay(folder / "replayed", oracle)), 1e-4);
}

// The tail on CPU and GPU: the harmonic source, the 120-frame decoder bucket and the source
// generator in place of the noise, vocoder and (for a generator giving samples) tail stages.
TEST_F(KokoroAneBundleConformance, TheVersion3FastDecoderSpeaksAsOverNumpysOutputs) {
    // The bucket goes into the common folder before the loop copies it, so both generator forms
    // get it.
    writeKkAlbert(folder / "program" / "KokoroAlbert_32.mlmodelc", weights, "32");
    const auto style = miltest::randomValues(256, 64);
    for (const auto form : {KkGenerator::features, KkGenerator::wholeStyle}) {
        SCOPED_TRACE(form == KkGenerator::features ? "features" : "whole style");
        // A separate copy for each form, because both write their generator under the same bundle
        // name.
        const auto program = folder / (form == KkGenerator::features ? "fast-features" : "fast-whole-style");
        fs::copy(folder / "program", program, fs::copy_options::recursive);
        writeKkFastDecoder(program, weights, form);
        auto all = stages();
        // The keys are those kokoroOracle asks for through runs(); a key it does not know would
        // leave that bundle's outputs without a comparison.
        for (const auto& [key, bundle] : {std::pair{"albert32", "KokoroAlbert_32.mlmodelc"}, std::pair{"decoder120", "KokoroDecoderPre_120.mlmodelc"},
                                          std::pair{"decoder200", "KokoroDecoderPre_200.mlmodelc"}, std::pair{"generator", "KokoroSourceGenerator.mlmodelc"}}) {
            all.push_back({key, bundle});
        }
        miltest::StageCheck check(std::string("conformance-kokoro-fast-") + (form == KkGenerator::features ? "features" : "style"), program, all);
        const auto speak = [&](const fs::path& models) {
            KokoroAneV3Pipeline pipeline(models, models, models, KokoroAneComputeUnits::cpuAndGpu());
            // These checks show that the extra bundles and native-source.json were picked up;
            // without them the pipeline could speak through the ordinary stages and the comparison
            // would prove nothing about the decoder.
            EXPECT_EQ(pipeline.decoderBuckets(), (std::vector<int>{120, 200}));
            EXPECT_TRUE(pipeline.hasNativeSource());
            const auto result = pipeline.run(ids, style, 0.8f, {});
            EXPECT_TRUE(result.usedFastVocoder);
            EXPECT_TRUE(result.timings.contains("NativeSource"));
            return result.samples;
        };
        const auto spoken = speak(program);
        EXPECT_EQ(speak(check.record(folder / "recorded")), spoken);
        // Sixteen tokens of less than 5 frames come to about 80 frames at most, which fits the
        // 120-frame bucket, so the 200-frame one has no work. Noise and vocoder are replaced by
        // the fast decoder.
        for (const char* legacy : {"noise", "vocoder", "decoder200"}) EXPECT_EQ(check.predictions(legacy), 0u) << legacy;
        EXPECT_EQ(check.predictions("decoder120"), 1u);
        EXPECT_EQ(check.predictions("generator"), 1u);
        // The features form ends in x_pre and still needs the tail; the whole-style form gives the
        // waveform itself.
        EXPECT_EQ(check.predictions("tail"), form == KkGenerator::features ? 1u : 0u);
        const auto oracle = expected(check);
        // The margin is measured on the scale of the rounding, in sixteenths. A value too near an
        // edge could round one way in the program and the other way in numpy, a difference of
        // 0.0625 that the tolerance of 1e-4 would reject.
        EXPECT_GT(oracle.at("featureMargin").values[0], 1e-3f) << "a feature lies near a rounding edge: choose other seeds";
        miltest::expectSamplesNear(spoken, speak(check.replay(folder / "replayed", oracle)), 1e-4);
    }
}

// Version 3 as the store loads it: the pinned manifest, the vocabulary, the default voice and
// the two stages the repository keeps compiled (prosody and tail) fetched into the asset
// folder, whose other base stages and 32-token ALBERT bucket were compiled on an earlier run
// (so their packages are not fetched); the scripted 64-token bucket stays unused. The manager
// speaks phonemes through that store with the tail on the CPU.
TEST_F(KokoroAneBundleConformance, TheManagerSpeaksVersion3FromTheStoresAssetFolderAsOverNumpysOutputs) {
    writeKkAlbert(folder / "program" / "KokoroAlbert_32.mlmodelc", weights, "32");
    // The stages the repository serves compiled. Their real bundles take the place of the scripted
    // ones, so what the store downloads can be run and compared with numpy.
    const std::map<KokoroAneStage, fs::path> served{{KokoroAneStage::prosody, folder / "program" / bundleName(KokoroAneStage::prosody)},
                                                   {KokoroAneStage::tail, folder / "program" / bundleName(KokoroAneStage::tail)}};
    testing_kokoro::StageScript script;
    // Must outlive the store's use of set.remote(), whose functions point back into the set. Its
    // digests also hold only while it exists.
    testing_kokoro::V3AssetSet set("conformance-kokoro-v3-assets-", script, folder / "scratch", KokoroAneVariant::english, served);
    const fs::path root = folder / "models";
    const fs::path assets = KokoroAneV3Assets::cacheDirectory(KokoroAneVariant::english, root);
    const fs::path relative = assets.lexically_relative(root);
    std::vector<miltest::Stage> all;
    for (const auto stage : allKokoroAneStages) {
        // Paths are relative to the models folder, so that the recorded and replayed roots have
        // the same layout. The two served stages are listed here too, although they are not on
        // disk yet.
        all.push_back({std::string(rawValue(stage)), relative / "base" / bundleName(stage)});
        // Not copying these two is the point of the test: the store has to fetch them.
        if (served.contains(stage)) continue;
        fs::create_directories(assets / "base");
        fs::copy(folder / "program" / bundleName(stage), assets / "base" / bundleName(stage), fs::copy_options::recursive);
    }
    all.push_back({"albert32", relative / "fast" / "KokoroAlbert_32.mlmodelc"});
    fs::create_directories(assets / "fast");
    fs::copy(folder / "program" / "KokoroAlbert_32.mlmodelc", assets / "fast" / "KokoroAlbert_32.mlmodelc", fs::copy_options::recursive);

    const auto managerEffects = kkManagerEffects();
    auto storeEffects = KokoroAneModelStore::Effects::live();
    // Fixed to true so that the test does not depend on the system it runs on.
    storeEffects.supportsV3 = [] { return true; };
    storeEffects.v3Remote = set.remote();
    const std::string phonemes = "helowrldabetkmz";
    const auto speak = [&](const fs::path& models) {
        // Each run gets a new store, so it starts from what lies in the folder and not from models
        // already loaded.
        const auto v3 = std::make_shared<KokoroAneModelStore>(models, KokoroAneComputeUnits::aneTailCpu(), KokoroAneVariant::english,
                                                              KokoroAneVersion::v3, storeEffects);
        KokoroAneManager english(KokoroAneVariant::english, std::nullopt, models, KokoroAneComputeUnits::aneTailCpu(), v3,
                                 KokoroAneVersion::v3, managerEffects);
        const auto result = english.synthesizeFromPhonemesDetailed(phonemes, std::nullopt, 0.8f);
        // With the tail on the CPU the pipeline goes through noise, vocoder and tail instead of
        // the fast decoder.
        EXPECT_FALSE(result.usedFastVocoder);
        return result;
    };
    const auto spoken = speak(root);
    for (const auto& [stage, bundle] : served) {
        EXPECT_EQ(testsupport::readFile(assets / "base" / bundleName(stage) / "model.mil"), testsupport::readFile(bundle / "model.mil"))
            << "the store did not fetch " << bundleName(stage);
    }
    // The test vocabulary's a to z are the ids 1 to 26.
    std::vector<std::int32_t> ids{0};
    // The asset set numbers its symbols from 1 with a to z first, so h is 8 and z is 26.
    for (const char c : phonemes) ids.push_back(c - 'a' + 1);
    ids.push_back(0);
    EXPECT_EQ(spoken.inputIds, ids);

    // Recorders and replays stand where the bundles stood, marked as compiled bundles so that
    // the store keeps them; into the two it fetched it puts the repository's files back, beside
    // the recorder's own manifest, which loads first.
    const auto compiled = [&](const fs::path& models) {
        for (const auto& stage : all) testsupport::writeFile(models / stage.bundle / "coremldata.bin", "compiled");
        return models;
    };
    // Set up after the first run, when the fetched prosody and tail bundles have joined the others
    // and all eight entries exist under root.
    miltest::StageCheck check("conformance-kokoro-v3-store", root, all);
    EXPECT_EQ(speak(compiled(check.record(folder / "recorded"))).samples, spoken.samples);
    // The 17 tokens fit the 32-token bucket, so neither the flexible ALBERT nor the scripted
    // bucket of 64, whose constant output would not match numpy, is needed.
    EXPECT_EQ(check.predictions("albert"), 0u);
    EXPECT_EQ(check.predictions("albert32"), 1u);
    EXPECT_EQ(check.predictions("tail"), 1u);
    const auto oracle = expected(check);
    miltest::expectSamplesNear(spoken.samples, speak(compiled(check.replay(folder / "replayed", oracle))).samples, 1e-4);
}

}  // namespace
}  // namespace sonavel
