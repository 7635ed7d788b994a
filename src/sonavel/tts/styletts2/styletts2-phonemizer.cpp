/*
 * Turns English text into a phoneme string with spaces between the words, and through encode()
 * into symbol ids. phonemize() trims and normalises the text, cuts it into tokens and tries a
 * fixed series of sources for each one, where the first success wins. Pronunciations from the
 * lexicons, letter names and the G2P model go through expandMisakiShorthand(), while punctuation
 * and unresolved words are passed on as they stand. The methods that do this are const and only
 * read the shared lexicons.
 */
#include "sonavel/tts/styletts2/styletts2-phonemizer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/shared/english-initialisms.hpp"
#include "sonavel/tts/shared/synthesis-text-normalizer.hpp"
#include "sonavel/tts/styletts2/styletts2-error.hpp"
#include "sonavel/tts/styletts2/styletts2-text-cleaner.hpp"

namespace sonavel {
namespace {

// Character tests in this file look at the first scalar of a grapheme cluster, so an "e" followed
// by a combining accent is judged as the letter "e". Zero stands for an empty cluster.
char32_t firstScalar(std::string_view character) {
    const auto scalars = platform::toScalars(character);
    return scalars.empty() ? 0 : scalars.front();
}

// True only when each character is one of the text cleaner's marks. An empty token would pass as
// well, which is why phonemize() skips empty tokens before calling this.
bool isPunctuationToken(std::string_view token) {
    static const auto marks = platform::graphemeClusters(StyleTTS2TextCleaner::punctuation);
    for (const auto character : platform::graphemeClusters(token)) {
        if (std::find(marks.begin(), marks.end(), character) == marks.end()) return false;
    }
    return true;
}

// Accepts two to five characters that are all upper-case letters: "NASA" passes, while "A", "MP3"
// and "U-S" do not.
bool isShortInitialism(std::string_view token) {
    const auto characters = platform::graphemeClusters(token);
    if (characters.size() < 2 || characters.size() > 5) return false;
    for (const auto character : characters) {
        const char32_t scalar = firstScalar(character);
        if (!platform::isUppercase(scalar) || !platform::isLetter(scalar)) return false;
    }
    return true;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

// Counts grapheme clusters, not bytes, so a shortened text never ends in the middle of a
// character.
std::string firstCharacters(std::string_view text, std::size_t count) {
    std::string out;
    const auto characters = platform::graphemeClusters(text);
    for (std::size_t i = 0; i < characters.size() && i < count; ++i) out += characters[i];
    return out;
}

}  // namespace

EnglishTextNormalizer::Grammar StyleTTS2Phonemizer::liveGrammar() {
    // Runs before the function is handed out, so that a library is in place when phonemize() later
    // calls it.
    SynthesisTextNormalizer::installLibraryIfNone();
    return [](std::string_view text) { return SynthesisTextNormalizer::spokenForm(text, SynthesisTextNormalizer::Language::english); };
}

StyleTTS2Phonemizer::StyleTTS2Phonemizer(LexiconEntries wordToPhonemes, LexiconEntries caseSensitiveWordToPhonemes)
    : StyleTTS2Phonemizer(std::move(wordToPhonemes), std::move(caseSensitiveWordToPhonemes), G2PModel::shared(std::nullopt)) {}

StyleTTS2Phonemizer::StyleTTS2Phonemizer(LexiconEntries wordToPhonemes, LexiconEntries caseSensitiveWordToPhonemes,
                                         std::shared_ptr<G2PModel> g2p, EnglishTextNormalizer::Grammar grammar)
    : wordToPhonemes_(std::make_shared<const LexiconEntries>(std::move(wordToPhonemes))),
      caseSensitiveWordToPhonemes_(std::make_shared<const LexiconEntries>(std::move(caseSensitiveWordToPhonemes))),
      g2p_(std::move(g2p)),
      grammar_(std::move(grammar)) {}

// Letters, numbers, ASCII apostrophes and hyphens build up a word, whitespace ends it and is
// dropped, and any other character ends it and becomes a token of its own. "don't stop-now!" gives
// "don't", "stop-now" and "!". A typographic apostrophe still present at this point would split
// its word in three.
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> tokens;
    std::string word;
    const auto flush = [&] {
        if (!word.empty()) tokens.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // collected.
        word.clear();
    };
    for (const auto character : platform::graphemeClusters(text)) {
        const char32_t scalar = firstScalar(character);
        if (platform::isWhiteSpace(scalar)) {
            flush();
        } else if (platform::isLetter(scalar) || platform::isNumber(scalar) || character == "'" || character == "-") {
            word += character;
        } else {
            flush();
            tokens.emplace_back(character);
        }
    }
    // The last word has no separator after it to push it out.
    flush();
    return tokens;
}

// Gives the key for lexicon lookups: "Well-Known" becomes "wellknown". A token without letters,
// marks, digits or apostrophes gives an empty key, which lookupLexicon() treats as not found.
std::string StyleTTS2Phonemizer::normalizeKey(std::string_view token) {
    std::string key;
    for (const char32_t scalar : platform::toScalars(platform::lowercased(token))) {
        if (platform::isLetter(scalar) || platform::isMark(scalar) ||
            platform::generalCategory(scalar) == platform::GeneralCategory::decimalNumber || scalar == U'\'') {
            platform::appendUtf8(key, scalar);
        }
    }
    return key;
}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view phonemes) {
    std::string out;
    for (const auto character : platform::graphemeClusters(phonemes)) {
        if (character == "A") out += "e\u026A";
        else if (character == "O") out += "o\u028A";
        else if (character == "I") out += "a\u026A";
        else if (character == "Y") out += "\u0254\u026A";
        else if (character == "W") out += "a\u028A";
        else out += character;
    }
    return out;
}

// Tries the exact spelling in the case-sensitive lexicon, then the normalised key there, then the
// same key in the lower-case lexicon. The exact spelling goes first so that "Polish" can differ
// from "polish". A found entry may be an empty list, which phonemize() counts as a miss.
std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    const LexiconEntries& caseSensitive = *caseSensitiveWordToPhonemes_;
    const LexiconEntries& lower = *wordToPhonemes_;
    if (!caseSensitive.empty()) {
        if (const auto found = caseSensitive.find(word); found != caseSensitive.end()) return found->second;
    }
    const std::string key = normalizeKey(word);
    if (key.empty()) return std::nullopt;
    if (!caseSensitive.empty()) {
        if (const auto found = caseSensitive.find(key); found != caseSensitive.end()) return found->second;
    }
    if (!lower.empty()) {
        if (const auto found = lower.find(key); found != lower.end()) return found->second;
    }
    return std::nullopt;
}

// All or nothing: one character without a non-empty entry gives nullopt, so a word is never half
// spelled. "AI" needs the entries "A" and "I", looked up with their case kept, and the two names
// are joined by a space.
std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(std::string_view word) const {
    const LexiconEntries& caseSensitive = *caseSensitiveWordToPhonemes_;
    const auto characters = platform::graphemeClusters(word);
    if (caseSensitive.empty() || characters.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto character : characters) {
        const auto found = caseSensitive.find(std::string(character));
        if (found == caseSensitive.end() || found->second.empty()) return std::nullopt;
        names.push_back(expandMisakiShorthand(joined(found->second, "")));
    }
    return joined(names, " ");
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const std::string trimmed = platform::trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) return {};
    const auto tokens = splitWords(EnglishTextNormalizer::normalizeForFrontend(trimmed, grammar_));

    std::vector<std::string> pieces;
    // Letter-name spellings count as lexicon hits too. Punctuation and words passed as letters
    // count in neither total, so the two need not add up to the number of tokens.
    int lexiconHits = 0;
    int g2pFallbacks = 0;
    // Becomes true for punctuation or any pronunciation found, but not for a word passed as its
    // letters. Text made up only of such words therefore throws at the end, while the same text
    // with an exclamation mark returns.
    bool resolved = false;
    for (const std::string& token : tokens) {
        if (token.empty()) continue;
        if (isPunctuationToken(token)) {
            pieces.push_back(token);
            resolved = true;
            continue;
        }
        // Must come before the lexicon, where "US" would be reduced to the key "us" and could be
        // read as the pronoun. If a letter has no entry, the token carries on to the steps below.
        if (EnglishInitialisms::letterNameOverrides().contains(token)) {
            if (auto spelled = spellAsLetterNames(token)) {
                pieces.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
            logger_.notice(fmt::format("Letter-name override '{}' unspellable (missing per-letter lexicon entries); falling back to the "
                                       "bundled pronunciation",
                                       token));
        }
        // Comes before the initialism check, so an acronym with its own entry, such as "NASA"
        // under the key "nasa", is read as a word and not spelled out.
        if (const auto entry = lookupLexicon(token); entry && !entry->empty()) {
            pieces.push_back(expandMisakiShorthand(joined(*entry, "")));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        if (isShortInitialism(token)) {
            if (auto spelled = spellAsLetterNames(token)) {
                pieces.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
        }
        // The try block covers a single token, so an exception from the model costs only that word
        // its pronunciation and the loop goes on.
        try {
            // g2p_ may be null. No model, no prediction and an empty prediction all end in the
            // same branch, which passes the letters.
            const auto predicted = g2p_ ? g2p_->phonemize(token) : std::nullopt;
            if (predicted && !predicted->empty()) {
                pieces.push_back(expandMisakiShorthand(joined(*predicted, "")));
                ++g2pFallbacks;
                resolved = true;
            } else {
                logger_.notice(fmt::format("G2P returned nil for '{}'; passing graphemes", token));
                pieces.push_back(token);
            }
        } catch (const std::exception& error) {
            logger_.warning(fmt::format("G2P failed for '{}': {}; passing graphemes", token, error.what()));
            pieces.push_back(token);
        }
    }
    if (!wordToPhonemes_->empty()) {
        logger_.debug(fmt::format("Phonemized {} tokens — lexicon hits: {}, G2P fallback: {}", tokens.size(), lexiconHits, g2pFallbacks));
    }
    // Also reached when normalising and splitting leave no tokens at all. The message quotes at
    // most 40 characters of the text as the caller gave it.
    if (!resolved) {
        throw StyleTTS2Error::phonemizationFailed(
            fmt::format("no words resolved by lexicon or G2P (input='{}')", firstCharacters(text, 40)));
    }
    // Punctuation is set off by spaces like any word, so "!" after a word has a space before it.
    return joined(pieces, " ");
}

// Errors from phonemize() pass through unchanged.
std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace sonavel
