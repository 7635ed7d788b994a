/*
 * Feeds DictationVoiceActivity constant-valued audio, so that a chunk's sample value sets the
 * probability it is judged by. The tests cover the order of calls (model installed, then prepare,
 * then ingest), the carrying over of samples between calls until a chunk is full, and the two
 * thresholds that decide between speech and silence.
 */
#include "pipeline/dictation-voice-activity.hpp"

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "sonavel/vad/vad-test-model.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "transcription/model-catalogue.hpp"

namespace pipeline {
namespace {

using Decision = DictationVoiceActivity::Decision;

// The synthetic detector's speech probability is the mean of the chunk's samples.
class DictationVoiceActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::registerBuiltInModel("dictation-vad", sonavel::testing::syntheticVadModel());
    }
    void TearDown() override { platform::unregisterBuiltInModel("dictation-vad"); }
    // Kept out of SetUp so that one test can run with no model on disk. The bundle refers to the
    // registered model by name, so the name must match the one in SetUp.
    void installModel() {
        platform::writeBuiltInModelBundle(transcription::VoiceActivityModel::modelURL(transcription::ModelLocation::cacheModelsBase()),
                                          "dictation-vad");
    }
    testsupport::TemporaryFolder folder;
    // Declared after the folder because its value is built from the folder's path.
    testsupport::ScopedEnvironmentVariable data{"XDG_DATA_HOME", (folder / "data").string()};
};

std::vector<float> chunkOf(float probability, std::size_t count = DictationVoiceActivity::chunkSamples) {
    return std::vector<float>(count, probability);
}

TEST_F(DictationVoiceActivityTest, WithoutItsModelItDecidesNothing) {
    DictationVoiceActivity activity(0.5f, 0.35f);
    EXPECT_FALSE(activity.prepare());
    // These are two full chunks of loud speech, which would give two decisions if a model were
    // there.
    EXPECT_TRUE(activity.ingest(chunkOf(0.9f, 8192)).empty());
}

TEST_F(DictationVoiceActivityTest, OneDecisionPerChunkAtItsEnd) {
    installModel();
    DictationVoiceActivity activity(0.5f, 0.35f);
    // Samples before preparation are dropped, not counted.
    EXPECT_TRUE(activity.ingest(chunkOf(0.9f)).empty());
    ASSERT_TRUE(activity.prepare());
    // One sample short of a chunk gives nothing; the next call's single sample completes it, at
    // 4096 / 16000 = 0.256 s. Had the chunk from before prepare been counted, the time would be
    // 0.512.
    EXPECT_TRUE(activity.ingest(chunkOf(0.9f, 4095)).empty());
    EXPECT_EQ(activity.ingest(chunkOf(0.9f, 1)), (std::vector<Decision>{{true, 0.256}}));
    // One call may finish several chunks, each with its own decision: 8192 samples end at 0.512 s
    // and 12288 at 0.768 s.
    EXPECT_EQ(activity.ingest(chunkOf(0.9f, 8192)), (std::vector<Decision>{{true, 0.512}, {true, 0.768}}));
}

TEST_F(DictationVoiceActivityTest, HigherToEnterSpeechThanToStay) {
    installModel();
    DictationVoiceActivity activity(0.5f, 0.35f);
    ASSERT_TRUE(activity.prepare());
    struct Step {
        float probability;
        bool speaking;
    };
    const std::vector<Step> steps = {
        {0.4f, false},   // silent, below enter: silent
        {0.5f, true},    // at enter: speaking
        {0.4f, true},    // speaking, above stay: speaking
        {0.36f, true},   // still above stay
        {0.34f, false},  // below stay: silent
        {0.45f, false},  // silent again needs enter
        {0.75f, true},
    };
    std::vector<float> audio;
    for (const Step& step : steps) {
        const auto chunk = chunkOf(step.probability);
        audio.insert(audio.end(), chunk.begin(), chunk.end());
    }
    // All seven chunks go in at once, so the speaking state has to carry over from chunk to chunk
    // inside the call: 0.4 is silence in the first step but speech in the third.
    const auto decisions = activity.ingest(audio);
    ASSERT_EQ(decisions.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(decisions[i].speaking, steps[i].speaking);
        EXPECT_DOUBLE_EQ(decisions[i].at, double(i + 1) * 0.256);
    }
}

}  // namespace
}  // namespace pipeline
