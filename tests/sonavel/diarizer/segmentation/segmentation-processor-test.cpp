/*
 * Drives SegmentationProcessor with a model whose answer the test scripts and whose audio input it
 * records. The fixture registers the model, writes a bundle for it and loads that; a test then
 * sets the scripted answer, calls getSegments, and looks at the speaker activity returned or at
 * the recorded audio. The answer must be set before getSegments, since the model calls it on every
 * prediction. The powerset conversion is also tested directly, without a model.
 */
#include "sonavel/diarizer/segmentation/segmentation-processor.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/diarizer-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// A model that answers "segments" as the test scripts it and keeps the audio it was given.
struct Script {
    // Held by the model while it stores the audio and calls segments; the tests read audio only
    // after getSegments has returned.
    std::mutex lock;
    std::vector<float> audio;
    // Returning null makes the model leave "segments" out of its outputs. An empty function would
    // throw when called.
    std::function<std::shared_ptr<MultiArray>()> segments;
};

class SegmentationProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::BuiltInModel model;
        // The closure holds its own reference to the script, not to the fixture, so the script
        // lives as long as the registered function.
        model.functions["main"].run = [script = script](const platform::FeatureProvider& inputs, platform::ModelState*) {
            std::lock_guard guard(script->lock);
            script->audio = platform::readFloats(*inputs.requiredFeature("audio"));
            platform::BuiltInModel::Outputs outputs;
            if (auto segments = script->segments()) outputs["segments"] = segments;
            return outputs;
        };
        platform::registerBuiltInModel("test-scripted-segmentation", std::move(model));
        platform::writeBuiltInModelBundle(folder / "Segmentation.mlmodelc", "test-scripted-segmentation");
        // The model can only be loaded once its bundle is on disk, hence the optional filled here.
        segmentation.emplace(platform::Model::load(folder / "Segmentation.mlmodelc"));
    }
    // The next test registers the same name with its own script, so this one must be gone by then.
    void TearDown() override { platform::unregisterBuiltInModel("test-scripted-segmentation"); }

    // Scores [1, frames, classes] of the given type and layout.
    static std::shared_ptr<MultiArray> scores(const std::vector<std::vector<float>>& frames, MultiArrayDataType type,
                                              platform::MultiArrayLayout layout = platform::MultiArrayLayout::padded) {
        // With no frames there is no first row to measure, so the width falls back to 7.
        const std::size_t classes = frames.empty() ? 7 : frames.front().size();
        auto array = MultiArray::make({1, frames.size(), classes}, type, true, layout);
        std::vector<float> values;
        // Values are joined frame after frame without gaps; writeFloats places them in whatever
        // layout the array has.
        for (const auto& frame : frames) values.insert(values.end(), frame.begin(), frame.end());
        platform::writeFloats(*array, values);
        return array;
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    testsupport::TemporaryFolder folder;
    std::optional<platform::Model> segmentation;
    SegmentationProcessor processor;
};

// The 0.9 stands clear of the 0.1 elsewhere, so the best class is unambiguous. As the tests expect
// them, class 0 is silence, 1 to 3 are single speakers, and 4 to 6 are the pairs 1+2, 1+3 and 2+3.
// The index best must be below classes, as it is not checked.
std::vector<float> oneHot(std::size_t best, std::size_t classes = 7) {
    std::vector<float> scores(classes, 0.1f);
    scores[best] = 0.9f;
    return scores;
}

TEST_F(SegmentationProcessorTest, TheBestClassOfEachFrameActivatesItsSpeakers) {
    // Rows of 7 classes are padded to 16 in the model's float16 and float32 arrays alike.
    const std::vector<std::vector<float>> frames = {
        oneHot(0), oneHot(2), oneHot(5), {0.1f, 0.7f, 0.2f, 0.3f, 0.7f, 0.0f, 0.1f}, oneHot(6), oneHot(4), oneHot(3),
    };
    const std::vector<std::vector<float>> expected = {
        {0, 0, 0}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0},  // a tie of classes 1 and 4 goes to 1
        {0, 1, 1}, {1, 1, 0}, {0, 0, 1},
    };
    for (const auto type : {MultiArrayDataType::float32, MultiArrayDataType::float16, MultiArrayDataType::float64}) {
        SCOPED_TRACE(platform::dataTypeName(type));
        script->segments = [&] { return scores(frames, type); };
        // The audio content does not matter here, because the scripted model answers without
        // looking at it.
        const auto [segments, outputs] = processor.getSegments(std::vector<float>(1000, 0.5f), *segmentation, 160000);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0], expected);
        EXPECT_TRUE(outputs.featureValue("segments"));
    }
}

TEST_F(SegmentationProcessorTest, TheChunkIsPaddedWithSilenceOrCutToTheModelLength) {
    // One silent frame is enough, as this test looks only at the audio that reached the model.
    script->segments = [] { return scores({oneHot(0)}, MultiArrayDataType::float32); };
    struct Case {
        std::size_t samples;
        std::size_t chunkSize;
    };
    // The first case needs 80000 zeros appended, the second loses its last 16000 samples, and the
    // third is 160 samples of pure padding.
    for (const Case test : {Case{80000, 160000}, Case{176000, 160000}, Case{0, 160}}) {
        SCOPED_TRACE(test.samples);
        std::vector<float> audio(test.samples);
        // Samples run from 1 to 100 and are never 0, so padding cannot be mistaken for audio.
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = float(i % 100 + 1);
        processor.getSegments(audio, *segmentation, std::int64_t(test.chunkSize));
        // Must stop here on a wrong size, because the loop below indexes the recorded audio up to
        // chunkSize.
        ASSERT_EQ(script->audio.size(), test.chunkSize);
        for (std::size_t i = 0; i < test.chunkSize; ++i) {
            const float expected = i < test.samples ? audio[i] : 0.0f;
            if (script->audio[i] != expected) {
                ADD_FAILURE() << "sample " << i << ": " << script->audio[i] << " for " << expected;
                // One report per case is enough; a shifted chunk could otherwise print up to
                // 160000 failures.
                break;
            }
        }
    }
}

TEST_F(SegmentationProcessorTest, UnusableOutputsAreProcessingFailures) {
    struct Case {
        std::string name;
        std::function<std::shared_ptr<MultiArray>()> segments;
        std::string description;
    };
    // In the last case an eighth class exists, but frame 0 picks class 1, which is valid. The
    // error therefore has to come from the class a frame picks, and has to name frame 1.
    const std::vector<Case> cases = {
        {"missing", [] { return nullptr; }, "Processing failed: Missing segments output from segmentation model"},
        {"two dimensions", [] { return MultiArray::make({589, 7}, MultiArrayDataType::float32); },
         "Processing failed: Segmentation output has shape [589, 7], expected [1, frames, classes]"},
        {"class beyond the table", [] { return scores({oneHot(1, 8), oneHot(7, 8)}, MultiArrayDataType::float32); },
         "Processing failed: Segmentation class 7 of frame 1 is beyond the powerset table"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        script->segments = test.segments;
        try {
            processor.getSegments(std::vector<float>(10, 0.0f), *segmentation, 160000);
            // Non-fatal, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.description(), test.description);
        }
    }
}

TEST(PowersetConversionTest, EveryBatchUsesTheFirstBatchsFrameCount) {
    // Indexed by batch, then frame, then class, with batches of 2, 1 and 3 frames.
    const std::vector<std::vector<std::vector<float>>> scores = {
        {oneHot(1), oneHot(2)},
        {oneHot(3)},  // its second frame is missing and stays silent
        {oneHot(4), oneHot(5), oneHot(6)},  // its third frame is beyond the first batch's count
    };
    const SpeakerActivity expected = {
        {{1, 0, 0}, {0, 1, 0}},
        {{0, 0, 1}, {0, 0, 0}},
        {{1, 1, 0}, {1, 0, 1}},
    };
    EXPECT_EQ(SegmentationProcessor::powersetConversion(scores), expected);
    // No batches at all still gives one batch, which has no frames.
    EXPECT_EQ(SegmentationProcessor::powersetConversion({}), SpeakerActivity(1));
    // A frame without scores keeps every speaker silent; no frame sums above 2.
    EXPECT_EQ(SegmentationProcessor::powersetConversion({{{}}}), SpeakerActivity({{{0, 0, 0}}}));
}

}  // namespace
}  // namespace sonavel
