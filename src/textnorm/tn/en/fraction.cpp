/*
 * Reads a fraction, with or without a whole number before it, as a numerator and an ordinal
 * denominator. The parser closes up the slash, splits off a whole part at the first remaining
 * blank, and leaves the rest to parse_simple. If either part fails, there is no reading.
 */
#include "textnorm/tn/en/fraction.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/number-words.hpp"
#include "textnorm/tn/en/ordinal.hpp"

namespace textnorm::tn::en::fraction {

// The mixed flag says that a whole number comes before the fraction. It changes one case only:
// "1/2" alone is "one half", but after a whole number it is "a half".
std::optional<std::string> parse_simple(std::string_view text, bool mixed) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::optional<std::int64_t> numerator = parse_int64(text::trim(text.substr(0, slash)));
    if (!numerator) return std::nullopt;
    std::string_view denominatorText = text::trim(text.substr(slash + 1));
    // Drops an ordinal ending after digits, so "1/4th" is read like "1/4". The length check leaves
    // at least one character in front of the ending.
    if (denominatorText.size() > 2) {
        std::string_view tail = denominatorText.substr(denominatorText.size() - 2);
        bool ordinalSuffix = false;
        for (std::string_view s : {"nd", "rd", "st", "th"}) ordinalSuffix = ordinalSuffix || text::equalsIgnoringAsciiCase(tail, s);
        std::string_view head = denominatorText.substr(0, denominatorText.size() - 2);
        if (ordinalSuffix && all_ascii_digits(head)) denominatorText = head;
    }
    std::optional<std::int64_t> denominator = parse_int64(denominatorText);
    if (!denominator) return std::nullopt;
    std::string numeratorWords = number_to_words(*numerator);
    // Handled before the ordinals, which would otherwise give "firsts": "5/1" is "five over one".
    if (*denominator == 1) return numeratorWords + " over one";
    if (*numerator == 1 && mixed && *denominator == 2) return "a half";
    // Only a numerator of exactly 1 takes the singular, so 0 and negative numerators get the
    // plural.
    bool one = *numerator == 1;
    std::string denominatorWord;
    switch (*denominator) {
    case 2: denominatorWord = one ? "half" : "halves"; break;
    case 3: denominatorWord = one ? "third" : "thirds"; break;
    case 4: denominatorWord = one ? "quarter" : "quarters"; break;
    // The plural is formed by adding "s" to the ordinal, as in "two fifths" for "2/5"; halves and
    // quarters have their own words above.
    default: denominatorWord = ordinal::number_to_ordinal_words(*denominator) + (one ? "" : "s");
    }
    return numeratorWords + " " + denominatorWord;
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.find('/') == std::string_view::npos) return std::nullopt;
    // Closes up the slash so that a blank still left can only part the whole number from the
    // fraction: "2 1 / 2" becomes "2 1/2", then "two and a half".
    std::string joined = text::replacedAll(text::replacedAll(std::string(t), " /", "/"), "/ ", "/");
    std::size_t space = joined.find(' ');
    if (space == std::string::npos) return parse_simple(joined, false);
    std::optional<std::int64_t> whole = parse_int64(text::trim(std::string_view(joined).substr(0, space)));
    if (!whole) return std::nullopt;
    std::optional<std::string> fraction = parse_simple(text::trim(std::string_view(joined).substr(space + 1)), true);
    if (!fraction) return std::nullopt;
    return number_to_words(*whole) + " and " + *fraction;
}

}  // namespace textnorm::tn::en::fraction
