#pragma once
// Unicode services over ICU. Texts are UTF-8 in std::string; scalars are char32_t.

#include <cstdint>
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

// Number of scalars in a UTF-8 text (ill-formed sequences count one each).
std::size_t scalarCount(std::string_view utf8);

std::string normalizedNfc(std::string_view utf8);
std::string normalizedNfd(std::string_view utf8);
std::string normalizedNfkc(std::string_view utf8);
std::string normalizedNfkd(std::string_view utf8);

// Full case mappings in the root locale ("ß" uppercases to "SS", "İ" lowercases to "i̇").
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);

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

// White space and line breaks in the wider sense of the desktop platform's text services:
// Unicode space, line and paragraph separators, U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

// The text without the scalars for which isTrimmed holds at either end. Ill-formed bytes
// are never trimmed and the rest of the text is kept byte for byte.
std::string_view trimmedView(std::string_view utf8, bool (*isTrimmed)(char32_t));
std::string trimming(std::string_view utf8, bool (*isTrimmed)(char32_t));
std::string trimmingWhitespaceAndNewlines(std::string_view utf8);

}  // namespace platform
