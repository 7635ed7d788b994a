/*
 * Checks which transcript words give way to vocabulary terms when both are scored against the same
 * audio. The RescorerTest cases spell letters at chosen frames of synthetic audio, time the words
 * on the same frame scale, then run the replacement call or its evidence counterpart, which tells
 * why a candidate won or lost. The RescorerRulesTest cases need no audio and call single rules
 * directly: weight scaling, joining tokens into words, threshold rules and arbitration. Many cases
 * turn the spotter rescue off, because it can propose a term from the audio alone and would blur
 * what the text comparison decides.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/vocabulary-rescorer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "rescorer-fixture.hpp"

namespace sonavel {
namespace {

using testing::letterFrame;
using testing::letterTerm;
using testing::letterTokens;
using testing::LetterAudio;
using testing::SpokenWord;
using testing::tokenTimings;
using Config = VocabularyRescorer::Config;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;

// The same weight a boosting session ends up with when its thresholds give none.
constexpr float cbw = 4.5f;
constexpr double margin = 0.1;

class RescorerTest : public testing::RescorerFixture {};

// "we use cubectal daily": the third word at frames 20 … 40.
const std::vector<SpokenWord> misheard = {{"we", 0, 8}, {"use", 10, 18}, {"cubectal", 20, 40}, {"daily", 42, 52}};

TEST_F(RescorerTest, PutsATermInPlaceWhenTheAudioSaysIt) {
    auto rescore = rescorer({letterTerm("Kubectl")});
    LetterAudio audio(60);
    // The term is spelled from frame 20, where "cubectal" starts in the timings. Spelled
    // elsewhere, the audio would support neither the word nor the term at that place.
    audio.spell(20, letterTokens("kubectl"));
    auto output = rescore.ctcTokenRescore("we use cubectal daily", tokenTimings(misheard), audio.rows(), letterFrame,
                                          cbw, margin, 0.7f);
    EXPECT_EQ(output.text, "we use Kubectl daily");
    // An ASSERT, since the lines below index the first element and must not run on an empty list.
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].originalWord, "cubectal");
    EXPECT_EQ(output.replacements[0].replacementWord, "Kubectl");
    EXPECT_TRUE(output.replacements[0].shouldReplace);
    EXPECT_TRUE(output.wasModified);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The reason names the term and its score first, then the sign, then the original words; the
    // next check relies on that order.
    EXPECT_EQ(output.replacements[0].reason.rfind("CTC-vs-CTC: 'Kubectl'=", 0), 0u) << output.replacements[0].reason;
    EXPECT_NE(output.replacements[0].reason.find(" > 'cubectal'="), std::string::npos);
}

TEST_F(RescorerTest, KeepsTheWordsWhenTheAudioSaysThem) {
    auto rescore = rescorer({letterTerm("Kubectl")});
    LetterAudio audio(60);
    audio.spell(20, letterTokens("cubectal"));
    // Rebuilt from the words, not taken from the transcript argument.
    auto output = rescore.ctcTokenRescore("ignored", tokenTimings(misheard), audio.rows(), letterFrame, cbw, margin, 0.7f);
    EXPECT_EQ(output.text, "we use cubectal daily");
    EXPECT_FALSE(output.wasModified);
    EXPECT_TRUE(output.replacements.empty());
    // The replacement list leaves out candidates that lost, so the empty list above cannot tell
    // "compared and rejected" from "never compared". The evidence call on the same input can.
    auto evidence = rescore.ctcTokenEvaluateCandidates("we use cubectal daily", tokenTimings(misheard), audio.rows(),
                                                       letterFrame, cbw, margin, 0.7f);
    ASSERT_FALSE(evidence.candidates.empty());
    EXPECT_EQ(evidence.candidates[0].legacyOutcome, Outcome::rejectedByComparison);
    EXPECT_NE(evidence.candidates[0].reason.find(" <= 'cubectal'="), std::string::npos) << evidence.candidates[0].reason;
}

TEST_F(RescorerTest, EmptyInputsReturnTheTranscript) {
    auto rescore = rescorer({letterTerm("Kubectl")});
    LetterAudio audio(60);
    // With no token timings, or below with no audio rows, there is nothing to rebuild or score, so
    // the transcript argument comes back untouched. This is the opposite of a normal run, where
    // that argument is not what the text is built from.
    EXPECT_EQ(rescore.ctcTokenRescore("as given", {}, audio.rows(), letterFrame, cbw, margin, 0.7f).text, "as given");
    EXPECT_EQ(rescore.ctcTokenRescore("as given", tokenTimings(misheard), {}, letterFrame, cbw, margin, 0.7f).text,
              "as given");
    EXPECT_FALSE(rescore.hasCTCRescoringCandidates("x", {}, 0.7f));
}

TEST_F(RescorerTest, NeverReplacesWordsThatAlreadySpellATerm) {
    // "new york" spells a term: a term for "york" alone would cut into it.
    Config noRescue;
    noRescue.spotterRescueEnabled = false;
    LetterAudio audio(80);
    audio.spell(10, letterTokens("new yorke"));
    auto words = tokenTimings({{"in", 0, 8}, {"new", 10, 16}, {"york", 18, 28}, {"today", 40, 50}});
    // The control run: with "Yorke" as the lone term the audio does win over "york". Without it,
    // the guarded run below could pass merely because the term never scored well enough.
    auto alone = rescorer({letterTerm("Yorke")}, noRescue).ctcTokenRescore("", words, audio.rows(), letterFrame, cbw,
                                                                          margin, 0.5f);
    EXPECT_EQ(alone.text, "in new Yorke today");
    auto guarded = rescorer({letterTerm("New York"), letterTerm("Yorke")}, noRescue)
                       .ctcTokenRescore("", words, audio.rows(), letterFrame, cbw, margin, 0.5f);
    // The matching words also keep their lower case: spelling a term protects them from other
    // terms but does not rewrite them as "New York".
    EXPECT_EQ(guarded.text, "in new york today");
    EXPECT_FALSE(guarded.wasModified);
}

TEST_F(RescorerTest, WordsWithFewerFramesThanTokensAreNeverOutscored) {
    // "abexyz" has seven tokens but five frames: its score cannot be computed, and the term
    // (four tokens) must not win for that alone.
    Config noRescue;
    noRescue.spotterRescueEnabled = false;
    auto rescore = rescorer({letterTerm("Abe")}, noRescue);
    LetterAudio audio(30);
    audio.spell(10, letterTokens("abe"));
    // Seven tokens are the word marker and six letters, while frames 10 to 14 are only five, and
    // each token needs a frame of its own. "Abe" needs four and fits, so it has a score where the
    // original has none.
    auto words = tokenTimings({{"abexyz", 10, 15}});
    auto output = rescore.ctcTokenRescore("", words, audio.rows(), letterFrame, cbw, 0.0, 0.5f);
    EXPECT_EQ(output.text, "abexyz");
    auto evidence = rescore.ctcTokenEvaluateCandidates("abexyz", words, audio.rows(), letterFrame, cbw, 0.0, 0.5f);
    ASSERT_EQ(evidence.candidates.size(), 1u);
    EXPECT_FALSE(evidence.candidates[0].comparisonPassed);
    EXPECT_EQ(evidence.candidates[0].legacyOutcome, Outcome::unavailableEvidence);
    EXPECT_EQ(evidence.candidates[0].reason, "Original phrase spans fewer frames than its tokens");
    // The missing score is reported as no value, not as some very low number that a reader of the
    // evidence could mistake for a measurement.
    EXPECT_EQ(evidence.candidates[0].rawOriginalCTCScore, std::nullopt);
}

// The streaming recogniser gives every token confidence 1.0. With the confident-word gate of
// the default configuration such words get no positive boost, so a term wins there only on
// its raw acoustic score or as a close spelling.
TEST_F(RescorerTest, ConfidentWordsGetNoBoostUnlessCloselySpelled) {
    Config gated;
    gated.spotterRescueEnabled = false;
    LetterAudio audio(60);
    audio.spell(20, letterTokens("cubectl"));  // between the term (k) and the words (a)
    struct Case {
        const char* word;
        float confidence;
        bool gate;
        bool replaced;
    };
    // Each later row changes one thing from the first: the confidence, the gate or the word. A
    // failing row therefore points at the rule that broke. "cubectal" is two edits away from
    // "kubectl" (c to k, and the extra a), "kubectal" only one.
    const Case cases[] = {
        {"cubectal", 1.0f, true, false},   // streaming confidence, not a close spelling: kept
        {"cubectal", 0.5f, true, true},    // an unsure recogniser: the boost applies
        {"cubectal", 1.0f, false, true},   // the gate off (the boosting session's other preset)
        {"kubectal", 1.0f, true, true},    // a close spelling is boosted even when confident
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.word << " " << c.confidence << " " << c.gate);
        Config config = gated;
        config.confidentWordBiasGate = c.gate;
        auto rescore = rescorer({letterTerm("Kubectl")}, config);
        auto output = rescore.ctcTokenRescore("", tokenTimings({{"use", 10, 18}, {c.word, 20, 40, c.confidence}}),
                                              audio.rows(), letterFrame, cbw, margin, 0.7f);
        EXPECT_EQ(output.wasModified, c.replaced) << output.text;
    }
}

TEST_F(RescorerTest, EvidenceRecordsEveryComparedCandidate) {
    auto rescore = rescorer({letterTerm("Kubectl")});
    LetterAudio audio(60);
    audio.spell(20, letterTokens("kubectl"));
    const std::string text = "we use \"cubectal\" daily";
    auto evidence = rescore.ctcTokenEvaluateCandidates(
        text, tokenTimings({{"we", 0, 8}, {"use", 10, 18}, {"\"cubectal\"", 20, 40}, {"daily", 42, 52}}), audio.rows(),
        letterFrame, cbw, margin, 0.7f);
    // The evidence keeps the transcript as given, and its words keep their quotes, so later
    // offsets can be mapped back to the exact input.
    EXPECT_EQ(evidence.baseText, text);
    EXPECT_EQ(evidence.baseWords, (std::vector<std::string>{"we", "use", "\"cubectal\"", "daily"}));
    ASSERT_FALSE(evidence.candidates.empty());
    const auto& record = evidence.candidates[0];
    EXPECT_EQ(record.candidateID, 0);
    EXPECT_EQ(record.origin, VocabularyRescorer::CandidateOrigin::termCentricSingleWord);
    // Ranges are half open: {2, 3} is the third word alone. The token range is the same here
    // because each word is timed as one token.
    EXPECT_EQ(record.wordRange, (IndexRange{2, 3}));
    EXPECT_EQ(record.tokenRange, (IndexRange{2, 3}));
    // Counted in bytes of the base text: "we use " fills 0 to 6 and the opening quote is byte 7,
    // so the word starts at 8 and its eight letters end before 16.
    EXPECT_EQ(record.baseTextUTF8Range, (ByteRange{8, 16}));  // the quotes left out
    EXPECT_TRUE(record.comparisonPassed);
    EXPECT_EQ(record.legacyOutcome, Outcome::applied);
    // The word starts at frame 20, so 0.8 seconds means 0.04 seconds a frame.
    EXPECT_NEAR(*record.startTime, 0.8, 1e-9);
    // The rescue proposes the same place again; it passes but loses the arbitration.
    for (std::size_t i = 1; i < evidence.candidates.size(); ++i) {
        // Only candidates that passed are held to this outcome, as one that failed its comparison
        // never reaches arbitration with a claim on the place.
        if (evidence.candidates[i].comparisonPassed) {
            EXPECT_EQ(evidence.candidates[i].legacyOutcome, Outcome::supersededByOverlap);
        }
    }
}

TEST_F(RescorerTest, TheTextOnlyCheckRunsNoModel) {
    Config noRescue;
    noRescue.spotterRescueEnabled = false;
    auto words = tokenTimings(misheard);
    // The call takes no audio rows, so it can only answer whether scoring might be worthwhile.
    // True is a "maybe"; false means the rescoring run can be skipped.
    EXPECT_TRUE(rescorer({letterTerm("Kubectl")}, noRescue).hasCTCRescoringCandidates("", words, 0.7f));
    EXPECT_FALSE(rescorer({letterTerm("Zanzibar")}, noRescue).hasCTCRescoringCandidates("", words, 0.7f));
    // With the rescue on and a small vocabulary only the audio can tell.
    EXPECT_TRUE(rescorer({letterTerm("Zanzibar")}).hasCTCRescoringCandidates("", words, 0.7f));
    std::vector<CustomVocabularyTerm> eleven;
    // Makes "zanzibara" to "zanzibark", since 'a' + 11 is the first letter left out. The rescue is
    // on as in the check before, but eleven terms are too many for it to force a yes, so the text
    // decides, and no word resembles these.
    for (char c = 'a'; c < 'a' + 11; ++c) eleven.push_back(letterTerm(std::string("zanzibar") + c));
    EXPECT_FALSE(rescorer(eleven).hasCTCRescoringCandidates("", words, 0.7f));
}

TEST_F(RescorerTest, TheSpotterRescuesATermTheTextDoesNotResemble) {
    Config config;
    auto words = tokenTimings({{"we", 0, 8}, {"use", 10, 18}, {"potato", 20, 40}});
    LetterAudio audio(60);
    audio.spell(20, letterTokens("kubectl"));
    auto rescued = rescorer({letterTerm("Kubectl")}, config).ctcTokenRescore("", words, audio.rows(), letterFrame, cbw,
                                                                             margin, 0.7f);
    EXPECT_EQ(rescued.text, "we use Kubectl");
    // The second run differs only in this switch, so it shows that the rescue alone brought the
    // term in: "potato" is too unlike "kubectl" to be proposed from the text.
    config.spotterRescueEnabled = false;
    auto plain = rescorer({letterTerm("Kubectl")}, config).ctcTokenRescore("", words, audio.rows(), letterFrame, cbw,
                                                                           margin, 0.7f);
    EXPECT_EQ(plain.text, "we use potato");
}

TEST_F(RescorerTest, MultiWordTermsReplaceTheirSpanAndCarryPunctuation) {
    Config noRescue;
    noRescue.spotterRescueEnabled = false;
    auto rescore = rescorer({letterTerm("New York")}, noRescue);
    LetterAudio audio(80);
    audio.spell(20, letterTokens("new york"));
    // The text argument is empty because the words, with their punctuation, come from the timings.
    auto output = rescore.ctcTokenRescore(
        "", tokenTimings({{"in", 0, 10}, {"knew", 20, 28}, {"yorke,", 30, 40}, {"today", 50, 60}}), audio.rows(),
        letterFrame, cbw, margin, 0.6f);
    EXPECT_EQ(output.text, "in New York, today");
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0].replacementWord, "New York");
    // The comma belongs to the recorded original but not to the replacement word above, yet the
    // text has "New York,". It is carried over when the text is put together, so code that applies
    // these records itself must do the same.
    EXPECT_EQ(output.replacements[0].originalWord, "knew yorke,");
}

TEST(RescorerRulesTest, AdaptiveWeightGrowsForLongTermsAndTapersShortOnes) {
    Config config;
    struct Case {
        int pivot;
        bool adaptive;
        int tokens;
        float expected;
    };
    // With a pivot of 1 the weight grows by 0.3 of its base for each doubling past three tokens: 6
    // tokens give 4.5 × 1.3 = 5.85 and 12 give 4.5 × 1.6 = 7.2. With a pivot of 4, shorter terms
    // shrink by the square of tokens over pivot: 2 tokens give 4.5 × (2/4)² = 1.125. Zero tokens,
    // or adaptation turned off, leave 4.5.
    const Case cases[] = {{1, true, 3, 4.5f},   {1, true, 6, 5.85f}, {1, true, 12, 7.2f}, {1, true, 0, 4.5f},
                          {4, true, 2, 1.125f}, {4, true, 3, 2.53125f},  {1, false, 12, 4.5f}};
    for (const Case& c : cases) {
        config.shortTermCbwTaperPivot = c.pivot;
        config.useAdaptiveThresholds = c.adaptive;
        EXPECT_NEAR(config.adaptiveCbw(4.5f, c.tokens), c.expected, 1e-5) << c.tokens;
    }
}

TEST(RescorerRulesTest, WordTimingsJoinTokensIntoWords) {
    // Each token gets id 0, so the expected words can come only from the text, times and
    // confidence.
    auto token = [](std::string text, double start, double end, float confidence = 0.9f) {
        return TokenTiming{std::move(text), 0, start, end, confidence};
    };
    using W = VocabularyRescorer::WordTiming;
    struct Case {
        std::vector<TokenTiming> tokens;
        std::vector<W> words;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // A word has a token range only if its tokens are adjacent: "Ne", a blank and "w" join into
    // "New" without one. That word takes confidence 0.4, not the mean of 0.9 and 0.4. A bare word
    // marker adds neither time nor index, so "foo" starts at token 1. NaN and infinite confidences
    // become no value, which also lets the rows be compared, as NaN never equals itself.
    const Case cases[] = {
        {{token("\u2581New", 0, 1), token("<blank>", 1, 2), token("\u2581York", 2, 3)},
         {{"New", 0, 1, IndexRange{0, 1}, 0.9f}, {"York", 2, 3, IndexRange{2, 3}, 0.9f}}},
        {{token("\u2581Ne", 0, 1), token("<blank>", 1, 2), token("w", 2, 3, 0.4f)}, {{"New", 0, 3, std::nullopt, 0.4f}}},
        {{token("lo", 0, 1), token("\u2581Hel", 1, 2), token("lo", 2, 3)},
         {{"lo", 0, 1, IndexRange{0, 1}, 0.9f}, {"Hello", 1, 3, IndexRange{1, 3}, 0.9f}}},
        {{token("\u2581", 0, 1), token("foo", 1, 2)}, {{"foo", 1, 2, IndexRange{1, 2}, 0.9f}}},
        {{token(" a", 0, 1, NAN)}, {{"a", 0, 1, IndexRange{0, 1}, std::nullopt}}},
        {{token("<pad>", 0, 1), token("", 1, 2)}, {}},
        {{token("\u2581x", 0, 1, inf)}, {{"x", 0, 1, IndexRange{0, 1}, std::nullopt}}},
    };
    for (const Case& c : cases) EXPECT_EQ(VocabularyRescorer::buildWordTimings(c.tokens), c.words);
}

TEST(RescorerRulesTest, LengthAndStopwordRulesRaiseOrVetoThresholds) {
    // Two letters against six is a ratio of 0.33 and lifts the threshold to 0.8. The rule only
    // raises: 0.9 stays 0.9 in the next check. Five letters against eleven, a ratio of 0.45,
    // changes nothing.
    EXPECT_FLOAT_EQ(VocabularyRescorer::checkLengthRatioRules("ab", "abcdef", 0, 0.5f), 0.8f);
    EXPECT_FLOAT_EQ(VocabularyRescorer::checkLengthRatioRules("ab", "abcdef", 0, 0.9f), 0.9f);
    EXPECT_FLOAT_EQ(VocabularyRescorer::checkLengthRatioRules("abcdefg", "abcdef", 0, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(VocabularyRescorer::checkLengthRatioRules("abcde", "abcdefghijk", 0, 0.5f), 0.5f);
    // This call and the next differ only in the fifth argument. When that list holds the word
    // itself, the match is exact and the veto is lifted.
    auto one = VocabularyRescorer::checkStopwordRules("a", 1, {"a"}, "A", {"ay"}, 0.5f);
    EXPECT_TRUE(one.shouldSkip);
    EXPECT_FALSE(VocabularyRescorer::checkStopwordRules("a", 1, {"a"}, "A", {"a"}, 0.5f).shouldSkip);
    EXPECT_FLOAT_EQ(VocabularyRescorer::checkStopwordRules("the", 2, {"the", "cat"}, "", {}, 0.6f).adjustedMinSimilarity,
                    0.85f);
    // Verbs count only alone: a two-word span with "went" is not raised.
    EXPECT_FLOAT_EQ(VocabularyRescorer::checkStopwordRules("went", 2, {"went", "cat"}, "", {}, 0.6f).adjustedMinSimilarity,
                    0.6f);
    // The two stopword checks are not interchangeable: "thought" counts in the first but not in
    // the one for longer spans.
    EXPECT_TRUE(VocabularyRescorer::isStopword("thought"));
    EXPECT_FALSE(VocabularyRescorer::isMultiWordStopword("thought"));
    EXPECT_TRUE(VocabularyRescorer::isMultiWordStopword("why"));
    EXPECT_FALSE(VocabularyRescorer::isMultiWordStopword("just"));
    // A reason that is not a score comparison passes through unchanged. One containing a
    // comparison is replaced, since its numbers would not be finite, and the two flags pick the
    // wording: no evidence, passed or rejected.
    EXPECT_EQ(VocabularyRescorer::nonNumericComparisonReason("No tokenizer available", false, false),
              "No tokenizer available");
    EXPECT_EQ(VocabularyRescorer::nonNumericComparisonReason("x <= y", false, false),
              "CTC comparison unavailable: required finite score evidence was missing");
    EXPECT_EQ(VocabularyRescorer::nonNumericComparisonReason("x > y", true, true),
              "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    EXPECT_EQ(VocabularyRescorer::nonNumericComparisonReason("x <= y", true, false),
              "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
}

TEST(RescorerRulesTest, ArbitrationOrdersBySimilarityBucketThenSpanLength) {
    using P = VocabularyRescorer::PendingReplacement;
    // Both frame ranges are equal, so no candidate spills out of its words, and each id gets its
    // own term. The table below thus tests ordering and overlap alone.
    auto pending = [](int id, float similarity, std::vector<int> span) {
        P p;
        p.candidateID = id;
        p.similarity = similarity;
        p.candidate.vocabTerm = "term" + std::to_string(id);
        p.candidate.spanIndices = span;
        p.candidate.spanLength = static_cast<int>(span.size());
        p.result.acousticFrameRange = IndexRange{0, 1};
        p.result.sourceFrameRange = IndexRange{0, 1};
        return p;
    };
    struct Case {
        std::vector<P> pending;
        std::vector<int> accepted;
    };
    // Buckets are 0.05 wide: 0.86 / 0.05 = 17.2 and 0.87 / 0.05 = 17.4 both round to 17, so the
    // slightly higher similarity does not count and span length decides. Only candidates that
    // share a word compete; the last row shares none and keeps both.
    const Case cases[] = {
        {{pending(0, 0.86f, {1, 2}), pending(1, 0.87f, {2, 3, 4})}, {0}},  // one bucket: fewer words win
        {{pending(0, 0.874f, {1}), pending(1, 0.876f, {1, 2})}, {1}},      // buckets 17 and 18
        {{pending(0, 0.85f, {1}), pending(1, 0.875f, {1})}, {1}},          // 17.5 rounds up
        {{pending(0, 0.9f, {1}), pending(1, 0.9f, {1})}, {0}},             // found first
        {{pending(0, 0.9f, {1}), pending(1, 0.8f, {2})}, {0, 1}},
    };
    for (const Case& c : cases) {
        auto arbitration = VocabularyRescorer::arbitratePendingReplacements(c.pending, {});
        std::vector<int> ids;
        for (const auto& p : arbitration.accepted) ids.push_back(*p.candidateID);
        EXPECT_EQ(ids, c.accepted);
    }
    // A term whose frames spilled out of its words is displaced by one of the same term
    // aligned inside its own, other words.
    P spilled = pending(0, 0.95f, {1});
    spilled.candidate.vocabTerm = "Acme";
    spilled.result.acousticFrameRange = IndexRange{10, 20};
    spilled.result.sourceFrameRange = IndexRange{0, 8};
    P inside = pending(1, 0.8f, {3});
    inside.candidate.vocabTerm = "acme";
    inside.result.acousticFrameRange = IndexRange{12, 18};
    inside.result.sourceFrameRange = IndexRange{10, 20};
    auto arbitration = VocabularyRescorer::arbitratePendingReplacements({spilled, inside}, {});
    ASSERT_EQ(arbitration.accepted.size(), 1u);
    EXPECT_EQ(arbitration.accepted[0].candidateID, 1);
    EXPECT_EQ(arbitration.supersededCandidateIDs, (std::set<int>{0}));
}

}  // namespace
}  // namespace sonavel
