/*
 * Runs whole syntheses against scripted models and compares what each model was given, and the
 * audio that came out, with values worked out independently. A test sets the next tokens through
 * the shared script, speaks, and then reads the shared record of model inputs. For the full-length
 * cases a Python program repeats the seeded draws and computes the expected samples. Script and
 * record outlive a single synthesis, so tests that speak more than once reset or allow for what is
 * left from before.
 */
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-synthesizer.hpp"

#include <cstring>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "chatterbox-nano-test-models.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using namespace nano_testing;

// What an independent replay of the seeded draws and the scripted models makes of a synthesis,
// given the WAV file of its samples; "ok" when the file holds that audio.
struct NanoReplay {
    // The trimmed output of the replay program.
    std::string verdict;
    std::vector<float> samples;
};

// The arguments go to the program by position, so their order has to match what it reads. It gets
// the finished WAV file to judge and writes its own samples as raw 32-bit floats, which are copied
// back without conversion.
NanoReplay nanoReplay(const fs::path& folder, const ChatterboxNanoSynthesizer::Result& result, std::uint64_t seed, int promptTokens,
                      ChatterboxNanoOutputCapacity capacity) {
    const fs::path wav = folder / "speech.wav", expected = folder / "expected.f32";
    testsupport::writeFile(wav, AudioWAV::data(result.samples, 24000, false));
    const auto run = testsupport::runCommand(
        {testsupport::systemPython(), (testsupport::sourceDirectory() / "tests/sonavel/tts/chatterbox/nano/nano_synthesis_replay.py").string(),
         std::to_string(seed), std::to_string(result.generatedTokenCount), std::to_string(promptTokens),
         std::to_string(result.speechTokenCount), std::to_string(melFrameBucket(capacity)), wav.string(), expected.string()});
    // Does not stop the test, so the error output is reported and the checks on verdict and
    // samples still run.
    EXPECT_EQ(run.status, 0) << run.error;
    const std::string bytes = testsupport::readFile(expected);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return {std::string(platform::trimmingWhitespaceAndNewlines(run.output)), samples};
}

// Turns a ChatterboxError into its description and a normal return into "succeeded". Other
// exceptions pass through and fail the test.
std::string nanoFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const ChatterboxError& error) {
        return error.description();
    }
    return "succeeded";
}

class ChatterboxNanoSynthesizerTest : public ::testing::Test {
protected:
    void SetUp() override { models.writeRepository(repoDir); }
    // Loads the models anew on each call, from the complete repository that SetUp wrote.
    ChatterboxNanoSynthesizer synthesizer(ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard) const {
        return ChatterboxNanoSynthesizer(
            ChatterboxNanoModels::load(folder.path(), capacity, {}, platform::FolderEnvironment::live(), smallNanoLimits()),
            smallNanoDimensions());
    }
    // The seed is fixed by default because the replay can only reproduce the noise when it starts
    // from the same one.
    ChatterboxNanoSynthesizer::Result speak(const ChatterboxNanoSynthesizer& synthesis, std::string_view text = "hi",
                                            std::uint64_t seed = 7) const {
        return synthesis.synthesize(text, ChatterboxNanoConstants::temperature, ChatterboxNanoConstants::topK, ChatterboxNanoConstants::topP,
                                    ChatterboxNanoConstants::repetitionPenalty, seed);
    }

    // Declared before repoDir, which is built from it; members are initialised in the order of
    // declaration.
    testsupport::TemporaryFolder folder;
    fs::path repoDir = folder / "chatterbox-nano";
    NanoTestModels models{"nano-synthesis-"};
};

TEST_F(ChatterboxNanoSynthesizerTest, BothCapacitiesFillTheirBucketsAndTheReplayHearsTheSameAudio) {
    struct Case {
        ChatterboxNanoOutputCapacity capacity;
        int budget;
    };
    for (const Case c : {Case{ChatterboxNanoOutputCapacity::standard, 347}, Case{ChatterboxNanoOutputCapacity::extended, 847}}) {
        SCOPED_TRACE(rawValue(c.capacity));
        const int budget = c.budget;
        // Step 0 gives 5, step 1 gives 18 and so on. The remainder keeps each id below 6561, the
        // start of speech, so every step up to the budget counts as speech, and then comes the
        // stop.
        models.script->tokenAt = [budget](int step) { return step < budget ? (step * 13 + 5) % 6561 : -1; };
        // The record is shared by both cases, so the steps of the first must go before the second
        // is checked.
        models.record->forgetSteps();
        const auto synthesis = synthesizer(c.capacity);
        const auto result = speak(synthesis);
        const int slots = flowTokenBucket(c.capacity), frames = melFrameBucket(c.capacity);
        // The three silence tokens count as speech tokens but were not generated. The stop was
        // generated but is no speech, hence budget + 1 below.
        EXPECT_EQ(result.speechTokenCount, budget + 3);
        EXPECT_EQ(result.generatedTokenCount, budget + 1);

        // Prompt, speech and the silence fill the flow's slots exactly.
        const auto& record = *models.record;
        // Has to stop the test on a mismatch, since the lines below index into the tokens and take
        // ranges from both ends.
        ASSERT_EQ(record.flowTokens.size(), std::size_t(slots));
        EXPECT_EQ(std::vector<std::int32_t>(record.flowTokens.begin(), record.flowTokens.begin() + 150), nanoTestPromptTokens(150));
        // The first generated token follows the 150 prompt tokens directly.
        EXPECT_EQ(record.flowTokens[150], 5);
        EXPECT_EQ(std::vector<std::int32_t>(record.flowTokens.end() - 3, record.flowTokens.end()), (std::vector<std::int32_t>(3, 4299)));
        EXPECT_EQ(record.tokenLen, slots);
        EXPECT_EQ(record.promptLen, 150);
        EXPECT_EQ(record.zShape, (platform::MultiArray::Shape{1, 80, std::size_t(frames)}));
        EXPECT_EQ(record.zFramesFilled, std::size_t(frames));
        EXPECT_EQ(record.vocoderMelShape, (platform::MultiArray::Shape{1, 80, std::size_t(frames)}));
        EXPECT_EQ(record.noiseShape, (platform::MultiArray::Shape{1, 9, std::size_t(frames) * 480}));

        // The prompt's frames are not part of the audio: for the standard capacity 2 * (347 + 3) *
        // 480 = 336000 samples remain.
        ASSERT_EQ(result.samples.size(), std::size_t(2 * (budget + 3) * 480));
        const auto replay = nanoReplay(folder.path(), result, 7, 150, c.capacity);
        EXPECT_EQ(replay.verdict, "ok");
        ASSERT_EQ(replay.samples.size(), result.samples.size());
        for (std::size_t i = 0; i < result.samples.size(); ++i) ASSERT_NEAR(result.samples[i], replay.samples[i], 1e-6f) << i;
        // The first frame's worth of samples has to be exactly zero, not just quiet.
        EXPECT_EQ(std::count(result.samples.begin(), result.samples.begin() + 480, 0.0f), 480);

        // One speech token more than the budget ends the synthesis at that token.
        models.script->tokenAt = [](int step) { return (step * 13 + 5) % 6561; };
        const auto failure = nanoFailure([&] { speak(synthesis); });
        EXPECT_TRUE(failure.starts_with(fmt::format("Generated {} speech tokens but the usable budget is {} ", budget + 1, budget)))
            << failure;
    }
}

TEST_F(ChatterboxNanoSynthesizerTest, ThePromptIsConditioningTextAndTheStartOfSpeech) {
    // Tokens 100 and 101, then the stop.
    models.script->tokenAt = [](int step) { return step < 2 ? 100 + step : -1; };
    const auto result = speak(synthesizer(), "hi");
    const auto& record = *models.record;
    // «Hi.»: 3 byte ids after 2 conditioning rows, then the start of speech: h = 6.
    EXPECT_EQ(record.inputLen, 6);
    // The window is flat, with 4 values a row, so row r starts at index 4 * r: conditioning at 0
    // and 4, the text at 8, 12 and 16, the start of speech at 20.
    const auto& embeds = record.prefillEmbeds;
    ASSERT_EQ(embeds.size(), 512u * 4);
    EXPECT_EQ(embeds[0], 10000.0f);
    EXPECT_EQ(embeds[4], 10008.0f);
    EXPECT_EQ(embeds[8], 'H' * 0.5f);
    EXPECT_EQ(embeds[12], 'i' * 0.5f);
    EXPECT_EQ(embeds[16], '.' * 0.5f);
    EXPECT_EQ(embeds[20], 6561.0f);
    // Past the 6 rows in use (24 values) the window has to be zero, so nothing from outside the
    // prompt gets in.
    EXPECT_EQ(std::count(embeds.begin() + 24, embeds.end(), 0.0f), 512 * 4 - 24);
    EXPECT_TRUE(record.stateSeeded);
    // The prefill's logits already give 100, so it is the first token fed to the decode model.
    // Feeding 101 brings the stop, which is not fed itself.
    EXPECT_EQ(record.fedTokens, (std::vector<std::int32_t>{100, 101}));
    // The first decode writes right after the 6 prompt rows, and the position grows by one with
    // each token.
    EXPECT_EQ(record.curLens, (std::vector<std::int32_t>{6, 7}));
    // The stop counts as generated: 100, 101 and the stop.
    EXPECT_EQ(result.generatedTokenCount, 3);
}

TEST_F(ChatterboxNanoSynthesizerTest, TokensThatAreNoSpeechCountOnlyAsSteps) {
    struct Case {
        const char* name;
        std::function<int(int)> tokenAt;
        std::string failure;  // empty: it speaks
        std::size_t fed;
    };
    // In the second case the start of speech, 5 and the stop make 3 generated tokens. Only the 5
    // is kept as speech, and with three of silence that gives 4. The first two are fed back, so
    // the decode model runs twice.
    const std::vector<Case> cases{
        {"the stop first", [](int) { return -1; }, "Chatterbox synthesis failed: no speech tokens generated", 0},
        {"a start of speech is fed back", [](int step) { return step == 0 ? 6561 : step == 1 ? 5 : -1; }, "", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models.script->tokenAt = c.tokenAt;
        models.record->forgetSteps();
        const auto synthesis = synthesizer();
        if (c.failure.empty()) {
            const auto result = speak(synthesis);
            EXPECT_EQ(result.generatedTokenCount, 3);
            EXPECT_EQ(result.speechTokenCount, 4);
        } else {
            // With no speech at all the synthesis fails instead of returning audio made of the
            // silence alone.
            EXPECT_EQ(nanoFailure([&] { speak(synthesis); }), c.failure);
        }
        EXPECT_EQ(models.record->fedTokens.size(), c.fed);
    }
}

TEST_F(ChatterboxNanoSynthesizerTest, TheWindowTakesConditioningTextAndStartUpTo512) {
    // One speech token and the stop keep the run short; with the silence that makes the 4 tokens
    // expected below.
    models.script->tokenAt = [](int step) { return step == 0 ? 5 : -1; };
    const auto synthesis = synthesizer();
    // puncNorm adds ".": 508 letters give 509 ids, 2 + 509 + 1 = 512.
    EXPECT_EQ(speak(synthesis, std::string(508, 'a')).speechTokenCount, 4);
    const auto failure = nanoFailure([&] { speak(synthesis, std::string(509, 'a')); });
    // The usable budget is what 512 leaves after 2 conditioning rows and the start of speech: 509.
    EXPECT_TRUE(failure.starts_with("Text tokenizes to 510 BPE tokens but the usable budget is 509 ")) << failure;
    // Still the one call from the text that fitted, so the longer text was refused before any
    // model ran.
    EXPECT_EQ(models.record->prefillCalls, 1);
}

TEST_F(ChatterboxNanoSynthesizerTest, OutputsOutsideTheirContractAreNamed) {
    // Several speech tokens make sure that the decode model is reached, which the second failure
    // needs.
    models.script->tokenAt = [](int step) { return step < 3 ? 5 : -1; };
    models.script->logitsWidth = 6562;
    EXPECT_EQ(nanoFailure([&] { speak(synthesizer()); }), "Chatterbox synthesis failed: prefill logits hold 6562 values, 6563 expected");
    // Set back to the full width first, or the prefill check would fail again before the decode
    // outputs are looked at.
    models.script->logitsWidth = 6563;
    models.script->dropDecodeLogits = true;
    EXPECT_EQ(nanoFailure([&] { speak(synthesizer()); }), "Chatterbox synthesis failed: decode outputs missing");
}

}  // namespace
}  // namespace sonavel
