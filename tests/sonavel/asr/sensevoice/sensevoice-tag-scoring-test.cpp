/*
 * Checks how tag candidates are picked from a vocabulary and how one frame of logits becomes
 * probabilities over them. Candidates sorts tags into language, emotion and event lists of id and
 * text; score then uses each id as an index into the frame and returns the tags it kept, highest
 * first.
 */
#include "sonavel/asr/sensevoice/sensevoice-tag-scoring.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using SenseVoiceTagScoring::Candidate;
using SenseVoiceTagScoring::Candidates;

TEST(SenseVoiceTagScoringTest, CandidatesComeFromTheVocabularysTags) {
    // Left out of all lists are plain pieces (0, 10), the empty tag (1), "withitn" (4) and "Yue"
    // (9).
    const TokenIdMap vocabulary = {
        {0, "<unk>"}, {1, "<|>"},       {2, "<|zh|>"},    {3, "<|en|>"},    {4, "<|withitn|>"}, {5, "<|Speech|>"},
        {6, "<|HAPPY|>"}, {7, "<|NEUTRAL|>"}, {8, "<|BGM|>"}, {9, "<|Yue|>"}, {10, "hello"}, {11, "<|ja|>"}};
    const Candidates candidates(vocabulary);
    EXPECT_EQ(candidates.language, (std::vector<Candidate>{{2, "zh"}, {3, "en"}, {11, "ja"}}));
    EXPECT_EQ(candidates.emotion, (std::vector<Candidate>{{6, "HAPPY"}, {7, "NEUTRAL"}}));
    EXPECT_EQ(candidates.event, (std::vector<Candidate>{{5, "Speech"}, {8, "BGM"}}));

    const Candidates none({{0, "a"}, {1, "b"}});
    EXPECT_TRUE(none.language.empty() && none.emotion.empty() && none.event.empty());
    // An empty candidate list scores to an empty result, not to NaN.
    EXPECT_TRUE(SenseVoiceTagScoring::score(std::vector<float>(4, 1.0f), none.language).empty());
}

TEST(SenseVoiceTagScoringTest, SoftmaxOverTheKeptCandidatesOnly) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Id 9 lies past the end of every frame below, so "ko" must be skipped without being read.
    const std::vector<Candidate> languages = {{1, "zh"}, {2, "en"}, {3, "ja"}, {9, "ko"}};
    struct Case {
        const char* name;
        std::vector<float> frame;
        std::vector<SenseVoiceTagScore> expected;
    };
    // Softmax of 0 and 2: 1 / (1 + e^-2) is about 0.881, leaving 0.119 for the other.
    const float high = float(1.0 / (1.0 + std::exp(-2.0)));
    // Infinities of either sign are dropped like NaN, so "ja" at 7 stands alone with probability
    // 1.
    const std::vector<Case> cases = {
        {"en over zh; other tokens do not count", {50.0f, 0.0f, 2.0f, nan}, {{"en", high}, {"zh", 1 - high}}},
        {"ties keep candidate order", {0.0f, 3.0f, 3.0f, -inf}, {{"zh", 0.5f}, {"en", 0.5f}}},
        {"a single kept candidate", {0.0f, inf, nan, 7.0f}, {{"ja", 1.0f}}},
        {"nothing kept", {0.0f, nan}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scores = SenseVoiceTagScoring::score(c.frame, languages);
        // Stops on a size mismatch, because the loop indexes both lists with the same i.
        ASSERT_EQ(scores.size(), c.expected.size());
        for (std::size_t i = 0; i < scores.size(); ++i) {
            EXPECT_EQ(scores[i].tag, c.expected[i].tag);
            EXPECT_NEAR(scores[i].probability, c.expected[i].probability, 1e-6);
        }
    }
    EXPECT_EQ(SenseVoiceTagScores::empty(), SenseVoiceTagScores{});
}

}  // namespace
}  // namespace sonavel
