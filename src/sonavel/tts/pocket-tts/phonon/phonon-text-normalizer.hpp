#pragma once
// Turns English text into the spoken-form text the phonon31m pack reads: quotes and dashes
// made ASCII, letters outside the pack's repertoire folded, symbols, Greek letters, stars,
// degrees and powers spelled out, punctuation tidied; then the word pass reads numbers,
// money, dates, addresses and abbreviations. Pure: the same input gives the same output.

#include <string>
#include <string_view>

namespace sonavel::PhononTextNormalizer {

std::u32string normalize(std::u32string_view text);
std::string normalize(std::string_view utf8);

struct TextPrompt {
    std::string text;
    int framesAfterEos = 3;
};

// The final tidying before tokenising: one line, single spaces, a capital first scalar and a
// closing full stop after a final letter or digit; short texts get 3 frames after the end.
TextPrompt prepareTextPrompt(std::string_view utf8);

}  // namespace sonavel::PhononTextNormalizer
