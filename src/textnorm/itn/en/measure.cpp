/*
 * Reads spoken measures into a number and a unit symbol, and spoken fractions into two numbers
 * around a slash. The measure parser lower-cases the text, tries the "per" forms from the most
 * specific to the most general, and falls back to parse_number_and_unit when they give no result.
 * That function splits the number words from the unit, hands the former to readNumber and finds
 * the latter in unitTable or through get_unit_symbol. The fraction parser uses no units: the last
 * word is the denominator and the words before it are the numerator.
 */
#include "textnorm/itn/en/measure.hpp"

#include "textnorm/itn/en/cardinal.hpp"
#include "textnorm/itn/en/decimal.hpp"
#include "textnorm/lib/text.hpp"

#include <array>
#include <tuple>

namespace textnorm::itn::en::measure {
namespace {

// The first entry that ends the text wins, so a longer unit must stand before any unit that is its
// own ending: " kilo watt hours" before " watt hours", and that before " hours". The leading space
// makes a match start at a word boundary; without it "meters" would also match the end of
// "kilometers".
constexpr std::array<UnitMapping, 90> unitTable = {{
    {" kilo watt hours", "kWh"}, {" giga watt hours", "gWh"}, {" mega watt hours", "MWh"}, {" watt hours", "Wh"},
    {" kilograms force", "kgf"}, {" astronomical units", "au"}, {" miles per hour", "mph"},
    {" kilometers per hour", "km/h"}, {" square kilometers", "km²"}, {" square kilometer", "km²"},
    {" square meters", "m²"}, {" square meter", "m²"}, {" square feet", "sq ft"}, {" square foot", "sq ft"},
    {" square miles", "sq mi"}, {" square mile", "sq mi"}, {" cubic meters", "m³"}, {" cubic meter", "m³"},
    {" cubic deci meters", "dm³"}, {" cubic decimeters", "dm³"}, {" peta bytes", "pb"}, {" petabytes", "pb"},
    {" giga bytes", "gb"}, {" gigabytes", "gb"}, {" mega bytes", "mb"}, {" megabytes", "mb"},
    {" kilo bytes", "kb"}, {" kilobytes", "kb"}, {" kilobits", "kb"}, {" bytes", "b"},
    {" megawatts", "mW"}, {" megawatt", "mW"}, {" kilowatts", "kW"}, {" kilowatt", "kW"},
    {" gigawatts", "gW"}, {" watts", "W"}, {" watt", "W"}, {" horsepower", "hp"},
    {" gigabits per second", "gbps"}, {" gigabit per second", "gbps"}, {" megabits per second", "mbps"},
    {" megabit per second", "mbps"}, {" degrees celsius", "°C"}, {" degree celsius", "°C"},
    {" degrees fahrenheit", "°F"}, {" degree fahrenheit", "°F"}, {" kelvin", "K"}, {" megahertz", "mhz"},
    {" kilohertz", "khz"}, {" hertz", "hz"}, {" milli volt", "mv"}, {" millivolts", "mv"}, {" volts", "v"},
    {" volt", "v"}, {" mega siemens", "ms"}, {" micrometers", "μm"}, {" micrometer", "μm"},
    {" nanometers", "nm"}, {" nanometer", "nm"}, {" millimeters", "mm"}, {" millimeter", "mm"},
    {" centimeters", "cm"}, {" centimeter", "cm"}, {" kilometers", "km"}, {" kilometer", "km"},
    {" meters", "m"}, {" meter", "m"}, {" feet", "ft"}, {" foot", "ft"}, {" miles", "mi"}, {" mile", "mi"},
    {" ounces", "oz"}, {" ounce", "oz"}, {" kilograms", "kg"}, {" kilogram", "kg"}, {" grams", "g"},
    {" gram", "g"}, {" kilo liters", "kl"}, {" milliliters", "ml"}, {" milliliter", "ml"}, {" liters", "l"},
    {" liter", "l"}, {" c c", "cc"}, {" hectares", "ha"}, {" hectare", "ha"}, {" hours", "h"}, {" hour", "h"},
    {" lumens", "lm"}, {" lumen", "lm"}, {" percent", "%"},
}};

// Consulted by get_unit_symbol after unitTable, and not by the suffix search in
// parse_number_and_unit. "second" therefore works after "per", as in "ten meters per second",
// while "five seconds" alone is not read as a measure.
constexpr std::pair<std::string_view, std::string_view> fallbackWords[] = {
    {"foot", "ft"}, {"feet", "ft"}, {"mile", "mi"}, {"miles", "mi"}, {"hour", "h"}, {"hours", "h"},
    {"gram", "g"}, {"grams", "g"}, {"meter", "m"}, {"meters", "m"}, {"liter", "l"}, {"liters", "l"},
    {"litre", "l"}, {"litres", "l"}, {"second", "s"}, {"seconds", "s"}, {"minute", "min"}, {"minutes", "min"},
    {"hectare", "ha"}, {"hectares", "ha"}, {"kilogram", "kg"}, {"kilograms", "kg"}, {"kilometer", "km"},
    {"kilometers", "km"}, {"decimeter", "dm"}, {"decimeters", "dm"}, {"deci meter", "dm"}, {"deci meters", "dm"},
    {"nanometer", "nm"}, {"nanometers", "nm"}, {"centimeter", "cm"}, {"centimeters", "cm"},
    {"millimeter", "mm"}, {"millimeters", "mm"}, {"micrometer", "μm"}, {"micrometers", "μm"},
    {"milliliter", "ml"}, {"milliliters", "ml"},
};

// Decimal words through the decimal recogniser, others as a whole number.
std::optional<std::string> readNumber(std::string_view words) {
    words = text::trim(words);
    // The second test catches a number without an integer part, which after trimming has no space
    // in front of "point".
    if (words.find(" point ") != std::string_view::npos || words.starts_with("point ")) return decimal::parse(words);
    std::optional<cardinal::Number> value = cardinal::words_to_number(words);
    if (!value) return std::nullopt;
    return text::decimal(*value);
}

// Handles a bare number in front of the marker, with no unit of its own: "five per square meter"
// gives "5 /m²". Both the number and the unit after the marker must be readable.
std::optional<std::string> perPower(std::string_view t, std::string_view marker, std::string_view power) {
    std::size_t at = t.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::optional<std::string> number = readNumber(t.substr(0, at));
    std::optional<std::string> symbol = get_unit_symbol(t.substr(at + marker.size()));
    if (!number || !symbol) return std::nullopt;
    return *number + " /" + *symbol + std::string(power);
}

// Splits at the marker and returns the words before it, still unread, with the finished unit.
// Square feet and miles take the "sq" form, but cubic ones take the exponent: "square feet" is "sq
// ft", "cubic feet" is "ft³".
std::optional<std::pair<std::string, std::string>> poweredUnit(std::string_view text, std::size_t at,
                                                               std::string_view marker, bool square) {
    std::optional<std::string> symbol = get_unit_symbol(text.substr(at + marker.size()));
    if (!symbol) return std::nullopt;
    std::string unit;
    if (square && *symbol == "ft") {
        unit = "sq ft";
    } else if (square && *symbol == "mi") {
        unit = "sq mi";
    } else {
        unit = *symbol + (square ? "²" : "³");
    }
    return std::pair{std::string(text.substr(0, at)), unit};
}

}  // namespace

std::vector<UnitMapping> get_unit_mappings() { return {unitTable.begin(), unitTable.end()}; }

// Needs the whole text to be the unit, unlike the suffix search in parse_number_and_unit.
std::optional<std::string> get_unit_symbol(std::string_view input) {
    std::string_view words = text::trim(input);
    for (const UnitMapping& entry : get_unit_mappings()) {
        // Drops the leading space that the table keeps for suffix matching, since words is trimmed
        // and could not equal it otherwise.
        std::string_view spoken = entry.spoken.substr(1);
        if (words == spoken) return std::string(entry.symbol);
        while (spoken.ends_with('s')) spoken.remove_suffix(1);
        // The second comparison, with every final "s" removed, accepts singulars that the table
        // lacks: " kilobits" also answers to "kilobit".
        if (words == spoken) return std::string(entry.symbol);
    }
    for (auto [word, symbol] : fallbackWords)
        if (words == word) return std::string(symbol);
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view input) {
    std::string_view text = input;
    bool negative = false;
    // The sign is taken off before the number is read and put back in front of the digits at the
    // end.
    if (text.size() > 5 && text.starts_with("minus ")) {
        negative = true;
        text.remove_prefix(6);
    }
    std::string numberWords;
    std::string unit;
    if (text.size() > 14 && text.ends_with(" miles per hour")) {
        numberWords = text.substr(0, text.size() - 15);
        unit = "mph";
    } else if (std::size_t square = text.rfind(" square "); square != std::string_view::npos) {
        // Once " square " is found, an unknown unit after it refuses the text; the table search
        // below is not tried. The cubic branch does the same.
        auto parts = poweredUnit(text, square, " square ", true);
        if (!parts) return std::nullopt;
        std::tie(numberWords, unit) = *parts;
    } else if (std::size_t cubic = text.rfind(" cubic "); cubic != std::string_view::npos) {
        auto parts = poweredUnit(text, cubic, " cubic ", false);
        if (!parts) return std::nullopt;
        std::tie(numberWords, unit) = *parts;
    } else {
        bool found = false;
        for (const UnitMapping& entry : get_unit_mappings()) {
            // Table order matters here, because the loop stops at the first entry that fits.
            if (!text.ends_with(entry.spoken)) continue;
            numberWords = text::trim(text.substr(0, text.size() - entry.spoken.size()));
            unit = entry.symbol;
            found = true;
            break;
        }
        if (!found) return std::nullopt;
    }
    std::optional<std::string> number = readNumber(numberWords);
    if (!number) return std::nullopt;
    return std::pair{(negative ? "-" : "") + *number, unit};
}

std::optional<std::string> parse(std::string_view input) {
    std::string lowered = text::lower(text::trim(input));
    std::string_view t = lowered;
    std::optional<std::string> special;
    // Must come before the general " per " branch, which would read "sixty miles per hour" as "60
    // mi/h" instead of "60 mph".
    if (t.size() > 14 && t.ends_with(" miles per hour")) {
        if (auto number = readNumber(t.substr(0, t.size() - 15))) special = *number + " mph";
    } else if (std::string_view force = " kilograms force per square centimeter"; t.size() >= 38 && t.ends_with(force)) {
        // This fixed phrase is tested before " per square ", where "kilograms force" would be left
        // among the number words.
        if (auto number = readNumber(t.substr(0, t.size() - force.size()))) special = *number + " kgf/cm²";
    } else if (t.find(" per square ") != std::string_view::npos) {
        special = perPower(t, " per square ", "²");
    } else if (t.find(" per cubic ") != std::string_view::npos) {
        special = perPower(t, " per cubic ", "³");
    } else if (std::size_t per = t.find(" per "); per != std::string_view::npos) {
        // The part before "per" is a complete measure, so it may carry a sign or a power: "five
        // square meters per hour" gives "5 m²/h". The part after it is a unit without a number.
        auto first = parse_number_and_unit(t.substr(0, per));
        std::optional<std::string> second = get_unit_symbol(t.substr(per + 5));
        if (first && second) special = first->first + " " + first->second + "/" + *second;
    }
    // A special form that failed is not a refusal. "five gigabits per second" fails in the " per "
    // branch, as " gigabits" is not in the table, and then matches " gigabits per second" below to
    // give "5 gbps".
    if (special) return special;
    auto general = parse_number_and_unit(t);
    if (!general) return std::nullopt;
    return general->first + " " + general->second;
}

}  // namespace textnorm::itn::en::measure

namespace textnorm::itn::en::fraction {
namespace {

// Knows single-word denominators up to ninetieth. "second" is absent, since halves are handled by
// the caller.
std::optional<cardinal::Number> ordinalDenominator(std::string_view stem) {
    static constexpr std::pair<std::string_view, int> denominators[] = {
        {"third", 3},        {"fourth", 4},       {"fifth", 5},       {"sixth", 6},        {"seventh", 7},
        {"eighth", 8},       {"ninth", 9},        {"tenth", 10},      {"eleventh", 11},    {"twelfth", 12},
        {"thirteenth", 13},  {"fourteenth", 14},  {"fifteenth", 15},  {"sixteenth", 16},   {"seventeenth", 17},
        {"eighteenth", 18},  {"nineteenth", 19},  {"twentieth", 20},  {"thirtieth", 30},   {"fortieth", 40},
        {"fiftieth", 50},    {"sixtieth", 60},    {"seventieth", 70}, {"eightieth", 80},   {"ninetieth", 90},
    };
    for (auto [word, value] : denominators)
        if (word == stem) return value;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
    std::string lowered = text::lower(input);
    std::vector<std::string_view> words = text::splitWhitespace(lowered);
    if (words.size() < 2) return std::nullopt;
    std::string_view last = words.back();
    std::optional<cardinal::Number> denominator;
    bool plural = true;
    if (last == "half" || last == "quarter") {
        denominator = last == "half" ? 2 : 4;
        plural = false;
    } else if (last == "halves" || last == "quarters") {
        denominator = last == "halves" ? 2 : 4;
    } else if (last.ends_with('s')) {
        std::string_view stem = last.substr(0, last.size() - 1);
        denominator = ordinalDenominator(stem);
        if (!denominator) {
            // Denominators from a hundred up are looked up for plurals alone: "two hundredths"
            // gives "2/100", while the singular "hundredth" finds no denominator.
            static constexpr std::pair<std::string_view, int> pluralOnly[] = {
                {"hundredth", 100}, {"thousandth", 1000}, {"millionth", 1000000}, {"billionth", 1000000000}};
            for (auto [word, value] : pluralOnly)
                if (word == stem) denominator = value;
        }
    } else {
        denominator = ordinalDenominator(last);
        plural = false;
    }
    if (!denominator) return std::nullopt;
    std::optional<cardinal::Number> numerator = cardinal::words_to_number(text::join(words, 0, words.size() - 1));
    // The numerator must be positive, and exactly one with a singular denominator, so "three
    // quarter" is refused. The fraction is not reduced: "two quarters" gives "2/4".
    if (!numerator || *numerator <= 0 || (!plural && *numerator != 1)) return std::nullopt;
    return text::decimal(*numerator) + "/" + text::decimal(*denominator);
}

}  // namespace textnorm::itn::en::fraction
