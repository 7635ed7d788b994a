// Redudov nano on ML Program bundles: the encoder ("tokens" [1, 512], "x_mask" [1, 1, 512] to
// "m_p", "logs_p" [1, 128, 512] and "logw" [1, 1, 512]: an embedding, a conv of three taps,
// tanh, 1x1 heads, log durations of one to three frames) and a synthesizer per frame bucket
// ("z_p" [1, 128, T], "y_mask" [1, 1, T] to "audio" [1, 256 T]: a conv of three taps, tanh,
// 256 samples a frame), random weights, loaded by RedudovManager and spoken from phonemes in
// two chunks. numpy recomputes each model's outputs from what it was given (the sampled
// latents included); the same manager over models answering numpy's outputs speaks the same
// samples.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../shared/spelling-g2p.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/redudov/redudov-manager.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// rdvHidden and rdvLatent also stand as 32 and 128 in the program's type strings, so a change here
// has to be made there too. rdvSynth reaches the strings only through fmt::format.
constexpr int rdvHidden = 32, rdvLatent = 128, rdvSynth = 48;

// The 1x1 head of h [1, 32, 512] as [1, channels, 512]: linear over the transposed states.
void rdvHead(miltest::FamilyBundle& bundle, const std::string& name, int channels, const miltest::Array& weight, const miltest::Array& bias) {
    // linear works on the last axis, so it reads the states as [1, 512, 32] and its result is
    // turned back to channels first. The program must already define ht, and each name must be new
    // to it, because both name and name_t become values there.
    bundle.program.op(fmt::format("tensor<fp32, [1, 512, {}]> {}_t = linear(x = ht, weight = {}, bias = {})", channels, name, bundle.weight(weight),
                                  bundle.weight(bias)))
        .op(fmt::format("tensor<fp32, [1, {}, 512]> {} = transpose(x = {}_t, perm = tensor<int32, [3]>([0, 2, 1]))", channels, name, name));
}

// Draws each array once through w, under a name the numpy oracle looks up, and writes the same
// values into the bundles. A renamed array or a changed formula here needs the same change in
// redudovOracle.
void writeRedudovBundles(const fs::path& folder, miltest::NamedWeights& w) {
    const auto symbols = std::int64_t(RedudovSymbols::symbols().size());
    miltest::FamilyBundle encoder;
    // The embedding is masked before the convolution, so a padding token adds nothing to its
    // spoken neighbour. One zero on each side keeps the length: 512 + 2 - 3 + 1 = 512.
    encoder.program.input("tensor<int32, [1, 512]>", "tokens")
        .input("tensor<fp32, [1, 1, 512]>", "x_mask")
        .op("tensor<fp32, [1, 512, 32]> e = gather(x = " + encoder.weight(w.add("embed", {symbols, rdvHidden}, 1.0f)) +
            ", indices = tokens, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 32, 512]> et = transpose(x = e, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 32, 512]> em = mul(x = et, y = x_mask)")
        .op("tensor<fp32, [1, 32, 512]> c = conv(x = em, weight = " + encoder.weight(w.add("conv", {rdvHidden, rdvHidden, 3}, 0.3f)) +
            ", strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), pad = tensor<int32, [2]>([1, 1]), "
            "dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .op("tensor<fp32, [1, 32, 512]> h = tanh(x = c)")
        .op("tensor<fp32, [1, 512, 32]> ht = transpose(x = h, perm = tensor<int32, [3]>([0, 2, 1]))");
    // The oracle's head() finds a bias by adding "Bias" to the name of its weight, so each pair
    // has to keep that naming.
    rdvHead(encoder, "m0", rdvLatent, w.add("mean", {rdvLatent, rdvHidden}, 0.5f), w.add("meanBias", {rdvLatent}, 0.1f));
    rdvHead(encoder, "s0", rdvLatent, w.add("deviation", {rdvLatent, rdvHidden}, 0.3f), w.add("deviationBias", {rdvLatent}, 0.1f));
    rdvHead(encoder, "w0", 1, w.add("logw", {1, rdvHidden}, 1.0f), w.add("logwBias", {1}, 0.1f));
    // m_p and logs_p are zero at padded positions; logw is not masked, and the oracle's duration
    // checks read just its first mask.sum() values. As tanh lies between -1 and 1, logw lies
    // between 0 and 1.1 and its exponential between 1 and about 3.004.
    encoder.program.op("tensor<fp32, [1, 128, 512]> m_p = mul(x = m0, y = x_mask)")
        .op("tensor<fp32, [1, 128, 512]> s1 = sub(x = s0, y = fp32(1.5))")
        .op("tensor<fp32, [1, 128, 512]> logs_p = mul(x = s1, y = x_mask)")
        .op("tensor<fp32, [1, 1, 512]> w1 = tanh(x = w0)")
        .op("tensor<fp32, [1, 1, 512]> w2 = mul(x = w1, y = fp32(0.55))")
        .op("tensor<fp32, [1, 1, 512]> logw = add(x = w2, y = fp32(0.55))")
        .output("m_p")
        .output("logs_p")
        .output("logw");
    encoder.write(folder / ModelNames::Redudov::encoderFile);

    // Drawn outside the loop, since the buckets differ only in length and the oracle uses one set
    // of synthesizer weights for each t.
    const auto& synth = w.add("synth", {rdvSynth, rdvLatent, 3}, 0.1f);
    const auto& synthBias = w.add("synthBias", {rdvSynth}, 0.1f);
    const auto& frame = w.add("frame", {256, rdvSynth}, 0.4f);
    for (const int t : RedudovConstants::frameBuckets) {
        miltest::FamilyBundle bucket;
        // The mask zeroes the frames after the speech before the convolution can mix them into the
        // last spoken one. The final reshape keeps the samples of a frame together: frame 2 fills
        // samples 512 to 767.
        bucket.program.input(fmt::format("tensor<fp32, [1, 128, {}]>", t), "z_p")
            .input(fmt::format("tensor<fp32, [1, 1, {}]>", t), "y_mask")
            .op(fmt::format("tensor<fp32, [1, 128, {}]> z = mul(x = z_p, y = y_mask)", t))
            .op(fmt::format("tensor<fp32, [1, {}, {}]> c = conv(x = z, weight = {}, bias = {}, strides = tensor<int32, [1]>([1]), "
                            "pad_type = string(\"custom\"), pad = tensor<int32, [2]>([1, 1]), dilations = tensor<int32, [1]>([1]), groups = int32(1))",
                            rdvSynth, t, bucket.weight(synth), bucket.weight(synthBias)))
            .op(fmt::format("tensor<fp32, [1, {}, {}]> h = tanh(x = c)", rdvSynth, t))
            .op(fmt::format("tensor<fp32, [1, {}, {}]> ht = transpose(x = h, perm = tensor<int32, [3]>([0, 2, 1]))", t, rdvSynth))
            .op(fmt::format("tensor<fp32, [1, {}, 256]> f0 = linear(x = ht, weight = {})", t, bucket.weight(frame)))
            .op(fmt::format("tensor<fp32, [1, {}, 256]> f1 = tanh(x = f0)", t))
            .op(fmt::format("tensor<fp32, [1, {}, 256]> f2 = mul(x = f1, y = fp32(0.8))", t))
            .op(fmt::format("tensor<fp32, [1, {}]> audio = reshape(x = f2, shape = tensor<int32, [2]>([1, {}]))", 256 * t, 256 * t))
            .output("audio");
        bucket.write(folder / ModelNames::Redudov::synthesizerFile(t));
    }
}

// Padding by one and summing the shifted slices e[k:k + 512] is the convolution of three taps: for
// position j they read j - 1, j and j + 1. The lengths in the last loop are written out, so they
// have to follow RedudovConstants::frameBuckets. margin is the smallest distance of a spoken
// exponential from a whole number, and spread the smallest range of frame counts within one run.
constexpr const char* redudovOracle = R"(
w = inputs
def head(h, name):
    return (h @ w[name].T + w[name + 'Bias']).T
margins, spreads = [], []
for run in range(int(inputs['encoder_runs'][0])):
    ids, mask = inputs['encoder_%d_in_tokens' % run][0].astype(int), inputs['encoder_%d_in_x_mask' % run][0, 0]
    e = np.pad((w['embed'][ids] * mask[:, None]), ((1, 1), (0, 0)))
    h = np.tanh(sum(e[k:k + 512] @ w['conv'][:, :, k].T for k in range(3)))
    outputs['encoder_%d_out_m_p' % run] = (head(h, 'mean') * mask)[None]
    outputs['encoder_%d_out_logs_p' % run] = ((head(h, 'deviation') - 1.5) * mask)[None]
    logw = 0.55 * np.tanh(head(h, 'logw')) + 0.55
    outputs['encoder_%d_out_logw' % run] = logw[None]
    spoken = np.exp(logw[0, :int(mask.sum())])
    margins.append(np.abs(spoken - np.rint(spoken)).min())
    spreads.append(np.ptp(np.ceil(spoken)))
# No duration may sit near a whole number of frames, where its ceiling turns.
outputs['margin'] = np.array([min(margins)])
outputs['spread'] = np.array([min(spreads)])
for t in (256, 384, 512, 640, 768, 896, 1024, 2048):
    for run in range(int(inputs['f%d_runs' % t][0])):
        z, mask = inputs['f%d_%d_in_z_p' % (t, run)][0], inputs['f%d_%d_in_y_mask' % (t, run)][0]
        z = np.pad(z * mask, ((0, 0), (1, 1)))
        h = np.tanh(sum(w['synth'][:, :, k] @ z[:, k:k + t] for k in range(3)) + w['synthBias'][:, None])
        outputs['f%d_%d_out_audio' % (t, run)] = 0.8 * np.tanh(h.T @ w['frame'].T).reshape(1, -1)
)";

// Speaks the same phonemes with the same seed three times: over the bundles, over the bundles
// while recording, and over models answering numpy's outputs. The recorded inputs feed the oracle,
// so each model is compared on exactly what the manager gave it.
TEST(RedudovBundleConformance, SpeechEqualsTheManagerOverNumpysOutputs) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const fs::path modelFolder = folderName(repo(RedudovVariant::nano));
    miltest::NamedWeights weights;
    weights.seed = 300;  // draws whose durations keep clear of whole frames
    writeRedudovBundles(folder / "program" / modelFolder, weights);
    testing::writeSpellingG2P(folder / "program" / "kokoro", "redudov-conformance-");
    testsupport::writeFile(folder / "program" / "kokoro" / "us_lexicon_cache.json", R"({"lower": {"hello": ["h", "ə", "l", "O"]}, "caseSensitive": {"A": ["A"]}})");

    auto effects = RedudovManager::Effects::live();
    effects.g2p.environment = [](const std::string&) { return std::optional<std::string>(); };
    effects.englishGrammar = [](std::string_view) { return std::optional<std::string>(); };
    // Two chunks, each of its own seed, the second after the pause of a full stop.
    std::string ipa;
    // One round is 28 scalars, so nine make 252, just over the 240 at which a chunk has to end.
    for (int i = 0; i < 9; ++i) ipa += "h\u0259lo\u028A w\u025C\u0279ld, \u00F0\u026As \u026Az \u0250 t\u025Bst. ";
    // A new manager for each call, alike in all but the models' folder, so a difference in the
    // samples has to come from the models.
    const auto speak = [&](const fs::path& models) {
        RedudovManager manager(RedudovVariant::nano, models, platform::ComputeUnits::cpuOnly, RedudovConstants::defaultNoiseScale,
                               RedudovConstants::defaultSpeed, effects);
        manager.initialize();
        return manager.synthesizeIPA(ipa, 21);
    };
    const auto spoken = speak(folder / "program");

    // The stage names become the prefixes of the arrays the oracle reads, such as
    // encoder_0_in_tokens and f256_0_in_z_p.
    std::vector<miltest::Stage> stages{{"encoder", modelFolder / ModelNames::Redudov::encoderFile}};
    for (const int t : RedudovConstants::frameBuckets) stages.push_back({fmt::format("f{}", t), modelFolder / ModelNames::Redudov::synthesizerFile(t)});
    miltest::StageCheck check("conformance-redudov", folder / "program", stages);
    // Recording may not alter the speech, hence exact equality. This run also has to come first,
    // because the counts and inputs read below are what it recorded.
    EXPECT_EQ(speak(check.record(folder / "recorded")), spoken);
    ASSERT_EQ(check.predictions("encoder"), 2u);
    const auto expected = miltest::runPython(redudovOracle, check.recordedInputs(weights.arrays));
    // An error of 1e-4 in logw moves an exponential of about 3 by some 3e-4, so a margin over 1e-3
    // keeps the ceilings alike in both runs. Otherwise 1.9999 against 2.0001 could mean 2 frames
    // against 3, and all later samples would shift.
    ASSERT_GT(expected.at("margin").values[0], 1e-3f) << "a duration lies near a whole frame: choose other seeds";
    ASSERT_GT(expected.at("spread").values[0], 0.0f) << "every token should not last alike";
    check.expectOutputsNear(expected, 1e-4);

    miltest::expectSamplesNear(spoken, speak(check.replay(folder / "replayed", expected)), 1e-4);
}

}  // namespace
}  // namespace sonavel
