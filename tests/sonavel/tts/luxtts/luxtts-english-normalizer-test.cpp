/*
 * Compares the normalizer's output with exact strings, spaces included, for whole sentences and
 * for its word helpers. The rules run one after another on the same text, so a result often shows
 * two of them: money is first rewritten with digits, and the number rule then turns those digits
 * into words. The tables hold input and expected text, and most rows sit at a limit between two
 * readings.
 */
#include "sonavel/tts/luxtts/luxtts-english-normalizer.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

namespace Normalizer = LuxTtsEnglishNormalizer;

struct LuxNormalizerCase {
    std::string input;
    std::string expected;
};

// Double spaces are expected, as words are inserted with spaces around them and nothing merges
// these. "$3.50" fits the steps " 3 dollars, 50 cents " and then " three " and " fifty " in place
// of the digits. Commas inside numbers go first, so "1,500" reads like 1500. A number of 25 digits
// does not fit 64 bits and reads as zero, and a capital "ST" is no ordinal ending.
TEST(LuxTtsEnglishNormalizerTest, NumberRulesWriteWordsWithTheirSpaces) {
    const std::vector<LuxNormalizerCase> cases = {
        {"1,234", " twelve thirty-four "},
        {"$3.50", "  three  dollars,  fifty  cents "},
        {"£5", " five  pounds"},
        {"3/4", " three quarters "},
        {"2.5", " two  point  five "},
        {"50%", " fifty  percent"},
        {"21st", " twenty-first "},
        {"$1", "  one  dollar "},
        {"$0.01", "  one  cent "},
        {"$0", " zero dollars "},
        {"$1.05", "  one  dollar,  five  cents "},
        // Three pieces are left to the later rules: the decimal rule then the numbers.
        {"$1.2.3", "  one  point  two . three  dollars "},
        {"1/2", " one half "},
        {"1/3", " one third "},
        {"2/2", " two halves "},
        {"3/5", " three fifth "},
        {"2000", " two thousand "},
        {"2007", " two thousand seven "},
        {"1000", " one thousand "},
        {"3000", " three thousand "},
        {"1,500", " fifteen hundred "},
        {"1905", " nineteen oh five "},
        {"1984", " nineteen eighty-four "},
        {"2024", " twenty twenty-four "},
        {"12345", " twelve thousand, three hundred forty-five "},
        {"1ST", " one ST"},
        {"1234567890123456789012345", " zero "},
        {"1234567890123456789012345th", "  zero th "},
        {"It costs $5 on the 3rd", "It costs   five  dollars  on the  third "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Normalizer::normalize(c.input), c.expected);
    }
}

TEST(LuxTtsEnglishNormalizerTest, WordsOfCardinalsAndOrdinals) {
    // Trillion is the largest scale, so whatever stands above it is itself read as a number: 10^15
    // is "one thousand trillion". The smallest 64-bit value is included because its positive
    // counterpart does not fit the type, and a plain negation would overflow.
    const std::vector<std::pair<std::int64_t, std::string>> cardinals = {
        {0, "zero"},
        {19, "nineteen"},
        {21, "twenty-one"},
        {105, "one hundred five"},
        {1234, "one thousand, two hundred thirty-four"},
        {1000000, "one million"},
        {2000000005, "two billion, five"},
        {1000000000000000, "one thousand trillion"},
        {-42, "minus forty-two"},
        {std::numeric_limits<std::int64_t>::min(),
         "minus nine million, two hundred twenty-three thousand, three hundred seventy-two trillion, thirty-six billion, eight hundred "
         "fifty-four million, seven hundred seventy-five thousand, eight hundred eight"},
    };
    for (const auto& [value, words] : cardinals) EXPECT_EQ(Normalizer::cardinalWords(value), words) << value;

    // The last word alone changes, whether a space or a hyphen comes before it.
    const std::vector<LuxNormalizerCase> ordinals = {
        {"twenty-one", "twenty-first"}, {"one hundred", "one hundredth"}, {"zero", "zeroth"}, {"twenty", "twentieth"},
        {"twelve", "twelfth"},          {"eight", "eighth"},
    };
    for (const auto& c : ordinals) EXPECT_EQ(Normalizer::ordinalize(c.input), c.expected) << c.input;
    // The digits decide and the written suffix is ignored, so "21th" is accepted. Without digits
    // the text comes back unchanged.
    EXPECT_EQ(Normalizer::ordinalWords("21th"), "twenty-first");
    EXPECT_EQ(Normalizer::ordinalWords("st"), "st");
}

TEST(LuxTtsEnglishNormalizerTest, PunctuationAndAbbreviations) {
    // Abbreviations match in either case and as whole words. The mark after one stays, which is
    // why "Dr." becomes "doctor.".
    const std::vector<LuxNormalizerCase> cases = {
        {"Wait...", "Wait\u2026"},
        {"\u4F60\u597D\uFF0C", "\u4F60\u597D,"},
        {"\u201CHi\u201D \u2018x\u2019 \u00B7\u00B7\u00B7 \u30FB\u30FB\u30FB \u22EF", "\"Hi\" 'x' \u2026 \u2026 \u2026"},
        {"Mr Smith and MR Jones", "mister Smith and mister Jones"},
        {"mrs", "misess"},
        {"Dr. Smith", "doctor. Smith"},
        {"Drs Lee, Ltd, etc", "doctors Lee, limited, et cetera"},
        // Not separate words: "st" inside "1st" and "co" inside "cost".
        {"1st cost", " first  cost"},
        {"btw", "by the way"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Normalizer::normalize(c.input), c.expected);
    }
    // Three dots become one ellipsis and the fourth is left over.
    EXPECT_EQ(Normalizer::mapPunctuations("a...."), "a\u2026.");
}

}  // namespace
}  // namespace sonavel
