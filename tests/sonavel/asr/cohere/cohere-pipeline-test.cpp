/*
 * Tests the pipeline from audio to text with scripted models that answer a burst of sound with a
 * token telling its length, so the right transcript can be computed from the audio alone. burstsIn
 * decides which bursts a recording holds; burstAudio turns them into samples and scriptOf into
 * expected tokens, and the two agree because both start from it. The fixture tests run transcribe
 * and transcribeLong on these, and count decoder runs and log lines. The remaining tests call the
 * static helpers for scores, masks, text, merging and frame counts on small inputs, once with
 * Python as the reference.
 */
#include "sonavel/asr/cohere/cohere-pipeline.hpp"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cohere-test-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/sentencepiece/sentencepiece-model.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::MultiArrayDataType;
using Language = CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;
using testing::CohereScriptOptions;

// A burst every 12 encoder frames (0.96 s), 2 frames in, lasting durations[k] frames:
// the script is 1000 + each duration. No four durations in a row repeat anywhere. Bursts
// near the edges of the long-audio windows (frames 375, 437.5, 750, 812.5) are left out,
// so that every window hears each of its bursts whole.
const std::vector<int> durations = {7, 7, 1, 5, 9, 8, 7, 5, 8, 6, 4, 9, 3, 5, 3, 2, 5, 9, 3, 5, 2, 2, 6, 8, 9, 2, 6, 7, 6, 4, 9, 8, 8, 9, 5,
                                    1, 9, 1, 2, 7, 1, 8, 6, 4, 6, 2, 4, 4, 4, 3, 9, 8, 2, 2, 6, 9, 8, 2, 5, 9, 5, 2, 9, 6, 9, 4, 9, 5, 8, 2,
                                    7, 6, 4, 5, 3};
constexpr std::size_t frameSamples = 1280;

// Returns pairs of first frame and duration in frames. Stopping at the first burst that does not
// fit is enough, because bursts start 12 frames apart and last at most 9, so later ones end later
// still.
std::vector<std::pair<std::size_t, int>> burstsIn(std::size_t samples) {
    std::vector<std::pair<std::size_t, int>> bursts;
    for (std::size_t k = 0; k < durations.size(); ++k) {
        const double first = double(12 * k + 2), end = first + durations[k];
        if (end * frameSamples > double(samples)) break;
        bool nearEdge = false;
        // A burst goes if an edge lies within two frames of it. Burst 31 covers frames 374 to 382
        // and is dropped for the edge at 375; burst 30 ends at 371 and stays. Each 5 s overlap is
        // left with four whole bursts, for example 32 to 35 between frames 375 and 437.5, and
        // those are the tokens two neighbouring windows share.
        for (const double edge : {375.0, 437.5, 750.0, 812.5}) nearEdge = nearEdge || (first - 2 < edge && edge < end + 2);
        if (!nearEdge) bursts.push_back({std::size_t(first), durations[k]});
    }
    return bursts;
}

std::vector<float> burstAudio(std::size_t samples) {
    auto bursts = burstsIn(samples);
    // Only the start becomes a sample position; cohereBursts takes the length in frames.
    for (auto& burst : bursts) burst.first *= frameSamples;
    return testing::cohereBursts(samples, bursts);
}

// The tokens of the bursts of that audio that lie within the first `within` samples.
std::vector<int> scriptOf(std::size_t samples, std::size_t within) {
    std::vector<int> ids;
    for (const auto& [frame, length] : burstsIn(samples)) {
        // A burst counts only if it ends inside the limit, so one that is cut off adds no token.
        if ((frame + std::size_t(length)) * frameSamples <= within) ids.push_back(1000 + length);
    }
    return ids;
}

// Gives the tests one pipeline and a way to make models for it. The pipeline holds only the mel
// front end, and the models are passed to each call, so a test can run several model sets through
// the same pipeline.
class CoherePipelineTest : public ::testing::Test {
protected:
    CoherePipeline::LoadedModels models(const CohereScriptOptions& options = {}) {
        // The counter gives each set of models its own subfolder, so a second call within a test
        // does not write over the first.
        return testing::scriptedCohereModels(folder / std::to_string(++made_), options);
    }
    CoherePipeline pipeline{std::make_shared<const CohereMelSpectrogram>(testing::cohereTestMelConfig())};
    testsupport::TemporaryFolder folder;

private:
    int made_ = 0;
};

TEST_F(CoherePipelineTest, TheLoopFeedsThePromptThenItsChoicesWithTheCachesItGetsBack) {
    const auto audio = burstAudio(160000);
    struct Case {
        const char* name;
        CohereScriptOptions options;
    };
    // Each set of options has its own run counter. It is reached through a pointer, so the copies
    // in the case table and in the models count into the same place and the test can read it
    // afterwards.
    CohereScriptOptions half, single, v1, v1Unmasked, v2, ranged, stutter, float16Logits;
    single.cacheDataType = MultiArrayDataType::float32;
    v1.variant = Variant::v1;
    v1Unmasked.variant = Variant::v1;
    v1Unmasked.declareMask = false;
    v2.variant = Variant::v2;
    ranged.variant = Variant::v1;
    // The declared range ends at 256, and the scripted cache has to have that same length.
    ranged.cacheLength = 256;
    ranged.declaredCache = platform::MultiArrayConstraint::ranged({{1, 1}, {8, 8}, {1, 256}, {128, 128}}, MultiArrayDataType::float16);
    float16Logits.float16Logits = true;
    const Case cases[] = {{"v3, float16 caches", half},
                          {"float32 caches", single},
                          {"v1: a growing mask", v1},
                          {"v1 declaring no mask", v1Unmasked},
                          {"v2", v2},
                          {"a 256-slot ranged cache", ranged},
                          {"float16 logits", float16Logits}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = pipeline.transcribe(audio, models(c.options), Language::english, std::nullopt, 1.0f, 0);
        EXPECT_EQ(result.tokenIds, scriptOf(160000, 160000));
        // 160000 samples are 125 frames. Burst 9 ends at frame 116 and fits, burst 10 would end at
        // 126 and does not, which leaves ten. The fixed number also guards against a scriptOf that
        // returns nothing.
        EXPECT_EQ(result.tokenIds.size(), 10u);
        EXPECT_EQ(result.cappedWindows, 0);
        EXPECT_EQ(*c.options.decoderRuns, 10 + 10);  // nine prompt steps, ten tokens, the end token
    }
    // The decoder stutters back to the token before; a repetition penalty undoes it (on a
    // script that repeats no earlier token, which the penalty would weaken as well).
    stutter.stutter = true;
    const auto stuttering = models(stutter);
    const auto five = burstAudio(80000);
    EXPECT_EQ(scriptOf(80000, 80000), (std::vector<int>{1007, 1007, 1001, 1005, 1009}));
    EXPECT_EQ(pipeline.transcribe(five, stuttering, Language::english, std::nullopt, 1.5f, 0).tokenIds, scriptOf(80000, 80000));
    // The same models and audio without the penalty must go wrong, or the line above would prove
    // nothing about it.
    EXPECT_NE(pipeline.transcribe(five, stuttering, Language::english, std::nullopt, 1.0f, 0).tokenIds, scriptOf(80000, 80000));
}

TEST_F(CoherePipelineTest, StepLimitsAndTheCap) {
    // Bursts of one frame every other frame: far more tokens than the cache holds.
    std::vector<std::pair<std::size_t, int>> bursts;
    // 215 bursts, the last at frame 429, so all lie within the 437.5 frames of the window and each
    // stands for token 1001.
    for (std::size_t f = 1; f < 430; f += 2) bursts.push_back({f * 1280, 1});
    const auto dense = testing::cohereBursts(560000, bursts);
    CohereScriptOptions options;
    const auto loaded = models(options);
    testsupport::LogCapture log;
    const auto capped = pipeline.transcribe(dense, loaded, Language::english, std::nullopt, 1.0f, 0);
    // Each decoder run fills one cache slot. Of the 108 runs the first nine only feed the prompt,
    // and the run on its tenth token already yields a choice, which leaves 108 - 9 = 99 tokens.
    EXPECT_EQ(capped.tokenIds, std::vector<int>(99, 1001));
    EXPECT_EQ(capped.cappedWindows, 1);
    EXPECT_EQ(*options.decoderRuns, 108);
    EXPECT_EQ(log.count("Window hit the 99-token decode cap without EOS (108-slot cache); trailing speech in this window was dropped."), 1u);

    // A budget of 0 feeds prompt tokens 0 to 8 only; silence ends at once, uncapped.
    *options.decoderRuns = 0;
    // The counter adds up over calls and is set back before each count that is checked.
    const auto none = pipeline.transcribe(dense, loaded, Language::english, 0, 1.0f, 0);
    EXPECT_TRUE(none.tokenIds.empty());
    // Stopping on the budget counts as a cap even when no token was asked for, because the end
    // token was not reached.
    EXPECT_EQ(none.cappedWindows, 1);
    EXPECT_EQ(*options.decoderRuns, 9);
    EXPECT_EQ(pipeline.transcribe(dense, loaded, Language::english, 5, 1.0f, 0).tokenIds, std::vector<int>(5, 1001));
    // A negative budget acts like 0 and is not an error.
    EXPECT_EQ(pipeline.transcribe(dense, loaded, Language::english, -3, 1.0f, 0).tokenIds, std::vector<int>{});
    *options.decoderRuns = 0;
    const auto silent = pipeline.transcribe(std::vector<float>(32000, 0.0f), loaded, Language::english, std::nullopt, 1.0f, 0);
    EXPECT_TRUE(silent.tokenIds.empty());
    EXPECT_EQ(silent.cappedWindows, 0);
    // Nine prompt runs, then the run on the tenth prompt token, which gives the end token at once.
    EXPECT_EQ(*options.decoderRuns, 10);
}

TEST_F(CoherePipelineTest, LongAudioRunsInWindowsThirtySecondsApart) {
    const auto loaded = models();
    {
        // 75 s: windows [0, 35), [30, 65) and [60, 75), joined into the whole script.
        testsupport::LogCapture log;
        const auto result = pipeline.transcribeLong(burstAudio(1200000), loaded, Language::english, std::nullopt, 1.0f, 0);
        EXPECT_EQ(result.tokenIds, scriptOf(1200000, 1200000));
        // The message about the token cap starts with the same word, so a count of three also
        // shows that no window was capped.
        EXPECT_EQ(log.count("Window "), 3u);
        EXPECT_EQ(log.count("Window 0 [0s, 35s): "), 1u);
        EXPECT_EQ(log.count("Window 1 [30s, 65s): "), 1u);
        EXPECT_EQ(log.count("Window 2 [60s, 75s): "), 1u);
        EXPECT_EQ(result.text.substr(0, 12), "t1007 t1007 ");
    }
    {
        testsupport::LogCapture log;
        auto exact = burstAudio(560000);
        EXPECT_EQ(pipeline.transcribeLong(exact, loaded, Language::english, std::nullopt, 1.0f, 0).tokenIds, scriptOf(560000, 560000));
        // Exactly 35 s still fits one window, so it runs in a single pass without a line per
        // window.
        EXPECT_EQ(log.count("Window "), 0u);
        exact.push_back(0.0f);
        // One sample more switches to windows. The second hears again what the first heard after
        // 30 s, and the tokens must not double.
        EXPECT_EQ(pipeline.transcribeLong(exact, loaded, Language::english, std::nullopt, 1.0f, 0).tokenIds, scriptOf(560000, 560000));
        EXPECT_EQ(log.count("Window 0 [0s, 35s): "), 1u);
        EXPECT_EQ(log.count("Window 1 [30s, 35s): "), 1u);
    }
    // transcribe takes only the first 35 s, and that cut is no cap.
    const auto cut = pipeline.transcribe(burstAudio(960000), loaded, Language::english, std::nullopt, 1.0f, 0);
    // The burst nearest the cut at frame 437.5 was left out by burstsIn, so no half-heard burst
    // blurs the expected end.
    EXPECT_EQ(cut.tokenIds, scriptOf(960000, 560000));
    EXPECT_EQ(cut.cappedWindows, 0);
    // A budget of 0 caps every window.
    EXPECT_EQ(pipeline.transcribeLong(burstAudio(1200000), loaded, Language::english, 0, 1.0f, 0).cappedWindows, 3);
}

TEST_F(CoherePipelineTest, InputsWithoutAWholeWindowOfFeaturesAreRefused) {
    const auto loaded = models();
    try {
        // 100 samples are less than one hop and give no valid frame.
        pipeline.transcribe(std::vector<float>(100, 0.1f), loaded, Language::english, std::nullopt, 1.0f, 0);
        ADD_FAILURE() << "no error";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.description(), "Invalid input: Audio too short to extract mel features");
    }
    // A front end of 64 bands cannot fill the encoder's 128.
    auto narrow = testing::cohereTestMelConfig();
    narrow.nMels = 64;
    const CoherePipeline wrong(std::make_shared<const CohereMelSpectrogram>(narrow));
    try {
        wrong.transcribe(burstAudio(48000), loaded, Language::english, std::nullopt, 1.0f, 0);
        ADD_FAILURE() << "no error";
    } catch (const CohereAsrError& error) {
        // Checks only the kind of error and leaves its wording free.
        EXPECT_EQ(error.errorCase(), CohereAsrError::Case::invalidInput);
    }
}

TEST(CoherePipelineScoresTest, PenaltyAndNgramBan) {
    std::vector<float> scores = {2.4f, -1.0f, 0.5f};
    // A positive score is divided by the penalty and a negative one multiplied, since dividing
    // -1.0 would raise it. 2.4 / 1.2 = 2.0 and -1.0 * 1.2 = -1.2. Token 1 stands three times in
    // the history but is penalised once; three times would give -1.728.
    CoherePipeline::applyRepetitionPenalty(scores, {0, 1, 1, 1}, 1.2f);
    EXPECT_FLOAT_EQ(scores[0], 2.0f);
    EXPECT_FLOAT_EQ(scores[1], -1.2f);
    EXPECT_FLOAT_EQ(scores[2], 0.5f);
    auto untouched = scores;
    CoherePipeline::applyRepetitionPenalty(untouched, {0, 1}, 1.0f);
    CoherePipeline::applyRepetitionPenalty(untouched, {}, 1.5f);
    // Ids outside the scores are passed over. A penalty of 1 and an empty history change nothing
    // either.
    CoherePipeline::applyRepetitionPenalty(untouched, {-1, 9}, 1.5f);
    EXPECT_EQ(untouched, scores);

    struct Case {
        std::vector<int> history;
        int n;
        std::vector<int> banned;
    };
    // A token is banned if it would complete a run of n already in the history. With n = 3, the
    // history 5 6 7 5 6 ends in 5 6, which was followed by 7 before, so 7 is banned. With n = 1
    // every token seen is banned, n = 0 turns the ban off, and a history that is too short bans
    // nothing.
    const Case cases[] = {
        {{5, 6, 7, 5, 6}, 3, {7}}, {{5}, 3, {}}, {{5, 6, 7}, 0, {}}, {{2, 4, 2}, 1, {2, 4}}, {{1, 1, 1}, 2, {1}}, {{8, 9}, 2, {}},
    };
    for (const auto& c : cases) {
        std::vector<float> values(10, 1.0f);
        CoherePipeline::applyNoRepeatNgram(values, c.history, c.n);
        std::vector<int> banned;
        for (int id = 0; id < 10; ++id) {
            // A banned score is overwritten with this exact value, so comparing for equality is
            // enough to find it.
            if (values[std::size_t(id)] == -1e9f) banned.push_back(id);
        }
        EXPECT_EQ(banned, c.banned);
    }
}

TEST(CoherePipelineScoresTest, MasksAndLogits) {
    // At step 2 slots 0 to 2 are open, the current one included, and the rest of the five are
    // blocked. The static form has the length of the cache, the growing one below just step + 1 =
    // 3 values. The blocking value -10000 can be held exactly in float16.
    const auto staticMask = CoherePipeline::buildSelfAttentionMask(2, 5, true, MultiArrayDataType::float16);
    EXPECT_EQ(staticMask->shape(), (platform::MultiArray::Shape{1, 1, 1, 5}));
    EXPECT_EQ(platform::readFloats(*staticMask), (std::vector<float>{0, 0, 0, -10000, -10000}));
    const auto growing = CoherePipeline::buildSelfAttentionMask(2, 5, false, MultiArrayDataType::float32);
    EXPECT_EQ(platform::readFloats(*growing), (std::vector<float>{0, 0, 0}));
    // The first number is the length of the mask, the second how many encoder frames are valid.
    EXPECT_EQ(platform::readFloats(*CoherePipeline::buildCrossAttentionMask(4, 2, MultiArrayDataType::float64)),
              (std::vector<float>{0, 0, -10000, -10000}));
    EXPECT_EQ(platform::readFloats(*CoherePipeline::buildCrossAttentionMask(438, 438, MultiArrayDataType::float16)), std::vector<float>(438, 0.0f));
    auto filled = platform::MultiArray::make({2, 3}, MultiArrayDataType::float64);
    // Nonzero values first, or an array that happened to start as zeros would pass.
    platform::writeFloats(*filled, std::vector<float>{1, 2, 3, 4, 5, 6});
    CoherePipeline::zeroFill(*filled);
    EXPECT_EQ(platform::readFloats(*filled), std::vector<float>(6, 0.0f));
    auto half = platform::MultiArray::make({1, 3}, MultiArrayDataType::float16);
    platform::writeFloats(*half, std::vector<float>{0.5f, -2.0f, 7.0f});
    // These three values are exact in float16, so the widened copy can be compared without a
    // tolerance.
    EXPECT_EQ(CoherePipeline::copyLogitsFloat32(*half), (std::vector<float>{0.5f, -2.0f, 7.0f}));
}

TEST(CoherePipelineTextTest, PiecesAndByteRuns) {
    // Ids up to 4 count as special whatever their piece says. The two byte pieces together are the
    // UTF-8 form of one accented letter, and <0xZZ> looks like a byte piece but has no hex digits.
    const std::map<int, std::string> vocabulary = {{3, "<eos>"},    {5, "\u2581Hello"}, {6, "\u2581world"}, {7, "<0xC3>"},
                                                   {8, "<0xA9>"},   {9, "<|x|>"},       {10, "t"},         {11, ""},
                                                   {12, "<0xZZ>"}};
    struct Case {
        std::vector<int> tokens;
        std::string expected;
    };
    // Consecutive byte pieces are gathered and decoded together. In 7 9 4 99 11 8 a special piece,
    // a low id, an unknown id and an empty piece are skipped without ending the run, so the letter
    // still comes out whole. Ordinary text or the end of the tokens does end it, and an incomplete
    // run becomes the replacement character. The space from the first word's marker is trimmed.
    const Case cases[] = {
        {{5, 6}, "Hello world"},        {{7, 8}, "\u00e9"},           {{7, 9, 4, 99, 11, 8}, "\u00e9"},  {{7}, "\ufffd"},
        {{7, 10}, "\ufffdt"},           {{3, 0, 1, 2, 4}, ""},        {{12}, "<0xZZ>"},                  {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CoherePipeline::convertTokensToText(c.tokens, vocabulary), c.expected);
    EXPECT_EQ(platform::sentencePieceByteValue("<0x41>"), 65);
    EXPECT_EQ(platform::sentencePieceByteValue("<0x4>"), std::nullopt);
    EXPECT_EQ(platform::sentencePieceByteValue("<0x41>x"), std::nullopt);
}

// Byte runs against Python's UTF-8 decoding with replacement, on random pieces.
TEST(CoherePipelineTextTest, ByteRunsDecodeAsPythonDoes) {
    std::map<int, std::string> vocabulary;
    // Byte b gets id 100 + b, which the Python script undoes by subtracting 100.
    for (int byte = 0; byte < 256; ++byte) vocabulary[100 + byte] = fmt::format("<0x{:02X}>", byte);
    vocabulary[20] = "\u2581a";
    vocabulary[21] = "b";
    vocabulary[22] = "<|skip|>";
    const std::vector<int> interesting = {0x41, 0x7F, 0x80, 0xBF, 0xC2, 0xC3, 0xA9, 0xE0, 0xA0, 0xED, 0x9F, 0xA0, 0xEF, 0xBF, 0xBD,
                                          0xF0, 0x90, 0x8F, 0xF4, 0x8F, 0x90, 0xF5, 0xFF, 0xE2, 0x82, 0xAC};
    std::mt19937 random(11);
    nlohmann::json sequences = nlohmann::json::array();
    std::vector<std::string> ours;
    for (int n = 0; n < 400; ++n) {
        // Lengths run from 0 to 9, so empty sequences occur too. The generator's raw output is
        // fixed by the standard, so a seed gives the same sequences everywhere.
        std::vector<int> tokens(random() % 10);
        nlohmann::json pieces = nlohmann::json::array();
        for (auto& token : tokens) {
            const auto pick = random() % 10;
            // About seven in ten tokens are bytes, so that long runs form. Picks 7 and 8 give
            // text, which ends a run, and pick 9 gives 22 or 2, which are skipped and must not end
            // it.
            token = pick < 7 ? 100 + interesting[random() % interesting.size()] : pick == 7 ? 20 : pick == 8 ? 21 : pick == 9 && random() % 2 ? 22 : 2;
            pieces.push_back(token);
        }
        sequences.push_back(pieces);
        ours.push_back(CoherePipeline::convertTokensToText(tokens, vocabulary));
    }
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "in.json", sequences.dump());
    testsupport::writeFile(folder / "oracle.py", R"(import json, sys
out = []
for tokens in json.load(open(sys.argv[1])):
    text, buffer = '', b''
    for t in tokens:
        if t <= 4 or t == 22:
            continue
        if t >= 100:
            buffer += bytes([t - 100])
            continue
        text += buffer.decode('utf-8', 'replace')
        buffer = b''
        text += {20: '\u2581a', 21: 'b'}[t]
    text += buffer.decode('utf-8', 'replace')
    out.append(text.replace('\u2581', ' ').strip(' \t'))
print(json.dumps(out))
)");
    const auto result = testsupport::runCommand({testsupport::systemPython(), (folder / "oracle.py").string(), (folder / "in.json").string()});
    ASSERT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(nlohmann::json::parse(result.output).get<std::vector<std::string>>(), ours);
}

TEST(CoherePipelineMergeTest, StreamsJoinAtTheirLongestCommonRun) {
    // minMatch is the shortest common run that may join the two streams; without one the suffix is
    // simply appended.
    struct Case {
        std::vector<int> prefix, suffix;
        int window, minMatch;
        std::vector<int> expected;
    };
    // The first two cases share the run 3 4 5 6. Its four tokens meet a minimum of 4, so it
    // appears once; a minimum of 5 is not met, so it appears twice.
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, 48, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, 48, 5, {1, 2, 3, 4, 5, 6, 3, 4, 5, 6, 7, 8}},
        {{1, 2, 3}, {}, 48, 4, {1, 2, 3}},
        {{}, {4, 5}, 48, 4, {4, 5}},
        // The prefix's tail after the run goes: the run stands once, from the prefix.
        {{1, 2, 3, 4, 5, 9, 9}, {2, 3, 4, 5, 7}, 48, 4, {1, 2, 3, 4, 5, 7}},
        // Equal runs: the one ending later in the tail wins.
        {{1, 2, 3, 4, 8, 1, 2, 3, 4}, {1, 2, 3, 4, 6}, 48, 4, {1, 2, 3, 4, 8, 1, 2, 3, 4, 6}},
        // Too much to drop for the window: joined whole.
        {{1, 2, 3, 4, 5, 6, 7}, {9, 9, 2, 3, 4, 5}, 6, 4, {1, 2, 3, 4, 5, 6, 7, 9, 9, 2, 3, 4, 5}},
        // Nothing in common never drops anything, whatever the minimum.
        {{1, 2}, {3, 4}, 48, 0, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(CoherePipeline::mergeTokenStreams(c.prefix, c.suffix, c.window, c.minMatch), c.expected);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438, 3500, 438), 438);
    // Valid frames scale with the encoder's output: 1500 * 438 / 3500 = 187.7, which becomes 188.
    // The result is held to at least 1, as for 0 valid frames, and to at most the frames the
    // encoder gave, so 400 stays 400.
    EXPECT_EQ(CoherePipeline::encoderValidFrames(1500, 438, 3500, 438), 188);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3500, 438), 1);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 400, 3500, 438), 400);
}

}  // namespace
}  // namespace sonavel
