/*
 * Checks the functions that let long text be spoken in several spans: how many tokens fit beside a
 * prompt, where the ids are cut, which pauses the text calls for, and how span audio is measured
 * and joined. They are called directly with small made-up ids and samples, so no model is loaded.
 * Expected values sit on both sides of the limits, which makes a shifted threshold or rounding
 * visible. Audio cases use tone bursts at 48 kHz.
 */
#include "../shared/synthesis-test-support.hpp"
#include "sonavel/tts/luxtts/luxtts-continuation.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "sonavel/tts/luxtts/luxtts-error.hpp"

namespace sonavel {
namespace {

using namespace LuxTtsContinuation;

// Gives the message of what the callable throws, so that a refusal can be compared as text.
const auto continuationFailure = testing::failureText;

TEST(LuxTtsContinuationTest, SpanLimitsAndPlanning) {
    struct Case {
        long long frames, tokens;
        double speed;
        long long limit;
    };
    // Half the speed halves the limit, 49 to 24. Without prompt frames or prompt tokens there is
    // no frames-per-token ratio, and the cap of 102 applies. A prompt of 200 tokens leaves 55, and
    // one of 260 still gives 1, not zero or a negative count.
    for (const Case& c : {Case{469, 50, 1.0, 49}, Case{469, 50, 0.5, 24}, Case{0, 50, 1.0, 102}, Case{469, 0, 1.0, 102}, Case{469, 200, 1.0, 55},
                          Case{100, 260, 1.0, 1}}) {
        EXPECT_EQ(maxSpanTokens(c.frames, c.tokens, c.speed), c.limit) << c.frames << " " << c.tokens << " " << c.speed;
    }
    // 469 / 30 is 15.6 frames per token, above 12. That alone refuses the input, as spans of 29
    // tokens would clear the minimum of 8.
    EXPECT_EQ(continuationFailure([] { planSpans(TokenIds(300, 1), 30, 469, 1.0f, {}); }),
              "LuxTTS input exceeds the fixed CoreML shape bucket: prompt yields 15.6 mel frames per token (plausible \u2264 12) at speed 1.0, "
              "leaving spans of 29 tokens (minimum 8); trim prompt silence or check that the transcript matches the clip");
    // With a limit of 49, six spans hold 294 tokens, so 300 need a seventh.
    EXPECT_EQ(planSpans(TokenIds(300, 1), 50, 469, 1.0f, {}).size(), 7u);
}

TEST(LuxTtsContinuationTest, ChunksAreBalancedAndCutAfterBoundaries) {
    EXPECT_TRUE(chunks({}, 10, {}).empty());
    EXPECT_EQ(chunks({1, 2, 3}, 3, {}), (std::vector<TokenIds>{{1, 2, 3}}));
    TokenIds ids(250);
    // Each id equals its position, so a boundary id also tells where the cut falls.
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i);
    // No boundaries: the balanced cuts 83 and 167 (the second of 167 remaining over two spans).
    const auto plain = chunks(ids, 102, {});
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].size(), 83u);
    EXPECT_EQ(plain[1].size(), 84u);
    // A boundary within the search radius (25) around 83, the nearest wins.
    const auto cut = chunks(ids, 102, {70, 90});
    // Cuts come after the boundary token: 70 would cut at 71, 12 away from 83, and 90 cuts at 91,
    // 8 away.
    EXPECT_EQ(cut[0].back(), 90);
    // The tie of two cuts equally near the ideal 50 picks the earlier.
    TokenIds hundred(100);
    for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<std::int64_t>(i);
    // The cuts at 47 and 53 are both 3 away from 50.
    EXPECT_EQ(chunks(hundred, 60, {46, 52})[0].size(), 47u);
    // Every id once, in order.
    std::size_t total = 0;
    for (const auto& span : cut) total += span.size();
    EXPECT_EQ(total, 250u);
}

TEST(LuxTtsContinuationTest, PausesTheTextCallsFor) {
    const TokenSet pauses = {1, 2}, boundaries = {1, 2, 3};  // ",", ".", and the space 3
    // Pauses count between words: the two commas do, the closing 2 does not. A mark with no word
    // before it does not count either.
    EXPECT_EQ(expectedPauseCount(std::vector<std::int64_t>{9, 1, 3, 9, 1, 3, 9, 2}, pauses, boundaries), 2);
    EXPECT_EQ(expectedPauseCount(std::vector<std::int64_t>{9, 2}, pauses, boundaries), 0);
    EXPECT_EQ(expectedPauseCount(std::vector<std::int64_t>{1, 3, 2}, pauses, boundaries), 0);
    // Trailing boundary tokens that are no pauses are skipped before the last mark is judged.
    EXPECT_TRUE(endsWithPausePunctuation(std::vector<std::int64_t>{9, 2, 3, 3}, pauses, boundaries));
    EXPECT_FALSE(endsWithPausePunctuation(std::vector<std::int64_t>{9, 3}, pauses, boundaries));
    EXPECT_FALSE(endsWithPausePunctuation(std::vector<std::int64_t>{3, 3}, pauses, boundaries));

    // Positions are fractions of the 13 characters. The three dots count once, at 4, and the
    // brackets stand at 8 and 12; one or two dots give nothing.
    EXPECT_EQ(textPausePositions("Well... (yes)"), (std::vector<double>{4.0 / 13, 8.0 / 13, 12.0 / 13}));
    EXPECT_TRUE(textPausePositions("a. b.. c").empty());
    EXPECT_TRUE(textPausePositions("").empty());
    // Two equal spans meet at 0.5, and a pause exactly there belongs to the second. Spans without
    // tokens get no allowance.
    EXPECT_EQ(spanPauseAllowances({10, 10}, {0.25, 0.5, 0.99}), (std::vector<int>{1, 2}));
    EXPECT_EQ(spanPauseAllowances({0, 0}, {0.5}), (std::vector<int>{0, 0}));

    std::vector<float> prompt(100, 0.5f);
    // A prompt frame is 256 samples: 300 frames pad the clip with zeros to 76800, and 1 frame cuts
    // it to 256.
    fitPromptLength(prompt, 300);
    EXPECT_EQ(prompt.size(), 76800u);
    EXPECT_EQ(prompt.back(), 0.0f);
    fitPromptLength(prompt, 1);
    EXPECT_EQ(prompt.size(), 256u);
}

// Bursts of noise-free tone in silence, at 48 kHz.
std::vector<float> bursts(const std::vector<std::pair<double, double>>& spans, double seconds) {
    // Each span must end within seconds, because samples[i] is written without a check.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 48000), 0.0f);
    for (const auto& [from, to] : spans) {
        for (auto i = static_cast<std::size_t>(from * 48000); i < static_cast<std::size_t>(to * 48000); ++i) {
            samples[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 200.0 * i / 48000.0)) + (i % 2 ? 0.3f : -0.3f);
        }
    }
    return samples;
}

TEST(LuxTtsContinuationTest, SpeechRunsAndInnerPauses) {
    EXPECT_TRUE(speechRuns(std::vector<float>(48000, 0.0f), 48000).runs.empty());
    EXPECT_TRUE(speechRuns(bursts({{0.1, 0.14}}, 0.5), 48000).runs.empty());  // 40 ms: no run
    // Windows are 10 ms, 480 samples. Five loud windows make a run where four do not, and its end,
    // 15, is exclusive.
    const auto fifty = speechRuns(bursts({{0.1, 0.15}}, 0.5), 48000);
    ASSERT_EQ(fifty.runs.size(), 1u);
    EXPECT_EQ(fifty.windowSize, 480u);
    EXPECT_EQ(fifty.runs[0], (std::pair<std::size_t, std::size_t>{10, 15}));
    EXPECT_EQ(innerPauseCount(speechRuns(bursts({{0.0, 0.2}, {0.27, 0.5}}, 0.5), 48000), 48000), 0);  // 70 ms
    EXPECT_EQ(innerPauseCount(speechRuns(bursts({{0.0, 0.2}, {0.28, 0.5}}, 0.5), 48000), 48000), 1);  // 80 ms
    const auto toEnd = speechRuns(bursts({{0.4, 0.5}}, 0.5), 48000);
    EXPECT_EQ(toEnd.runs.back().second, 50u);

    std::vector<float> output(3000, 1.0f);
    // The overlap is limited to the shorter side, here 1000 samples, so the length stays 3000. The
    // fade starts at 2000 with the old sound at full weight and ends with the new one alone.
    appendWithCrossfade(std::vector<float>(1000, 0.0f), output, 1440);
    EXPECT_EQ(output.size(), 3000u);
    EXPECT_EQ(output[1999], 1.0f);
    EXPECT_EQ(output[2000], 1.0f);
    EXPECT_EQ(output[2999], 0.0f);
    std::vector<float> empty;
    appendWithCrossfade(std::vector<float>{1, 2}, empty, 1440);
    EXPECT_EQ(empty, (std::vector<float>{1, 2}));
    std::vector<float> longer(2000, 0.0f);
    appendWithCrossfade(std::vector<float>(2000, 1.0f), longer, 1440);
    // 2000 + 2000 - 1440 = 2560, with the fade running from 560 to 1999.
    EXPECT_EQ(longer.size(), 2560u);
    EXPECT_EQ(longer[2000 - 1440], 0.0f);
    EXPECT_EQ(longer[1999], 1.0f);
}

}  // namespace
}  // namespace sonavel
