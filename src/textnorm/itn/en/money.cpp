/*
 * Rewrites spoken amounts of money by testing the ending of the text and reading the words in
 * front of it. parse runs the forms in a fixed order: large amounts that keep their scale word,
 * decimal dollars, dollars with cents, whole dollars, and cents alone. The helpers work on a
 * lower-cased copy and return nothing when their form does not fit or an amount cannot be read,
 * which in most cases lets the next form try. Amounts pass through the signed 64-bit range, so a
 * larger number is refused.
 */
#include "textnorm/itn/en/money.hpp"

#include "textnorm/itn/en/cardinal.hpp"
#include "textnorm/itn/en/number-digits.hpp"
#include "textnorm/lib/text.hpp"

#include <fmt/format.h>

#include <array>

namespace textnorm::itn::en::money {
namespace {

// Scales that stay words in the result. "thousand" is not among them, so thousands are written out
// in digits by the whole-dollar form.
constexpr std::array<std::string_view, 3> moneyScales = {"trillion", "billion", "million"};

std::optional<std::int64_t> amount(std::string_view words) { return asInt64(cardinal::words_to_number(words)); }

// "i point d" cut at every " point " into exactly two readable pieces.
std::optional<std::string> pointAmount(std::string_view words) {
    std::size_t cut = words.find(" point ");
    if (cut == std::string_view::npos) return std::nullopt;
    std::string_view first = words.substr(0, cut);
    std::string_view second = words.substr(cut + 7);
    // A second " point " makes the number ambiguous and is refused. Otherwise "two point five" is
    // cut into "two" and "five" and becomes "2.5".
    if (second.find(" point ") != std::string_view::npos) return std::nullopt;
    std::optional<std::int64_t> integer = amount(first);
    std::optional<std::string> digits = parse_decimal_digits(second);
    if (!integer || !digits) return std::nullopt;
    return fmt::format("{}.{}", *integer, *digits);
}

std::optional<std::string> largeForeignAmount(std::string_view t) {
    for (std::string_view currency : {"won", "yen", "yuan"}) {
        for (std::string_view scale : moneyScales) {
            std::string ending = fmt::format(" {} {}", scale, currency);
            if (!t.ends_with(ending)) continue;
            // Only the first ending that matches is handled.
            std::string_view words = text::stripSuffixRepeatedly(t, ending);
            // Decimals are read here for yuan alone: "two point five million yuan" gives "2.5
            // million yuan". With won and yen, all the words go to amount as one whole number.
            if (currency == "yuan" && words.find(" point ") != std::string_view::npos) {
                std::size_t points = 0;
                for (std::size_t at = words.find(" point "); at != std::string_view::npos; at = words.find(" point ", at + 7))
                    ++points;
                if (points == 1) {
                    std::optional<std::string> value = pointAmount(words);
                    if (!value) return std::nullopt;
                    return fmt::format("{} {} yuan", *value, scale);
                }
            }
            std::optional<std::int64_t> value = amount(words);
            if (!value) return std::nullopt;
            if (currency == "won") return fmt::format("₩{} {}", *value, scale);
            if (currency == "yen") return fmt::format("¥{} {}", *value, scale);
            return fmt::format("{} {} yuan", *value, scale);
        }
    }
    return std::nullopt;
}

std::optional<std::string> largeDollarAmount(std::string_view t, std::string_view o) {
    for (std::string_view scale : moneyScales) {
        std::string ending = fmt::format(" {} dollars", scale);
        if (!t.ends_with(ending)) continue;
        std::string_view words = t.substr(0, t.size() - ending.size());
        // The scale word comes from o, to keep the letter case of the input. Its position is
        // counted back from the end, 8 being the length of " dollars": in "five million dollars",
        // 20 - 8 - 7 = 5.
        std::string_view scaleWord = text::writtenSlice(o, t, t.size() - 8 - scale.size(), scale.size());
        if (words.find(" point ") != std::string_view::npos) {
            std::optional<std::string> value = pointAmount(words);
            if (!value) return std::nullopt;
            return fmt::format("${} {}", *value, scaleWord);
        }
        std::optional<std::int64_t> value = amount(words);
        if (!value) return std::nullopt;
        return fmt::format("${} {}", *value, scaleWord);
    }
    return std::nullopt;
}

std::string dollarsAndCents(std::int64_t dollars, std::int64_t cents) { return fmt::format("${}.{:02}", dollars, cents); }

// Tells parse how to go on: result is final, none lets dollarsThenCents try, and wholeDollars
// skips that step because the form fitted but an amount was unreadable.
enum class Next { result, none, wholeDollars };

// Form of "<dollars> <spelling> <cents> cent(s)".
std::pair<Next, std::string> dollarsAndCentsSpelled(std::string_view t) {
    // The longest spelling comes first, since " dollars and " also occurs inside it and would
    // leave "united states" among the dollar words.
    for (std::string_view spelling : {" united states dollars and ", " dollar and ", " dollars and "}) {
        std::size_t at = t.find(spelling);
        if (at == std::string_view::npos) continue;
        std::string_view after = t.substr(at + spelling.size());
        bool qualifies = (after.size() >= 6 && after.ends_with(" cents")) || (after.size() >= 5 && after.ends_with(" cent"));
        if (!qualifies) continue;
        std::string_view centWords = text::stripSuffixRepeatedly(text::stripSuffixRepeatedly(after, " cents"), " cent");
        std::optional<std::int64_t> dollars = amount(t.substr(0, at));
        std::optional<std::int64_t> cents = amount(centWords);
        if (!dollars || !cents) return {Next::wholeDollars, {}};
        return {Next::result, dollarsAndCents(*dollars, *cents)};
    }
    return {Next::none, {}};
}

std::optional<std::string> dollarsThenCents(std::string_view t) {
    std::size_t at = t.find(" dollars ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view after = t.substr(at + 9);
    // Without " cents" the amount after the dollars must look like cents.
    bool centsWord = after.size() >= 6 && after.ends_with(" cents");
    std::optional<std::int64_t> cents = amount(centsWord ? text::stripSuffixRepeatedly(after, " cents") : after);
    std::optional<std::int64_t> dollars = amount(t.substr(0, at));
    if (!dollars || !cents) return std::nullopt;
    // Without the word "cents", "five dollars fifty" is accepted as "$5.50", but an amount of 0 or
    // of 100 and more is refused.
    if (!centsWord && (*cents < 1 || *cents > 99)) return std::nullopt;
    return dollarsAndCents(*dollars, *cents);
}

std::optional<std::string> wholeDollars(std::string_view t) {
    if (t == "one dollar") return "$1";
    std::string_view words;
    if (t.ends_with(" dollar")) {
        words = text::stripSuffixRepeatedly(t, " dollar");
    } else if (t.ends_with(" dollars")) {
        words = text::stripSuffixRepeatedly(t, " dollars");
    } else {
        return std::nullopt;
    }
    std::optional<std::int64_t> value = parse_money_number(words);
    if (!value) return std::nullopt;
    return fmt::format("${}", *value);
}

std::optional<std::string> centsOnly(std::string_view t) {
    if (t == "one cent") return "$0.01";
    if (!t.ends_with(" cents")) return std::nullopt;
    std::optional<std::int64_t> cents = amount(text::stripSuffixRepeatedly(t, " cents"));
    if (!cents) return std::nullopt;
    // The padding keeps two places, so "five cents" is "$0.05" and not "$0.5".
    return fmt::format("$0.{:02}", *cents);
}

}  // namespace

// Maps word by word and refuses the whole text if one word is not a single digit. The result stays
// text because leading zeros count after a decimal point.
std::optional<std::string> parse_decimal_digits(std::string_view words) {
    std::string digits;
    for (std::string_view word : text::splitWhitespace(words)) {
        std::optional<char> digit = cardinal::single_digit_char(word);
        if (!digit) return std::nullopt;
        digits += *digit;
    }
    return digits;
}

std::optional<std::int64_t> parse_money_number(std::string_view input) {
    std::vector<std::string_view> words = text::splitWhitespace(input);
    // "twenty five hundred" is 25 * 100. If the product overflows, the text goes on to the
    // readings below.
    if (words.size() >= 2 && words.back() == "hundred") {
        if (auto value = amount(text::join(words, 0, words.size() - 1))) {
            std::int64_t result;
            if (!__builtin_mul_overflow(*value, 100, &result)) return result;
        }
    }
    if (words.size() >= 2) {
        std::optional<char> first = cardinal::single_digit_char(words[0]);
        // A nonzero digit followed by a number from 10 to 99 is read as hundreds: "five fifty" is
        // 5 * 100 + 50. The lower bound keeps "five five" from becoming 505.
        if (first && *first != '0') {
            std::optional<std::int64_t> rest = amount(text::join(words, 1, words.size()));
            if (rest && *rest >= 10 && *rest <= 99) return (*first - '0') * 100 + *rest;
        }
    }
    return amount(input);
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view o = text::trim(input);
    std::string lowered = text::lower(o);
    std::string_view t = lowered;
    // Refused up front, because wholeDollars would otherwise turn it into "$1".
    if (t == "one dollars") return std::nullopt;

    if (auto result = largeForeignAmount(t)) return result;
    if (auto result = largeDollarAmount(t, o)) return result;

    bool skipUnitlessPoint = false;
    if (t.size() >= 8 && t.ends_with(" dollars") && t.find(" point ") != std::string_view::npos) {
        std::string_view rest = text::stripSuffixRepeatedly(t, " dollars");
        std::size_t cut = rest.find(" point ");
        if (cut != std::string_view::npos) {
            std::string_view first = rest.substr(0, cut);
            std::optional<std::int64_t> integer = first.empty() ? std::optional<std::int64_t>(0) : amount(first);
            std::optional<std::string> digits = parse_decimal_digits(rest.substr(cut + 7));
            if (integer && digits)
                return first.empty() ? fmt::format("$.{}", *digits) : fmt::format("${}.{}", *integer, *digits);
            // The text has a " point " inside but its parts are unreadable, so the branch for
            // amounts that start with "point" is skipped.
            skipUnitlessPoint = true;
        }
    }
    // "point five dollars" gives "$.5", without a zero. The size test matters for "point dollars":
    // its 13 characters match both ends by sharing one space, and the length 13 - 6 - 8 would wrap
    // around.
    if (!skipUnitlessPoint && t.size() >= 14 && t.starts_with("point ") && t.ends_with(" dollars")) {
        if (auto digits = parse_decimal_digits(t.substr(6, t.size() - 6 - 8))) return fmt::format("$.{}", *digits);
    }

    auto [next, spelled] = dollarsAndCentsSpelled(t);
    if (next == Next::result) return spelled;
    if (next == Next::none) {
        if (auto result = dollarsThenCents(t)) return result;
    }
    if (auto result = wholeDollars(t)) return result;
    return centsOnly(t);
}

}  // namespace textnorm::itn::en::money
