#include "textnorm/tn/en/number-words.hpp"

#include "support/support.hpp"
#include "textnorm/itn/en/cardinal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <sstream>

namespace textnorm::tn::en {
namespace {

TEST(NumberWords, WordsOfNumbers) {
    struct Case {
        std::int64_t n;
        const char* plain;
        const char* withAnd;
    };
    const Case cases[] = {
        {0, "zero", "zero"},
        {7, "seven", "seven"},
        {105, "one hundred five", "one hundred and five"},
        {110, "one hundred ten", "one hundred and ten"},
        {100, "one hundred", "one hundred"},
        {1000, "one thousand", "one thousand"},
        {1001, "one thousand one", "one thousand one"},
        {1080, "one thousand eighty", "one thousand eighty"},
        {1100, "one thousand one hundred", "one thousand one hundred"},
        {1000001, "one million one", "one million one"},
        {2000000, "two million", "two million"},
        {123456, "one hundred twenty three thousand four hundred fifty six",
         "one hundred twenty three thousand four hundred and fifty six"},
        {1234567, "one million two hundred thirty four thousand five hundred sixty seven",
         "one million two hundred thirty four thousand five hundred and sixty seven"},
        {1000000000000000000, "one quintillion", "one quintillion"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number_to_words(c.n), c.plain) << c.n;
        EXPECT_EQ(number_to_words_and(static_cast<text::UInt128>(c.n)), c.withAnd) << c.n;
    }
    const std::string largest = "nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion "
                                "thirty six billion eight hundred fifty four million seven hundred seventy five thousand "
                                "eight hundred ";
    EXPECT_EQ(number_to_words(std::numeric_limits<std::int64_t>::max()), largest + "seven");
    EXPECT_EQ(number_to_words(std::numeric_limits<std::int64_t>::min()), "minus " + largest + "eight");
    EXPECT_EQ(number_to_words(-5), "minus five");
    EXPECT_EQ(number_to_words_and(static_cast<text::UInt128>(999) * 1000000000000000000ULL + 1),
              "nine hundred ninety nine quintillion one");
    // No scale word reaches 10^21: a refusal, never a read past the tables.
    EXPECT_EQ(number_to_words_and(static_cast<text::UInt128>(1000) * 1000000000000000000ULL), std::nullopt);
    EXPECT_EQ(number_to_words_and(~static_cast<text::UInt128>(0)), std::nullopt);

    EXPECT_EQ(spell_digits("0123"), "zero one two three");
    EXPECT_EQ(spell_digits("4-2"), "four two");
    EXPECT_EQ(spell_digits("abc"), "");
    EXPECT_EQ(chunk_to_words(0), "");
    EXPECT_EQ(chunk_to_words(305), "three hundred five");
    EXPECT_EQ(chunk_to_words(999), "nine hundred ninety nine");
}

// The spoken-to-written reader of Quillbay's own other half reads the words back.
TEST(NumberWords, ReadBackBySpokenToWrittenCardinal) {
    std::mt19937_64 random(17);
    for (int i = 0; i < 3000; ++i) {
        auto n = static_cast<std::int64_t>(random());
        if (i % 3 == 0) n >>= (random() % 60);
        if (n == 0) continue;  // "zero" stays a word
        std::string words = number_to_words(n);
        SCOPED_TRACE(words);
        EXPECT_EQ(itn::en::cardinal::parse_with_reading(words, itn::en::cardinal::words_to_number), std::to_string(n));
    }
}

TEST(NumberWords, WithAndAgainstAnIndependentReader) {
    std::mt19937_64 random(23);
    std::vector<text::UInt128> values = {0, 5, 100, 105, 1005, 999999};
    for (int i = 0; i < 2000; ++i) {
        text::UInt128 value = (static_cast<text::UInt128>(random()) << 64) | random();
        int digits = 1 + static_cast<int>(random() % 21);
        text::UInt128 limit = 1;
        for (int d = 0; d < digits; ++d) limit *= 10;
        values.push_back(value % limit);
    }
    std::string input;
    for (text::UInt128 value : values) input += text::decimal(value) + "\n";
    testsupport::CommandResult result = testsupport::runCommand(
        {testsupport::systemPython(), (testsupport::sourceDirectory() / "tests/textnorm/tn/en/number_words_and.py").string()},
        input);
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream lines(result.output);
    for (text::UInt128 value : values) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected));
        EXPECT_EQ(number_to_words_and(value), expected) << text::decimal(value);
    }
}

}  // namespace
}  // namespace textnorm::tn::en
