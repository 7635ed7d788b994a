#pragma once
// The rules of French pronunciation for Kokoro: where a word's phonemes come from, its stress,
// citation-form pronunciations rewritten into the notation the voices were trained on, acronyms
// read letter by letter, and at sentence level tokens, fixed phrases, elision, stress by word
// class and position, hyphenated compounds, liaison and spacing. Pure; callable from any thread.
//
// Phoneme strings are handled scalar by scalar: "ˈ" and "ˌ" stand before the stressed vowel,
// a nasal vowel is the vowel and U+0303, "ː" follows a long vowel.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/kokoro-ane/kokoro-ane-lexicon.hpp"

namespace sonavel::FrenchPhonology {

enum class Stress { primary, secondary, none };

struct Pronunciation {
    enum class Source {
        lexicon,   // already in the voices' notation, may carry stress marks
        citation,  // citation notation, rewritten by mapToEspeak before use
    };
    Source source = Source::lexicon;
    std::string phonemes;
    bool hAspire = false;  // lexicon entries only; a citation marks it with a leading "ʼ"
    bool operator==(const Pronunciation&) const = default;
};

using Lookup = std::function<std::optional<Pronunciation>(const std::string& word)>;
using LexiconMembership = std::function<bool(const std::string& word)>;

struct WordPhonemes {
    std::string phonemes;
    bool hAspire = false;
    bool operator==(const WordPhonemes&) const = default;
};

// The built-in citation overrides first (exact word), then the lexicon's case-sensitive map
// (exact word), then its lower-case map.
std::optional<Pronunciation> lookup(const std::string& word, const KokoroAneLexicon& lexicon);

WordPhonemes wordPhonemes(const std::string& word, Stress stress, const Lookup& lookup);
std::string addStress(std::string_view phonemes, Stress stress);
// The last vowel, or the full vowel before a final schwa; -1 without a vowel.
int lastVowelIndex(std::u32string_view scalars);
std::string stripStress(std::string_view phonemes);
// word: as spelled, in lower case; may be empty.
std::string mapToEspeak(std::string_view phonemes, std::string_view word);
// Capture group 1 of every match, in order; nothing for a pattern that does not compile.
std::vector<std::string> allMatches(std::string_view text, std::string_view pattern);
bool isSpelledAcronym(std::string_view token);
std::string spell(std::string_view word);

struct Token {
    std::string text;
    bool isWord = false;
    bool spaceBefore = false;  // white space stood between this token and the one before
    bool operator==(const Token&) const = default;
};

struct JoinEntry {
    bool isWord = false;
    std::string text;
    bool spaceBefore = false;
};

struct PhraseMatch {
    std::size_t tokenCount = 0;
    std::string phonemes;
    bool operator==(const PhraseMatch&) const = default;
};

// The phoneme string of a text: words separated by single spaces, punctuation kept.
std::string phonemize(std::string_view text, const LexiconMembership& isLexiconEntry, const Lookup& lookup);
std::vector<Token> tokenize(std::string_view text);
std::optional<PhraseMatch> matchPhrase(const std::vector<Token>& tokens, std::size_t start);
bool startsWithVowel(std::string_view phonemes);
std::string applyLiaison(std::string_view word, std::string_view phonemes);
std::string join(const std::vector<JoinEntry>& entries);

}  // namespace sonavel::FrenchPhonology
