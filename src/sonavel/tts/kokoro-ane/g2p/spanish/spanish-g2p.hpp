#pragma once
// A Spanish phrase to the phoneme string of the Kokoro Spanish voices: words and punctuation,
// function words unstressed, short all-capital words spelled, each word from the lexicon or
// the word rules, then fricatives and nasal assimilation across the phrase. Stateless.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/kokoro-ane/g2p/spanish/spanish-word-phonology.hpp"

namespace sonavel {

struct KokoroAneLexicon;

namespace SpanishG2P {

struct Token {
    std::string text;
    bool isWord = false;  // a run of letters, else one punctuation character
    bool operator==(const Token&) const = default;
};

// Never fails; digits are dropped, so numbers must come written out in words.
std::string phonemize(std::string_view text, const KokoroAneLexicon& lexicon);

std::vector<Token> tokenize(std::string_view text);
bool isAcronym(std::string_view word);
std::string spell(std::string_view word);
// previous is the last phone of the preceding word. With firstPhoneOnly only the first phone
// may change (a lexicon entry keeps its own allophones).
std::string applyAllophones(std::string_view phonemes, std::optional<char32_t> previous, bool firstPhoneOnly);

}  // namespace SpanishG2P
}  // namespace sonavel
