#pragma once
// Japanese text split into words as a MeCab tokenizer splits it: a lattice of every dictionary
// word and unknown-word candidate that can start at each reachable position, scored by word
// and connection costs, and the cheapest path (Viterbi). White space is transparent: it never
// starts a word, and the words on both sides connect as if it were absent.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-mecab-dictionary.hpp"

namespace sonavel {

class JapaneseTokenizer {
public:
    struct Word {
        std::string surface;
        std::string pron;  // column 2 of the feature text; empty for unknown words
        std::string kana;  // column 3 of the feature text; empty for unknown words
        std::int64_t charType = 0;  // default category of the word's first character
        bool isUnknown = false;
        bool operator==(const Word&) const = default;
    };

    explicit JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary);

    // In text order; empty for empty or blank text and when no path reaches the end.
    std::vector<Word> tokenize(std::string_view text) const;

    const JapaneseMecabDictionary& dictionary() const { return *dictionary_; }

private:
    std::shared_ptr<const JapaneseMecabDictionary> dictionary_;
};

}  // namespace sonavel
