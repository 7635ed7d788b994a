#pragma once
// A string of ASCII digits read as Japanese kana: up to nine digits with the units ten,
// hundred, thousand, ten thousand and hundred million (with the sound changes of 300, 600,
// 800, 3000 and 8000), longer strings digit by digit.

#include <string>
#include <string_view>

namespace sonavel::JapaneseNumberReader {

// Commas are dropped first; an empty result reads as the empty string.
std::string hiragana(std::string_view number);

}  // namespace sonavel::JapaneseNumberReader
