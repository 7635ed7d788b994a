// The FSMN voice-activity detector on ML Program bundles: a tiny filter-bank preprocessor
// and a scorer with a memory block (linear, relu, a depthwise conv over time added back,
// linear, softmax) with the pair's real names and enumerated lengths, written with random
// weights, loaded through FsmnVadModels and run by FsmnVadManager. numpy runs the same
// network on the same padded input; the expected segments are the project's own vote fed
// with numpy's silence probabilities.

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/vad/fsmn/fsmn-vad.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// Feature width, hidden units and taps of the memory filter. The program strings and the numpy
// script repeat these numbers as literals, so they have to change together.
constexpr int fsmnWidth = 400, fsmnHidden = 32, fsmnMemory = 11;

// The preprocessor takes 400-sample windows every 160 samples without padding, which gives (n -
// 400) / 160 + 1 frames, rounded down. Adding 1 before the logarithm maps digital silence to a
// feature of exactly 0, so rows of zero padding look like silence to the scorer.
void writeFsmnBundles(const std::filesystem::path& folder, miltest::NamedWeights& w) {
    miltest::FamilyBundle pre;
    pre.program.input("tensor<fp32, [1, ?]>", "waveform")
        .op("tensor<fp32, [1, 1, ?]> a = expand_dims(x = waveform, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [1, 400, ?]> f = conv(x = a, weight = " + pre.weight(w.add("filters", {fsmnWidth, 1, 400}, 0.002f)) +
            ", strides = tensor<int32, [1]>([160]), pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .op("tensor<fp32, [1, 400, ?]> f2 = square(x = f)")
        .op("tensor<fp32, [1, 400, ?]> f3 = add(x = f2, y = fp32(1))")
        .op("tensor<fp32, [1, 400, ?]> l = log(x = f3)")
        .op("tensor<fp32, [1, ?, 400]> features = transpose(x = l, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("features");
    pre.write(folder / std::string(ModelNames::FsmnVad::preprocessorFile), {{"waveform", miltest::rangedLast({1}, 500000)}});

    auto& out = w.add("out", {2, fsmnHidden}, 0.25f);
    for (int j = 0; j < fsmnHidden; ++j) {
        // With this row at zero, the silence logit stays at its bias of 2 for every frame, and
        // only the speech logit follows the audio.
        out.values[std::size_t(j)] = 0;  // the silence logit is its bias alone
        // Non-negative weights keep activity in one hidden unit from cancelling that in another,
        // so louder input tends towards speech. These edits are made in the shared weights before
        // the scorer stores them, so numpy computes with the same values.
        out.values[std::size_t(fsmnHidden + j)] = std::fabs(out.values[std::size_t(fsmnHidden + j)]);
    }
    auto& outBias = w.add("outBias", {2}, 0.0f);
    // With no activity the logits are 2 and -1, a silence probability of 1 / (1 + e^-3), about
    // 0.95. To bring it down to 0.2 the speech logit must reach 2 + ln 4, about 3.39.
    outBias.values = {2.0f, -1.0f};
    // The memory block is a depthwise convolution: each of the 32 channels has its own 11 taps.
    // Five zeros on either side keep the frame count, and frame t sees frames t - 5 to t + 5.
    miltest::FamilyBundle scorer;
    scorer.program.input("tensor<fp32, [1, ?, 400]>", "feats")
        .op("tensor<fp32, [1, ?, 32]> h0 = linear(x = feats, weight = " + scorer.weight(w.add("hidden", {fsmnHidden, fsmnWidth}, 0.05f)) +
            ", bias = " + scorer.weight(w.add("hiddenBias", {fsmnHidden}, 0.1f)) + ")")
        .op("tensor<fp32, [1, ?, 32]> h = relu(x = h0)")
        .op("tensor<fp32, [1, 32, ?]> ht = transpose(x = h, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 32, ?]> m = conv(x = ht, weight = " + scorer.weight(w.add("memory", {fsmnHidden, 1, fsmnMemory}, 0.3f)) +
            ", strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), pad = tensor<int32, [2]>([5, 5]), dilations = tensor<int32, [1]>([1]), "
            "groups = int32(32))")
        .op("tensor<fp32, [1, ?, 32]> mt = transpose(x = m, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, ?, 32]> s = add(x = h, y = mt)")
        .op("tensor<fp32, [1, ?, 2]> logits = linear(x = s, weight = " + scorer.weight(out) + ", bias = " + scorer.weight(outBias) + ")")
        .op("tensor<fp32, [1, ?, 2]> scores = softmax(x = logits, axis = int32(-1))")
        .output("scores");
    // The scorer accepts just these four frame counts, so features must be padded up to one of
    // them before it runs.
    std::vector<std::vector<std::size_t>> lengths;
    for (std::size_t b : {512, 1024, 2048, 3072}) lengths.push_back({1, b, std::size_t(fsmnWidth)});
    scorer.write(folder / std::string(ModelNames::FsmnVad::scorerFile), {{"feats", platform::MultiArrayConstraint::enumerated(lengths)}});
}

// Bursts of tones and noise with long silences between them.
std::vector<float> fsmnAudio() {
    // Six seconds at 16 kHz, with bursts from 1.0 to 2.5 s and from 4.0 to 5.0 s. The 1.5 s of
    // silence between them is long enough for the vote to close the first segment before the
    // second starts.
    std::vector<float> audio(16000 * 6, 0.0f);
    const auto noise = miltest::randomValues(audio.size(), 9);
    for (const auto& [from, to] : {std::pair{16000, 40000}, std::pair{64000, 80000}}) {
        for (int i = from; i < to; ++i) {
            const double t = double(i) / 16000;
            audio[std::size_t(i)] = float(0.3 * std::sin(2 * M_PI * 300 * t) + 0.1 * std::sin(2 * M_PI * 2100 * t) + 0.05 * noise[std::size_t(i)]);
        }
    }
    return audio;
}

// Padding is added after the logarithm, as zero feature rows. It still matters for real frames:
// the memory looks five frames ahead, so the last five of them mix in padded rows. The silence
// output is cut back to the real frames, since padding must not vote, while the scores keep the
// full padded length. The margin is the smallest distance of a real frame's silence probability
// from 0.2.
constexpr const char* fsmnOracle = R"(
w = inputs
x = inputs['audio'][0].astype(np.float64) * 32768
frames = (x.size - 400) // 160 + 1
feats = np.log1p((w['filters'][:, 0, :] @ np.stack([x[f * 160:f * 160 + 400] for f in range(frames)], 1)) ** 2).T
padded = int(inputs['padded'][0])
feats = np.concatenate([feats, np.zeros((padded - frames, 400))])
h = np.maximum(feats @ w['hidden'].T + w['hiddenBias'], 0)
hp = np.pad(h, ((5, 5), (0, 0)))
m = np.stack([sum(hp[t + k] * w['memory'][:, 0, k] for k in range(11)) for t in range(padded)])
logits = (h + m) @ w['out'].T + w['outBias']
e = np.exp(logits - logits.max(-1, keepdims=True))
scores = e / e.sum(-1, keepdims=True)
outputs['scores'] = scores[None]
outputs['silence'] = scores[:frames, 0]
outputs['margin'] = np.array([np.abs(scores[:frames, 0] - 0.2).min()])
)";

TEST(FsmnBundleConformance, SegmentsEqualTheVoteOverNumpysScores) {
    // The backend has to be registered before the bundles are loaded, because it is what runs
    // them.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writeFsmnBundles(folder.path(), weights);
    const auto audio = fsmnAudio();
    FsmnVadManager manager(FsmnVadModels::load(folder.path()));
    const auto segments = manager.detect(audio);

    auto inputs = weights.arrays;
    inputs["audio"] = {.shape = {1, static_cast<std::int64_t>(audio.size())}, .values = audio};
    inputs["padded"] = {.shape = {1}, .values = {1024}};  // the scorer length 598 frames take
    const auto expected = miltest::runPython(fsmnOracle, inputs);
    // The scores may differ from numpy's by up to 1e-4, as checked at the end. A frame closer than
    // that to the threshold could vote differently on each side without either being wrong.
    ASSERT_GT(expected.at("margin").values[0], 1e-4f) << "a silence probability lies at the vote's threshold: choose other seeds";
    const auto expectedSegments = FsmnVadManager::decide(expected.at("silence").values);
    // Without this check, a network that hears nothing would pass by comparing two empty lists.
    ASSERT_EQ(expectedSegments.size(), 2u) << "the network should hear both bursts";
    EXPECT_EQ(segments, expectedSegments);

    // The scorer's output on the same padded input, value by value.
    const auto scorer = platform::Model::load(folder / std::string(ModelNames::FsmnVad::scorerFile));
    const auto pre = platform::Model::load(folder / std::string(ModelNames::FsmnVad::preprocessorFile));
    std::vector<float> scaled(audio.begin(), audio.end());
    // The manager is given samples in the range of -1 to 1 and scales them itself; here the
    // preprocessor is called directly, so the test does the scaling.
    for (float& sample : scaled) sample *= 32768.0f;
    const auto features = pre.prediction(platform::DictionaryFeatureProvider({{"waveform", miltest::multiArray({.shape = {1, std::int64_t(scaled.size())}, .values = scaled})}}));
    auto featureValues = platform::readFloats(*features.requiredFeature("features"));
    // The values are laid out frame after frame, so zeros appended at the end form whole padded
    // frames: 598 * 400 = 239200 values grow to 409600.
    featureValues.resize(1024 * fsmnWidth, 0.0f);
    const auto scored = scorer.prediction(platform::DictionaryFeatureProvider({{"feats", miltest::multiArray({.shape = {1, 1024, fsmnWidth}, .values = featureValues})}}));
    const auto actual = platform::readFloats(*scored.requiredFeature("scores"));
    const auto& reference = expected.at("scores").values;
    // The loop below indexes both arrays by the length of the first, so a difference in size has
    // to stop the test here. Both should hold 1024 * 2 values.
    ASSERT_EQ(actual.size(), reference.size());
    float worst = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) worst = std::max(worst, std::fabs(actual[i] - reference[i]));
    EXPECT_LT(worst, 1e-4f);
}

}  // namespace
}  // namespace sonavel
