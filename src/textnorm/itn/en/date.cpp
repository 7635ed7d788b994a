/*
 * Rewrites spoken dates and years with digits. parse trims and lowers the input, then tries a
 * fixed chain of recognisers; the first to give text wins, and one that gives none leaves the
 * input to the next. Matching is done on the lowered words, while month names are copied from the
 * text as written. Quarters, month dates and bare years share parse_year_number, whereas eras
 * combine cardinals themselves and decades use tables. The word views point into text that must
 * stay alive while the recognisers run.
 */
#include "textnorm/itn/en/date.hpp"

#include "textnorm/itn/en/cardinal.hpp"
#include "textnorm/itn/en/number-digits.hpp"
#include "textnorm/itn/en/ordinal.hpp"
#include "textnorm/itn/en/telephone.hpp"
#include "textnorm/lib/text.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace textnorm::itn::en::date {
namespace {

using Words = std::vector<std::string_view>;

std::optional<std::int64_t> number(std::string_view words) { return asInt64(cardinal::words_to_number(words)); }

// Takes an optional so that a failed reading passes straight through. The sum is checked because
// the words after "two thousand" have no upper limit.
std::optional<std::int64_t> plus(std::int64_t base, std::optional<std::int64_t> value) {
    std::int64_t sum;
    if (!value || __builtin_add_overflow(base, *value, &sum)) return std::nullopt;
    return sum;
}

// Begins at "eleven", so "ten" opens no century: "ten fifty" adds up to 60 in parse_year_number
// and is refused for being under 100.
std::optional<std::int64_t> centuryValue(std::string_view word) {
    static constexpr std::pair<std::string_view, std::int64_t> centuries[] = {
        {"eleven", 1100},  {"twelve", 1200},    {"thirteen", 1300}, {"fourteen", 1400}, {"fifteen", 1500},
        {"sixteen", 1600}, {"seventeen", 1700}, {"eighteen", 1800}, {"nineteen", 1900}, {"twenty", 2000},
    };
    for (auto [name, value] : centuries)
        if (name == word) return value;
    return std::nullopt;
}

std::optional<std::string> quarter(std::string_view lower) {
    static constexpr std::pair<std::string_view, std::string_view> quarters[] = {
        {"first quarter of ", "Q1"}, {"second quarter of ", "Q2"}, {"third quarter of ", "Q3"}, {"fourth quarter of ", "Q4"}};
    for (auto [prefix, label] : quarters) {
        if (!lower.starts_with(prefix)) continue;
        std::optional<std::int64_t> year = parse_year_number(lower.substr(prefix.size()));
        // The prefix has matched, so no other quarter is tried; parse still goes on to the later
        // recognisers.
        if (!year) return std::nullopt;
        return std::string(label) + " " + std::to_string(*year);
    }
    return std::nullopt;
}

std::optional<std::string> era(std::string_view lower) {
    static constexpr std::pair<std::string_view, std::string_view> eras[] = {
        {" b c", "BC"}, {" bc", "BC"}, {" a d", "AD"}, {" ad", "AD"}};
    for (auto [suffix, label] : eras) {
        if (!lower.ends_with(suffix)) continue;
        std::string_view numberText = lower.substr(0, lower.size() - suffix.size());
        Words words = text::splitWhitespace(numberText);
        std::optional<std::int64_t> year;
        if (words.size() > 1) {
            // Takes the first word as hundreds and the rest as the last two digits: "seventeen
            // fifty bc" is 17 × 100 + 50 = 1750. "two hundred five bc" gives 2 and 105; 105 is
            // over 99, so the year is read from the whole text as 205.
            std::optional<std::int64_t> a = number(words[0]);
            std::optional<std::int64_t> b = number(text::join(words, 1, words.size()));
            if (a && *a >= 1 && *a <= 99 && b && *b <= 99) year = *a * 100 + *b;
        }
        if (!year) year = number(numberText);
        if (!year) return std::nullopt;
        return std::to_string(*year) + std::string(label);
    }
    return std::nullopt;
}

std::optional<std::string> decade(std::string_view lower) {
    static constexpr std::pair<std::string_view, int> decades[] = {
        {"twenties", 20}, {"thirties", 30},   {"forties", 40},  {"fifties", 50},
        {"sixties", 60},  {"seventies", 70}, {"eighties", 80}, {"nineties", 90}};
    static constexpr std::pair<std::string_view, int> prefixes[] = {
        {"ten", 10},      {"eleven", 11},   {"twelve", 12},   {"thirteen", 13}, {"fourteen", 14}, {"fifteen", 15},
        {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19}, {"twenty", 20},   {"twenty one", 21}};
    for (auto [word, value] : decades) {
        if (!lower.ends_with(word)) continue;
        std::string_view prefix = text::trim(lower.substr(0, lower.size() - word.size()));
        if (prefix.empty()) return std::to_string(value) + "s";
        // Century and decade are joined as text: "nineteen eighties" is "19" + "80" + "s". The
        // prefix must match a table entry exactly, so "the eighties" is no decade.
        for (auto [name, century] : prefixes)
            if (name == prefix) return std::to_string(century) + std::to_string(value) + "s";
        return std::nullopt;
    }
    return std::nullopt;
}

// The first word of the text as written whose lower case is the month name.
std::string monthAsWritten(std::string_view t, std::string_view month) {
    for (std::string_view word : text::splitWhitespace(t))
        if (text::lower(word) == month) return std::string(word);
    return std::string(month);
}

// Cuts at the first " of ": an ordinal must stand before it, and a month with an optional year
// after it. Words after the month that are not a year make the whole result none instead of being
// dropped.
std::optional<std::string> dayOfMonth(std::string_view t, std::string_view lower) {
    if (!lower.starts_with("the ")) return std::nullopt;
    std::string_view rest = lower.substr(4);
    std::size_t cut = rest.find(" of ");
    if (cut == std::string_view::npos) return std::nullopt;
    std::optional<std::string> ordinal = ordinal::parse(rest.substr(0, cut));
    if (!ordinal) return std::nullopt;
    std::string day = parse_day_of_month(*ordinal);
    Words words = text::splitWhitespace(rest.substr(cut + 4));
    if (words.empty()) return std::nullopt;
    std::optional<std::string_view> month = find_month(words[0]);
    if (!month) return std::nullopt;
    std::string monthText = monthAsWritten(t, *month);
    if (words.size() == 1) return day + " " + monthText;
    std::optional<std::int64_t> year = parse_year_number(text::join(words, 1, words.size()));
    if (!year) return std::nullopt;
    return day + " " + monthText + " " + std::to_string(*year);
}

std::optional<std::string> monthAndYear(const Words& lowerWords, const Words& writtenWords) {
    if (lowerWords.size() < 2 || !find_month(lowerWords[0])) return std::nullopt;
    // The year must account for all the words after the month. "may five" gives 5, too small for
    // parse_year_number, and so is left to monthAndDay.
    std::optional<std::int64_t> year = parse_year_number(text::join(lowerWords, 1, lowerWords.size()));
    if (!year) return std::nullopt;
    return std::string(writtenWords[0]) + " " + std::to_string(*year);
}

std::optional<std::string> monthAndDay(const Words& words, const Words& writtenWords) {
    if (words.size() < 2 || !find_month(words[0])) return std::nullopt;
    std::string month(writtenWords[0]);
    // Tries ordinals of one, two and three words. In "may twenty first twenty twenty" the two-word
    // one gives day 21 and leaves 2020 as the year. If the remaining words are no year, a longer
    // ordinal is tried.
    for (std::size_t i = 2; i <= std::min<std::size_t>(words.size(), 4); ++i) {
        std::optional<std::string> ordinal = ordinal::parse(text::join(words, 1, i));
        if (!ordinal) continue;
        std::string day = parse_day_of_month(*ordinal);
        if (i == words.size()) return month + " " + day;
        if (auto year = parse_year_number(text::join(words, i, words.size())))
            return month + " " + day + " " + std::to_string(*year);
    }
    // A cardinal day is a single word, so "may five twenty twenty" splits into 5 and 2020. The
    // range keeps out "zero" and "forty".
    std::optional<std::int64_t> day = number(words[1]);
    if (!day || *day < 1 || *day > 31) return std::nullopt;
    if (words.size() == 2) return month + " " + std::to_string(*day);
    std::optional<std::int64_t> year = parse_year_number(text::join(words, 2, words.size()));
    if (!year) return std::nullopt;
    return month + " " + std::to_string(*day) + " " + std::to_string(*year);
}

// Checks the shape first, because parse_year_number accepts more than should count as a date with
// no month beside it: it reads "hundred" as 100, but a lone word is not taken here.
std::optional<std::string> bareYear(std::string_view lower) {
    bool taken = false;
    if (lower.size() > 11 && (lower.starts_with("two thousand") || lower.starts_with("one thousand"))) {
        taken = true;
    } else {
        Words words = text::splitWhitespace(lower);
        // "ten" is shut out because centuryValue has no entry for it.
        bool teenNotTen = words.size() >= 2 && words[0] != "ten" && telephone::is_teen_word(words[0]);
        if (words.size() == 2) {
            taken = (words[0] == "twenty" && telephone::is_teen_word(words[1])) ||
                    (teenNotTen && (telephone::is_teen_word(words[1]) || telephone::is_tens_word(words[1])));
        } else if (words.size() >= 3) {
            taken = words[0] == "twenty" || teenNotTen;
        }
    }
    if (!taken) return std::nullopt;
    std::optional<std::int64_t> year = parse_year_number(lower);
    if (!year) return std::nullopt;
    return std::to_string(*year);
}

}  // namespace

std::optional<std::string_view> find_month(std::string_view word) {
    static constexpr std::array<std::string_view, 12> months = {
        "january", "february", "march", "april", "may", "june", "july", "august", "september", "october", "november", "december"};
    // The result views a string literal, not the argument, so it stays valid after the caller's
    // text is gone.
    for (std::string_view month : months)
        if (month == word) return month;
    return std::nullopt;
}

std::string parse_day_of_month(std::string_view ordinal) {
    std::string digits;
    for (char c : ordinal)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

// Expects lower-case text without leading spaces, since the "thousand" prefixes are matched on the
// input as it stands.
std::optional<std::int64_t> parse_year_number(std::string_view input) {
    Words words = text::splitWhitespace(input);
    if (words.empty()) return std::nullopt;
    if (input.size() >= 12 && input.starts_with("two thousand")) {
        std::string_view rest = text::trim(input.substr(12));
        while (rest.starts_with("and ")) rest.remove_prefix(4);
        rest = text::trim(rest);
        if (rest.empty()) return 2000;
        // Reading the tail apart lets it be a digit run: "two thousand one nine" is 2000 + 19 =
        // 2019, where the whole phrase would add up to 2010.
        return plus(2000, number(rest));
    }
    if (input.size() >= 12 && input.starts_with("one thousand")) {
        std::string_view rest = text::trim(input.substr(12));
        if (rest.empty()) return 1000;
        return plus(1000, number(rest));
    }
    if (words.size() >= 2) {
        if (std::optional<std::int64_t> century = centuryValue(words[0])) {
            std::string rest = text::join(words, 1, words.size());
            std::string_view r = rest;
            // Once "oh" or "o" is found, the result is final: if the words after it cannot be
            // read, the whole phrase is not tried.
            if (r.size() > 2 && r.starts_with("oh ")) return plus(*century, number(r.substr(3)));
            if (r.starts_with("o ")) return plus(*century, number(r.substr(2)));
            std::optional<std::int64_t> tail = number(r);
            // "twenty twenty" is 2000 + 20, where plain adding gives 40. The tail of "nineteen
            // hundred eighty four" is 184, so that phrase goes on to the whole reading, 1984.
            if (tail && *tail < 100) return *century + *tail;
        }
    }
    std::optional<std::int64_t> whole = number(input);
    // "five hundred" passes as 500 and "one two" fails as 12. The sums returned above do not go
    // through these limits.
    if (whole && *whole >= 100 && *whole <= 9999) return whole;
    return std::nullopt;
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    std::string lowered = text::lower(t);
    std::string_view lower = lowered;
    if (auto result = quarter(lower)) return result;
    if (auto result = era(lower)) return result;
    if (auto result = decade(lower)) return result;
    if (auto result = dayOfMonth(t, lower)) return result;
    Words lowerWords = text::splitWhitespace(lower);
    Words writtenWords = text::splitWhitespace(t);
    // Lower-casing may split or join words only outside ASCII; the month word then has no
    // written twin, and its lower-case form stands for it.
    if (writtenWords.size() != lowerWords.size()) writtenWords = lowerWords;
    // Must come before monthAndDay: "may five hundred" is the year 500 here, but would there
    // become day 5 of the year 100.
    if (auto result = monthAndYear(lowerWords, writtenWords)) return result;
    if (auto result = monthAndDay(lowerWords, writtenWords)) return result;
    return bareYear(lower);
}

}  // namespace textnorm::itn::en::date
