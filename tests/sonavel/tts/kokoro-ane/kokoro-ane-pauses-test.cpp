/*
 * Checks the steps that turn pause marks in a phoneme string into silence of a set length. spans
 * finds runs of marks and gives each a token range, a frame count and a phoneme range. apply uses
 * the token range to stretch or shrink the durations and returns the frame ranges to mute, which
 * silence then writes into pitch and noise. split works from the phoneme range instead, to cut an
 * input in two at a pause.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-pauses.hpp"

#include <gtest/gtest.h>

#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {
namespace {

using namespace KokoroAnePauses;

const KokoroAneVocab vocab({{"a", 43}, {"b", 44}, {",", 3}, {".", 4}, {" ", 16}, {"!", 5}, {"c", 45}});

TEST(KokoroAnePauses, FindsRunsOfPauseMarks) {
    struct Case {
        const char* phonemes;
        PauseTable pauses;
        std::optional<Sources> sources;
        std::vector<Span> spans;
    };
    // Token positions lead phoneme positions by one because the start id is token 0. In "a, b" the
    // comma and the space are phonemes 1 and 2 but tokens 2 and 3, hence {2, 4} and {1, 3} with
    // open ends. A dropped character shifts this: in "a;, b" both ranges are {2, 4}.
    const Case cases[] = {
        {"a, b", {}, std::nullopt, {}},
        {"a, b", {{",", 12}}, std::nullopt, {{{2, 4}, 12, {1, 3}}}},
        {"a ,.  b", {{",", 5}, {".", 20}}, std::nullopt, {{{3, 7}, 20, {2, 6}}}},  // space before the first mark stays out
        {"a;, b", {{",", 5}, {";", 9}}, std::nullopt, {{{2, 4}, 5, {2, 4}}}},      // ";" is no token: no span, no position
        {"a, b. c", {{",", 5}, {".", 7}}, std::nullopt, {{{2, 4}, 5, {1, 3}}, {{5, 7}, 7, {4, 6}}}},
        {"a!", {{"!", 3}}, std::nullopt, {{{2, 3}, 3, {1, 2}}}},
        // With sources: the text's mark counts; a mark without an entry is ordinary and closes the run.
        {"a. b", {{"。", 30}}, Sources{{1, "。"}}, {{{2, 4}, 30, {1, 3}}}},
        {"a.. b", {{"。", 30}, {".", 2}}, Sources{{1, "。"}}, {{{2, 3}, 30, {1, 2}}}},
        {"a. b", {{".", 8}}, Sources{{1, "x"}}, {{{2, 4}, 8, {1, 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phonemes);
        EXPECT_EQ(spans(c.phonemes, vocab, c.sources, c.pauses), c.spans);
    }
}

TEST(KokoroAnePauses, ForcesTheConfiguredLengthOntoDurations) {
    struct Case {
        std::vector<Span> spans;
        std::vector<std::int32_t> durations;
        std::vector<std::int32_t> adjusted;
        std::vector<Range> silent;
    };
    const Span comma{{2, 4}, 12, {1, 3}};
    // The difference goes to the span's first token as far as it can. The comma wants 12 frames: 3
    // + 2 grows by 7 to 10 + 2, while 12 + 12 must lose 12, of which the first token gives 11 and
    // the second 1. After growth the span covers frames 2 to 14, and leaving out its first and
    // last frame gives {3, 13}.
    const Case cases[] = {
        {{comma}, {1, 1, 3, 2, 1, 1}, {1, 1, 10, 2, 1, 1}, {{3, 13}}},   // lengthened: the inside is silent
        {{comma}, {1, 1, 10, 8, 1, 1}, {1, 1, 4, 8, 1, 1}, {}},          // shortened, from the first token on
        {{comma}, {1, 1, 12, 12, 1, 1}, {1, 1, 1, 11, 1, 1}, {}},
        {{{{2, 4}, 1, {1, 3}}}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, {}},  // every token keeps a frame
        {{{{2, 3}, 2, {1, 2}}}, {1, 1, 1, 1}, {1, 1, 2, 1}, {}},          // two frames: nothing strictly inside
        {{{{3, 9}, 50, {0, 1}}}, {1, 1, 1, 1}, {1, 1, 1, 1}, {}},         // past the end: skipped
        {{}, {3, 4}, {3, 4}, {}},
    };
    // Copied, because apply changes the durations in place.
    for (auto c : cases) {
        EXPECT_EQ(KokoroAnePauses::apply(c.spans, c.durations), c.silent);
        EXPECT_EQ(c.durations, c.adjusted);
    }
}

TEST(KokoroAnePauses, SilencesPitchAndNoiseOverTheFrames) {
    // 15 frames over 30 samples make two samples a frame, so frames 3 to 11 are samples 6 to 22,
    // and the end ids own samples 0 to 3 and 24 to 29.
    const std::vector<std::int32_t> durations{2, 10, 3};
    std::vector<float> f0(30, 100.0f);
    std::vector<float> n(30, 0.0f);
    // The noise floor is the median of the end ids' ten samples (0.1 to 1.0): the sixth, 0.6.
    const float endValues[] = {0.4f, 0.1f, 0.3f, 0.2f};
    for (int k = 0; k < 4; ++k) n[k] = endValues[k];
    for (int k = 0; k < 6; ++k) n[24 + k] = 0.5f + 0.1f * static_cast<float>(k);
    const auto before = n;
    silence(f0, n, {{3, 11}}, durations);
    for (int k = 0; k < 30; ++k) {
        const bool inside = k >= 6 && k < 22;
        EXPECT_EQ(f0[k], inside ? 0.0f : 100.0f) << k;
        EXPECT_EQ(n[k], inside ? 0.5f + 0.1f * 1.0f : before[k]) << k;
    }

    std::vector<float> wrong(100, 1.0f);
    std::vector<float> other(100, 1.0f);
    try {
        // 100 samples cannot be spread evenly over 30 frames; the throw must leave the pitch as it
        // was.
        silence(wrong, other, {{1, 2}}, {10, 10, 10});
        ADD_FAILURE() << "silenced";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::unexpectedOutputShape);
        EXPECT_EQ(error.stage(), "prosody");
        EXPECT_EQ(error.expected(), "F0/N at a multiple of 30 frames");
        EXPECT_EQ(error.got(), "F0 100, N 100");
    }
    EXPECT_EQ(wrong, std::vector<float>(100, 1.0f));
    std::vector<float> sixty(60, 1.0f), sixtyN(60, 1.0f);
    EXPECT_NO_THROW(silence(sixty, sixtyN, {}, {10, 10, 10}));
}

TEST(KokoroAnePauses, SplitsAtThePauseNearestTheMiddle) {
    const std::string text(44, 'a');
    const Span at10{{1, 2}, 5, {9, 10}};
    const Span at30{{1, 2}, 5, {29, 30}};
    // The middle is 22; the spans end at 10 and 30, which are 12 and 8 away, so the cut falls
    // after 30.
    const auto cut = split(text, {at10, at30}, std::nullopt);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->first.phonemes.size(), 30u);
    EXPECT_EQ(cut->second.phonemes.size(), 14u);
    EXPECT_FALSE(cut->first.sources);
    // A pause that ends at 44 would leave an empty second piece, so there is no cut.
    EXPECT_EQ(split(text, {{{1, 2}, 5, {43, 44}}}, std::nullopt), std::nullopt);
    EXPECT_EQ(split(text, {}, std::nullopt), std::nullopt);
    // Equal distances: the earlier span wins. Sources are re-based onto each piece.
    const auto even = split("ab, cd. ef", {{{1, 2}, 5, {2, 3}}, {{1, 2}, 5, {6, 7}}}, Sources{{2, "，"}, {6, "。"}});
    ASSERT_TRUE(even);
    EXPECT_EQ(even->first, (Piece{"ab,", Sources{{2, "，"}}}));
    // The cut is at 3, so the mark at 6 moves to 6 - 3 = 3.
    EXPECT_EQ(even->second, (Piece{" cd. ef", Sources{{3, "。"}}}));
}

}  // namespace
}  // namespace sonavel
