// The streaming Sortformer on an ML Program bundle: one combined network with the family's
// real names and shapes (a pre-encoder conv by 8 over the chunk's mel frames; a speaker
// head over the speaker cache, the FIFO and the chunk's embeddings, whose rows are packed by
// the given lengths through index arithmetic and a gather) and random weights beside a head
// tuned to mel bands, run by SortformerDiarizer in the default geometry. numpy recomputes
// every prediction from the inputs the diarizer gave it; the expected segments are the same
// diarizer over registered models answering numpy's outputs; streaming in random pieces
// equals the whole signal.

#include <cmath>
#include <numbers>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-replay.hpp"
#include "sonavel/diarizer/sortformer/sortformer-diarizer.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

constexpr int sortMels = 128, sortDims = 512, sortSpeakers = 4;

void writeSortformerBundle(const std::filesystem::path& bundle, miltest::NamedWeights& w) {
    // Embedding value d < 128 is mel bin d averaged over the 8 frames; speaker s rises with
    // how far bins 32 s to 32 s + 31 stand above the mean of all 128.
    auto& pre = w.add("pre", {sortDims, sortMels, 8}, 0.002f);
    for (int d = 0; d < sortMels; ++d) {
        for (int k = 0; k < 8; ++k) pre.values[std::size_t((d * sortMels + d) * 8 + k)] += 0.125f;
    }
    auto& head = w.add("head", {sortSpeakers, sortDims}, 0.005f);
    auto& headBias = w.add("headBias", {sortSpeakers}, 0.1f);
    for (int s = 0; s < sortSpeakers; ++s) {
        for (int d = 0; d < sortMels; ++d) head.values[std::size_t(s * sortDims + d)] += (d / 32 == s ? 2.0f / 32 : 0.0f) - 2.0f / 128;
        headBias.values[std::size_t(s)] -= 3.0f;
    }
    miltest::FamilyBundle net;
    net.program.input("tensor<fp32, [1, 112, 128]>", "chunk")
        .input("tensor<int32, [1]>", "chunk_lengths")
        .input("tensor<fp32, [1, 188, 512]>", "spkcache")
        .input("tensor<int32, [1]>", "spkcache_lengths")
        .input("tensor<fp32, [1, 40, 512]>", "fifo")
        .input("tensor<int32, [1]>", "fifo_lengths")
        .op("tensor<fp32, [1, 128, 112]> mels = transpose(x = chunk, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 512, 14]> e = conv(x = mels, weight = " + net.weight(pre) + ", bias = " + net.weight(w.add("preBias", {sortDims}, 0.01f)) +
            ", strides = tensor<int32, [1]>([8]), pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .op("tensor<fp32, [1, 14, 512]> chunk_pre_encoder_embs = transpose(x = e, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<int32, [1]> rounded = add(x = chunk_lengths, y = int32(7))")
        .op("tensor<int32, [1]> chunk_pre_encoder_lengths = floor_div(x = rounded, y = int32(8))")
        .op("tensor<fp32, [1, 242, 512]> rows = concat(values = (spkcache, fifo, chunk_pre_encoder_embs), axis = int32(1), interleave = bool(false))")
        .op("tensor<fp32, [1, 242, 4]> logits = linear(x = rows, weight = " + net.weight(head) + ", bias = " + net.weight(headBias) + ")")
        .op("tensor<fp32, [1, 242, 4]> unpacked = sigmoid(x = logits)")
        // Row r of the output: cache row r, else FIFO row r - cache, else chunk row r - cache - FIFO.
        .op("tensor<int32, [242]> r = range_1d(start = int32(0), end = int32(242), step = int32(1))")
        .op("tensor<int32, [1]> filled = add(x = spkcache_lengths, y = fifo_lengths)")
        .op("tensor<bool, [242]> inCache = less(x = r, y = spkcache_lengths)")
        .op("tensor<bool, [242]> inFifo = less(x = r, y = filled)")
        .op("tensor<int32, [242]> fifoRow0 = sub(x = r, y = spkcache_lengths)")
        .op("tensor<int32, [242]> fifoRow = add(x = fifoRow0, y = int32(188))")
        .op("tensor<int32, [242]> chunkRow0 = sub(x = r, y = filled)")
        .op("tensor<int32, [242]> chunkRow1 = add(x = chunkRow0, y = int32(228))")
        .op("tensor<int32, [242]> chunkRow = minimum(x = chunkRow1, y = int32(241))")
        .op("tensor<int32, [242]> laterRow = select(cond = inFifo, a = fifoRow, b = chunkRow)")
        .op("tensor<int32, [242]> source = select(cond = inCache, a = r, b = laterRow)")
        .op("tensor<fp32, [1, 242, 4]> speaker_preds = gather(x = unpacked, indices = source, axis = int32(1), batch_dims = int32(0), "
            "validate_indices = bool(false))")
        .output("speaker_preds")
        .output("chunk_pre_encoder_embs")
        .output("chunk_pre_encoder_lengths");
    net.write(bundle);
}

constexpr const char* sortformerOracle = R"(
w = inputs
out_preds, out_embs, out_lengths = [], [], []
for step in range(inputs['in_chunk'].shape[0]):
    chunk = inputs['in_chunk'][step, 0]
    frames = chunk.reshape(14, 8, 128)
    embs = np.einsum('fkm,dmk->fd', frames, w['pre']) + w['preBias']
    cache = int(inputs['in_spkcache_lengths'][step, 0])
    fifo = int(inputs['in_fifo_lengths'][step, 0])
    rows = np.concatenate([inputs['in_spkcache'][step, 0], inputs['in_fifo'][step, 0], embs])
    p = 1 / (1 + np.exp(-(rows @ w['head'].T + w['headBias'])))
    source = [r if r < cache else 188 + r - cache if r < cache + fifo else min(228 + r - cache - fifo, 241) for r in range(242)]
    out_preds.append(p[source][None])
    out_embs.append(embs[None])
    out_lengths.append([(int(inputs['in_chunk_lengths'][step, 0]) + 7) // 8])
outputs['out_speaker_preds'] = np.stack(out_preds)
outputs['out_chunk_pre_encoder_embs'] = np.stack(out_embs)
outputs['out_chunk_pre_encoder_lengths'] = np.array(out_lengths)
)";

// Tone turns: 300 Hz lies in the lowest quarter of the mel bins, 2500 Hz in the third.
std::vector<float> sortTurnsAudio(const std::vector<std::tuple<double, double, double>>& spans, double seconds) {
    std::vector<float> samples(std::size_t(seconds * 16000), 0.0f);
    for (const auto& [frequency, start, end] : spans) {
        for (auto n = std::size_t(start * 16000); n < std::size_t(end * 16000) && n < samples.size(); ++n) {
            samples[n] += 0.3f * float(std::sin(2 * std::numbers::pi * frequency * double(n) / 16000));
        }
    }
    return samples;
}

struct SortTurn {
    std::int64_t slot, start, end;
    bool operator==(const SortTurn&) const = default;
};

std::vector<SortTurn> sortTurns(const DiarizerTimeline& timeline) {
    std::vector<SortTurn> found;
    for (const auto& [index, speaker] : timeline.speakers()) {
        for (const auto& segment : speaker->finalizedSegments()) found.push_back({index, segment.startFrame, segment.endFrame});
    }
    return found;
}

std::vector<float> sortDiarize(const std::filesystem::path& bundle, const std::vector<float>& audio, std::vector<SortTurn>& turns) {
    SortformerDiarizer diarizer;
    diarizer.initialize(bundle, platform::ComputeUnits::cpuOnly);
    const auto& timeline = diarizer.processComplete(audio, std::nullopt, std::nullopt, true);
    turns = sortTurns(timeline);
    return timeline.finalizedPredictions();
}

void expectSortNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], tolerance) << i;
}

TEST(SortformerBundleConformance, PredictionsAndSegmentsEqualNumpysAndStreamingEqualsTheWhole) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    const auto bundle = folder / "Sortformer.mlmodelc";
    writeSortformerBundle(bundle, weights);
    // Long enough for the FIFO to spill into the speaker cache.
    const auto audio = sortTurnsAudio({{300, 0.3, 3.8}, {2500, 4.2, 8.8}, {300, 9.3, 14.6}, {2500, 15.0, 21.0}, {300, 21.5, 25.0}}, 26.0);
    std::vector<SortTurn> turns;
    const auto predictions = sortDiarize(bundle, audio, turns);
    std::set<std::int64_t> slots;
    for (const auto& turn : turns) slots.insert(turn.slot);
    EXPECT_EQ(slots.size(), 2u) << "both voices should be heard";

    // Every prediction of the same run, recomputed by numpy from its recorded inputs.
    miltest::PredictionRecorder recorder("conformance-sortformer-recorder", platform::Model::load(bundle));
    recorder.writeBundle(folder / "Recorded.mlmodelc");
    std::vector<SortTurn> recordedTurns;
    EXPECT_EQ(sortDiarize(folder / "Recorded.mlmodelc", audio, recordedTurns), predictions);
    const auto& steps = recorder.predictions();
    ASSERT_GT(steps.size(), 40u);
    EXPECT_GT(steps.back().inputs.at("spkcache_lengths").values[0], 0) << "the speaker cache should have been filled";
    auto inputs = miltest::stackPredictions(steps, "in_", true);
    inputs.insert(weights.arrays.begin(), weights.arrays.end());
    const auto expected = miltest::runPython(sortformerOracle, inputs);
    const auto actual = miltest::stackPredictions(steps, "out_", false);
    for (const char* name : {"out_speaker_preds", "out_chunk_pre_encoder_embs", "out_chunk_pre_encoder_lengths"}) {
        SCOPED_TRACE(name);
        expectSortNear(actual.at(name).values, expected.at(name).values, 1e-4f);
    }

    // The segments the same diarizer draws from numpy's outputs.
    miltest::PredictionReplay replay("conformance-sortformer-replay",
                                     miltest::unstackPredictions(expected, "out_", {{"chunk_pre_encoder_lengths", "int32"}}));
    replay.writeBundle(folder / "Replayed.mlmodelc");
    std::vector<SortTurn> expectedTurns;
    const auto replayed = sortDiarize(folder / "Replayed.mlmodelc", audio, expectedTurns);
    expectSortNear(predictions, replayed, 1e-4f);
    EXPECT_EQ(turns, expectedTurns);

    // Fed in random pieces, processing after each.
    std::mt19937 random(152);
    SortformerDiarizer streamed;
    streamed.initialize(bundle, platform::ComputeUnits::cpuOnly);
    for (std::size_t at = 0; at < audio.size();) {
        const std::size_t count = std::min<std::size_t>(1 + random() % 12000, audio.size() - at);
        streamed.addAudio(std::span(audio).subspan(at, count));
        streamed.process();
        at += count;
    }
    streamed.finalizeSession();
    expectSortNear(streamed.timeline().finalizedPredictions(), predictions, 1e-5f);
    EXPECT_EQ(sortTurns(streamed.timeline()), turns);
}

}  // namespace
}  // namespace sonavel
