#pragma once
// Pinyin syllables in the one internal form the Mandarin front end works with: a toneless
// base of ASCII letters ("v" for ü) and a tone number, read from the dictionary's tone-marked
// spelling or from a custom lexicon's trailing tone digit.

#include <optional>
#include <string>
#include <string_view>

namespace sonavel::MandarinPinyinNormalizer {

struct Syllable {
    std::string base;            // without tone: "bu", "yi", "lve"
    int tone = 5;                // 1 to 4, 5 for the neutral tone
    bool erhua = false;          // carries the r-colouring of a merged 儿
    bool isErhuaSuffix = false;  // a 儿 that merges into the syllable before it
    bool operator==(const Syllable&) const = default;
};

// "lǜ" is base "lv", tone 4; the last marked vowel gives the tone, none gives tone 5.
// Characters without a tone mark are copied as they are: no case folding, no checks.
Syllable normalize(std::string_view raw);

// "zhong1", "Nü3": letters a to z (ü as v) and a final tone digit 1 to 5; none otherwise.
std::optional<Syllable> parseDigitForm(std::string_view token);

}  // namespace sonavel::MandarinPinyinNormalizer
