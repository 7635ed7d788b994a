#pragma once
// Where word boundaries fall in the Mandarin front end's phoneme output: the segmenter's words
// re-joined into prosodic units (bu and yi with their neighbour, reduplications, short
// third-tone groups, the erhua suffix).

#include <string>
#include <vector>

namespace sonavel::MandarinWordBoundaries {

struct Word {
    std::vector<std::string> text;  // the word's characters
    std::vector<int> tones;         // the tone of each syllable, 1 to 5
    bool operator==(const Word&) const = default;
};

// One flag per word: whether a boundary lies before it. The first is always false.
std::vector<bool> separators(const std::vector<Word>& words);

}  // namespace sonavel::MandarinWordBoundaries
