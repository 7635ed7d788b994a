/*
 * Runs the fingerprinter on synthetic tones with a test model in a temporary folder, whose
 * embedding follows from the tone, so the tests can compute the expected vector themselves. Turns
 * say who speaks when. The fingerprinter gathers the audio in which a speaker is alone, passes
 * windows of it to the model and returns a map from speaker id to embedding, seconds and channel.
 * The number of model calls is checked too, as it shows which speakers were left out before any
 * inference.
 */
#include "pipeline/voice-fingerprinter.hpp"

#include <gtest/gtest.h>

#include "pipeline-fixtures.hpp"
#include "platform/ml/built-in-models.hpp"
#include "support/support.hpp"
#include "tarnwick/voices/voice-math.hpp"
#include "transcription/model-catalogue.hpp"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using testing::tone;

class VoiceFingerprinterTest : public ::testing::Test {
protected:
    testsupport::TemporaryFolder folder;
    // Built from `folder`, so it has to stay declared after it: members are initialised in
    // declaration order.
    fs::path models = folder / "models";
};

// Puts the parts end to end, so the turn times of a test are the running sums of the tone lengths,
// such as 6, 12 and 14.99 s.
std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(VoiceFingerprinterTest, SoloAudioOfEachSpeakerMakesItsFingerprint) {
    testing::SpectrumVoiceModel model(models);
    VoiceFingerprinter fingerprinter(models);
    ASSERT_TRUE(fingerprinter.isAvailable());
    // a: 440 Hz for 6 s; b: 1 kHz for 6 s; c talks only over a; d has 2.99 s alone.
    const auto samples = joined({tone(6, 440), tone(6, 1000), tone(2.99, 700), tone(1, 0)});
    const std::vector<SpeakerTurn> turns = {{"a", 0, 6}, {"b", 6, 12}, {"c", 1, 5}, {"d", 12, 14.99}};
    const auto prints = fingerprinter.fingerprints(samples, turns, "mic");
    ASSERT_EQ(prints.size(), 1u);
    // a's solo audio: 0-1 s and 5-6 s, 2 s in all: too little. b: 6 s.
    ASSERT_TRUE(prints.contains("b"));
    EXPECT_EQ(prints.at("b").seconds, 6.0);
    EXPECT_EQ(prints.at("b").channel, "mic");
    // One window of 96000 samples, its embedding scaled to unit length.
    const auto expected = tarnwick::VoiceMath::unit(testing::spectrumEmbedding(tone(6, 1000)));
    EXPECT_LT(tarnwick::VoiceMath::cosineDistance(prints.at("b").embedding, expected).value(), 1e-4);
    // One call in all: a, c and d were dropped before the model was asked.
    EXPECT_EQ(model.calls(), 1);
}

TEST_F(VoiceFingerprinterTest, ThreeSecondsMakeOneWindowAndLongSpeakersThirty) {
    testing::SpectrumVoiceModel model(models);
    VoiceFingerprinter fingerprinter(models);
    struct Case {
        double seconds;
        std::size_t prints;
        int calls;
    };
    // 2.99 s is just too short and 3.0 s just enough; 12.5 s still takes one call, 25 s two and
    // 312.5 s thirty. However many calls are made, one speaker gets one fingerprint.
    const std::vector<Case> cases = {{2.99, 0, 0}, {3.0, 1, 1}, {12.5, 1, 1}, {25, 1, 2}, {312.5, 1, 30}};
    // The model's count runs on from case to case, so each case is measured from where the last
    // one ended.
    int before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto samples = tone(c.seconds, 500);
        const auto prints = fingerprinter.fingerprints(samples, std::vector<SpeakerTurn>{{"a", 0, c.seconds}}, "system");
        EXPECT_EQ(prints.size(), c.prints);
        EXPECT_EQ(model.calls() - before, c.calls);
        if (!prints.empty()) {
            EXPECT_EQ(prints.at("a").seconds, double(samples.size()) / 16000);
        }
        before = model.calls();
    }
}

TEST_F(VoiceFingerprinterTest, SavedRecordingsChannelByChannel) {
    const fs::path audio = folder / "call.wav";
    // Left: two voices one after the other; right: digital silence.
    testing::makeTones(audio, 12, {{{0, 6, 440}, {6, 12, 1000}}, {}});
    // Three lists for a file of two channels: sys:0 falls on silence and x:0 on a channel the file
    // does not have. Both must drop out without an error.
    const std::vector<std::vector<SpeakerTurn>> turns = {
        {{"mic:0", 0, 6}, {"mic:1", 6, 12}}, {{"sys:0", 0, 12}}, {{"x:0", 0, 12}}};

    VoiceFingerprinter missing(folder / "nowhere");
    EXPECT_FALSE(missing.isAvailable());
    EXPECT_TRUE(missing.fingerprints(audio, turns).empty());

    testing::SpectrumVoiceModel model(models);
    VoiceFingerprinter fingerprinter(models);
    const auto prints = fingerprinter.fingerprints(audio, turns);
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_EQ(prints.at("mic:0").channel, "mic");
    EXPECT_EQ(prints.at("mic:1").channel, "mic");
    // Two tones this far apart give nearly unrelated embeddings, so each speaker was cut from its
    // own six seconds.
    EXPECT_GT(tarnwick::VoiceMath::cosineDistance(prints.at("mic:0").embedding, prints.at("mic:1").embedding).value(), 0.9);
    EXPECT_TRUE(fingerprinter.fingerprints(folder / "missing.wav", turns).empty());
}

TEST_F(VoiceFingerprinterTest, AFailingChannelEndsThePassWithWhatTheEarlierGave) {
    const fs::path audio = folder / "call.wav";
    testing::makeTones(audio, 8, {{{0, 8, 440}}, {{0, 8, 1000}}});
    // With 2 here the first embedding, for channel 0, succeeds and the second, for channel 1,
    // fails.
    testing::SpectrumVoiceModel model(models, 2);
    testing::CapturedLog log;
    VoiceFingerprinter fingerprinter(models);
    const auto prints = fingerprinter.fingerprints(audio, {{{"mic:0", 0, 8}}, {{"sys:0", 0, 8}}});
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_TRUE(prints.contains("mic:0"));
    EXPECT_EQ(log.voiceMessages(), std::vector<std::string>{"fingerprinting channel 1 failed: embedding failed"});
}

TEST_F(VoiceFingerprinterTest, AModelThatWillNotLoadIsTriedAgainNextTime) {
    // The bundle is on disk but names a model nobody registered, so loading it throws.
    platform::writeBuiltInModelBundle(transcription::VoiceModel::modelURL(models), "not-registered-yet");
    VoiceFingerprinter fingerprinter(models);
    const auto samples = tone(4, 440);
    const std::vector<SpeakerTurn> turns = {{"a", 0, 4}};
    EXPECT_ANY_THROW(fingerprinter.fingerprints(samples, turns, "mic"));
    // A loadable model now takes its place. The same fingerprinter must pick it up, so a failed
    // load may not be remembered.
    testing::SpectrumVoiceModel model(models);
    EXPECT_EQ(fingerprinter.fingerprints(samples, turns, "mic").size(), 1u);
}

}  // namespace
}  // namespace pipeline
