/*
 * Tests the step that turns segmentation chunks into speaker embeddings, mostly on a stack of
 * three tiny built-in models. Their outputs are simple functions of their inputs, so a test can
 * read from an embedding which mask and which window of audio reached the models. The fixture
 * registers the models, writes a bundle for each and loads them from there; counters shared with
 * the model functions record how the work was batched. Other tests call the static helpers
 * directly, for tensor shapes, for cutting spans into pieces and for recentring features, the last
 * against numpy.
 */
#include "sonavel/diarizer/offline/extraction/offline-embedding-extractor.hpp"

#include <mutex>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "../../../shared/captured-log.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;
using platform::SizeRange;

// An extent of 0 counts as unknown and is filled from the fallback at the same position. Positions
// beyond the end of the fallback repeat its last value: {1, 0, 0} with [1, 589] gives {1, 589,
// 589}.
TEST(OfflineEmbeddingShapesTest, SizesComeFromTheDeclarations) {
    using E = OfflineEmbeddingExtractor;
    MultiArrayConstraint undeclared;  // no shape, no ranges
    MultiArrayConstraint rangesOnly;
    rangesOnly.shapeConstraint.type = platform::MultiArrayShapeConstraint::Type::range;
    rangesOnly.shapeConstraint.sizeRanges = {SizeRange{0, {}}, SizeRange{0, {}}};
    struct Case {
        std::string name;
        std::optional<MultiArrayConstraint> constraint;
        std::int64_t count;  // with the fallback 589
        std::int64_t hint;
        MultiArray::Shape shape;  // with the fallback [1, 589]
    };
    // Declarations that allow several sizes settle on one: the enumerated case takes its first
    // shape, with 300, and the ranged case the lower bound, 80. Ranges that start at 0 say nothing
    // about the size and lead to the fallback, though they still tell the number of dimensions.
    const std::vector<Case> cases = {
        {"fixed", MultiArrayConstraint::fixed({1, 1, 160000}), 160000, 3, {1, 1, 160000}},
        {"last dimension 0", MultiArrayConstraint::fixed({1, 0}), 1, 2, {1, 589}},
        {"zeros", MultiArrayConstraint::fixed({1, 0, 0}), 589, 3, {1, 589, 589}},
        {"enumerated", MultiArrayConstraint::enumerated({{1, 300}, {1, 589}}), 300, 2, {1, 300}},
        {"ranged", MultiArrayConstraint::ranged({SizeRange{1, 1}, SizeRange{80, 3000}}), 80, 2, {1, 80}},
        {"ranges only", rangesOnly, 589, 2, {1, 589}},
        {"undeclared", undeclared, 589, 0, {1, 589}},
        {"none", std::nullopt, 589, 0, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(E::resolveElementCount(test.constraint, 589), test.count);
        // The two calls below need a declaration to look at; without one only the element count
        // has a fallback.
        if (!test.constraint) continue;
        EXPECT_EQ(E::dimensionHint(*test.constraint), test.hint);
        EXPECT_EQ(E::sanitizedShape(*test.constraint, {1, 589}), test.shape);
    }
    EXPECT_EQ(E::sanitizedShape(MultiArray::Shape{1, 0, 589}, {1, 1, 589}), (MultiArray::Shape{1, 1, 589}));
    EXPECT_EQ(E::sanitizedShape(MultiArray::Shape{0, 0, 0, 0}, {2, 3}), (MultiArray::Shape{2, 3, 3, 3}));
    // With no shape at all the fallback itself is used, and its 0 is raised to 1 so that no extent
    // stays empty.
    EXPECT_EQ(E::sanitizedShape(MultiArray::Shape{}, {0, 5}), (MultiArray::Shape{1, 5}));
}

// A small model stack over 100-sample windows (0.1 s at 1 kHz) and 8 segmentation frames.
// FBANK gives [1, 1, 2, 8] holding the window's first sample in frame 1 of row 0, a frame
// past the window's samples that recentring leaves as it is; the embedding is (the weights'
// sum, that value, then 1s) in float16; rho is the first 128 values.
struct Stack {
    // Guards the two records below, which the model functions update. Tests read them without it,
    // after the extractor call has returned.
    std::mutex lock;
    std::vector<std::size_t> pldaBatches;  // rows of every PldaRho call but the warm-ups
    // Counts embedding runs whose weights add up to more than 0, which is how a test sees that a
    // cached result was used in place of a run.
    std::size_t embeddingCalls = 0;
};

// Tests adjust config first and call extractor() afterwards, since the configuration is handed
// over at construction. The audio comes from ramp() and the segmentation from chunks(), whose
// windows of 0.1 s follow each other without overlap.
class OfflineEmbeddingExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 1000 samples per second over 0.1 s make the 100 samples that the FBANK model declares as
        // its input.
        config.segmentation.sampleRate = 1000;
        config.segmentation.windowDurationSeconds = 0.1;
        config.embedding.minSegmentDurationSeconds = 0.0;

        platform::BuiltInModel fbank;
        fbank.functions["main"] = {
            .inputs = {{"audio", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 100})}}},
            .outputs = {{"fbank_features", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 2, 8})}}},
            .run = [](const platform::FeatureProvider& inputs, platform::ModelState*) {
                const auto audio = platform::readFloats(*inputs.requiredFeature("audio"));
                auto features = MultiArray::make({1, 1, 2, 8}, MultiArrayDataType::float32);
                std::vector<float> values(16, 0.0f);
                // Only this one value depends on the audio, so it identifies the window that was
                // cut out.
                values[1] = audio[0];
                platform::writeFloats(*features, values);
                return platform::BuiltInModel::Outputs{{"fbank_features", features}};
            },
        };
        platform::BuiltInModel embedding;
        // The function captures its own shared pointer to the stack, so the counters stay alive as
        // long as the registered model does.
        embedding.functions["main"] = {
            .inputs = {{"fbank_features", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 2, 8})}},
                       {"weights", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 8})}}},
            .outputs = {{"embedding",
                         {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 256}, MultiArrayDataType::float16)}}},
            .run = [stack = stack](const platform::FeatureProvider& inputs, platform::ModelState*) {
                const auto weights = platform::readFloats(*inputs.requiredFeature("weights"));
                const auto features = platform::readFloats(*inputs.requiredFeature("fbank_features"));
                std::vector<float> values(256, 1.0f);
                values[0] = 0;
                // Summing the weights makes the mask readable from the result: eight frames of
                // weight 1 give 8.
                for (const float weight : weights) values[0] += weight;
                values[1] = features[1];
                {
                    std::lock_guard guard(stack->lock);
                    if (values[0] > 0) ++stack->embeddingCalls;  // the warm-up weighs nothing
                }
                // The array is float32 although the output is declared as float16. Half precision
                // rounds values below 1 by at most about 0.00025, which is why tests compare the
                // second value within 1e-3.
                auto array = MultiArray::make({1, 256}, MultiArrayDataType::float32);
                platform::writeFloats(*array, values);
                return platform::BuiltInModel::Outputs{{"embedding", array}};
            },
        };
        platform::BuiltInModel rho;
        rho.functions["main"].run = [stack = stack](const platform::FeatureProvider& inputs, platform::ModelState*) {
            const auto input = inputs.requiredFeature("embeddings");
            // The batch size is taken from the input, so full and partly filled batches both work
            // and the recorded number is the real row count.
            const std::size_t n = input->shape()[0];
            const auto values = platform::readFloats(*input);
            std::vector<float> out(n * 128);
            // Row j moves from offset 256 j to offset 128 j, keeping its first half: for j = 1 the
            // values 256 … 383 become 128 … 255.
            for (std::size_t j = 0; j < n; ++j) std::copy_n(values.begin() + std::ptrdiff_t(j * 256), 128, out.begin() + std::ptrdiff_t(j * 128));
            // A warm-up batch holds only zeros. Real embeddings have ones from the third value on,
            // so a real batch is always recorded.
            if (std::any_of(values.begin(), values.end(), [](float v) { return v != 0; })) {
                std::lock_guard guard(stack->lock);
                stack->pldaBatches.push_back(n);
            }
            auto array = MultiArray::make({n, 128}, MultiArrayDataType::float32);
            platform::writeFloats(*array, out);
            return platform::BuiltInModel::Outputs{{"rho", array}};
        };
        for (auto& [name, model] : std::vector<std::pair<std::string, platform::BuiltInModel>>{
                 {"test-stack-fbank", fbank}, {"test-stack-embedding", embedding}, {"test-stack-rho", rho}}) {
            // The bundle refers to the model by name, and each model gets a folder of that name
            // for model() to load.
            platform::registerBuiltInModel(name, model);
            platform::writeBuiltInModelBundle(folder / (name + ".mlmodelc"), name);
        }
    }
    // The names live outside the fixture. They are released here so that the next SetUp can
    // register them with functions bound to its own stack.
    void TearDown() override {
        for (const char* name : {"test-stack-fbank", "test-stack-embedding", "test-stack-rho"}) {
            platform::unregisterBuiltInModel(name);
        }
    }
    platform::Model model(const std::string& name) { return platform::Model::load(folder / (name + ".mlmodelc")); }
    // Without the transform the extractor gets a null pointer, which suits tests that never reach
    // the projection or that want to see it refused.
    OfflineEmbeddingExtractor extractor(bool withTransform = true) {
        std::shared_ptr<PLDATransform> transform;
        if (withTransform) transform = std::make_shared<PLDATransform>(model("test-stack-rho"), std::vector<double>{});
        return OfflineEmbeddingExtractor(model("test-stack-fbank"), model("test-stack-embedding"), transform, config);
    }

    // One chunk every 0.1 s whose slot 0 is active on all 8 frames.
    static SegmentationOutput chunks(std::size_t count, std::vector<std::vector<float>> frames = {}) {
        if (frames.empty()) frames.assign(8, {1, 0, 0});
        SegmentationOutput output;
        output.numChunks = std::int64_t(count);
        output.numFrames = std::int64_t(frames.size());
        output.numSpeakers = 3;
        // The frames always share 0.1 s, whatever their number: 8 frames last 12.5 ms each.
        output.frameDuration = 0.1 / double(frames.size());
        for (std::size_t i = 0; i < count; ++i) {
            output.speakerWeights.push_back(frames);
            output.chunkOffsets.push_back(0.1 * double(i));
        }
        return output;
    }

    // Sample i is (i + 1) / 1000, so no two samples are equal and none is 0. A window that starts
    // at sample 200 is recognised by 0.201.
    static std::vector<float> ramp(std::size_t count) {
        std::vector<float> samples(count);
        for (std::size_t i = 0; i < count; ++i) samples[i] = float(i + 1) / 1000.0f;
        return samples;
    }

    testsupport::TemporaryFolder folder;
    std::shared_ptr<Stack> stack = std::make_shared<Stack>();
    OfflineDiarizerConfig config;
    testing::CapturedLog log;
};

// Ten chunks with one active slot give ten embeddings, which reach the projection in batches of at
// most four: 4, 4 and a final 2.
TEST_F(OfflineEmbeddingExtractorTest, OneEmbeddingPerActiveSlotWithItsProjectionAndPldaBatches) {
    config.embedding.batchSize = 4;
    auto stackExtractor = extractor();
    EXPECT_EQ(stackExtractor.modelBatchLimit(), 4);
    const auto samples = ramp(1000);
    const auto timed = stackExtractor.extractEmbeddings(samples, chunks(10));
    ASSERT_EQ(timed.size(), 10u);
    EXPECT_EQ(stack->pldaBatches, (std::vector<std::size_t>{4, 4, 2}));
    for (std::size_t i = 0; i < timed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(timed[i].chunkIndex, std::int64_t(i));
        EXPECT_EQ(timed[i].speakerIndex, 0);
        EXPECT_EQ(timed[i].startFrame, 0);
        // The last frame is inclusive, so eight active frames end at 7, while the end time lies at
        // the close of that frame, 0.1 s after the chunk starts.
        EXPECT_EQ(timed[i].endFrame, 7);
        EXPECT_DOUBLE_EQ(timed[i].startTime, 0.1 * double(i));
        EXPECT_DOUBLE_EQ(timed[i].endTime, 0.1 * double(i) + 0.1);
        // float16 outputs are read as such: the window's first sample, rounded to half precision.
        EXPECT_EQ(timed[i].embedding256[0], 8.0f);
        // Chunk i starts at 0.1 i seconds, which is sample 100 i.
        EXPECT_NEAR(timed[i].embedding256[1], samples[100 * i], 1e-3);
        ASSERT_EQ(timed[i].rho128.size(), 128u);
        // The projection model copies its input and float converts to double without loss, so
        // equality is exact. It shows that each projection belongs to its own embedding across the
        // batch borders.
        EXPECT_EQ(timed[i].rho128[1], double(timed[i].embedding256[1]));
    }
}

TEST_F(OfflineEmbeddingExtractorTest, MasksThatAreTooThinOverlappedOrRepeatedAreHandledAsTheRulesSay) {
    using Rows = std::vector<std::vector<float>>;
    // Slot 0 speaks throughout and slot 1 only in frames 2 and 3, so all of slot 1's speech is
    // overlapped and slot 0 keeps six frames of its own.
    const Rows overlapped = {{1, 0}, {1, 0}, {1, 1}, {1, 1}, {1, 0}, {1, 0}, {1, 0}, {1, 0}};
    struct Case {
        std::string name;
        Rows frames;
        double minSegmentDurationSeconds;  // frames are 12.5 ms
        std::vector<std::vector<float>> masks;  // of the embeddings, in slot order
        std::int64_t startFrame, endFrame;  // of the first
    };
    // The first two cases enclose the least weight a mask needs: a total of 1 gives no embedding,
    // a total of 2 does. In the overlap cases slot 0 has 6 * 12.5 = 75 ms alone, enough for a
    // minimum of 25 ms but not for 100 ms, so the last case goes back to all eight frames. Slot 1
    // gives no embedding in either.
    const std::vector<Case> cases = {
        {"a thin mask is empty", {{1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0, {}, 0, 0},
        {"one frame of weight 2", {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {2, 0}}, 0,
         {{0, 0, 0, 0, 0, 0, 0, 2}}, 7, 7},
        // Overlapped frames weigh nothing; slot 1, speaking only there, is left with too little.
        {"overlap", overlapped, 0.025, {{1, 1, 0, 0, 1, 1, 1, 1}}, 0, 7},
        // Below the least speech without overlap the whole column is used.
        {"fallback", overlapped, 0.1, {{1, 1, 1, 1, 1, 1, 1, 1}}, 0, 7},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Takes effect because the next line builds a new extractor for each case.
        config.embedding.minSegmentDurationSeconds = test.minSegmentDurationSeconds;
        const auto timed = extractor().extractEmbeddings(ramp(300), chunks(1, test.frames));
        ASSERT_EQ(timed.size(), test.masks.size());
        for (std::size_t i = 0; i < timed.size(); ++i) {
            EXPECT_EQ(timed[i].frameWeights, test.masks[i]);
            float sum = 0;
            for (const float weight : test.masks[i]) sum += weight;
            // The first value is the weight sum computed inside the model, so this checks the mask
            // that was really passed in, not just the one reported.
            EXPECT_EQ(timed[i].embedding256[0], sum);
        }
        // A case without embeddings has no first element whose frames could be compared.
        if (timed.empty()) continue;
        EXPECT_EQ(timed[0].startFrame, test.startFrame);
        EXPECT_EQ(timed[0].endFrame, test.endFrame);
    }

    // The mask cache links chunks of one FBANK batch only.
    config.embedding.batchSize = 2;
    // All four chunks have the same mask and so pass the similarity limit of 0.9. With batches of
    // two, chunks 0 and 1 share one run and chunks 2 and 3 another.
    config.embedding.skipStrategy = OfflineDiarizerConfig::MaskSimilarity{0.9f};
    // The cases above have already counted runs on the same stack.
    stack->embeddingCalls = 0;
    const auto reused = extractor().extractEmbeddings(ramp(1000), chunks(4));
    ASSERT_EQ(reused.size(), 4u);
    EXPECT_EQ(stack->embeddingCalls, 2u);
    // Chunk 1 has other audio, so a run of its own would have given about 0.101 in the second
    // value instead of 0.001.
    EXPECT_EQ(reused[1].embedding256, reused[0].embedding256);  // the second chunk reuses the first's
    EXPECT_NE(reused[2].embedding256, reused[1].embedding256);
}

TEST_F(OfflineEmbeddingExtractorTest, ChunkEdgeCases) {
    // The missing transform is no error at construction. It is reported by the first extraction
    // that has an embedding to project, so the same extractor handles silence and then fails on an
    // active chunk.
    auto stackExtractor = extractor(false);
    // Without a valid slot the transform is never needed.
    auto silent = chunks(2, std::vector<std::vector<float>>(8, {0, 0, 0}));
    EXPECT_TRUE(stackExtractor.extractEmbeddings(ramp(300), silent).empty());
    const auto messages = log.messages("OfflineEmbedding");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Embedding extractor produced no valid speaker masks"),
              messages.end());
    // The failure line is reached only if nothing is thrown, so a missing error cannot pass
    // unnoticed. The same pattern is used in the tests below.
    try {
        stackExtractor.extractEmbeddings(ramp(300), chunks(1));
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "Model not loaded: PLDA transform");
    }

    auto withTransform = extractor();
    // A chunk past the end of the audio is dropped; one without offset starts at its index.
    auto output = chunks(3);
    // Two offsets for three chunks: the third falls back to its index and starts two windows of
    // 0.1 s in.
    output.chunkOffsets = {0.0, 0.1};
    const auto timed = withTransform.extractEmbeddings(ramp(300), output);
    ASSERT_EQ(timed.size(), 3u);
    EXPECT_DOUBLE_EQ(timed[2].startTime, 0.2);
    // The audio of 300 samples ends at 0.3 s, so a chunk that starts exactly there has no samples
    // and is dropped like the one at 5 s. Only the chunk at 0 remains.
    output.chunkOffsets = {0.0, 0.3, 5.0};
    EXPECT_EQ(withTransform.extractEmbeddings(ramp(300), output).size(), 1u);

    // Frame rows shorter than the first are refused, never read past.
    auto ragged = chunks(1, std::vector<std::vector<float>>(8, {1, 0, 0}));
    // Only frame 5 is shortened. The first frame sets the expected width of 3, and the error names
    // the chunk, the frame and both widths.
    ragged.speakerWeights[0][5] = {1};
    try {
        withTransform.extractEmbeddings(ramp(300), ragged);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(),
                  "Processing failed: Segmentation chunk 0 has 1 weights in frame 5, fewer than the 3 of its first frame");
    }
}

// Each case takes one feature away from a model that otherwise has everything, and expects the
// constructor to name exactly that feature, both in the error and in the log.
TEST_F(OfflineEmbeddingExtractorTest, ConstructionNeedsEveryFeatureOfTheStack) {
    struct Case {
        std::string model;  // the model that loses a feature
        bool input;
        std::string feature;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"test-stack-fbank", true, "audio", "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {"test-stack-fbank", false, "fbank_features", "FBANK model missing `fbank_features` multiarray output"},
        {"test-stack-embedding", true, "fbank_features", "Embedding model missing `fbank_features` multiarray input"},
        {"test-stack-embedding", true, "weights", "Embedding model missing `weights` multiarray input"},
        {"test-stack-embedding", false, "embedding", "Embedding model missing `embedding` multiarray output"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.message);
        platform::BuiltInModel crippled;
        // Declares the features of the FBANK and the embedding model together, so the same
        // description can take either place. No run function is set, because construction is
        // expected to end at the missing feature.
        crippled.functions["main"].inputs = {{"audio", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 100})}},
                                             {"fbank_features", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 2, 8})}},
                                             {"weights", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 8})}}};
        crippled.functions["main"].outputs = {{"fbank_features", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 2, 8})}},
                                              {"embedding", {}}};
        // A reference into the model, so the erase below changes the description that gets
        // registered.
        auto& features = test.input ? crippled.functions["main"].inputs : crippled.functions["main"].outputs;
        features.erase(test.feature);
        // Registration comes after the erase and before the bundle is written and loaded, so the
        // loaded model shows the reduced list.
        platform::registerBuiltInModel("test-stack-crippled", crippled);
        platform::writeBuiltInModelBundle(folder / "crippled.mlmodelc", "test-stack-crippled");
        const auto crippledModel = platform::Model::load(folder / "crippled.mlmodelc");
        const bool fbank = test.model == "test-stack-fbank";
        // Drops the messages of earlier rounds; the comparison below allows only the one line of
        // this construction.
        log.clear();
        try {
            // In the FBANK cases the crippled model takes both places. It still has all that the
            // embedding model needs, so the error can only come from the FBANK side.
            OfflineEmbeddingExtractor(fbank ? crippledModel : model("test-stack-fbank"),
                                      crippledModel, nullptr, config);
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::modelNotLoaded);
            EXPECT_EQ(error.text(), test.message);
        }
        EXPECT_EQ(log.messages("OfflineEmbedding"), std::vector<std::string>{test.message});
        // The next round registers another description under the same name.
        platform::unregisterBuiltInModel("test-stack-crippled");
    }
}

// The audio has signal in its first 100000 samples and zeros after that. Frame k starts at sample
// 160 k, so frames 0 … 624 touch the signal and frames 625 … 997 see only padding. The mean of
// each row is taken over the first group and subtracted from all 998 frames, the silent ones
// included.
TEST(OfflineEmbeddingRecenterTest, ZeroPaddedWindowsAreRecentredOnTheirSignalAsNumpyDoes) {
    std::mt19937 random(17);
    std::normal_distribution<float> value(0, 3);
    constexpr std::size_t rows = 80, frames = 998;
    auto features = MultiArray::make({1, 1, rows, frames}, MultiArrayDataType::float32);
    std::vector<float> values(rows * frames);
    // The offset of 5 gives the rows a mean well away from 0, so leaving out the subtraction would
    // be far outside the tolerance.
    for (auto& v : values) v = value(random) + 5;
    platform::writeFloats(*features, values);
    auto audio = MultiArray::make({1, 1, 160000}, MultiArrayDataType::float32);
    std::vector<float> samples(160000, 0.0f);
    for (std::size_t i = 0; i < 100000; ++i) samples[i] = value(random) + 0.1f;
    platform::writeFloats(*audio, samples);

    // Works in place, so the original numbers for the oracle come from values and not from the
    // array.
    OfflineEmbeddingExtractor::recenterOnSignal(*features, *audio);
    const auto recentred = platform::readFloats(*features);

    std::ostringstream input;
    // Nine significant digits are enough to restore any float exactly, so Python starts from the
    // same numbers.
    input.precision(9);
    for (const float v : values) input << v << " ";
    const std::string oracle = R"(
import sys
import numpy as np
f = np.array(sys.stdin.read().split(), dtype=np.float32).reshape(80, 998)
n = 100000
# frame k covers samples [160 k, 160 k + 400); it is silent when all of them are zero padding
signal = np.array([min(n, 160 * k) < min(n, 160 * k + 400) and 160 * k < n for k in range(998)])
mean = f[:, signal].astype(np.float64).mean(axis=1).astype(np.float32)
print(" ".join(repr(float(v)) for v in (f - mean[:, None]).reshape(-1)))
)";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input.str());
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream expected(result.output);
    for (std::size_t i = 0; i < recentred.size(); ++i) {
        double reference = 0;
        expected >> reference;
        // Stops at the first difference, as one wrong mean would otherwise report hundreds of
        // frames. The tolerance leaves room for float32 rounding in the mean and the subtraction.
        ASSERT_NEAR(recentred[i], reference, 2e-5) << i;
    }

    // Nothing changes when every frame or no frame is silent, or for other ranks and types.
    const auto unchanged = [&](MultiArray& f, const MultiArray& a) {
        // Takes a copy first, because the call below writes into the same array.
        const auto before = platform::readFloats(f);
        OfflineEmbeddingExtractor::recenterOnSignal(f, a);
        EXPECT_EQ(platform::readFloats(f), before);
    };
    auto silence = MultiArray::make({1, 1, 160000}, MultiArrayDataType::float32);
    unchanged(*features, *silence);
    // 400 + 160 * 997 is the exact length that 998 frames cover, and every sample is 0.5, so no
    // frame is silent.
    auto loud = MultiArray::make({1, 1, 400 + 160 * 997}, MultiArrayDataType::float32);
    platform::writeFloats(*loud, std::vector<float>(loud->count(), 0.5f));
    unchanged(*features, *loud);
    // Uses the half-silent audio from above, which does have frames to recentre on, so that the
    // two dimensions are the reason for leaving the array alone.
    auto flat = MultiArray::make({rows, frames}, MultiArrayDataType::float32);
    unchanged(*flat, *audio);
    auto half = MultiArray::make({1, 1, 160000}, MultiArrayDataType::float16);
    unchanged(*features, *half);
}

TEST_F(OfflineEmbeddingExtractorTest, SpansArePiecedRepeatedAndAveraged) {
    using E = OfflineEmbeddingExtractor;
    using Range = std::pair<std::int64_t, std::int64_t>;
    // 400000 samples need three windows of 160000 or less. The cuts are at thirds rounded down, so
    // the pieces differ by one sample at most and join without a gap.
    EXPECT_EQ(E::spanPieces({0, 400000}, 160000), (std::vector<Range>{{0, 133333}, {133333, 266666}, {266666, 400000}}));
    EXPECT_TRUE(E::spanPieces({5, 5}, 10).empty());
    // A window of length 0 gives no pieces rather than a division by it.
    EXPECT_TRUE(E::spanPieces({0, 5}, 0).empty());

    struct Refusal {
        double start, end;
        std::string description;
    };
    // Formatted as "nan" and followed by the unit s, which gives the "nans" in the expected
    // message.
    const double nan = std::nan("");
    for (const auto& test : std::vector<Refusal>{
             {5.0, 5.0, "Processing failed: embedSpan: empty span [5.0s, 5.0s)"},
             {10.0, 11.0, "Invalid span: span [10.0s, 11.0s) starts after the audio ends (10.0s)"},
             {nan, 1.0, "Invalid span: span [nans, 1.0s) is not finite"},
             {2.0, 1.0, "Invalid span: span [2.0s, 1.0s) ends before it starts"},
         }) {
        SCOPED_TRACE(test.description);
        try {
            // 160000 samples at 16000 per second are 10 s of audio, so a span starting at 10.0 is
            // already past the end.
            E::sampleRange(test.start, test.end, 16000, 160000);
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.description(), test.description);
        }
    }
    // 9.5 s is sample 152000. An end beyond the audio is no error, unlike such a start.
    EXPECT_EQ(E::sampleRange(9.5, 20.0, 16000, 160000), (Range{152000, 160000}));  // cut at the end

    // A 25-sample span in 100-sample windows is repeated: the window starts with its first sample.
    auto stackExtractor = extractor(false);
    const ArrayAudioSampleSource source(ramp(1000));
    // The spans cover samples 200 … 224 and 0 … 249, one shorter than a window and one longer.
    // Results come back in the order of the spans.
    const auto embeddings = stackExtractor.embedSpans(source, {{0.2, 0.225}, {0.0, 0.25}});
    ASSERT_EQ(embeddings.size(), 2u);
    EXPECT_NEAR(embeddings[0][1], 0.201f, 1e-3);
    // 250 samples in three pieces starting at 0, 83 and 166: the mean of their first samples.
    EXPECT_NEAR(embeddings[1][1], (0.001f + 0.084f + 0.167f) / 3, 1e-3);
    EXPECT_EQ(embeddings[1][0], 8.0f);  // every frame weighs 1
    // The span covers 400 samples, yet the result carries its first sample, 0.501. Averaging four
    // pieces from 500, 600, 700 and 800 would give 0.651, so a single embedSpan does not average
    // over the span as embedSpans does.
    EXPECT_NEAR(stackExtractor.embedSpan(source, 0.5, 0.9)[1], 0.501f, 1e-3);
    EXPECT_TRUE(stackExtractor.embedSpans(source, {}).empty());
}

}  // namespace
}  // namespace sonavel
