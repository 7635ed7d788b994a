// The Nemotron 3 diarizer on an ML Program bundle in the fast geometry: one graph with the
// family's real names and shapes (a pre-encoder conv by 8; a sigmoid speaker head over the
// cache, FIFO and window rows packed by their lengths, rows past them zero; 10 ms rows by
// broadcasting each row over eight scaled sub-rows), written beside the silence embedding
// and loaded through Nemotron3Models, its outputs written into the family's backings. numpy
// recomputes every prediction from the inputs the diarizer gave it; the same diarizer over
// a replay of numpy's outputs gives the same probabilities and segments; streaming in
// pieces equals the whole buffer.

#include <cmath>
#include <numbers>
#include <set>

#include <gtest/gtest.h>

#include "nemotron3-test-model.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-replay.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-diarizer.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// The graph text and the numpy oracle repeat these sizes as literals, so a change here has to be
// made in both as well.
constexpr int nemoMels = 128, nemoDims = 512, nemoSpeakers = 8;

// Every weight goes into w under a name, and the oracle later reads the same arrays by those
// names, so the graph and numpy cannot drift apart in their values.
void writeNemotronBundle(const std::filesystem::path& bundle, miltest::NamedWeights& w) {
    // Embedding value d < 128 is mel bin d averaged over the 8 frames; speaker s rises with
    // how far bins 16 s to 16 s + 15 stand above the mean of all 128.
    auto& pre = w.add("pre", {nemoDims, nemoMels, 8}, 0.002f);
    for (int d = 0; d < nemoMels; ++d) {
        // The flat index follows the shape {512, 128, 8}: output d, mel bin d, frame k. For d = 2
        // it runs from (2 x 128 + 2) x 8 = 2064 to 2071. The eight weights of 0.125 add up to 1,
        // which makes the sum a mean.
        for (int k = 0; k < 8; ++k) pre.values[std::size_t((d * nemoMels + d) * 8 + k)] += 0.125f;
    }
    auto& head = w.add("head", {nemoSpeakers, nemoDims}, 0.005f);
    auto& headBias = w.add("headBias", {nemoSpeakers}, 0.1f);
    for (int s = 0; s < nemoSpeakers; ++s) {
        // The 16 own bins get 2/16 - 2/128 and the other 112 get -2/128, so the row computes twice
        // the group mean minus twice the overall mean. These additions sum to zero, so raising all
        // bins equally moves no speaker.
        for (int d = 0; d < nemoMels; ++d) head.values[std::size_t(s * nemoDims + d)] += (d / 16 == s ? 2.0f / 16 : 0.0f) - 2.0f / 128;
        // An even spectrum thus lands near sigmoid(-3), about 0.05. A group has to stand about 1.5
        // above the overall mean to reach 0.5.
        headBias.values[std::size_t(s)] -= 3.0f;
    }
    // Eight different factors, from 0.90 to 0.97, so that fine rows in the wrong order or repeated
    // from a neighbour would change the output.
    std::vector<float> subRows;
    for (int k = 0; k < 8; ++k) subRows.push_back(0.9f + 0.01f * float(k));
    miltest::FamilyBundle net;
    // The head runs over all 264 + 40 + 13 = 317 rows in their fixed places, and gather then packs
    // the results. With 100 cache and 20 FIFO rows, output row 110 reads 110 - 100 + 264 = 274,
    // the FIFO's row 10, and row 120 reads 304, the first chunk row. Indices past the chunk are
    // clamped to 316 and their rows multiplied by zero. Chunk lengths round up to whole rows: 96
    // frames give 12, 97 give 13.
    net.program.input("tensor<fp32, [1, 104, 128]>", "chunk")
        .input("tensor<int32, [1]>", "chunk_lengths")
        .input("tensor<fp32, [1, 264, 512]>", "spkcache")
        .input("tensor<int32, [1]>", "spkcache_lengths")
        .input("tensor<fp32, [1, 40, 512]>", "fifo")
        .input("tensor<int32, [1]>", "fifo_lengths")
        .op("tensor<fp32, [1, 128, 104]> mels = transpose(x = chunk, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 512, 13]> e = conv(x = mels, weight = " + net.weight(pre) + ", bias = " + net.weight(w.add("preBias", {nemoDims}, 0.01f)) +
            ", strides = tensor<int32, [1]>([8]), pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .op("tensor<fp32, [1, 13, 512]> chunk_pre_encode_embs = transpose(x = e, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<int32, [1]> rounded = add(x = chunk_lengths, y = int32(7))")
        .op("tensor<int32, [1]> frames = floor_div(x = rounded, y = int32(8))")
        .op("tensor<int32, [1]> valid = minimum(x = frames, y = int32(13))")
        .op("tensor<fp32, [1, 317, 512]> rows = concat(values = (spkcache, fifo, chunk_pre_encode_embs), axis = int32(1), interleave = bool(false))")
        .op("tensor<fp32, [1, 317, 8]> logits = linear(x = rows, weight = " + net.weight(head) + ", bias = " + net.weight(headBias) + ")")
        .op("tensor<fp32, [1, 317, 8]> unpacked = sigmoid(x = logits)")
        .op("tensor<int32, [317]> r = range_1d(start = int32(0), end = int32(317), step = int32(1))")
        .op("tensor<int32, [1]> filled = add(x = spkcache_lengths, y = fifo_lengths)")
        .op("tensor<int32, [1]> used = add(x = filled, y = valid)")
        .op("tensor<bool, [317]> inCache = less(x = r, y = spkcache_lengths)")
        .op("tensor<bool, [317]> inFifo = less(x = r, y = filled)")
        .op("tensor<int32, [317]> fifoRow0 = sub(x = r, y = spkcache_lengths)")
        .op("tensor<int32, [317]> fifoRow = add(x = fifoRow0, y = int32(264))")
        .op("tensor<int32, [317]> chunkRow0 = sub(x = r, y = filled)")
        .op("tensor<int32, [317]> chunkRow1 = add(x = chunkRow0, y = int32(304))")
        .op("tensor<int32, [317]> chunkRow = minimum(x = chunkRow1, y = int32(316))")
        .op("tensor<int32, [317]> laterRow = select(cond = inFifo, a = fifoRow, b = chunkRow)")
        .op("tensor<int32, [317]> source = select(cond = inCache, a = r, b = laterRow)")
        .op("tensor<fp32, [1, 317, 8]> packed = gather(x = unpacked, indices = source, axis = int32(1), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<bool, [317]> isLive = less(x = r, y = used)")
        .op("tensor<fp32, [317]> live = cast(x = isLive, dtype = string(\"fp32\"))")
        .op("tensor<fp32, [1, 317, 1]> liveRows = reshape(x = live, shape = tensor<int32, [3]>([1, 317, 1]))")
        .op("tensor<fp32, [1, 317, 8]> speaker_preds = mul(x = packed, y = liveRows)")
        .op("tensor<fp32, [1, 317, 1, 8]> widened = expand_dims(x = speaker_preds, axes = tensor<int32, [1]>([2]))")
        .op("tensor<fp32, [1, 317, 8, 8]> fine = mul(x = widened, y = tensor<fp32, [1, 1, 8, 1]>(" + miltest::floatsLiteral({1, 1, 8, 1}, subRows) + "))")
        .op("tensor<fp32, [1, 2536, 8]> speaker_preds_10ms = reshape(x = fine, shape = tensor<int32, [3]>([1, 2536, 8]))")
        .output("speaker_preds")
        .output("speaker_preds_10ms")
        .output("chunk_pre_encode_embs");
    net.write(bundle);
}

// Works in the opposite order to the graph: it cuts each part to its length, joins them and only
// then applies the head, so a mistake in the graph's index arithmetic cannot repeat itself here.
// The stride equals the kernel, hence the convolution reduces to one product per block of 8
// frames. Embeddings are returned for all 13 rows, valid or not, as the graph does.
constexpr const char* nemotronOracle = R"(
w = inputs
out_preds, out_fine, out_embs = [], [], []
for step in range(inputs['in_chunk'].shape[0]):
    chunk = inputs['in_chunk'][step, 0]
    embs = np.einsum('fkm,dmk->fd', chunk.reshape(13, 8, 128), w['pre']) + w['preBias']
    cache = int(inputs['in_spkcache_lengths'][step, 0])
    fifo = int(inputs['in_fifo_lengths'][step, 0])
    valid = min((int(inputs['in_chunk_lengths'][step, 0]) + 7) // 8, 13)
    rows = np.concatenate([inputs['in_spkcache'][step, 0, :cache], inputs['in_fifo'][step, 0, :fifo], embs[:valid]])
    p = np.zeros((317, 8))
    p[:len(rows)] = 1 / (1 + np.exp(-(rows @ w['head'].T + w['headBias'])))
    out_preds.append(p[None])
    out_fine.append((p[:, None, :] * (0.9 + 0.01 * np.arange(8))[None, :, None]).reshape(1, 2536, 8))
    out_embs.append(embs[None])
outputs['out_speaker_preds'] = np.stack(out_preds)
outputs['out_speaker_preds_10ms'] = np.stack(out_fine)
outputs['out_chunk_pre_encode_embs'] = np.stack(out_embs)
)";

// Alternating tones: 300 Hz lies in the lowest 16 mel bins, 2000 Hz inside bins 64 to 79.
std::vector<float> nemotronTurns(const std::vector<std::tuple<double, double, double>>& spans, double seconds) {
    // Anything outside the spans stays exactly zero; there is no noise floor here.
    std::vector<float> samples(std::size_t(seconds * 16000), 0.0f);
    for (const auto& [frequency, start, end] : spans) {
        // Spans are in seconds at 16 kHz, so 0.5 s is sample 8000; a span that runs past the
        // buffer is cut.
        for (auto n = std::size_t(start * 16000); n < std::size_t(end * 16000) && n < samples.size(); ++n) {
            samples[n] += 0.3f * float(std::sin(2 * std::numbers::pi * frequency * double(n) / 16000));
        }
    }
    return samples;
}

// The folder holds the bundle under the configuration's file name and the silence embedding.
Nemotron3Diarizer::CompleteResult nemotronDiarize(const Nemotron3Config& config, const std::filesystem::path& folder,
                                                  const std::vector<float>& audio) {
    // Written before loading, and on every call, because the program, recorded and replayed
    // bundles each live in a folder of their own.
    testing::writeFloatFile(folder / "learnable_sil_emb.bin", testing::silenceEmbeddingValues(config.preEncoderDims));
    // A new diarizer for each call, so no cache or FIFO contents carry over from one run to the
    // next.
    Nemotron3Diarizer diarizer(config, Nemotron3Models::load(config, folder, platform::ComputeUnits::cpuOnly));
    return diarizer.processComplete(audio);
}

std::vector<Nemotron3Segment> nemotronSegments(const Nemotron3Diarizer::CompleteResult& result) {
    // All runs are cut into segments with the same settings, so differing segments can only come
    // from differing results.
    return Nemotron3Diarizer::segments(result.probabilities, result.frameCount, nemoSpeakers, 0.5f, Nemotron3Config::outputFrameSeconds, 0.25f);
}

void expectNemotronNear(const std::vector<float>& actual, const std::vector<float>& expected) {
    // Sizes come first because the loop indexes expected by the length of actual. A failed
    // assertion leaves only this helper, and the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    // The tolerance absorbs rounding differences between the backend's and numpy's arithmetic.
    for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], 1e-4) << i;
}

// Runs the same audio four times: on the program itself, through a recorder around it, through a
// replay of numpy's outputs, and streamed in pieces. The first result is the reference for the
// other three.
TEST(Nemotron3BundleConformance, ProbabilitiesAndSegmentsEqualNumpysAndStreamingEqualsTheWhole) {
    // The bundle is an ML Program, so its backend has to be registered before anything is loaded.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const Nemotron3Config config = Nemotron3Config::fast();
    miltest::NamedWeights weights;
    writeNemotronBundle(folder / "program" / config.modelFileName, weights);
    // Long enough for the cache to be compressed.
    const auto audio = nemotronTurns({{300, 0.3, 4.8}, {2000, 5.2, 10.8}, {300, 11.3, 16.6}, {2000, 17.0, 22.0}, {300, 22.5, 26.0}}, 26.5);
    const auto result = nemotronDiarize(config, folder / "program", audio);
    const auto segments = nemotronSegments(result);
    std::set<int> voices;
    for (const auto& segment : segments) voices.insert(segment.speakerIndex);
    // Guards against an empty success: if no one were heard, the segment comparison further down
    // would match without testing anything.
    EXPECT_EQ(voices.size(), 2u) << "both voices should be heard";

    const auto program = platform::Model::load(folder / "program" / config.modelFileName);
    // The recorder wraps the loaded program and gets a bundle under the same file name, so the
    // diarizer loads it like any other model while each prediction's inputs and outputs are kept.
    miltest::PredictionRecorder recorder("conformance-nemotron3-recorder", program);
    recorder.writeBundle(folder / "recorded" / config.modelFileName);
    // Exact equality, since the recorder should only pass values through.
    EXPECT_EQ(nemotronDiarize(config, folder / "recorded", audio), result);
    const auto& steps = recorder.predictions();
    ASSERT_GT(steps.size(), 30u);
    // Read from the last prediction; without a full cache, long recordings would not be covered.
    EXPECT_EQ(steps.back().inputs.at("spkcache_lengths").values[0], float(config.spkcacheLen)) << "the cache should have filled";
    // Stacks the steps along a new first axis, which the oracle loops over. The prefix keeps
    // recorded inputs apart from the weights that are added to the same map.
    auto inputs = miltest::stackPredictions(steps, "in_", true);
    inputs.insert(weights.arrays.begin(), weights.arrays.end());
    // numpy starts each step from the inputs the diarizer really passed, so an error in one step
    // is not carried into the next one's expectation.
    const auto expected = miltest::runPython(nemotronOracle, inputs);
    const auto actual = miltest::stackPredictions(steps, "out_", false);
    for (const char* name : {"out_speaker_preds", "out_speaker_preds_10ms", "out_chunk_pre_encode_embs"}) {
        SCOPED_TRACE(name);
        expectNemotronNear(actual.at(name).values, expected.at(name).values);
    }

    // Splits numpy's arrays back into steps and serves them as the model's answers, with the
    // program's own description so that the interface is the same.
    miltest::PredictionReplay replay("conformance-nemotron3-replay", miltest::unstackPredictions(expected, "out_"), program.modelDescription());
    replay.writeBundle(folder / "replayed" / config.modelFileName);
    const auto replayed = nemotronDiarize(config, folder / "replayed", audio);
    EXPECT_EQ(replayed.frameCount, result.frameCount);
    expectNemotronNear(result.probabilities, replayed.probabilities);
    // Probabilities may differ slightly, but the segments must match exactly, so no rounding
    // difference may move a boundary.
    EXPECT_EQ(nemotronSegments(replayed), segments);

    // Streamed in pieces of 0.7 s.
    testing::writeFloatFile(folder / "program" / "learnable_sil_emb.bin", testing::silenceEmbeddingValues(config.preEncoderDims));
    Nemotron3Diarizer streamed(config, Nemotron3Models::load(config, folder / "program", platform::ComputeUnits::cpuOnly));
    std::vector<float> probabilities;
    // Appends chunks in the order they are returned, which makes the pieces comparable with the
    // whole result.
    const auto take = [&](std::vector<Nemotron3ChunkResult> results) {
        for (const auto& chunk : results) probabilities.insert(probabilities.end(), chunk.probabilities.begin(), chunk.probabilities.end());
    };
    // 11200 samples are 0.7 s, or 8.75 rows of 80 ms, so pieces usually end inside a row. The
    // 424000 samples make 37 full pieces and a last one of 9600, which the minimum takes care of.
    for (std::size_t at = 0; at < audio.size(); at += 11200) {
        streamed.appendAudio(std::span(audio).subspan(at, std::min<std::size_t>(11200, audio.size() - at)));
        take(streamed.processBufferedAudio());
    }
    // Has to follow the last piece: it brings out what was still held back waiting for more audio.
    take(streamed.finishStream());
    // Compared exactly and not within a tolerance: how the audio is divided must not influence a
    // single value.
    EXPECT_EQ(probabilities, result.probabilities);
}

}  // namespace
}  // namespace sonavel
