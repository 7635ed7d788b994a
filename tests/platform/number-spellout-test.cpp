/*
 * Checks English number words for cardinals and ordinals, with most cases placed where words give
 * way to grouped digits or where a 64-bit type ends.
 */
#include "platform/unicode/number-spellout.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(NumberSpellOut, WritesCldrEnglishWords) {
    struct Case {
        std::int64_t value;
        const char* words;
    };
    // Words stop at 10^18 - 1; from 10^18 on the digits are grouped by commas. The smallest value
    // matters because its magnitude, 2^63, has no positive int64 counterpart.
    const Case cases[] = {
        {0, "zero"},
        {42, "forty-two"},
        {-7, "minus seven"},
        {101, "one hundred one"},
        {1234, "one thousand two hundred thirty-four"},
        {1000000, "one million"},
        {999999999999999999, "nine hundred ninety-nine quadrillion nine hundred ninety-nine trillion nine hundred "
                             "ninety-nine billion nine hundred ninety-nine million nine hundred ninety-nine thousand "
                             "nine hundred ninety-nine"},
        {1000000000000000000, "1,000,000,000,000,000,000"},
        {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
        {std::numeric_limits<std::int64_t>::min(), "minus 9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(spelledOutCardinal(c.value), c.words);
    }
    // This overload takes the sign apart from an unsigned magnitude, so it reaches 2^64 - 1. A
    // negative zero loses its sign.
    EXPECT_EQ(spelledOutCardinal(false, std::numeric_limits<std::uint64_t>::max()), "18,446,744,073,709,551,615");
    EXPECT_EQ(spelledOutCardinal(true, 0), "zero");
}

TEST(NumberSpellOut, WritesOrdinals) {
    EXPECT_EQ(spelledOutOrdinal(0), "zeroth");
    EXPECT_EQ(spelledOutOrdinal(22), "twenty-second");
    EXPECT_EQ(spelledOutOrdinal(100), "one hundredth");
    // Ordinals too large for words end in a period. The second value is one past the signed
    // maximum and must not turn negative.
    EXPECT_EQ(spelledOutOrdinal(9223372036854775807u), "9,223,372,036,854,775,807.");
    EXPECT_EQ(spelledOutOrdinal(9223372036854775808u), "9,223,372,036,854,775,808.");
}

}  // namespace
}  // namespace platform
