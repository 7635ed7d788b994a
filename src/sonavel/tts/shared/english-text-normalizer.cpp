/*
 * Rewrites Roman list markers and written numerals as words by running regular expressions over
 * the text and replacing matches with readings. A transform given to apply() receives the captured
 * groups and returns words, or nothing to leave the match as written. The readings come from
 * SayAsInterpreter and are refused when they still hold digits. Roman markers go first, the
 * caller's grammar sees that result, and the numeral rules run only when the grammar changes
 * nothing. The compiled patterns and the units table are built once and only read afterwards.
 */
#include "sonavel/tts/shared/english-text-normalizer.hpp"

#include <charconv>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/unicode/regular-expression.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/string-utils.hpp"
#include "sonavel/tts/ssml/say-as-interpreter.hpp"

namespace sonavel::EnglishTextNormalizer {
namespace {

using platform::RegularExpression;
using Captures = std::vector<std::string>;
using Transform = std::function<std::optional<std::string>(const Captures&)>;

// The lookarounds of the numeral patterns keep a match from being part of a longer token: in
// "1,000" the cardinal pattern refuses "1" because a comma and a digit follow, and "000" because a
// comma precedes it.
struct Patterns {
    // Seven letters are enough, as XXXVIII (38) is the longest numeral up to 39; the two
    // alternatives refuse mixed case.
    RegularExpression romanParenthesized{R"((?<!\p{L})\(([ivx]{1,7}|[IVX]{1,7})\)(?![\p{L}0-9]))"};
    // Groups 1 and 3 hold the text around the numeral, which the rewrite must put back. A full
    // stop counts only when white space follows.
    RegularExpression romanEnumerator{R"((^[ \t]*|[;:,.]\s)([ivx]{1,7}|[IVX]{1,7})(\)(?![\p{L}0-9])|\.(?=\s)))",
                                      {.anchorsMatchLines = true}};
    // The form also matches an empty text; romanValue() refuses that by its value of 0.
    RegularExpression romanForm{R"(^(X{0,3})(IX|IV|V?I{0,3})$)"};
    RegularExpression meridiemTime{R"((?<![A-Za-z0-9.,:])(1[0-2]|[1-9]):([0-5][0-9])\s*([AaPp])(?:\.[Mm]\.?|[Mm])(?![A-Za-z]))"};
    RegularExpression decade{R"((?<![A-Za-z0-9.,:])'?([0-9]{4}|[0-9]{2})s(?![A-Za-z0-9]))"};
    RegularExpression decimal{R"((?<![A-Za-z0-9.,:])([0-9]+)\.([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
    RegularExpression ordinal{R"((?<![A-Za-z0-9.,:])([0-9]+)(st|nd|rd|th)(?![A-Za-z]))"};
    RegularExpression leadingZero{R"((?<![A-Za-z0-9.,:])(0[0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
    RegularExpression year{R"((?<![A-Za-z0-9.,:])([0-9]{4})(?![A-Za-z0-9])(?![.,:][0-9]))"};
    RegularExpression cardinal{R"((?<![A-Za-z0-9.,:])([0-9]+)(?![A-Za-z0-9])(?![.,:][0-9]))"};
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

const std::map<std::string, int, std::less<>>& romanUnits() {
    static const std::map<std::string, int, std::less<>> units = {
        {"", 0}, {"I", 1}, {"II", 2}, {"III", 3}, {"IV", 4}, {"V", 5}, {"VI", 6}, {"VII", 7}, {"VIII", 8}, {"IX", 9},
    };
    return units;
}

// Every match rewritten from the last to the first, so that each byte range still points at
// what it was found on when it is replaced.
std::string apply(const RegularExpression& pattern, std::string_view text, const Transform& transform) {
    const auto matches = pattern.allMatches(text);
    std::string result(text);
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        Captures captures;
        for (std::size_t group = 0; group <= match->groupCount(); ++group) {
            captures.emplace_back(match->text(group).value_or(std::string_view()));
        }
        if (auto replacement = transform(captures)) {
            const auto range = match->range();
            result.replace(range.begin, range.length(), *replacement);
        }
    }
    return result;
}

bool containsDigit(std::string_view text) {
    for (const char32_t scalar : platform::toScalars(text)) {
        if (platform::hasNumericType(scalar)) return true;
    }
    return false;
}

// A reading is used only when it is words: hyphens of compound numbers become spaces, and a
// reading that gave its digits back is refused.
std::optional<std::string> spoken(std::string reading) {
    for (char& c : reading) {
        if (c == '-') c = ' ';
    }
    if (containsDigit(reading)) return std::nullopt;
    return reading;
}

std::optional<std::string> spokenAs(std::string_view content, std::string_view kind) {
    return spoken(SayAsInterpreter::interpret(content, kind));
}

// Digit readings keep their hyphens and are only tested for numerals.
std::optional<std::string> digitWords(std::string_view content) {
    auto reading = SayAsInterpreter::interpret(content, "digits");
    if (containsDigit(reading)) return std::nullopt;
    return reading;
}

// "xiv" becomes "XIV": one X gives 10 and IV gives 4, so 14. "IIII" and "VX" do not fit the form
// and give none.
std::optional<int> romanValue(std::string_view numeral) {
    const std::string upper = platform::uppercased(numeral);
    const auto form = patterns().romanForm.firstMatch(upper);
    if (!form) return std::nullopt;
    const auto tens = form->text(1).value_or(std::string_view());
    const auto units = romanUnits().find(form->text(2).value_or(std::string_view()));
    if (units == romanUnits().end()) return std::nullopt;
    const int value = 10 * static_cast<int>(tens.size()) + units->second;
    if (value < 1 || value > 39) return std::nullopt;
    return value;
}

// True for "i" and for lower-case numerals of two or more letters that are not all x, such as "iv"
// or "xi". "v", "x", "xx" and upper-case forms are spelled only when the text holds a second
// marker.
bool isSelfEvidentEnumerator(std::string_view numeral) {
    bool lower = true;
    bool beyondX = false;
    for (const char c : numeral) {
        if (c < 'a' || c > 'z') lower = false;
        if (c != 'x') beyondX = true;
    }
    if (!lower) return false;
    return numeral == "i" || (numeral.size() >= 2 && beyondX);
}

// The two patterns cannot count one marker twice, since the second allows no opening parenthesis
// ahead of the numeral.
std::size_t romanEnumeratorMatchCount(std::string_view text) {
    std::size_t count = 0;
    for (const auto& match : patterns().romanParenthesized.allMatches(text)) {
        if (romanValue(match.text(1).value_or(std::string_view()))) ++count;
    }
    for (const auto& match : patterns().romanEnumerator.allMatches(text)) {
        if (romanValue(match.text(2).value_or(std::string_view()))) ++count;
    }
    return count;
}

std::optional<std::string> romanWords(std::string_view numeral, bool selfEvidentOnly) {
    if (selfEvidentOnly && !isSelfEvidentEnumerator(numeral)) return std::nullopt;
    const auto value = romanValue(numeral);
    if (!value) return std::nullopt;
    return spokenAs(std::to_string(*value), "cardinal");
}

// The whole text must be consumed, and a number too large for Integer gives none rather than a cut
// value.
template <class Integer>
std::optional<Integer> parsed(std::string_view digits) {
    Integer value{};
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string pluralizeLastWord(const std::string& words) {
    std::vector<std::string> pieces;
    for (const auto piece : StringUtils::splitDroppingEmpty(words, ' ')) pieces.emplace_back(piece);
    if (pieces.empty()) return words;
    auto& last = pieces.back();
    // "nineteen ninety" becomes "nineteen nineties"; a word without a final y gains an s.
    if (last.back() == 'y') {
        last.pop_back();
        last += "ies";
    } else {
        last += "s";
    }
    std::string joined;
    for (const auto& piece : pieces) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    return joined;
}

std::optional<std::string> spellMeridiemTime(const Captures& c) {
    auto words = spokenAs(c[1] + ":" + c[2], "time");
    if (!words) return std::nullopt;
    return *words + (platform::lowercased(c[3]) == "p" ? " p m" : " a m");
}

std::optional<std::string> spellDecade(const Captures& c) {
    const std::string& digits = c[1];
    // "1995s" is left as written, and the zero test below does the same for "00s".
    if (digits.back() != '0') return std::nullopt;
    const auto value = parsed<std::int64_t>(digits);
    if (!value || *value == 0) return std::nullopt;
    auto words = spokenAs(digits, digits.size() == 4 ? "year" : "cardinal");
    if (!words || words->empty()) return std::nullopt;
    return pluralizeLastWord(*words);
}

std::optional<std::string> spellDecimal(const Captures& c) {
    const auto whole = spokenAs(c[1], "cardinal");
    if (!whole) return std::nullopt;
    const auto fraction = digitWords(c[2]);
    if (!fraction) return std::nullopt;
    return *whole + " point " + *fraction;
}

std::optional<std::string> spellOrdinal(const Captures& c) {
    const auto number = parsed<std::int64_t>(c[1]);
    if (!number) return std::nullopt;
    // 111 has lastTwo 11 and keeps "th", while 21 ends in 1 outside 11 to 13 and needs "st". A
    // suffix that does not fit, as in "22th", leaves the text as written.
    const auto lastTwo = *number % 100;
    const auto last = *number % 10;
    const char* expected = "th";
    if (lastTwo < 11 || lastTwo > 13) {
        if (last == 1) expected = "st";
        else if (last == 2) expected = "nd";
        else if (last == 3) expected = "rd";
    }
    if (platform::lowercased(c[2]) != expected) return std::nullopt;
    return spokenAs(c[1], "ordinal");
}

std::optional<std::string> spellYear(const Captures& c) {
    const auto value = parsed<int>(c[1]);
    // Four digits outside this range fall through to the cardinal rule, so 3000 is not read as a
    // year.
    if (!value || *value < 1000 || *value > 2099) return std::nullopt;
    return spokenAs(c[1], "year");
}

}  // namespace

std::string spellRomanEnumerators(std::string_view text) {
    // Counted once, before the first pass rewrites markers that the count depends on. A lone "(V)"
    // stays as written, but beside "(I)" both are spelled.
    const auto candidates = romanEnumeratorMatchCount(text);
    if (candidates == 0) return std::string(text);
    const bool selfEvidentOnly = candidates == 1;
    const auto parenthesized = apply(patterns().romanParenthesized, text, [&](const Captures& c) -> std::optional<std::string> {
        auto words = romanWords(c[1], selfEvidentOnly);
        if (!words) return std::nullopt;
        return "(" + *words + ")";
    });
    return apply(patterns().romanEnumerator, parenthesized, [&](const Captures& c) -> std::optional<std::string> {
        auto words = romanWords(c[2], selfEvidentOnly);
        if (!words) return std::nullopt;
        return c[1] + *words + c[3];
    });
}

std::string spellNumericForms(std::string_view text) {
    // The order matters for whole numbers: leading zeros go before years and cardinals so that
    // "007" is read by its digits, and years before cardinals so that 1984 is not taken as a plain
    // count.
    const auto& p = patterns();
    std::string result = apply(p.meridiemTime, text, spellMeridiemTime);
    result = apply(p.decade, result, spellDecade);
    result = apply(p.decimal, result, spellDecimal);
    result = apply(p.ordinal, result, spellOrdinal);
    result = apply(p.leadingZero, result, [](const Captures& c) { return digitWords(c[1]); });
    result = apply(p.year, result, spellYear);
    return apply(p.cardinal, result, [](const Captures& c) { return spokenAs(c[1], "cardinal"); });
}

std::string normalizeForFrontend(std::string_view text, const Grammar& grammar) {
    const std::string enumerated = spellRomanEnumerators(text);
    if (grammar) {
        // The comparison is with the text the grammar was given, so Roman markers spelled above do
        // not count as a change. Any change by the grammar ends the work here and the numeral
        // rules are skipped.
        if (auto spokenText = grammar(enumerated); spokenText && *spokenText != enumerated) return *spokenText;
    }
    return spellNumericForms(enumerated);
}

}  // namespace sonavel::EnglishTextNormalizer
