#pragma once
// English number words of the written-to-spoken rules: American short scale up to
// "quintillion", single spaces, no hyphens, and "and" only in number_to_words_and.

#include "textnorm/lib/text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en {

// Each ASCII digit as its word, everything else skipped.
std::string spell_digits(std::string_view text);

// One group below one thousand; the empty text for 0.
std::string chunk_to_words(std::uint32_t n);

std::string number_to_words(std::int64_t n);

// With "and" in the last group below one thousand (105 is "one hundred and five"). None for
// 10^21 and more, which no scale word reaches.
std::optional<std::string> number_to_words_and(text::UInt128 n);

// Strict decimal: an optional sign ("+" or "-") and at least one digit; none on overflow.
std::optional<std::int64_t> parse_int64(std::string_view text);
// At least one digit and nothing else; none above the unsigned 128-bit range.
std::optional<text::UInt128> parse_uint128(std::string_view digits);
bool all_ascii_digits(std::string_view text);

}  // namespace textnorm::tn::en
