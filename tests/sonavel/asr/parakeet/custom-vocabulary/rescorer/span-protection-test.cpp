/*
 * Checks the rules that keep a replacement from damaging vocabulary terms the recogniser already
 * got right. Recognised terms are first located as half-open word ranges; candidates are then
 * judged against those ranges, and the audio frames searched for them are limited so as not to
 * reach into a neighbouring term. The remaining tests cover text rules: when a phrase supports a
 * repeated term, and how possessives and punctuation move over to the replacement.
 */
#include <gtest/gtest.h>

#include "rescorer-fixture.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/vocabulary-rescorer.hpp"

namespace sonavel {
namespace {

using R = VocabularyRescorer;
using Words = std::vector<R::WordTiming>;

// Word i starts at i * step and lasts 0.4 s, so the default step leaves a gap of 0.1 s: word 2
// runs from 1.0 to 1.4.
Words wordsOf(const std::vector<std::string>& texts, double step = 0.5) {
    Words words;
    for (std::size_t i = 0; i < texts.size(); ++i) words.push_back({texts[i], i * step, i * step + 0.4, std::nullopt, std::nullopt});
    return words;
}

// Covers the words from `from` up to but not including `to`. The range must not be empty, because
// the end time is read from word `to - 1`.
R::CTCMatchCandidate candidateOver(const Words& words, int from, int to, std::string term, float similarity = 0.7f) {
    R::CTCMatchCandidate candidate;
    candidate.vocabTerm = std::move(term);
    candidate.similarity = similarity;
    for (int i = from; i < to; ++i) {
        candidate.spanIndices.push_back(i);
        candidate.originalPhrase += (i > from ? " " : "") + words[static_cast<std::size_t>(i)].word;
    }
    candidate.spanLength = to - from;
    candidate.spanStartTime = words[static_cast<std::size_t>(from)].startTime;
    candidate.spanEndTime = words[static_cast<std::size_t>(to - 1)].endTime;
    return candidate;
}

TEST(SpanProtectionTest, FindsRecognisedTermsWithPossessives) {
    auto spans = R::recognizedVocabularySpans(wordsOf({"acme", "corp's", "x"}),
                                             {CustomVocabularyTerm("Acme"), CustomVocabularyTerm("Acme Corp")});
    // "acme" matches one term and begins the longer one, so the ranges overlap and both are kept.
    // "corp's" counts as "corp" when the phrase is matched.
    EXPECT_EQ(spans.ranges, (std::vector<IndexRange>{{0, 1}, {0, 2}}));
    // The lookup takes the lower-cased phrase and gives null for a phrase that is no recognised
    // term, so it must be checked before it is read.
    ASSERT_NE(spans.rangesFor("acme corp"), nullptr);
    EXPECT_EQ(*spans.rangesFor("acme corp"), (std::vector<IndexRange>{{0, 2}}));
    EXPECT_EQ(spans.rangesFor("corp"), nullptr);
    struct Case {
        const char* lexical;
        const char* key;
        bool match;
    };
    // A possessive may follow the key as "'s", or as a bare apostrophe if the key ends in s. That
    // is why "acmes'" matches "acmes" while "acme'" does not match "acme".
    const Case cases[] = {{"acme's", "acme", true}, {"acmes'", "acmes", true}, {"acme's", "acme's", true},
                          {"acmes", "acme", false}, {"acme", "acme", true}, {"acme'", "acme", false}};
    for (const Case& c : cases) EXPECT_EQ(R::isCanonicalMatch(c.lexical, c.key), c.match) << c.lexical;
    // The words are joined in the order of the indices, and empty ones leave no double space.
    EXPECT_EQ(R::lexicalPhrase({"a", "", "c"}, {2, 1, 0}), "c a");
}

TEST(SpanProtectionTest, RefusesCandidatesThatCutOrMoveARecognisedTerm) {
    const Words words = wordsOf({"acme", "clout", "x", "new", "york"});
    // "York Times" is not recognised, since only "york" was spoken; "acme" gives the one range.
    auto spans = R::recognizedVocabularySpans(words, {CustomVocabularyTerm("Acme"), CustomVocabularyTerm("York Times")});
    struct Case {
        int from, to;
        const char* term;
        bool preserved;
    };
    const Case cases[] = {
        {0, 2, "Acme Cloud", true},   // acme begins acmecloud, as it begins the span
        {0, 2, "Cloud Acme", false},  // acme would end the replacement but starts the span
        {1, 2, "Cloud", true},        // no recognised range overlaps
        {0, 1, "Acne", false},        // the recognised word would be lost
    };
    for (const Case& c : cases)
        EXPECT_EQ(R::preservesRecognizedSpans(candidateOver(words, c.from, c.to, c.term), spans, words), c.preserved)
            << c.term;
    auto cutting = R::recognizedVocabularySpans(wordsOf({"a", "b", "new", "york", "c"}), {CustomVocabularyTerm("New York")});
    const Words five = wordsOf({"a", "b", "new", "york", "c"});
    // "New York" covers words 2 and 3, and the candidate takes words 1 and 2. Cutting the term in
    // half is refused although "Bnew" still ends in "new".
    EXPECT_FALSE(R::preservesRecognizedSpans(candidateOver(five, 1, 3, "Bnew"), cutting, five));
    // Invalid spans are errors, not guesses.
    auto broken = candidateOver(five, 0, 2, "Ab");
    // Index 7 lies beyond the five words.
    broken.spanIndices = {0, 7};
    EXPECT_THROW(R::preservesRecognizedSpans(broken, cutting, five), std::invalid_argument);
    // Both indices exist here, but they run backwards.
    broken.spanIndices = {2, 1};
    EXPECT_THROW(R::protectedSearchWindow(broken, five, cutting, 0.04, 100, 0.1), std::invalid_argument);
    R::CTCMatchCandidate empty;
    // A candidate without any indices is simply not accepted; unlike a malformed span, it does not
    // throw.
    EXPECT_FALSE(R::preservesRecognizedSpans(empty, cutting, five));
}

TEST(SpanProtectionTest, SearchWindowsStayClearOfNeighbouringTerms) {
    // "new york tames" with both terms known: New York Times for the word "tames" is kept
    // after the end of york, and york sits within the margin: an adjacent duplicate.
    Words words = {{"new", 0.0, 0.4, std::nullopt, std::nullopt},
                   {"york", 0.5, 0.9, std::nullopt, std::nullopt},
                   {"tames", 0.95, 1.4, std::nullopt, std::nullopt}};
    // Only "New York" is found, since "tames" is not "times". The longer term is known to the
    // vocabulary but has no range.
    auto spans = R::recognizedVocabularySpans(words, {CustomVocabularyTerm("New York"), CustomVocabularyTerm("New York Times")});
    auto candidate = candidateOver(words, 2, 3, "New York Times");
    // The candidate starts at 0.95 s, and a margin of 0.1 s would let the search begin in frame 8,
    // which still belongs to "york". The end of that word moves the start to frame 9.
    auto window = R::protectedSearchWindow(candidate, words, spans, 0.1, 100, 0.1);
    // From ceil((0.9 − 0.001) / 0.1) to the span's end frame (1.4 / 0.1, truncated: 13) plus one.
    EXPECT_EQ(window.frames, (IndexRange{9, 14}));
    EXPECT_TRUE(window.createsAdjacentDuplicate);
    // The same term already over the candidate's words: an empty window.
    auto same = R::protectedSearchWindow(candidateOver(words, 0, 2, "New York"), words, spans, 0.1, 100, 0.1);
    EXPECT_TRUE(same.frames.empty());
    EXPECT_FALSE(same.createsAdjacentDuplicate);
    // Without a span: the times alone.
    R::CTCMatchCandidate timesOnly;
    timesOnly.spanStartTime = 0.5;
    timesOnly.spanEndTime = 0.9;
    // The start is (0.5 - 0.1) / 0.1 = 4. The end at 0.9 s would lie beyond frame 8, so it is cut
    // to the eight frames that exist.
    EXPECT_EQ(R::protectedSearchWindow(timesOnly, words, spans, 0.1, 8, 0.1).frames, (IndexRange{4, 8}));
}

TEST(SpanProtectionTest, JudgesRepetitionsAndCloseSpellings) {
    // One candidate is changed step by step, so each check depends on the assignments above it.
    R::CTCMatchCandidate candidate;
    candidate.vocabTerm = "colour";
    candidate.originalPhrase = "color";
    candidate.similarity = 0.79f;
    EXPECT_TRUE(R::isCloseSpelling(candidate));
    EXPECT_TRUE(R::isTextSupportedRepetition(candidate));
    candidate.vocabTerm = "Kubectl";
    candidate.originalPhrase = "cube cuddle's";
    candidate.similarity = 0.5f;
    EXPECT_FALSE(R::isCloseSpelling(candidate));
    EXPECT_FALSE(R::isTextSupportedRepetition(candidate));
    // The alias equals the phrase without its possessive, and that alone makes the spelling close;
    // the similarity is still 0.5.
    candidate.matchedAlias = "cube cuddle";
    EXPECT_TRUE(R::isCloseSpelling(candidate));
    // Now the alias is gone and the full similarity alone supports the repetition.
    candidate.similarity = 1.0f;
    candidate.matchedAlias.reset();
    EXPECT_TRUE(R::isTextSupportedRepetition(candidate));
}

TEST(SpanProtectionTest, CarriesPossessivesAndPunctuationOver) {
    struct Case {
        const char* replacement;
        const char* recognized;
        const char* result;
    };
    // The suffix moves over when the word before it matches the end of the replacement, ignoring
    // case: "o" ends "Bo", but "corp" does not end "Acme" and "kovac" does not end "Kovacs". It is
    // copied as written, with a capital S or a curly apostrophe, while a comma after it stays
    // behind. A replacement that already has the possessive does not get a second one.
    const Case possessives[] = {
        {"Smith", "John Smith's", "Smith's"}, {"Acme", "Acme Corp's", "Acme"},   {"Jones", "Jones'", "Jones'"},
        {"Kovacs", "Kovac's", "Kovacs"},      {"Lee", "LEE'S", "Lee'S"},         {"Lee", "'s", "Lee"},
        {"Acme", "acme", "Acme"},             {"Acme", "acme\u2019s,", "Acme\u2019s"}, {"Acme's", "acme's", "Acme's"},
        {"Bo", "o's", "Bo's"},
    };
    for (const Case& c : possessives)
        EXPECT_EQ(R::preservingPossessive(c.replacement, c.recognized), c.result) << c.recognized;
    struct Punctuation {
        const char* replacement;
        std::vector<std::string> words;
        const char* result;
    };
    // Opening marks come from the first word and closing marks from the last, with empty words
    // passed over. "Zap!" does not gain a second mark, but "Acme Corp." keeps its stop in front of
    // the added "),". A word of punctuation alone has no inside or outside, so nothing is carried
    // over.
    const Punctuation cases[] = {
        {"Zap!", {"zap!"}, "Zap!"},
        {"Acme Corp.", {"(acme", "corp),"}, "(Acme Corp.),"},
        {"Acme", {"..."}, "Acme"},
        {"Acme", {"\u00bfacme?"}, "\u00bfAcme?"},
        {"Acme", {"", "acme,", ""}, "Acme,"},
        {"", {"acme,"}, ""},
        {"Acme", {}, "Acme"},
    };
    for (const Punctuation& c : cases)
        EXPECT_EQ(R::preservingBoundaryPunctuation(c.replacement, c.words), c.result) << c.replacement;
}

}  // namespace
}  // namespace sonavel
