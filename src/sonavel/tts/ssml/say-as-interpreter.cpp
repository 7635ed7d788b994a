/*
 * Rewrites a piece of text as the English words to be spoken, according to the kind of thing it is
 * said to be, such as a number, date, time or fraction. interpret tidies the kind and the content,
 * then passes the content to the reader for that kind. The readers extract integers and build
 * their words from cardinalWords, ordinalWord and interpretYear. An unknown kind, or a number,
 * date, time or fraction that cannot be read, gives the text back rather than an error. The only
 * shared state is three patterns, each built on first use and constant afterwards.
 */
#include "sonavel/tts/ssml/say-as-interpreter.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "platform/unicode/number-spellout.hpp"
#include "platform/unicode/regular-expression.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/shared/string-utils.hpp"

namespace sonavel::SayAsInterpreter {
namespace {

// The empty first entry lets a number index its own word; ordinalWord admits only 1 to 19, so it
// is not read.
constexpr std::array<std::string_view, 20> ordinalWords = {
    "",          "first",      "second",     "third",      "fourth",      "fifth",     "sixth",
    "seventh",   "eighth",     "ninth",      "tenth",      "eleventh",    "twelfth",   "thirteenth",
    "fourteenth", "fifteenth", "sixteenth",  "seventeenth", "eighteenth", "nineteenth",
};

// Indexed by month number in the same way, with formatDate refusing anything outside 1 to 12.
constexpr std::array<std::string_view, 13> monthNames = {
    "", "January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December",
};

constexpr std::array<std::string_view, 10> digitWords = {"zero", "one", "two",   "three", "four",
                                                         "five", "six", "seven", "eight", "nine"};

const platform::RegularExpression& digitPattern() {
    static const platform::RegularExpression pattern("\\d+");
    return pattern;
}

// Captures the digits directly before a minute mark: 5'30" gives 5 here, and secondPattern
// captures the 30.
const platform::RegularExpression& minutePattern() {
    static const platform::RegularExpression pattern("(\\d+)'");
    return pattern;
}

const platform::RegularExpression& secondPattern() {
    static const platform::RegularExpression pattern("(\\d+)\"");
    return pattern;
}

// A character counts as a number when its first scalar has a numeric type: digits of any
// script, fractions such as ½, superscripts.
bool isNumberCharacter(std::string_view character) {
    const auto scalars = platform::toScalars(character);
    return !scalars.empty() && platform::hasNumericType(scalars.front());
}

// Drops separators and symbols so that the rest can be parsed as one integer: "1,234" becomes
// "1234". With keepHyphens each hyphen stays, wherever it stands, which lets "-5" keep its sign.
std::string keepingNumberCharacters(std::string_view text, bool keepHyphens) {
    std::string kept;
    for (const auto character : platform::graphemeClusters(text)) {
        if (isNumberCharacter(character) || (keepHyphens && character == "-")) kept += character;
    }
    return kept;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The cardinal rule on a number's decimal text: the spell-out words, "minus " in front of
// a negative one.
std::string cardinalWords(std::int64_t n) { return platform::spelledOutCardinal(n).value_or(std::to_string(n)); }

// Turns cardinal words into ordinal ones by replacing only their ending; n says which ending to
// expect, and the text must confirm it before anything is cut.
std::string addOrdinalSuffix(std::string words, std::int64_t n) {
    // Negating in unsigned arithmetic keeps the smallest 64-bit integer from overflowing.
    const std::uint64_t magnitude = n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    const auto lastTwo = magnitude % 100;
    static constexpr std::pair<std::string_view, std::string_view> teens[] = {
        {"eleven", "eleventh"}, {"twelve", "twelfth"}, {"thirteen", "thirteenth"}};
    // Numbers such as 112 end in 2 but are not read with "two", so the last two digits are tried
    // first; without this step "twelve" would become "twelveth".
    if (lastTwo >= 11 && lastTwo <= 13) {
        const auto& [word, ordinal] = teens[lastTwo - 11];
        if (endsWith(words, word)) return words.substr(0, words.size() - word.size()) + std::string(ordinal);
    }
    struct Ending {
        std::uint64_t digit;
        std::string_view word;
        std::string_view ordinal;
    };
    // The last row serves the tens, where "twenty" becomes "twentieth". 100 also ends in 0, but
    // "hundred" has no final y, so it falls through to the plain "th".
    static constexpr Ending endings[] = {{1, "one", "first"},  {2, "two", "second"},  {3, "three", "third"},
                                         {5, "five", "fifth"}, {8, "eight", "eighth"}, {9, "nine", "ninth"},
                                         {0, "y", "ieth"}};
    for (const auto& ending : endings) {
        if (magnitude % 10 == ending.digit && endsWith(words, ending.word)) {
            return words.substr(0, words.size() - ending.word.size()) + std::string(ending.ordinal);
        }
    }
    return words + "th";
}

// 1 to 19 come from the table; other values, zero and negatives included, go through the
// spelled-out cardinal, so 21 gives "twenty-first". If there is no spell-out, the digits take
// "th".
std::string ordinalWord(std::int64_t n) {
    if (n >= 1 && n <= 19) return std::string(ordinalWords[static_cast<std::size_t>(n)]);
    const auto words = platform::spelledOutCardinal(n);
    if (!words) return std::to_string(n) + "th";
    return addOrdinalSuffix(*words, n);
}

// Reads four-digit years as two pairs: 1984 is split into 19 and 84, giving "nineteen
// eighty-four". Years outside 1000 to 9999 are read as ordinary numbers.
std::string interpretYear(std::int64_t year) {
    if (year < 1000 || year > 9999) return cardinalWords(year);
    const auto hi = year / 100;
    const auto lo = year % 100;
    // Whole centuries must leave here, or 1900 would reach the last line and end in "oh zero".
    // 2000 is the exception to the "hundred" form.
    if (lo == 0) return year == 2000 ? "two thousand" : cardinalWords(hi) + " hundred";
    // 2005 gives "two thousand five"; from 2010 on the pairs return, as in "twenty ten".
    if (year >= 2001 && year <= 2009) return "two thousand " + cardinalWords(lo);
    if (lo >= 10) return cardinalWords(hi) + " " + cardinalWords(lo);
    // Only 1 to 9 remain for lo, so 1905 gives "nineteen oh five".
    return cardinalWords(hi) + " oh " + cardinalWords(lo);
}

std::string joinedWithSpaces(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += words[i];
    }
    return out;
}

// Splits by grapheme cluster rather than by byte, so a letter with its combining accents is spoken
// as one character.
std::string interpretCharacters(std::string_view content) {
    std::vector<std::string> characters;
    for (const auto character : platform::graphemeClusters(content)) characters.emplace_back(character);
    return joinedWithSpaces(characters);
}

// Hyphens are kept so that a negative number can be read. Both a failed parse and a missing
// spell-out give the content back.
std::string interpretCardinal(std::string_view content) {
    const auto number = parseInt64(keepingNumberCharacters(content, true));
    if (!number) return std::string(content);
    return platform::spelledOutCardinal(*number).value_or(std::string(content));
}

// Letters and hyphens are filtered out before parsing, so "21st" is read as 21 and no minus sign
// reaches ordinalWord.
std::string interpretOrdinal(std::string_view content) {
    const auto number = parseInt64(keepingNumberCharacters(content, false));
    return number ? ordinalWord(*number) : std::string(content);
}

std::string interpretDigits(std::string_view content) {
    std::vector<std::string> words;
    for (const auto character : platform::graphemeClusters(content)) {
        const auto digit = parseInt64(character);
        // The range check guards the index into digitWords. Anything that is not a single digit is
        // skipped, so "4-2" gives "four two".
        if (digit && *digit >= 0 && *digit <= 9) words.emplace_back(digitWords[static_cast<std::size_t>(*digit)]);
    }
    return joinedWithSpaces(words);
}

// Takes each run of digits in order, whatever separates them: "2024-03-15" gives 2024, 3 and 15,
// the hyphens not being read as signs. A run that does not parse is left out, which moves the
// later ones forward.
std::vector<std::int64_t> extractDateComponents(std::string_view content) {
    std::vector<std::int64_t> components;
    for (const auto& match : digitPattern().allMatches(content)) {
        if (const auto number = parseInt64(match.text())) components.push_back(*number);
    }
    return components;
}

// Empty when the components do not fit the format.
std::string formatDate(const std::vector<std::int64_t>& c, std::string_view format) {
    const auto month = [](std::int64_t m) -> std::optional<std::string> {
        if (m < 1 || m > 12) return std::nullopt;
        return std::string(monthNames[static_cast<std::size_t>(m)]);
    };
    // A month out of range is held as an empty optional here, so the loop below can reject the
    // whole date in one place.
    std::vector<std::optional<std::string>> words;
    // Formats ask for a minimum count, and components beyond it are ignored. The check must come
    // before c is indexed.
    const auto need = [&](std::size_t count) { return c.size() >= count; };
    if (format == "dmy") {
        if (!need(3)) return {};
        words = {ordinalWord(c[0]), month(c[1]), interpretYear(c[2])};
    } else if (format == "ymd") {
        if (!need(3)) return {};
        words = {interpretYear(c[0]), month(c[1]), ordinalWord(c[2])};
    } else if (format == "md") {
        if (!need(2)) return {};
        words = {month(c[0]), ordinalWord(c[1])};
    } else if (format == "dm") {
        if (!need(2)) return {};
        words = {ordinalWord(c[0]), month(c[1])};
    } else if (format == "y") {
        if (!need(1)) return {};
        words = {interpretYear(c[0])};
    } else if (format == "m") {
        if (!need(1)) return {};
        words = {month(c[0])};
    } else if (format == "d") {
        if (!need(1)) return {};
        words = {ordinalWord(c[0])};
    } else {  // "mdy" and anything unknown
        if (!need(3)) return {};
        words = {month(c[0]), ordinalWord(c[1]), interpretYear(c[2])};
    }
    std::vector<std::string> present;
    for (auto& word : words) {
        // One bad month voids the date instead of leaving a gap in it: 13/5/2024 read as "mdy"
        // gives nothing, and interpretDate then returns the content.
        if (!word) return {};
        present.push_back(std::move(*word));
    }
    return joinedWithSpaces(present);
}

std::string interpretDate(std::string_view content, std::optional<std::string_view> format) {
    const auto components = extractDateComponents(content);
    if (components.empty()) return std::string(content);
    // The format is matched without regard to case, and a missing one means month, day, year.
    const std::string key = format ? platform::lowercased(*format) : "mdy";
    auto words = formatDate(components, key);
    return words.empty() ? std::string(content) : words;
}

// A missing mark and an unreadable number both give 0, which interpretDuration treats as a part to
// leave out.
std::int64_t firstGroupNumber(const platform::RegularExpression& pattern, std::string_view content) {
    const auto match = pattern.firstMatch(content);
    if (!match) return 0;
    return parseInt64(match->text(1).value_or("")).value_or(0);
}

// Each part is spoken only when it is at least 1: 5'30" gives "five minutes thirty seconds" and
// 1'0" gives "one minute". With neither part the content is returned.
std::string interpretDuration(std::string_view content) {
    const auto minutes = firstGroupNumber(minutePattern(), content);
    const auto seconds = firstGroupNumber(secondPattern(), content);
    std::vector<std::string> parts;
    if (minutes >= 1) parts.push_back(cardinalWords(minutes) + (minutes == 1 ? " minute" : " minutes"));
    if (seconds >= 1) parts.push_back(cardinalWords(seconds) + (seconds == 1 ? " second" : " seconds"));
    return parts.empty() ? std::string(content) : joinedWithSpaces(parts);
}

// Uses the first two numbers between colons as hour and minute and ignores later ones, so the
// seconds of "14:30:15" are not spoken.
std::string interpretClockTime(std::string_view content) {
    std::vector<std::int64_t> numbers;
    for (const auto piece : StringUtils::splitDroppingEmpty(content, ':')) {
        if (const auto number = parseInt64(platform::trimmingSpacesAndTabs(piece))) numbers.push_back(*number);
    }
    if (numbers.size() < 2) return std::string(content);
    const auto hour = numbers[0];
    const auto minute = numbers[1];
    // Hours are read as they stand: no 12-hour clock, no am or pm.
    if (minute == 0) return cardinalWords(hour) + " o'clock";
    // A single-digit minute needs the "oh": 9:05 gives "nine oh five", where the line below would
    // give "nine five".
    if (minute >= 1 && minute <= 9) return cardinalWords(hour) + " oh " + cardinalWords(minute);
    return cardinalWords(hour) + " " + cardinalWords(minute);
}

std::string interpretTime(std::string_view content) {
    // Minute and second marks are looked for before the colon, so text holding both is read as a
    // duration.
    if (content.find('\'') != std::string_view::npos || content.find('"') != std::string_view::npos) {
        return interpretDuration(content);
    }
    if (content.find(':') != std::string_view::npos) return interpretClockTime(content);
    return std::string(content);
}

std::string interpretTelephone(std::string_view content) { return interpretDigits(keepingNumberCharacters(content, false)); }

// Halves and quarters have their own words, since the general rule would say "second" and
// "fourth". Other denominators use the ordinal, with an "s" unless the numerator is 1: 2/3 gives
// "two thirds".
std::string spellFraction(std::int64_t numerator, std::int64_t denominator) {
    if (denominator == 2) return numerator == 1 ? "one half" : cardinalWords(numerator) + " halves";
    if (denominator == 4) return numerator == 1 ? "one quarter" : cardinalWords(numerator) + " quarters";
    return cardinalWords(numerator) + " " + ordinalWord(denominator) + (numerator == 1 ? "" : "s");
}

// Needs exactly two non-empty pieces around the slash, both of them integers.
std::optional<std::string> parseFractionPart(std::string_view text) {
    const auto pieces = StringUtils::splitDroppingEmpty(text, '/');
    if (pieces.size() != 2) return std::nullopt;
    const auto numerator = parseInt64(platform::trimmingSpacesAndTabs(pieces[0]));
    const auto denominator = parseInt64(platform::trimmingSpacesAndTabs(pieces[1]));
    // A zero or negative denominator is refused, so "1/0" is not spoken as a fraction.
    if (!numerator || !denominator || *denominator < 1) return std::nullopt;
    return spellFraction(*numerator, *denominator);
}

std::string interpretFraction(std::string_view content) {
    std::string spaced(content);
    for (auto& c : spaced) {
        // Treating a plus as a space lets "1+1/2" and "1 1/2" follow the same path, both giving
        // "one and one half".
        if (c == '+') c = ' ';
    }
    const auto pieces = StringUtils::splitDroppingEmpty(spaced, ' ');
    if (pieces.size() == 2) {
        const auto whole = parseInt64(pieces[0]);
        const auto fraction = parseFractionPart(pieces[1]);
        if (whole && fraction) return cardinalWords(*whole) + " and " + *fraction;
    }
    // Starts again from the unsplit content, so "3 / 4", which makes three pieces above, still
    // gives "three quarters".
    return parseFractionPart(content).value_or(std::string(content));
}

}  // namespace

std::string interpret(std::string_view content, std::string_view interpretAs, std::optional<std::string_view> format) {
    // The kind is lower-cased and trimmed, so " Date " matches "date"; the names compared below
    // must therefore be lower-case.
    const std::string key = platform::trimmingSpacesAndTabs(platform::lowercased(interpretAs));
    const std::string trimmed = platform::trimmingSpacesAndTabs(content);
    if (key == "characters" || key == "spell-out") return interpretCharacters(trimmed);
    if (key == "cardinal" || key == "number") return interpretCardinal(trimmed);
    if (key == "ordinal") return interpretOrdinal(trimmed);
    if (key == "year") {
        // Only number characters are kept, so "1984 AD" is read as 1984 and a leading hyphen does
        // not make the year negative.
        const auto year = parseInt64(keepingNumberCharacters(trimmed, false));
        return year ? interpretYear(*year) : std::string(content);
    }
    if (key == "digits") return interpretDigits(trimmed);
    if (key == "date") return interpretDate(trimmed, format);
    if (key == "time") return interpretTime(trimmed);
    if (key == "telephone") return interpretTelephone(trimmed);
    if (key == "fraction") return interpretFraction(trimmed);
    return std::string(content);
}

}  // namespace sonavel::SayAsInterpreter
