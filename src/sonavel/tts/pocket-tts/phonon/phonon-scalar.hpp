#pragma once
// Scalar tests and cuts that the whole Phonon normaliser shares. Text is a sequence of
// Unicode scalars; whitespace is the Unicode White_Space property.

#include <string>
#include <string_view>
#include <vector>

namespace sonavel::PhononScalar {

bool isWhitespace(char32_t scalar);
// ASCII digit 0-9.
bool isDigit(char32_t scalar);
bool isAsciiLetter(char32_t scalar);
// Up to U+007F an ASCII digit or letter; above, alphabetic or a decimal, letter or other number.
bool isAlphanumeric(char32_t scalar);

std::u32string_view trimWhitespace(std::u32string_view scalars);
// The maximal runs of non-whitespace scalars; never an empty run.
std::vector<std::u32string_view> splitWhitespace(std::u32string_view scalars);
// The pieces between separators, empty ones kept: n separators give n + 1 pieces.
std::vector<std::u32string_view> split(std::u32string_view scalars, char32_t separator);

}  // namespace sonavel::PhononScalar
