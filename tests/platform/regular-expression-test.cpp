/*
 * Patterns are compiled once and run over UTF-8 text, and the matches come back as byte ranges and
 * text slices. The tests cover groups, Unicode rules, the two options, empty matches, replacement
 * through a callback, patterns that fail to compile, and one compiled object shared by threads.
 */
#include "platform/unicode/regular-expression.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(RegularExpression, FindsMatchesWithGroupsAsByteRanges) {
    // "é" and "€" are several bytes each: the ranges slice the UTF-8 text, not UTF-16.
    const std::string text = "é12 € 345x";
    RegularExpression digits("(\\d)(\\d+)?");
    const auto matches = digits.allMatches(text);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].text(), "12");
    // "é" fills bytes 0 and 1, so "12" is the half-open range from 2 to 4.
    EXPECT_EQ(matches[0].range(), (TextRange{2, 4}));
    EXPECT_EQ(matches[0].text(1), "1");
    EXPECT_EQ(matches[0].text(2), "2");
    EXPECT_EQ(matches[1].text(), "345");
    // "345" begins at byte 9; counted in UTF-16 units it would be 6, and the slice would be wrong.
    EXPECT_EQ(text.substr(matches[1].range().begin, 3), "345");
    EXPECT_EQ(matches[1].groupCount(), 2u);
    // Group 0 is the whole match and groupCount() leaves it out, so 2 is the last valid number. A
    // number beyond it gives none and does not throw.
    EXPECT_FALSE(matches[1].text(3).has_value());

    // A group that takes no part is none, not empty.
    const auto single = digits.firstMatch("a7b");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->text(1), "7");
    // The first group takes the only digit, which leaves nothing for the optional second one.
    EXPECT_FALSE(single->range(2).has_value());
    EXPECT_FALSE(digits.firstMatch("none here").has_value());
}

TEST(RegularExpression, FollowsIcuSemantics) {
    // \d is any Unicode decimal digit, \b a Unicode word boundary.
    EXPECT_EQ(RegularExpression("\\d+").allMatches("٣٤ and ４").size(), 2u);
    // The "cat" inside "concat" has a letter before it and so no boundary; the full stop does end
    // the last one.
    EXPECT_EQ(RegularExpression("\\bcat\\b").allMatches("cat concat cat.").size(), 2u);
    // Case-insensitive matching folds case in both directions and beyond ASCII.
    RegularExpression tag("<phoneme\\s+([^>]+)>", {.caseInsensitive = true});
    EXPECT_TRUE(tag.firstMatch("<PHONEME ph='x'>").has_value());
    EXPECT_TRUE(RegularExpression("straße", {.caseInsensitive = true}).firstMatch("STRAẞE").has_value());
    EXPECT_FALSE(RegularExpression("<phoneme\\s").firstMatch("<PHONEME ").has_value());
    EXPECT_TRUE(RegularExpression("\\d{2}").matchesEntirely("42"));
    // The first two digits would match, but the leftover "3" means the pattern does not cover the
    // whole text.
    EXPECT_FALSE(RegularExpression("\\d{2}").matchesEntirely("423"));
}

TEST(RegularExpression, AnchorsMatchLinesOnlyWhenAsked) {
    const std::string text = "a) one\nb) two";
    // By default ^ holds only at the start of the text, so "b)" after the newline is not found.
    EXPECT_EQ(RegularExpression("^[a-z]\\)").allMatches(text).size(), 1u);
    const auto lines = RegularExpression("^[a-z]\\)", {.anchorsMatchLines = true}).allMatches(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text(), "b)");
}

TEST(RegularExpression, EmptyMatchesAdvanceByOneScalar) {
    const auto matches = RegularExpression("x*").allMatches("aé");
    ASSERT_EQ(matches.size(), 3u);  // before a, before é, at the end
    // The three matches lie at bytes 0, 1 and 3. Byte 2 is inside "é", and a match there would cut
    // the character in two.
    EXPECT_EQ(matches[1].range(), (TextRange{1, 1}));
    EXPECT_EQ(matches[2].range(), (TextRange{3, 3}));
}

TEST(RegularExpression, ReplacesEveryMatchInOrder) {
    RegularExpression number("(\\d+)");
    int calls = 0;
    // The callback's result replaces the match, and the text between matches is kept. Group 1
    // takes part in every match of this pattern, so its optional can be dereferenced.
    const auto result = number.replacingMatches("a1b22c333", [&](const RegexMatch& match) {
        ++calls;
        return "<" + std::string(*match.text(1)) + ">";
    });
    EXPECT_EQ(result, "a<1>b<22>c<333>");
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(number.replacingMatches("none", [](const RegexMatch&) { return std::string("!"); }), "none");
}

TEST(RegularExpression, RefusesPatternsThatDoNotCompile) {
    try {
        RegularExpression broken("(unclosed");
        FAIL() << "compiled";
    } catch (const RegularExpressionError& error) {
        EXPECT_NE(std::string(error.what()).find("(unclosed"), std::string::npos);
    }
}

TEST(RegularExpression, OneCompiledPatternServesSeveralThreads) {
    // All four threads use this one const object without a lock, so a search must not keep its
    // state where another can disturb it. Each thread writes only its own count.
    const RegularExpression words("\\w+");
    std::vector<std::thread> threads;
    std::vector<std::size_t> counts(4);
    for (std::size_t t = 0; t < counts.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) counts[t] = words.allMatches("one two three four five").size();
        });
    }
    for (auto& thread : threads) thread.join();
    for (auto count : counts) EXPECT_EQ(count, 5u);
}

}  // namespace
}  // namespace platform
