#pragma once
// Text helpers every normaliser shares: Unicode lower case, White_Space trimming and
// splitting, and the decimal forms of 128-bit integers. Texts are UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::text {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// Full Unicode lower case; ASCII texts take a fast path with the same result.
std::string lower(std::string_view text);

// The text without Unicode White_Space at either end.
std::string_view trim(std::string_view text);

// The words between runs of Unicode White_Space; no empty words.
std::vector<std::string_view> splitWhitespace(std::string_view text);

// The number of words splitWhitespace would give, without building them.
std::size_t countWords(std::string_view text);

// words[first, last) joined by single spaces.
std::string join(const std::vector<std::string_view>& words, std::size_t first, std::size_t last);

// The text without every trailing repetition of the suffix.
std::string_view stripSuffixRepeatedly(std::string_view text, std::string_view suffix);

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
// The first place of an ASCII needle in the text, ignoring ASCII letter case.
std::size_t findIgnoringAsciiCase(std::string_view text, std::string_view needle);

// The slice of `written` that the slice [position, position + length) of `lowered` (its
// lower-cased form) came from, when lower-casing kept the byte offsets there and the slice
// is the same letters; otherwise the lowered slice. Never splits a character.
std::string_view writtenSlice(std::string_view written, std::string_view lowered, std::size_t position,
                              std::size_t length);

std::string decimal(Int128 value);
std::string decimal(UInt128 value);

// A string of ASCII digits as an unsigned decimal; none when empty, not digits, or above
// the signed 128-bit range.
std::optional<Int128> digitStringValue(std::string_view digits);

}  // namespace textnorm::text
