#pragma once
// English text rewritten into words the LuxTTS G2P can look up: foreign punctuation mapped to
// ASCII, a fixed list of abbreviations spelled out, and money, fractions, decimals, percentages,
// ordinals and every other digit run written as English words. The spaces the rewrites add are
// left for the G2P to collapse. Pure; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace sonavel::LuxTtsEnglishNormalizer {

// The punctuation map, then the abbreviations, then the number rules.
std::string normalize(std::string_view text);
// Full-width and CJK punctuation, curly quotes and "..." to their ASCII (or "…") forms.
std::string mapPunctuations(std::string_view text);
// The eight number rules in order, each over the whole text the previous one left.
std::string normalizeNumbers(std::string_view text);

// "one thousand, two hundred thirty-four": scale groups joined with ", ", no "and".
std::string cardinalWords(std::int64_t value);
// The last word of cardinal words made ordinal ("twenty-one" to "twenty-first").
std::string ordinalize(std::string_view words);
// The leading digits of "21st" as ordinal words, whatever the suffix; the text unchanged when
// they do not read as a 64-bit integer.
std::string ordinalWords(std::string_view text);

}  // namespace sonavel::LuxTtsEnglishNormalizer
