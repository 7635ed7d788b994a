#pragma once
// American phonemes (the English neural model's answers) in the British form of the British
// lexicon: ɹ dropped, lengthening the vowel before it or becoming ə; ɑ, æ and O as ɒ, a and Q;
// the flap and the glottal stop as a plain t.

#include <string>
#include <string_view>

namespace sonavel::MisakiBritishFallback {

std::string fromAmerican(std::string_view phonemes);

}  // namespace sonavel::MisakiBritishFallback
