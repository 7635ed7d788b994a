/*
 * Runs parseDecimalInteger over a table of texts and the value each must give: an optional sign
 * and ASCII digits, leading zeros allowed, up to both ends of the 64-bit range; blanks, lone signs
 * and non-ASCII digits give nullopt.
 */
#include "platform/text/decimal-integer.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DecimalInteger, SignAndAsciiDigitsWithin64Bits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const Case cases[] = {
        {"7", 7}, {"007", 7}, {"+3", 3}, {"-12", -12}, {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"1.0", std::nullopt}, {"0x1", std::nullopt}, {"\u0661", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseDecimalInteger(c.text), c.value);
    }
}

}  // namespace
}  // namespace platform
