/*
 * Rewrites a string through ordered replacement passes, so the order of the tables and rules
 * decides the result. normalize() runs the punctuation pairs as plain text replacements, then
 * hands the string to the abbreviation and number patterns, which share replace() as their engine.
 * Several number rules leave digits behind on purpose, and the last rule turns those into words by
 * way of expandNumber() and magnitudeWords(). The two pattern lists are built on first use and
 * only read afterwards; no other state survives a call.
 */
#include "sonavel/tts/luxtts/luxtts-english-normalizer.hpp"

#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "platform/unicode/number-spellout.hpp"
#include "platform/unicode/regular-expression.hpp"
#include "sonavel/shared/number-text.hpp"

namespace sonavel::LuxTtsEnglishNormalizer {
namespace {

using platform::RegularExpression;
using Groups = std::vector<std::string>;

// Applied from top to bottom, so a later pair sees what an earlier one wrote: three ideographic
// full stops first become "..." and then the single ellipsis character of the last pair.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> punctuationMap = {{
    {"\uFF0C", ","}, {"\u3002", "."}, {"\uFF01", "!"}, {"\uFF1F", "?"}, {"\uFF1B", ";"},
    {"\uFF1A", ":"}, {"\u3001", ","}, {"\u2018", "'"}, {"\u201C", "\""}, {"\u201D", "\""},
    {"\u2019", "'"}, {"\u22EF", "\u2026"}, {"\u00B7\u00B7\u00B7", "\u2026"}, {"\u30FB\u30FB\u30FB", "\u2026"}, {"...", "\u2026"},
}};

// Matched as whole words in either case, so "mr" does not fire inside "mrs" and the order of the
// entries does not matter. The expansion is inserted in lower case whatever the case of the match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> abbreviations = {{
    {"mrs", "misess"},     {"mr", "mister"},    {"dr", "doctor"},      {"st", "saint"},        {"co", "company"},
    {"jr", "junior"},      {"maj", "major"},    {"gen", "general"},    {"drs", "doctors"},     {"rev", "reverend"},
    {"lt", "lieutenant"},  {"hon", "honorable"}, {"sgt", "sergeant"},  {"capt", "captain"},    {"esq", "esquire"},
    {"ltd", "limited"},    {"col", "colonel"},  {"ft", "fort"},        {"etc", "et cetera"},   {"btw", "by the way"},
}};

// Cardinals whose ordinal is not simply the word plus "th"; without these entries ordinalize()
// would produce "fiveth", "eightth" or "twelveth".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> irregularOrdinals = {{
    {"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
    {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"},
}};

// Must stay ordered from largest to smallest, because magnitudeWords() takes off one scale after
// another and carries the remainder down.
constexpr std::array<std::pair<std::uint64_t, std::string_view>, 4> scales = {{
    {1000000000000ULL, "trillion"}, {1000000000ULL, "billion"}, {1000000ULL, "million"}, {1000ULL, "thousand"},
}};

// A pattern with the function that builds its replacement. The function receives the whole match
// as group 0 and the captures after it.
struct NumberRule {
    RegularExpression pattern;
    std::function<std::string(const Groups&)> transform;
};

// The search resumes behind the inserted text, so a replacement that contains the searched string
// is not replaced again. from must not be empty: an empty string is found at every position and
// the loop would not end.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

// Every match replaced, from the last to the first so that earlier positions stay valid.
std::string replace(const RegularExpression& rule, std::string_view text, const std::function<std::string(const Groups&)>& transform) {
    const auto matches = rule.allMatches(text);
    std::string result(text);
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        Groups groups;
        // A capture that took no part in the match becomes an empty string, which keeps the group
        // numbers aligned with the pattern.
        for (std::size_t g = 0; g <= match->groupCount(); ++g) groups.emplace_back(g == 0 ? match->text() : match->text(g).value_or(""));
        const auto range = match->range();
        result.replace(range.begin, range.length(), transform(groups));
    }
    return result;
}

std::string removing(std::string text, char character) {
    std::erase(text, character);
    return text;
}

// Recurses on the count of each scale: 1234567 gives "one million", then 234 thousands, then 567,
// joined as "one million, two hundred thirty-four thousand, five hundred sixty-seven". Counts
// above 999 trillion work the same way, so 10^15 reads "one thousand trillion".
std::string magnitudeWords(std::uint64_t n) {
    if (n < 1000) return platform::spelledOutCardinal(static_cast<std::int64_t>(n)).value_or(std::to_string(n));
    std::string words;
    const auto add = [&](const std::string& part) { words += (words.empty() ? "" : ", ") + part; };
    for (const auto& [scale, name] : scales) {
        if (n < scale) continue;
        add(magnitudeWords(n / scale) + " " + std::string(name));
        n %= scale;
    }
    // Zero is spelled only when it is the whole number; 1000 must end after "one thousand".
    if (n > 0) add(magnitudeWords(n));
    return words;
}

// Numbers between 1000 and 3000 are mostly read in pairs, like years: 1900 is "nineteen hundred",
// 1905 "nineteen oh five", 2010 "twenty ten". 1000 itself, 2000 to 2009 and everything outside
// that range keep the ordinary reading. The outer spaces separate the words from letters that
// touched the digits.
std::string expandNumber(std::int64_t n) {
    if (n == 2000) return " two thousand ";
    if (n > 2000 && n < 2010) return " two thousand " + cardinalWords(n % 100) + " ";
    if ((n > 1000 && n < 2000) || (n >= 2010 && n < 3000)) {
        const std::int64_t high = n / 100, low = n % 100;
        if (low == 0) return " " + cardinalWords(high) + " hundred ";
        if (low < 10) return " " + cardinalWords(high) + " oh " + cardinalWords(low) + " ";
        return " " + cardinalWords(high) + " " + cardinalWords(low) + " ";
    }
    return " " + cardinalWords(n) + " ";
}

// Halves and quarters need their own words, since the ordinals of 2 and 4 would give "second" and
// "fourth"; 1/3 goes through ordinalize() and becomes "one third".
std::string expandFraction(std::int64_t numerator, std::int64_t denominator) {
    if (denominator == 2) return numerator == 1 ? " one half " : " " + cardinalWords(numerator) + " halves ";
    if (denominator == 4) return numerator == 1 ? " one quarter " : " " + cardinalWords(numerator) + " quarters ";
    return " " + cardinalWords(numerator) + " " + ordinalize(cardinalWords(denominator)) + " ";
}

// Returns the amounts still in digits and relies on the last number rule to spell them: "$3.50"
// becomes "3 dollars, 50 cents" here and words later. A part that does not parse counts as zero
// and is left out, and an amount with more than one point is passed through with "dollars" behind
// it.
std::string expandDollars(const std::string& amount) {
    // Starts with one empty piece so that back() is valid for the first character, also when the
    // amount begins with a point.
    std::vector<std::string> pieces{""};
    for (const char c : amount) {
        if (c == '.') pieces.emplace_back();
        else pieces.back() += c;
    }
    if (pieces.size() > 2) return " " + amount + " dollars ";
    const std::int64_t dollars = parseInt64(pieces[0]).value_or(0);
    const std::int64_t cents = pieces.size() == 2 ? parseInt64(pieces[1]).value_or(0) : 0;
    const std::string dollarUnit = dollars == 1 ? "dollar" : "dollars";
    const std::string centUnit = cents == 1 ? "cent" : "cents";
    if (dollars != 0 && cents != 0) return " " + std::to_string(dollars) + " " + dollarUnit + ", " + std::to_string(cents) + " " + centUnit + " ";
    if (dollars != 0) return " " + std::to_string(dollars) + " " + dollarUnit + " ";
    if (cents != 0) return " " + std::to_string(cents) + " " + centUnit + " ";
    return " zero dollars ";
}

// The order matters. Currency must run before the decimal rule, which would otherwise split
// "$3.50" at its point, and ordinals before the plain digits, which would otherwise turn "21st"
// into "twenty-one" and a stray "st". Percentages may follow decimals because "3.5%" has then
// become "3 point 5%", where "5%" still matches.
const std::vector<NumberRule>& numberRules() {
    static const std::vector<NumberRule> rules = [] {
        std::vector<NumberRule> made;
        const auto add = [&](std::string_view pattern, std::function<std::string(const Groups&)> transform) {
            made.push_back({RegularExpression(pattern), std::move(transform)});
        };
        // Runs first so that the later patterns see plain digits: "1,234,567" becomes "1234567".
        // The match has to end in a digit, so the comma after "1999," in a sentence stays.
        add(R"(([0-9][0-9\,]+[0-9]))", [](const Groups& g) { return removing(g[1], ','); });
        add(R"(£([0-9\,]*[0-9]+))", [](const Groups& g) { return g[1] + " pounds"; });
        add(R"(\$([0-9\.\,]*[0-9]+))", [](const Groups& g) { return expandDollars(g[1]); });
        add(R"(([0-9]+)/([0-9]+))", [](const Groups& g) { return expandFraction(parseInt64(g[1]).value_or(0), parseInt64(g[2]).value_or(1)); });
        add(R"(([0-9]+\.[0-9]+))", [](const Groups& g) { return replacingAll(g[1], ".", " point "); });
        add(R"(([0-9\.\,]*[0-9]+%))", [](const Groups& g) { return replacingAll(g[1], "%", " percent"); });
        add(R"([0-9]+(st|nd|rd|th))", [](const Groups& g) { return " " + ordinalWords(g[0]) + " "; });
        // Catches the digits that are left, including those the earlier rules wrote, so it has to
        // remain last.
        add(R"([0-9]+)", [](const Groups& g) { return expandNumber(parseInt64(g[0]).value_or(0)); });
        return made;
    }();
    return rules;
}

// The stored views point into the constant table, which lives as long as the program, so the list
// can keep them without copying.
const std::vector<std::pair<RegularExpression, std::string_view>>& abbreviationRules() {
    static const auto rules = [] {
        std::vector<std::pair<RegularExpression, std::string_view>> made;
        for (const auto& [abbreviation, expansion] : abbreviations) {
            made.emplace_back(RegularExpression("\\b" + std::string(abbreviation) + "\\b", {.caseInsensitive = true}), expansion);
        }
        return made;
    }();
    return rules;
}

}  // namespace

std::string normalize(std::string_view text) {
    // Punctuation goes first because the number patterns know only ASCII marks: a full-width comma
    // between digits must become "," before the comma rule can remove it.
    std::string result = mapPunctuations(text);
    for (const auto& [pattern, expansion] : abbreviationRules()) {
        result = replace(pattern, result, [expansion](const Groups&) { return std::string(expansion); });
    }
    return normalizeNumbers(result);
}

std::string mapPunctuations(std::string_view text) {
    std::string result(text);
    for (const auto& [from, to] : punctuationMap) result = replacingAll(std::move(result), from, to);
    return result;
}

std::string normalizeNumbers(std::string_view text) {
    std::string result(text);
    for (const auto& rule : numberRules()) result = replace(rule.pattern, result, rule.transform);
    return result;
}

std::string cardinalWords(std::int64_t value) {
    // The magnitude unsigned, so that the most negative value reads like any other.
    if (value < 0) return "minus " + magnitudeWords(0 - static_cast<std::uint64_t>(value));
    return magnitudeWords(static_cast<std::uint64_t>(value));
}

// Only the part after the last space or hyphen changes, and the separator is put back as it was:
// "one hundred twenty-one" splits into "one hundred twenty", "-" and "one", and becomes "one
// hundred twenty-first".
std::string ordinalize(std::string_view words) {
    const std::size_t cut = words.find_last_of(" -");
    const std::string_view head = cut == std::string_view::npos ? std::string_view() : words.substr(0, cut);
    const std::string_view separator = cut == std::string_view::npos ? std::string_view() : words.substr(cut, 1);
    const std::string_view last = cut == std::string_view::npos ? words : words.substr(cut + 1);
    std::string ordinal;
    for (const auto& [word, irregular] : irregularOrdinals) {
        if (word == last) ordinal = irregular;
    }
    // Regular endings: "twenty" loses its y and becomes "twentieth", "hundred" becomes
    // "hundredth".
    if (ordinal.empty()) ordinal = last.ends_with('y') ? std::string(last.substr(0, last.size() - 1)) + "ieth" : std::string(last) + "th";
    return head.empty() ? ordinal : std::string(head) + std::string(separator) + ordinal;
}

// Uses cardinalWords() and not the paired reading of expandNumber(), so "1905th" is "one thousand,
// nine hundred fifth".
std::string ordinalWords(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const auto value = parseInt64(text.substr(0, digits));
    return value ? ordinalize(cardinalWords(*value)) : std::string(text);
}

}  // namespace sonavel::LuxTtsEnglishNormalizer
