#pragma once
// Whether a written 儿 (兒) is r-colouring of the syllable before it or a syllable of its own,
// and the merging of suffix syllables into the ones they colour. Pure; callable from any thread.

#include <string>
#include <vector>

#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-normalizer.hpp"

namespace sonavel::MandarinErhua {

// word and preceding are characters; preceding are those read before the word in its run.
bool isSuffix(const std::vector<std::string>& word, const std::vector<std::string>& preceding);

void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
// slashes holds one word-start flag per syllable; a removed 儿's flag moves to the syllable
// after it, or is dropped when there is none.
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, std::vector<bool>& slashes);

}  // namespace sonavel::MandarinErhua
