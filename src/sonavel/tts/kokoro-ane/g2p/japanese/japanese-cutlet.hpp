#pragma once
// Japanese text to the phoneme string the Kokoro voices read: normalised text, tokenised into
// words, each word's kana reading (compound words merged) mapped to phonemes with digraph,
// small-kana, long-vowel, geminate and moraic-nasal rules, words separated by single spaces.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

class JapaneseTokenizer;

namespace JapaneseCutlet {

using WordSet = std::set<std::string, std::less<>>;

struct Word {
    std::string surface;
    std::string hira;           // the reading in hiragana
    std::int64_t charType = 0;  // 3 symbols, 6 read through the kana reading, others not pronounced
};

struct Token {
    std::string surface;  // the phonemes of a word, or punctuation
    bool space = false;   // a space follows
};

// Never fails; empty for empty text and possibly for text without readable words.
std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer, const WordSet& compoundWords);

// Half-width katakana and punctuation folded to their standard forms, a half-width letter and
// its sound mark into one letter; a ～ before a digit becomes 〜. Nothing else changes.
std::string foldingHalfWidthForms(std::string_view text);

// The steps of phonemize, exposed for their own tests.
std::string normalize(std::string_view text);
std::string katakanaToHiragana(std::string_view text);
std::string romajiWord(const Word& word);
std::vector<Token> romajiTokens(const std::vector<Word>& words, const WordSet& compoundWords);
std::string removingSpacesAroundGlottalStop(std::string_view text);

}  // namespace JapaneseCutlet
}  // namespace sonavel
