#pragma once
// Pinyin syllables in the one internal form the Mandarin front end works with: a toneless
// base of ASCII letters ("v" for ü) and a tone number.

#include <string>

namespace sonavel {

namespace MandarinPinyinNormalizer {

struct Syllable {
    std::string base;            // without tone: "bu", "yi", "lve"
    int tone = 5;                // 1 to 4, 5 for the neutral tone
    bool erhua = false;          // carries the r-colouring of a merged 儿
    bool isErhuaSuffix = false;  // a 儿 that merges into the syllable before it
    bool operator==(const Syllable&) const = default;
};

}  // namespace MandarinPinyinNormalizer

}  // namespace sonavel
