/*
 * Follows a synthesis from text to samples on small scripted models. The script sets which tokens
 * the models favour, and the record keeps what they were given, so a test can check the prefill
 * embeddings, the decode steps and the flow tokens in between. The final samples are compared with
 * a Python replay of the same random draws. Models are loaded on first use and then shared by the
 * synthesizers of a test, and changes to the script take effect on models already loaded.
 */
#include "sonavel/tts/chatterbox/chatterbox-synthesizer.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chatterbox-test-models.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "sonavel/tts/shared/synthesis-test-support.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::ChatterboxTestModels;

// The finished samples of a synthesis whose generator stood at seed and drew tokenDraws
// tokens, replayed by Python.
std::vector<double> replayedSynthesisSamples(std::uint64_t seed, std::int64_t tokenDraws, std::int64_t speech, const ChatterboxDimensions& dims) {
    const std::string output = testing::runPythonScript(
        "tests/sonavel/tts/chatterbox/chatterbox_replay.py",
        {std::to_string(seed), std::to_string(tokenDraws), "3", std::to_string(speech), std::to_string(dims.melChannels),
         std::to_string(dims.melFrameBucket), std::to_string(dims.hiftHarmonics), std::to_string(dims.samplesPerMelFrame)});
    std::istringstream lines(output);
    std::string line;
    // The script prints one result per line; the loop leaves the third in line and drops the two
    // before it.
    for (int k = 0; k < 3; ++k) std::getline(lines, line);
    return testing::numbersOf(line);
}

class ChatterboxSynthesis : public ::testing::Test {
protected:
    // The dimensions are a parameter so that a derived fixture can use wider buckets.
    explicit ChatterboxSynthesis(ChatterboxDimensions dims = testing::smallChatterboxDimensions()) : kit(dims) {}

    void SetUp() override { kit.writeRepository(folder / "chatterbox-multilingual"); }
    ChatterboxSynthesizer synthesizer() {
        // Loaded once per test and then held, so the loops over cases do not read the files again.
        // A test that dereferences models must call synthesizer() first.
        if (!models) models = std::make_shared<const ChatterboxModels>(ChatterboxModels::load(folder.path(), {}, kit.dimensions()));
        return ChatterboxSynthesizer(models);
    }
    // The error text of one synthesis, or "succeeded".
    std::string synthesisFailure(std::string_view text, std::string_view language = "en", ChatterboxSamplingSettings settings = {}) {
        // The seed is fixed at 1, so a case gives the same result on each run.
        return testing::failureText([&] { synthesizer().synthesize(text, language, settings, 1); });
    }

    ChatterboxTestModels kit;
    testsupport::TemporaryFolder folder;
    std::shared_ptr<const ChatterboxModels> models;
};

TEST_F(ChatterboxSynthesis, SpeaksAScriptedUtteranceEndToEnd) {
    // 40 (start of speech) and 45 (beyond the speech tokens) are fed back but never spoken.
    kit.script().tokens = {5, 40, 17, 45, 9, 33, 21};
    const std::uint64_t seed = 0xC0FFEE;
    // The upper-case code must act like "en": the last check of this test repeats the synthesis in
    // lower case and expects equal samples.
    const auto result = synthesizer().synthesize("hello", "EN", {}, seed);
    const auto& record = kit.record();
    const ChatterboxDimensions& dims = kit.dimensions();

    // Seven scripted tokens and the stop make 8 generated; without 40, 45 and the stop, 5 are
    // spoken.
    EXPECT_EQ(result.generatedTokenCount, 8);
    EXPECT_EQ(result.speechTokenCount, 5);
    // Conditioning 4, then start of text, [en], h e l l o ., stop of text, two starts of speech.
    const std::vector<std::int64_t> ids{50, 3, 17, 14, 21, 21, 24, 36, 0};
    EXPECT_EQ(record.inputLen, 4 + 9 + 2);
    // Two rows of 32 positions with 8 values each. The check is fatal because the loops below
    // index the whole array.
    ASSERT_EQ(record.prefillEmbeds.size(), 2u * 32u * 8u);
    for (std::int64_t row = 0; row < 2; ++row)
        for (std::int64_t position = 0; position < 32; ++position)
            for (std::int64_t j = 0; j < 8; ++j) {
                // Positions from 15 on are padding and must be zero in both rows.
                float expected = 0.0f;
                if (position < 4) {
                    expected = ChatterboxTestModels::condEmb(position, j);
                } else if (position < 13) {
                    const std::int64_t k = position - 4;
                    // Row 1 is the unconditional one: it keeps the text positions but gets no text
                    // embeddings, so it differs from row 0 in positions 4 to 12 alone.
                    expected = ChatterboxTestModels::textPos(k, j) + (row == 0 ? ChatterboxTestModels::textEmb(ids[static_cast<std::size_t>(k)], j) : 0.0f);
                } else if (position < 15) {
                    // Both starts of speech use speech position 0, which is why the first token
                    // fed back gets position 1.
                    expected = ChatterboxTestModels::speechEmb(40, j) + ChatterboxTestModels::speechPos(0, j);
                }
                ASSERT_EQ(record.prefillEmbeds[static_cast<std::size_t>((row * 32 + position) * 8 + j)], expected) << row << " " << position << " " << j;
            }
    EXPECT_TRUE(record.stateSeeded);
    // Each sampled token but the stop is fed back at its speech position.
    const std::vector<std::int64_t> fed{5, 40, 17, 45, 9, 33, 21};
    // Eight tokens are drawn but seven decoded: the first draw uses the prefill's output, and the
    // stop is not fed back.
    ASSERT_EQ(record.decodeEmbeds.size(), fed.size());
    for (std::size_t k = 0; k < fed.size(); ++k) {
        // The prefill fills 15 places, so decode step k stands at 15 + k.
        EXPECT_EQ(record.curLens[k], 15 + static_cast<std::int32_t>(k));
        for (std::int64_t j = 0; j < 8; ++j) {
            const float expected = ChatterboxTestModels::speechEmb(fed[k], j) + ChatterboxTestModels::speechPos(static_cast<std::int64_t>(k) + 1, j);
            EXPECT_EQ(record.decodeEmbeds[k][static_cast<std::size_t>(j)], expected);
            // The second half of the array is the unconditional row, which gets the same
            // embedding, since the speech token is the same for both.
            EXPECT_EQ(record.decodeEmbeds[k][static_cast<std::size_t>(8 + j)], expected);
        }
    }
    // The voice's prompt tokens 7, 8, 9 come first, then the spoken tokens without 40 and 45, then
    // zeros up to the bucket of 15.
    std::vector<std::int32_t> flowTokens{7, 8, 9, 5, 17, 9, 33, 21};
    flowTokens.resize(15, 0);
    EXPECT_EQ(record.flowTokens, flowTokens);

    // One draw per sampled token, then the flow's and the vocoder's noise.
    ASSERT_EQ(result.samples.size(), 10u * 480u);
    EXPECT_TRUE(std::all_of(result.samples.begin(), result.samples.begin() + 481, [](float v) { return v == 0.0f; }));
    // The replay skips 8 draws, counting the stop and the two unspoken tokens. One draw more or
    // fewer would shift the generator and change all the noise after it.
    const auto expected = replayedSynthesisSamples(seed, 8, 5, dims);
    ASSERT_EQ(expected.size(), result.samples.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(result.samples[i], expected[i], 1e-6 + 1e-6 * std::abs(expected[i])) << "sample " << i;

    // Written as WAV, they read back as 24 kHz mono 16-bit frames.
    testsupport::writeFile(folder / "out.wav", AudioWAV::data(result.samples, ChatterboxConstants::sampleRate, true));
    // Python's wave module reads the file, so the header is checked by a reader that shares no
    // code with the writer. 10 x 480 samples give the 4800 frames.
    const auto read = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import sys, wave\nw = wave.open(sys.argv[1])\nprint(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())",
         (folder / "out.wav").string()});
    EXPECT_EQ(read.output, "24000 1 2 4800\n") << read.error;

    // The same seed gives the same samples.
    EXPECT_EQ(synthesizer().synthesize("hello", "en", {}, seed).samples, result.samples);
}

TEST_F(ChatterboxSynthesis, RefusalsBeforeAndAfterGeneration) {
    kit.script().silentAlignment = true;
    // Each limit is tested at its edge and one past it. 22 letters make 26 text ids with [en], the
    // full stop and the start and stop of text, and 4 + 26 + 2 = 32 fills the window. The flow
    // bucket has room for 15 - 3 = 12 tokens, about 0.5 s at 25 tokens a second.
    struct Case {
        const char* name;
        std::vector<std::int64_t> tokens;
        std::string text;
        const char* language;
        std::string expected;  // the start of the failure; empty: it must not be a refusal of the text
    } cases[] = {
        {"japanese", {1}, "a", "ja", "Chatterbox language 'ja' is not supported by the Chatterbox text frontend yet (needs language-specific "
                                     "text preprocessing). Supported: ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr"},
        {"russian, lower-cased", {1}, "a", "RU", "Chatterbox language 'ru' is not"},
        // 4 conditioning rows, [en], the letters, ".", start and stop of text, two starts of speech within 32.
        {"a full window", {1}, std::string(22, 'a'), "en", ""},
        {"one id too many", {1}, std::string(23, 'a'), "en",
         "Text tokenizes to 27 BPE tokens but the usable budget is 26 (the prefill window minus the voice's conditioning); split the text"},
        {"stop first", {}, "a", "en", "Chatterbox synthesis failed: no speech tokens generated"},
        {"only other outputs", {40, 45}, "a", "en", "Chatterbox synthesis failed: no speech tokens generated"},
        // 3 prompt tokens in a flow bucket of 15.
        {"a full flow bucket", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "a", "en", "succeeded"},
        {"one token too many", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "a", "en",
         "Generated 13 speech tokens but the usable budget is 12 \u2248 0.5 s of audio (the flow bucket minus the voice's prompt tokens); "
         "split the text or load ChatterboxNanoOutputCapacity.extended (Nano only)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kit.script().tokens = c.tokens;
        // Cleared for each case; otherwise the prefill call of an earlier one would be counted
        // below.
        kit.record() = {};
        const std::string failure = synthesisFailure(c.text, c.language);
        if (c.expected.empty()) {
            // For this case it is enough that the text reached the prefill with the window exactly
            // filled; how the synthesis ended is not checked.
            EXPECT_EQ(kit.record().inputLen, 32);
        } else {
            EXPECT_EQ(failure.substr(0, c.expected.size()), c.expected);
        }
        if (std::string_view(c.language) != "en") {
            // An unsupported language must be refused before the first model runs.
            EXPECT_EQ(kit.record().prefillCalls, 0);
        }
    }
}

TEST_F(ChatterboxSynthesis, ShortOrMissingOutputsAreNamed) {
    // Two tokens, so that the synthesis gets past the prefill and the decode outputs are looked at
    // too.
    kit.script().tokens = {1, 2};
    // Outputs are named by model and output. A dropped one is absent, a short one holds a single
    // value less than needed, such as 95 logits of 96.
    struct Case {
        const char* output;
        bool dropped;
        const char* expected;
    } cases[] = {
        {"prefill:kv_k", true, "Chatterbox synthesis failed: prefill outputs missing"},
        {"prefill:align_attn", true, "Chatterbox synthesis failed: prefill outputs missing"},
        {"decode:align_attn", true, "Chatterbox synthesis failed: decode outputs missing"},
        {"prefill:logits", false, "Chatterbox synthesis failed: logits holds 95 values, 96 needed"},
        {"decode:logits", false, "Chatterbox synthesis failed: logits holds 95 values, 96 needed"},
        {"prefill:align_attn", false, "Chatterbox synthesis failed: align_attn holds 383 values, 384 needed"},
        {"decode:align_attn", false, "Chatterbox synthesis failed: align_attn holds 191 values, 192 needed"},
        {"prefill:kv_v", false, "Chatterbox synthesis failed: kv_v holds 2047 values, 2048 needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // Both sets are emptied first, or the faults of earlier cases would add up and hide the
        // one under test.
        kit.script().droppedOutputs.clear();
        kit.script().shortOutputs.clear();
        (c.dropped ? kit.script().droppedOutputs : kit.script().shortOutputs).insert(c.output);
        EXPECT_EQ(synthesisFailure("a"), c.expected);
    }
}

TEST_F(ChatterboxSynthesis, GuidanceMixesTheUnconditionalRow) {
    // Conditional row: 30 at token 5, 29 at token 6; unconditional row: 30 at token 5.
    kit.script().tokens = {5};
    kit.script().extras = {{0, 0, 6, 29.0f}, {0, 1, 5, 30.0f}};
    // At weight 0 the conditional row decides, 30 against 29, so token 5 wins. At 0.5 the
    // unconditional row's equal score for token 5 takes away that lead, and token 6 wins.
    for (const auto& [weight, expected] : {std::pair{0.0f, 5}, std::pair{0.5f, 6}}) {
        SCOPED_TRACE(weight);
        ChatterboxSamplingSettings settings;
        settings.cfgWeight = weight;
        // Temperature 0 keeps chance out of the pick, so the two runs differ by the weight alone.
        settings.temperature = 0.0f;
        synthesizer().synthesize("a", "en", settings, 1);
        // The first three flow tokens are the voice's prompt, so index 3 is the first one
        // generated.
        EXPECT_EQ(kit.record().flowTokens[3], expected);
    }
}

TEST_F(ChatterboxSynthesis, RepeatedTokensForceTheStop) {
    // The second 5 makes the analyzer force the stop on the next step.
    kit.script().tokens = {5, 5, 7, 8};
    const auto result = synthesizer().synthesize("a", "en", {}, 1);
    // Counts 5, 5 and the forced stop; the scripted 7 and 8 are not reached.
    EXPECT_EQ(result.generatedTokenCount, 3);
    EXPECT_EQ(result.speechTokenCount, 2);
}

class ChatterboxLongSynthesis : public ChatterboxSynthesis {
protected:
    // The small bucket of 15 would refuse the 52 tokens of the test below. With 60, the 3 prompt
    // tokens and those 52 fit, and the mel bucket of 120 keeps two frames per token.
    static ChatterboxDimensions wide(std::int64_t maxNewTokens) {
        auto dims = testing::smallChatterboxDimensions();
        dims.flowTokenBucket = 60;
        dims.melFrameBucket = 120;
        dims.maxNewTokens = maxNewTokens;
        return dims;
    }
    ChatterboxLongSynthesis() : ChatterboxSynthesis(wide(100)) {}
};

TEST_F(ChatterboxLongSynthesis, TheContextBoundsTheTokensSampled) {
    // Text "a": h = 4 + 5 + 2 = 11, so at most 64 - 1 - 11 = 52 tokens when 100 new ones are allowed.
    kit.script().silentAlignment = true;
    // The remainder stays below 40, so each token is spoken, and neighbours differ, so no
    // repetition forces a stop. 80 tokens are more than the limit of 52, so the script does not
    // run out first.
    for (std::int64_t k = 0; k < 80; ++k) kit.script().tokens.push_back(k % 39);
    const auto result = synthesizer().synthesize("a", "en", {}, 5);
    EXPECT_EQ(result.generatedTokenCount, 52);
    EXPECT_EQ(result.speechTokenCount, 52);
    // The last token sampled is not fed back, hence one decode fewer than tokens.
    EXPECT_EQ(kit.record().decodeEmbeds.size(), 51u);
    EXPECT_EQ(result.samples.size(), 104u * 480u);

    // Or the most new tokens, when fewer.
    auto bounded = *models;
    // Changed on a copy, because the loaded models are shared as const. 20 is below the 52 places
    // left in the context, so it becomes the limit.
    bounded.dimensions.maxNewTokens = 20;
    EXPECT_EQ(ChatterboxSynthesizer(std::make_shared<const ChatterboxModels>(bounded)).synthesize("a", "en", {}, 5).generatedTokenCount, 20);
}

}  // namespace
}  // namespace sonavel
