/*
 * Runs the whole synthesis on scripted models: the prompt goes through prefill, tokens are drawn
 * and fed to decode one at a time, and the speech codes among them go to the codec. A test sets
 * the logits through models.script and afterwards reads from models.record what each model was
 * given. Both are shared with the registered models, so changes take effect even after loading.
 * The record grows over several runs until a test clears it. The sampler is checked against a
 * separate Python replay working on the same logits.
 */
#include "sonavel/tts/neutts/neutts-synthesizer.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "neutts-test-models.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using namespace neutts_testing;
using platform::MultiArrayDataType;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;

// As a logit this gives a token probability zero, so it cannot be drawn whatever the seed.
constexpr float neuTtsMasked = -std::numeric_limits<float>::infinity();

// Logits that vary from step to step and token to token without a pattern the sampler could
// favour; the end of speech gets endLogit.
std::vector<float> neuTtsScatteredLogits(int step, int token, float endLogit) {
    std::vector<float> logits(vocabularySize);
    // Values run from -5 to 5.08. The added one matters for the prefill call, whose token is -1:
    // without it the sum could be negative and so could the remainder. For step 0, token -1 and v
    // = 1, 7919 % 1009 = 856 gives 3.56.
    for (int v = 0; v < vocabularySize; ++v)
        logits[std::size_t(v)] = float((v * 7919 + step * 104729 + (token + 1) * 31) % 1009) / 100.0f - 5.0f;
    logits[endId] = endLogit;
    return logits;
}

// Only speech tokens can be drawn, never the end.
std::vector<float> neuTtsSpeechOnlyLogits(int step, int token) {
    // The end is masked through the argument, so it stays impossible wherever its id lies; the
    // loop then masks everything below the first speech token.
    auto logits = neuTtsScatteredLogits(step, token, neuTtsMasked);
    for (int v = 0; v < speechZeroId; ++v) logits[std::size_t(v)] = neuTtsMasked;
    return logits;
}

// Speech tokens while the end is barred, then the end.
std::vector<float> neuTtsFiftySpeechTokensThenTheEnd(int step, int token) {
    auto logits = neuTtsSpeechOnlyLogits(step, token);
    // Far above the highest scattered value of 5.08, so the end is all but certain at the first
    // draw where it is allowed.
    logits[endId] = 30.0f;
    return logits;
}

// The draws an independent replay of the seeded top-k sampler makes on the logits served.
std::vector<std::int32_t> neuTtsReplayedDraws(const std::vector<std::vector<float>>& steps, std::uint64_t seed, int k, float temperature) {
    // Nine significant digits are enough to restore a float exactly, which the replay needs to
    // reach the same draws. The minimum of 50 is the number of draws for which the end is barred.
    std::string json = fmt::format(R"({{"seed": {}, "k": {}, "temperature": {:.9g}, "endId": {}, "minNewTokens": 50, "steps": [)", seed,
                                   k, temperature, endId);
    for (std::size_t s = 0; s < steps.size(); ++s) {
        json += s ? ",[" : "[";
        for (std::size_t v = 0; v < steps[s].size(); ++v) {
            const float x = steps[s][v];
            // JSON has no infinity, but 1e999 is valid and overflows to infinity when Python reads
            // it.
            json += (v ? "," : "") + (std::isinf(x) ? std::string(x < 0 ? "-1e999" : "1e999") : fmt::format("{:.9g}", x));
        }
        json += "]";
    }
    json += "]}";
    const auto result = testsupport::runCommand(
        {testsupport::systemPython(), (testsupport::sourceDirectory() / "tests/sonavel/tts/neutts/neutts_top_k_replay.py").string()}, json);
    // A failed script is reported with its error text, and the empty result then fails the
    // caller's comparison instead of parsing broken output.
    EXPECT_EQ(result.status, 0) << result.error;
    std::vector<std::int32_t> drawn;
    if (result.status != 0) return drawn;
    const auto parsed = platform::JsonValue::parse(result.output);
    for (const auto& id : parsed.asArray()) drawn.push_back(std::int32_t(id.asInt64()));
    return drawn;
}

class NeuTtsSynthesizerTest : public ::testing::Test {
protected:
    void SetUp() override { models.writeRepository(repoDir); }
    // Loads the models anew on each call, so every speak() starts from the files as they are on
    // disk at that moment.
    NeuTtsSynthesizer synthesizer() const { return NeuTtsSynthesizer(models.load(repoDir), smallDimensions()); }
    NeuTtsSynthesizer::Result speak(std::string_view text = "c", std::uint64_t seed = 42) const {
        return synthesizer().synthesize(text, NeuTtsConstants::defaultSpeaker, "neutral", 1.0f, 50, seed);
    }
    // The reference codes that make the prompt of text "c" count ids in all.
    void promptOf(std::size_t ids) {
        // The other seven ids are frame start, 'a', 'b', space, 'c', frame end and generation
        // start. The count is unsigned, so ids must be at least 7; 768 gives 761 codes and 7 gives
        // none.
        models.reference.codes.assign(ids - 7, 9);
        // The synthesizer takes the reference from the speaker's file, so changing the member
        // alone would have no effect.
        models.writeRepository(repoDir);
    }

    testsupport::TemporaryFolder folder;
    // Members are initialized in the order they are declared, so folder has to stand before this
    // one.
    fs::path repoDir = folder / "neutts-2e";
    NeuTtsTestModels models{"neutts-synthesis-"};
};

TEST_F(NeuTtsSynthesizerTest, DrawsAsTheReplayedSamplerAndBarsTheEndForFiftyDraws) {
    models.script->logits = [](int step, int token) { return neuTtsScatteredLogits(step, token, 30.0f); };
    const auto result = speak();
    const auto& record = *models.record;
    // The end dominates every step, yet comes only at the 51st draw.
    EXPECT_EQ(result.generatedTokenCount, 51);
    // The end token is counted as generated but never fed back, so decode sees one token fewer.
    ASSERT_EQ(record.fedTokens.size(), 50u);
    EXPECT_EQ(std::count(record.fedTokens.begin(), record.fedTokens.end(), endId), 0);
    auto drawn = record.fedTokens;
    drawn.push_back(endId);
    // Prefill served the logits for the first draw and the 50 decode steps those for the rest,
    // which makes 51 sets for 51 draws.
    EXPECT_EQ(neuTtsReplayedDraws(record.servedLogits, 42, 50, 1.0f), drawn);

    // The prompt "ab c" framed, with the reference codes as speech tokens, then one position per step.
    const std::vector<std::int32_t> prompt{promptStartId, 'a', 'b', ' ', 'c', promptEndId, generationStartId, 505, 506, 507};
    EXPECT_EQ(record.prefillLengths, std::vector<std::int32_t>{10});
    EXPECT_TRUE(std::equal(prompt.begin(), prompt.end(), record.prefillIds.at(0).begin()));
    // The input always has 768 places; those behind the prompt are filled with zeros, and
    // input_len tells the model where the prompt ends.
    EXPECT_EQ(std::count(record.prefillIds.at(0).begin() + 10, record.prefillIds.at(0).end(), 0), 768 - 10);
    // The first drawn token takes the place right after the ten prompt ids, and the fiftieth
    // stands at 10 + 49 = 59.
    EXPECT_EQ(record.positions.front(), 10);
    EXPECT_EQ(record.positions.back(), 59);
    // The decode model compared its state with the caches prefill returned, so this fails if they
    // are not copied in before the first step.
    EXPECT_EQ(record.stateSeeded, true);

    std::vector<std::int32_t> codes;
    // The scattered logits also let text tokens through. They are fed back like any other token
    // but must not reach the codec.
    for (std::int32_t token : record.fedTokens)
        if (token >= speechZeroId) codes.push_back(token - speechZeroId);
    EXPECT_EQ(result.codeCount, int(codes.size()));
    ASSERT_EQ(record.codecCodes, std::vector<std::vector<std::int32_t>>{codes});
    ASSERT_EQ(result.samples.size(), codes.size() * 480);
    EXPECT_EQ(result.samples.back(), float(codes.back()) / 1000.0f);

    // The same seed draws the same tokens again; another seed other ones.
    const auto first = record.fedTokens;
    // Clearing does more than empty the log: the decode model takes its step number from the
    // length of this list, so the next run is served the same logits only if it starts from zero.
    models.record->fedTokens.clear();
    speak();
    EXPECT_EQ(models.record->fedTokens, first);
    models.record->fedTokens.clear();
    speak("c", 43);
    EXPECT_NE(models.record->fedTokens, first);
}

// With the prompt at its longest, positions 768 to 2046 remain, which is 1279 steps. The end never
// came, so here every generated token was also fed.
TEST_F(NeuTtsSynthesizerTest, GenerationStopsAtTheEndOfTheContext) {
    models.script->logits = neuTtsSpeechOnlyLogits;
    promptOf(768);
    const auto result = speak();
    EXPECT_EQ(result.generatedTokenCount, 1279);
    EXPECT_EQ(models.record->positions.size(), 1279u);
    EXPECT_EQ(models.record->positions.front(), 768);
    EXPECT_EQ(models.record->positions.back(), 2046);
    EXPECT_EQ(result.codeCount, 1279);
}

TEST_F(NeuTtsSynthesizerTest, TheCodecTakesTheFirst2000CodesAndTheCountKeepsThemAll) {
    models.script->logits = neuTtsSpeechOnlyLogits;
    // Without reference codes the prompt is as short as it gets for this text: positions 7 to 2046
    // allow 2040 tokens, more than the codec takes.
    promptOf(7);
    const auto result = speak();
    EXPECT_EQ(result.generatedTokenCount, 2040);
    EXPECT_EQ(result.codeCount, 2040);
    ASSERT_EQ(models.record->codecCodes.size(), 1u);
    const auto& given = models.record->codecCodes.front();
    ASSERT_EQ(given.size(), 2000u);
    // Compared one by one, to show that the codec gets the beginning of the speech and the surplus
    // is cut from its end.
    for (std::size_t i = 0; i < given.size(); ++i) ASSERT_EQ(given[i], models.record->fedTokens[i] - speechZeroId) << i;
    EXPECT_EQ(result.samples.size(), 2000u * 480);
}

TEST_F(NeuTtsSynthesizerTest, APromptOf769IdsIsRefusedBeforeTheModelsRun) {
    promptOf(769);
    EXPECT_THROW(speak(), NeuTtsPrompt::PromptError);
    // The length is checked while the prompt is built, so even prefill is not called.
    EXPECT_TRUE(models.record->prefillLengths.empty());
}

TEST_F(NeuTtsSynthesizerTest, ADrawWithoutCandidatesEndsTheSynthesisInsteadOfFeedingMinusOne) {
    struct Case {
        const char* name;
        std::function<std::vector<float>(int, int)> logits;
        // Tokens fed to decode before the failing draw. Step 0 is the prefill's logits, so step 3
        // serves the fourth draw and three tokens have been fed by then.
        std::size_t fed;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases{
        {"NaN logits at the fourth draw",
         [nan](int step, int token) { return step == 3 ? std::vector<float>(vocabularySize, nan) : neuTtsSpeechOnlyLogits(step, token); }, 3},
        // Everything masked but the end, which is still barred.
        {"only the barred end", [](int, int) {
             std::vector<float> logits(vocabularySize, neuTtsMasked);
             logits[endId] = 1.0f;
             return logits;
         }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models.script->logits = c.logits;
        models.record->fedTokens.clear();
        try {
            speak();
            FAIL() << "spoke";
        } catch (const SynthesisError& error) {
            // The same message is used whether the draw was made on the prefill's logits or on
            // those of decode.
            EXPECT_EQ(error.description(), "Model output 'logits' missing or has unexpected type");
        }
        EXPECT_EQ(models.record->fedTokens.size(), c.fed);
        EXPECT_EQ(std::count(models.record->fedTokens.begin(), models.record->fedTokens.end(), -1), 0);
    }
}

TEST_F(NeuTtsSynthesizerTest, OutputsOutsideTheirContractAreNamed) {
    struct Case {
        const char* name;
        std::function<void(NeuTtsScript&)> change;
        std::string output;  // empty: the synthesis succeeds
    };
    // Each row changes one property of the scripted outputs. Half precision is accepted for logits
    // and caches alike; an unsupported type of logits or audio puts the number of that type where
    // the output's name would stand.
    const std::vector<Case> cases{
        {"half-precision logits and cache", [](NeuTtsScript& s) { s.logitsType = s.cacheType = MultiArrayDataType::float16; }, ""},
        {"integer cache", [](NeuTtsScript& s) { s.cacheType = MultiArrayDataType::int32; }, "kv_k"},
        {"short cache", [](NeuTtsScript& s) { s.cacheValues = 4095; }, "kv_k"},
        {"no values", [](NeuTtsScript& s) { s.omitValues = true; }, "logits_last/kv_k/kv_v"},
        {"double logits", [](NeuTtsScript& s) { s.logitsType = MultiArrayDataType::float64; }, "unexpected dataType 65600"},
        {"double audio", [](NeuTtsScript& s) { s.audioType = MultiArrayDataType::float64; }, "unexpected dataType 65600"},
        {"logits shorter than the vocabulary", [](NeuTtsScript& s) { s.logits = [](int, int) { return std::vector<float>(100, 0.0f); }; },
         "logits_last"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *models.script = NeuTtsScript{};
        // The reset leaves the script without a logits function, so one has to be set before every
        // run. The change comes after it, because the last row replaces the logits.
        models.script->logits = neuTtsFiftySpeechTokensThenTheEnd;
        c.change(*models.script);
        if (c.output.empty()) {
            // 50 barred draws that can only be speech, then the end: exactly 50 codes.
            EXPECT_EQ(speak().codeCount, 50);
            continue;
        }
        try {
            speak();
            FAIL() << "spoke";
        } catch (const SynthesisError& error) {
            EXPECT_EQ(error.errorCase(), SynthesisError::Case::missingOutput);
            EXPECT_EQ(error.description(), "Model output '" + c.output + "' missing or has unexpected type");
        }
    }
}

TEST_F(NeuTtsSynthesizerTest, DrawingNoSpeechTokenIsAnError) {
    // Text tokens only, until the end may come and dominates.
    models.script->logits = [](int step, int token) {
        // For 50 draws only text tokens are possible, then the end wins, so the run finishes
        // normally but with nothing to decode into audio.
        auto logits = neuTtsScatteredLogits(step, token, 30.0f);
        for (int v = speechZeroId; v < vocabularySize; ++v) logits[std::size_t(v)] = neuTtsMasked;
        return logits;
    };
    try {
        speak();
        FAIL() << "spoke";
    } catch (const SynthesisError& error) {
        EXPECT_EQ(error.errorCase(), SynthesisError::Case::noSpeechGenerated);
        EXPECT_EQ(error.description(), "The language model produced no speech tokens");
    }
    // The error comes before the codec, which is never called with an empty list.
    EXPECT_TRUE(models.record->codecCodes.empty());
}

TEST_F(NeuTtsSynthesizerTest, TheSpeakerIsCheckedBeforeItsFileAndTheEmotionAfter) {
    // Built before the samples are deleted, since loading would miss them.
    const auto synthesis = synthesizer();
    fs::remove_all(repoDir / "samples");
    try {
        synthesis.synthesize("c", "nobody", "neutral", 1.0f, 50, 1);
        FAIL() << "spoke";
    } catch (const NeuTtsPrompt::PromptError& error) {
        EXPECT_EQ(error.errorCase(), NeuTtsPrompt::PromptError::Case::unknownSpeaker);
    }
    // Both the file and the emotion are wrong here. The read error shows that the reference is
    // read first, and that it is read during the synthesis and not at load time.
    EXPECT_THROW(synthesis.synthesize("c", NeuTtsConstants::defaultSpeaker, "Happy", 1.0f, 50, 1), platform::FileReadError);
    // The same synthesizer goes on with the files written back, so only the emotion is left to
    // fail.
    models.writeRepository(repoDir);
    try {
        synthesis.synthesize("c", NeuTtsConstants::speakers[3], "Happy", 1.0f, 50, 1);
        FAIL() << "spoke";
    } catch (const NeuTtsPrompt::PromptError& error) {
        EXPECT_EQ(error.errorCase(), NeuTtsPrompt::PromptError::Case::unknownEmotion);
    }
}

}  // namespace
}  // namespace sonavel
