#include "textnorm/tn/en/cardinal.hpp"
#include "textnorm/tn/en/electronic.hpp"
#include "textnorm/tn/en/math.hpp"
#include "textnorm/tn/en/measure.hpp"
#include "textnorm/tn/en/money.hpp"
#include "textnorm/tn/en/roman.hpp"

#include "../../itn/en/reader-cases.hpp"

namespace textnorm::tn::en {
namespace {

using textnorm::testing::expectWritten;

TEST(WrittenMoney, Amounts) {
    expectWritten(money::parse, {
        {"$1", "one dollar"},
        {"$1,050", "one thousand and fifty dollars"},
        {"$0", "zero dollars"},
        {"$1.50", "one dollar fifty cents"},
        {"$1.01", "one dollar one cent"},
        {"$5.00", "five dollars"},
        {"$0.99", "ninety nine cents"},
        {"$.05", "five cents"},
        {"$0.00", "zero dollars"},
        {"$1.234", "one point two three four dollars"},
        {"$1.2340", "one point two three four zero dollars"},
        {"$.125", "point one two five dollars"},
        {"£0.01", "one penny"},
        {"£2.50", "two pounds fifty pence"},
        {"¥100", "one hundred yen"},
        {"US$5", "five us dollars"},
        {"$2.5B", "two point five billion dollars"},
        {"$300k", "three hundred thousand dollars"},
        {"$1 million", "one million dollars"},
        {"$1,500 million", "one thousand five hundred million dollars"},
        // More than one full stop: the scale goes and the amount is read unscaled.
        {"$1.2.3 million", "one point two three dollars"},
        {"$5/hr", "five dollars per hour"},
        {"$1234", "one thousand two hundred and thirty four dollars"},
        {"$", std::nullopt},
        {"$  ", std::nullopt},
        {"5$", std::nullopt},
        {"USD 5", std::nullopt},
        {"$5 Million", std::nullopt},
        {"$1,000.5 million", std::nullopt},
        {"$5/hour", std::nullopt},
        {"$99999999999999999999", std::nullopt},
    });
    EXPECT_EQ(money::amount_words(1050), "one thousand and fifty");
    EXPECT_EQ(money::amount_words(-3), "minus three");
}

TEST(WrittenCardinal, DigitsAndCommas) {
    expectWritten(cardinal::parse, {
        {"007", "zero zero seven"},
        {"12345", "one two three four five"},
        {"-12345", "minus twelve thousand three hundred and forty five"},
        {"1234", "one thousand two hundred and thirty four"},
        {"1,234", "one thousand two hundred and thirty four"},
        {"1,000,000", "one million"},
        {"0", "zero"},
        {"-0", "minus zero"},
        {"5", "five"},
        {"-", std::nullopt},
        {",", std::nullopt},
        {"12a", std::nullopt},
        // 10^21 and more have no scale word, with commas or a sign.
        {"999,999,999,999,999,999,999", "nine hundred ninety nine quintillion nine hundred ninety nine quadrillion nine "
                                        "hundred ninety nine trillion nine hundred ninety nine billion nine hundred ninety "
                                        "nine million nine hundred ninety nine thousand nine hundred and ninety nine"},
        {"1,000,000,000,000,000,000,000", std::nullopt},
        {"-1000000000000000000000", std::nullopt},
        {"-999999999999999999999999999999999999999999", std::nullopt},
    });
}

TEST(WrittenRoman, KeywordsAndNames) {
    expectWritten(roman::parse, {
        {"Chapter IV", "Chapter four"},
        {"section ix", "section nine"},
        {"Part I", "Part one"},
        {"Louis XIV", "Louis fourteenth"},
        {"Henry VIII", "Henry eighth"},
        {"Article IIII", "Article four"},
        {"Class IC", "Class ninety nine"},
        {"Henry V", std::nullopt},
        {"King Henry VIII", std::nullopt},
        {"VI", std::nullopt},
        {"Chapter 5", std::nullopt},
        {"Chapter ", std::nullopt},
    });
}

TEST(WrittenMath, Equations) {
    expectWritten(math::parse, {
        {"2+2=4", "two plus two equals four"},
        {"x = -5", "x equals minus five"},
        {"a/b=c", "a divided by b equals c"},
        {"3 * 4 = 12", "three times four equals twelve"},
        {"2+2", std::nullopt},
        {"1.5 + 1.5 = 3", std::nullopt},
        {"x2 = 4", std::nullopt},
        {"99999999999999999999=1", std::nullopt},
    });
}

TEST(WrittenMeasure, NumbersWithUnits) {
    expectWritten(measure::parse, {
        {"5 kg", "five kilograms"},
        {"5kg", "five kilograms"},
        {"1 kg", "one kilogram"},
        {"-1 kg", "minus one kilogram"},
        {"1.0 kg", "one point zero kilograms"},
        {".5 km", "zero point five kilometers"},
        {"25°C", "twenty five degrees Celsius"},
        {"-2.5 °C", "minus two point five degrees Celsius"},
        {"5 million km", "five million kilometers"},
        {"1,500 million km", "one thousand five hundred million kilometers"},
        {"1.5 million km", std::nullopt},
        {"3x4 m2", "three by four square meters"},
        {"3 x 4 m2", std::nullopt},
        {"1.5-inch", "one point five inch"},
        {"3.5-mm", "three point five mm"},
        {"2.5x", "two point five x"},
        {"5-inch", std::nullopt},
        {"60 km/h", "sixty kilometers per hour"},
        {"5/kg", "five per kilogram"},
        {"2 kg/m", "two kilograms per meter"},
        {"5/kilogram", std::nullopt},
        {"5m", std::nullopt},
        {"5g", std::nullopt},
        {"5 m", "five meters"},
        {"5 g", "five grams"},
        {"50%", "fifty percent"},
        {"1 s", "one second"},
        {"1990 s", std::nullopt},
        {"1991 s", "one thousand nine hundred and ninety one seconds"},
        {"5 sq ft", "five square feet"},
        {"120 m", "one hundred and twenty meters"},
        {"kg", std::nullopt},
    });
}

TEST(WrittenRange, JoinedQuantities) {
    expectWritten(range::parse, {
        {"5-10 kg", "five to ten kilograms"},
        {"2+3", "two plus three"},
        {"1-2+3", std::nullopt},
        {"1920x1080", "one thousand nine hundred and twenty x one thousand eighty"},
        {"$5-$10", "five dollars to ten dollars"},
        {"$5-10", std::nullopt},
        {"10:00-11:30", "ten o'clock to eleven thirty"},
        {"1980s-1990s", "nineteen eighties to nineteen nineties"},
        {"1990-2000", "nineteen ninety to two thousand"},
        {"1990-95", "nineteen ninety to ninety five"},
        {"5-7", "five - seven"},
        {"mid-2020s", "mid twenty twenties"},
        {"mid-air", std::nullopt},
        {"a-b", std::nullopt},
    });
}

TEST(WrittenElectronic, AddressesAndDomains) {
    expectWritten(electronic::parse, {
        {"john.doe@example.com", "john dot doe at example dot com"},
        {"support@nvidia.com", "support at NVIDIA dot com"},
        {"info@example.xyz", "info at example dot XYZ"},
        {"https://www.example.com/path", "HTTPS colon slash slash WWW dot example dot com slash path"},
        {"file:///tmp", "file colon slash slash slash tmp"},
        {"www.example.co.uk", "WWW dot example dot co dot UK"},
        {"example.com/index.html", "example dot com slash index dot HTML"},
        {"example.de", "example dot DE"},
        {"example.xyz", "example dot xyz"},
        {"nvidiadeveloper@example.com", "NVIDIA developer at example dot com"},
        {"user123@my-site.io", "user one two three at my dash site dot io"},
        {"example.com/a?b=c", "example dot com slash a b c"},
        {"192.168.1.1", "one nine two dot one six eight dot one dot one"},
        {"999.999.999.999", "nine nine nine dot nine nine nine dot nine nine nine dot nine nine nine"},
        {"1.2.3", std::nullopt},
        {"3.14", std::nullopt},
        {"Yes/No", "yes slash no"},
        {"and/or", std::nullopt},
        {"example.com.", std::nullopt},
        {"a b.com", std::nullopt},
        {"@example.com", std::nullopt},
    });
}

TEST(WrittenWord, MixedTokens) {
    expectWritten(word::parse, {
        {"abc123", "abc one two three"},
        {"iPhone15", "iPhone one five"},
        {"3d", "three d"},
        {"a/b", "a slash b"},
        {"C#", "C hash"},
        {"AT&T", "AT and T"},
        {"%%", "percent percent"},
        {"R2D2", std::nullopt},
        {"hello", std::nullopt},
        {"don't", std::nullopt},
        {"and/or", std::nullopt},
        {"a b", std::nullopt},
    });
}

}  // namespace
}  // namespace textnorm::tn::en
