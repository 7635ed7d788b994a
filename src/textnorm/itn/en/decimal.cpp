/*
 * Writes spoken decimals as digits, and amounts ending in a large scale word as digits followed by
 * that word. parse looks for the scale word first and hands whatever it cannot read as such an
 * amount to parse_point_decimal, which needs a "point" and otherwise gives none.
 */
#include "textnorm/itn/en/decimal.hpp"

#include "textnorm/itn/en/cardinal.hpp"
#include "textnorm/itn/en/number-digits.hpp"
#include "textnorm/lib/text.hpp"

namespace textnorm::itn::en::decimal {

std::optional<std::string> parse_point_decimal(std::string_view l) {
    bool negative = false;
    if (l.size() > 5 && l.starts_with("minus ")) {
        negative = true;
        l.remove_prefix(6);
    } else if (l.size() >= 9 && l.starts_with("negative ")) {
        negative = true;
        l.remove_prefix(9);
    }
    // Stays empty when nothing stands before the point, so "point five" is ".5".
    std::string integer;
    std::string_view fraction;
    if (l.size() > 5 && l.starts_with("point ")) {
        fraction = l.substr(6);
    } else {
        std::size_t cut = l.find(" point ");
        if (cut == std::string_view::npos) return std::nullopt;
        std::string_view integerWords = l.substr(0, cut);
        fraction = l.substr(cut + 7);
        if (!integerWords.empty()) {
            std::optional<std::string> digits = numberDigits(cardinal::words_to_number(integerWords));
            if (!digits) return std::nullopt;
            integer = *digits;
        }
    }
    // Each word is read alone: "three point twenty five" is "3.205".
    std::string fractionDigits;
    for (std::string_view word : text::splitWhitespace(fraction)) {
        // Tested before the general reader, which does not accept a lone "oh". Digits are appended
        // as text, so leading zeros survive: "three point oh five" is "3.05".
        if (auto digit = cardinal::single_digit_char(word)) {
            fractionDigits += *digit;
            continue;
        }
        std::optional<std::string> digits = numberDigits(cardinal::words_to_number(word));
        if (!digits) return std::nullopt;
        fractionDigits += *digits;
    }
    if (fractionDigits.empty()) return std::nullopt;
    return (negative ? "-" : "") + integer + "." + fractionDigits;
}

namespace {

// "hundred" is absent and so counts as part of the number: "two hundred thousand" is "200
// thousand".
constexpr std::pair<std::string_view, int> scaleWords[] = {{"thousand", 3}, {"million", 6}, {"billion", 9}, {"trillion", 12},
                                                           {"quadrillion", 15}, {"quintillion", 18}, {"sextillion", 21}};

// The power of ten of a scale word; 0 for any other word.
int scaleValue(std::string_view word) {
    for (const auto& [scaleWord, power] : scaleWords)
        if (word == scaleWord) return power;
    return 0;
}

// power comes from the suffix and is at least 3, so words that scaleValue rates 0 do not match. A
// smaller scale may stand before the suffix: "two thousand million" is "2000 million".
bool hasScaleFrom(std::string_view words, int power) {
    for (std::string_view word : text::splitWhitespace(words))
        if (scaleValue(word) >= power) return true;
    return false;
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
    std::string_view o = text::trim(input);
    std::string l = text::lower(o);
    // Byte length of the scale suffix, used to cut off the number and to find the suffix in the
    // original text; 0 means there is none.
    std::size_t n = 0;
    std::string_view lv = l;
    if (lv.size() >= 8 && lv.ends_with("trillion")) {
        n = 8;
    } else if (lv.size() >= 7 && (lv.ends_with("billion") || lv.ends_with("million"))) {
        n = 7;
    } else if (lv.size() >= 8 && lv.ends_with("thousand")) {
        n = 8;
    }
    if (n == 0) return parse_point_decimal(l);

    std::string_view numberPart = text::trim(lv.substr(0, lv.size() - n));
    // The scale as written ("Five Million" keeps "Million").
    std::string scale(text::writtenSlice(o, l, l.size() - n, n));
    // A scale at least as large before it makes the suffix the last group of a whole number
    // ("four million eight hundred fifty thousand" is 4,850,000, not "4000850 thousand").
    if (hasScaleFrom(numberPart, scaleValue(lv.substr(lv.size() - n)))) return parse_point_decimal(l);
    // "three point five million" becomes "3.5" and then "3.5 million". A bare "million" leaves no
    // number words, falls through to the last line and gives none.
    if (numberPart.find(" point ") != std::string_view::npos) {
        if (auto point = parse_point_decimal(numberPart)) return *point + " " + scale;
    } else if (auto digits = numberDigits(cardinal::words_to_number(numberPart))) {
        return *digits + " " + scale;
    }
    return parse_point_decimal(l);
}

}  // namespace textnorm::itn::en::decimal
