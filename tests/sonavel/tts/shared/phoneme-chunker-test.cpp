/*
 * Tests the splitting of phoneme text into chunks of limited length. Text is first divided into
 * items, either whole characters or single scalars; chunkRanges picks half-open index ranges over
 * them, and chunk returns the matching strings. Tables of worked cases fix where cuts fall and
 * what is trimmed, and a randomised test then checks that nothing but white space is lost,
 * whichever kind of item is counted.
 */
#include "sonavel/tts/shared/phoneme-chunker.hpp"

#include <random>

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

using PhonemeChunker::ChunkRange;

// These are views and not copies, so the text must outlive them.
std::vector<std::string_view> characters(std::string_view text) { return platform::graphemeClusters(text); }

std::vector<std::string> chunked(std::string_view text, std::size_t maxLength, bool scalars = false) {
    return PhonemeChunker::chunk(text, maxLength, PhonemeChunker::defaultBoundaryPunctuation(), scalars);
}

TEST(PhonemeChunker, CutsAfterSpacesAndBoundaryMarks) {
    struct Case {
        std::string text;
        std::size_t maxLength;
        std::vector<std::string> chunks;
    };
    // For "hello world again" the first ten characters are "hello worl", so the cut falls at the
    // space and the next chunk starts at "world". Without a space or mark the cut falls at the
    // limit, as in "abcde". In "x/yz/w" the first three are "x/y", and the cut goes after the
    // slash.
    const Case cases[] = {
        {"", 5, {}},
        {"     ", 3, {}},
        {"   ", 5, {}},
        {"  həloʊ \n", 20, {"həloʊ"}},
        {"hello world again", 10, {"hello", "world", "again"}},
        {"abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
        {"a,b,c,d,e,f", 8, {"a,b,c,d,", "e,f"}},
        // A mark at the chunk's start is never a cut, so no chunk comes out empty.
        {",,,,,,", 3, {",,,", ",,,"}},
        {"ab… cd—ef", 4, {"ab…", "cd—", "ef"}},
        {"x/yz/w", 3, {"x/", "yz/", "w"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(chunked(c.text, c.maxLength), c.chunks);
    }
    // Items 5 and 11 are the spaces at the cuts and belong to no range.
    EXPECT_EQ(PhonemeChunker::chunkRanges(characters("hello world again"), 10, PhonemeChunker::defaultBoundaryPunctuation()),
              (std::vector<ChunkRange>{{0, 5}, {6, 11}, {12, 17}}));
    EXPECT_THROW(chunked("abc", 0), std::invalid_argument);
}

TEST(PhonemeChunker, CountsScalarsWhenAsked) {
    // "é" written as e and a combining accent is one character of two scalars.
    const std::string text = "e\u0301e\u0301e\u0301";
    // Three characters fit the limit of 3, but six scalars do not. The cut after the third scalar
    // parts an accent from its letter, so the second chunk starts with the accent.
    EXPECT_EQ(chunked(text, 3, false), (std::vector<std::string>{text}));
    EXPECT_EQ(chunked(text, 3, true), (std::vector<std::string>{"e\u0301e", "\u0301e\u0301"}));
}

TEST(PhonemeChunker, CuttingAndTrimmingJudgeWhiteSpaceApart) {
    // A space carrying a combining mark counts as a space when cutting (its first scalar) but is
    // kept when trimming (not every scalar is white space).
    const std::string markedSpace = " \u0301";
    const auto chunks = chunked("abc" + markedSpace + "defg", 5);
    // The first five items are a, b, c, the marked space and d. The cut goes after the marked
    // space, and trimming then leaves it at the end of the chunk.
    EXPECT_EQ(chunks, (std::vector<std::string>{"abc" + markedSpace, "defg"}));
    // Three items fit within 5, so no cut is made and only trimming could remove the marked space.
    EXPECT_EQ(chunked(markedSpace + "ab", 5), (std::vector<std::string>{markedSpace + "ab"}));
}

// Accepts an item that either rule counts as white space: all its scalars are white, as in
// trimming, or its first one is, as in cutting. Items must not be empty, since the first scalar is
// read.
bool isWhiteItem(std::string_view item) {
    const auto scalars = platform::toScalars(item);
    bool all = true;
    for (char32_t scalar : scalars) all = all && platform::isWhitespaceOrNewline(scalar);
    return all || platform::isWhiteSpace(scalars.front());
}

// The stricter rule, used for the ends of chunks: a space with a combining mark does not count,
// because trimming keeps it.
bool isOnlyWhiteSpace(std::string_view item) {
    for (char32_t scalar : platform::toScalars(item)) {
        if (!platform::isWhitespaceOrNewline(scalar)) return false;
    }
    return true;
}

TEST(PhonemeChunker, ChunksGiveBackTheInputLessTheWhiteSpaceAtTheCuts) {
    // The space is listed three times so that it is drawn more often. Several entries hold more
    // than one scalar, which makes the two ways of counting differ.
    const std::vector<std::string> pool = {
        "a", "b", "ə", "ˈ", "ʃ", "t", "e\u0301", "ɑ̃", " ", " ", " ", "\u00A0", "\t", "\n", "\r\n", " \u0301",
        ",", ".", "…", "—", "/", "?", "😀", "👨\u200D👩",
    };
    // The fixed seed makes a failing round repeatable, and the trace below prints its text and
    // limit.
    std::mt19937 random(20240517);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const int length = std::uniform_int_distribution<int>(0, 60)(random);
        for (int i = 0; i < length; ++i) text += pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
        const std::size_t maxLength = std::uniform_int_distribution<std::size_t>(1, 12)(random);
        for (bool scalars : {false, true}) {
            SCOPED_TRACE(testing::Message() << "text '" << text << "' max " << maxLength << " scalars " << scalars);
            const auto items = scalars ? platform::scalarSlices(text) : platform::graphemeClusters(text);
            const auto ranges = PhonemeChunker::chunkRanges(items, maxLength, PhonemeChunker::defaultBoundaryPunctuation());
            // Marks the first item not yet accounted for. Each range must start at or after it, so
            // ranges that overlap or run backwards are caught.
            std::size_t position = 0;
            for (const auto& range : ranges) {
                ASSERT_GT(range.size(), 0u);
                ASSERT_LE(range.size(), maxLength);
                ASSERT_LE(position, range.lowerBound);
                EXPECT_FALSE(isOnlyWhiteSpace(items[range.lowerBound]));
                EXPECT_FALSE(isOnlyWhiteSpace(items[range.upperBound - 1]));
                // Only white space is dropped between chunks and at the ends.
                for (; position < range.lowerBound; ++position) EXPECT_TRUE(isWhiteItem(items[position]));
                position = range.upperBound;
            }
            // Covers the tail after the last range. If there are no ranges, it checks the whole
            // text, which must then be white space throughout.
            for (; position < items.size(); ++position) EXPECT_TRUE(isWhiteItem(items[position]));

            // The strings are the ranges' items, in order.
            const auto pieces = PhonemeChunker::chunk(text, maxLength, PhonemeChunker::defaultBoundaryPunctuation(), scalars);
            // Equal counts are required before the loop below indexes pieces by range number.
            ASSERT_EQ(pieces.size(), ranges.size());
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                std::string expected;
                for (auto i = ranges[k].lowerBound; i < ranges[k].upperBound; ++i) expected += items[i];
                EXPECT_EQ(pieces[k], expected);
            }
        }
    }
}

}  // namespace
}  // namespace sonavel
