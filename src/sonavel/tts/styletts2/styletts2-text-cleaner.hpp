#pragma once
// The StyleTTS2 model family's 177 symbols (the pad "$", 16 punctuation marks ending with the
// space, the 52 ASCII letters and 108 IPA symbols) and the encoding of a phoneme string into
// their ids. A symbol is one user-perceived character; the only one of two scalars is the
// apostrophe followed by U+0329.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavel::StyleTTS2TextCleaner {

inline constexpr std::string_view padSymbol = "$";
// ; : , . ! ? ¡ ¿ — … " « » “ ” and the space.
extern const std::string_view punctuation;
inline constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
extern const std::string_view ipaLetters;
inline constexpr std::size_t vocabularySize = 177;

// The symbols in id order: pad, punctuation, letters, IPA.
const std::vector<std::string>& symbols();
const std::unordered_map<std::string, std::int32_t>& dictionary();

// One id per character of text found among the symbols (others dropped silently), after the
// pad's 0 when prependPad.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad);

}  // namespace sonavel::StyleTTS2TextCleaner
