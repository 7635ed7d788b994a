/*
 * Rewrites syllable tones in place for the changes that bu, yi and third tones undergo before
 * certain neighbours. One entry point works on the bare syllable sequence; the other also takes
 * word ranges and tags, which limit third-tone runs to words and exempt some uses of yi. Both
 * handle bu and yi first and third tones second, sharing the same two helpers.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-tone-sandhi.hpp"

#include <optional>
#include <stdexcept>

namespace sonavel {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// "yi" before tones 1 to 3 becomes tone 4, before tone 4 tone 2.
void applyYiBefore(Syllable& yi, int nextTone) {
    // Before a neutral tone, 5, yi stays as it is.
    if (nextTone >= 1 && nextTone <= 3) {
        yi.tone = 4;
    } else if (nextTone == 4) {
        yi.tone = 2;
    }
}

// Every maximal run of two or more third tones in [lower, upper) keeps tone 3 on its last
// syllable only.
void applyThirdToneRuns(std::vector<Syllable>& syllables, std::size_t lower, std::size_t upper) {
    std::size_t i = lower;
    while (i < upper) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < upper && syllables[end].tone == 3) ++end;
        // Tones 3 3 3 become 2 2 3. A run of one is left alone, since k + 1 already equals end.
        for (std::size_t k = i; k + 1 < end; ++k) syllables[k].tone = 2;
        i = end;
    }
}

}  // namespace

namespace MandarinToneSandhi {

void apply(std::vector<Syllable>& syllables) {
    if (syllables.size() < 2) return;
    for (std::size_t i = 0; i + 1 < syllables.size(); ++i) {
        auto& previous = syllables[i];
        // The pass moves forward and changes only the earlier syllable, so this is still the
        // original tone: yi1 bu4 yao4 becomes yi2 bu2 yao4, with yi judged by bu4 and not by bu2.
        const int nextTone = syllables[i + 1].tone;
        if (previous.base == "bu" && previous.tone == 4 && nextTone == 4) {
            previous.tone = 2;
        } else if (previous.base == "yi" && previous.tone == 1) {
            applyYiBefore(previous, nextTone);
        }
    }
    // The pass above only writes tones 2 and 4 over tones 4 and 1, so it neither makes nor breaks
    // a run of third tones.
    applyThirdToneRuns(syllables, 0, syllables.size());
}

}  // namespace MandarinToneSandhi

namespace MandarinToneSandhiPOS {
namespace {

void checkWords(const std::vector<Syllable>& syllables, const std::vector<WordRange>& words,
                const std::vector<std::string>* tags) {
    // Null tags skip this test, for the third-tone step, which needs none.
    if (tags && tags->size() != words.size()) {
        throw std::invalid_argument("MandarinToneSandhiPOS needs one tag per word");
    }
    for (const auto& word : words) {
        if (word.lowerBound > word.upperBound || word.upperBound > syllables.size()) {
            throw std::invalid_argument("MandarinToneSandhiPOS word range lies outside the syllables");
        }
    }
}

}  // namespace

void apply(std::vector<Syllable>& syllables, const std::vector<WordRange>& words, const std::vector<std::string>& tags) {
    // Comes before the size test, so bad ranges or tags throw even when there is nothing to
    // change, and no tone has been touched by then.
    checkWords(syllables, words, &tags);
    if (syllables.size() <= 1) return;
    applyBuYiSandhi(syllables, words, tags);
    applyThirdToneSandhi(syllables, words);
}

void applyBuYiSandhi(std::vector<Syllable>& syllables, const std::vector<WordRange>& words,
                     const std::vector<std::string>& tags) {
    checkWords(syllables, words, &tags);
    // The word of every position; a later word wins where ranges overlap.
    std::vector<std::optional<std::size_t>> wordAt(syllables.size());
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::size_t k = words[w].lowerBound; k < words[w].upperBound; ++k) wordAt[k] = w;
    }
    for (std::size_t j = 0; j + 1 < syllables.size(); ++j) {
        auto& current = syllables[j];
        const auto& next = syllables[j + 1];
        if (current.base == "bu" && current.tone == 4 && next.tone == 4) {
            // A bu A (shi4 bu4 shi4) keeps tone 4.
            const bool aBuA = j > 0 && syllables[j - 1].base == next.base;
            if (!aBuA) current.tone = 2;
        } else if (current.base == "yi" && current.tone == 1) {
            if (const auto word = wordAt[j]) {
                const auto& range = words[*word];
                // Only a word of its own with this tag keeps tone 1. A yi inside a longer word, or
                // in no word at all, still changes: before tone 4 it becomes 2.
                if (range.upperBound - range.lowerBound == 1 && tags[*word] == "m") continue;  // the numeral one
            }
            applyYiBefore(current, next.tone);
        }
    }
}

void applyThirdToneSandhi(std::vector<Syllable>& syllables, const std::vector<WordRange>& words) {
    checkWords(syllables, words, nullptr);
    // Words are settled before their borders. Words 3 3 and 3 first give 2 3 and 3, then the
    // border makes it 2 2 3; words 3 and 3 3 give 3 and 2 3, and the border finds no pair left to
    // change.
    for (const auto& word : words) applyThirdToneRuns(syllables, word.lowerBound, word.upperBound);
    // Neighbours are taken by list order, so the words must be listed in the order of the text.
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        const auto& first = words[w];
        const auto& second = words[w + 1];
        // An empty word has no last or first syllable, and upperBound - 1 would point outside it.
        if (first.lowerBound == first.upperBound || second.lowerBound == second.upperBound) continue;
        auto& last = syllables[first.upperBound - 1];
        if (last.tone == 3 && syllables[second.lowerBound].tone == 3) last.tone = 2;
    }
}

}  // namespace MandarinToneSandhiPOS

}  // namespace sonavel
