#pragma once
// The French phoneme alphabet shared by the word and sentence rules.

#include <string_view>

namespace sonavel::FrenchAlphabet {

inline constexpr std::u32string_view vowels = U"aeiouyøœɛɔɑəɜ";
// The g is U+0261; the glides j and w count as consonants.
inline constexpr std::u32string_view consonants = U"bdfɡklmnpstvzʃʒʁjwɲŋ";
// Consonants that may stand second in a syllable onset.
inline constexpr std::u32string_view onsetSeconds = U"ʁlj";

inline constexpr char32_t primaryStress = U'ˈ';
inline constexpr char32_t secondaryStress = U'ˌ';
inline constexpr char32_t nasalTilde = U'\u0303';

inline bool isVowel(char32_t s) { return vowels.find(s) != std::u32string_view::npos; }
inline bool isConsonant(char32_t s) { return consonants.find(s) != std::u32string_view::npos; }
inline bool isOnsetSecond(char32_t s) { return onsetSeconds.find(s) != std::u32string_view::npos; }
inline bool isStressMark(char32_t s) { return s == primaryStress || s == secondaryStress; }

}  // namespace sonavel::FrenchAlphabet
