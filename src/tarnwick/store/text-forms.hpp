#pragma once
// The fixed text forms of the store's messages and keys.

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Quotes a text the way the store's messages quote ids and values: in single quotes, or
// in double quotes when it holds a single quote and no double quote; backslashes doubled.
std::string pythonRepr(std::string_view text);
// "[" + each element by pythonRepr, joined by ", " + "]".
std::string pythonListRepr(const std::vector<std::string>& texts);
// The text without white space (isStoreWhitespace) at either end.
std::string pythonStrip(std::string_view text);
// The text without white space and line breaks at either end, in the wider sense of the
// platform's text services: Unicode space, line and paragraph separators, U+0009 to
// U+000D and U+0085.
std::string trimmingWhitespaceAndNewlines(std::string_view text);
// The text as it may reach a terminal: control characters other than tab and line feed
// (which could move the cursor or start an escape sequence) become visible escapes,
// "\x1b" for C0 controls and DEL, "\u009b" for C1 controls and "\u202e" for the
// bidirectional controls U+202A-U+202E and U+2066-U+2069 (which reorder what follows), and
// so do bytes that are not UTF-8 ("\xff"). Everything else is unchanged.
std::string visibleControls(std::string_view text);
// SHA-256 as 64 lowercase hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// White space wherever the store trims, splits or collapses text: U+0009 to U+000D,
// U+001C to U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
bool isStoreWhitespace(char32_t scalar);

}  // namespace tarnwick
