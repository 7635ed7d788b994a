/*
 * Runs the CTC keyword spotter on small synthetic models whose audio is spelled from token ids,
 * one id per frame of 1600 samples (0.1 s at 16 kHz). The fixture builds each spotter and keeps
 * its options, through which the tests read how often the mel model ran. The cases go from finding
 * and filtering terms, through score limits, to window lengths and the stitching of long audio,
 * and end with output layouts and unusable models. The log-softmax step is tested alone, without a
 * model.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-keyword-spotter.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ctc-test-models.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::spell;
using testing::SyntheticCtcOptions;
constexpr int blank = 7;  // the synthetic vocabulary's last id

// Only the fifth argument, the CTC token ids, is filled; weight, aliases and plain token ids stay
// unset.
CustomVocabularyTerm termOf(std::string text, std::vector<int> ids) {
    return CustomVocabularyTerm(std::move(text), std::nullopt, std::nullopt, std::nullopt, std::move(ids));
}

// Silence of the given frames, then the ids, then silence up to `frames` frames.
std::vector<int> frameIds(int frames, int at, const std::vector<int>& ids) {
    // −1 stands for silence. There is no bounds check, so `at` plus the number of ids must not
    // exceed `frames`.
    std::vector<int> all(frames, -1);
    for (std::size_t i = 0; i < ids.size(); ++i) all[at + i] = ids[i];
    return all;
}

// Builds spotters over models written to a temporary folder that lives as long as the test.
class SpotterTest : public ::testing::Test {
protected:
    CtcKeywordSpotter spotter(SyntheticCtcOptions options = {}) {
        // The kept copy points at the same counters as the models' options, so `options_`
        // describes the spotter made last.
        options_ = options;
        // The counter gives each spotter its own model folder, so several can be made in one test.
        return CtcKeywordSpotter(testing::syntheticCtcModels(folder_.path() / std::to_string(++made_), options), blank);
    }
    testsupport::TemporaryFolder folder_;
    SyntheticCtcOptions options_;
    int made_ = 0;
};

TEST_F(SpotterTest, FindsTermsWhereTheAudioSaysThem) {
    auto spot = spotter();
    CustomVocabularyContext vocabulary{{termOf("Acme", {2, 3}), termOf("Zed", {5}), termOf("Twice", {4, 1})}};
    std::vector<int> ids = frameIds(30, 10, {2, 3});
    // "Twice" is said at frames 20 and 25, so one term must give two detections.
    ids[20] = 4, ids[21] = 1, ids[25] = 4, ids[26] = 1;
    // Zed is never said: its best spots score about −8 per token, under the −2 asked for.
    auto result = spot.spotKeywordsWithLogProbs(spell(ids), vocabulary, -2.0f);
    EXPECT_EQ(result.totalFrames, 30);
    EXPECT_DOUBLE_EQ(result.frameDuration, 0.1);
    ASSERT_EQ(result.logProbs.size(), 30u);
    ASSERT_EQ(result.detections.size(), 3u);
    EXPECT_EQ(result.detections[0].term.text, "Acme");
    EXPECT_EQ(result.detections[0].startFrame, 10);
    // End frames are exclusive: the tokens lie on frames 10 and 11, so the end is 12 and the times
    // are 1.0 and 1.2 seconds.
    EXPECT_EQ(result.detections[0].endFrame, 12);
    EXPECT_DOUBLE_EQ(result.detections[0].startTime, 1.0);
    EXPECT_DOUBLE_EQ(result.detections[0].endTime, 1.2);
    EXPECT_EQ(result.detections[0].totalFrames, 30);
    EXPECT_GT(result.detections[0].score, -0.01f);
    EXPECT_EQ(result.detections[1].term.text, "Twice");
    EXPECT_EQ(result.detections[1].startFrame, 20);
    EXPECT_EQ(result.detections[2].startFrame, 25);
    // Rows are normalised: their probabilities sum to one.
    for (const auto& row : result.logProbs) {
        double sum = 0;
        for (float value : row) sum += std::exp(value);
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

TEST_F(SpotterTest, SkipsShortTermsAndTermsWithoutTokens) {
    auto spot = spotter();
    // Has plain token ids but no CTC ids; the spotter falls back to the plain ones, so this term
    // is found.
    CustomVocabularyTerm tokenOnly("Beta", std::nullopt, std::nullopt, std::vector<int>{2, 3});
    // An empty CTC list is not the same as an unset one: it does not fall back to the plain ids,
    // and the term is skipped.
    CustomVocabularyTerm emptyCtc("Gamma", std::nullopt, std::nullopt, std::vector<int>{2, 3}, std::vector<int>{});
    CustomVocabularyContext vocabulary{{termOf("Ab", {2, 3}), tokenOnly, emptyCtc, CustomVocabularyTerm("Delta")}};
    // The inner call has an empty vocabulary and only supplies log probabilities, which are then
    // searched without running the models again.
    auto result = spot.spotKeywordsFromLogProbs(
        spot.spotKeywordsWithLogProbs(spell(frameIds(20, 5, {2, 3})), {{}}).logProbs, 0.1, vocabulary);
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].term.text, "Beta");
    // Two letters now suffice, so "Ab" joins "Beta". The other two terms still have no ids to
    // search for.
    vocabulary.minTermLength = 2;
    EXPECT_EQ(spot.spotKeywordsFromLogProbs(result.logProbs, 0.1, vocabulary).detections.size(), 2u);
    EXPECT_TRUE(spot.spotKeywordsFromLogProbs({}, 0.1, vocabulary).detections.empty());
}

// The limits noted below are 2 under the minimum passed in, for this term of five tokens.
TEST_F(SpotterTest, MinimumScoreRelaxesForLongTerms) {
    auto spot = spotter();
    // A five-token term that the audio says with one token wrong: one frame of −8 over five
    // tokens scores about −1.6 per token.
    auto audio = spell(frameIds(30, 5, {1, 2, 3, 5, 6}));
    CustomVocabularyContext vocabulary{{termOf("Longer", {1, 2, 3, 4, 6})}};
    auto strict = spot.spotKeywordsWithLogProbs(audio, vocabulary, 1.0f);  // held to −1
    auto relaxed = spot.spotKeywordsWithLogProbs(audio, vocabulary, 0.5f);  // held to −1.5
    auto looser = spot.spotKeywordsWithLogProbs(audio, vocabulary, 0.0f);  // held to −2
    EXPECT_TRUE(strict.detections.empty());
    EXPECT_TRUE(relaxed.detections.empty());
    ASSERT_FALSE(looser.detections.empty());
    EXPECT_LT(looser.detections[0].score, -1.5f);
    EXPECT_GT(looser.detections[0].score, -2.0f);
}

TEST_F(SpotterTest, EmptyAudioRunsNoModel) {
    auto spot = spotter();
    auto result = spot.spotKeywordsWithLogProbs({}, {{termOf("Acme", {2})}});
    EXPECT_TRUE(result.detections.empty());
    EXPECT_TRUE(result.logProbs.empty());
    // With no frames there is nothing to divide by, so the duration is plain zero.
    EXPECT_EQ(result.frameDuration, 0.0);
    EXPECT_EQ(*options_.melRuns, 0);
}

TEST_F(SpotterTest, AShortWindowKeepsTheFramesItsSamplesCover) {
    auto spot = spotter();
    struct Case {
        std::size_t samples;
        int rows;
    };
    // Rows are samples divided by 1600, rounded up: 16001 samples need an eleventh row, and a
    // single sample still gets one. 240000 samples fill a whole window of 150 rows.
    const Case cases[] = {{16000, 10}, {16001, 11}, {1, 1}, {240000, 150}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        auto result = spot.computeWithStagedModels(std::vector<float>(c.samples, 0.0f));
        EXPECT_EQ(result.totalFrames, c.rows);
        EXPECT_EQ(result.audioSamplesUsed, static_cast<int>(c.samples));
        // The duration is spread over the rows kept, so a partly filled last row shortens it:
        // 16001 samples over 11 rows give about 0.091 s, not 0.1 s.
        EXPECT_DOUBLE_EQ(result.frameDuration, static_cast<double>(c.samples) / c.rows / 16000);
    }
}

TEST_F(SpotterTest, LongAudioRunsInOverlappingWindowsStitchedOnOneTimeline) {
    auto spot = spotter();
    CustomVocabularyContext vocabulary{{termOf("Acme", {2, 3})}};
    // 300000 samples (187.5 frames): windows at 0 and 208000 (frame 130).
    std::vector<int> ids = frameIds(188, 170, {2, 3});
    ids[140] = 2, ids[141] = 3;  // inside the overlap of the two windows
    auto audio = spell(ids);
    // Cuts the audio half a frame short of 188 frames; the count is rounded up to 188 again.
    audio.resize(300000);
    auto result = spot.spotKeywordsWithLogProbs(audio, vocabulary);
    EXPECT_EQ(*options_.melRuns, 2);
    EXPECT_EQ(result.totalFrames, 188);
    // Frames 140 and 141 are seen by both windows, as the first covers frames 0 to 149 and the
    // second starts at 130. Stitching before searching is what keeps this to one detection.
    ASSERT_EQ(result.detections.size(), 2u);
    EXPECT_EQ(result.detections[0].startFrame, 140);
    EXPECT_EQ(result.detections[1].startFrame, 170);
    // 17.0 is 170 frames of 0.1 s. Spreading the samples over all 188 rows would give about 0.0997
    // s per frame and a time near 16.95.
    EXPECT_NEAR(result.detections[1].startTime, 17.0, 1e-9);

    *options_.melRuns = 0;
    // 240000 samples are exactly one window. One more sample brings a second window, which takes
    // the count from 1 to 3.
    spot.spotKeywordsWithLogProbs(std::vector<float>(240000, 0.0f), vocabulary);
    EXPECT_EQ(*options_.melRuns, 1);
    auto twoWindows = spot.computeLogProbsChunked(std::vector<float>(240001, 0.0f));
    EXPECT_EQ(*options_.melRuns, 3);
    EXPECT_EQ(twoWindows.audioSamplesUsed, 240001);
}

TEST_F(SpotterTest, RowsWhereWindowsMeetAreTheLogOfTheMeanProbability) {
    SyntheticCtcOptions options;
    // Without this, both windows would give equal rows in the overlap and the averaging could not
    // be told from picking one of them.
    options.positionBias = true;  // the same audio gives other rows at another window position
    auto spot = spotter(options);
    std::vector<float> audio(500000, 0.0f);
    auto stitched = spot.computeLogProbsChunked(audio);
    auto first = spot.computeWithStagedModels(std::span(audio).subspan(0, 240000));
    auto second = spot.computeWithStagedModels(std::span(audio).subspan(208000, 240000));
    auto third = spot.computeWithStagedModels(std::span(audio).subspan(416000));
    // The windows start at frames 0, 130 and 260. The last holds 84000 samples, or 53 rows, so the
    // total is 150 + 130 + 53 − 20 = 313.
    ASSERT_EQ(stitched.totalFrames, 150 + 130 + third.totalFrames - 20);
    for (int k = 0; k < stitched.totalFrames; ++k) {
        for (int v = 0; v < 8; ++v) {
            // Row k of the timeline is row k − 130 of the second window and k − 260 of the third.
            // In the two overlaps of 20 rows the probabilities are averaged, not their logs, which
            // would give a different value wherever the windows disagree.
            double expected;
            if (k < 130) expected = first.logProbs[k][v];
            else if (k < 150)
                expected = std::log((std::exp(double(first.logProbs[k][v])) + std::exp(double(second.logProbs[k - 130][v]))) / 2);
            else if (k < 260) expected = second.logProbs[k - 130][v];
            else if (k < 280)
                expected = std::log((std::exp(double(second.logProbs[k - 130][v])) + std::exp(double(third.logProbs[k - 260][v]))) / 2);
            else expected = third.logProbs[k - 260][v];
            ASSERT_NEAR(stitched.logProbs[k][v], expected, 1e-4) << k << " " << v;
        }
    }
}

TEST_F(SpotterTest, ReadsEveryOutputLayoutAndInputType) {
    const auto ids = frameIds(20, 4, {2, 3, 1});
    // The default options give the rows that each other layout must reproduce.
    auto reference = spotter().computeWithStagedModels(spell(ids));
    struct Case {
        const char* name;
        SyntheticCtcOptions options;
        int expectedMelLength;
    };
    SyntheticCtcOptions rank4, headOutput, float16, fourDimensional;
    rank4.rank4Output = true;
    headOutput.rawOutput = false;
    float16.float16Audio = true;
    fourDimensional.fourDimensionalMel = true;
    const Case cases[] = {{"rank 4", rank4, 150}, {"ctc_head_output", headOutput, 150}, {"float16 audio", float16, 150},
                          {"four-dimensional mel", fourDimensional, 150}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = spotter(c.options).computeWithStagedModels(spell(ids));
        // The length recorded is that of a full window, 150, although the audio fills only 20
        // frames. `options_` was replaced when this case's spotter was made.
        EXPECT_EQ(*options_.lastMelLength, c.expectedMelLength);
        ASSERT_EQ(result.logProbs.size(), reference.logProbs.size());
        for (std::size_t t = 0; t < result.logProbs.size(); ++t)
            for (std::size_t v = 0; v < 8; ++v) EXPECT_NEAR(result.logProbs[t][v], reference.logProbs[t][v], 1e-5);
    }
}

TEST_F(SpotterTest, ModelOutputsItCannotUseAreErrors) {
    SyntheticCtcOptions rank2, noFeatures, noOutput;
    rank2.outputRank = 2;
    noFeatures.withFeatures = false;
    noOutput.withCtcOutput = false;
    struct Case {
        SyntheticCtcOptions options;
        std::string description;
    };
    const Case cases[] = {
        {rank2, "ASR processing failed: Unexpected CTC output rank: [150, 8]"},
        {noFeatures, "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model"},
        {noOutput,
         "ASR processing failed: Missing CTC head output from encoder model (expected ctc_head_raw_output or "
         "ctc_head_output)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        auto spot = spotter(c.options);
        try {
            spot.spotKeywordsWithLogProbs(spell({1, 2}), {{termOf("Acme", {1})}});
            // Reached only when nothing was thrown. An exception of another type leaves the test
            // body and fails it too.
            ADD_FAILURE();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

TEST(CtcLogSoftmaxTest, NormalisesRowsWithTemperatureAndBlankBias) {
    const CtcLogProbMatrix raw = {{1.0f, 2.0f, 3.0f}, {}, {0.0f, 0.0f, 0.0f}};
    // Column 2 is the blank, the temperature is 2 and the blank bias 0.5. The empty row checks
    // that a row without values passes through.
    auto rows = CtcKeywordSpotter::applyLogSoftmax(raw, 2, 2.0f, 0.5f);
    ASSERT_EQ(rows.size(), 3u);
    // Divided by the temperature first: softmax of 0.5, 1, 1.5.
    const double z = std::exp(0.5) + std::exp(1.0) + std::exp(1.5);
    EXPECT_NEAR(rows[0][0], 0.5 - std::log(z), 1e-5);
    // The bias comes off after normalising, so it lowers the blank alone and the row no longer
    // sums to one.
    EXPECT_NEAR(rows[0][2], 1.5 - std::log(z) - 0.5, 1e-5);
    EXPECT_TRUE(rows[1].empty());
    EXPECT_NEAR(rows[2][1], -std::log(3.0), 1e-6);
    // Blank id −1 matches no column, so the same bias of 0.5 changes nothing.
    auto unbiased = CtcKeywordSpotter::applyLogSoftmax(raw, -1, 1.0f, 0.5f);
    EXPECT_NEAR(unbiased[0][2], 3.0 - std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0)), 1e-5);
}

}  // namespace
}  // namespace sonavel
