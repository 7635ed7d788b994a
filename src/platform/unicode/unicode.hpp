#pragma once
// Unicode services over ICU. Texts are UTF-8 in std::string; scalars are char32_t.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// The Unicode scalars of a UTF-8 text. Ill-formed sequences become U+FFFD each.
std::u32string toScalars(std::string_view utf8);
std::string fromScalars(std::u32string_view scalars);
void appendUtf8(std::string& out, char32_t scalar);

// The text cut into one slice per scalar; an ill-formed byte is a slice of its own.
std::vector<std::string_view> scalarSlices(std::string_view utf8);

// Number of scalars in a UTF-8 text (ill-formed sequences count one each).
std::size_t scalarCount(std::string_view utf8);

std::string normalizedNfc(std::string_view utf8);
// Whether the text is valid UTF-8 already in NFC, checked without normalising it.
bool isNormalizedNfc(std::string_view utf8);
std::string normalizedNfd(std::string_view utf8);
std::string normalizedNfkc(std::string_view utf8);
std::string normalizedNfkd(std::string_view utf8);

// Diacritic-insensitive folding without a locale: the text decomposed, its nonspacing
// marks removed and composed again ("Café" folds to "Cafe").
std::string foldingDiacritics(std::string_view utf8);

// The order of the current locale's collation at secondary strength: letter case is
// ignored, accents are not. Negative, zero or positive, as strcmp.
int compareIgnoringCase(std::string_view first, std::string_view second);

// Full case mappings in the root locale ("ß" uppercases to "SS", "İ" lowercases to "i̇").
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);
// Full Unicode case folding, without a locale: the form in which texts compare with case
// ignored ("Straße" and "STRASSE" both fold to "strasse", "İ" to "i̇").
std::string caseFolded(std::string_view utf8);

// User-perceived characters (extended grapheme clusters), as views into the text.
std::vector<std::string_view> graphemeClusters(std::string_view utf8);

enum class GeneralCategory : std::uint8_t {
    uppercaseLetter, lowercaseLetter, titlecaseLetter, modifierLetter, otherLetter,
    nonspacingMark, spacingMark, enclosingMark,
    decimalNumber, letterNumber, otherNumber,
    connectorPunctuation, dashPunctuation, openPunctuation, closePunctuation,
    initialPunctuation, finalPunctuation, otherPunctuation,
    mathSymbol, currencySymbol, modifierSymbol, otherSymbol,
    spaceSeparator, lineSeparator, paragraphSeparator,
    control, format, surrogate, privateUse, unassigned,
};

GeneralCategory generalCategory(char32_t scalar);
bool isLetter(char32_t scalar);
bool isMark(char32_t scalar);
bool isNumber(char32_t scalar);
bool isPunctuation(char32_t scalar);
bool isSymbol(char32_t scalar);
// The Unicode White_Space property: spaces, tabs and line breaks of every script.
bool isWhiteSpace(char32_t scalar);

// Binary Unicode properties of a scalar.
bool isAlphabetic(char32_t scalar);
bool isUppercase(char32_t scalar);
bool isLowercase(char32_t scalar);
bool isDiacritic(char32_t scalar);
// Emoji holds for "#", "*" and the ASCII digits as well; Emoji_Presentation does not.
bool isEmoji(char32_t scalar);
bool isEmojiPresentation(char32_t scalar);

// The Unicode Numeric_Type property: decimal digits of any script, other digits
// (superscripts, circled digits), other numerics (fractions, Roman numerals, CJK numerals).
enum class NumericType : std::uint8_t { none, decimal, digit, numeric };
NumericType numericType(char32_t scalar);
inline bool hasNumericType(char32_t scalar) { return numericType(scalar) != NumericType::none; }
// The Numeric_Value property ("½" is 0.5, "Ⅻ" 12), or none for a scalar without one.
std::optional<double> numericValue(char32_t scalar);

// White space and line breaks in the wider sense of the desktop platform's text services:
// Unicode space, line and paragraph separators, U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

// Space separators (general category Zs) and the tab: blanks within a line, no line breaks.
bool isSpaceSeparatorOrTab(char32_t scalar);

// The text without the scalars for which isTrimmed holds at either end. Ill-formed bytes
// are never trimmed and the rest of the text is kept byte for byte.
std::string_view trimmedView(std::string_view utf8, bool (*isTrimmed)(char32_t));
std::string trimming(std::string_view utf8, bool (*isTrimmed)(char32_t));
std::string trimmingWhitespaceAndNewlines(std::string_view utf8);
std::string trimmingSpacesAndTabs(std::string_view utf8);

}  // namespace platform
