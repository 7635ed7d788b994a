/*
 * Checks the value types under the LS-EEND model: metadata decoding, derived sizes and refusal of
 * bad geometries, then the recurrent state arrays, then the input object that binds those arrays
 * to a prediction. Every test starts from the small geometry and changes a copy, so the expected
 * numbers follow from that one configuration. Array identity matters as much as content here,
 * since the input hands out the state's own arrays both as features and as output backings.
 */
#include "sonavel/diarizer/lseend/lseend-types.hpp"

#include <gtest/gtest.h>

#include "lseend-test-model.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/lseend/lseend-inference.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

TEST(LSEENDMetadataTest, DecodesEitherSpellingAndDerivesSizes) {
    const auto m = testing::smallMetadata();
    EXPECT_EQ(m.chunkSize, 10);
    EXPECT_FLOAT_EQ(m.frameDurationSeconds, 0.1f);
    EXPECT_EQ(m.encNLayers, 2);
    EXPECT_EQ(m.convKernelSize, 3);
    // 105 is 9 steps of 10 frames between the ten outputs, plus a window of 7 + 1 + 7 frames.
    EXPECT_EQ(m.melFrames(), 105);
    EXPECT_EQ(m.nFFT(), 256);
    EXPECT_EQ(m.headDim(), 4);
    // Encoding uses the camel-case keys and reads back the same.
    EXPECT_EQ(LSEENDMetadata::decode(m.encode()), m);
    // The source text spells this key enc_n_layers, so finding the camel-case form shows that
    // encoding does not echo the input.
    EXPECT_NE(m.encode().find("\"encNLayers\":2"), std::string::npos);

    struct Window {
        std::int64_t winLength, nFFT;
    };
    // The FFT size is the smallest power of two not below the window: 400 gives 512, 512 stays and
    // 513 moves up to 1024. An empty window gives 0 and not 1.
    for (const auto& w : {Window{400, 512}, Window{512, 512}, Window{513, 1024}, Window{1, 1}, Window{0, 0}}) {
        LSEENDMetadata sized = m;
        sized.winLength = w.winLength;
        EXPECT_EQ(sized.nFFT(), w.nFFT) << w.winLength;
    }

    // A missing key or a value of the wrong kind is the JSON reader's error; there are no defaults.
    EXPECT_THROW(LSEENDMetadata::decode(R"({"chunkSize": 10})"), platform::JsonError);
    auto text = testing::smallConfigJson();
    // 17 is the length of the fragment being replaced. The number becomes a string with the same
    // digits, so only the kind of the value is wrong.
    text.replace(text.find("\"subsampling\": 10"), 17, "\"subsampling\": \"10\"");
    EXPECT_THROW(LSEENDMetadata::decode(text), platform::JsonError);
}

TEST(LSEENDMetadataTest, GeometriesThatCannotRunAreRefused) {
    struct Case {
        const char* name;
        void (*change)(LSEENDMetadata&);
    };
    // Each case spoils the valid geometry in one respect. With nUnits and nHeads both 2^40 the
    // head dimension is still 1, yet their product, 2^80, does not fit in 64 bits, so the check
    // has to catch products and not just single values.
    const Case cases[] = {
        {"no heads", [](LSEENDMetadata& m) { m.nHeads = 0; }},
        {"negative layers", [](LSEENDMetadata& m) { m.encNLayers = -1; }},
        {"negative delay", [](LSEENDMetadata& m) { m.convDelay = -2; }},
        {"zero hop", [](LSEENDMetadata& m) { m.hopLength = 0; }},
        {"zero chunk", [](LSEENDMetadata& m) { m.chunkSize = 0; }},
        {"no frame duration", [](LSEENDMetadata& m) { m.frameDurationSeconds = 0; }},
        {"state products overflow", [](LSEENDMetadata& m) { m.nUnits = m.nHeads = std::int64_t(1) << 40; }},
        {"decoder state too large", [](LSEENDMetadata& m) { m.maxNspks = std::int64_t(1) << 62; }},
        {"block too large", [](LSEENDMetadata& m) { m.subsampling = std::int64_t(1) << 50; }},
        {"window too large", [](LSEENDMetadata& m) { m.winLength = std::int64_t(1) << 62; }},
    };
    // The unchanged geometry must pass first; otherwise the refusals below would prove nothing
    // about the changes.
    EXPECT_EQ(testing::smallMetadata().validationProblem(), std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = testing::smallMetadata();
        c.change(m);
        EXPECT_TRUE(m.validationProblem().has_value());
    }

    // At load such a model is initializationFailed, never a division by zero or a huge allocation.
    testsupport::TemporaryFolder folder;
    auto script = std::make_shared<testing::LSEENDScript>();
    auto text = testing::smallConfigJson();
    text.replace(text.find("\"n_heads\": 2"), 12, "\"n_heads\": 0");
    testing::writeLSEENDBundle(folder / "a.mlmodelc", "test-lseend-types-a", script, text);
    testing::writeLSEENDBundle(folder / "b.mlmodelc", "test-lseend-types-b", script, std::nullopt);
    // The first bundle has a configuration that decodes but cannot run, the second has none. The
    // message names the field nHeads although the text spelled it n_heads.
    for (const auto& [bundle, message] : {std::pair{"a.mlmodelc", "Unusable model geometry: nHeads must be at least 1, not 0"},
                                          std::pair{"b.mlmodelc", "No `config` found in model metadata"}}) {
        // Caught by hand because the error's case and its full message are both compared, which
        // EXPECT_THROW cannot do.
        try {
            LSEENDModel model(folder / bundle, platform::ComputeUnits::cpuOnly);
            ADD_FAILURE() << "loaded " << bundle;
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.errorCase(), LSEENDError::Case::initializationFailed);
            EXPECT_EQ(error.message(), message);
        }
    }
    // The registrations do not go away with the temporary folder, so they are removed by name.
    platform::unregisterBuiltInModel("test-lseend-types-a");
    platform::unregisterBuiltInModel("test-lseend-types-b");
}

// The shapes follow from the configuration: 2 encoder layers, 2 heads and a head dimension of 8 /
// 2 = 4 give {2, 1, 2, 4, 4}, and the window keeps 2 x convDelay = 4 columns of 8 units.
TEST(LSEENDStateTest, ShapesAndCopies) {
    auto m = testing::smallMetadata();
    auto state = LSEENDState::make(m);
    EXPECT_EQ(state.encRetKv->shape(), (platform::MultiArray::Shape{2, 1, 2, 4, 4}));
    EXPECT_EQ(state.encConvCache->shape(), (platform::MultiArray::Shape{2, 1, 3, 8}));
    EXPECT_EQ(state.cnnWindow->shape(), (platform::MultiArray::Shape{1, 8, 4}));
    EXPECT_EQ(state.decRetKv->shape(), (platform::MultiArray::Shape{1, 4, 2, 4, 4}));
    // No delay is a valid geometry: the window becomes an array with an empty last dimension
    // instead of an error.
    m.convDelay = 0;
    EXPECT_EQ(LSEENDState::make(m).cnnWindow->shape(), (platform::MultiArray::Shape{1, 8, 0}));

    // 2 x 1 x 3 x 8 = 48 different values, so an element copied to the wrong place would show.
    std::vector<float> ramp(state.encConvCache->count());
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
    platform::writeFloats(*state.encConvCache, ramp);
    auto copy = state.copy();
    EXPECT_NE(copy.encConvCache, state.encConvCache);
    EXPECT_EQ(platform::readFloats(*copy.encConvCache), ramp);
    platform::writeFloats(*copy.encConvCache, std::vector<float>(ramp.size(), 5.0f));
    EXPECT_EQ(platform::readFloats(*state.encConvCache), ramp);  // the source is untouched

    const auto target = LSEENDState::make(testing::smallMetadata());
    const auto before = target.encConvCache;
    // This form fills arrays that already exist. Anything bound to the target's arrays, as an
    // LSEENDInput is to its state's, therefore sees the new contents without being bound again.
    state.copy(target);
    EXPECT_EQ(target.encConvCache, before);  // the same array objects, new contents
    EXPECT_EQ(platform::readFloats(*target.encConvCache), ramp);
    state.reset();
    EXPECT_EQ(platform::readFloats(*state.encConvCache), std::vector<float>(ramp.size(), 0.0f));
}

TEST(LSEENDInputTest, LoadingCountsWarmUpAndRefusesWrongSizes) {
    LSEENDInput input(testing::smallMetadata());
    // The six state arrays plus "features" and "valid_mask". A name that is only an output, such
    // as "probs", gives a null value below and does not throw.
    EXPECT_EQ(input.featureNames().size(), 8u);
    EXPECT_EQ(input.featureValue("enc_kv"), input.state().encRetKv);
    EXPECT_EQ(input.featureValue("probs"), nullptr);
    // The backing of "dec_kv_new" is the very array that serves as the "dec_kv" input, so a
    // prediction that honours the backings leaves the next state in place for the following call.
    EXPECT_EQ(input.predictionOptions().outputBackings.at("dec_kv_new"), input.state().decRetKv);

    std::vector<float> mel(105 * 23, 0.5f);
    // Warm-up frames are the zeros of the mask. Negative zero compares equal to zero, so it counts
    // and the result is 2.
    std::vector<float> mask = {0, -0.0f, 1, 1, 1, 1, 1, 1, 1, 1};
    input.loadInputs(mel, mask);
    EXPECT_EQ(input.warmupFrames(), 2);
    // An explicit count wins over the mask, which has no zeros here and would give 0.
    input.loadInputs(mel, std::vector<float>(10, 1.0f), 3);
    EXPECT_EQ(input.warmupFrames(), 3);

    // A wrong mask is refused before the frames are looked at: nothing is copied.
    const auto melBefore = platform::readFloats(*input.melFeatures());
    try {
        // Both arguments have the wrong size, so the message shows which one is checked first: 5
        // and 10 are the mask's sizes. The value 9 differs from the 0.5 loaded before, so even a
        // partial copy would be noticed.
        input.loadInputs(std::vector<float>(7, 9.0f), std::vector<float>(5, 0.0f));
        ADD_FAILURE() << "accepted a short mask";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.errorCase(), LSEENDError::Case::invalidInputSize);
        EXPECT_EQ(error.message(), "Input size mismatch: new=5 expected=10");
    }
    EXPECT_EQ(platform::readFloats(*input.melFeatures()), melBefore);
    // With a good mask the frames are checked too: 7 values where 105 x 23 = 2415 are needed.
    EXPECT_THROW(input.loadInputs(std::vector<float>(7, 9.0f), mask), LSEENDError);

    // A new state rebinds the outputs.
    auto fresh = LSEENDState::make(testing::smallMetadata());
    // Without the rebinding, predictions would go on writing into the arrays of the previous
    // state.
    input.setState(fresh);
    EXPECT_EQ(input.predictionOptions().outputBackings.at("enc_scale_new"), fresh.encRetScale);
}

}  // namespace
}  // namespace sonavel
