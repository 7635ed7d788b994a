#pragma once
// English text to one IPA phoneme string for the StyleTTS2 and Redudov engines. The text is
// normalised for speech and split into words and punctuation; each word takes the first
// pronunciation of: forced letter names ("AI", "US"), the lexicons, letter names for short
// all-capital initialisms, the neural G2P model. A word nothing resolves stands as its letters.
// An immutable value: copies share the lexicons and the one G2P model.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/g2p/g2p-model.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-lexicon.hpp"
#include "sonavel/tts/shared/english-text-normalizer.hpp"

namespace sonavel {

class StyleTTS2Phonemizer {
public:
    // The text-normalisation library's English grammar, as installed in the process.
    static EnglishTextNormalizer::Grammar liveGrammar();

    // With the G2P model of the default model folder.
    StyleTTS2Phonemizer(LexiconEntries wordToPhonemes, LexiconEntries caseSensitiveWordToPhonemes);
    StyleTTS2Phonemizer(LexiconEntries wordToPhonemes, LexiconEntries caseSensitiveWordToPhonemes, std::shared_ptr<G2PModel> g2p,
                        EnglishTextNormalizer::Grammar grammar = liveGrammar());

    // Blank text gives "". Throws StyleTTS2Error::phonemizationFailed when no word resolves
    // and no punctuation stands; a failing G2P is logged and its word passed as letters.
    std::string phonemize(std::string_view text) const;
    // The phonemes' symbol ids after the pad.
    std::vector<std::int32_t> encode(std::string_view text) const;

    const LexiconEntries& wordToPhonemes() const { return *wordToPhonemes_; }
    const LexiconEntries& caseSensitiveWordToPhonemes() const { return *caseSensitiveWordToPhonemes_; }
    const std::shared_ptr<G2PModel>& g2p() const { return g2p_; }

    // The steps on their own.
    static std::vector<std::string> splitWords(std::string_view text);
    // Lower-cased, keeping letters, marks, decimal digits and the ASCII apostrophe.
    static std::string normalizeKey(std::string_view token);
    // A, O, I, Y and W as the diphthongs they stand for.
    static std::string expandMisakiShorthand(std::string_view phonemes);
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(std::string_view word) const;

private:
    AppLogger logger_{"StyleTTS2Phonemizer"};
    std::shared_ptr<const LexiconEntries> wordToPhonemes_;
    std::shared_ptr<const LexiconEntries> caseSensitiveWordToPhonemes_;
    std::shared_ptr<G2PModel> g2p_;
    EnglishTextNormalizer::Grammar grammar_;
};

}  // namespace sonavel
