/*
 * Checks the CTC keyword search against an independent answer. Random log-probability tables go
 * both to the dynamic program and to a recursive walk that tries every state sequence, and the two
 * must agree on scores and on the spans reported. Small hand-built tables then fix the behaviour
 * that random data would rarely hit: plateaus, repeated tokens, clamped or empty windows and
 * unreachable keywords. Fixed random seeds keep a failure repeatable.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-dp-algorithm.hpp"

#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using Matrix = std::vector<std::vector<float>>;
using D = CtcDPAlgorithm;
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Each row is a log-softmax of random logits, so its probabilities sum to one and each value stays
// at or below zero.
Matrix randomLogProbs(std::mt19937& random, int frames, int width) {
    std::uniform_real_distribution<float> logit(-4.0f, 2.0f);
    Matrix rows(frames, std::vector<float>(width));
    for (auto& row : rows) {
        float sum = 0;
        // The assignment inside the exponential stores the logit and adds to the sum in one pass;
        // the next loop then subtracts the log of that sum.
        for (float& value : row) sum += std::exp(value = logit(random));
        for (float& value : row) value -= std::log(sum);
    }
    return rows;
}

// The best score of every path that puts the keyword's first symbol on frame `first` and
// has consumed frames first … end−1, ending on the last symbol or the trailing blank:
// every state sequence is tried.
float bruteForceBest(const Matrix& rows, const std::vector<int>& tokens, int blankId, int first, int end) {
    const auto symbols = D::buildExpandedSequence(tokens);
    // The trailing blank sits at size − 1, so the keyword's last symbol is at size − 2. A path may
    // end on either.
    const int last = static_cast<int>(symbols.size()) - 2;
    auto emit = [&](int state, int frame) {
        const auto& symbol = symbols[state];
        // A wildcard costs nothing on any frame, as if its probability were one.
        if (symbol.kind == D::ExpandedSymbol::Kind::wildcard) return 0.0f;
        int id = symbol.kind == D::ExpandedSymbol::Kind::blank ? blankId : symbol.id;
        return rows[frame][id];
    };
    float best = minusInfinity;
    std::function<void(int, int, float)> walk = [&](int frame, int state, float score) {
        if (frame == end) {
            // A path that runs out of frames before the last symbol is dropped, so `best` stays at
            // minus infinity when the keyword cannot fit.
            if (state >= last) best = std::max(best, score);
            return;
        }
        // Step 0 stays on the symbol, step 1 moves to the next one, and step 2 jumps over the one
        // between.
        for (int step = 0; step <= 2; ++step) {
            int next = state + step;
            if (next >= static_cast<int>(symbols.size())) continue;
            if (step == 2) {
                const auto& symbol = symbols[next];
                const auto& before = symbols[state];
                // Jumping from blank to blank would leave out a symbol of the keyword.
                if (symbol.kind == D::ExpandedSymbol::Kind::blank) continue;
                // Without the blank between them, two equal tokens would read as one token held
                // for longer.
                if (symbol == before) continue;  // same token twice, or two wildcards
            }
            walk(frame + 1, next, score + emit(next, frame));
        }
    };
    // State 0 is the leading blank. Starting on state 1 makes `first` the frame of the first
    // symbol, so leading silence is never part of a span.
    walk(first + 1, 1, emit(1, first));
    return best;
}

// The keywords cover a single token, a repeated token, and wildcards at the end, in the middle and
// alone. Column 3 is the blank, so tokens are 0 to 2.
TEST(CtcDPAlgorithmTest, TerminalScoresEqualABruteForceSearchOverAllAlignments) {
    std::mt19937 random(7);
    const std::vector<std::vector<int>> keywords = {{0}, {1, 2}, {1, 1}, {2, -1}, {-1, -1}, {0, 2, 1}, {1, -1, 1}};
    for (int trial = 0; trial < 40; ++trial) {
        // Lengths cycle from 1 to 7 frames, since the number of paths the walk tries grows
        // exponentially with length.
        const int frames = 1 + trial % 7;
        const Matrix rows = randomLogProbs(random, frames, 4);
        for (const auto& keyword : keywords) {
            SCOPED_TRACE(::testing::Message() << "trial " << trial << " keyword size " << keyword.size());
            const auto terminal = D::terminalStates(rows, keyword, 3);
            for (int end = 1; end <= frames; ++end) {
                float expected = minusInfinity;
                for (int first = 0; first < end; ++first)
                    expected = std::max(expected, bruteForceBest(rows, keyword, 3, first, end));
                // {1, 1} needs three frames (token, blank, token), so at ends 1 and 2 the walk
                // finds no path. The algorithm marks such ends with a score at or below DEAD,
                // which need not be minus infinity.
                if (expected == minusInfinity) {
                    EXPECT_LE(terminal.scores[end], D::DEAD) << end;
                } else {
                    EXPECT_NEAR(terminal.scores[end], expected, 1e-4) << end;
                    // The span reported is one that reaches the score.
                    float spanScore = bruteForceBest(rows, keyword, 3, terminal.starts[end], end);
                    EXPECT_NEAR(spanScore, expected, 1e-4) << end;
                }
            }
        }
    }
}

TEST(CtcDPAlgorithmTest, ConstrainedSearchEqualsTheBestOfEveryWindowEnd) {
    std::mt19937 random(11);
    for (int trial = 0; trial < 30; ++trial) {
        const Matrix rows = randomLogProbs(random, 8, 5);
        const std::vector<int> keyword = trial % 2 ? std::vector<int>{1, 3} : std::vector<int>{2, -1, 0};
        // `lo` is 0 to 2 and `hi` is 5 to 8, so a window has at least three frames, which is what
        // {2, -1, 0} needs. The expected score is therefore always finite.
        const int lo = trial % 3, hi = 8 - trial % 4;
        const CtcSpot spot = D::ctcWordSpotConstrained(rows, keyword, lo, hi, 4);
        float expected = minusInfinity;
        for (int end = lo + 1; end <= hi; ++end)
            for (int first = lo; first < end; ++first)
                expected = std::max(expected, bruteForceBest(rows, keyword, 4, first, end));
        // Scores are per real token: {2, -1, 0} is divided by 2, because the wildcard is not
        // counted.
        const float normaliser = static_cast<float>(D::nonWildcardCount(keyword));
        EXPECT_NEAR(spot.score, expected / normaliser, 1e-4);
        EXPECT_GE(spot.startFrame, lo);
        EXPECT_LE(spot.endFrame, hi);
        EXPECT_LT(spot.startFrame, spot.endFrame);
    }
}

// Frames where the blank (id 1) dominates, and token 0 at the given levels elsewhere.
Matrix blankWith(int frames, const std::vector<std::pair<int, float>>& tokenFrames) {
    // Column 0 is the token and column 1 the blank. The rows are not normalised; −20 just makes a
    // wrong symbol on a frame stand out in the score.
    Matrix rows(frames, std::vector<float>{-20.0f, -0.01f});
    for (auto [frame, value] : tokenFrames) rows[frame] = {value, -20.0f};
    return rows;
}

TEST(CtcDPAlgorithmTest, PeaksOfAPlateauYieldItsLastFrame) {
    // Ends 11, 12 and 13 all score −0.5, each best reached by a span of one frame, so the maximum
    // is flat. Its last end, 13, is the one kept, with start 12.
    auto spots = D::ctcWordSpotMultiple(blankWith(20, {{10, -0.5f}, {11, -0.5f}, {12, -0.5f}}), {0}, -15.0f, true, 1);
    ASSERT_EQ(spots.size(), 1u);
    EXPECT_EQ(spots[0].startFrame, 12);
    EXPECT_EQ(spots[0].endFrame, 13);
    // The weaker middle frame lowers end 12 to −0.9 and splits the plateau into two peaks. Merging
    // is on, yet they stay apart because the second starts at 12, after the first ends at 11.
    spots = D::ctcWordSpotMultiple(blankWith(20, {{10, -0.5f}, {11, -0.9f}, {12, -0.5f}}), {0}, -15.0f, true, 1);
    ASSERT_EQ(spots.size(), 2u);
    EXPECT_EQ((std::pair{spots[0].startFrame, spots[0].endFrame}), (std::pair{10, 11}));
    EXPECT_EQ((std::pair{spots[1].startFrame, spots[1].endFrame}), (std::pair{12, 13}));
    EXPECT_FLOAT_EQ(spots[0].score, -0.5f);
}

TEST(CtcDPAlgorithmTest, RepeatedTokensNeedABlankBetweenThem) {
    // Token 0 on frames 3 and 4 with no blank frame between: "0 0" cannot fit there.
    Matrix rows = blankWith(8, {{3, -0.1f}, {4, -0.1f}});
    auto together = D::ctcWordSpotConstrained(rows, {0, 0}, 0, 8, 1);
    // The best fit still puts one token on a blank frame, such as frames 4, 5 and 6: (−0.1 − 0.01
    // − 20) / 2, about −10.
    EXPECT_LT(together.score, -5.0f);
    rows = blankWith(8, {{3, -0.1f}, {5, -0.1f}});
    auto apart = D::ctcWordSpotConstrained(rows, {0, 0}, 0, 8, 1);
    EXPECT_NEAR(apart.score, (-0.1f - 0.01f - 0.1f) / 2, 1e-5);
    EXPECT_EQ(apart.startFrame, 3);
    EXPECT_EQ(apart.endFrame, 6);
}

TEST(CtcDPAlgorithmTest, EdgeCasesOfKeywordsAndWindows) {
    const Matrix rows = blankWith(6, {{2, -0.2f}});
    struct Case {
        std::vector<int> keyword;
        int lo, hi;
        CtcSpot expected;
    };
    // In order: an empty keyword, an empty window, a negative start clamped to 0, three equal
    // tokens that need five frames but get two, and an end clamped to the six rows. Where nothing
    // fits, the span collapses onto the window's start.
    const Case cases[] = {
        {{}, 0, 6, {minusInfinity, 0, 0}},
        {{0}, 4, 4, {minusInfinity, 4, 4}},
        {{0}, -3, 2, {-20.0f, 0, 1}},
        {{0, 0, 0}, 0, 2, {minusInfinity, 0, 0}},
        {{0}, 0, 99, {-0.2f, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lo);
        auto spot = D::ctcWordSpotConstrained(rows, c.keyword, c.lo, c.hi, 1);
        EXPECT_EQ(spot.startFrame, c.expected.startFrame);
        EXPECT_EQ(spot.endFrame, c.expected.endFrame);
        // The difference of two equal infinities is not a number, so they are compared for
        // equality and not by distance.
        if (c.expected.score == minusInfinity) EXPECT_EQ(spot.score, minusInfinity);
        else EXPECT_NEAR(spot.score, c.expected.score, 1e-5);
    }
    // An out-of-range token is unreachable; an out-of-range blank costs nothing.
    EXPECT_TRUE(D::ctcWordSpotMultiple(rows, {9}, -1e30f, false, 1).empty());
    // Blank id −1 has no column, so the three frames after the token add nothing; with blank 1 the
    // score at end 6 would be −0.23.
    auto freeBlank = D::terminalStates(rows, {0}, -1);
    EXPECT_NEAR(freeBlank.scores[6], -0.2f, 1e-6);
    EXPECT_TRUE(D::ctcWordSpotMultiple(blankWith(2, {}), {0, 0, 0}, -1e30f, true, 1).empty());
    // Log probabilities do not exceed zero here, so a minimum of 1 rejects every spot.
    EXPECT_TRUE(D::ctcWordSpotMultiple(rows, {0}, 1.0f, true, 1).empty());
    // Wildcards add nothing and do not count: [-1, 0] scores its one token.
    auto wild = D::ctcWordSpotConstrained(rows, {-1, 0}, 0, 6, 1);
    EXPECT_NEAR(wild.score, -0.2f, 1e-5);
    EXPECT_EQ(D::nonWildcardCount({-1, 7, -1}), 1);
}

TEST(CtcDPAlgorithmTest, MergedSpotsCoverThePeaksTheyJoin) {
    std::mt19937 random(5);
    int mergedAny = 0;
    for (int trial = 0; trial < 50; ++trial) {
        const Matrix rows = randomLogProbs(random, 30, 3);
        const std::vector<int> keyword = trial % 2 ? std::vector<int>{0, 1} : std::vector<int>{0};
        // The same search runs with and without merging, and the very low minimum keeps weak peaks
        // in, so the two lists can be compared.
        const auto peaks = D::ctcWordSpotMultiple(rows, keyword, -1e30f, false, 2);
        const auto merged = D::ctcWordSpotMultiple(rows, keyword, -1e30f, true, 2);
        ASSERT_FALSE(merged.empty());
        // Strictly greater: a spot that starts on the frame where the previous one ends must
        // already have been joined to it.
        for (std::size_t i = 1; i < merged.size(); ++i) EXPECT_GT(merged[i].startFrame, merged[i - 1].endFrame);
        // Each merged spot takes its score and start from one peak.
        for (const CtcSpot& spot : merged) {
            EXPECT_TRUE(std::any_of(peaks.begin(), peaks.end(), [&](const CtcSpot& peak) {
                return peak.score == spot.score && peak.startFrame == spot.startFrame;
            }));
        }
        // Every peak went into the first merged spot that reaches its start, which ends no
        // earlier and scores no lower.
        for (const CtcSpot& peak : peaks) {
            auto home = std::find_if(merged.begin(), merged.end(),
                                     [&](const CtcSpot& spot) { return spot.endFrame >= peak.startFrame; });
            ASSERT_NE(home, merged.end());
            EXPECT_GE(home->endFrame, peak.endFrame);
            EXPECT_GE(home->score, peak.score);
        }
        if (merged.size() < peaks.size()) ++mergedAny;
    }
    // Guards against an empty proof: at least one trial must really have merged something.
    EXPECT_GT(mergedAny, 0);
}

}  // namespace
}  // namespace sonavel
