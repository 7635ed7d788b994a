#include "sonavel/tts/chatterbox/chatterbox-alignment-analyzer.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

constexpr std::int64_t analyzerEos = 6562;

// A row over key positions 0 ... keys - 1, value at each (text column, value) pair.
std::vector<float> alignmentRow(std::int64_t textStart, std::int64_t keys, std::vector<std::pair<std::int64_t, float>> values) {
    std::vector<float> row(static_cast<std::size_t>(keys), 0.0f);
    for (const auto& [column, value] : values) row[static_cast<std::size_t>(textStart + column)] = value;
    return row;
}

bool analyzerStopForced(const std::vector<float>& logits) {
    for (std::size_t i = 0; i < logits.size(); ++i)
        if (logits[i] != (i == analyzerEos ? 32768.0f : -32768.0f)) return false;
    return true;
}

TEST(ChatterboxAlignmentAnalyzer, KeepsOnlyTheTextColumnsTheFramesHaveReached) {
    ChatterboxAlignmentAnalyzer analyzer(34, 44, analyzerEos);
    std::vector<float> logits(8194, 0.0f);
    const auto row = alignmentRow(34, 50, {{0, 0.1f}, {1, 0.9f}, {5, 0.7f}});
    analyzer.step(logits, {row, row}, 6561);
    ASSERT_EQ(analyzer.alignment.size(), 2u);
    EXPECT_EQ(analyzer.alignment[0], (std::vector<float>{0.1f, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(analyzer.textPosition, 0);
    EXPECT_EQ(logits[analyzerEos], -32768.0f);  // the text has not been spoken
    analyzer.step(logits, {row}, 100);
    EXPECT_EQ(analyzer.alignment[2], (std::vector<float>{0.1f, 0.9f, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(analyzer.textPosition, 1);
    // Rows shorter than the text are padded with zeros.
    analyzer.step(logits, {std::vector<float>(36, 1.0f)}, 101);
    EXPECT_EQ(analyzer.alignment[3], (std::vector<float>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(analyzer.currFramePos, 3);
}

TEST(ChatterboxAlignmentAnalyzer, SuppressesTheStopUntilTheLastThreeTokensAndIgnoresJumps) {
    struct Case {
        const char* name;
        std::int64_t textLength;
        std::int64_t startPosition;  // textPosition before the step
        std::int64_t peak;           // text column of the step's largest value
        float expectedStop;
        std::int64_t expectedPosition;
    } cases[] = {
        {"column 6 of 10 is early", 10, 2, 6, -32768.0f, 6},
        {"column 7 of 10 may stop", 10, 2, 7, 0.0f, 7},
        {"a jump of 7 is ignored", 10, 2, 9, 0.0f, 2},
        {"a jump of 6 is taken", 10, 2, 8, 0.0f, 8},
        {"back by 3 is taken", 10, 5, 2, -32768.0f, 2},
        {"back by 4 is ignored", 10, 6, 2, -32768.0f, 6},
        {"five tokens never suppress", 5, 0, 0, 0.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatterboxAlignmentAnalyzer analyzer(4, 4 + c.textLength, analyzerEos);
        analyzer.currFramePos = 20;  // far enough that no column is masked
        analyzer.textPosition = c.startPosition;
        std::vector<float> logits(8194, 0.0f);
        analyzer.step(logits, {alignmentRow(4, 40, {{c.peak, 1.0f}})}, 7);
        EXPECT_EQ(logits[analyzerEos], c.expectedStop);
        EXPECT_EQ(analyzer.textPosition, c.expectedPosition);
    }
    // Equal values: the first column wins.
    ChatterboxAlignmentAnalyzer flat(4, 14, analyzerEos);
    flat.currFramePos = 20;
    flat.textPosition = 2;
    std::vector<float> logits(8194, 0.0f);
    flat.step(logits, {std::vector<float>(20, 0.25f)}, 7);
    EXPECT_EQ(flat.textPosition, 0);
}

TEST(ChatterboxAlignmentAnalyzer, ShortTextsCompleteOnTheFirstStep) {
    for (const std::int64_t length : {1, 2, 3}) {
        SCOPED_TRACE(length);
        ChatterboxAlignmentAnalyzer analyzer(10, 10 + length, analyzerEos);
        std::vector<float> logits(8194, 0.0f);
        analyzer.step(logits, {std::vector<float>(20, 0.0f), std::vector<float>(20, 0.0f)}, 6561);
        EXPECT_TRUE(analyzer.complete);
        EXPECT_EQ(analyzer.completedAt, std::optional<std::size_t>(2));
        EXPECT_EQ(logits[analyzerEos], 0.0f);
    }
}

TEST(ChatterboxAlignmentAnalyzer, ForcesTheStopForRepeatedTokens) {
    struct Case {
        std::vector<std::int64_t> fed;
        bool forced;
    } cases[] = {{{6561, 100, 100}, true}, {{6561, 100, 101}, false}, {{100, 100}, false}, {{6561, 5, 100, 100}, true}};
    for (const auto& c : cases) {
        ChatterboxAlignmentAnalyzer analyzer(0, 20, analyzerEos);
        std::vector<float> logits;
        for (const std::int64_t token : c.fed) {
            logits.assign(8194, 1.0f);
            analyzer.step(logits, {std::vector<float>(30, 0.0f)}, token);
        }
        EXPECT_EQ(analyzerStopForced(logits), c.forced) << ::testing::PrintToString(c.fed);
    }
    // The history keeps the last eight tokens.
    ChatterboxAlignmentAnalyzer analyzer(0, 20, analyzerEos);
    std::vector<float> logits(8194, 0.0f);
    for (std::int64_t token = 0; token < 12; ++token) analyzer.step(logits, {std::vector<float>(30, 0.0f)}, token);
    EXPECT_EQ(analyzer.generatedTokens, (std::vector<std::int64_t>{4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(ChatterboxAlignmentAnalyzer, ForcesTheStopForALongTailOrAReturnToEarlierText) {
    // Text of 10; the attention reaches column 7 on the eighth step (complete), then the later peaks.
    const auto run = [](const std::vector<std::int64_t>& laterPeaks) {
        ChatterboxAlignmentAnalyzer analyzer(4, 14, analyzerEos);
        std::vector<float> logits(8194, 0.0f);
        std::vector<bool> forced;
        analyzer.step(logits, {alignmentRow(4, 30, {{0, 1.0f}}), alignmentRow(4, 30, {{0, 1.0f}})}, 6561);
        for (std::int64_t column = 1; column <= 7; ++column) analyzer.step(logits, {alignmentRow(4, 30, {{column, 1.0f}})}, 100 + column);
        EXPECT_TRUE(analyzer.complete);
        EXPECT_EQ(analyzer.completedAt, std::optional<std::size_t>(9));
        for (std::size_t k = 0; k < laterPeaks.size(); ++k) {
            std::fill(logits.begin(), logits.end(), 0.0f);
            analyzer.step(logits, {alignmentRow(4, 30, {{laterPeaks[k], 1.0f}})}, 200 + static_cast<std::int64_t>(k));
            forced.push_back(analyzerStopForced(logits));
        }
        return forced;
    };
    // Five rows in one of the last three columns: its sum reaches 5 on the fifth.
    EXPECT_EQ(run({8, 8, 8, 8, 8}), (std::vector<bool>{false, false, false, false, true}));
    // Spread over the last three columns no sum reaches 5 in five rows.
    EXPECT_EQ(run({7, 8, 9, 7, 8}), (std::vector<bool>{false, false, false, false, false}));
    // Going back to the first columns: the summed maxima pass 5 on the sixth row.
    EXPECT_EQ(run({4, 3, 4, 3, 4, 3}), (std::vector<bool>{false, false, false, false, false, true}));
}

}  // namespace
}  // namespace sonavel
