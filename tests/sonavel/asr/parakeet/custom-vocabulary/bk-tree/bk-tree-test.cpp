/*
 * Checks the BK-tree's search for vocabulary terms within a given edit distance. The main test
 * builds trees from random word lists and compares each answer with a plain scan that measures the
 * distance to every term. A small fixed list then covers repeated terms, near misses and an empty
 * tree. Results are sorted before they are compared, so the tests do not depend on the order in
 * which the tree is walked.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/bk-tree/bk-tree.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/string-utils.hpp"

namespace sonavel {
namespace {

std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const std::string& text : texts) terms.emplace_back(text);
    return terms;
}

using Found = std::vector<std::pair<std::string, int>>;

// Keeps the original spelling next to the distance, so terms that differ only in case stay
// distinct in the comparison.
Found sorted(const std::vector<BKTree::SearchResult>& results) {
    Found found;
    for (const auto& result : results) found.emplace_back(result.term.text, result.distance);
    std::sort(found.begin(), found.end());
    return found;
}

TEST(BKTreeTest, AnswersEqualALinearScanOverRandomWordLists) {
    std::mt19937 random(17);
    const std::string letters = "abcde\u00e9";  // é takes two bytes: distances count characters
    // Words have 0 to 7 characters from a small alphabet, which makes repeats and close neighbours
    // common.
    auto randomWord = [&] {
        std::uniform_int_distribution<int> length(0, 7), pick(0, 5);
        std::string word;
        for (int i = length(random); i > 0; --i) {
            int k = pick(random);
            // The accented letter must be added whole, since letters[5] is only its first byte. It
            // is one edit away from "e" by characters, but two by bytes.
            word += k == 5 ? std::string("\u00e9") : std::string(1, letters[k]);
        }
        if (random() % 4 == 0 && !word.empty()) word[0] = static_cast<char>(std::toupper(word[0]));
        return word;
    };
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<std::string> texts(1 + trial * 3);
        for (auto& text : texts) text = randomWord();
        const auto terms = termsOf(texts);
        BKTree tree(terms);
        EXPECT_EQ(tree.count(), static_cast<int>(terms.size()));
        for (int query = 0; query < 10; ++query) {
            const std::string q = randomWord();
            const int k = query % 4;
            Found expected;
            for (const auto& term : terms) {
                // The query is lowercased and compared with the lowercased term, so case adds
                // nothing to the distance.
                int d = StringUtils::levenshteinDistance(std::string_view(platform::lowercased(q)), std::string_view(term.textLowercased));
                if (d <= k) expected.emplace_back(term.text, d);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(sorted(tree.search(q, k)), expected) << q << " within " << k;
        }
    }
}

TEST(BKTreeTest, KeepsRepeatsAndFindsNearTermsOnly) {
    BKTree tree(termsOf({"cat", "bat", "dog", "Cat"}));
    // "cat" and "Cat" are the same once lowercased, yet both must come back, each at distance 0.
    // Capitals sort before small letters, which puts "Cat" first.
    EXPECT_EQ(sorted(tree.search("Cat", 1)), (Found{{"Cat", 0}, {"bat", 1}, {"cat", 0}}));
    EXPECT_EQ(sorted(tree.search("dig", 0)), Found{});
    BKTree empty({});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.search("cat", 3).empty());
}

}  // namespace
}  // namespace sonavel
