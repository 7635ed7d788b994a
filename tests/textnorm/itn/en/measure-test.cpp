/*
 * Checks how spoken quantities become a number with a unit symbol, and how spoken fractions become
 * a numerator over a denominator. The phrase tables go through expectWritten, while the unit table
 * is also inspected directly, since a malformed or repeated entry might not show up in a handful
 * of phrases.
 */
#include "textnorm/itn/en/measure.hpp"

#include "reader-cases.hpp"

#include <set>

namespace textnorm::itn::en {
namespace {

using textnorm::testing::expectWritten;

// Units have to be spoken words, so "five km" is refused. "per" becomes a slash and joins two
// units, or stands in front of one alone, as in "5 /m²". An unknown unit on either side refuses
// the whole text rather than leaving part of it in words.
TEST(SpokenMeasure, NumbersAndUnits) {
    expectWritten(measure::parse, {
        {"five kilograms", "5 kg"},
        {"five kilometers", "5 km"},
        {"five kilometer", "5 km"},
        {"five km", std::nullopt},
        {"minus five degrees celsius", "-5 °C"},
        {"minus ten degrees celsius", "-10 °C"},
        {"minus", std::nullopt},
        {"five", std::nullopt},
        {"three point five kilograms", "3.5 kg"},
        {"ten square feet", "10 sq ft"},
        {"ten square meters", "10 m²"},
        {"ten square miles", "10 sq mi"},
        {"ten square parsecs", std::nullopt},
        {"two cubic meters", "2 m³"},
        {"two cubic feet", "2 ft³"},
        {"sixty miles per hour", "60 mph"},
        {"sixty kilometers per hour", "60 km/h"},
        {"ten meters per second", "10 m/s"},
        {"five per square meter", "5 /m²"},
        {"two per cubic meter", "2 /m³"},
        {"two kilograms force per square centimeter", "2 kgf/cm²"},
        {"fifty percent", "50 %"},
        {"five kilo watt hours", "5 kWh"},
        {"five megawatts", "5 mW"},
        {"Five Kilograms", "5 kg"},
        {"ten apples per second", std::nullopt},
    });
}

TEST(SpokenMeasure, UnitTable) {
    std::vector<measure::UnitMapping> table = measure::get_unit_mappings();
    // The exact size means that adding or removing a unit must be matched here and in the distinct
    // count below.
    ASSERT_EQ(table.size(), 90u);
    // The set holds views, and table stays in scope so that the entries they come from outlive it.
    std::set<std::string_view> spoken;
    for (const measure::UnitMapping& entry : table) {
        // Each spoken form carries a leading space, which a new entry needs too.
        EXPECT_TRUE(entry.spoken.starts_with(' ')) << entry.spoken;
        spoken.insert(entry.spoken);
    }
    // As many distinct forms as entries means that no spoken form is listed twice.
    EXPECT_EQ(spoken.size(), 90u);
    struct Case {
        const char* words;
        std::optional<std::string> symbol;
    };
    // The lookup takes singular and plural, split prefixes such as "deci meter", and spaces around
    // the words.
    const Case cases[] = {
        {"kilo watt hour", "kWh"}, {"degree celsius", "°C"}, {" meters ", "m"}, {"litre", "l"},
        {"second", "s"},           {"deci meter", "dm"},    {"parsec", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(measure::get_unit_symbol(c.words), c.symbol);
    }
}

// A singular denominator goes with the numerator one and a plural with larger ones, so "three
// quarter" is refused. Fractions are not reduced: "five hundredths" stays 5/100, not 1/20.
TEST(SpokenFraction, NumeratorOverDenominator) {
    expectWritten(fraction::parse, {
        {"one half", "1/2"},
        {"three quarters", "3/4"},
        {"one quarter", "1/4"},
        {"three quarter", std::nullopt},
        {"two thirds", "2/3"},
        {"one third", "1/3"},
        {"five hundredths", "5/100"},
        {"three halves", "3/2"},
        {"seven twentieths", "7/20"},
        {"two third", std::nullopt},
        {"one hundredth", std::nullopt},
        {"zero thirds", std::nullopt},
        {"thirds", std::nullopt},
        {"two apples", std::nullopt},
    });
}

}  // namespace
}  // namespace textnorm::itn::en
