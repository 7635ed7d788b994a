/*
 * Converts English text to one phoneme string by splitting it into tokens, resolving each word on
 * its own and joining the results with spaces. phonemize drives the work and straightens
 * apostrophes before splitWords, because the splitter and the possessive rules recognise only the
 * ASCII one. resolveWord tries its sources in a fixed order, and the compound and possessive rules
 * call back into it with smaller words. That recursion ends because hyphen pieces contain no
 * hyphen and a possessive stem is two characters shorter. The lexicons are set in the constructor
 * and only read afterwards.
 */
#include "sonavel/tts/kokoro-ane/g2p/english/kokoro-ane-english-phonemizer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/errors/domain-error.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/string-utils.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/shared/english-initialisms.hpp"

namespace sonavel {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("KokoroAneEnglishPhonemizer");
    return instance;
}

// Needs a non-empty character, since front() on an empty sequence is undefined. A cluster is
// classified by its first scalar alone, so a letter followed by a combining accent still counts as
// a letter.
char32_t firstScalar(std::string_view character) { return platform::toScalars(character).front(); }
bool isLetter(std::string_view character) { return platform::isAlphabetic(firstScalar(character)); }
bool isNumber(std::string_view character) { return platform::hasNumericType(firstScalar(character)); }
bool isAlphanumeric(std::string_view character) { return isLetter(character) || isNumber(character); }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string joined(const std::vector<std::string>& tokens, std::string_view separator = "") {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out += separator;
        out += tokens[i];
    }
    return out;
}

// 'cause, 'em, 'til, 'tis, 'twas, 'twere: a leading apostrophe that belongs to its word.
bool startsKnownLeadingApostropheWord(const std::vector<std::string_view>& characters, std::size_t apostrophe) {
    static const std::set<std::string, std::less<>> words = {"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    std::string run;
    for (std::size_t i = apostrophe + 1; i < characters.size() && isLetter(characters[i]); ++i) run += characters[i];
    if (run.empty()) return false;
    return words.contains("'" + platform::lowercased(run));
}

// Everything but the last two characters ("'s"); none when that leaves nothing or ends in '.
std::optional<std::string> possessiveStem(const std::string& word) {
    // The clusters are views into word, so the pointer difference is the byte offset of the
    // second-last character. For "James's" that is 5, which leaves "James".
    const auto characters = platform::graphemeClusters(word);
    if (characters.size() < 2) return std::nullopt;
    const auto cut = static_cast<std::size_t>(characters[characters.size() - 2].data() - word.data());
    std::string stem = word.substr(0, cut);
    if (stem.empty() || endsWith(stem, "'")) return std::nullopt;
    return stem;
}

}  // namespace

// The maps and the punctuation set are taken by value and moved in, so the object owns its data.
KokoroAneEnglishPhonemizer::KokoroAneEnglishPhonemizer(LexiconEntries wordToPhonemes, LexiconEntries caseSensitiveWordToPhonemes,
                                                       std::unordered_map<std::string, std::string> customLexicon,
                                                       CharacterSet allowedPunctuation, bool british)
    : wordToPhonemes_(std::move(wordToPhonemes)),
      caseSensitiveWordToPhonemes_(std::move(caseSensitiveWordToPhonemes)),
      customLexicon_(std::move(customLexicon)),
      allowedPunctuation_(std::move(allowedPunctuation)),
      british_(british) {}

std::string KokoroAneEnglishPhonemizer::normalizeApostrophes(std::string_view text) {
    std::string out(text);
    for (std::string_view smart : {"\u2019", "\u2018", "\u02BC"}) {
        // Searching on from at + 1 is right because the replacement is a single byte, so two curly
        // marks in a row are both found.
        for (auto at = out.find(smart); at != std::string::npos; at = out.find(smart, at + 1)) out.replace(at, smart.size(), "'");
    }
    return out;
}

// Punctuation becomes a token of its own, while hyphens stay inside words for resolveWord to
// handle. "dogs' well-known 'twas" gives "dogs", "'", "well-known" and "'twas".
std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view text) {
    const auto characters = platform::graphemeClusters(text);
    std::vector<std::string> tokens;
    std::string word;
    const auto endWord = [&] {
        if (!word.empty()) tokens.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // collected.
        word.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto c = characters[i];
        if (platform::isWhiteSpace(firstScalar(c))) {
            endWord();
        } else if (isAlphanumeric(c) || c == "-") {
            word += c;
        } else if (c == "'") {
            const bool nextIsAlphanumeric = i + 1 < characters.size() && isAlphanumeric(characters[i + 1]);
            // An apostrophe stays in the word only with text on both sides. This is what keeps
            // "'s" attached for the possessive rules.
            if (!word.empty() && nextIsAlphanumeric) {
                word += c;  // don't, o'clock
            } else if (!word.empty()) {
                endWord();
                tokens.emplace_back(c);  // dogs'
            } else if (startsKnownLeadingApostropheWord(characters, i)) {
                word += c;  // 'twas
            } else {
                tokens.emplace_back(c);
            }
        } else {
            endWord();
            tokens.emplace_back(c);
        }
    }
    endWord();
    return tokens;
}

// This is the spelling the lexicons are tried with second and the only one the fallback receives.
// It can be empty: "½" counts as a number for splitWords, but it is not a decimal digit and is
// dropped here.
std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) {
    std::u32string kept;
    for (char32_t scalar : platform::toScalars(platform::lowercased(word))) {
        if (platform::isAlphabetic(scalar) || platform::generalCategory(scalar) == platform::GeneralCategory::decimalNumber ||
            scalar == U'\'') {
            kept.push_back(scalar);
        }
    }
    return platform::fromScalars(kept);
}

// Follows the last sound, not the spelling: a pronunciation ending in "t" takes "s", one ending in
// "ʃ" takes the extra syllable, and one ending in a vowel or "d" takes "z". An empty pronunciation
// also gives "z".
std::string KokoroAneEnglishPhonemizer::clitic(std::string_view pronunciation, bool british) {
    const auto characters = platform::graphemeClusters(pronunciation);
    if (characters.empty()) return "z";
    static const std::set<std::string_view> voiceless = {"p", "t", "k", "f", "θ"};
    static const std::set<std::string_view> sibilants = {"s", "z", "ʃ", "ʒ", "ʧ", "ʤ"};
    const auto last = characters.back();
    if (voiceless.contains(last)) return "s";
    if (sibilants.contains(last)) return british ? "ɪz" : "ᵻz";
    return "z";
}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback) const {
    const std::string trimmed = platform::trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    std::vector<std::string> words;
    for (const auto& token : splitWords(normalizeApostrophes(trimmed))) {
        if (token.empty()) continue;
        const auto characters = platform::graphemeClusters(token);
        // A single character that is neither letter nor number is punctuation, and this includes a
        // lone "-". Longer runs such as "--" go on to resolveWord.
        if (characters.size() == 1 && !isAlphanumeric(token)) {
            if (!allowedPunctuation_.contains(token)) continue;
            if (words.empty()) {
                words.push_back(token);
            } else {
                // Appending to the previous entry keeps a space from appearing before the mark:
                // words resolved to X and Y in "x, y!" give "X, Y!". If the word before the mark
                // was dropped, the mark joins the last one that was kept.
                words.back() += token;
            }
            continue;
        }
        // A word without a pronunciation is left out and the rest of the text continues, whereas
        // an exception from the fallback ends the whole call.
        if (auto pronunciation = resolveWord(token, true, fallback)) words.push_back(std::move(*pronunciation));
    }
    std::string result = joined(words, " ");
    if (result.empty()) {
        throw KokoroAneError::inputProcessingFailed(fmt::format("produced no phonemes for input '{}'", trimmed));
    }
    return result;
}

// The exact spelling wins over the normalised key, so an entry for "NASA" can differ from one for
// "nasa". Keys that hold capitals or hyphens can only match exactly.
std::optional<std::string> KokoroAneEnglishPhonemizer::fromCustomLexicon(const std::string& word) const {
    if (const auto found = customLexicon_.find(word); found != customLexicon_.end()) return found->second;
    if (const auto found = customLexicon_.find(normalizeKey(word)); found != customLexicon_.end()) return found->second;
    return std::nullopt;
}

// The order of the steps decides the result: the caller's entries override everything, and
// whole-word lexicon entries come before any rule that takes the word apart. allowFallback is
// passed down to hyphen pieces and is false for possessive stems.
std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWord(const std::string& word, bool allowFallback,
                                                                   const Fallback& fallback) const {
    const std::string key = normalizeKey(word);
    const std::string lowered = platform::lowercased(word);
    if (auto custom = fromCustomLexicon(word)) return custom;
    // The override is checked before the lexicons because these words would otherwise take a
    // pronunciation found there. The match is on the exact spelling, including case.
    if (EnglishInitialisms::letterNameOverrides().contains(word)) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
        logger().warning(fmt::format("Letter-name override '{}' unspellable (missing per-letter lexicon entries); falling back to "
                                     "the bundled pronunciation",
                                     word));
    }
    if (auto found = lookupMisakiWord(word)) return found;
    const auto characters = platform::graphemeClusters(word);
    const bool capitals = std::all_of(characters.begin(), characters.end(),
                                      [](std::string_view c) { return c.size() == 1 && c[0] >= 'A' && c[0] <= 'Z'; });
    // Only words the lexicons did not resolve get here, so a listed acronym keeps its spoken form.
    // The limits leave out single letters and capitalised words of six letters or more, and the
    // lower one also rules out an empty word, for which all_of is true.
    if (characters.size() >= 2 && characters.size() <= 5 && capitals) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
    }
    // This must come before the hyphen split. Otherwise "mother-in-law's" would be broken into
    // "mother", "in" and "law's" even when the lexicon lists "mother-in-law".
    if (auto compound = resolveWholeCompoundPossessive(word, lowered)) return compound;
    if (word.find('-') != std::string::npos) {
        if (auto compound = resolveHyphenatedCompound(word, allowFallback, fallback)) return compound;
    }
    if (auto possessive = resolvePossessive(word, lowered, fallback)) return possessive;
    // An empty key means nothing pronounceable is left, so the fallback is not asked.
    if (!allowFallback || key.empty()) return std::nullopt;
    std::optional<std::vector<std::string>> answer;
    try {
        answer = fallback(key);
    } catch (...) {
        logger().warning(fmt::format("G2P failed on word '{}': {}", key, platform::errorDescription(std::current_exception())));
        // The error is logged with the word that caused it and passed on unchanged, so the caller
        // can still tell its type.
        throw;
    }
    if (!answer || answer->empty()) {
        logger().warning(fmt::format("G2P returned nil for word '{}' \u2014 skipping", key));
        return std::nullopt;
    }
    return joined(*answer);
}

// The case-sensitive map is tried first, so words that differ only in case, such as "Polish" and
// "polish", can have separate entries.
std::optional<std::string> KokoroAneEnglishPhonemizer::lookupMisakiWord(const std::string& word) const {
    const std::string key = normalizeKey(word);
    const std::string lowered = platform::lowercased(word);
    const std::pair<const LexiconEntries*, const std::string*> lookups[] = {
        {&caseSensitiveWordToPhonemes_, &word}, {&caseSensitiveWordToPhonemes_, &key}, {&wordToPhonemes_, &lowered}, {&wordToPhonemes_, &key}};
    for (const auto& [map, text] : lookups) {
        const auto found = map->find(*text);
        if (found == map->end()) continue;
        // An empty entry ends the lookup: later maps are not tried.
        if (found->second.empty()) return std::nullopt;
        return joined(found->second);
    }
    return std::nullopt;
}

// All or nothing: one letter without an entry gives none, so a word is never half spelled. Letters
// are looked up in the case they are written in and joined with spaces.
std::optional<std::string> KokoroAneEnglishPhonemizer::spellAsLetterNames(const std::string& word) const {
    std::vector<std::string> letters;
    for (const auto character : platform::graphemeClusters(word)) {
        const auto found = caseSensitiveWordToPhonemes_.find(std::string(character));
        if (found == caseSensitiveWordToPhonemes_.end() || found->second.empty()) return std::nullopt;
        letters.push_back(joined(found->second));
    }
    if (letters.empty()) return std::nullopt;
    return joined(letters, " ");
}

// Looks up only the custom lexicon and the bundled ones for the stem, without spelling, splitting
// or fallback. On a miss, resolveWord goes on to the hyphen split, where "Smith-Jones's" becomes
// "Smith" and "Jones's".
std::optional<std::string> KokoroAneEnglishPhonemizer::resolveWholeCompoundPossessive(const std::string& word,
                                                                                      const std::string& lowered) const {
    if (word.find('-') == std::string::npos || !endsWith(lowered, "'s")) return std::nullopt;
    const auto stem = possessiveStem(word);
    if (!stem) return std::nullopt;
    auto pronunciation = fromCustomLexicon(*stem);
    if (!pronunciation) pronunciation = lookupMisakiWord(*stem);
    if (!pronunciation || pronunciation->empty()) return std::nullopt;
    return *pronunciation + clitic(*pronunciation, british_);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word, bool allowFallback,
                                                                                 const Fallback& fallback) const {
    const auto pieces = StringUtils::splitDroppingEmpty(word, '-');
    // A leading or trailing hyphen leaves one piece, as in "co-", and that is not a compound.
    if (pieces.size() < 2) return std::nullopt;
    std::vector<std::string> pronunciations;
    for (const auto piece : pieces) {
        auto pronunciation = resolveWord(std::string(piece), allowFallback, fallback);
        // One unresolved piece rejects the whole split, so no part of the word is silently lost.
        // resolveWord can then still send the joined key, such as "wellknown", to the fallback.
        if (!pronunciation || pronunciation->empty()) return std::nullopt;
        pronunciations.push_back(std::move(*pronunciation));
    }
    return joined(pronunciations, " ");
}

std::optional<std::string> KokoroAneEnglishPhonemizer::resolvePossessive(const std::string& word, const std::string& lowered,
                                                                         const Fallback& fallback) const {
    // The test uses the lowered form so that "'S" matches too, but the stem is cut from the
    // original word to keep its case for the case-sensitive lexicon.
    if (platform::graphemeClusters(lowered).size() < 3 || !endsWith(lowered, "'s")) return std::nullopt;
    const auto stem = possessiveStem(word);
    if (!stem) return std::nullopt;
    // The neural model is never asked for a stem.
    const auto pronunciation = resolveWord(*stem, false, fallback);
    // With no known stem the result is none, and resolveWord may then give the fallback the full
    // key, such as "zorb's", instead of a stem with an ending added by rule.
    if (!pronunciation || pronunciation->empty()) return std::nullopt;
    return *pronunciation + clitic(*pronunciation, british_);
}

}  // namespace sonavel
