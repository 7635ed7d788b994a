/*
 * Checks which vocabulary terms are proposed for a recognised word, alone or joined with its
 * neighbours, and how the proposals are ordered. Most tests call `findCandidateTermsForWord`
 * directly and compare text, similarity and span length; one compares the tree lookup with the
 * plain scan. The last runs a full rescoring over synthetic audio to show that the word-centric
 * search reaches the final text.
 */
#include <gtest/gtest.h>

#include "rescorer-fixture.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/vocabulary-rescorer.hpp"

namespace sonavel {
namespace {

using testing::letterTerm;

class CandidateMatchingTest : public testing::RescorerFixture {
protected:
    using Found = std::vector<std::tuple<std::string, float, int>>;
    // Reduces matches to comparable tuples but keeps their order, so the tests check the ranking
    // as well as the content.
    static Found found(const std::vector<VocabularyRescorer::CandidateMatch>& matches) {
        Found out;
        for (const auto& match : matches) out.emplace_back(match.term.text, match.similarity, match.spanLength);
        return out;
    }
};

TEST_F(CandidateMatchingTest, ScansTermsForTheWordAloneAndJoinedWithItsNeighbours) {
    auto rescore = rescorer({letterTerm("Postgres"), letterTerm("MySQL"), letterTerm("Kubernetes"), letterTerm("New York"),
                             letterTerm("abcd")});
    struct Case {
        std::string word;
        std::vector<std::string> adjacent;
        Found expected;
    };
    // The threshold is 0.75. "postgre" is one edit from the eight letters of "postgres", so 1 -
    // 1/8 = 0.875. "mysequel" is three edits from "mysql", so 1 - 3/8 = 0.625 and nothing is
    // found. "post" alone would reach only 0.5; joined with "gres" it is exact.
    const Case cases[] = {
        {"postgre", {}, {{"Postgres", 0.875f, 1}}},
        {"post", {"gres"}, {{"Postgres", 1.0f, 2}}},
        {"my", {"sequel"}, {}},
        {"ab", {"c", "d"}, {}},  // "abcd" has four characters: no three-word join
        {"ku", {"ber", "netes"}, {{"Kubernetes", 1.0f, 3}}},
        {"new", {"york"}, {{"New York", 1.0f, 2}}},
        {"new", {}, {}},
        {"", {"york"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(found(rescore.findCandidateTermsForWord(c.word, c.adjacent, 0.75f, std::nullopt)), c.expected);
    }
}

TEST_F(CandidateMatchingTest, OrdersBySimilarityThenLongerSpansAndHonoursTermThresholds) {
    // Built by hand because `letterTerm` cannot set a similarity of its own. "abab" against
    // "ababx" gives 1 - 1/5 = 0.8, above the 0.5 of the call but below the term's 0.9.
    CustomVocabularyTerm strict("Ababx", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{1}, 0.9f);
    auto rescore = rescorer({letterTerm("ab"), letterTerm("abab"), strict});
    auto matches = found(rescore.findCandidateTermsForWord("ab", {"ab"}, 0.5f, std::nullopt));
    // Weaker matches may follow at this low threshold, so only a minimum is required; the
    // assertion also guards the indexing below.
    ASSERT_GE(matches.size(), 2u);
    // Both similarities are 1, so the two-word span wins although "ab" comes earlier in the
    // vocabulary.
    EXPECT_EQ(matches[0], (std::tuple<std::string, float, int>{"abab", 1.0f, 2}));
    EXPECT_EQ(matches[1], (std::tuple<std::string, float, int>{"ab", 1.0f, 1}));
    for (const auto& match : matches) EXPECT_NE(std::get<0>(match), "Ababx");  // 0.8 is below its own 0.9
}

TEST_F(CandidateMatchingTest, TheTreeFindsWhatTheScanFindsForSingleWords) {
    const std::vector<CustomVocabularyTerm> terms = {letterTerm("Postgres"), letterTerm("Kafka"), letterTerm("Redis")};
    auto scan = rescorer(terms);
    auto tree = rescorer(terms);
    tree.setWordCentricSearch(true, std::make_shared<const BKTree>(terms));
    // One word that misses a letter, one with a changed letter, one exact and one unlike the
    // terms, so agreement on finding nothing is covered too.
    for (const std::string word : {"postgre", "kafca", "redis", "zebra"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(found(tree.findCandidateTermsForWord(word, {}, 0.75f, std::nullopt)),
                  found(scan.findCandidateTermsForWord(word, {}, 0.75f, std::nullopt)));
    }
}

TEST_F(CandidateMatchingTest, TheWordCentricSearchRescoresLikeTheTermCentricOne) {
    VocabularyRescorer::Config config;
    config.spotterRescueEnabled = false;
    auto rescore = rescorer({letterTerm("Kubectl")}, config);
    rescore.setWordCentricSearch(true, nullptr);  // the scan, word by word
    testing::LetterAudio audio(60);
    // The eight tokens take frames 20 to 35, inside the frames 20 to 40 of "cubectal". The other
    // two words have only blanks beneath them and must come through unchanged.
    audio.spell(20, testing::letterTokens("kubectl"));
    auto output = rescore.ctcTokenRescore(
        "", testing::tokenTimings({{"we", 0, 8}, {"use", 10, 18}, {"cubectal", 20, 40}}), audio.rows(),
        testing::letterFrame, 4.5f, 0.1, 0.7f);
    EXPECT_EQ(output.text, "we use Kubectl");
}

}  // namespace
}  // namespace sonavel
