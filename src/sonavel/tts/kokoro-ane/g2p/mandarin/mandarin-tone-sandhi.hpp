#pragma once
// Tone changes of Mandarin in context, rewritten in place on a run of syllables before they
// become phonemes: "bu" and "yi" take the tone their neighbour calls for, and a third tone
// before another third tone becomes a second tone.

#include <cstddef>
#include <string>
#include <vector>

#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-normalizer.hpp"

namespace sonavel {

namespace MandarinToneSandhi {

// Looks at neighbouring syllables only. Changes tones, nothing else.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

}  // namespace MandarinToneSandhi

// The same rules refined by a segmenter's words and part-of-speech tags.
namespace MandarinToneSandhiPOS {

// A half-open range of syllable indexes.
struct WordRange {
    std::size_t lowerBound = 0;
    std::size_t upperBound = 0;
};

// words and tags run in parallel, one tag per word, and every word lies within the syllables;
// anything else throws std::invalid_argument before a tone changes. Only the tag "m"
// (numeral) is consulted.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
           const std::vector<std::string>& tags);

void applyBuYiSandhi(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
                     const std::vector<std::string>& tags);
void applyThirdToneSandhi(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words);

}  // namespace MandarinToneSandhiPOS

}  // namespace sonavel
