/*
 * Turns a text into phonemes by running the sentence rules twice under one lock. The first run
 * collects the words the lookup misses, the fallback is then asked about those not yet cached, and
 * the second run reads from the lexicon and the cache.
 */
#include "sonavel/tts/kokoro-ane/g2p/french/french-g2p.hpp"

#include <vector>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/g2p/french/french-phonology.hpp"

namespace sonavel {
namespace {

bool isAllLetters(std::string_view word) {
    for (const auto character : platform::graphemeClusters(word)) {
        const auto scalars = platform::toScalars(character);
        if (scalars.empty() || !platform::isLetter(scalars.front())) return false;
    }
    return true;
}

}  // namespace

FrenchG2P::FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback) : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)) {}

bool FrenchG2P::isLexiconEntry(const std::string& word) const {
    return lexicon_.caseSensitive.contains(word) || lexicon_.lower.contains(platform::lowercased(word));
}

std::string FrenchG2P::phonemize(std::string_view text) {
    using FrenchPhonology::Pronunciation;
    const std::lock_guard hold(lock_);
    const auto isEntry = [this](const std::string& word) { return isLexiconEntry(word); };

    // A first pass finds the words nothing knows; its phonemes are thrown away.
    std::vector<std::string> misses;
    FrenchPhonology::phonemize(text, isEntry, [&](const std::string& word) {
        auto found = FrenchPhonology::lookup(word, lexicon_);
        if (!found) misses.push_back(word);
        return found;
    });

    for (const auto& word : misses) {
        // A word with a hyphen or apostrophe is not sent whole: wordPhonemes splits it after the
        // failed lookup, and its pieces arrive as misses of their own.
        if (fallbackCache_.contains(word) || !isAllLetters(word)) continue;
        // The right side is evaluated first, so a fallback that throws leaves no entry and the
        // word is asked for again next time.
        fallbackCache_[word] = fallback_(word).value_or(std::string());
    }

    return FrenchPhonology::phonemize(text, isEntry, [&](const std::string& word) -> std::optional<Pronunciation> {
        if (auto found = FrenchPhonology::lookup(word, lexicon_)) return found;
        // Cached answers are labelled citation, so they still pass through mapToEspeak.
        if (const auto cached = fallbackCache_.find(word); cached != fallbackCache_.end() && !cached->second.empty()) {
            return Pronunciation{Pronunciation::Source::citation, cached->second, false};
        }
        return std::nullopt;
    });
}

}  // namespace sonavel
