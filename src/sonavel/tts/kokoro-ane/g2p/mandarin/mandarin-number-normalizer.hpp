#pragma once
// Digits in Mandarin text rewritten as Han numerals, so that the pinyin lookup finds readable
// characters: dates, times, currencies, percentages, fractions, decimals and whole numbers
// ("2024年3月5日" 二零二四年三月五日, "12:30" 十二点三十分, "10086" 一万零八十六).

#include <cstdint>
#include <string>
#include <string_view>

namespace sonavel::MandarinNumberNormalizer {

std::string normalize(std::string_view text);

// The reading of a number; from 10^16 up, digit by digit. The most negative 64-bit value has no
// positive counterpart and reads digit by digit after 负.
std::string cardinal(std::int64_t value);
// Digits with at most one "." ("3.50" 三点五, "3.0" 三).
std::string decimal(std::string_view digits);
// Digit by digit: decimal digits of any script, "-" as 负, "." as 点, everything else dropped.
std::string digitString(std::string_view text);

}  // namespace sonavel::MandarinNumberNormalizer
