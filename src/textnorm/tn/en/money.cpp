/*
 * Reads a currency symbol followed by an amount. parse first peels off a rate such as "/hr" and
 * calls itself on the left part; amountWithCurrency then picks the currency by its prefix,
 * scaledAmount looks for a suffix such as "k" or "million", and unscaledAmount reads plain sums in
 * major and minor units. The kind in Scaled tells amountWithCurrency whether to give up, return
 * the reading or go on to unscaledAmount.
 */
#include "textnorm/tn/en/money.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/number-words.hpp"

#include <algorithm>
#include <utility>

namespace textnorm::tn::en::money {
namespace {

struct Currency {
    std::string_view prefix;
    std::string_view majorSingular, majorPlural, minorSingular, minorPlural;
};

// amountWithCurrency takes the first prefix that fits, so a prefix that begins with another one in
// the table would have to stand before it. None does now: "US$5" does not start with "$".
constexpr Currency currencies[] = {
    {"US$", "us dollar", "us dollars", "cent", "cents"}, {"$", "dollar", "dollars", "cent", "cents"},
    {"€", "euro", "euros", "cent", "cents"},             {"£", "pound", "pounds", "penny", "pence"},
    {"¥", "yen", "yen", "sen", "sen"},                   {"₩", "won", "won", "jeon", "jeon"},
};

bool isAmountCharacter(char c) { return (c >= '0' && c <= '9') || c == ',' || c == '.'; }

// "one dollar" or "<amount words> dollars".
std::string unitWords(std::int64_t amount, std::string_view singular, std::string_view plural) {
    if (amount == 1) return "one " + std::string(singular);
    return amount_words(amount) + " " + std::string(plural);
}

// What a scale suffix makes of an amount: not scaled, refused, read, or (with more than one
// full stop) its number read without the scale.
struct Scaled {
    enum class Kind { notScaled, refused, read, unscaledNumber } kind = Kind::notScaled;
    std::string reading;
    std::string_view number;

    static Scaled of(Kind kind, std::string reading = {}, std::string_view number = {}) {
        Scaled scaled;
        scaled.kind = kind;
        scaled.reading = std::move(reading);
        scaled.number = number;
        return scaled;
    }
};

// Full scale words match in lower case only, single letters in either case. For "2.5B" the letter
// gives "billion" and leaves the number "2.5".
Scaled scaledAmount(std::string_view amount, const Currency& currency) {
    static constexpr std::string_view words[] = {"trillion", "billion", "million", "thousand"};
    static constexpr std::pair<char, std::string_view> letters[] = {
        {'t', "trillion"}, {'b', "billion"}, {'m', "million"}, {'k', "thousand"}};
    std::string_view scale;
    std::string_view number;
    for (std::string_view word : words)
        if (amount.ends_with(word)) {
            scale = word;
            number = text::trimEnd(amount.substr(0, amount.size() - word.size()));
            break;
        }
    if (scale.empty() && !amount.empty()) {
        char last = amount.back();
        if (last >= 'A' && last <= 'Z') last = static_cast<char>(last - 'A' + 'a');
        for (auto [letter, name] : letters)
            if (last == letter) {
                scale = name;
                number = text::trimEnd(amount.substr(0, amount.size() - 1));
            }
    }
    // This is also the way out for a sum without a suffix. If a suffix was found but nothing
    // usable stands before it, as in "$k", the caller passes the whole amount to unscaledAmount,
    // which refuses the letter.
    if (scale.empty() || number.empty() || !std::all_of(number.begin(), number.end(), isAmountCharacter)) return {};
    std::string plural(currency.majorPlural);
    if (std::size_t point = number.find('.'); point != std::string_view::npos) {
        if (number.find('.', point + 1) != std::string_view::npos)
            return Scaled::of(Scaled::Kind::unscaledNumber, {}, number);
        // Digits must stand before the full stop, so "$.5M" is refused.
        std::optional<std::int64_t> integer = parse_int64(number.substr(0, point));
        if (!integer) return Scaled::of(Scaled::Kind::refused);
        return Scaled::of(Scaled::Kind::read, number_to_words(*integer) + " point " +
                                                  spell_digits(number.substr(point + 1)) + " " + std::string(scale) +
                                                  " " + plural);
    }
    std::optional<std::int64_t> value = parse_int64(text::without(number, ','));
    if (!value) return Scaled::of(Scaled::Kind::refused);
    // The plural holds for one as well: "$1M" is "one million dollars".
    return Scaled::of(Scaled::Kind::read, number_to_words(*value) + " " + std::string(scale) + " " + plural);
}

std::optional<std::string> unscaledAmount(std::string_view amount, const Currency& currency) {
    if (!std::all_of(amount.begin(), amount.end(), isAmountCharacter)) return std::nullopt;
    std::size_t point = amount.find('.');
    if (point == std::string_view::npos) {
        std::optional<std::int64_t> value = parse_int64(text::without(amount, ','));
        if (!value) return std::nullopt;
        return unitWords(*value, currency.majorSingular, currency.majorPlural);
    }
    std::string integer = text::without(amount.substr(0, point), ',');
    std::string_view fraction = amount.substr(point + 1);
    // Trailing zeros do not count in choosing the form: "1.250" has two significant digits and
    // reads as 25 cents, while "1.125" has three and reads "one point one two five dollars".
    std::string_view significant = fraction;
    while (significant.ends_with('0')) significant.remove_suffix(1);
    if (significant.size() >= 3) {
        std::string head;
        if (!integer.empty()) {
            std::optional<std::int64_t> value = parse_int64(integer);
            if (!value) return std::nullopt;
            head = amount_words(*value) + " ";
        }
        // The fraction is spelled with its trailing zeros, so "1.1250" ends in "two five zero
        // dollars".
        return head + "point " + spell_digits(fraction) + " " + std::string(currency.majorPlural);
    }
    std::optional<std::int64_t> major = integer.empty() ? std::optional<std::int64_t>(0) : parse_int64(integer);
    if (!major) return std::nullopt;
    std::int64_t cents = 0;
    // A single digit stands for tens of the minor unit: "1.5" gives 50, while "1.05" keeps both
    // digits and gives 5.
    if (significant.size() == 1) cents = (significant[0] - '0') * 10;
    if (significant.size() == 2) cents = (significant[0] - '0') * 10 + (significant[1] - '0');
    if (*major == 0 && cents == 0) return "zero " + std::string(currency.majorPlural);
    if (cents == 0) return unitWords(*major, currency.majorSingular, currency.majorPlural);
    std::string minor = unitWords(cents, currency.minorSingular, currency.minorPlural);
    // Without a major part the minor unit is read alone: "£0.01" is "one penny".
    if (*major == 0) return minor;
    return unitWords(*major, currency.majorSingular, currency.majorPlural) + " " + minor;
}

std::optional<std::string> amountWithCurrency(std::string_view t) {
    for (const Currency& currency : currencies) {
        if (!t.starts_with(currency.prefix)) continue;
        std::string_view amount = text::trim(t.substr(currency.prefix.size()));
        if (amount.empty()) return std::nullopt;
        Scaled scaled = scaledAmount(amount, currency);
        switch (scaled.kind) {
        case Scaled::Kind::refused: return std::nullopt;
        case Scaled::Kind::read: return scaled.reading;
        case Scaled::Kind::unscaledNumber: return unscaledAmount(scaled.number, currency);
        case Scaled::Kind::notScaled: break;
        }
        return unscaledAmount(amount, currency);
    }
    return std::nullopt;
}

}  // namespace

std::string amount_words(std::int64_t n) {
    // With zero and negative values gone, number_to_words_and below gets values from 1 to 999, so
    // both dereferences hold a reading.
    if (n <= 0) return number_to_words(n);
    if (n < 1000) return *number_to_words_and(static_cast<text::UInt128>(n));
    std::int64_t r = n % 1000;
    std::int64_t h = n - r;
    if (r == 0) return number_to_words(h);
    // number_to_words_and would read 1050 as "one thousand fifty", so a remainder of 1 to 99 gets
    // its "and" here. 1234 splits into 1000 and 234, and the hundreds of 234 bring their own
    // "and".
    if (r <= 99) return number_to_words(h) + " and " + number_to_words(r);
    return number_to_words(h) + " " + *number_to_words_and(static_cast<text::UInt128>(r));
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.empty()) return std::nullopt;
    if (std::size_t slash = t.find('/'); slash != std::string_view::npos) {
        static constexpr std::pair<std::string_view, std::string_view> rates[] = {
            {"d", "day"}, {"mo", "month"}, {"yr", "year"}, {"wk", "week"}, {"hr", "hour"}, {"sec", "second"}, {"min", "minute"}};
        std::string_view rate = text::trim(t.substr(slash + 1));
        // An unknown unit or an unreadable left part falls through to amountWithCurrency, where
        // the slash left in the amount rules out a reading.
        for (auto [suffix, word] : rates)
            if (rate == suffix)
                if (auto amount = parse(t.substr(0, slash))) return *amount + " per " + std::string(word);
    }
    return amountWithCurrency(t);
}

}  // namespace textnorm::tn::en::money
