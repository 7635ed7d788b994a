/*
 * Checks the last stage of Chatterbox synthesis, in which the flow model turns speech tokens into
 * a mel and the vocoder turns that into samples. The test models record their inputs, and a Python
 * script replays the random draws and the audio from the same seed. One generator has to pass
 * through runFlow and then runVocoder, because the second continues where the first stopped. The
 * other tests cover audio shorter than the fade, outputs that are missing or too short, and too
 * many tokens.
 */
#include "sonavel/tts/chatterbox/chatterbox-audio-stage.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "chatterbox-test-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "sonavel/tts/shared/synthesis-test-support.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace names = ModelNames::Chatterbox;

// The draws of one flow and vocoder run from a generator standing at seed, replayed by Python.
struct AudioStageReplay {
    // Kept as doubles as parsed from the script; the tests narrow the draws to float before
    // comparing them exactly.
    std::vector<double> z;
    std::vector<double> phases;
    std::vector<double> samples;
};

// tokenDraws is 0 when nothing was drawn from the generator before the flow. prompt and speech are
// token counts, and the bucket sizes are passed along so that the script lays out its arrays as
// the models do.
AudioStageReplay replayAudioStage(std::uint64_t seed, std::int64_t tokenDraws, std::int64_t prompt, std::int64_t speech,
                                  const ChatterboxDimensions& dims) {
    const std::string output = testing::runPythonScript(
        "tests/sonavel/tts/chatterbox/chatterbox_replay.py",
        {std::to_string(seed), std::to_string(tokenDraws), std::to_string(prompt), std::to_string(speech), std::to_string(dims.melChannels),
         std::to_string(dims.melFrameBucket), std::to_string(dims.hiftHarmonics), std::to_string(dims.samplesPerMelFrame)});
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), 3u);
    // The check above does not stop the function, so padding to three lines keeps the indexing
    // below within bounds when the script prints too little.
    lines.resize(3);
    return {testing::numbersOf(lines[0]), testing::numbersOf(lines[1]), testing::numbersOf(lines[2])};
}

// Equal but for the last bits of the fade's cosine.
void expectSamplesMatch(const std::vector<float>& got, const std::vector<double>& expected) {
    // Must be fatal, since the loop indexes expected by the length of got. The tolerance grows
    // with the value: an expected 100 may be off by about 0.0001.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], expected[i], 1e-6 + 1e-6 * std::abs(expected[i])) << "sample " << i;
}

// Provides a voice whose prompt has 3 tokens and 6 mel frames of 80 channels, two frames per
// token, along with a speaker embedding of 192 values.
class ChatterboxAudioStageRun : public ::testing::Test {
protected:
    void SetUp() override {
        kit.writeBundles(folder.path());
        voice.promptTokens = testing::chatterboxTestPromptTokens;
        voice.promptFeat = {.rows = 6, .cols = 80, .values = std::vector<float>(480)};
        for (std::size_t i = 0; i < voice.promptFeat.values.size(); ++i) voice.promptFeat.values[i] = testing::ChatterboxTestModels::promptFeat(static_cast<std::int64_t>(i));
        for (std::int64_t i = 0; i < 192; ++i) voice.embedding.push_back(testing::ChatterboxTestModels::speakerEmbedding(i));
    }
    // Loads from the bundles written in SetUp, anew on each call.
    platform::Model model(std::string_view name) const { return platform::Model::load(folder / name); }

    testing::ChatterboxTestModels kit;
    testsupport::TemporaryFolder folder;
    ChatterboxTables::Voice voice;
    // Refers into kit, so it has to be declared after it.
    const ChatterboxDimensions& dims = kit.dimensions();
};

TEST_F(ChatterboxAudioStageRun, FlowAndVocoderInputsAndSamplesFollowTheSeed) {
    const std::uint64_t seed = 0x0123456789ABCDEFull;
    const std::vector<std::int64_t> speech{5, 17, 9, 33};
    SplitMix64 rng(seed);
    // 3 prompt and 4 speech tokens make 7 of the 15 in the bucket. At two frames per token that is
    // 14 of 30 mel frames, of which the first 6 belong to the prompt and the other 8 become audio.
    const auto mel = ChatterboxAudioStage::runFlow(model(names::flowFile), voice, speech, rng, dims);
    const auto samples = ChatterboxAudioStage::runVocoder(model(names::vocoderFile), *mel, 3, 8, rng, dims);
    const auto replay = replayAudioStage(seed, 0, 3, 4, dims);
    const auto& record = kit.record();

    std::vector<std::int32_t> tokens{7, 8, 9, 5, 17, 9, 33};
    // Unused places in the token bucket are filled with zeros; the true length goes to the model
    // separately as 7.
    tokens.resize(15, 0);
    EXPECT_EQ(record.flowTokens, tokens);
    EXPECT_EQ(record.tokenLen, 7);
    EXPECT_EQ(record.promptLen, 3);
    ASSERT_EQ(record.promptFeat.size(), 30u * 80u);
    EXPECT_TRUE(std::equal(voice.promptFeat.values.begin(), voice.promptFeat.values.end(), record.promptFeat.begin()));
    EXPECT_TRUE(std::all_of(record.promptFeat.begin() + 480, record.promptFeat.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(record.embedding, voice.embedding);

    // Noise in frames 0 to 2N - 1 of every channel, channel after channel; zeros after.
    ASSERT_EQ(record.z.size(), 80u * 30u);
    // Runs on across channels without skipping the padding: channel 0 takes draws 0 to 13 and
    // channel 1 starts at draw 14. Drawing for the padded frames too would shift all later values.
    std::size_t next = 0;
    for (std::size_t c = 0; c < 80; ++c)
        for (std::size_t t = 0; t < 30; ++t) {
            const float value = record.z[c * 30 + t];
            if (t < 14) {
                ASSERT_EQ(value, static_cast<float>(replay.z[next++])) << c << " " << t;
            } else {
                ASSERT_EQ(value, 0.0f);
            }
        }
    // The vocoder sees the generated frames 6 to 13 moved to frame 0.
    for (std::size_t c = 0; c < 80; ++c)
        for (std::size_t k = 0; k < 30; ++k) ASSERT_EQ(record.vocoderMel[c * 30 + k], k < 8 ? record.z[c * 30 + 6 + k] : 0.0f);
    ASSERT_EQ(record.phases.size(), 9u);
    // The first phase is fixed at 0 and uses no draw, so harmonic h is compared with draw h - 1.
    EXPECT_EQ(record.phases[0], 0.0f);
    for (std::size_t h = 1; h < 9; ++h) {
        EXPECT_EQ(record.phases[h], static_cast<float>(replay.phases[h - 1]));
        EXPECT_GE(record.phases[h], -3.1415927f);
        EXPECT_LT(record.phases[h], 3.1415927f);
    }
    // Noise covers the full bucket of 30 frames, not just the 8 that are turned into audio.
    EXPECT_EQ(record.noise.size(), 9u * 30u * 480u);

    ASSERT_EQ(samples.size(), 8u * 480u);
    // 480 samples are silenced, and sample 480 is zero as well because the ramp starts there at 0.
    EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 481, [](float v) { return v == 0.0f; }));
    const std::vector<float> raw = [&] {
        // The vocoder's own sum at sample 959, where the ramp reaches 1.
        float sum = 0.0f;
        // Sample 959 falls in mel frame 1, as 959 / 480 rounds down to 1. The noise below is
        // indexed by 14400 = 30 * 480 samples per harmonic. The terms are added in float, where a
        // different order could change the last bits and break the exact comparison.
        for (std::size_t c = 0; c < 80; ++c) sum += record.vocoderMel[c * 30 + 1];
        for (float phase : record.phases) sum += phase;
        for (std::size_t h = 0; h < 9; ++h) sum += record.noise[h * 14400 + 959];
        return std::vector<float>{sum};
    }();
    EXPECT_EQ(samples[959], raw[0]);
    expectSamplesMatch(samples, replay.samples);

    // The same seed gives the same audio; another changes the noise and phases.
    SplitMix64 again(seed);
    const auto mel2 = ChatterboxAudioStage::runFlow(model(names::flowFile), voice, speech, again, dims);
    EXPECT_EQ(ChatterboxAudioStage::runVocoder(model(names::vocoderFile), *mel2, 3, 8, again, dims), samples);
    // A neighbouring seed is enough to give different audio.
    SplitMix64 other(seed + 1);
    const auto mel3 = ChatterboxAudioStage::runFlow(model(names::flowFile), voice, speech, other, dims);
    EXPECT_NE(ChatterboxAudioStage::runVocoder(model(names::vocoderFile), *mel3, 3, 8, other, dims), samples);
}

TEST_F(ChatterboxAudioStageRun, ShortAudioIsSilencedAndFadedAsFarAsItGoes) {
    const auto flow = model(names::flowFile);
    const auto vocoder = model(names::vocoderFile);
    for (const std::int64_t length : {300, 700}) {
        SCOPED_TRACE(length);
        // Set after the models are loaded, and still in force when they run. 300 samples end
        // inside the silence; 700 end 220 samples into the ramp, where the factor is about 0.43,
        // so the last sample is not zero.
        kit.script().audioLength = length;
        SplitMix64 rng(9);
        const auto mel = ChatterboxAudioStage::runFlow(flow, voice, std::vector<std::int64_t>{1, 2, 3, 4, 5}, rng, dims);
        const auto samples = ChatterboxAudioStage::runVocoder(vocoder, *mel, 3, 10, rng, dims);
        ASSERT_EQ(samples.size(), static_cast<std::size_t>(length));
        EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + std::min<std::int64_t>(length, 481), [](float v) { return v == 0.0f; }));
        if (length == 700) {
            EXPECT_NE(samples[699], 0.0f);
        }
    }
    // The ramp on its own: 0 at its start, 1 at its end, rising in between.
    std::vector<float> ones(1200, 1.0f);
    // The 1200 samples split into 480 silent, 480 of the ramp and 240 left as they were. The ramp
    // is 0.5 - 0.5 cos(pi i / 479); dividing by 479 rather than 480 makes its last sample exactly
    // 1.
    ChatterboxAudioStage::silenceAndFadeIn(ones, 480);
    EXPECT_EQ(ones[480], 0.0f);
    EXPECT_EQ(ones[959], 1.0f);
    EXPECT_NEAR(ones[480 + 239], 0.5f - 0.5f * std::cos(239.0 * 3.14159265358979 / 479.0), 1e-6);
    EXPECT_TRUE(std::is_sorted(ones.begin() + 480, ones.begin() + 960));
    EXPECT_EQ(ones[960], 1.0f);
}

TEST_F(ChatterboxAudioStageRun, MissingOutputsAreProcessingFailures) {
    const auto flow = model(names::flowFile);
    const auto vocoder = model(names::vocoderFile);
    const std::vector<std::int64_t> speech{1, 2};
    SplitMix64 rng(1);
    // Run before any fault is scripted, to show that these inputs work on their own.
    const auto mel = ChatterboxAudioStage::runFlow(flow, voice, speech, rng, dims);
    struct Case {
        const char* dropped;
        bool shortened;
        const char* expected;
    } cases[] = {
        {"flow:mel", false, "Chatterbox synthesis failed: flow output missing"},
        {"vocoder:audio", false, "Chatterbox synthesis failed: vocoder output missing"},
        {"flow:mel", true, "Chatterbox synthesis failed: mel holds 2399 values, 2400 needed"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.expected);
        // Clears the fault of the previous case. The flag then decides whether the named output is
        // left out or returned one value short, 2399 instead of 80 * 30 = 2400.
        kit.script() = {};
        (testCase.shortened ? kit.script().shortOutputs : kit.script().droppedOutputs).insert(testCase.dropped);
        // Both stages run inside the lambda, so a message may come from either one.
        EXPECT_EQ(testing::failureText([&] {
                      const auto flowMel = ChatterboxAudioStage::runFlow(flow, voice, speech, rng, dims);
                      ChatterboxAudioStage::runVocoder(vocoder, *flowMel, 3, 4, rng, dims);
                  }),
                  testCase.expected);
    }
    // The 3 prompt tokens count towards the limit: 13 speech tokens make 16, one more than the
    // bucket holds.
    EXPECT_EQ(testing::failureText([&] { ChatterboxAudioStage::runFlow(flow, voice, std::vector<std::int64_t>(13, 1), rng, dims); }),
              "Chatterbox synthesis failed: 16 tokens exceed the flow bucket of 15");
    EXPECT_NE(mel, nullptr);
}

}  // namespace
}  // namespace sonavel
