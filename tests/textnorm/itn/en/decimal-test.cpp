/*
 * Checks which spoken decimals and scaled numbers are written in digits and which are refused.
 * Both tests hand tables to expectWritten, the first for the forms of speech and the second for
 * the limits of the integer type.
 */
#include "textnorm/itn/en/decimal.hpp"

#include "reader-cases.hpp"

namespace textnorm::itn::en::decimal {
namespace {

using textnorm::testing::expectWritten;

// The scale word stays a word with its own capitals, and only the number in front becomes digits:
// "one thousand two hundred million" is 1200 and "million". A missing whole part stays missing, so
// "point five" is ".5".
TEST(SpokenDecimal, PointFormsAndScales) {
    expectWritten(parse, {
        {"three point one four", "3.14"},
        {"zero point five", "0.5"},
        {"point five", ".5"},
        {"point oh five", ".05"},
        {"oh point five", std::nullopt},
        {"minus two point five", "-2.5"},
        {"negative one point five", "-1.5"},
        {"minus point five", "-.5"},
        {"minus point two five", "-.25"},
        {"three point twenty five", "3.205"},
        {"one point five zero", "1.50"},
        {"one point", std::nullopt},
        {"one point and", std::nullopt},
        {"one point two point three", std::nullopt},
        {"five", std::nullopt},
        {"five thousand", "5 thousand"},
        {"five million", "5 million"},
        {"two hundred thousand", "200 thousand"},
        // A larger scale before the suffix: a whole number, not a scale form.
        {"four million eight hundred fifty thousand", std::nullopt},
        {"one thousand two hundred million", "1200 million"},
        {"twenty trillion", "20 trillion"},
        {"one point five billion", "1.5 billion"},
        {"one point five million", "1.5 million"},
        {"One Point Five Billion", "1.5 Billion"},
        {"Five Million", "5 Million"},
        {"five THOUSAND", "5 THOUSAND"},
        {"a million", std::nullopt},
        {"million", std::nullopt},
        {"fivemillion", "5 million"},
        {"  two point five  ", "2.5"},
    });
}

// The whole part must fit a signed 64-bit integer: nine quintillion does, ten quintillion does
// not. Fraction words are joined as text instead, so "ten quintillion" after the point gives "10"
// followed by "1000000000000000000".
TEST(SpokenDecimal, ValuesPastTheSignedRangeAreRefused) {
    expectWritten(parse, {
        {"ten quintillion point five", std::nullopt},
        {"one point sextillion", std::nullopt},
        {"one point ten quintillion", "1.101000000000000000000"},
        {"ten quintillion million", std::nullopt},
        {"nine quintillion point five", "9000000000000000000.5"},
    });
}

}  // namespace
}  // namespace textnorm::itn::en::decimal
