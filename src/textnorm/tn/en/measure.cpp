/*
 * Turns measured quantities and ranges into words. measure::parse tries a decimal tied to a word,
 * an area or volume size, a number with a unit from tables::units and last a rate, whose left side
 * goes back through measure::parse. range::parse splits at a separator and hands the sides to the
 * cardinal, money, time, date or measure readers. The first form that gives a reading wins, and no
 * state is kept between calls.
 */
#include "textnorm/tn/en/measure.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/cardinal.hpp"
#include "textnorm/tn/en/date.hpp"
#include "textnorm/tn/en/money.hpp"
#include "textnorm/tn/en/number-words.hpp"
#include "textnorm/tn/en/time.hpp"
#include "textnorm/tn/en/word-tables.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace textnorm::tn::en::measure {
namespace {

using UnitInfo = tables::Unit;

std::optional<UnitInfo> unit(std::string_view key) {
    for (const UnitInfo& u : tables::units)
        if (u.key == key) return u;
    return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::string> wordsAnd(std::string_view digits) {
    std::optional<text::UInt128> value = parse_uint128(digits);
    if (!value) return std::nullopt;
    return number_to_words_and(*value);
}

// The word after the hyphen is kept as written, without the units table: "2.5-inch" is "two point
// five inch", and "1.5X" is cut into 1.5 and "x". Numbers without a full stop are left to the
// later readers.
std::optional<std::string> hyphenatedDecimal(std::string_view t) {
    std::string_view number;
    std::string unitText;
    if (std::size_t hyphen = t.find('-'); hyphen != std::string_view::npos) {
        number = t.substr(0, hyphen);
        unitText = t.substr(hyphen + 1);
    } else if (t.ends_with('x') || t.ends_with('X')) {
        number = t.substr(0, t.size() - 1);
        unitText = "x";
    } else {
        return std::nullopt;
    }
    if (unitText.empty() || !std::all_of(unitText.begin(), unitText.end(), isAsciiLetter)) return std::nullopt;
    std::size_t point = number.find('.');
    if (point == std::string_view::npos || point + 1 == number.size()) return std::nullopt;
    std::string_view fraction = number.substr(point + 1);
    if (!all_ascii_digits(fraction)) return std::nullopt;
    std::optional<std::string> integer = wordsAnd(text::without(number.substr(0, point), ','));
    if (!integer) return std::nullopt;
    return *integer + " point " + spell_digits(fraction) + " " + unitText;
}

// Splits "3x4 m2" at the first space and then at the x, giving 3, 4 and the code. Both sides must
// be bare digits, so a third factor, as in "2x3x4 m3", leaves "3x4" on the right and is refused.
std::optional<std::string> dimensions(std::string_view t) {
    static constexpr std::pair<std::string_view, std::string_view> codes[] = {
        {"m2", "square meters"},  {"m²", "square meters"},      {"km2", "square kilometers"},
        {"km²", "square kilometers"}, {"cm2", "square centimeters"}, {"cm²", "square centimeters"},
        {"mm2", "square millimeters"}, {"mm²", "square millimeters"}, {"ft2", "square feet"},
        {"m3", "cubic meters"},   {"m³", "cubic meters"},       {"km3", "cubic kilometers"},
        {"km³", "cubic kilometers"}};
    std::size_t space = t.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view code = t.substr(space + 1);
    std::string_view spoken;
    for (auto [c, s] : codes)
        if (c == code) spoken = s;
    if (spoken.empty()) return std::nullopt;
    std::string_view size = t.substr(0, space);
    std::size_t x = size.find_first_of("xX");
    if (x == std::string_view::npos) return std::nullopt;
    std::optional<std::string> first = all_ascii_digits(size.substr(0, x)) ? wordsAnd(size.substr(0, x)) : std::nullopt;
    std::optional<std::string> second = all_ascii_digits(size.substr(x + 1)) ? wordsAnd(size.substr(x + 1)) : std::nullopt;
    if (!first || !second) return std::nullopt;
    return *first + " by " + *second + " " + std::string(spoken);
}

// The reading of the number in front of a unit, and whether it takes the singular.
std::optional<std::string> numberWithUnit(std::string_view number, std::string_view key, const UnitInfo& info) {
    if (number.empty()) return std::nullopt;
    // Four digits ending in 0 before "s" could be a decade, so "1990 s" is refused here while
    // "1995 s" goes on.
    if (key == "s" && number.size() == 4 && all_ascii_digits(number) && number.back() == '0') return std::nullopt;
    std::vector<std::string_view> words = text::splitWhitespace(number);
    if (words.size() >= 2) {
        std::string scale = text::lower(words.back());
        if (scale == "million" || scale == "billion" || scale == "thousand" || scale == "trillion") {
            // The length of the head comes from pointer arithmetic, so the pieces must be views
            // into `number` and not copies. "2,000 Million" gives the head "2,000" and the scale
            // "million"; a head that is not whole digits falls through to the check below, which
            // refuses letters.
            std::string_view head = text::trim(number.substr(0, static_cast<std::size_t>(words.back().data() - number.data())));
            std::string digits = text::without(head, ',');
            if (all_ascii_digits(digits))
                if (auto reading = wordsAnd(digits)) return *reading + " " + scale + " " + std::string(info.plural);
        }
    }
    bool negative = number.starts_with('-');
    if (negative) number = text::trim(number.substr(1));
    std::string plain = text::without(number, ',');
    if (plain.empty() || !std::all_of(plain.begin(), plain.end(), [](char c) { return isDigit(c) || c == '.'; }))
        return std::nullopt;
    std::string sign = negative ? "minus " : "";
    if (std::size_t point = plain.find('.'); point != std::string::npos) {
        if (plain.find('.', point + 1) != std::string::npos) return std::nullopt;
        std::string_view integerText = std::string_view(plain).substr(0, point);
        // An empty integer part counts as 0, so ".5" starts with "zero point". A 64-bit value is
        // far below the 10^21 limit of number_to_words_and, so that result can be dereferenced.
        std::optional<std::int64_t> integer = integerText.empty() ? std::optional<std::int64_t>(0) : parse_int64(integerText);
        if (!integer || *integer < 0) return std::nullopt;
        return sign + *number_to_words_and(static_cast<text::UInt128>(*integer)) + " point " +
               spell_digits(std::string_view(plain).substr(point + 1)) + " " + std::string(info.plural);
    }
    std::optional<text::UInt128> value = parse_uint128(plain);
    if (!value) return std::nullopt;
    std::optional<std::string> reading = number_to_words_and(*value);
    if (!reading) return std::nullopt;
    // The sign plays no part in this choice: 1 and -1 both take the singular. The decimal branch
    // above uses the plural even for 1.0.
    return sign + *reading + " " + std::string(*value == 1 ? info.singular : info.plural);
}

std::optional<std::string> numberAndUnit(std::string_view t) {
    std::vector<std::pair<std::string_view, UnitInfo>> matches;
    for (const UnitInfo& info : tables::units) {
        std::string_view key = info.key;
        if (!t.ends_with(key)) continue;
        bool matched = t.size() == key.size();
        if (!matched) {
            // The text is longer than the key here, so the index is valid. A one-letter key needs
            // a space before it, so "5m" does not match a key "m" but "5 m" does; a longer key may
            // also follow a digit directly, as in "5km".
            char before = t[t.size() - key.size() - 1];
            bool singleLetter = key.size() == 1 && isAsciiLetter(key[0]);
            matched = before == ' ' || (!singleLetter && isDigit(before));
        }
        if (matched) matches.emplace_back(key, info);
    }
    // Longer keys go first because a short key can be the tail of a longer one; equal lengths keep
    // their table order. When the number part fails for one key, the next one is tried.
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [key, info] : matches)
        if (auto reading = numberWithUnit(text::trim(t.substr(0, t.size() - key.size())), key, info)) return reading;
    return std::nullopt;
}

std::optional<std::string> rate(std::string_view t) {
    std::size_t slash = t.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::optional<UnitInfo> info = unit(text::trim(t.substr(slash + 1)));
    if (!info) return std::nullopt;
    std::string_view left = text::trim(t.substr(0, slash));
    // The left side holds no further slash, so the recursion goes one level deep. "60 km/h" joins
    // "sixty kilometers" and "per hour"; a bare number on the left has no unit to match and is
    // read from its digits below.
    if (auto measured = parse(left)) return *measured + " per " + std::string(info->singular);
    std::string digits = text::without(left, ',');
    if (!all_ascii_digits(digits)) return std::nullopt;
    std::optional<std::string> words = wordsAnd(digits);
    if (!words) return std::nullopt;
    return *words + " per " + std::string(info->singular);
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.empty()) return std::nullopt;
    if (auto reading = hyphenatedDecimal(t)) return reading;
    if (auto reading = dimensions(t)) return reading;
    if (auto reading = numberAndUnit(t)) return reading;
    return rate(t);
}

}  // namespace textnorm::tn::en::measure

namespace textnorm::tn::en::range {
namespace {

// The two trimmed sides of the first `separator`, when both are non-empty.
std::optional<std::pair<std::string_view, std::string_view>> sides(std::string_view t, std::string_view separator) {
    std::size_t at = t.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view left = text::trim(t.substr(0, at));
    std::string_view right = text::trim(t.substr(at + separator.size()));
    if (left.empty() || right.empty()) return std::nullopt;
    return std::pair{left, right};
}

std::optional<std::string> joined(std::optional<std::string> left, std::string_view word, std::optional<std::string> right) {
    if (!left || !right) return std::nullopt;
    return *left + " " + std::string(word) + " " + *right;
}

bool startsWithCurrency(std::string_view side) {
    for (std::string_view symbol : {"$", "£", "¥", "₩", "€"})
        if (side.starts_with(symbol)) return true;
    return false;
}

bool isDecadeShape(std::string_view side) {
    if (!side.ends_with('s')) return false;
    // Accepts "1990s" and "'90s"; a lone "s" leaves no digits and fails.
    side.remove_suffix(1);
    if (side.starts_with('\'')) side.remove_prefix(1);
    return all_ascii_digits(side);
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.size() > 3 && t.starts_with("mid-")) {
        std::optional<std::string> date = date::parse(t.substr(4));
        if (!date) return std::nullopt;
        return "mid " + *date;
    }
    // A plus sign with text on both sides settles the form: if either side has no cardinal
    // reading, nothing else is tried. A failed "x" falls through to the hyphen instead, since the
    // letter may belong to a word.
    if (auto plus = sides(t, "+")) return joined(cardinal::parse(plus->first), "plus", cardinal::parse(plus->second));
    if (auto times = sides(t, "x")) {
        if (auto reading = joined(cardinal::parse(times->first), "x", cardinal::parse(times->second))) return reading;
    }
    // The split is at the first hyphen, so "-5-10" has an empty left side and gets no reading.
    auto hyphen = sides(t, "-");
    if (!hyphen) return std::nullopt;
    auto [left, right] = *hyphen;
    if (startsWithCurrency(left) && startsWithCurrency(right)) return joined(money::parse(left), "to", money::parse(right));
    if (auto reading = joined(time::parse(left), "to", time::parse(right))) return reading;
    // The unit stands on the right side alone: "5-10 kg" reads "10 kg" as "ten kilograms" and puts
    // "five to" in front.
    if (auto measured = measure::parse(right)) return joined(cardinal::parse(left), "to", measured);
    if (isDecadeShape(left) && isDecadeShape(right)) return joined(date::parse(left), "to", date::parse(right));
    // These digit checks must stay ahead of the parse_u32 calls, whose results are dereferenced
    // untested. "1990-1995" is read as two years, while in "1990-95" the right side goes to
    // cardinal::parse.
    if (left.size() == 4 && all_ascii_digits(left) && all_ascii_digits(right)) {
        // Every four-digit value has a year reading.
        std::string leftYear = date::verbalize_year(*date::parse_u32(left));
        std::optional<std::string> rightReading =
            right.size() == 4 ? std::optional<std::string>(date::verbalize_year(*date::parse_u32(right))) : cardinal::parse(right);
        return joined(leftYear, "to", rightReading);
    }
    // In this last case the hyphen stays as "-" between the two readings and is not spoken as
    // "to".
    return joined(cardinal::parse(left), "-", cardinal::parse(right));
}

}  // namespace textnorm::tn::en::range
