#pragma once
// The character classes the LuxTTS G2P's word and clause rules share. A character is one
// user-perceived character, so a phone with a combining mark is not the bare vowel.

#include <string>
#include <string_view>

namespace sonavel::LuxTtsG2pCharacters {

inline constexpr std::string_view primaryStress = "ˈ";
inline constexpr std::string_view secondaryStress = "ˌ";
inline constexpr std::string_view rhotic = "ɹ";
inline constexpr std::string_view flap = "ɾ";

// One of the 19 characters of "aeiouæɑɐɔəɛɜɪʊʌʉɒɚᵻ".
bool isVowel(std::string_view character);
bool isStressMark(std::string_view character);
// The first scalar of a text; U+0000 for an empty one.
char32_t firstScalar(std::string_view text);
// Whether the character's first scalar is a letter.
bool isLetterCharacter(std::string_view character);
// Whether the text's first scalar is upper case.
bool startsUpperCase(std::string_view text);
// Every "’" as "'".
std::string withStraightApostrophes(std::string_view word);

}  // namespace sonavel::LuxTtsG2pCharacters
