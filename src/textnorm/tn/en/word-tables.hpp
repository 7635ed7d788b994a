/*
 * Holds the rows as compile-time arrays of string views over literals, so using them needs no
 * set-up and no allocation. Abbreviations are pairs of written and spoken form, the parts of
 * electronic addresses are plain word lists, and units carry a key with two spoken forms. The
 * arrays are inline, which lets many source files include them and still share one definition.
 * Nothing here does any matching: the rules about case, position and longest match belong to the
 * code that reads the tables.
 */
#pragma once
// The English word tables read by the written-to-spoken rules and by the grammar writer
// (tools/textnorm-grammars), so that both read abbreviations, addresses and units alike.
// Constants only: the writer includes this header without linking the library.

#include <string_view>
#include <utility>

namespace textnorm::tn::en::tables {

using Row = std::pair<std::string_view, std::string_view>;

// Abbreviations and their spoken forms, matched exactly.
inline constexpr Row whitelist[] = {
    {"Dr.", "doctor"},        {"Dr", "doctor"},           {"Mrs.", "misses"},      {"Mrs", "misses"},
    {"Mr.", "mister"},        {"Mr", "mister"},           {"Ms.", "miss"},         {"Ms", "miss"},
    {"St.", "saint"},         {"St", "saint"},            {"Prof.", "professor"},  {"Jr.", "junior"},
    {"Sr.", "senior"},        {"Gen.", "general"},        {"Gov.", "governor"},    {"Sgt.", "sergeant"},
    {"Capt.", "captain"},     {"Lt.", "lieutenant"},      {"Rev.", "reverend"},    {"e.g.", "for example"},
    {"i.e.", "that is"},      {"etc.", "et cetera"},      {"vs.", "versus"},       {"vs", "versus"},
    {"ft.", "feet"},          {"in.", "inches"},          {"oz.", "ounces"},       {"lb.", "pounds"},
    {"lbs.", "pounds"},       {"Ave.", "avenue"},         {"Blvd.", "boulevard"},  {"Dept.", "department"},
    {"Inc.", "incorporated"}, {"Corp.", "corporation"},   {"Ltd.", "limited"},     {"Co.", "company"},
    {"No.", "number"},        {"approx.", "approximately"}, {"tv", "TV"},          {"ssn", "SSN"},
    {"401(k)", "four oh one k"},
};

// The word sets of electronic addresses, all in small letters.
inline constexpr std::string_view protocolUpper[] = {"http", "https", "www", "ftp"};
// Stored without the leading period. "io" stands here although it has two letters, and no entry is
// repeated in cctld, so a word found in one list is not found in the other.
inline constexpr std::string_view gtld[] = {"com", "org", "net", "edu", "gov", "mil", "int", "info", "biz", "io"};
// Several of these are also everyday words, such as "it", "us", "no", "in", "at" and "be". A match
// means something just where an address can end, not in running text.
inline constexpr std::string_view cctld[] = {"de", "fr", "it", "sm", "uk", "us", "ca", "au", "jp", "cn", "ru", "es",
                                             "nl", "se", "no", "fi", "dk", "pl", "br", "in", "mx", "kr", "ch", "at",
                                             "be", "pt", "gr", "ie", "cz", "hu", "ro", "tr", "za", "nz", "sg", "hk"};
// These words all stand in labelWords as well, so a change to one list usually calls for the same
// change in the other.
inline constexpr std::string_view brand[] = {"nvidia", "cuda", "dgx", "rtx", "basepod"};
// The entries are in small letters in spite of the array's name, and have no leading period. "htm"
// is also the start of "html", so a reader has to compare the whole extension.
inline constexpr std::string_view extensionUpper[] = {"html", "htm", "xml", "css", "json", "php", "asp", "sql"};
// The words a run-together label splits into.
inline constexpr std::string_view labelWords[] = {"drive", "sim",        "early",    "access", "program", "rtx",
                                                  "developer", "basepod", "cuda",     "cv",     "enterprise",
                                                  "services",  "nvidia",  "dgx",      "pro",    "help"};

// Units after a number: the written key, the singular and the plural.
struct Unit {
    // Case matters: "l" and "L" have a row each. A key may hold a space ("sq ft"), a slash
    // ("km/h") or characters of more than one byte ("°C", "m³"), so its size is in bytes, not in
    // characters.
    std::string_view key;
    // May be several words, as in "degree Celsius", and different keys may share it: "lb" and
    // "lbs" are both "pound".
    std::string_view singular;
    // Written out because adding an "s" would not do: "foot" becomes "feet", "mile per hour"
    // becomes "miles per hour", and "hertz" stays the same.
    std::string_view plural;
};
// The rows are not sorted by length, and short keys begin longer ones: "m" comes before "m/s",
// "mph" and "min". Code that matches by prefix and stops at the first hit would read "m/s" as
// meters.
inline constexpr Unit units[] = {
    {"mm", "millimeter", "millimeters"},
    {"cm", "centimeter", "centimeters"},
    {"m", "meter", "meters"},
    {"km", "kilometer", "kilometers"},
    {"in", "inch", "inches"},
    {"ft", "foot", "feet"},
    {"yd", "yard", "yards"},
    {"mi", "mile", "miles"},
    {"mg", "milligram", "milligrams"},
    {"g", "gram", "grams"},
    {"kg", "kilogram", "kilograms"},
    {"lb", "pound", "pounds"},
    {"lbs", "pound", "pounds"},
    {"oz", "ounce", "ounces"},
    {"t", "ton", "tons"},
    {"ml", "milliliter", "milliliters"},
    {"l", "liter", "liters"},
    {"L", "liter", "liters"},
    {"gal", "gallon", "gallons"},
    {"km/h", "kilometer per hour", "kilometers per hour"},
    {"kmh", "kilometer per hour", "kilometers per hour"},
    {"mph", "mile per hour", "miles per hour"},
    {"m/s", "meter per second", "meters per second"},
    {"kph", "kilometer per hour", "kilometers per hour"},
    {"mbps", "megabit per second", "megabits per second"},
    {"gbps", "gigabit per second", "gigabits per second"},
    {"kbps", "kilobit per second", "kilobits per second"},
    {"s", "second", "seconds"},
    {"sec", "second", "seconds"},
    {"min", "minute", "minutes"},
    {"h", "hour", "hours"},
    {"hr", "hour", "hours"},
    {"hrs", "hour", "hours"},
    {"°C", "degree Celsius", "degrees Celsius"},
    {"°F", "degree Fahrenheit", "degrees Fahrenheit"},
    {"°K", "kelvin", "kelvin"},
    {"C", "degree Celsius", "degrees Celsius"},
    {"F", "degree Fahrenheit", "degrees Fahrenheit"},
    {"KB", "kilobyte", "kilobytes"},
    {"MB", "megabyte", "megabytes"},
    {"GB", "gigabyte", "gigabytes"},
    {"TB", "terabyte", "terabytes"},
    {"sq ft", "square foot", "square feet"},
    {"sq m", "square meter", "square meters"},
    {"sq km", "square kilometer", "square kilometers"},
    {"mm³", "cubic millimeter", "cubic millimeters"},
    {"cm³", "cubic centimeter", "cubic centimeters"},
    {"m³", "cubic meter", "cubic meters"},
    {"km³", "cubic kilometer", "cubic kilometers"},
    {"Hz", "hertz", "hertz"},
    {"kHz", "kilohertz", "kilohertz"},
    {"MHz", "megahertz", "megahertz"},
    {"GHz", "gigahertz", "gigahertz"},
    {"psi", "p s i", "p s i"},
    {"atm", "atmosphere", "atmospheres"},
    {"%", "percent", "percent"},
};

}  // namespace textnorm::tn::en::tables
