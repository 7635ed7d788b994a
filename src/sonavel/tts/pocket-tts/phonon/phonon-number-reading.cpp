// The number rules of the word pass: plain numbers, ranges and year spans, money with signs,
// scale words and cents, digit groups read digit by digit, and card endings.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-scalar.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-text-rewriter.hpp"

namespace sonavel::PhononTextRewriter {
namespace {

using PhononScalar::isDigit;

enum class Currency { dollar, euro, pound, yen, cent };

// A view into the caller's text, with the currency sign taken off; it must not outlive that text.
struct Amount {
    Currency currency;
    Word amount;
};

std::optional<Currency> currencyOf(char32_t sign) {
    switch (sign) {
        case U'$': return Currency::dollar;
        case 0x20AC: return Currency::euro;
        case 0x00A3: return Currency::pound;
        case 0x00A5: return Currency::yen;
        case 0x00A2: return Currency::cent;
        default: return std::nullopt;
    }
}

std::u32string_view unitWord(Currency currency, bool singular) {
    switch (currency) {
        case Currency::dollar: return singular ? U"dollar" : U"dollars";
        case Currency::euro: return singular ? U"euro" : U"euros";
        case Currency::pound: return singular ? U"pound" : U"pounds";
        case Currency::yen: return U"yen";
        case Currency::cent: return singular ? U"cent" : U"cents";
    }
    return U"";
}

constexpr std::array<std::u32string_view, 10> digitNames{U"zero", U"one", U"two", U"three", U"four",
                                                        U"five", U"six", U"seven", U"eight", U"nine"};

// std::to_string yields only ASCII here, so each char can be widened to one scalar.
std::u32string decimal(std::int64_t n) {
    const std::string text = std::to_string(n);
    return std::u32string(text.begin(), text.end());
}

// True for an empty view, so callers check the length as well.
bool allDigits(Word scalars) { return std::all_of(scalars.begin(), scalars.end(), isDigit); }

bool allPunctuation(Word scalars) { return std::all_of(scalars.begin(), scalars.end(), isPunctuation); }

bool isUpperAscii(char32_t s) { return s >= U'A' && s <= U'Z'; }

// The sign may stand before or after the number, and the front is tried first. A lone "$" gives an
// empty amount, which numberWords later refuses.
std::optional<Amount> splitSymbol(Word body) {
    if (body.empty()) return std::nullopt;
    if (const auto c = currencyOf(body.front())) return Amount{*c, body.substr(1)};
    if (const auto c = currencyOf(body.back())) return Amount{*c, body.substr(0, body.size() - 1)};
    return std::nullopt;
}

struct ScaleSplit {
    Word number;
    std::u32string_view scale;
};

// Splits "5bn" into "5" and "billion". The suffix match is case-sensitive.
std::optional<ScaleSplit> splitScale(Word amount) {
    static constexpr std::array<std::pair<std::u32string_view, std::u32string_view>, 14> suffixes{{
        {U"thousand", U"thousand"}, {U"million", U"million"}, {U"billion", U"billion"}, {U"trillion", U"trillion"},
        {U"bn", U"billion"}, {U"BN", U"billion"}, {U"mn", U"million"}, {U"tn", U"trillion"}, {U"k", U"thousand"},
        {U"K", U"thousand"}, {U"m", U"million"}, {U"M", U"million"}, {U"b", U"billion"}, {U"B", U"billion"},
    }};
    for (const auto& [suffix, scale] : suffixes) {
        // The amount must be longer than the suffix, so that number is not empty and number.back()
        // is valid.
        if (amount.size() <= suffix.size() || !amount.ends_with(suffix)) continue;
        const Word number = amount.substr(0, amount.size() - suffix.size());
        // A digit must stand directly before the suffix.
        if (isDigit(number.back())) return ScaleSplit{number, scale};
    }
    return std::nullopt;
}

// The unit is plural whatever the number: "1" with "million" gives "1 million dollars". A number
// with punctuation after it is refused, as the scale word could not follow it directly.
std::optional<std::u32string> withScale(Word number, std::u32string_view scale, Currency currency) {
    const auto reading = numberWords(number);
    if (!reading || !reading->rest.empty()) return std::nullopt;
    return reading->words + U" " + std::u32string(scale) + U" " + std::u32string(unitWord(currency, false));
}

// The first group has one to three digits and each later one exactly three: "1,234" passes,
// "12,34" does not.
bool isCommaGrouped(Word integer) {
    const auto groups = PhononScalar::split(integer, U',');
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const bool sized = g == 0 ? !groups[g].empty() && groups[g].size() <= 3 : groups[g].size() == 3;
        if (!sized || !allDigits(groups[g])) return false;
    }
    return true;
}

// Reads "3.05" in dollars as "3 dollars and 5 cents". Anything but exactly two decimals returns
// nullopt, and currency then falls back to the plain reading: "3.5" becomes "3 point 5 dollars".
std::optional<std::u32string> withCents(Word amount, Currency currency) {
    const auto dot = amount.rfind(U'.');
    if (dot == Word::npos) return std::nullopt;
    const Word integer = amount.substr(0, dot), fraction = amount.substr(dot + 1);
    if (integer.empty() || !(allDigits(integer) || isCommaGrouped(integer))) return std::nullopt;
    if (fraction.size() != 2 || !allDigits(fraction)) return std::nullopt;
    const auto reading = numberWords(integer);
    if (!reading) return std::nullopt;
    const std::u32string text = reading->words + U" " + std::u32string(unitWord(currency, reading->words == U"1"));
    // Checked before the zero case below, so "0.00" is spoken as "0 dollars" and not as "0 cents".
    if (fraction == U"00") return text;
    // Drops the leading zero so that "05" is spoken as "5 cents" and "01" matches the singular.
    const std::u32string cents(fraction.front() == U'0' ? fraction.substr(1) : fraction);
    const std::u32string spokenCents = cents + (cents == U"1" ? U" cent" : U" cents");
    // "0.99" is spoken as "99 cents", without the zero dollars.
    if (reading->words == U"0") return spokenCents;
    return text + U" and " + spokenCents;
}

// Covers 1000 to 2099, which is wider than the 1900 to 2099 that numberWords leaves unsplit.
bool isYear(Word a) { return a.size() == 4 && allDigits(a) && (a.front() == U'1' || a.starts_with(U"20")); }

// Accepts rising pairs only: "10-20" becomes "10 to 20", while "20-10" returns nullopt. A second
// dash lands in b and makes its digit check fail.
std::optional<std::u32string> range(Word body) {
    const auto dash = body.find(U'-');
    if (dash == Word::npos) return std::nullopt;
    const Word a = body.substr(0, dash), b = body.substr(dash + 1);
    const auto shortNumber = [](Word x) { return (x.size() == 2 || x.size() == 3) && allDigits(x) && x.front() != U'0'; };
    // Called only after shortNumber has accepted the text, so it sees at most three digits and
    // cannot overflow.
    const auto value = [](Word x) {
        int v = 0;
        for (char32_t d : x) v = v * 10 + static_cast<int>(d - U'0');
        return v;
    };
    const std::u32string spoken = std::u32string(a) + U" to " + std::u32string(b);
    if (shortNumber(a) && shortNumber(b) && value(a) < value(b)) return spoken;
    if (isYear(a)) {
        // Comparing as text works because both sides have two digits: "1998-99" passes since "98"
        // is less than "99", but "1998-05" does not.
        const bool twoDigitEnd = b.size() == 2 && allDigits(b) && a.substr(2) < b;
        const bool yearEnd = isYear(b) && a < b;
        if (twoDigitEnd || yearEnd) return spoken;
    }
    return std::nullopt;
}

struct Group {
    Word body;
    Word suffix;
};

// One to eight digits or ASCII capitals with at least one digit, so "4B12" counts as a group and
// "ABC" does not.
bool isDigitGroup(Word body) {
    if (body.empty() || body.size() > 8) return false;
    if (!std::all_of(body.begin(), body.end(), [](char32_t s) { return isDigit(s) || isUpperAscii(s); })) return false;
    return std::any_of(body.begin(), body.end(), isDigit);
}

}  // namespace

// Reads a sign, an integer with commas, a fraction and trailing punctuation, or returns nullopt.
// Large numbers become digits with scale words: "1,234,567" gives "1 million 234 thousand 567".
// The rest in the result is a view into the input.
std::optional<NumberReading> numberWords(Word scalars) {
    if (scalars.empty()) return std::nullopt;
    // Leading zeros mark a code rather than a quantity; numbers reads such words digit by digit.
    if (scalars.size() >= 2 && scalars[0] == U'0' && isDigit(scalars[1])) return std::nullopt;
    const bool negative = scalars.front() == U'-';
    if (negative) scalars.remove_prefix(1);
    if (scalars.empty()) return std::nullopt;

    std::size_t integerEnd = 0;
    while (integerEnd < scalars.size() && (isDigit(scalars[integerEnd]) || scalars[integerEnd] == U',')) ++integerEnd;
    while (integerEnd > 0 && scalars[integerEnd - 1] == U',') --integerEnd;
    // Commas at the end were handed back to the rest, so a word of commas alone ends up here.
    if (integerEnd == 0) return std::nullopt;
    const Word integer = scalars.substr(0, integerEnd);

    Word fraction;
    std::size_t end = integerEnd;
    // The dot belongs to the number only if a digit follows. In "3." it stays in the rest as
    // punctuation.
    if (end + 1 < scalars.size() && scalars[end] == U'.' && isDigit(scalars[end + 1])) {
        std::size_t fractionEnd = end + 1;
        while (fractionEnd < scalars.size() && isDigit(scalars[fractionEnd])) ++fractionEnd;
        fraction = scalars.substr(end + 1, fractionEnd - end - 1);
        end = fractionEnd;
    }
    const Word rest = scalars.substr(end);
    if (!allPunctuation(rest)) return std::nullopt;

    std::int64_t n = 0;
    for (char32_t s : integer) {
        if (s == U',') continue;
        const int digit = static_cast<int>(s - U'0');
        // Tests before multiplying, because signed overflow would be undefined.
        if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    // The scale words stop at billion, and each part below holds at most three digits.
    if (n > 999'999'999'999) return std::nullopt;

    std::u32string words;
    // 1900 to 2099 stay in one piece so that they can be read as years: "1999" is kept, while
    // "1500" becomes "1 thousand 500".
    if (n < 1000 || (n >= 1900 && n <= 2099)) {
        words = decimal(n);
    } else {
        static constexpr std::array<std::pair<std::int64_t, std::u32string_view>, 3> scales{
            {{1'000'000'000, U"billion"}, {1'000'000, U"million"}, {1'000, U"thousand"}}};
        std::vector<std::u32string> parts;
        // Parts that are zero are left out: 5,000,020 gives "5 million 20".
        for (const auto& [scale, name] : scales)
            if (const std::int64_t c = (n / scale) % 1000; c != 0) parts.push_back(decimal(c) + U" " + std::u32string(name));
        if (n % 1000 != 0) parts.push_back(decimal(n % 1000));
        for (std::size_t i = 0; i < parts.size(); ++i) words += (i > 0 ? U" " : U"") + parts[i];
    }
    if (!fraction.empty()) words += U" point " + std::u32string(fraction);
    if (negative) words = U"minus " + words;
    return NumberReading{std::move(words), rest};
}

// Names each digit, keeps other scalars as they are and drops hyphens: "4B-07" gives "four B zero
// seven". The index relies on isDigit accepting only "0" to "9".
std::u32string spell(Word scalars) {
    std::u32string out;
    for (char32_t s : scalars) {
        if (s == U'-') continue;
        if (!out.empty()) out += U' ';
        if (isDigit(s)) out += digitNames[s - U'0'];
        else out += s;
    }
    return out;
}

// The order matters: codes with a leading zero come first, since numberWords refuses them, and
// ranges come before plain numbers.
std::optional<std::u32string> numbers(Word word) {
    const auto [body, suffix] = splitSuffix(word);
    if (body.size() >= 2 && allDigits(body) && body.front() == U'0') return spell(body) + std::u32string(suffix);
    if (const auto spoken = range(body)) return *spoken + std::u32string(suffix);
    if (const auto reading = numberWords(word)) return reading->words + std::u32string(reading->rest);
    const auto dash = word.find(U'-');
    // For compounds such as "1500-seat" only the number is rewritten, giving "1 thousand
    // 500-seat".
    if (dash != Word::npos && dash + 1 < word.size() && platform::isAlphabetic(word[dash + 1])) {
        const auto reading = numberWords(word.substr(0, dash));
        if (reading && reading->rest.empty()) return reading->words + std::u32string(word.substr(dash));
    }
    return std::nullopt;
}

std::optional<std::u32string> currency(Word word) {
    const auto [body, suffix] = splitSuffix(word);
    // Moves a minus behind the sign, so "-$5" is read again as "$-5" and comes out as "minus 5
    // dollars". The result owns its text, so it may outlive moved.
    if (body.size() >= 2 && body[0] == U'-' && currencyOf(body[1])) {
        std::u32string moved;
        moved += body[1];
        moved += U'-';
        moved += body.substr(2);
        moved += suffix;
        return currency(moved);
    }
    const auto symbol = splitSymbol(body);
    if (!symbol) return std::nullopt;
    // Once a scale suffix is found, a number that cannot be read ends the attempt; the other
    // readings are not tried.
    if (const auto split = splitScale(symbol->amount)) {
        const auto spoken = withScale(split->number, split->scale, symbol->currency);
        if (!spoken) return std::nullopt;
        return *spoken + std::u32string(suffix);
    }
    // Cents have no smaller unit here, so "2.50" with a cent sign goes on to the plain reading, "2
    // point 50 cents".
    if (symbol->currency != Currency::cent)
        if (const auto spoken = withCents(symbol->amount, symbol->currency)) return *spoken + std::u32string(suffix);
    const auto reading = numberWords(symbol->amount);
    if (!reading) return std::nullopt;
    return reading->words + U" " + std::u32string(unitWord(symbol->currency, symbol->amount == U"1")) +
           std::u32string(suffix);
}

// Handles a scale word standing apart: "$5" and "million," become "5 million dollars,". The 2 is
// the number of words replaced.
std::optional<Rewrite> scaled(Words words) {
    if (words.size() < 2) return std::nullopt;
    const auto symbol = splitSymbol(words[0]);
    if (!symbol) return std::nullopt;
    const auto [body, suffix] = splitSuffix(words[1]);
    static constexpr std::array<std::u32string_view, 4> scaleWords{U"thousand", U"million", U"billion", U"trillion"};
    if (std::find(scaleWords.begin(), scaleWords.end(), body) == scaleWords.end()) return std::nullopt;
    const auto spoken = withScale(symbol->amount, body, symbol->currency);
    if (!spoken) return std::nullopt;
    return Rewrite{*spoken + std::u32string(suffix), 2};
}

// Gathers neighbouring groups and spells them with commas between, which gives a pause: "020" and
// "1234" become "zero two zero, one two three four". A leading plus is spoken.
std::optional<Rewrite> digitRun(Words words) {
    if (words.empty()) return std::nullopt;
    const bool plus = words[0].starts_with(U'+');
    std::vector<Word> groups;
    Word savedSuffix;
    for (std::size_t i = 0; i < words.size(); ++i) {
        auto [body, suffix] = splitSuffix(words[i]);
        if (i == 0 && plus) body.remove_prefix(1);
        if (!isDigitGroup(body)) break;
        groups.push_back(body);
        // Punctuation after a group closes the run, and this suffix is put back after the last
        // group.
        if (!suffix.empty()) {
            savedSuffix = suffix;
            break;
        }
    }
    if (groups.empty()) return std::nullopt;
    // groups is not empty here; all_of would otherwise report an empty run as year-like.
    const bool yearLike = std::all_of(groups.begin(), groups.end(),
                                      [](Word g) { return g.size() == 4 && (g.starts_with(U"19") || g.starts_with(U"20")); });
    // A single group is left to the other rules, and so is a list of years such as "1999 2000
    // 2001".
    if (groups.size() == 1 || (yearLike && groups.size() != 2)) return std::nullopt;
    // Two groups could be two ordinary numbers, so a plus or a leading zero must show that they
    // belong together.
    if (groups.size() == 2 && !(plus || groups[0].front() == U'0' || groups[1].front() == U'0')) return std::nullopt;

    std::u32string text = plus ? U"plus " : U"";
    for (std::size_t g = 0; g < groups.size(); ++g) text += (g > 0 ? U", " : U"") + spell(groups[g]);
    return Rewrite{text + std::u32string(savedSuffix), groups.size()};
}

// Reads the "-1234" after "ending in" digit by digit, so the hyphen is not taken for a minus. The
// previous word is only examined; the two words replaced are "in" and the digits.
std::optional<Rewrite> endingIn(std::optional<std::u32string_view> previous, Words words) {
    if (!previous) return std::nullopt;
    const std::string lower = platform::lowercased(platform::fromScalars(*previous));
    if (lower != "ending" && lower != "ends" && lower != "ended") return std::nullopt;
    if (words.size() < 2 || words[0] != U"in") return std::nullopt;
    const auto [body, suffix] = splitSuffix(words[1]);
    if (body.size() < 2 || body.front() != U'-') return std::nullopt;
    const Word digits = body.substr(1);
    // Inner hyphens and capitals are allowed, but at least one digit is required, so "-A" alone is
    // not rewritten.
    if (!std::all_of(digits.begin(), digits.end(), [](char32_t s) { return isDigit(s) || s == U'-' || isUpperAscii(s); }) ||
        std::none_of(digits.begin(), digits.end(), isDigit))
        return std::nullopt;
    return Rewrite{U"in " + spell(digits) + std::u32string(suffix), 2};
}

}  // namespace sonavel::PhononTextRewriter
