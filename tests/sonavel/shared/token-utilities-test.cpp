/*
 * Tests the small text and number helpers around token decoding: frame and sample counts, picking
 * out punctuation tokens, filtering candidate tokens by script, language codes and edit distance.
 * They are plain functions without shared state, so the tests are mostly tables. Non-ASCII text is
 * written as UTF-8 bytes, because many cases turn on whether a helper works by byte, by scalar or
 * by whole character.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "sonavel/shared/asr-constants.hpp"
#include "sonavel/shared/string-utils.hpp"
#include "sonavel/shared/token-language-filter.hpp"

namespace sonavel {
namespace {

// Word-start marker in the token vocabulary, three bytes in UTF-8.
const std::string marker = "\xE2\x96\x81";  // ▁

TEST(ASRConstants, CountsFramesAndSamples) {
    struct Case {
        std::int64_t samples;
        std::int64_t frames;
    };
    // One frame covers 1280 samples and a partly filled frame counts whole: 1281 samples need 2,
    // and 240000 / 1280 = 187.5 gives 188.
    for (auto c : {Case{0, 0}, Case{1, 1}, Case{1280, 1}, Case{1281, 2}, Case{240000, 188}}) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(c.samples), c.frames);
    }
    // The minimum is 0.3 seconds at the given rate: 16000 * 0.3 = 4800 and 44100 * 0.3 = 13230.
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
}

TEST(ASRConstants, FindsTokensThatAreOneSentenceFinalMark) {
    std::unordered_map<int, std::string> vocabulary = {
        {1, marker + "."}, {2, "?"}, {3, marker + marker + "!"}, {4, " \xE3\x80\x82"}, {5, "a."}, {6, ".."}, {7, "\xEF\xBC\x81"},
    };
    // One leading marker or space is ignored, and what remains must be a single mark. Token 3
    // still has a marker left, 5 has a letter and 6 has two marks.
    EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), (std::set<int>{1, 2, 4, 7}));
}

TEST(TokenLanguageFilter, MatchesScriptsByScalar) {
    struct Case {
        std::string token;
        bool latin, cyrillic, greek;
    };
    // A token passes when each of its scalars is allowed for the script, so empty and marker-only
    // tokens pass everywhere. A single scalar outside the ranges is enough to fail.
    const Case cases[] = {
        {"", true, true, true},
        {marker + marker, true, true, true},
        {marker + "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", false, true, false},  // ▁Привет
        {marker + "hello", true, false, false},
        {"\xE2\x82\xAC" "5", true, true, true},  // €5: currency and digits pass everywhere
        {"\xE2\x80\x94", false, false, false},  // em dash
        {"\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xAC", false, false, true},  // καλά
        {"\xC5\xBC\xC3\xB3\xC5\x82w", true, false, false},  // żółw
        {"a\xCC\x81", true, false, false},  // a + combining acute: combining marks are Latin and Greek ranges
        {"\xE4\xB8\xAD", false, false, false},  // 中
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(TokenLanguageFilter::matches(c.token, Script::latin), c.latin);
        EXPECT_EQ(TokenLanguageFilter::matches(c.token, Script::cyrillic), c.cyrillic);
        EXPECT_EQ(TokenLanguageFilter::matches(c.token, Script::greek), c.greek);
    }
}

TEST(TokenLanguageFilter, PicksTheBestMatchingCandidateOfTheTopK) {
    using Choice = TokenLanguageFilter::Choice;
    std::unordered_map<int, std::string> vocabulary = {
        {10, marker + "\xD0\xB4\xD0\xB0"},  // ▁да
        {11, marker + "yes"},
        {12, marker + "oui"},
        {13, marker},
    };
    // Softmax share of logit 1 beside logit 2: exp(1 - 2) / (1 + exp(1 - 2)). The candidate that
    // was filtered out still counts in the sum.
    float share = std::exp(-1.0f) / (1.0f + std::exp(-1.0f));  // ≈ 0.2689
    float inf = INFINITY;
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::vector<float> logits;
        Script script;
        std::optional<Choice> expected;
    };
    // Probabilities are taken over the paired candidates before filtering. Even an id missing from
    // the vocabulary weighs in: 99 with logit 9 leaves token 11 just exp(-8) / (1 + exp(-8)). With
    // an infinite largest logit the expected probability is 0, not NaN.
    const Case cases[] = {
        {"only the second passes", {10, 11}, {2.0f, 1.0f}, Script::latin, Choice{11, share}},
        {"all filtered out", {10}, {5.0f}, Script::latin, std::nullopt},
        {"unknown ids are skipped", {99, 11}, {9.0f, 1.0f}, Script::latin, Choice{11, std::exp(-8.0f) / (1 + std::exp(-8.0f))}},
        {"ties keep the earlier", {11, 12}, {1.0f, 1.0f}, Script::latin, Choice{11, 0.5f}},
        {"a bare marker matches", {10, 13}, {3.0f, 3.0f}, Script::latin, Choice{13, 0.5f}},
        {"lengths differ: the shorter counts", {11, 12}, {1.0f}, Script::latin, Choice{11, 1.0f}},
        {"empty", {}, {}, Script::latin, std::nullopt},
        {"infinite largest logit", {11, 12}, {inf, 0.0f}, Script::latin, Choice{11, 0.0f}},
        {"cyrillic", {11, 10}, {4.0f, 4.0f}, Script::cyrillic, Choice{10, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto choice = TokenLanguageFilter::filterTopK(c.ids, c.logits, vocabulary, c.script);
        // Stops the test on a mismatch, so the expected value below is read only when there is
        // one.
        ASSERT_EQ(choice.has_value(), c.expected.has_value());
        if (!choice) continue;
        EXPECT_EQ(choice->tokenId, c.expected->tokenId);
        EXPECT_NEAR(choice->probability, c.expected->probability, 1e-6);
    }
}

TEST(Language, CodesAreExactAndRoundTrip) {
    for (auto language : allLanguages()) EXPECT_EQ(languageFromCode(languageCode(language)), language);
    EXPECT_EQ(allLanguages().front(), Language::english);
    EXPECT_EQ(languageFromCode("uk"), Language::ukrainian);
    EXPECT_EQ(scriptOf(Language::serbian), Script::cyrillic);
    EXPECT_EQ(scriptOf(Language::greek), Script::greek);
    // No case folding, trimming or prefix matching: anything but the exact code gives no language.
    for (const char* code : {"EN", "en ", "eng", "", "xx"}) EXPECT_EQ(languageFromCode(code), std::nullopt) << code;
}

TEST(StringUtils, LevenshteinDistance) {
    struct Case {
        const char* first;
        const char* second;
        int distance;
    };
    // Distances count whole characters, not bytes or scalars. "flaw" becomes "lawn" by dropping
    // the f and appending an n, hence 2.
    const Case cases[] = {
        {"", "abc", 3},
        {"abc", "", 3},
        {"", "", 0},
        {"flaw", "lawn", 2},
        {"kitten", "sitting", 3},
        {"e\xCC\x81x", "x", 1},  // e + combining acute is one character
        {"\xC3\xA9", "e\xCC\x81", 0},  // precomposed and decomposed é are the same character
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x91\x8D", 1},  // thumbs up with and without skin tone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        EXPECT_EQ(StringUtils::levenshteinDistance(c.first, c.second), c.distance);
    }
    // The same distance works on sequences of integers: removing the 2 is one edit.
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

}  // namespace
}  // namespace sonavel
