/*
 * Runs tables of content, key, optional format and expected speech through interpret, one row at a
 * time. Many groups include input that does not fit its key, and there the usual answer is the
 * content exactly as it came in, spaces included. Ordinals are also compared with ICU over long
 * ranges, and the smallest cardinal is derived from the largest, as a table would not serve for
 * either.
 */
#include "sonavel/tts/ssml/say-as-interpreter.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "platform/unicode/number-spellout.hpp"

namespace sonavel {
namespace {

using SayAsInterpreter::interpret;

// An empty format means that none was given, which for dates selects the default order.
struct Case {
    const char* content;
    const char* interpretAs;
    std::optional<const char*> format;
    const char* spoken;
};

void expectAll(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // Names the row in a failure message, since all rows share the one check below.
        SCOPED_TRACE(testing::Message() << "'" << c.content << "' as '" << c.interpretAs << "'");
        const auto format = c.format ? std::optional<std::string_view>(*c.format) : std::nullopt;
        EXPECT_EQ(interpret(c.content, c.interpretAs, format), c.spoken);
    }
}

TEST(SayAsInterpreter, DispatchesOnTheTrimmedLowerCasedKey) {
    // Characters are joined by single spaces, and a space in the content counts as a character, so
    // "A B" comes out with three spaces in the middle.
    expectAll({
        {"42", " Cardinal ", {}, "forty-two"},
        {"42", "NUMBER", {}, "forty-two"},
        {"42", "\tordinal", {}, "forty-second"},
        {" 42 ", "currency", {}, " 42 "},  // unknown keys give the content untouched
        {"ABC", "characters", {}, "A B C"},
        {"AB", "Spell-Out", {}, "A B"},
        {"A B", "characters", {}, "A   B"},
        {" ok ", "characters", {}, "o k"},  // trimmed first
    });
}

TEST(SayAsInterpreter, ReadsCardinals) {
    // Characters other than ASCII digits and signs are dropped before parsing, so "3.5" becomes 35
    // and "12abc" becomes 12. What then fails to parse, such as "1--2" or a value outside the
    // signed 64-bit range, returns the content. Values from 10^18 up come out as grouped digits,
    // not words.
    expectAll({
        {"-7", "cardinal", {}, "minus seven"},
        {"12abc", "cardinal", {}, "twelve"},
        {"½", "cardinal", {}, "½"},
        {"abc", "cardinal", {}, "abc"},
        {"1--2", "cardinal", {}, "1--2"},
        {"1,234", "cardinal", {}, "one thousand two hundred thirty-four"},
        {"3.5", "cardinal", {}, "thirty-five"},
        {"+5", "cardinal", {}, "five"},
        {"٣", "cardinal", {}, "٣"},  // other-script digits are no number
        {" 0 ", "cardinal", {}, "zero"},
        {"99999999999999999999", "cardinal", {}, "99999999999999999999"},
        {"9223372036854775807", "cardinal", {}, "9,223,372,036,854,775,807"},
        {"-9223372036854775808", "cardinal", {}, "minus 9,223,372,036,854,775,808"},
        {"-9223372036854775809", "cardinal", {}, "-9223372036854775809"},
    });
}

TEST(SayAsInterpreter, ReadsOrdinals) {
    // 111, 112 and 113 guard the exception to the last-digit rule: they end in "eleventh",
    // "twelfth" and "thirteenth", not in "first", "second" and "third".
    expectAll({
        {"1", "ordinal", {}, "first"},
        {"22", "ordinal", {}, "twenty-second"},
        {"101", "ordinal", {}, "one hundred first"},
        {"111", "ordinal", {}, "one hundred eleventh"},
        {"112", "ordinal", {}, "one hundred twelfth"},
        {"113", "ordinal", {}, "one hundred thirteenth"},
        {"100", "ordinal", {}, "one hundredth"},
        {"0", "ordinal", {}, "zeroth"},
        {"21st", "ordinal", {}, "twenty-first"},
        {"-3", "ordinal", {}, "third"},  // only number characters are kept
        {"x", "ordinal", {}, "x"},
        // From 10^18 up the words are digits, and the rule appends "th".
        {"9223372036854775801", "ordinal", {}, "9,223,372,036,854,775,801th"},
    });
}

TEST(SayAsInterpreter, OrdinalRuleAgreesWithIcusOrdinalSpellOut) {
    // ICU's own ordinal rule set is an independent oracle of the suffix rules.
    for (std::uint64_t n = 0; n <= 10000; ++n) {
        // ASSERT stops at the first mismatch, which keeps one broken rule from printing thousands
        // of failures.
        ASSERT_EQ(interpret(std::to_string(n), "ordinal"), platform::spelledOutOrdinal(n)) << n;
    }
    // The largest magnitudes still spelled out in words.
    for (std::uint64_t n = 999999999999999900u; n <= 999999999999999999u; ++n) {
        // These hundred numbers run through every ending from 00 to 99 once, with all the higher
        // groups filled.
        ASSERT_EQ(interpret(std::to_string(n), "ordinal"), platform::spelledOutOrdinal(n)) << n;
    }
    // Large numbers with empty groups in the middle, ending in 11, 12, 13 and zeros.
    for (std::uint64_t n : {100000000000000011u, 512000000000000012u, 12000000000000013u, 90000000000000000u}) {
        ASSERT_EQ(interpret(std::to_string(n), "ordinal"), platform::spelledOutOrdinal(n)) << n;
    }
}

// The magnitude of the minimum does not fit in a signed 64-bit integer, so plain negation would
// overflow. The expected text is therefore made from the maximum, whose last digit is one lower.
TEST(SayAsInterpreter, TheCardinalOfTheMinimumIsMinusAndTheMaximumPlusOne) {
    auto maximum = interpret(std::to_string(std::numeric_limits<std::int64_t>::max()), "cardinal");
    // Changing the last character only makes sense while the maximum is given in digits; were it
    // spelled in words, the test would stop here.
    ASSERT_EQ(maximum.back(), '7');
    maximum.back() = '8';
    EXPECT_EQ(interpret(std::to_string(std::numeric_limits<std::int64_t>::min()), "cardinal"), "minus " + maximum);
}

TEST(SayAsInterpreter, ReadsYears) {
    // Four-digit years are read as two pairs: 2024 is 20 and 24, 1905 gets an "oh" and 1900 ends
    // in "hundred". 2000 and 2007 are read as plain numbers instead, but 2010 is split again.
    // Years with three or five digits are plain numbers too.
    expectAll({
        {"2000", "year", {}, "two thousand"},
        {"2007", "year", {}, "two thousand seven"},
        {"2024", "year", {}, "twenty twenty-four"},
        {"1900", "year", {}, "nineteen hundred"},
        {"1000", "year", {}, "ten hundred"},
        {"3000", "year", {}, "thirty hundred"},
        {"2010", "year", {}, "twenty ten"},
        {"1066", "year", {}, "ten sixty-six"},
        {"999", "year", {}, "nine hundred ninety-nine"},
        {"10000", "year", {}, "ten thousand"},
        {"in 1905", "year", {}, "nineteen oh five"},
        {" abc ", "year", {}, " abc "},
    });
}

TEST(SayAsInterpreter, ReadsDigitsAndTelephoneNumbers) {
    // Unlike the other keys, digits does not fall back to the content: without a digit the result
    // is empty.
    expectAll({
        {"12-34", "digits", {}, "one two three four"},
        {"abc", "digits", {}, ""},
        {"0 9", "digits", {}, "zero nine"},
        {"555-0199", "telephone", {}, "five five five zero one nine nine"},
        {"+1 (555) 01", "telephone", {}, "one five five five zero one"},
    });
}

TEST(SayAsInterpreter, ReadsDates) {
    // Without a format, or with an unknown one, the order is month, day, year, and components
    // beyond the third are ignored. A month of 13 makes the whole date unreadable, so the content
    // comes back.
    expectAll({
        {"12/25/2023", "date", {}, "December twenty-fifth twenty twenty-three"},
        {"2023-12-25", "date", "ymd", "twenty twenty-three December twenty-fifth"},
        {"25.12.2023", "date", "DMY", "twenty-fifth December twenty twenty-three"},
        {"13/25/2023", "date", "mdy", "13/25/2023"},
        {"3/4", "date", "md", "March fourth"},
        {"4/3", "date", "dm", "fourth March"},
        {"1999", "date", "y", "nineteen ninety-nine"},
        {"7", "date", "m", "July"},
        {"31", "date", "d", "thirty-first"},
        {"3/4", "date", {}, "3/4"},                  // mdy needs three components
        {"1/2/2003/9", "date", "other", "January second two thousand three"},
        {"no date", "date", {}, "no date"},
    });
}

TEST(SayAsInterpreter, ReadsTimesAndDurations) {
    // Clock times drop the seconds and put "oh" before a minute below ten, while zero minutes give
    // "o'clock". The quote forms are durations, with singular and plural chosen for each part; a
    // duration of zero leaves nothing to say and returns the content.
    expectAll({
        {"12:00", "time", {}, "twelve o'clock"},
        {"9:5", "time", {}, "nine oh five"},
        {"14:30", "time", {}, "fourteen thirty"},
        {"7:05:59", "time", {}, "seven oh five"},
        {"noon", "time", {}, "noon"},
        {"10:30 am", "time", {}, "10:30 am"},
        {"1'1\"", "time", {}, "one minute one second"},
        {"2'30\"", "time", {}, "two minutes thirty seconds"},
        {"45\"", "time", {}, "forty-five seconds"},
        {"0'0\"", "time", {}, "0'0\""},
    });
}

TEST(SayAsInterpreter, ReadsFractions) {
    // Halves and quarters have their own words, and other denominators use the ordinal, with an
    // "s" unless the numerator is 1. A whole part may be joined by a space or a plus. If any part
    // is unreadable, the entire content comes back, so "2 x/2" does not turn into "two".
    expectAll({
        {"1/2", "fraction", {}, "one half"},
        {"3/2", "fraction", {}, "three halves"},
        {"1/4", "fraction", {}, "one quarter"},
        {"3/4", "fraction", {}, "three quarters"},
        {"2/3", "fraction", {}, "two thirds"},
        {"1/3", "fraction", {}, "one third"},
        {"3/8", "fraction", {}, "three eighths"},
        {"5/100", "fraction", {}, "five one hundredths"},  // the ordinal of 100 is "one hundredth"
        {"1 1/2", "fraction", {}, "one and one half"},
        {"1+1/2", "fraction", {}, "one and one half"},
        {"1/0", "fraction", {}, "1/0"},
        {"x/2", "fraction", {}, "x/2"},
        {"2 x/2", "fraction", {}, "2 x/2"},
        {"1/2/3", "fraction", {}, "1/2/3"},
    });
}

}  // namespace
}  // namespace sonavel
