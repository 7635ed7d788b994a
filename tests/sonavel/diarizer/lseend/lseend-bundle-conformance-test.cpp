// LS-EEND on an ML Program bundle: a block network with the family's real names and shapes
// (a strided pick of the block's centre frames, linear and tanh; a window of past block
// means carried in "cnn_window"; decaying encoder and decoder states; sigmoid speaker
// probabilities masked by "valid_mask") and the small geometry of the family's tests, its
// states rewritten in place through the output backings, run by LSEENDDiarizer. numpy runs
// the same network over the blocks the diarizer feeds, state carried from block to block;
// the expected segments are the project's own timeline over numpy's probabilities, and
// streaming in random pieces equals the whole signal.

#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "lseend-test-model.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/diarizer-timeline.hpp"
#include "sonavel/diarizer/lseend/lseend-diarizer.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// The program text below repeats these sizes as literals, such as [1, 105, 23] and [1, 10, 8], so
// a change here has to be made there too.
constexpr int eendMels = 23, eendUnits = 8, eendSpeakers = 4, eendChunk = 10;

// Adds its weights to w as well as to the bundle, so the caller can hand the very same arrays to
// numpy.
void writeEendBundle(const std::filesystem::path& bundle, miltest::NamedWeights& w) {
    // Unit s listens to mel band group s (bands 5 s to 5 s + 4) against the others, and
    // speaker s follows unit s, so the test's tones become turns.
    auto& project = w.add("project", {eendUnits, eendMels}, 0.1f);
    auto& speakers = w.add("speakers", {eendSpeakers, eendUnits}, 0.3f);
    auto& speakerBias = w.add("speakerBias", {eendSpeakers}, 0.2f);
    for (int s = 0; s < eendSpeakers; ++s) {
        // For s = 1, b / 5 == s holds for bands 5 to 9: they gain 0.6 and the other fifteen of the
        // first twenty lose 0.2. Bands 20 to 22 belong to no group and keep the value w.add gave
        // them.
        for (int b = 0; b < 20; ++b) project.values[std::size_t(s * eendMels + b)] += b / 5 == s ? 0.6f : -0.2f;
        // The raised entry lies on the diagonal, for speaker 2 at 2 * 8 + 2 = 18. Units 4 to 7 get
        // no such raise, so no speaker is tied to them.
        speakers.values[std::size_t(s * eendUnits + s)] += 4.0f;
        // Lowers the resting level: a logit of -1 alone gives about 0.27, so a speaker's
        // probability stays low until its unit rises.
        speakerBias.values[std::size_t(s)] -= 1.0f;
    }
    miltest::FamilyBundle net;
    // The recorder's bundle carries the same config, so the diarizer cuts the audio into the same
    // blocks for both models.
    net.metadata["config"] = testing::smallConfigJson();
    // Beginning at 7 with stride 10 and ending before 98 picks rows 7, 17 and so on up to 97, ten
    // of the 105. The window drops its oldest column and appends this block's mean before the
    // context is averaged, and enc_kv is likewise updated before it shifts the logits. The
    // hexadecimal factors are floats: 0x1p-1 is 0.5, 0x1.ccccccp-1 about 0.9 and 0x1.99999ap-4
    // about 0.1. The two scales, enc_conv_cache and dec_kv are carried on but never reach probs.
    net.program.input("tensor<fp32, [1, 105, 23]>", "features")
        .input("tensor<fp32, [10]>", "valid_mask")
        .input("tensor<fp32, [2, 1, 2, 4, 4]>", "enc_kv")
        .input("tensor<fp32, [2, 1]>", "enc_scale")
        .input("tensor<fp32, [2, 1, 3, 8]>", "enc_conv_cache")
        .input("tensor<fp32, [1, 8, 4]>", "cnn_window")
        .input("tensor<fp32, [1, 4, 2, 4, 4]>", "dec_kv")
        .input("tensor<fp32, [1, 1]>", "dec_scale")
        .op("tensor<fp32, [1, 10, 23]> centres = slice_by_index(x = features, begin = tensor<int32, [3]>([0, 7, 0]), end = tensor<int32, [3]>([1, 98, 23]), "
            "stride = tensor<int32, [3]>([1, 10, 1]))")
        .op("tensor<fp32, [1, 10, 8]> h0 = linear(x = centres, weight = " + net.weight(project) + ", bias = " +
            net.weight(w.add("projectBias", {eendUnits}, 0.1f)) + ")")
        .op("tensor<fp32, [1, 10, 8]> h = tanh(x = h0)")
        .op("tensor<fp32, [1, 1, 8]> m = reduce_mean(x = h, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))")
        .op("tensor<fp32, [1, 8, 1]> mt = transpose(x = m, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 8, 3]> older = slice_by_index(x = cnn_window, begin = tensor<int32, [3]>([0, 0, 1]), end = tensor<int32, [3]>([1, 8, 4]))")
        .op("tensor<fp32, [1, 8, 4]> cnn_window_new = concat(values = (older, mt), axis = int32(2), interleave = bool(false))")
        .op("tensor<fp32, [1, 8]> context = reduce_mean(x = cnn_window_new, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 1, 8]> contextRow = expand_dims(x = context, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [1, 1, 8]> g0 = mul(x = contextRow, y = fp32(0x1p-1))")
        .op("tensor<fp32, [1, 10, 8]> g = add(x = h, y = g0)")
        .op("tensor<fp32, [1, 1, 1]> energy = reduce_sum(x = m, axes = tensor<int32, [1]>([2]), keep_dims = bool(true))")
        .op("tensor<fp32, [2, 1, 2, 4, 4]> kvDecayed = mul(x = enc_kv, y = fp32(0x1p-1))")
        .op("tensor<fp32, [2, 1, 2, 4, 4]> enc_kv_new = add(x = kvDecayed, y = energy)")
        .op("tensor<fp32, [2, 1]> enc_scale_new = add(x = enc_scale, y = fp32(1))")
        .op("tensor<fp32, [2, 1, 3, 8]> cacheDecayed = mul(x = enc_conv_cache, y = fp32(0x1.ccccccp-1))")
        .op("tensor<fp32, [2, 1, 3, 8]> enc_conv_cache_new = add(x = cacheDecayed, y = m)")
        .op("tensor<fp32, [1, 4, 2, 4, 4]> decDecayed = mul(x = dec_kv, y = fp32(0x1p-2))")
        .op("tensor<fp32, [1, 4, 2, 4, 4]> dec_kv_new = add(x = decDecayed, y = energy)")
        .op("tensor<fp32, [1, 1]> dec_scale_new = add(x = dec_scale, y = fp32(1))")
        .op("tensor<fp32, [1, 1, 1, 1, 1]> kvMean = reduce_mean(x = enc_kv_new, axes = tensor<int32, [5]>([0, 1, 2, 3, 4]), keep_dims = bool(true))")
        .op("tensor<fp32, [1, 1, 1]> kvTrace = reshape(x = kvMean, shape = tensor<int32, [3]>([1, 1, 1]))")
        .op("tensor<fp32, [1, 10, 4]> l0 = linear(x = g, weight = " + net.weight(speakers) + ", bias = " + net.weight(speakerBias) + ")")
        .op("tensor<fp32, [1, 1, 1]> kvShift = mul(x = kvTrace, y = fp32(0x1.99999ap-4))")
        .op("tensor<fp32, [1, 10, 4]> logits = add(x = l0, y = kvShift)")
        .op("tensor<fp32, [1, 10, 4]> p = sigmoid(x = logits)")
        .op("tensor<fp32, [1, 10, 1]> valid = reshape(x = valid_mask, shape = tensor<int32, [3]>([1, 10, 1]))")
        .op("tensor<fp32, [1, 10, 4]> probs = mul(x = p, y = valid)");
    for (const char* name : {"probs", "enc_kv_new", "enc_scale_new", "enc_conv_cache_new", "cnn_window_new", "dec_kv_new", "dec_scale_new"}) {
        net.program.output(name);
    }
    net.write(bundle);
}

// Follows only what reaches probs: kv and window start at zero and are updated before the logits
// of their own block, as in the program. The other states are left out because no probability
// depends on them. The last line picks the kept frames: a mark of 37 is block 37 // 16 = 2, row 37
// % 16 = 5. Ten rows a block stay below 16, so no two frames share a mark.
constexpr const char* eendOracle = R"(
w = inputs
features, masks = inputs['features'], inputs['masks']
kv = np.zeros((2, 1, 2, 4, 4))
window = np.zeros((1, 8, 4))
probs = []
for block, mask in zip(features, masks):
    h = np.tanh(block[7:98:10] @ w['project'].T + w['projectBias'])
    m = h.mean(0)
    window = np.concatenate([window[:, :, 1:], m[None, :, None]], 2)
    kv = kv * 0.5 + m.sum()
    logits = (h + 0.5 * window.mean(2)) @ w['speakers'].T + w['speakerBias'] + 0.1 * kv.mean()
    probs.append(mask[:, None] / (1 + np.exp(-logits)))
probs = np.stack(probs)
origin = inputs['origin'].astype(int)
outputs['expected'] = probs[origin // 16, origin % 16]
)";

// A recorder with the bundle's geometry: keeps every block's features and mask, and answers
// probabilities that name the block and row each frame came from (block × 16 + row, / 10⁴).
struct EendRecording {
    std::vector<std::vector<float>> features, masks;
};

void registerEendRecorder(const std::shared_ptr<EendRecording>& recording) {
    const auto reference = LSEENDState::make(testing::smallMetadata());
    const std::pair<const char*, std::shared_ptr<platform::MultiArray>> states[] = {
        {"enc_kv", reference.encRetKv},     {"enc_scale", reference.encRetScale}, {"enc_conv_cache", reference.encConvCache},
        {"cnn_window", reference.cnnWindow}, {"dec_kv", reference.decRetKv},       {"dec_scale", reference.decRetScale}};
    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    std::vector<std::pair<std::string, platform::MultiArray::Shape>> shapes;
    for (const auto& [name, array] : states) shapes.emplace_back(name, array->shape());
    main.run = [recording, shapes](const platform::FeatureProvider& in, platform::ModelState*) {
        // Read before the push below, so the first block is number 0.
        const float block = float(recording->features.size());
        recording->features.push_back(platform::readFloats(*in.requiredFeature("features")));
        recording->masks.push_back(platform::readFloats(*in.requiredFeature("valid_mask")));
        std::vector<float> marks(eendChunk * eendSpeakers);
        // i / eendSpeakers is a whole-number division, so a row's four speakers get the same mark.
        // Block 3 with i = 22 gives row 5 and (48 + 5) / 10000 = 0.0053; the values stay below 1,
        // like probabilities, up to block 624.
        for (std::size_t i = 0; i < marks.size(); ++i) marks[i] = (block * 16 + float(i / eendSpeakers)) / 1e4f;
        platform::BuiltInModel::Outputs outputs;
        outputs["probs"] = platform::MultiArray::make({1, eendChunk, eendSpeakers}, platform::MultiArrayDataType::float32);
        platform::writeFloats(*outputs["probs"], marks);
        // The marks do not depend on the state, so these outputs need only the right names and
        // shapes.
        for (const auto& [name, shape] : shapes) outputs[name + "_new"] = platform::MultiArray::make(shape, platform::MultiArrayDataType::float32);
        return outputs;
    };
    model.metadata = {{"config", testing::smallConfigJson()}};
    platform::registerBuiltInModel("conformance-lseend-recorder", std::move(model));
}

struct EendTurn {
    std::int64_t slot, start, end;
    bool operator==(const EendTurn&) const = default;
};

// Lists the turns speaker by speaker in the order of timeline.speakers(), not by time, so two
// lists are equal only if slots, bounds and order all agree.
std::vector<EendTurn> eendTurns(const DiarizerTimeline& timeline) {
    std::vector<EendTurn> found;
    for (const auto& [index, speaker] : timeline.speakers()) {
        for (const auto& segment : speaker->finalizedSegments()) found.push_back({index, segment.startFrame, segment.endFrame});
    }
    return found;
}

TEST(LSEENDBundleConformance, PredictionsAndSegmentsEqualNumpysAndStreamingEqualsTheWhole) {
    // Placed before the model is loaded, since the bundle holds an ML Program that this backend
    // runs.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writeEendBundle(folder / "ls_eend.mlmodelc", weights);
    const auto audio = testing::toneTurns({{0, 0.3, 1.6}, {2, 1.9, 3.4}, {1, 3.6, 5.0}, {3, 5.3, 6.8}, {0, 7.0, 7.7}}, 8.0);
    const auto model = std::make_shared<LSEENDModel>(folder / "ls_eend.mlmodelc", platform::ComputeUnits::cpuOnly);
    LSEENDDiarizer whole(model);
    // The last argument finalises the session, so the tail of the audio is in the predictions.
    // timeline refers to the one held by whole, which therefore must stay alive and unused until
    // the comparisons are done.
    const auto& timeline = whole.processComplete(audio, std::nullopt, std::nullopt, true);
    const auto predictions = timeline.finalizedPredictions();

    // The blocks the diarizer feeds, and the block and row of every frame it keeps.
    const auto recording = std::make_shared<EendRecording>();
    // The name has to be registered before the recorder's bundle is loaded, and stays so until its
    // run is over.
    registerEendRecorder(recording);
    platform::writeBuiltInModelBundle(folder / "recorder.mlmodelc", "conformance-lseend-recorder");
    LSEENDDiarizer recorder(std::make_shared<LSEENDModel>(folder / "recorder.mlmodelc", platform::ComputeUnits::cpuOnly));
    const auto marks = recorder.processComplete(audio, std::nullopt, std::nullopt, true).finalizedPredictions();
    platform::unregisterBuiltInModel("conformance-lseend-recorder");
    ASSERT_EQ(marks.size(), predictions.size());
    miltest::Array origin{.shape = {std::int64_t(marks.size() / eendSpeakers)}};
    // One value per frame is enough, as its four speakers carry the same mark. Rounding removes
    // the float error of the division by 10000, so the later // and % get whole numbers.
    for (std::size_t i = 0; i < marks.size(); i += eendSpeakers) origin.values.push_back(std::round(marks[i] * 1e4f));

    auto inputs = weights.arrays;
    const auto blocks = std::int64_t(recording->features.size());
    inputs["features"] = {.shape = {blocks, 105, eendMels}};
    inputs["masks"] = {.shape = {blocks, eendChunk}};
    for (std::size_t b = 0; b < recording->features.size(); ++b) {
        inputs["features"].values.insert(inputs["features"].values.end(), recording->features[b].begin(), recording->features[b].end());
        inputs["masks"].values.insert(inputs["masks"].values.end(), recording->masks[b].begin(), recording->masks[b].end());
    }
    inputs["origin"] = origin;
    const auto expected = miltest::runPython(eendOracle, inputs).at("expected").values;
    ASSERT_EQ(expected.size(), predictions.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(predictions[i], expected[i], 1e-4) << i;

    // The segments the project's timeline draws from numpy's probabilities.
    const auto& config = timeline.config();
    // Ties in with the 1e-4 tolerance above: a numpy value further than 1e-4 from a threshold has
    // its counterpart on the same side, so both timelines cut the same segments and can be
    // compared exactly.
    for (const float p : expected) {
        ASSERT_GT(std::fabs(p - config.onsetThreshold), 1e-4f) << "a probability lies at a threshold: choose other seeds";
        ASSERT_GT(std::fabs(p - config.offsetThreshold), 1e-4f) << "a probability lies at a threshold: choose other seeds";
    }
    const DiarizerTimeline reference(expected, config, true);
    const auto turns = eendTurns(timeline);
    EXPECT_EQ(turns, eendTurns(reference));
    // Guards against an empty agreement: two timelines without segments would also be equal.
    std::set<std::int64_t> slots;
    for (const auto& turn : turns) slots.insert(turn.slot);
    EXPECT_EQ(slots.size(), 4u) << "every voice should take its turn";

    // Fed in random pieces, processing after each: the same predictions.
    std::mt19937 random(151);
    // Uses the model that whole has already run, so equal results also need this diarizer to begin
    // from its own fresh state.
    LSEENDDiarizer streamed(model);
    for (std::size_t at = 0; at < audio.size();) {
        const std::size_t count = std::min<std::size_t>(1 + random() % 3000, audio.size() - at);
        streamed.addAudio(std::span(audio).subspan(at, count));
        streamed.process();
        at += count;
    }
    streamed.finalizeSession();
    // Compared without a tolerance: the pieces may not change the blocks fed, and equal blocks
    // through the same model give equal floats.
    EXPECT_EQ(streamed.timeline().finalizedPredictions(), predictions);
    EXPECT_EQ(eendTurns(streamed.timeline()), turns);
}

}  // namespace
}  // namespace sonavel
