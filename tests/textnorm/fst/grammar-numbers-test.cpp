// The built-in grammars' numbers against oracles of their own: an English speller of the
// test's (number_oracle.py), ICU's spell-out of whole numbers for the other languages, the
// library's spoken-to-written normaliser reading the English words back, and tables.

#include "grammar-reading.hpp"
#include "support/support.hpp"
#include "textnorm/fst/languages.hpp"
#include "textnorm/textnorm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace textnorm::fst {
namespace {

using testing::expectReadings;
using testing::onFewThreads;
using testing::readInBatches;
using testing::trimmedSpaces;

// Runs the Python script once for the whole batch: mode becomes its arguments, the lines go to its
// standard input, and reading i is taken as the answer to line i. That pairing needs one output
// line per input line, so no entry may hold a newline.
std::vector<std::string> numberOracle(const std::vector<std::string>& mode, const std::vector<std::string>& lines) {
    std::vector<std::string> argv = {testsupport::systemPython(),
                                     (testsupport::sourceDirectory() / "tests/textnorm/fst/number_oracle.py").string()};
    argv.insert(argv.end(), mode.begin(), mode.end());
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    testsupport::CommandResult run = testsupport::runCommand(argv, input);
    // A failed run is recorded but does not stop the function: it returns a value, and the fatal
    // ASSERT macros of GoogleTest compile only in functions returning void.
    EXPECT_EQ(run.status, 0) << run.error;
    std::vector<std::string> readings;
    std::istringstream output(run.output);
    for (std::string line; std::getline(output, line);) readings.push_back(line);
    EXPECT_EQ(readings.size(), lines.size());
    // Callers index the result up to lines.size(), so a short answer is padded with empty strings.
    // After a failed script they then report mismatches instead of reading past the end.
    readings.resize(lines.size());
    return readings;
}

// Digits in groups of three from the right (Indian: three, then twos), `separator` between.
std::string grouped(std::uint64_t value, const std::string& separator, bool indian = false) {
    // Works on the decimal text from the last digit to the first: 1234567 gives "1,234,567", or
    // "12,34,567" in Indian grouping.
    std::string digits = std::to_string(value);
    std::string out;
    int inGroup = 0, groupSize = 3;
    // The index is unsigned, so it is tested before it is decremented; a test for i >= 0 would
    // never end.
    for (std::size_t i = digits.size(); i-- > 0;) {
        // The separator goes in only once a further digit is known to follow, so 100 stays "100"
        // and 1000 becomes "1,000", with no separator in front.
        if (inGroup == groupSize) {
            // Inserted as a whole string, which keeps the bytes of a multi-byte separator such as
            // U+202F in order.
            out.insert(0, separator);
            inGroup = 0;
            // Only the rightmost group has three digits; from the first separator on, the size
            // stays at two.
            if (indian) groupSize = 2;
        }
        out.insert(out.begin(), digits[i]);
        ++inGroup;
    }
    return out;
}

// Whole numbers spread over every length: a digit count, then a value of that many digits.
std::vector<std::uint64_t> randomWholeNumbers(std::size_t count, int maxDigits, std::uint64_t seed) {
    // The seed fixes the engine's sequence, so a failure can be repeated. The distributions are
    // left to the standard library, so another library may draw other values from the same seed.
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> length(1, maxDigits);
    std::vector<std::uint64_t> values;
    for (std::size_t i = 0; i < count; ++i) {
        // Drawing the length first gives short numbers the same weight as long ones; a uniform
        // draw over the whole range would yield almost nothing but the longest lengths.
        int digits = length(random);
        std::uint64_t low = 1;
        for (int d = 1; d < digits; ++d) low *= 10;
        // For three digits the range is 100 to 999. At 19 digits the upper end is cut to 2^63-1,
        // below the largest 19-digit number. maxDigits must not exceed 19, since low * 10 would
        // overflow at 20.
        std::uint64_t high = digits == 19 ? INT64_MAX : low * 10 - 1;
        // With one digit low is 1, so the lower end is set to 0 here to let zero be drawn too.
        values.push_back(std::uniform_int_distribution<std::uint64_t>(digits == 1 ? 0 : low, high)(random));
    }
    return values;
}

// Mismatch can be any type that streams to an ostream. One expectation covers the whole list and
// prints at most 20 entries, so a broad breakage does not flood the log with thousands of lines.
template <typename Mismatch>
void expectNoMismatches(const std::vector<Mismatch>& mismatches, std::size_t checked) {
    std::ostringstream shown;
    for (std::size_t i = 0; i < std::min<std::size_t>(mismatches.size(), 20); ++i) shown << mismatches[i] << "\n";
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << checked << " differ, for example:\n" << shown.str();
}

// Every whole number below 100,000 and 20,000 random ones up to 2^63-1, each written plain,
// with commas, with a minus sign or both (one form per number, the forms in turn).
TEST(GrammarNumbers, EnglishReadsWholeNumbersAsTheSpellerAndBack) {
    std::vector<std::uint64_t> values;
    for (std::uint64_t v = 0; v < 100000; ++v) values.push_back(v);
    for (std::uint64_t v : randomWholeNumbers(20000, 19, 97)) values.push_back(v);
    std::vector<std::string> written;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // i % 4 picks the form: 0 plain, 1 commas, 2 hyphen-minus, 3 U+2212 with commas. Below
        // 100,000 the index equals the value, so 1234 is written "-1234" and 1235 with U+2212 as
        // "1,235". The read-back check below derives sign and form from the same remainders, so
        // the two must change together.
        std::string digits = i % 4 == 1 || i % 4 == 3 ? grouped(values[i], ",") : std::to_string(values[i]);
        // Both minus signs: the hyphen-minus and U+2212.
        std::string sign = i % 4 == 2 ? "-" : i % 4 == 3 ? "\u2212" : "";
        written.push_back(sign + digits);
    }
    // The speller gets the written form, sign and commas included, because the form matters: a
    // plain 1999 may be read as a year, "1,999" may not.
    std::vector<std::string> expected = numberOracle({"en"}, written);
    std::vector<std::string> spoken = readInBatches(en::normalize, written);
    std::vector<std::string> wrong;
    for (std::size_t i = 0; i < written.size(); ++i)
        if (spoken[i] != expected[i]) wrong.push_back(written[i] + ": \"" + spoken[i] + "\", speller \"" + expected[i] + "\"");
    expectNoMismatches(wrong, written.size());

    // The spoken-to-written normaliser gives the digits back, but for its own readings of a
    // few of the words: a lone "zero" stays a word; round thousands below 100,000 come back
    // as "3 thousand"; and years in pairs that it takes for other things: "ten oh five" to
    // "twelve oh nine" are clock times, "ten twelve" and "twenty twenty" are sums.
    auto writtenBack = [](std::uint64_t value, bool negative, bool plain) -> std::optional<std::string> {
        // Zero comes first, as none of the later rules fits it. The zero at index 0 is plain; a
        // negative one can only come from the random values.
        if (value == 0) return negative ? "-0" : "zero";
        // Only plain, unsigned numbers from 1000 to 2099 are treated as years in pairs. 1005
        // splits into 10 and 5 and is expected back as "10:05"; "1,005" skips this block and must
        // come back as "1005".
        if (!negative && plain && value >= 1000 && value <= 2099) {
            std::uint64_t pair = value / 100, rest = value % 100;
            if (pair <= 12 && rest >= 1 && rest <= 9) return std::to_string(pair) + ":0" + std::to_string(rest);
            // An empty optional means no expectation, so the caller skips the number. This drops
            // 1010 to 1099 and 2020, 2030 up to 2090, while 2025 is still checked.
            if ((pair == 10 && rest >= 10) || (pair == 20 && rest >= 20 && rest % 10 == 0)) return std::nullopt;
        }
        // 45000 comes back as "45 thousand", but 1000, 2000, 100000 and negative values fall
        // through to plain digits.
        if (!negative && value % 1000 == 0 && value >= 3000 && value < 100000) return std::to_string(value / 1000) + " thousand";
        return (negative ? "-" : "") + std::to_string(value);
    };
    // Sized before the threads start, so each index writes its own string and the vector never
    // reallocates under them.
    std::vector<std::string> readBack(written.size());
    onFewThreads(written.size(), [&](std::size_t i) {
        // Reads the speller's words, not the grammar's, so a fault in the English grammar shows up
        // only in the first check and not again here.
        char* read = textnorm_normalize(expected[i].c_str());
        // Building a std::string from a null pointer is undefined, so a null result is turned into
        // a visible text that fails the comparison. The text is copied here before the library's
        // buffer is freed.
        readBack[i] = read != nullptr ? read : "(null)";
        textnorm_free_string(read);
    });
    std::vector<std::string> notBack;
    for (std::size_t i = 0; i < written.size(); ++i) {
        std::optional<std::string> back = writtenBack(values[i], i % 4 >= 2, i % 4 == 0);
        if (back && readBack[i] != *back) notBack.push_back("\"" + expected[i] + "\": " + readBack[i] + ", not " + *back);
    }
    expectNoMismatches(notBack, written.size());
}

// ICU's spell-out of the whole number, with and without the language's group separators.
TEST(GrammarNumbers, OtherLanguagesReadWholeNumbersAsIcuSpellsThem) {
    // code selects both ICU's language and the grammar under test; separator and indian go to
    // grouped().
    struct Language {
        const char* code;
        std::string separator;
        bool indian;
    };
    const Language languages[] = {{"de", ".", false}, {"es", ".", false}, {"fr", "\u202f", false},
                                  {"hi", ",", true},  {"ja", ",", false}, {"zh", ",", false}};
    std::vector<std::uint64_t> values;
    for (std::uint64_t v = 0; v <= 1100; ++v) values.push_back(v);
    // Takes each power of ten from 100 to 10^17 with its neighbours, where carries and new scale
    // words appear. For p = 1000 the values are 999, 1000, 1001, 2000 and 2101. The largest
    // product, 21 * 10^17, still fits in 64 bits.
    for (std::uint64_t p = 100; p <= 100000000000000000ULL; p *= 10)
        for (std::uint64_t v : {p - 1, p, p + 1, 2 * p, 21 * p / 10 + 1}) values.push_back(v);
    // Stops at 18 digits; numbers from 10^18 up are checked by the table in the next test.
    for (std::uint64_t v : randomWholeNumbers(1500, 18, 98)) values.push_back(v);
    std::vector<std::string> plain;
    for (std::uint64_t v : values) plain.push_back(std::to_string(v));
    for (const Language& language : languages) {
        SCOPED_TRACE(language.code);
        std::vector<std::string> written;
        for (std::size_t i = 0; i < values.size(); ++i)
            written.push_back(i % 2 == 1 ? grouped(values[i], language.separator, language.indian) : plain[i]);
        // ICU is always given the plain digits, even where the grammar gets the grouped form, so
        // separators must leave the reading unchanged.
        std::vector<std::string> expected = numberOracle({"icu", language.code}, plain);
        std::vector<std::string> spoken = readInBatches(normalizerFor(language.code), written);
        std::vector<std::string> wrong;
        for (std::size_t i = 0; i < written.size(); ++i)
            if (spoken[i] != expected[i]) wrong.push_back(written[i] + ": \"" + spoken[i] + "\", ICU \"" + expected[i] + "\"");
        expectNoMismatches(wrong, written.size());
    }
}

// Rows hold language, written text and expected reading. Leading zeros turn a number into a digit
// string read one by one, as "007" shows. Scale words differ by language: 10^18 is "one
// quintillion" in English but "eine Trillion" in German.
TEST(GrammarNumbers, SignsDigitStringsAndNumbersPastIcu) {
    expectReadings({
        {"en", "-5", "minus five"},
        {"en", "\u22125", "minus five"},
        {"en", "007", "zero zero seven"},
        {"en", "0", "zero"},
        {"en", "1000000000000000000", "one quintillion"},
        {"en", "9,223,372,036,854,775,807",
         "nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion thirty six billion "
         "eight hundred fifty four million seven hundred seventy five thousand eight hundred and seven"},
        {"de", "-7", "minus sieben"},
        {"de", "007", "null null sieben"},
        {"de", "1000000000000000000", "eine Trillion"},
        {"de", "2.000.000.000.000.000.000", "zwei Trillionen"},
        {"de", "2 000 000", "zwei Millionen"},
        {"es", "-7", "menos siete"},
        {"es", "007", "cero cero siete"},
        {"es", "1000000000000000000", "un trillón"},
        {"es", "2000000000000000000", "dos trillones"},
        {"fr", "-7", "moins sept"},
        {"fr", "007", "zéro zéro sept"},
        {"fr", "1000000000000000000", "un trillion"},
        {"fr", "2 000 000", "deux millions"},
        {"hi", "-7", "ऋण सात"},
        {"hi", "007", "शून्य शून्य सात"},
        {"hi", "1000000000000000000", "एक करोड़ खरब"},
        {"ja", "-7", "マイナス七"},
        {"ja", "007", "〇〇七"},
        {"ja", "1000000000000000000", "百京"},
        {"zh", "-7", "负七"},
        {"zh", "007", "零零七"},
        {"zh", "1000000000000000000", "一百京"},
        {"zh", "9223372036854775807", "九百二十二京三千三百七十二兆三百六十八亿五千四百七十七万五千八百零七"},
    });
}

// Digits after the decimal mark are read singly. In German the comma is the decimal mark and the
// point groups digits, as in "1.234,5", yet "3.14" also reads as a decimal because two digits
// cannot form a group. Chinese puts the percent words before the number.
TEST(GrammarNumbers, DecimalsAndPercentages) {
    expectReadings({
        {"en", "3.14", "three point one four"},
        {"en", ".5", "point five"},
        {"en", "-0.75", "minus zero point seven five"},
        {"en", "1,234.5", "one thousand two hundred thirty four point five"},
        {"en", "50%", "fifty percent"},
        {"en", "2.5 %", "two point five percent"},
        {"de", "3,14", "drei Komma eins vier"},
        {"de", "3.14", "drei Komma eins vier"},
        {"de", "1.234,5", "eintausendzweihundertvierunddreißig Komma fünf"},
        {"de", "12,5 %", "zwölf Komma fünf Prozent"},
        {"es", "0,5", "cero coma cinco"},
        {"es", "-2,25", "menos dos coma dos cinco"},
        {"es", "15 %", "quince por ciento"},
        {"fr", "3,14", "trois virgule un quatre"},
        {"fr", "50 %", "cinquante pour cent"},
        {"hi", "3.14", "तीन दशमलव एक चार"},
        {"hi", "50%", "पचास प्रतिशत"},
        {"ja", "3.14", "三点一四"},
        {"ja", "50%", "五十パーセント"},
        {"zh", "3.14", "三点一四"},
        {"zh", "50%", "百分之五十"},
        {"zh", "12.5％", "百分之十二点五"},
    });
}

// Only the last part of an English number takes the ordinal form, so "101st" ends in "first". In
// Spanish the mark º or ª sets the gender: "primero" against "primera".
TEST(GrammarNumbers, Ordinals) {
    expectReadings({
        {"en", "21st", "twenty first"},
        {"en", "22nd", "twenty second"},
        {"en", "23rd", "twenty third"},
        {"en", "11th 12th 13th", "eleventh twelfth thirteenth"},
        {"en", "101st", "one hundred first"},
        {"en", "1,000,000th", "one millionth"},
        {"es", "1.º", "primero"},
        {"es", "1.ª", "primera"},
        {"es", "3º", "tercero"},
        {"es", "21.º", "vigésimo primero"},
        {"es", "10.ª", "décima"},
        {"fr", "1er", "premier"},
        {"fr", "1re 1ère", "première première"},
        {"fr", "2e", "deuxième"},
        {"fr", "21e", "vingt-et-unième"},
        {"fr", "80e", "quatre-vingtième"},
        {"fr", "1000e", "millième"},
    });
}

// Two decimals are read as the smaller unit, but "$1.5" stays a decimal amount, and a zero whole
// part is dropped, so "$0.01" is "one cent". The number agrees with the currency's gender, as in
// "veintiún euros" and "veintiuna rupias", and Spanish and French link round millions with "de".
TEST(GrammarNumbers, Money) {
    expectReadings({
        {"en", "$1", "one dollar"},
        {"en", "$5.50", "five dollars fifty cents"},
        {"en", "$0.01", "one cent"},
        {"en", "$1.01", "one dollar one cent"},
        {"en", "$1.5", "one point five dollars"},
        {"en", "$1,000,000", "one million dollars"},
        {"en", "5 €", "five euros"},
        {"en", "£3.50", "three pounds fifty pence"},
        {"en", "¥100", "one hundred yen"},
        {"en", "₹1", "one rupee"},
        {"de", "1 €", "ein Euro"},
        {"de", "2,50 €", "zwei Euro und fünfzig Cent"},
        {"de", "$2.50", "zwei Dollar und fünfzig Cent"},
        {"de", "0,01 €", "ein Cent"},
        {"de", "₹1", "eine Rupie"},
        {"de", "₹2", "zwei Rupien"},
        {"de", "1.000.000 €", "eine Million Euro"},
        {"es", "1 €", "un euro"},
        {"es", "21 €", "veintiún euros"},
        {"es", "2,50 €", "dos euros con cincuenta céntimos"},
        {"es", "1.000.000 €", "un millón de euros"},
        {"es", "£1", "una libra"},
        {"es", "₹21", "veintiuna rupias"},
        {"fr", "1 €", "un euro"},
        {"fr", "80 €", "quatre-vingts euros"},
        {"fr", "2,50 €", "deux euros et cinquante centimes"},
        {"fr", "1 000 000 €", "un million d'euros"},
        {"fr", "2 000 000 $", "deux millions de dollars"},
        {"fr", "21 £", "vingt-et-une livres"},
        {"hi", "₹1", "एक रुपया"},
        {"hi", "₹5.50", "पाँच रुपये पचास पैसे"},
        {"hi", "₹0.01", "एक पैसा"},
        {"hi", "$1", "एक डॉलर"},
        {"ja", "¥1000", "千円"},
        {"ja", "$5.50", "五ドル五十セント"},
        {"zh", "¥5.20", "五元二角"},
        {"zh", "¥5.05", "五元零五分"},
        {"zh", "¥0.50", "五角"},
        {"zh", "$5.50", "五美元五十美分"},
    });
}

// Numerals here need no spaces around them. A space between a numeral and a Chinese or Japanese
// character disappears in the reading, while the one after the Latin word "iPhone" stays.
TEST(GrammarNumbers, CjkNumbersBetweenCharactersAreTokens) {
    expectReadings({
        {"zh", "我有3个苹果", "我有三个苹果"},
        {"zh", "我有 12 个", "我有十二个"},
        {"zh", "共10,000人", "共一万人"},
        {"ja", "3時45分", "三時四十五分"},
        {"ja", "価格は1,000円です", "価格は千円です"},
        {"ja", "iPhone 12 を買った", "iPhone 十二を買った"},
    });
}

// A numeral is read whole or passed on byte for byte, whatever surrounds it.
TEST(GrammarNumbers, NoTokenIsHalfRead) {
    // One list serves all languages, although "1.º" is Spanish and "1er" French: a grammar that
    // does not know a form may pass it on unchanged.
    const std::vector<std::string> good = {"12", "3.14", "1,000", "-5", "007", "50%", "$5", "€2.50", "21st", "1999", "3,5", "1.º", "1er"};
    const std::vector<std::string> bad = {"21th", "1.2.3", "25:61", "1,00", "12abc", "--5", "1,2345", "3..5", "$$5", "5$5", "1.5.", "x9",
                                          "1,000,00", "2e5", "12%%", "0x1F", "1/2/", "९", "#3"};
    const std::vector<std::string> words = {"the", "Haus", "año", "été", "घर", "りんご", "苹果", "and", "(", ")", "«", "»"};
    // The engine's output is fixed by the standard and reduced with a plain remainder, so the
    // tokens are the same on every platform. It runs on across the languages, so reordering or
    // adding one changes the tokens of those after it.
    std::mt19937 random(99);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    // Compares against the range instead of calling isdigit, which is undefined for the negative
    // char values that UTF-8 bytes can have. Other scripts' digits, such as "९", do not count.
    auto hasAsciiDigit = [](const std::string& text) { return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    for (const char* code : {"en", "de", "es", "fr", "hi", "ja", "zh"}) {
        SCOPED_TRACE(code);
        std::vector<std::string> tokens;
        for (int i = 0; i < 300; ++i) {
            int kind = static_cast<int>(random() % 3);
            tokens.push_back(kind == 0 ? pick(good) : kind == 1 ? pick(bad) : pick(words));
        }
        std::vector<std::string> spoken = readInBatches(normalizerFor(code), tokens);
        // A leftover ASCII digit in a changed token means only part of it was read: "1.2.3" turned
        // into "one point two.3" would fail, while "1.2.3" itself passes.
        for (std::size_t i = 0; i < tokens.size(); ++i)
            EXPECT_TRUE(spoken[i] == tokens[i] || !hasAsciiDigit(spoken[i])) << tokens[i] << " became " << spoken[i];
    }
}

}  // namespace
}  // namespace textnorm::fst
