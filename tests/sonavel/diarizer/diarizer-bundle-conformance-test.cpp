// The segmentation-embedding diarizer on ML Program bundles: a powerset segmentation
// network (a filter bank every 270 samples, log energies, linear, softmax over the seven
// classes) and an embedding network (a filter bank, log energies, pooling weighted by the
// speaker mask, linear) with the pair's real names and shapes, written with random weights
// beside a few filters tuned to the test voices, loaded through DiarizerModels and run by
// DiarizerManager over 25 s of three turns. numpy runs both networks on every chunk; the
// expected timeline is the same manager over registered models that answer numpy's values.

#include <cmath>
#include <numbers>
#include <set>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/diarizer-manager.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"
#include "tone-voices.hpp"

namespace sonavel {
namespace {

constexpr int pairTaps = 991, pairStep = 270, pairFrames = 589, pairChunk = 160000;
constexpr int segmentationBank = 8, embeddingBank = 16, pairEmbedding = 256;
constexpr double pairVoiceHz[] = {300, 800, 1900};  // the tone voices' bands

// Rows 2k and 2k + 1 of a [rows, 1, 991] bank become a Hann-windowed cosine and sine at
// voice k's tone, so the log energies of the pair follow that voice whatever its phase.
void tuneBank(miltest::Array& bank) {
    for (int k = 0; k < 3; ++k) {
        for (int n = 0; n < pairTaps; ++n) {
            const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / (pairTaps - 1));
            const double phase = 2 * std::numbers::pi * pairVoiceHz[k] * n / 16000;
            // Scaled so a voice's amplitude of 0.5 gives outputs near 10.
            const double scale = 40.0 / pairTaps * hann;
            bank.values[std::size_t((2 * k) * pairTaps + n)] = float(scale * std::cos(phase));
            bank.values[std::size_t((2 * k + 1) * pairTaps + n)] = float(scale * std::sin(phase));
        }
    }
}

// "energies" [rows, bank, 589] from audio [rows, 1, 160000].
void bankStatements(miltest::FamilyBundle& bundle, const std::string& audio, const std::string& rows, int bank,
                    const miltest::Array& weights) {
    const std::string b = std::to_string(bank);
    bundle.program.op("tensor<fp32, [" + rows + ", " + b + ", 589]> f = conv(x = " + audio + ", weight = " + bundle.weight(weights) +
            ", strides = tensor<int32, [1]>([270]), pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .op("tensor<fp32, [" + rows + ", " + b + ", 589]> f2 = square(x = f)")
        .op("tensor<fp32, [" + rows + ", " + b + ", 589]> f3 = add(x = f2, y = fp32(1))")
        .op("tensor<fp32, [" + rows + ", " + b + ", 589]> energies = log(x = f3)");
}

void writePairBundles(const std::filesystem::path& folder, miltest::NamedWeights& w) {
    auto& segBank = w.add("segBank", {segmentationBank, 1, pairTaps}, 0.002f);
    tuneBank(segBank);
    // Silence wins where no band is loud; a voice's class wins where its pair is loud.
    auto& classes = w.add("classes", {7, segmentationBank}, 0.05f);
    auto& classBias = w.add("classBias", {7}, 0.05f);
    for (int j = 0; j < 6; ++j) classes.values[std::size_t(j)] -= 0.5f;
    classBias.values[0] += 2.0f;
    for (int k = 0; k < 3; ++k) {
        classes.values[std::size_t((1 + k) * segmentationBank + 2 * k)] += 1.0f;
        classes.values[std::size_t((1 + k) * segmentationBank + 2 * k + 1)] += 1.0f;
        classBias.values[std::size_t(1 + k)] -= 2.0f;
    }
    for (int c = 4; c < 7; ++c) classBias.values[std::size_t(c)] -= 4.0f;
    miltest::FamilyBundle segmentation;
    segmentation.program.input("tensor<fp32, [1, 1, 160000]>", "audio");
    bankStatements(segmentation, "audio", "1", segmentationBank, segBank);
    segmentation.program.op("tensor<fp32, [1, 589, 8]> e = transpose(x = energies, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 589, 7]> logits = linear(x = e, weight = " + segmentation.weight(classes) +
            ", bias = " + segmentation.weight(classBias) + ")")
        .op("tensor<fp32, [1, 589, 7]> segments = softmax(x = logits, axis = int32(-1))")
        .output("segments");
    segmentation.write(folder / std::string(ModelNames::Diarizer::segmentationFile));

    auto& embBank = w.add("embBank", {embeddingBank, 1, pairTaps}, 0.002f);
    tuneBank(embBank);
    miltest::FamilyBundle embedding;
    embedding.program.input("tensor<fp32, [3, 160000]>", "waveform")
        .input("tensor<fp32, [3, 589]>", "mask")
        .op("tensor<fp32, [3, 1, 160000]> rows = expand_dims(x = waveform, axes = tensor<int32, [1]>([1]))");
    bankStatements(embedding, "rows", "3", embeddingBank, embBank);
    embedding.program.op("tensor<fp32, [3, 1, 589]> m = expand_dims(x = mask, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [3, 16, 589]> weighted = mul(x = energies, y = m)")
        .op("tensor<fp32, [3, 16]> total = reduce_sum(x = weighted, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))")
        .op("tensor<fp32, [3, 1]> count = reduce_sum(x = mask, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))")
        .op("tensor<fp32, [3, 1]> count1 = add(x = count, y = fp32(0x1.0c6f7ap-20))")
        .op("tensor<fp32, [3, 16]> pooled = real_div(x = total, y = count1)")
        .op("tensor<fp32, [3, 256]> embedding = linear(x = pooled, weight = " +
            embedding.weight(w.add("project", {pairEmbedding, embeddingBank}, 0.3f)) +
            ", bias = " + embedding.weight(w.add("projectBias", {pairEmbedding}, 0.05f)) + ")")
        .output("embedding");
    embedding.write(folder / std::string(ModelNames::Diarizer::embeddingFile));
}

// Per chunk (10 s, the last padded with zeros): the segmentation scores and, for the
// embedding, each frame's projection of its log energies: the masked mean of those is the
// embedding of any mask (the projection is affine, so it commutes with the weighted mean).
constexpr const char* pairOracle = R"(
w = inputs
audio = inputs['audio'][0].astype(np.float64)
chunks = int(np.ceil(audio.size / 160000))
padded = np.zeros(chunks * 160000)
padded[:audio.size] = audio
def energies(x, bank):
    frames = np.stack([x[f * 270:f * 270 + 991] for f in range(589)])
    return np.log1p((frames @ bank[:, 0, :].T) ** 2)
scores, projected, margins = [], [], []
for c in range(chunks):
    x = padded[c * 160000:(c + 1) * 160000]
    logits = energies(x, w['segBank']) @ w['classes'].T + w['classBias']
    top = np.sort(logits, -1)
    margins.append((top[:, -1] - top[:, -2]).min())
    e = np.exp(logits - logits.max(-1, keepdims=True))
    scores.append(e / e.sum(-1, keepdims=True))
    projected.append(energies(x, w['embBank']) @ w['project'].T + w['projectBias'])
outputs['chunks'] = padded.reshape(chunks, 160000)
outputs['scores'] = np.stack(scores)
outputs['projected'] = np.stack(projected)
outputs['margin'] = np.array([min(margins)])
)";

// The chunk whose audio the input starts with.
std::size_t pairChunkOf(const std::vector<float>& input, const miltest::Array& chunks) {
    for (std::size_t c = 0; c < std::size_t(chunks.shape[0]); ++c) {
        if (std::equal(input.begin(), input.begin() + pairChunk, chunks.values.begin() + std::ptrdiff_t(c * pairChunk))) return c;
    }
    ADD_FAILURE() << "the manager asked for audio that is no chunk";
    return 0;
}

// The pair as registered models answering numpy's scores and projections.
void registerPairReplay(const std::map<std::string, miltest::Array>& expected) {
    const auto& chunks = expected.at("chunks");
    const auto& scores = expected.at("scores");
    const auto& projected = expected.at("projected");
    platform::BuiltInModel segmentation, embedding;
    segmentation.functions["main"].run = [&chunks, &scores](const platform::FeatureProvider& in, platform::ModelState*) {
        const std::size_t c = pairChunkOf(platform::readFloats(*in.requiredFeature("audio")), chunks);
        auto array = platform::MultiArray::make({1, std::size_t(pairFrames), 7}, platform::MultiArrayDataType::float32);
        const auto first = scores.values.begin() + std::ptrdiff_t(c * pairFrames * 7);
        platform::writeFloats(*array, std::vector<float>(first, first + pairFrames * 7));
        return platform::BuiltInModel::Outputs{{"segments", array}};
    };
    embedding.functions["main"].run = [&chunks, &projected](const platform::FeatureProvider& in, platform::ModelState*) {
        const std::size_t c = pairChunkOf(platform::readFloats(*in.requiredFeature("waveform")), chunks);
        const auto mask = platform::readFloats(*in.requiredFeature("mask"));
        std::vector<double> sum(pairEmbedding, 0.0);
        double weight = 0;
        for (std::size_t t = 0; t < std::size_t(pairFrames); ++t) {
            weight += mask[t];
            for (std::size_t j = 0; j < std::size_t(pairEmbedding); ++j) {
                sum[j] += mask[t] * projected.values[(c * pairFrames + t) * pairEmbedding + j];
            }
        }
        std::vector<float> rows(3 * pairEmbedding, 0.0f);
        for (std::size_t j = 0; j < std::size_t(pairEmbedding); ++j) rows[j] = float(sum[j] / weight);
        auto array = platform::MultiArray::make({3, std::size_t(pairEmbedding)}, platform::MultiArrayDataType::float32);
        platform::writeFloats(*array, rows);
        return platform::BuiltInModel::Outputs{{"embedding", array}};
    };
    platform::registerBuiltInModel("conformance-pair-segmentation", std::move(segmentation));
    platform::registerBuiltInModel("conformance-pair-embedding", std::move(embedding));
}

DiarizationResult diarizeWithPair(const std::filesystem::path& folder, const std::vector<float>& audio) {
    DiarizerManager manager;
    manager.initialize(DiarizerModels::load(folder / std::string(ModelNames::Diarizer::segmentationFile),
                                            folder / std::string(ModelNames::Diarizer::embeddingFile)));
    return manager.performCompleteDiarization(audio);
}

TEST(DiarizerBundleConformance, TimelineEqualsTheManagerOverNumpysScoresAndEmbeddings) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writePairBundles(folder / "program", weights);
    // The second voice's turn crosses the first chunk boundary; the first voice comes back
    // in the last, short chunk.
    const auto audio = testing::toneRecording({{0, 1.0, 5.5}, {1, 7.0, 14.0}, {0, 20.5, 24.0}}, 25.0);
    const auto result = diarizeWithPair(folder / "program", audio);

    auto inputs = weights.arrays;
    inputs["audio"] = {.shape = {1, std::int64_t(audio.size())}, .values = audio};
    const auto expected = miltest::runPython(pairOracle, inputs);
    ASSERT_GT(expected.at("margin").values[0], 1e-3f) << "two classes of a frame are too close: choose other seeds";

    // The network's scores of a chunk, value by value.
    const auto segmentation = platform::Model::load(folder / "program" / std::string(ModelNames::Diarizer::segmentationFile));
    const auto& chunks = expected.at("chunks");
    std::vector<float> second(chunks.values.begin() + pairChunk, chunks.values.begin() + 2 * pairChunk);
    const auto scored = segmentation.prediction(platform::DictionaryFeatureProvider(
        {{"audio", miltest::multiArray({.shape = {1, 1, pairChunk}, .values = second})}}));
    const auto actual = platform::readFloats(*scored.requiredFeature("segments"));
    ASSERT_EQ(actual.size(), std::size_t(pairFrames * 7));
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected.at("scores").values[std::size_t(pairFrames * 7) + i], 1e-4) << i;
    }

    registerPairReplay(expected);
    platform::writeBuiltInModelBundle(folder / "built-in" / std::string(ModelNames::Diarizer::segmentationFile), "conformance-pair-segmentation");
    platform::writeBuiltInModelBundle(folder / "built-in" / std::string(ModelNames::Diarizer::embeddingFile), "conformance-pair-embedding");
    const auto reference = diarizeWithPair(folder / "built-in", audio);
    platform::unregisterBuiltInModel("conformance-pair-segmentation");
    platform::unregisterBuiltInModel("conformance-pair-embedding");

    // Both voices are told apart and the first is recognised again two chunks later.
    std::set<std::string> speakers;
    for (const auto& segment : reference.segments) speakers.insert(segment.speakerId);
    ASSERT_EQ(speakers.size(), 2u);
    ASSERT_EQ(result.segments.size(), reference.segments.size());
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& got = result.segments[i];
        const auto& want = reference.segments[i];
        EXPECT_EQ(got.speakerId, want.speakerId);
        EXPECT_EQ(got.startTimeSeconds, want.startTimeSeconds);
        EXPECT_EQ(got.endTimeSeconds, want.endTimeSeconds);
        ASSERT_EQ(got.embedding.size(), want.embedding.size());
        for (std::size_t j = 0; j < got.embedding.size(); ++j) EXPECT_NEAR(got.embedding[j], want.embedding[j], 1e-4) << j;
    }
}

}  // namespace
}  // namespace sonavel
