/*
 * Tries a fixed series of date shapes on the trimmed text and returns the first reading that fits,
 * or none. The shape parsers share helpers that turn days into ordinals, month names or numbers
 * into full lower-case names, and years into spoken pairs. Month-first input comes out as "january
 * fifth", day-first input as "the fifth of january". Nothing is kept between calls except constant
 * tables, so the result depends only on the text and on the order in which the shapes are tried.
 */
#include "textnorm/tn/en/date.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/number-words.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace textnorm::tn::en::date {
namespace {

constexpr std::array<std::string_view, 12> months = {"january", "february", "march",     "april",   "may",      "june",
                                                     "july",    "august",   "september", "october", "november", "december"};

std::string words(std::uint32_t n) { return number_to_words(n); }

std::size_t countOf(std::string_view text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

// Accepts "1980s", "1980 s", "'80s" and "80s". The number must end in 0 and have two digits, or
// four with a value from 1000 up.
std::optional<std::string> decade(std::string_view t) {
    std::string text(t);
    // Removes only the blank, so "1980 s" becomes "1980s" and both spellings share the checks
    // below.
    if (text.size() >= 2 && text.ends_with(" s")) text.erase(text.size() - 2, 1);
    if (text.size() < 2 || !text.ends_with('s')) return std::nullopt;
    std::string_view digits(text);
    digits.remove_suffix(1);
    if (digits.starts_with('\'')) digits.remove_prefix(1);
    if (!all_ascii_digits(digits)) return std::nullopt;
    std::optional<std::uint32_t> value = parse_u32(digits);
    // The value is tested first because parse_u32 gives none for an empty run, as in "'s"; back()
    // therefore never sees an empty view.
    if (!value || digits.back() != '0') return std::nullopt;
    if (digits.size() == 4 && *value >= 1000) {
        // Only the last word takes the plural: 1980 is "nineteen eighty" and becomes "nineteen
        // eighties", 1900 becomes "nineteen hundreds". The parts are views into year, which has to
        // stay alive and unchanged until the result is built.
        std::string year = verbalize_year(*value);
        std::vector<std::string_view> parts = text::splitWhitespace(year);
        std::optional<std::string> plural = pluralize_decade_word(parts.back());
        if (!plural) return std::nullopt;
        std::string head = text::join(parts, 0, parts.size() - 1);
        return head.empty() ? *plural : head + " " + *plural;
    }
    if (digits.size() == 2) return pluralize_decade_word(number_to_words(*value));
    return std::nullopt;
}

// Reads three fields parted by one kind of separator. A month name in front is tried first, then a
// four-digit year in front, and last two numbers followed by a year.
std::optional<std::string> numericDate(std::string_view t) {
    char separator;
    // Exactly two separators are required, which is what makes fields[0] to fields[2] valid below.
    if (countOf(t, '/') == 2) {
        separator = '/';
    } else if (countOf(t, '-') == 2) {
        separator = '-';
    } else if (countOf(t, '.') == 2) {
        separator = '.';
    } else {
        return std::nullopt;
    }
    std::vector<std::string_view> fields = text::splitAtEvery(t, separator);
    for (std::string_view& field : fields) field = text::trim(field);
    if (auto month = parse_month(fields[0])) {
        std::optional<std::uint32_t> day = parse_day(fields[1]);
        std::optional<std::string> year = parse_year_field(fields[2]);
        if (!day || !year) return std::nullopt;
        return std::string(*month) + " " + ordinal_word(*day) + " " + *year;
    }
    // Year-first order: "2024-01-05" is "january fifth twenty twenty four". A four-character first
    // field is settled here and never falls through to the other orders.
    if (fields[0].size() == 4) {
        if (!all_ascii_digits(fields[0])) return std::nullopt;
        std::optional<std::uint32_t> month = parse_u32(fields[1]);
        std::optional<std::uint32_t> day = parse_day(fields[2]);
        if (!month || *month < 1 || *month > 12 || !day) return std::nullopt;
        return std::string(*month_num_name(*month)) + " " + ordinal_word(*day) + " " + verbalize_year(*parse_u32(fields[0]));
    }
    std::optional<std::string> year = parse_year_field(fields[2]);
    std::optional<std::uint32_t> a = parse_u32(fields[0]);
    std::optional<std::uint32_t> b = parse_u32(fields[1]);
    if (!year || !a || !b) return std::nullopt;
    // A first number above 12 cannot be a month, so it is taken as the day: "25/12/2024" is "the
    // twenty fifth of december twenty twenty four". When both orders are possible the month comes
    // first, so "5/12/2024" is "may twelfth twenty twenty four".
    if (*a >= 13 && *b >= 1) {
        if (*a > 31 || *b > 12) return std::nullopt;
        return "the " + ordinal_word(*a) + " of " + std::string(*month_num_name(*b)) + " " + *year;
    }
    if (*a >= 1 && *a <= 12 && *b >= 1 && *b <= 31)
        return std::string(*month_num_name(*a)) + " " + ordinal_word(*b) + " " + *year;
    return std::nullopt;
}

// Needs the quarter number before the letter: "1Q2024" and "1 q 24" pass, while "Q1 2024" has
// nothing in front of the Q and is refused.
std::optional<std::string> quarter(std::string_view t) {
    std::size_t q = t.find_first_of("Qq");
    if (q == std::string_view::npos) return std::nullopt;
    std::optional<std::uint32_t> number = parse_u32(text::trim(t.substr(0, q)));
    std::string_view digits = text::trim(t.substr(q + 1));
    if (!number || *number < 1 || *number > 4 || !all_ascii_digits(digits) || (digits.size() != 2 && digits.size() != 4))
        return std::nullopt;
    return "the " + ordinal_word(*number) + " quarter of " + verbalize_year(*parse_u32(digits));
}

// Splits at the last blank, so the mark must be one word. Dots are dropped and letters raised
// before comparing, which lets "500 b.c." end up as "five hundred BC".
std::optional<std::string> era(std::string_view t) {
    std::size_t space = t.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string mark;
    for (char c : text::trim(t.substr(space + 1)))
        if (c != '.') mark += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (mark != "AD" && mark != "BC") return std::nullopt;
    std::string_view digits = text::trim(t.substr(0, space));
    if (!all_ascii_digits(digits)) return std::nullopt;
    std::optional<std::uint32_t> year = parse_u32(digits);
    if (!year) return std::nullopt;
    return verbalize_year(*year) + " " + mark;
}

// The strictest shape, since four digits alone may be an ordinary number: only 1000 to 2099 counts
// as a year, and full centuries such as 1900 are refused.
std::optional<std::string> bareYear(std::string_view t) {
    if (t.size() != 4 || !all_ascii_digits(t)) return std::nullopt;
    std::uint32_t year = *parse_u32(t);
    if (year < 1000 || year > 2099 || year % 100 == 0) return std::nullopt;
    return verbalize_year(year);
}

}  // namespace

// Parses at 128 bits and narrows only after the range check, so "4294967296" gives none instead of
// wrapping round to 0.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::optional<text::UInt128> value = parse_uint128(text);
    if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Splits the year into its hundreds and the remainder r. 1984 is "nineteen eighty four", 1905
// "nineteen oh five", 905 "nine oh five" and 900 "nine hundred".
std::string verbalize_year(std::uint32_t y) {
    if (y == 0) return "zero";
    if (y < 100) return words(y);
    std::uint32_t r = y % 100;
    if (y < 1000) {
        if (r == 0) return words(y / 100) + " hundred";
        if (r >= 10) return words(y / 100) + " " + words(r);
        return words(y / 100) + " oh " + words(r);
    }
    // 2001 to 2009 are the exception to reading in pairs and must be caught before the general
    // rule, which would make 2005 "twenty oh five". From 2010 on the pairs return: "twenty ten".
    if (r != 0 && y >= 2000 && y <= 2099 && r < 10) return "two thousand " + words(r);
    if (r != 0) return words(y / 100) + (r >= 10 ? " " : " oh ") + words(r);
    // Here r is 0, so the year is a full century: 1900 is "nineteen hundred", while a multiple of
    // 1000 such as 2000 is "two thousand".
    if (y % 1000 != 0) return words(y / 100) + " hundred";
    return words(y / 1000) + " thousand";
}

// Ignores case and trailing dots. The result is a view into the constant months table, so it stays
// valid after the argument is gone.
std::optional<std::string_view> parse_month(std::string_view word) {
    std::string_view trimmed = text::trim(word);
    while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
    std::string lowered = text::lower(trimmed);
    // Three letters are enough because no two months begin with the same three; "Jan." gives
    // "january". Other lengths must match the full name, apart from "sept" below.
    for (std::string_view month : months)
        if (lowered == month || (lowered.size() == 3 && month.starts_with(lowered))) return month;
    if (lowered == "sept") return months[8];
    return std::nullopt;
}

// Takes "5" as well as "5th". The limit is 31 whatever the month, as the month is not known here.
std::optional<std::uint32_t> parse_day(std::string_view word) {
    std::string_view day = text::trim(word);
    for (std::string_view suffix : {"st", "nd", "rd", "th"}) day = text::stripSuffixRepeatedly(day, suffix);
    if (!all_ascii_digits(day)) return std::nullopt;
    std::optional<std::uint32_t> value = parse_u32(day);
    if (!value || *value < 1 || *value > 31) return std::nullopt;
    return value;
}

std::optional<std::string> parse_year_field(std::string_view field) {
    if (!all_ascii_digits(field)) return std::nullopt;
    // A leading zero is spoken, so "05" is "zero five" while "24" is "twenty four". The
    // dereferences hold because two or four checked digits always fit 32 bits.
    if (field.size() == 2) return field[0] == '0' ? spell_digits(field) : words(*parse_u32(field));
    if (field.size() == 4) return verbalize_year(*parse_u32(field));
    return std::nullopt;
}

std::string ordinal_word(std::uint32_t day) {
    static constexpr std::array<std::string_view, 31> ordinals = {
        "first",         "second",        "third",         "fourth",       "fifth",        "sixth",
        "seventh",       "eighth",        "ninth",         "tenth",        "eleventh",     "twelfth",
        "thirteenth",    "fourteenth",    "fifteenth",     "sixteenth",    "seventeenth",  "eighteenth",
        "nineteenth",    "twentieth",     "twenty first",  "twenty second", "twenty third", "twenty fourth",
        "twenty fifth",  "twenty sixth",  "twenty seventh", "twenty eighth", "twenty ninth", "thirtieth",
        "thirty first"};
    if (day >= 1 && day <= 31) return std::string(ordinals[day - 1]);
    return words(day) + "th";
}

// Months count from 1. Callers that dereference the result directly must have checked the range
// first, as numericDate does.
std::optional<std::string_view> month_num_name(std::uint32_t month) {
    if (month < 1 || month > 12) return std::nullopt;
    return months[month - 1];
}

// Lists the words that a round decade or century can end in. A word outside the table gives none,
// which is how decade refuses a number it cannot make plural.
std::optional<std::string> pluralize_decade_word(std::string_view word) {
    static constexpr std::pair<std::string_view, std::string_view> plurals[] = {
        {"ten", "tens"},       {"twenty", "twenties"},   {"thirty", "thirties"}, {"forty", "forties"},
        {"fifty", "fifties"},  {"sixty", "sixties"},     {"seventy", "seventies"}, {"eighty", "eighties"},
        {"ninety", "nineties"}, {"hundred", "hundreds"}, {"thousand", "thousands"}};
    for (auto [singular, plural] : plurals)
        if (singular == word) return std::string(plural);
    return std::nullopt;
}

std::string with_year(std::string date, const std::optional<std::string>& year, bool comma) {
    if (!year) return date;
    return date + (comma ? ", " : " ") + *year;
}

// Handles a month name with a day in either order, plus an optional four-digit year. "5-Jan-2024"
// and "January 5, 2024" both become blank-separated parts first; those parts are views into
// spaced, which must outlive them.
std::optional<std::string> parse_word_date(std::string_view input) {
    std::string spaced(input);
    std::replace(spaced.begin(), spaced.end(), ',', ' ');
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    std::vector<std::string_view> parts = text::splitWhitespace(spaced);
    if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
    std::optional<std::string> year;
    if (parts.size() == 3) {
        std::string_view field = text::trim(parts[2]);
        while (field.ends_with('.')) field.remove_suffix(1);
        // Two-digit years are not accepted in this form; the three-part shape needs exactly four
        // digits once trailing dots are gone.
        if (field.size() != 4 || !all_ascii_digits(field)) return std::nullopt;
        year = verbalize_year(*parse_u32(field));
    }
    // Looked up in the original input, since the commas in spaced have been replaced. It carries
    // over to the reading: "january fifth, twenty twenty four".
    bool comma = input.find(',') != std::string_view::npos;
    if (auto month = parse_month(parts[0])) {
        std::optional<std::uint32_t> day = parse_day(parts[1]);
        if (!day) return std::nullopt;
        return with_year(std::string(*month) + " " + ordinal_word(*day), year, comma);
    }
    std::optional<std::uint32_t> day = parse_day(parts[0]);
    std::optional<std::string_view> month = parse_month(parts[1]);
    if (!day || !month) return std::nullopt;
    return with_year("the " + ordinal_word(*day) + " of " + std::string(*month), year, comma);
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (auto result = decade(t)) return result;
    if (t.size() > 3 && t.starts_with("the ")) {
        std::optional<std::string> result = parse_word_date(t.substr(4));
        // A leading article only suits day-first dates. "the 5 January" gives "the fifth of
        // january", but "the January 5" yields a month-first reading, which is dropped.
        if (result && result->starts_with("the ")) return result;
    }
    if (auto result = parse_word_date(t)) return result;
    if (auto result = numericDate(t)) return result;
    if (auto result = quarter(t)) return result;
    if (auto result = era(t)) return result;
    return bareYear(t);
}

}  // namespace textnorm::tn::en::date
