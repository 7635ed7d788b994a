/*
 * Checks how terms heard in the audio are worked into a transcript. Most cases skip the audio and
 * hand finished detections to apply, which filters them by score, then replaces similar words or
 * inserts the term at its time. The last test goes through boost, where a synthetic model, the
 * spotter and the tokenizer produce the detections first. A Result holds the text, the terms
 * detected and the terms that changed the text, so a term can be in the second list and not in the
 * third.
 */
#include "sonavel/asr/canary/canary-keyword-booster.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "../parakeet/custom-vocabulary/word-spotting/ctc-test-models.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Detection = CtcKeywordSpotter::KeywordDetection;
using Result = CanaryKeywordBooster::Result;

Detection heard(const std::string& text, float score, double startTime) {
    return Detection{CustomVocabularyTerm(text), score, 100, 0, 1, startTime, startTime + 0.5};
}

// apply works on given detections, so the spotter and tokenizer can be null here. The limits that
// the cases lean on are a lowest score of -5, a similarity between 0.5 and 0.97 for a replacement,
// and a lowest score of -3 for an insertion.
CanaryKeywordBooster booster(bool insertOnMiss) {
    return {nullptr, nullptr, -5.0f, 0.5f, 0.97f, insertOnMiss, -3.0f};
}

TEST(CanaryKeywordBoosterTest, HeardTermsReplaceTheClosestWordsOrAreInsertedInTime) {
    // The strings differ in one of 50 letters, so 1 - 1/50 = 0.98 lies above the 0.97 limit: too
    // close to replace, yet not equal, so the term doesn't count as present.
    const std::string fifty = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx";
    const std::string almost = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwy";  // similarity 0.98
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::string transcript;
        std::vector<Detection> detections;
        bool insertOnMiss;
        Result expected;
    };
    // In the two-word case New York first replaces "new yok" despite its lower score. Yorik then
    // meets the new word "York", which is 1 - 1/5 = 0.8 alike, and replaces it, so both terms
    // count as applied though only "New Yorik" is left.
    const Case cases[] = {
        {"nothing heard well enough: the text as given", "  we use  cubectl ", {heard("Kubectl", -6, 1), heard("Kubectl", nan, 1)}, true,
         {"  we use  cubectl ", {}, {}}},
        {"a replacement", "we use cubectl daily", {heard("Kubectl", -1, 1)}, false, {"we use Kubectl daily", {"Kubectl"}, {"Kubectl"}}},
        {"heard but unlike every word: re-joined", "  alpha   beta ", {heard("zzzz", -1, 1)}, false, {"alpha beta", {"zzzz"}, {}}},
        {"present inside a longer word", "the kubectlish tool", {heard("Kubectl", -1, 1)}, true,
         {"the kubectlish tool", {"Kubectl"}, {}}},
        {"two-word terms first, whatever the scores", "I love new yok city", {heard("Yorik", -1, 1), heard("New York", -4, 1)}, false,
         {"I love New Yorik city", {"New York", "Yorik"}, {"New York", "Yorik"}}},
        {"too similar to replace, inserted at its time", "one " + almost + " three four", {heard(fifty, -3, 3.0)}, true,
         {"one " + almost + " three " + fifty + " four", {fifty}, {fifty}}},
        {"too similar, below the insertion floor", "one " + almost, {heard(fifty, -3.5, 3.0)}, true, {"one " + almost, {fifty}, {}}},
        {"an empty transcript stays empty", "", {heard("Kubectl", -1, 1)}, true, {"", {"Kubectl"}, {}}},
        {"heard at the end: after the last word", "one two", {heard("zzzz", -1, 4.0)}, true, {"one two zzzz", {"zzzz"}, {"zzzz"}}},
        {"heard at the start: before the first word", "one two", {heard("zzzz", -1, 0.0)}, true, {"zzzz one two", {"zzzz"}, {"zzzz"}}},
        {"punctuation of the text is ignored", "we use cubectl, daily", {heard("Kubectl", -1, 1)}, false,
         {"we use Kubectl daily", {"Kubectl"}, {"Kubectl"}}},
        // "ab" against "a.b" is 2/3 alike; without its dot the term would count as present.
        {"punctuation of the term counts", "x ab y", {heard("a.b", -1, 1)}, false, {"x a.b y", {"a.b"}, {"a.b"}}},
        {"detected terms sort by code point", "x", {heard("beta", -1, 1), heard("Zeta", -1, 1), heard("alpha", -1, 1)}, false,
         {"x", {"Zeta", "alpha", "beta"}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The length sets the scale for insertions: 3.0 s of 4 s in a text of four words is the
        // gap after the third.
        EXPECT_EQ(booster(c.insertOnMiss).apply(c.transcript, c.detections, 64000), c.expected);  // 4 s
    }
}

TEST(CanaryKeywordBoosterTest, TheBestDetectionOfATermDecidesItsTime) {
    // Equal lower-cased texts share one record: the higher score wins, an equal later one does not.
    const std::vector<Detection> detections = {heard("Kubectl", -2, 1.0), heard("kubectl", -1, 3.0), heard("KUBECTL", -1, 0.0)};
    // The second detection supplies both the spelling and the time, so "kubectl" goes in after
    // three of the four words. Had the equal third one won, "KUBECTL" would stand at the front.
    const auto result = booster(true).apply("one two three four", detections, 64000);
    EXPECT_EQ(result, (Result{"one two three kubectl four", {"kubectl"}, {"kubectl"}}));
}

// Through the spotter: audio spelling ▁a b c (the term "Abc") while the transcript says "abe".
TEST(CanaryKeywordBoosterTest, BoostsWithWhatTheSpotterHears) {
    testsupport::TemporaryFolder folder;
    auto models = testing::syntheticCtcModels(folder.path());
    testsupport::writeFile(folder / "tokenizer.json", R"({"model": {"type": "BPE",
        "vocab": {"x": 0, "y": 1, "\u2581a": 2, "b": 3, "c": 4, "\u2581d": 5, "e": 6},
        "merges": ["\u2581 a", "\u2581 d"]}})");
    std::vector<int> frames(40, -1);
    frames[20] = 2, frames[22] = 3, frames[24] = 4;
    const CanaryKeywordBooster boosting{std::make_shared<const CtcKeywordSpotter>(models, 7), CtcTokenizer::load(folder.path()),
                                        -3.0f, 0.5f, 0.97f, false, -3.0f};
    const CustomVocabularyContext vocabulary{{CustomVocabularyTerm("Abc")}};
    EXPECT_EQ(boosting.prepared(vocabulary).terms.front().ctcTokenIds, (std::vector<int>{2, 3, 4}));
    // "abe" and "abc" share two of three letters, and 0.67 lies between the limits 0.5 and 0.97,
    // so the word is replaced.
    EXPECT_EQ(boosting.boost("we said abe", testing::spell(frames), vocabulary), (Result{"we said Abc", {"Abc"}, {"Abc"}}));
    // Silence: nothing heard, the text as given.
    EXPECT_EQ(boosting.boost("we said  abe", testing::spell(std::vector<int>(40, -1)), vocabulary), (Result{"we said  abe", {}, {}}));
}

}  // namespace
}  // namespace sonavel
