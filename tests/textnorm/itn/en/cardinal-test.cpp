/*
 * Tests how spoken English number words become integers. Two readers share one signature: the
 * ordinary one adds and multiplies as grammar suggests, while the aviation one strings spoken
 * groups together. parse_with_reading takes either of them and adds signs, trimming and the cases
 * that stay words. Further tests probe the limits of the 128-bit value and read back words spelled
 * out by ICU.
 */
#include "textnorm/itn/en/cardinal.hpp"

#include "platform/unicode/number-spellout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace textnorm::itn::en::cardinal {
namespace {

struct NumberCase {
    const char* text;
    // nullopt means that the reader must refuse the text.
    std::optional<long long> expected;
};

void expectReadings(Reader reader, std::initializer_list<NumberCase> cases) {
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Number> value = reader(c.text);
        // A mismatch leaves this helper at once, skipping the remaining cases. Past this line both
        // sides have a value or neither does, so reading c.expected below is sound.
        ASSERT_EQ(value.has_value(), c.expected.has_value());
        if (value) {
            // Compared as decimal text because Number is wider than long long.
            EXPECT_EQ(text::decimal(*value), std::to_string(*c.expected));
        }
    }
}

TEST(SpokenCardinal, OrdinaryReading) {
    // Runs of single digits are strung together, so "one oh one" is 101, but larger words are
    // summed: "seven forty seven" is 7 + 40 + 7 = 54. "a" counts as one only before a multiplier,
    // and "oh" needs another digit beside it. One unknown word refuses the whole text.
    expectReadings(words_to_number, {
        {"", std::nullopt},
        {"a", std::nullopt},
        {"and", std::nullopt},
        {"a and", std::nullopt},
        {"a hundred", 100},
        {"a hundred and five", 105},
        {"oh", std::nullopt},
        {"o", std::nullopt},
        {"oh one", 1},
        {"one oh one", 101},
        {"one two three four", 1234},
        {"zero zero seven", 7},
        {"zero", 0},
        {"fifteen hundred", 1500},
        {"fifteen hundred fifty", 1550},
        {"ten hundred", 1000},
        {"twenty hundred", 2000},
        {"twenty hundred five", 2005},
        {"twenty one hundred", 2100},
        {"nineteen hundred eighty four", 1984},
        {"one hundred twenty three", 123},
        {"two hundred thousand", 200000},
        {"one thousand one hundred", 1100},
        {"thousand", 1000},
        {"hundred", 100},
        {"twenty twenty", 40},
        // Grammatical accumulation checks no order: these readings are by design.
        {"nineteen eighty four", 103},
        {"seven forty seven", 54},
        {"one million two million", 3000000},
        {"three lakh", 300000},
        {"two crore", 20000000},
        {"One Hundred  Twenty\tThree", 123},
        {"one hundred apples", std::nullopt},
    });
}

TEST(SpokenCardinal, AviationReading) {
    // Groups are written side by side: 7 and 47 give 747, 20 and 0 give 200. A ten followed by a
    // unit is still one group, so "twenty three" is 23, and multipliers keep their arithmetic
    // meaning.
    expectReadings(words_to_number_aviation, {
        {"", std::nullopt},
        {"seven forty seven", 747},
        {"twenty twenty", 2020},
        {"nineteen eighty four", 1984},
        {"ten eleven", 1011},
        {"twenty zero", 200},
        {"one two three", 123},
        {"one", 1},
        {"seven", 7},
        {"twenty three", 23},
        {"one thousand", 1000},
        {"eleven hundred", 1100},
        {"one thousand two hundred", 1200},
        {"seven apples", std::nullopt},
    });
}

TEST(SpokenCardinal, ValuesPastTheRangeAreRefused) {
    auto repeated = [](std::string_view word, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) (text += i == 0 ? "" : " ") += word;
        return text;
    };
    // 10^37 fits the signed 128-bit range (below 1.7 x 10^38), 10^39 does not.
    std::string fits = "one " + repeated("hundred", 8) + " sextillion";
    // Eight hundreds make 10^16 and sextillion is 10^21, together 10^37; the ninth hundred raises
    // that to 10^39.
    std::string past = "one " + repeated("hundred", 9) + " sextillion";
    for (Reader reader : {words_to_number, words_to_number_aviation}) {
        EXPECT_FALSE(reader(repeated("nine", 40)));
        EXPECT_FALSE(reader(repeated("hundred", 20)));
        EXPECT_FALSE(reader(past));
        // Words that follow an overflow must not bring the value back into range.
        EXPECT_FALSE(reader(past + " " + repeated("sextillion", 30)));
        ASSERT_TRUE(reader(fits));
        EXPECT_EQ(text::decimal(*reader(fits)), "1" + std::string(37, '0'));
        // 38 digits are still in range: the refusal is the overflow, not the length.
        ASSERT_TRUE(reader(repeated("one", 38)));
        EXPECT_EQ(text::decimal(*reader(repeated("one", 38))), std::string(38, '1'));
    }
    // Just past 2^127 - 1 = 170141183460469231731687303715884105727.
    EXPECT_FALSE(text::digitStringValue("170141183460469231731687303715884105728"));
    EXPECT_EQ(text::decimal(*text::digitStringValue("170141183460469231731687303715884105727")),
              "170141183460469231731687303715884105727");
}

// "zero" alone keeps its word in the case given, and so does a capitalised "Twelve", while
// "twelve" becomes 12. With a sign or a multiplier digits are written regardless of capitals:
// "Minus five" gives -5 and "minus zero" gives -0. A sign with no number after it is refused.
TEST(SpokenCardinal, ParseWithReading) {
    struct Case {
        const char* text;
        Reader reader;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"zero", words_to_number, "zero"},
        {" Zero ", words_to_number, "Zero"},
        {"Twelve", words_to_number, "Twelve"},
        {"TWELVE", words_to_number, "TWELVE"},
        {"twelve", words_to_number, "12"},
        {"Twelve hundred", words_to_number, "1200"},
        {"negative twenty", words_to_number, "-20"},
        {"Minus five", words_to_number, "-5"},
        {"minus zero", words_to_number, "-0"},
        {"one million", words_to_number, "1000000"},
        {"minus", words_to_number, std::nullopt},
        {"minus a", words_to_number, std::nullopt},
        {"  twenty five  ", words_to_number, "25"},
        {"seven forty seven", words_to_number_aviation, "747"},
        {"minus seven forty seven", words_to_number_aviation, "-747"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_with_reading(c.text, c.reader), c.expected);
    }
}

// ICU's spell-out rules are an independent writer of number words: read back, they give
// the number again.
TEST(SpokenCardinal, ReadsBackTheWordsIcuSpellsOut) {
    // The fixed seed repeats the same numbers on every run, so a failure can be reproduced.
    std::mt19937_64 random(7);
    for (int i = 0; i < 3000; ++i) {
        // Spread over every magnitude below 10^18, where ICU still writes words.
        std::uint64_t limit = 1;
        // Picks 1 to 18 digits first: 3 digits give the limit 1000 and an n from 0 to 999. Drawing
        // straight from below 10^18 would make about nine numbers in ten 18 digits long. The
        // largest limit, 10^18, still fits 64 bits.
        for (int digits = static_cast<int>(random() % 18) + 1; digits > 0; --digits) limit *= 10;
        std::uint64_t n = random() % limit;
        std::string words = *platform::spelledOutCardinal(false, n);
        // ICU hyphenates compounds such as "twenty-five", and the reader is given separate words.
        std::replace(words.begin(), words.end(), '-', ' ');
        SCOPED_TRACE(words);
        std::optional<Number> value = words_to_number(words);
        ASSERT_TRUE(value);
        EXPECT_EQ(text::decimal(*value), std::to_string(n));
    }
}

}  // namespace
}  // namespace textnorm::itn::en::cardinal
