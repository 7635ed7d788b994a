/*
 * Runs data through a chain of two small built-in models and checks that the arrays are handed on
 * rather than copied. A pooled input buffer goes to the encoder, its output is renamed by a
 * feature provider, and the decoder returns both row sums and the very array it received. Further
 * tests cover the diarizer's variant of chaining, the pairing of batches, and the default model
 * folder. The models are found by registered name, so registration has to come before loading.
 */
#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "sonavel/shared/ane-memory-optimizer.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"
#include "sonavel/shared/zero-copy-feature-provider.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::DictionaryFeatureProvider;
using platform::FeatureProvider;
using platform::ModelState;
using platform::MultiArray;
using platform::MultiArrayDataType;

// Two stages of a synthetic pipeline: an "encoder" that scales its input rows (honouring
// their padding) and a "decoder" that sums each row of what the encoder gave.
platform::BuiltInModel encoder() {
    platform::BuiltInModel model;
    model.functions["main"] = {.run = [](const FeatureProvider& inputs, ModelState*) {
        auto audio = inputs.requiredFeature("audio");
        auto scale = inputs.requiredFeature("scale")->value(0);
        auto encoded = MultiArray::make(audio->shape(), MultiArrayDataType::float32);
        // Goes by logical index, so input and output may have different row padding.
        for (std::size_t i = 0; i < audio->count(); ++i) encoded->setValue(i, audio->value(i) * scale);
        return DictionaryFeatureProvider::Features{{"encoder_output", encoded}};
    }};
    return model;
}

platform::BuiltInModel decoder() {
    platform::BuiltInModel model;
    model.functions["main"] = {.run = [](const FeatureProvider& inputs, ModelState*) {
        auto hidden = inputs.requiredFeature("hidden");
        // The sums are built up in place, which relies on the new array starting at zero.
        auto sums = MultiArray::make({hidden->rowCount()}, MultiArrayDataType::float32);
        for (std::size_t i = 0; i < hidden->count(); ++i) {
            // With rows of 20, logical index 25 belongs to row 1.
            std::size_t row = i / hidden->rowLength();
            sums->setValue(row, sums->value(row) + hidden->value(i));
        }
        // Giving the input back as "seen" lets the test compare pointers and prove that no copy
        // was made on the way.
        return DictionaryFeatureProvider::Features{{"row_sums", sums}, {"seen", hidden}};
    }};
    return model;
}

class ModelChainTest : public ::testing::Test {
protected:
    // The bundles written by the test carry these names, and loading looks the models up by them.
    void SetUp() override {
        platform::registerBuiltInModel("test-encoder", encoder());
        platform::registerBuiltInModel("test-decoder", decoder());
    }
    void TearDown() override {
        platform::unregisterBuiltInModel("test-encoder");
        platform::unregisterBuiltInModel("test-decoder");
    }
    testsupport::TemporaryFolder folder_;
};

TEST_F(ModelChainTest, OutputsFlowIntoTheNextModelWithoutACopy) {
    const auto repository = folder_ / "Models" / "synthetic";
    platform::writeBuiltInModelBundle(repository / "Encoder.mlmodelc", "test-encoder");
    platform::writeBuiltInModelBundle(repository / "Decoder.mlmodelc", "test-decoder");
    auto configuration = MLModelConfigurationUtils::defaultConfiguration(platform::ComputeUnits::cpuAndNeuralEngine);
    auto encoderModel = platform::Model::load(repository / "Encoder.mlmodelc", configuration);
    auto decoderModel = platform::Model::load(repository / "Decoder.mlmodelc", configuration);
    EXPECT_EQ(encoderModel.configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(encoderModel.configuration().allowLowPrecisionAccumulationOnGPU);

    ANEMemoryOptimizer optimizer;
    auto audio = optimizer.getPooledBuffer("audio", {2, 20}, MultiArrayDataType::float32);  // rows padded to 32
    std::vector<float> samples(40);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    // The 40 samples are contiguous while the rows are padded, so sample 20 has to land at the
    // start of the second row. The sums at the end would be off if it fell into the padding.
    optimizer.optimizedCopy(samples, *audio, 0, true);
    auto scale = optimizer.createAlignedArray({1}, MultiArrayDataType::float32);
    scale->setValue(0, 0.5);

    auto encoded = compatPrediction(encoderModel, ZeroCopyFeatureProvider({{"audio", audio}, {"scale", scale}}));
    // Only the name changes: the decoder asks for "hidden" where the encoder offers
    // "encoder_output".
    auto chained = ZeroCopyFeatureProvider::chain(encoded, "encoder_output", "hidden");
    ASSERT_TRUE(chained.has_value());
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"hidden"}));
    auto decoded = compatPrediction(decoderModel, *chained);

    // Compares array pointers, not contents.
    EXPECT_EQ(decoded.featureValue("seen"), encoded.featureValue("encoder_output"));
    auto sums = decoded.requiredFeature("row_sums");
    // Row 0 holds 0 to 19, which add up to 190 and give 95 after scaling by 0.5.
    EXPECT_EQ(sums->value(0), 0.5 * (19 * 20 / 2));
    // Row 1 holds 20 to 39: 780 less 190 is 590, halved to 295.
    EXPECT_EQ(sums->value(1), 0.5 * (39 * 40 / 2 - 19 * 20 / 2));
    // Chaining an output that the model did not give yields an empty optional instead of an error.
    EXPECT_FALSE(ZeroCopyFeatureProvider::chain(encoded, "logits", "hidden").has_value());
    EXPECT_EQ(decoded.featureValue("logits"), nullptr);
}

TEST(ZeroCopyDiarizerFeatureProviderTest, ChainsOverExtraFeaturesAndPairsBatches) {
    auto array = [] { return MultiArray::make({1, 160000}, MultiArrayDataType::float32); };
    DictionaryFeatureProvider segmentation({{"segments", array()}});
    auto stale = array();
    // The extra features also contain a "mask". The chained array must win over that stale one,
    // while "waveform" is kept.
    auto chained = ZeroCopyDiarizerFeatureProvider::chain(segmentation, "segments", "mask",
                                                          {{"mask", stale}, {"waveform", array()}});
    ASSERT_TRUE(chained.has_value());
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"mask", "waveform"}));
    EXPECT_EQ(chained->featureValue("mask"), segmentation.featureValue("segments"));
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(segmentation, "embeddings", "mask", {}).has_value());

    std::vector<std::shared_ptr<MultiArray>> waveforms = {array(), array(), array()};
    std::vector<std::shared_ptr<MultiArray>> masks = {array(), array()};
    auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    // Three waveforms and two masks make two pairs: the shorter list decides, and the third
    // waveform is left out.
    ASSERT_EQ(batch.size(), 2u);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].featureNames(), (std::set<std::string>{"mask", "waveform"}));
        EXPECT_EQ(batch[i].featureValue("waveform"), waveforms[i]);
        EXPECT_EQ(batch[i].featureValue("mask"), masks[i]);
    }
    // The pairs go to a model's batch prediction as they are.
    const platform::ArrayBatchProvider inputs(batch);
    ASSERT_EQ(inputs.count(), 2u);
    EXPECT_EQ(inputs.features(1).featureValue("waveform"), waveforms[1]);
}

TEST(MLModelConfigurationUtilsTest, ModelsLiveUnderApplicationSupportAndNothingIsCreated) {
    testsupport::TemporaryFolder home;
    // The environment is injected with no variable set and a temporary home, so the result does
    // not depend on the machine running the test.
    platform::FolderEnvironment environment{
        .variable = [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
        .home = [&] { return home.path(); },
    };
    const auto models = home.path() / ".local/share/Sonavel/Models";
    struct Case {
        std::optional<Repo> repo;
        std::filesystem::path expected;
    };
    // Without a repo the result is the common parent folder. A repo adds its own folder, which may
    // be nested, as with "ls-eend/ami".
    const Case cases[] = {
        {std::nullopt, models},
        {Repo::parakeetV3, models / "parakeet-tdt-0.6b-v3"},
        {Repo::lseendAmi, models / "ls-eend" / "ami"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.string());
        EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(c.repo, environment), c.expected);
    }
    // Working out the path must not touch the disk, so even the first folder below home stays
    // absent.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".local"));
}

}  // namespace
}  // namespace sonavel
