#include "pipeline/dictation-run.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "support/scripted-transducer.hpp"
#include "sonavel/vad/vad-test-model.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "transcription/model-catalogue.hpp"

namespace pipeline {
namespace {

using Manager = sonavel::StreamingNemotronMultilingualAsrManager;
using Verdict = dictation::SilenceGate::Verdict;

std::vector<float> tone(double seconds) {
    std::vector<float> audio(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000.0));
    return audio;
}

// A scripted recogniser: words at the given encoder frames (80 ms each) of sounding audio.
class DictationRunTest : public ::testing::Test {
protected:
    DictationTranscriber& prepared(std::vector<testsupport::ScriptedToken> script) {
        transducer.emplace(folder.path(), testsupport::ScriptedTransducerOptions{
                                              .chunkMelFrames = 112, .models = {"decoder", "joint", "decoder_joint"}, .script = script});
        loader.emplace([this] { return Manager::preloadShared(folder.path(), std::nullopt); });
        EXPECT_TRUE(transcriber.prepare(*loader));
        return transcriber;
    }
    testsupport::TemporaryFolder folder;
    std::optional<testsupport::ScriptedTransducer> transducer;
    std::optional<NemotronModelLoader> loader;
    DictationTranscriber transcriber;
};

TEST_F(DictationRunTest, SilenceGivesUpAtFiveSecondsWithoutFinishing) {
    // An unprepared transcriber hears nothing, as silence would give.
    for (std::size_t samples : {std::size_t{0}, std::size_t{1000}}) {
        SCOPED_TRACE(samples);
        DictationTranscriber fresh;
        const auto outcome = DictationRun::overFile(std::vector<float>(samples, 0.0f), fresh, nullptr);
        EXPECT_EQ(outcome.verdict, Verdict::giveUp);
        EXPECT_EQ(outcome.text, "");
        EXPECT_DOUBLE_EQ(outcome.at, 5.0);
    }
}

TEST_F(DictationRunTest, WordsThenSilenceAreInserted) {
    auto& prepared_ = prepared({{3, 0}, {9, 1}});
    const auto outcome = DictationRun::overFile(tone(1.5), prepared_, nullptr);
    EXPECT_EQ(outcome.verdict, Verdict::insert);
    EXPECT_FALSE(outcome.text.empty());
    // Every verdict falls on a whole 0.1 s of fed audio, and the insert at least 2 s after
    // the recording's words.
    EXPECT_NEAR(outcome.at * 10, std::round(outcome.at * 10), 1e-9);
    EXPECT_GE(outcome.at, 2.0);
    EXPECT_LT(outcome.at, 5.0);
}

// With a detector the gate goes by its decisions and the end of the last word: the
// synthetic detector hears a tone (mean 0) as silence, so the words' end decides.
TEST_F(DictationRunTest, WithAVoiceDetector) {
    testsupport::ScopedEnvironmentVariable data("XDG_DATA_HOME", (folder / "data").string());
    platform::registerBuiltInModel("run-vad", sonavel::testing::syntheticVadModel());
    platform::writeBuiltInModelBundle(transcription::VoiceActivityModel::modelURL(transcription::ModelLocation::cacheModelsBase()),
                                      "run-vad");
    DictationVoiceActivity activity(0.5f, 0.35f);
    ASSERT_TRUE(activity.prepare());
    auto& prepared_ = prepared({{3, 0}, {9, 1}});
    const auto outcome = DictationRun::overFile(tone(1.5), prepared_, &activity);
    platform::unregisterBuiltInModel("run-vad");
    EXPECT_EQ(outcome.verdict, Verdict::insert);
    EXPECT_FALSE(outcome.text.empty());
    const double lastWord = prepared_.lastWordEnd().value();
    EXPECT_GE(outcome.at, lastWord + 2.0);
    EXPECT_LT(outcome.at, lastWord + 2.1 + 1e-9);
}

TEST_F(DictationRunTest, SpeechThatNeverPausesEndsAtTheCap) {
    std::vector<testsupport::ScriptedToken> script;
    for (std::int64_t frame = 2; frame < 1600; frame += 8) script.push_back({frame, frame % 16 == 2 ? 0 : 1});
    auto& prepared_ = prepared(script);
    const auto outcome = DictationRun::overFile(tone(130), prepared_, nullptr);
    EXPECT_EQ(outcome.verdict, Verdict::cap);
    EXPECT_NEAR(outcome.at, 120.0, 1e-9);
    EXPECT_FALSE(outcome.text.empty());
}

}  // namespace
}  // namespace pipeline
