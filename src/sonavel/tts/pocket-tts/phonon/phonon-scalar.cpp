/*
 * Classifies single Unicode scalars and cuts text into views of the caller's buffer, which must
 * therefore outlive the results and stay unchanged.
 */
#include "sonavel/tts/pocket-tts/phonon/phonon-scalar.hpp"

#include "platform/unicode/unicode.hpp"

namespace sonavel::PhononScalar {

bool isWhitespace(char32_t scalar) { return platform::isWhiteSpace(scalar); }

bool isDigit(char32_t scalar) { return scalar >= U'0' && scalar <= U'9'; }

bool isAsciiLetter(char32_t scalar) { return (scalar >= U'A' && scalar <= U'Z') || (scalar >= U'a' && scalar <= U'z'); }

bool isAlphanumeric(char32_t scalar) {
    if (scalar <= 0x7F) return isDigit(scalar) || isAsciiLetter(scalar);
    if (platform::isAlphabetic(scalar)) return true;
    const auto category = platform::generalCategory(scalar);
    return category == platform::GeneralCategory::decimalNumber || category == platform::GeneralCategory::letterNumber ||
           category == platform::GeneralCategory::otherNumber;
}

std::u32string_view trimWhitespace(std::u32string_view scalars) {
    while (!scalars.empty() && isWhitespace(scalars.front())) scalars.remove_prefix(1);
    while (!scalars.empty() && isWhitespace(scalars.back())) scalars.remove_suffix(1);
    return scalars;
}

std::vector<std::u32string_view> splitWhitespace(std::u32string_view scalars) {
    std::vector<std::u32string_view> runs;
    std::size_t start = 0;
    // The index goes one past the end so that a run touching the end is pushed too: "ab c" gives
    // "ab" at i = 2 and "c" at i = 4.
    for (std::size_t i = 0; i <= scalars.size(); ++i) {
        if (i < scalars.size() && !isWhitespace(scalars[i])) continue;
        // Fails when whitespace follows whitespace or starts the text, since i then equals start.
        if (i > start) runs.push_back(scalars.substr(start, i - start));
        start = i + 1;
    }
    return runs;
}

std::vector<std::u32string_view> split(std::u32string_view scalars, char32_t separator) {
    std::vector<std::u32string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        if (scalars[i] != separator) continue;
        pieces.push_back(scalars.substr(start, i - start));
        start = i + 1;
    }
    // Whatever follows the last separator is a piece, so empty input gives one empty piece rather
    // than none.
    pieces.push_back(scalars.substr(start));
    return pieces;
}

}  // namespace sonavel::PhononScalar
