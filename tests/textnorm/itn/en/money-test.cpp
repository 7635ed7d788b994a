/*
 * Checks how spoken amounts of money are written, from bare cents to millions with a scale word.
 * Whole phrases go through parse by way of expectWritten, and the two number readers are also
 * called directly, because they take shorthand that ordinary number reading would not, such as
 * "five fifty" for 550. A last table covers amounts too large for the integer type.
 */
#include "textnorm/itn/en/money.hpp"

#include "reader-cases.hpp"

namespace textnorm::itn::en::money {
namespace {

using textnorm::testing::expectWritten;

// Won, yen and yuan are taken only with a scale word, so "five won" is refused. Cents after
// dollars are padded to two places: "five dollars five" is $5.05 and "five dollars fifty" is
// $5.50. The singular is strict in one direction for dollars, where "one dollars" is refused but
// "two dollar" is accepted.
TEST(SpokenMoney, EveryForm) {
    expectWritten(parse, {
        // large amounts in won, yen and yuan
        {"five million won", "₩5 million"},
        {"three billion yen", "¥3 billion"},
        {"one point five million yuan", "1.5 million yuan"},
        {"two trillion yuan", "2 trillion yuan"},
        {"five million yen", "¥5 million"},
        {"five won", std::nullopt},
        {"five million yen yen", std::nullopt},
        // large dollar amounts, the scale as written
        {"five million dollars", "$5 million"},
        {"Five Million Dollars", "$5 Million"},
        {"one point five million dollars", "$1.5 million"},
        {"one point two five billion dollars", "$1.25 billion"},
        // point amounts
        {"three point five dollars", "$3.5"},
        {"two point oh five dollars", "$2.05"},
        {"three point fifty dollars", std::nullopt},
        {"point five dollars", "$.5"},
        // dollars and cents
        {"five dollars and fifty cents", "$5.50"},
        {"one dollar and five cents", "$1.05"},
        {"ten united states dollars and one cent", "$10.01"},
        {"five dollars fifty", "$5.50"},
        {"five dollars five", "$5.05"},
        {"five dollars twenty cents", "$5.20"},
        {"five dollars and fifty", "$5.50"},
        {"five dollars and five", "$5.05"},
        {"five dollars one hundred", std::nullopt},
        // whole dollars
        {"one dollar", "$1"},
        {"one dollars", std::nullopt},
        {"two dollars", "$2"},
        {"two dollar", "$2"},
        {"twenty dollars", "$20"},
        {"five fifty dollars", "$550"},
        {"nine ninety nine dollars", "$999"},
        {"twenty five hundred dollars", "$2500"},
        {"fifteen hundred dollars", "$1500"},
        {"  Twenty Dollars ", "$20"},
        // cents only
        {"one cent", "$0.01"},
        {"two cent", std::nullopt},
        {"cents", std::nullopt},
        {"five cents", "$0.05"},
        {"fifty cents", "$0.50"},
        {"ninety nine cents", "$0.99"},
        {"twenty five cents", "$0.25"},
        {"one hundred cents", "$0.100"},
        {"five apples", std::nullopt},
    });
}

TEST(SpokenMoney, AmountReaders) {
    // A number before "hundred" is multiplied: 25 * 100 = 2500. Without it, the first number is
    // shifted to make room for the second: 5 * 100 + 50 = 550, but 5 * 10 + 5 = 55.
    EXPECT_EQ(parse_money_number("twenty five hundred"), 2500);
    EXPECT_EQ(parse_money_number("five fifty"), 550);
    EXPECT_EQ(parse_money_number("two twenty"), 220);
    EXPECT_EQ(parse_money_number("five five"), 55);
    EXPECT_EQ(parse_money_number("fifty"), 50);
    EXPECT_EQ(parse_money_number("apples"), std::nullopt);
    // The result is text, because as a number "05" would lose the zero that makes "two point oh
    // five" $2.05.
    EXPECT_EQ(parse_decimal_digits("oh five"), "05");
    EXPECT_EQ(parse_decimal_digits(""), "");
    // Only single digits are read here, which agrees with parse refusing "three point fifty
    // dollars".
    EXPECT_EQ(parse_decimal_digits("fifty"), std::nullopt);
}

// Dollars and cents are each held to the signed 64-bit range, and one part out of range refuses
// the whole phrase. The last row shows that a value just inside the range is still written in
// full.
TEST(SpokenMoney, AmountsPastTheSignedRangeAreRefused) {
    expectWritten(parse, {
        {"ten quintillion dollars", std::nullopt},
        {"ten quintillion million dollars", std::nullopt},
        {"ten quintillion million yen", std::nullopt},
        {"ten quintillion dollars and five cents", std::nullopt},
        {"five dollars and ten quintillion cents", std::nullopt},
        {"ten quintillion cents", std::nullopt},
        {"ninety quintillion hundred dollars", std::nullopt},
        {"nine quintillion dollars", "$9000000000000000000"},
    });
}

}  // namespace
}  // namespace textnorm::itn::en::money
