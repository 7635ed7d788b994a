// Kokoro's seven-stage chains on ML Program bundles with the real bundle and feature names and
// the half-precision inputs the chains hand on: ALBERT (token embedding), the post-ALBERT
// heads (durations of one to four frames over the speed, "d", "t_en"), the alignment (each
// frame gathers the token whose running end it has not reached: cumsum, range_1d, a
// comparison count), prosody (F0 and N at twice the frame rate), the noise source, the vocoder
// front part and the tail (600 samples a frame); random weights, run by
// KokoroAneSynthesizer::synthesize and, with a fixed-length ALBERT bucket ahead, by the
// version 3 pipeline. numpy recomputes each stage's outputs from what it was given; the same
// chain over stages answering numpy's outputs gives the same samples.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/tts/kokoro-ane/pipeline/kokoro-ane-synthesizer.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-pipeline.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArrayDataType;

constexpr int kkSymbols = 48, kkBert = 768, kkWidth = 16;

// Sizes as given, -1 for one of any length.
platform::MultiArrayConstraint kkFlexible(std::vector<int> sizes, MultiArrayDataType type = MultiArrayDataType::float16) {
    std::vector<platform::SizeRange> ranges;
    for (const int size : sizes) ranges.push_back(size < 0 ? platform::SizeRange{} : platform::SizeRange{.lowerBound = std::size_t(size), .upperBound = std::size_t(size)});
    return platform::MultiArrayConstraint::ranged(ranges, type);
}

std::string kkLinear(miltest::FamilyBundle& bundle, miltest::NamedWeights& w, const std::string& name, int out, int in, float scale) {
    return "weight = " + bundle.weight(w.add(name, {out, in}, scale)) + ", bias = " + bundle.weight(w.add(name + "Bias", {out}, 0.1f));
}

// The style [1, 128] through a linear layer as "sv" [1, 1, width].
void kkStyle(miltest::FamilyBundle& bundle, miltest::NamedWeights& w, const std::string& name, const std::string& style, int width) {
    bundle.program.op(fmt::format("tensor<fp32, [1, {}]> sv0 = linear(x = {}, {})", width, style, kkLinear(bundle, w, name, width, 128, 0.2f)))
        .op(fmt::format("tensor<fp32, [1, 1, {}]> sv = expand_dims(x = sv0, axes = tensor<int32, [1]>([1]))", width));
}

// ALBERT over "input_ids" [1, length] ("?": any): the masked tanh of a token embedding.
void writeKkAlbert(const fs::path& bundlePath, miltest::NamedWeights& w, const std::string& length) {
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
    albert.write(bundlePath, length == "?" ? std::map<std::string, platform::MultiArrayConstraint>{{"input_ids", ids}, {"attention_mask", ids}}
                                           : std::map<std::string, platform::MultiArrayConstraint>{});
}

void writeKokoroStages(const fs::path& folder, miltest::NamedWeights& w) {
    const auto file = [&](KokoroAneStage stage) { return folder / bundleName(stage); };
    const auto ids = kkFlexible({1, -1}, MultiArrayDataType::int32);

    writeKkAlbert(file(KokoroAneStage::albert), w, "?");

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

    miltest::FamilyBundle vocoder;
    vocoder.program.input("tensor<fp16, [1, 16, ?]>", "asr")
        .input("tensor<fp16, [1, ?]>", "F0_curve")
        .input("tensor<fp16, [1, ?]>", "N_pred")
        .input("tensor<fp16, [1, 1, ?]>", "x_source_0")
        .input("tensor<fp16, [1, 1, ?]>", "x_source_1")
        .input("tensor<fp16, [1, 128]>", "style_timbre")
        .op("tensor<fp32, [1, 16, ?]> a0 = cast(x = asr, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, ?, 16]> a = transpose(x = a0, perm = tensor<int32, [3]>([0, 2, 1]))");
    for (const auto& [name, shape] : {std::pair{"F0_curve", "1, ?"}, std::pair{"N_pred", "1, ?"}, std::pair{"x_source_0", "1, 1, ?"}, std::pair{"x_source_1", "1, 1, ?"}}) {
        vocoder.program.op(fmt::format("tensor<fp32, [{1}]> {0}_32 = cast(x = {0}, dtype = string(\"fp32\"))", name, shape))
            .op(fmt::format("tensor<fp32, [1, ?, 2]> {0}_pairs = reshape(x = {0}_32, shape = tensor<int32, [3]>([1, -1, 2]))", name));
    }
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
f0 = one('noise', 'F0_curve')[0]
out('noise', 'x_source_0', np.sin(0.05 * f0)[None, None])
out('noise', 'x_source_1', np.tanh(0.01 * f0 + one('noise', 'style_timbre')[0].mean())[None, None])
pairs = lambda name: one('vocoder', name).reshape(-1, 2)
j = np.concatenate([one('vocoder', 'asr')[0].T, 0.01 * pairs('F0_curve'), pairs('N_pred'), pairs('x_source_0'), pairs('x_source_1')], 1)
out('vocoder', 'x_pre', np.tanh(lin(j, 'front') + lin(one('vocoder', 'style_timbre')[0], 'timbre')).T[None])
out('tail', 'audio', 0.5 * np.tanh(lin(one('tail', 'x_pre')[0].T, 'wave')).reshape(1, -1))
)";

class KokoroAneBundleConformance : public ::testing::Test {
protected:
    void SetUp() override {
        platform::registerMilProgramBackend();
        writeKokoroStages(folder / "program", weights);
        for (int i = 0; i < 14; ++i) ids.push_back(1 + (i * 17) % (kkSymbols - 1));
        ids.push_back(0);
    }
    std::vector<miltest::Stage> stages() const {
        std::vector<miltest::Stage> all;
        for (const auto stage : allKokoroAneStages) all.push_back({std::string(rawValue(stage)), bundleName(stage)});
        return all;
    }
    // The oracle's outputs, checked against those recorded.
    std::map<std::string, miltest::Array> expected(const miltest::StageCheck& check) const {
        auto oracle = miltest::runPython(kokoroOracle, check.recordedInputs(weights.arrays));
        EXPECT_GT(oracle.at("margin").values[0], 1e-3f) << "a duration lies near a rounding edge: choose other seeds";
        check.expectOutputsNear(oracle, 1e-4);
        return oracle;
    }

    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    std::vector<std::int32_t> ids{0};
};

TEST_F(KokoroAneBundleConformance, TheChainSpeaksAsOverNumpysOutputs) {
    miltest::StageCheck check("conformance-kokoro", folder / "program", stages());
    const auto styleS = miltest::randomValues(128, 61), styleTimbre = miltest::randomValues(128, 62);
    const auto speak = [&](const fs::path& models) {
        std::map<KokoroAneStage, platform::Model> loaded;
        for (const auto stage : allKokoroAneStages) loaded.emplace(stage, platform::Model::load(models / bundleName(stage)));
        const auto result = KokoroAneSynthesizer::synthesize(ids, styleS, styleTimbre, 1.25f, {}, [&](KokoroAneStage stage) {
            return std::optional<platform::Model>(loaded.at(stage));
        });
        return result.samples;
    };
    const auto spoken = speak(folder / "program");
    EXPECT_EQ(speak(check.record(folder / "recorded")), spoken);
    const auto oracle = expected(check);
    miltest::expectSamplesNear(spoken, speak(check.replay(folder / "replayed", oracle)), 1e-4);
}

TEST_F(KokoroAneBundleConformance, TheVersion3PipelineSpeaksAsOverNumpysOutputs) {
    // The 32-token ALBERT bucket beside the stages; the tail on the CPU, so the stages voice it.
    writeKkAlbert(folder / "program" / "KokoroAlbert_32.mlmodelc", weights, "32");
    auto all = stages();
    all.push_back({"albert32", "KokoroAlbert_32.mlmodelc"});
    miltest::StageCheck check("conformance-kokoro-v3", folder / "program", all);
    const auto units = KokoroAneComputeUnits::cpuOnly();
    const auto style = miltest::randomValues(256, 63);
    const auto speak = [&](const fs::path& models) {
        KokoroAneV3Pipeline pipeline(models, models, models, units);
        EXPECT_EQ(pipeline.albertBuckets(), std::vector<int>{32});
        return pipeline.run(ids, style, 0.8f, {}).samples;
    };
    const auto spoken = speak(folder / "program");
    EXPECT_EQ(speak(check.record(folder / "recorded")), spoken);
    EXPECT_EQ(check.predictions("albert"), 0u);
    EXPECT_EQ(check.predictions("albert32"), 1u);
    const auto oracle = expected(check);
    miltest::expectSamplesNear(spoken, speak(check.replay(folder / "replayed", oracle)), 1e-4);
}

}  // namespace
}  // namespace sonavel
