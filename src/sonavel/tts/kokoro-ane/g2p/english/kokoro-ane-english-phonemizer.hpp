#pragma once
// Normalised English text to the phoneme string the Kokoro vocabulary encodes. Each word's
// pronunciation comes from the first source that has one: the caller's custom lexicon, letter
// names for initialisms, the case-sensitive and lower-case lexicons, compound and possessive
// rules, and last a fallback the caller passes (the neural model, a script in tests). An
// immutable value: any number of calls may run at once.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonavel/tts/kokoro-ane/kokoro-ane-lexicon.hpp"

namespace sonavel {

class KokoroAneEnglishPhonemizer {
public:
    // Takes a normalised key; answers phoneme tokens, nothing, or throws.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& key)>;
    using CharacterSet = std::set<std::string, std::less<>>;

    KokoroAneEnglishPhonemizer(LexiconEntries wordToPhonemes, LexiconEntries caseSensitiveWordToPhonemes,
                               std::unordered_map<std::string, std::string> customLexicon, CharacterSet allowedPunctuation,
                               bool british);

    // Throws KokoroAneError::inputProcessingFailed for blank text and when nothing comes out;
    // a fallback's error ends the call after a warning.
    std::string phonemize(std::string_view text, const Fallback& fallback) const;

    // Curly apostrophes (’ ‘ ʼ) as the ASCII one.
    static std::string normalizeApostrophes(std::string_view text);
    static std::vector<std::string> splitWords(std::string_view text);
    // Lower-cased, keeping letters, decimal digits and the apostrophe: Well-Known gives wellknown.
    static std::string normalizeKey(std::string_view word);
    // The possessive ending after a pronunciation: s, ᵻz (ɪz when british) or z.
    static std::string clitic(std::string_view pronunciation, bool british);

private:
    std::optional<std::string> resolveWord(const std::string& word, bool allowFallback, const Fallback& fallback) const;
    std::optional<std::string> lookupMisakiWord(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;
    std::optional<std::string> fromCustomLexicon(const std::string& word) const;
    std::optional<std::string> resolveWholeCompoundPossessive(const std::string& word, const std::string& lowered) const;
    std::optional<std::string> resolveHyphenatedCompound(const std::string& word, bool allowFallback, const Fallback& fallback) const;
    std::optional<std::string> resolvePossessive(const std::string& word, const std::string& lowered, const Fallback& fallback) const;

    LexiconEntries wordToPhonemes_;
    LexiconEntries caseSensitiveWordToPhonemes_;
    std::unordered_map<std::string, std::string> customLexicon_;
    CharacterSet allowedPunctuation_;
    bool british_;
};

}  // namespace sonavel
