#include "textnorm/itn/en/ordinal.hpp"

#include "platform/unicode/number-spellout.hpp"
#include "reader-cases.hpp"

#include <algorithm>
#include <random>

namespace textnorm::itn::en::ordinal {
namespace {

using textnorm::testing::expectWritten;

TEST(SpokenOrdinal, WritesDigitsWithTheirSuffix) {
    expectWritten(parse, {
        {"first", "1st"},
        {"third", "3rd"},
        {"eleventh", "11th"},
        {"hundredth", "100th"},
        {"zeroth", "0th"},
        {"second", "2nd"},
        {"Second", "2nd"},
        {"twenty second", "22nd"},
        {"twenty first", "21st"},
        {"one hundred first", "101st"},
        {"one hundred and first", "101st"},
        {"one hundred twentieth", "120th"},
        {"one hundred eleventh", "111th"},
        {"one hundred thirteenth", "113th"},
        {"one hundred twelfth", "112th"},
        {"hundred first", "101st"},
        {"two thousand third", "2003rd"},
        {"one hundredth", "100th"},
        {"two thousandth", "2000th"},
        {"five millionth", "5000000th"},
        {"ninety ninth", "99th"},
        {"thirty third", "33rd"},
        {"one thousand eleventh", "1011th"},
        {"twelfth", "12th"},
        // The ordinal word must fill the last places of the number in front.
        {"twenty twelfth", std::nullopt},
        {"twenty fifteenth", std::nullopt},
        {"twenty one second", std::nullopt},
        {"a hundredth", std::nullopt},
        {"one hundred", std::nullopt},
        {"first place", std::nullopt},
        {"", std::nullopt},
        {" \t ", std::nullopt},
    });
}

TEST(SpokenOrdinal, ValuesPastTheSignedRangeAreRefused) {
    // 9.2 quintillion fits, ten quintillion does not once multiplied or read.
    expectWritten(parse, {
        {"nine quintillion first", "9000000000000000001st"},
        {"ten quintillion first", std::nullopt},
        {"nine quintillion thousandth", std::nullopt},
        {"one hundred sextillion first", std::nullopt},
    });
}

// Against ICU's ordinal spell-out, for values whose words end in a ones or tens ordinal
// (a scale ordinal multiplies the whole prefix, so "one million one hundredth" is by design
// not 1000100).
TEST(SpokenOrdinal, ReadsBackIcuOrdinals) {
    std::mt19937_64 random(11);
    for (int i = 0; i < 2000; ++i) {
        std::uint64_t n = random() % 1000000000000ULL;
        if (n % 100 == 0) continue;
        std::string words = *platform::spelledOutOrdinal(n);
        std::replace(words.begin(), words.end(), '-', ' ');
        SCOPED_TRACE(words);
        std::string digits = std::to_string(n);
        std::optional<std::string> written = parse(words);
        ASSERT_TRUE(written);
        EXPECT_EQ(written->substr(0, digits.size()), digits);
        EXPECT_EQ(written->substr(digits.size()), suffix(static_cast<std::int64_t>(n)));
    }
    for (auto [n, s] : {std::pair{11, "th"}, {12, "th"}, {113, "th"}, {21, "st"}, {102, "nd"}, {33, "rd"}, {40, "th"}})
        EXPECT_EQ(suffix(n), s) << n;
}

}  // namespace
}  // namespace textnorm::itn::en::ordinal
