/*
 * Checks the three searches of SequenceMatcher, first on small examples and then against slow
 * reference searches over random words. Thin helpers turn strings into spans of characters and
 * call the matcher with plain equality; the brute force functions take the same strings and
 * limits, so both sides can be compared directly. A SequenceMatch reads as start in the left
 * sequence, start in the right one, and length. The last test replaces equality with predicates
 * that are tolerant or depend on argument order.
 */
#include "sonavel/asr/parakeet/token-deduplication/sequence-matcher.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using Tokens = std::vector<char>;
const auto same = [](char a, char b) { return a == b; };

// The vectors die on return, which is fine because a match holds positions and a length, not views
// into the tokens.
std::optional<SequenceMatch> suffixPrefix(const std::string& p, const std::string& c, std::size_t maxOverlap) {
    const Tokens left(p.begin(), p.end());
    const Tokens right(c.begin(), c.end());
    return SequenceMatcher::findSuffixPrefixMatch(std::span<const char>(left), std::span<const char>(right), maxOverlap, same);
}
std::optional<SequenceMatch> bounded(const std::string& p, const std::string& c, std::size_t search, std::size_t boundary) {
    const Tokens left(p.begin(), p.end());
    const Tokens right(c.begin(), c.end());
    return SequenceMatcher::findBoundedSubstringMatch(std::span<const char>(left), std::span<const char>(right), search, boundary, same);
}
std::vector<SequenceMatch> lcs(const std::string& l, const std::string& r) {
    const Tokens left(l.begin(), l.end());
    const Tokens right(r.begin(), r.end());
    return SequenceMatcher::findLongestCommonSubsequence(std::span<const char>(left), std::span<const char>(right), same);
}

TEST(SequenceMatcherTest, Examples) {
    EXPECT_EQ(suffixPrefix("abc", "bcd", 5), (SequenceMatch{1, 0, 2}));
    // The shared "a" is an overlap of one, below the minimum of two.
    EXPECT_EQ(suffixPrefix("xa", "ay", 5), std::nullopt);
    // The cap of 1 rules out the overlaps of 2 and 4 that the words do have.
    EXPECT_EQ(suffixPrefix("abab", "abab", 1), std::nullopt);
    // Both "ab" and "abab" are suffix and prefix at once; the longer one wins.
    EXPECT_EQ(suffixPrefix("abab", "ababc", 10), (SequenceMatch{0, 0, 4}));
    // "xy" starts at 1 on the right, which a boundary of 2 admits and the boundary of 1 in the
    // next check does not.
    EXPECT_EQ(bounded("pqxy", "zxy", 4, 2), (SequenceMatch{2, 1, 2}));
    EXPECT_EQ(bounded("pqxy", "zxy", 4, 1), std::nullopt);
    // "xy" occurs on the left at 0 and at 3 with equal length, and the earlier start is taken.
    EXPECT_EQ(bounded("xyqxy", "xy", 5, 3), (SequenceMatch{0, 0, 2}));
    EXPECT_EQ(bounded("abcd", "abcd", 1, 4), std::nullopt);  // below the smallest search length
    // "a" and "b" are equally long answers; this pins the choice to "b", at 1 on the left and 0 on
    // the right.
    EXPECT_EQ(lcs("ab", "ba"), (std::vector<SequenceMatch>{{1, 0, 1}}));
    EXPECT_TRUE(lcs("ab", "cd").empty());
    EXPECT_TRUE(lcs("", "cd").empty());
}

// Brute force: every run the rules allow, the best by the stated order.
std::optional<SequenceMatch> bruteSuffixPrefix(const std::string& p, const std::string& c, std::size_t maxOverlap) {
    std::optional<SequenceMatch> best;
    // Lengths rise and a later hit overwrites an earlier one, so the longest remains. The limit
    // includes p.size(), which keeps the subtraction below from wrapping, and an empty word skips
    // the loop.
    for (std::size_t length = 2; length <= std::min({p.size(), c.size(), maxOverlap}); ++length) {
        if (p.substr(p.size() - length) == c.substr(0, length)) best = SequenceMatch{p.size() - length, 0, length};
    }
    return best;
}
std::optional<SequenceMatch> bruteBounded(const std::string& p, const std::string& c, std::size_t search, std::size_t boundary) {
    std::optional<SequenceMatch> best;
    // Only the last `search` tokens on the left may start a run: 8 tokens with a search of 3 start
    // at 5. A shorter word starts at 0 instead of wrapping below zero.
    const std::size_t firstLeft = p.size() > search ? p.size() - search : 0;
    for (std::size_t left = firstLeft; left < p.size(); ++left) {
        // The boundary limits where a run starts on the right, not where it ends; the length loop
        // lets it run on to the end of c.
        for (std::size_t right = 0; right < std::min(c.size(), boundary); ++right) {
            for (std::size_t length = 2; length <= std::min(search, p.size() - left) && right + length <= c.size(); ++length) {
                if (p.compare(left, length, c, right, length) != 0) continue;
                // Order of preference: the longer run, then the earlier start on the left, then
                // the earlier start on the right.
                const auto better = [&](const SequenceMatch& other) {
                    if (length != other.length) return length > other.length;
                    if (left != other.leftStartIndex) return left < other.leftStartIndex;
                    return right < other.rightStartIndex;
                };
                if (!best || better(*best)) best = SequenceMatch{left, right, length};
            }
        }
    }
    return best;
}
std::size_t bruteCommonSubsequence(const std::string& l, const std::string& r) {
    std::size_t best = 0;
    // Each mask picks a subset of the letters of l, which is then looked up in r in order. The
    // words here have at most 8 letters, so at most 256 masks; the shift needs l to be shorter
    // than the bits of unsigned.
    for (unsigned mask = 0; mask < (1u << l.size()); ++mask) {
        std::size_t j = 0;
        std::size_t taken = 0;
        bool fits = true;
        for (std::size_t i = 0; i < l.size() && fits; ++i) {
            if (!(mask & (1u << i))) continue;
            while (j < r.size() && r[j] != l[i]) ++j;
            // Taking the earliest possible letter of r leaves the most room for the rest, so a
            // subset that fails here cannot be fitted in another way.
            if (j == r.size()) fits = false;
            else {
                ++j;
                ++taken;
            }
        }
        if (fits) best = std::max(best, taken);
    }
    return best;
}

TEST(SequenceMatcherTest, AgreesWithABruteForceSearch) {
    // The fixed seed repeats the same words on every run with the same standard library, so a
    // failing round can be reproduced.
    std::mt19937 random(20261217);
    const auto word = [&](std::size_t maxLength) {
        std::string text(std::uniform_int_distribution<std::size_t>(0, maxLength)(random), 'a');
        // Three letters make repeats and ties frequent, which is where the order of preference
        // matters. Lengths start at 0, so empty words occur too.
        for (auto& c : text) c = char('a' + std::uniform_int_distribution<int>(0, 2)(random));
        return text;
    };
    for (int round = 0; round < 3000; ++round) {
        const std::string p = word(8);
        const std::string c = word(8);
        SCOPED_TRACE(p + " / " + c);
        // The range runs from caps too small for any match to caps longer than both words.
        const std::size_t maxOverlap = std::uniform_int_distribution<std::size_t>(0, 10)(random);
        EXPECT_EQ(suffixPrefix(p, c, maxOverlap), bruteSuffixPrefix(p, c, maxOverlap));
        const std::size_t search = std::uniform_int_distribution<std::size_t>(2, 9)(random);
        const std::size_t boundary = std::uniform_int_distribution<std::size_t>(0, 9)(random);
        EXPECT_EQ(bounded(p, c, search, boundary), bruteBounded(p, c, search, boundary));
        const auto matches = lcs(p, c);
        // Several subsequences can share the greatest length, so the count is compared here and
        // the loop below checks that the pairs form a valid one: equal letters, with positions
        // rising strictly on both sides.
        EXPECT_EQ(matches.size(), p.empty() || c.empty() ? 0 : bruteCommonSubsequence(p, c));
        for (std::size_t k = 0; k < matches.size(); ++k) {
            EXPECT_EQ(matches[k].length, 1u);
            EXPECT_EQ(p[matches[k].leftStartIndex], c[matches[k].rightStartIndex]);
            if (k > 0) {
                EXPECT_GT(matches[k].leftStartIndex, matches[k - 1].leftStartIndex);
                EXPECT_GT(matches[k].rightStartIndex, matches[k - 1].rightStartIndex);
            }
        }
    }
}

TEST(SequenceMatcherTest, ThePredicateSeesTheFirstSequenceFirst) {
    // Frames within a tolerance of 1, and an unknown frame (-1) matching any.
    struct Timed {
        int id;
        int frame;
    };
    const auto near = [](const Timed& a, const Timed& b) {
        return a.id == b.id && (a.frame < 0 || b.frame < 0 || std::abs(a.frame - b.frame) <= 1);
    };
    const std::vector<Timed> previous{{1, 10}, {2, 11}, {3, 12}};
    const std::vector<Timed> current{{2, 12}, {3, -1}, {4, 14}};
    // Ids 2 and 3 line up: frames 11 and 12 differ by 1, and the -1 matches 12. The result starts
    // at 1 on the left and covers two tokens.
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(std::span<const Timed>(previous), std::span<const Timed>(current), 5, near),
              (SequenceMatch{1, 0, 2}));
    // The same ids line up again, but frames 11 and 15 are 4 apart, so the tolerance alone
    // prevents the match.
    const std::vector<Timed> far{{2, 15}, {3, 16}};
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(std::span<const Timed>(previous), std::span<const Timed>(far), 5, near), std::nullopt);
    // An asymmetric predicate: left 'a' matches right 'b' only.
    const auto aThenB = [](char l, char r) { return l == 'a' && r == 'b'; };
    const Tokens left{'a', 'a'};
    const Tokens right{'b', 'b'};
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(std::span<const char>(left), std::span<const char>(right), 2, aThenB),
              (SequenceMatch{0, 0, 2}));
    // With the sequences exchanged the predicate is asked about ('b', 'a') and refuses. A matcher
    // that swapped its arguments would fail one of these two checks.
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(std::span<const char>(right), std::span<const char>(left), 2, aThenB), std::nullopt);
}

}  // namespace
}  // namespace sonavel
