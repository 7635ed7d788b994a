// The whole-file Sortformer on an ML Program bundle: one window network with the family's
// real names and shapes ("mel" [1, 128, 3072] and "mel_length" to "speaker_preds"
// [1, 384, 4]: a conv by 8, a sigmoid head tuned to mel bands beside random weights, frames
// past the window's length zero), run by OfflineSortformerDiarizer over 50 s (two windows
// sharing their overlap). numpy recomputes every window from the inputs the diarizer gave;
// the diarizer over a replay of numpy's windows gives the same predictions and segments.

#include <cmath>
#include <numbers>
#include <set>

#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-replay.hpp"
#include "sonavel/diarizer/sortformer/offline/offline-sortformer-diarizer.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// Shared by the weight shapes and the loops that tune them; the program text below repeats both
// numbers literally and must change with them.
constexpr int offlineMels = 128, offlineSpeakers = 4;

// Fills w and writes a network that reads it. The same w must later go to the oracle, which looks
// up "pre", "preBias", "head" and "headBias" by these names.
void writeOfflineSortformerBundle(const std::filesystem::path& bundle, miltest::NamedWeights& w) {
    // Value d of a frame is mel bin d averaged over 8 frames; speaker s rises with how far
    // bins 32 s to 32 s + 31 stand above the mean of all 128.
    auto& pre = w.add("pre", {offlineMels, offlineMels, 8}, 0.002f);
    for (int d = 0; d < offlineMels; ++d) {
        // Adds 1/8 at each of the 8 taps where output and input bin are both d, so the convolution
        // averages that bin over time. For d = 1 the taps begin at (128 + 1) × 8 = 1032.
        for (int k = 0; k < 8; ++k) pre.values[std::size_t((d * offlineMels + d) * 8 + k)] += 0.125f;
    }
    auto& head = w.add("head", {offlineSpeakers, offlineMels}, 0.005f);
    auto& headBias = w.add("headBias", {offlineSpeakers}, 0.1f);
    for (int s = 0; s < offlineSpeakers; ++s) {
        // A bin in the speaker's own band gets 2/32 - 2/128 = 0.046875 and any other -0.015625.
        // Over 32 and 96 bins these cancel, so apart from the random part a level common to all
        // bins does not move the logit.
        for (int d = 0; d < offlineMels; ++d) head.values[std::size_t(s * offlineMels + d)] += (d / 32 == s ? 2.0f / 32 : 0.0f) - 2.0f / 128;
        // With no band standing out the logit is near -3, a probability of about 0.05, so silence
        // stays well below one half.
        headBias.values[std::size_t(s)] -= 3.0f;
    }
    miltest::FamilyBundle net;
    // The stride of 8 turns 3072 mel frames into 384 output frames. The valid count is rounded up,
    // so a partly filled last frame stays live: a length of 801 gives 808 / 8 = 101. The mask then
    // multiplies the frames from there on by zero.
    net.program.input("tensor<fp32, [1, 128, 3072]>", "mel")
        .input("tensor<int32, [1]>", "mel_length")
        .op("tensor<fp32, [1, 128, 384]> e = conv(x = mel, weight = " + net.weight(pre) + ", bias = " + net.weight(w.add("preBias", {offlineMels}, 0.01f)) +
            ", strides = tensor<int32, [1]>([8]), pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .op("tensor<fp32, [1, 384, 128]> frames = transpose(x = e, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 384, 4]> logits = linear(x = frames, weight = " + net.weight(head) + ", bias = " + net.weight(headBias) + ")")
        .op("tensor<fp32, [1, 384, 4]> p = sigmoid(x = logits)")
        .op("tensor<int32, [1]> rounded = add(x = mel_length, y = int32(7))")
        .op("tensor<int32, [1]> valid = floor_div(x = rounded, y = int32(8))")
        .op("tensor<int32, [384]> r = range_1d(start = int32(0), end = int32(384), step = int32(1))")
        .op("tensor<bool, [384]> isLive = less(x = r, y = valid)")
        .op("tensor<fp32, [384]> live = cast(x = isLive, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, 384, 1]> liveRows = reshape(x = live, shape = tensor<int32, [3]>([1, 384, 1]))")
        .op("tensor<fp32, [1, 384, 4]> speaker_preds = mul(x = p, y = liveRows)")
        .output("speaker_preds");
    net.write(bundle);
}

// Repeats the network in numpy for each recorded window. Splitting time into 384 blocks of 8
// equals a convolution whose kernel and stride are both 8. Indexing with [step, 0] drops the step
// and batch axes, and p[None] puts the batch axis back so the result lines up with the recorded
// outputs.
constexpr const char* offlineSortformerOracle = R"(
w = inputs
preds = []
for step in range(inputs['in_mel'].shape[0]):
    mel = inputs['in_mel'][step, 0]
    frames = np.einsum('mfk,dmk->fd', mel.reshape(128, 384, 8), w['pre']) + w['preBias']
    p = 1 / (1 + np.exp(-(frames @ w['head'].T + w['headBias'])))
    p[(int(inputs['in_mel_length'][step, 0]) + 7) // 8:] = 0
    preds.append(p[None])
outputs['out_speaker_preds'] = np.stack(preds)
)";

// Each span is a frequency in Hz with a start and end in seconds. Tones are added, so overlapping
// spans would mix, and a span running past the end is cut at the last sample.
std::vector<float> offlineTurnsAudio(const std::vector<std::tuple<double, double, double>>& spans, double seconds) {
    std::vector<float> samples(std::size_t(seconds * 16000), 0.0f);
    for (const auto& [frequency, start, end] : spans) {
        for (auto n = std::size_t(start * 16000); n < std::size_t(end * 16000) && n < samples.size(); ++n) {
            samples[n] += 0.3f * float(std::sin(2 * std::numbers::pi * frequency * double(n) / 16000));
        }
    }
    return samples;
}

// Member-wise equality lets the turns of two runs be compared as whole vectors.
struct OfflineTurn {
    std::int64_t slot, start, end;
    bool operator==(const OfflineTurn&) const = default;
};

// Turns keep the order of the timeline's speakers and segments, so two lists are equal only if
// that order agrees too.
std::vector<OfflineTurn> offlineTurns(const DiarizerTimeline& timeline) {
    std::vector<OfflineTurn> found;
    for (const auto& [index, speaker] : timeline.speakers()) {
        for (const auto& segment : speaker->finalizedSegments()) found.push_back({index, segment.startFrame, segment.endFrame});
    }
    return found;
}

// A new diarizer for every run, so nothing carries over from one bundle to the next.
std::unique_ptr<DiarizerTimeline> offlineDiarize(const std::filesystem::path& bundle, const std::vector<float>& audio) {
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(bundle, platform::ComputeUnits::cpuOnly);
    return diarizer.processComplete(audio);
}

TEST(OfflineSortformerBundleConformance, WindowsAndSegmentsEqualNumpys) {
    // Comes before the first load, since the bundle holds an ML Program that this backend is there
    // to run.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    const auto bundle = folder / "SortformerOffline_v2.1.mlmodelc";
    writeOfflineSortformerBundle(bundle, weights);
    // Turns on both sides of the windows' overlap (about 22.7 s to 30.7 s).
    const auto audio = offlineTurnsAudio({{300, 1.0, 9.0}, {2500, 10.0, 21.0}, {300, 22.0, 27.5}, {2500, 28.5, 38.0}, {300, 39.0, 48.0}}, 50.0);
    const auto timeline = offlineDiarize(bundle, audio);
    const auto predictions = timeline->finalizedPredictions();
    const auto turns = offlineTurns(*timeline);
    std::set<std::int64_t> slots;
    for (const auto& turn : turns) slots.insert(turn.slot);
    // The audio has two tones, each heard on both sides of the overlap. Slots mixed up between the
    // windows could bring in a third.
    EXPECT_EQ(slots.size(), 2u) << "both voices should be heard";

    const auto program = platform::Model::load(bundle);
    // The recorder wraps the loaded program and is run through a bundle of its own. Exactly equal
    // predictions below show that recording changes nothing, so the captured inputs stand for the
    // first run.
    miltest::PredictionRecorder recorder("conformance-offline-sortformer-recorder", program);
    recorder.writeBundle(folder / "Recorded.mlmodelc");
    EXPECT_EQ(offlineDiarize(folder / "Recorded.mlmodelc", audio)->finalizedPredictions(), predictions);
    // 50 s is about 5000 mel frames. The second window starts 2272 frames in and reaches past the
    // end, so there is no third.
    ASSERT_EQ(recorder.predictions().size(), 2u);
    auto inputs = miltest::stackPredictions(recorder.predictions(), "in_", true);
    // Weights and recorded inputs share one map of names; the "in_" prefix keeps the two groups
    // apart.
    inputs.insert(weights.arrays.begin(), weights.arrays.end());
    const auto expected = miltest::runPython(offlineSortformerOracle, inputs);
    const auto actual = miltest::stackPredictions(recorder.predictions(), "out_", false).at("out_speaker_preds").values;
    const auto& reference = expected.at("out_speaker_preds").values;
    ASSERT_EQ(actual.size(), reference.size());
    // Compares 2 windows × 384 frames × 4 speakers = 3072 values and stops at the first that
    // differs.
    for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], reference[i], 1e-4) << i;

    // Plays back numpy's outputs in place of the network's. Taking over the program's description
    // shows the diarizer the same inputs and outputs as before.
    miltest::PredictionReplay replay("conformance-offline-sortformer-replay", miltest::unstackPredictions(expected, "out_"),
                                     program.modelDescription());
    replay.writeBundle(folder / "Replayed.mlmodelc");
    const auto replayed = offlineDiarize(folder / "Replayed.mlmodelc", audio);
    const auto replayedPredictions = replayed->finalizedPredictions();
    ASSERT_EQ(replayedPredictions.size(), predictions.size());
    for (std::size_t i = 0; i < predictions.size(); ++i) ASSERT_NEAR(predictions[i], replayedPredictions[i], 1e-4) << i;
    // Probabilities may differ by 1e-4, but the turns drawn from them must agree to the frame.
    EXPECT_EQ(offlineTurns(*replayed), turns);
}

}  // namespace
}  // namespace sonavel
