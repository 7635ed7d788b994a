/*
 * Tests the opposite direction, in which written forms such as amounts, times and addresses become
 * spoken words. The expression function takes the whole text as one item, the span function also
 * reports a score for its reading, and the sentence function tries spans of tokens up to a given
 * limit. The same text can therefore be read differently by each, and the tables fix those
 * differences.
 */
#include "textnorm/lib/written-to-spoken.hpp"

#include <gtest/gtest.h>

namespace textnorm {
namespace {

TEST(WrittenToSpoken, ExpressionMode) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Spaces around the text are dropped before reading, and text that no tagger accepts comes
    // back as it was.
    const Case cases[] = {
        {"  $5  ", "five dollars"},
        {"Chapter IV", "Chapter four"},
        {"2+2=4", "two plus two equals four"},
        {"hello world", "hello world"},
        {" \t\n", ""},
        {"Dr.", "doctor"},
        {"3/4", "three quarters"},
        {"10:30", "ten thirty"},
        {"1,234", "one thousand two hundred and thirty four"},
        // Address, serial and word taggers are sentence mode's only.
        {"123 Main St", "123 Main St"},
        {"X787", "X787"},
        {"abc123", "abc123"},
        {"``quoted''", "``quoted''"},
    };
    for (const Case& c : cases) EXPECT_EQ(tn_normalize(c.text), c.expected) << c.text;
}

// The score shows which kind of reading won, not only its words: "1984" scores 88 as a year, while
// the plain number "42" scores 70. A change to a score or to the order of the taggers shows up
// here even when the spoken text stays the same.
TEST(WrittenToSpoken, SpanCascadeScores) {
    struct Case {
        const char* span;
        const char* spoken;
        int score;
    };
    const Case cases[] = {
        {"Dr.", "doctor", 100},   {"2+2=4", "two plus two equals four", 96}, {"Chapter IV", "Chapter four", 94},
        {"$5", "five dollars", 95}, {"5 kg", "five kilograms", 90},          {"123 Main St", "one twenty three Main Street", 89},
        {"1984", "nineteen eighty four", 88}, {"10:30", "ten thirty", 85},  {"3/4", "three quarters", 81},
        {"192.168.1.1", "one nine two dot one six eight dot one dot one", 82}, {"5-7", "five - seven", 79},
        {"(555) 123-4567", "five five five, one two three, four five six seven", 78}, {"21st", "twenty first", 75},
        {"3.14", "three point one four", 73}, {"42", "forty two", 70}, {"X787", "X seven eight seven", 65},
        {"C#", "C hash", 60},
    };
    for (const Case& c : cases) {
        auto result = tn_parse_span(c.span);
        // The result is read on the next lines, so an empty one must stop the test. Rows after it
        // are then not checked.
        ASSERT_TRUE(result) << c.span;
        EXPECT_EQ(result->first, c.spoken) << c.span;
        EXPECT_EQ(static_cast<int>(result->second), c.score) << c.span;
    }
    // Empty text and ordinary words give no result at all, rather than a result with a low score.
    EXPECT_FALSE(tn_parse_span(""));
    EXPECT_FALSE(tn_parse_span("hello"));
}

TEST(WrittenToSpoken, SentenceMode) {
    struct Case {
        const char* text;
        std::uint32_t limit;
        const char* expected;
    };
    // Sixteen words come before "$5", so it is found only if the search moves on past the first
    // sixteen tokens. The string must outlive the table, which keeps just a pointer to its
    // characters. The newline, tab and repeated spaces should each shrink to one space.
    const std::string longText =
        "The quick brown fox, as everyone\n knows,   jumps over\tthe lazy dog (and cat) and pays $5 for it, too.";
    // The limit is the longest span, in tokens, that is offered to the taggers. Zero gives the
    // same result as one.
    const Case cases[] = {
        {"It costs  $5 \t today.", 16, "It costs five dollars today."},
        {longText.c_str(), 16,
         "The quick brown fox, as everyone knows, jumps over the lazy dog (and cat) and pays five dollars for it, too."},
        // Only a span limit above 1 lets the math tagger see the whole equation; token by
        // token "/" is the word tagger's "slash".
        {"a / b = c", 16, "a divided by b equals c"},
        {"a / b = c", 1, "a slash b equals c"},
        {"a / b = c", 0, "a slash b equals c"},
        {"He said ``hi'' loudly", 16, "He said \"hi'' loudly"},
        {"", 16, ""},
        {"  \n ", 16, ""},
        // The range tagger comes before the telephone tagger.
        {"Call 555-1234 now!", 16, "Call five hundred and fifty five - one thousand two hundred and thirty four now!"},
        {"Call (555) 123-4567 now!", 16, "Call five five five, one two three, four five six seven now!"},
        // "5." is an amount of money too, and the full stop goes with it.
        {"It costs $5.", 16, "It costs five dollars"},
        {"Meet Dr. Smith at 10:30.", 16, "Meet doctor Smith at ten thirty."},
        {"Visit 123 Main St today", 16, "Visit one twenty three Main Street today"},
    };
    for (const Case& c : cases) EXPECT_EQ(tn_normalize_sentence_with_max_span(c.text, c.limit), c.expected) << c.text;
}

}  // namespace
}  // namespace textnorm
