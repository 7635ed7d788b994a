/*
 * Reads a single word or acronym as phonemes. lookup picks the source of a pronunciation, and
 * wordPhonemes turns it into final form: citation strings are rewritten by mapToEspeak and then
 * stressed, lexicon strings only have their stress adjusted. Steps that test neighbouring sounds
 * work on decoded scalars, pattern steps on UTF-8, so mapToEspeak converts back and forth between
 * them. The compiled patterns are the state shared between calls, guarded by a lock.
 */
#include "sonavel/tts/kokoro-ane/g2p/french/french-phonology.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/unicode/regular-expression.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/g2p/french/french-alphabet.hpp"

namespace sonavel::FrenchPhonology {
namespace {

using namespace FrenchAlphabet;

// Keys are compared with the word exactly as passed in, and values are citation notation, so they
// still go through mapToEspeak.
const std::unordered_map<std::string, std::string>& citationOverrides() {
    static const std::unordered_map<std::string, std::string> overrides = {
        {"est", "ɛ"}, {"fils", "fis"}, {"eu", "y"},   {"plus", "ply"}, {"y", "i"},    {"eus", "y"},
        {"tous", "tu"}, {"os", "ɔs"},  {"eut", "y"},  {"un", "œ̃"},     {"ai", "e"},   {"août", "ut"},
        {"six", "sis"}, {"es", "ɛ"},   {"ces", "se"}, {"dix", "dis"},  {"as", "a"},   {"pays", "pɛi"},
    };
    return overrides;
}

const std::map<std::string, std::string, std::less<>>& letterNames() {
    static const std::map<std::string, std::string, std::less<>> names = {
        {"a", "a"},  {"b", "be"}, {"c", "se"}, {"d", "de"}, {"e", "ə"},  {"f", "ɛf"}, {"g", "ʒe"},
        {"h", "aʃ"}, {"i", "i"},  {"j", "ʒi"}, {"k", "ka"}, {"l", "ɛl"}, {"m", "ɛm"}, {"n", "ɛn"},
        {"o", "o"},  {"p", "pe"}, {"q", "ky"}, {"r", "ɛʁ"}, {"s", "ɛs"}, {"t", "te"}, {"u", "y"},
        {"v", "ve"}, {"w", "dubləve"}, {"x", "iks"}, {"y", "iɡʁɛk"}, {"z", "zɛd"},
    };
    return names;
}

// Patterns are compiled once and shared; one that does not compile is remembered as absent.
const platform::RegularExpression* pattern(std::string_view text) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<platform::RegularExpression>, std::less<>> compiled;
    // Held while compiling too, so two threads cannot build the same pattern twice. The returned
    // pointer outlives the lock because entries are never erased.
    const std::lock_guard hold(lock);
    if (const auto found = compiled.find(text); found != compiled.end()) return found->second.get();
    std::unique_ptr<platform::RegularExpression> made;
    try {
        made = std::make_unique<platform::RegularExpression>(text);
    } catch (const platform::RegularExpressionError&) {
    }
    return compiled.emplace(std::string(text), std::move(made)).first->second.get();
}

bool contains(std::string_view text, std::string_view regex) {
    const auto* compiled = pattern(regex);
    return compiled != nullptr && compiled->firstMatch(text).has_value();
}

std::string replacingAll(std::string_view text, std::string_view regex, std::string_view replacement) {
    const auto* compiled = pattern(regex);
    if (compiled == nullptr) return std::string(text);
    return compiled->replacingMatches(text, [&](const platform::RegexMatch&) { return std::string(replacement); });
}

// The search resumes behind the inserted text, so a replacement is not scanned again. from must
// not be empty, or the loop would not end.
void replaceEvery(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (const auto cluster : platform::graphemeClusters(text)) out.emplace_back(cluster);
    return out;
}

bool oneOf(const std::string& character, std::initializer_list<std::string_view> set) {
    for (const auto member : set) {
        if (character == member) return true;
    }
    return false;
}

// A schwa the citation form dropped after a first consonant ("pti" of "petit").
void restoreSchwa(std::u32string& s, const std::vector<std::string>& word) {
    if (s.size() < 2 || word.size() < 3 || word[1] != "e") return;
    if (oneOf(word[0], {"a", "e", "i", "o", "u", "y"})) return;
    if (oneOf(word[2], {"a", "e", "i", "o", "u", "y", "s", "x", "z"})) return;
    // A doubled third letter, as in "belle", means the e is sounded and no schwa is missing. The
    // size test also guards the read of word[3].
    if (word.size() != 3 && word[2] == word[3]) return;
    // With "pti" both p and t are consonants and t is not one of ʁ, l, j, so the result is "pəti".
    // A pair such as "pl" is a normal onset and stays closed.
    if (!isConsonant(s[0]) || !isConsonant(s[1]) || isOnsetSecond(s[1])) return;
    s.insert(s.begin() + 1, U'ə');
}

void openEBeforeDoubleConsonants(std::string& phonemes, std::string_view word) {
    for (const auto& group : allMatches(word, "e(ll|ss|tt|nn|mm|rr)")) {
        // Only the first "e" before that sound is opened: "cette" yields the group "tt", so "set"
        // becomes "sɛt". A second identical group finds the next one, as the first is no longer
        // "e".
        const std::string consonant = group == "rr" ? "ʁ" : group.substr(0, 1);
        if (const auto at = phonemes.find("e" + consonant); at != std::string::npos) phonemes.replace(at, 1, "ɛ");
    }
}

void midVowelsByPosition(std::u32string& s, std::string_view word) {
    // Vowels before this index lie outside the final full syllable and are closed; the one at the
    // index mostly keeps its quality.
    const int v = lastVowelIndex(s);
    const bool keepO = contains(word, "o(mm|nn|pp|ll|tt|rr|ff|cc)");
    const bool wordHasOe = word.find("œ") != std::string_view::npos;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool hasNext = i + 1 < s.size();
        const char32_t next = hasNext ? s[i + 1] : 0;
        const bool atOrAfterLast = static_cast<int>(i) >= v;
        if (s[i] == U'œ') {
            if (next == nasalTilde) continue;
            if (!atOrAfterLast) {
                // In the last full syllable œ closes only before v, p, t or b, and not when the
                // spelling itself has œ.
                s[i] = U'ø';
            } else if (hasNext && std::u32string_view(U"vptb").find(next) != std::u32string_view::npos && !wordHasOe) {
                s[i] = U'ø';
            }
        } else if (s[i] == U'ɔ') {
            if (next == nasalTilde || atOrAfterLast) continue;
            // Two consonants that cannot share an onset close the syllable, so the ɔ of "pɔʁte"
            // stays, while both in "ʃɔkɔla" become o.
            if (i + 2 < s.size() && isConsonant(s[i + 1]) && isConsonant(s[i + 2]) && !isOnsetSecond(s[i + 2])) continue;
            if (!keepO) s[i] = U'o';
        }
    }
}

void deleteSchwasBetweenSyllables(std::u32string& s) {
    if (s.size() < 5) return;
    // Drops a schwa in the order vowel, consonant, schwa, consonant, vowel: "samədi" becomes
    // "samdi". Starting at 2 spares a schwa put in by restoreSchwa, which sits at index 1. A nasal
    // vowel ends in its tilde, so it does not count as the vowel before.
    for (std::size_t i = 2; i + 2 < s.size(); ++i) {
        if (s[i] == U'ə' && isConsonant(s[i - 1]) && isVowel(s[i - 2]) && isConsonant(s[i + 1]) && isVowel(s[i + 2])) {
            s.erase(s.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void lengthenCircumflexVowel(std::string& phonemes, std::string_view word) {
    // The circumflex must belong to the last sounded vowel, with at most a silent e or s after it:
    // "côte" read as "kot" becomes "koːt".
    if (!contains(word, "[ôû][^aeiouyéèêàâîôû]*e?s?$")) return;
    auto s = platform::toScalars(phonemes);
    const int v = lastVowelIndex(s);
    if (v < 0 || (s[v] != U'o' && s[v] != U'y')) return;
    s.insert(s.begin() + v + 1, U'ː');
    phonemes = platform::fromScalars(s);
}

}  // namespace

std::optional<Pronunciation> lookup(const std::string& word, const KokoroAneLexicon& lexicon) {
    if (const auto found = citationOverrides().find(word); found != citationOverrides().end()) {
        return Pronunciation{Pronunciation::Source::citation, found->second, false};
    }
    const std::string lower = platform::lowercased(word);
    // Aspiration is looked up in lower case even when the case-sensitive map supplies the
    // phonemes.
    const bool hAspire = lexicon.hAspireWords.contains(lower);
    if (const auto found = lexicon.caseSensitive.find(word); found != lexicon.caseSensitive.end()) {
        return Pronunciation{Pronunciation::Source::lexicon, found->second, hAspire};
    }
    if (const auto found = lexicon.lower.find(lower); found != lexicon.lower.end()) {
        return Pronunciation{Pronunciation::Source::lexicon, found->second, hAspire};
    }
    return std::nullopt;
}

int lastVowelIndex(std::u32string_view s) {
    int last = -1;
    for (int i = static_cast<int>(s.size()) - 1; i >= 0; --i) {
        if (isVowel(s[i])) {
            last = i;
            break;
        }
    }
    // A final schwa gives way to the vowel before it: "tablə" returns 1, the a. In "lə" there is
    // no other vowel, so the schwa itself is returned.
    if (last < 0 || s[last] != U'ə') return last;
    for (int i = last - 1; i >= 0; --i) {
        if (isVowel(s[i])) return i;
    }
    return last;
}

std::string addStress(std::string_view phonemes, Stress stress) {
    if (stress == Stress::none) return std::string(phonemes);
    auto s = platform::toScalars(phonemes);
    const int v = lastVowelIndex(s);
    if (v < 0) return std::string(phonemes);
    // The mark goes directly before the vowel, not the syllable: "paʁi" becomes "paʁˈi". Marks
    // already present are not removed, so callers strip them first.
    s.insert(s.begin() + v, stress == Stress::primary ? primaryStress : secondaryStress);
    return platform::fromScalars(s);
}

std::string stripStress(std::string_view phonemes) {
    std::string out(phonemes);
    replaceEvery(out, "ˈ", "");
    replaceEvery(out, "ˌ", "");
    return out;
}

WordPhonemes wordPhonemes(const std::string& word, Stress stress, const Lookup& lookupWord) {
    const auto found = lookupWord(word);
    if (!found) {
        // An unknown compound is read piece by piece without stress and then stressed once as a
        // whole. Pieces hold neither separator, so the recursion goes one level deep.
        if (word.find_first_of("-'") == std::string::npos) return {};
        std::string joined;
        std::size_t start = 0;
        while (start <= word.size()) {
            const auto cut = word.find_first_of("-'", start);
            const auto end = cut == std::string::npos ? word.size() : cut;
            if (end > start) joined += wordPhonemes(word.substr(start, end - start), Stress::none, lookupWord).phonemes;
            if (cut == std::string::npos) break;
            start = cut + 1;
        }
        return {addStress(joined, stress), false};
    }
    if (found->source == Pronunciation::Source::citation) {
        // The leading "ʼ" is read from the original string, because mapToEspeak removes it.
        return {addStress(mapToEspeak(found->phonemes, word), stress), found->phonemes.starts_with("ʼ")};
    }
    // A primary mark supplied by the lexicon is trusted for its position; in other cases the marks
    // are stripped and placed anew.
    if (stress == Stress::primary && found->phonemes.find("ˈ") != std::string::npos) return {found->phonemes, found->hAspire};
    return {addStress(stripStress(found->phonemes), stress), found->hAspire};
}

std::string mapToEspeak(std::string_view citation, std::string_view word) {
    std::string phonemes(citation);
    // The alphabet and the patterns below know only U+0261, so this must come before them.
    replaceEvery(phonemes, "g", "ɡ");
    replaceEvery(phonemes, "ɥ", "y");
    replaceEvery(phonemes, "ʼ", "");
    replaceEvery(phonemes, "‿", "");

    // Undoes devoicing where the spelling has b: "apsɑ̃" for "absent" becomes "absɑ̃". Only the
    // first p before t, s or k is changed.
    if (contains(word, "b[tsc]")) {
        if (const auto* voiceless = pattern("p(?=[tsk])")) {
            if (const auto match = voiceless->firstMatch(phonemes)) phonemes.replace(match->range().begin, 1, "b");
        }
    }

    auto s = platform::toScalars(phonemes);
    restoreSchwa(s, characters(word));
    phonemes = platform::fromScalars(s);
    openEBeforeDoubleConsonants(phonemes, word);

    s = platform::toScalars(phonemes);
    midVowelsByPosition(s, word);
    deleteSchwasBetweenSyllables(s);
    phonemes = platform::fromScalars(s);

    phonemes = replacingAll(phonemes, "ɲ(?!$)", "nj");
    phonemes = replacingAll(phonemes, "(?<=[aeɛ])ɲ$", "nj");
    // After a consonant plus l or ʁ the glide merges into the i: "uvʁije" becomes "uvʁie".
    phonemes = replacingAll(phonemes, "(?<=[bdfɡkpstv][lʁ])ij(?=[aeiouyøœɛɔɑə])", "i");
    lengthenCircumflexVowel(phonemes, word);
    return phonemes;
}

std::vector<std::string> allMatches(std::string_view text, std::string_view regex) {
    std::vector<std::string> groups;
    const auto* compiled = pattern(regex);
    if (compiled == nullptr) return groups;
    for (const auto& match : compiled->allMatches(text)) {
        if (const auto group = match.text(1)) groups.emplace_back(*group);
    }
    return groups;
}

bool isSpelledAcronym(std::string_view token) {
    // The second test rejects tokens without case, which equal their own upper-case form.
    if (token != platform::uppercased(token) || token == platform::lowercased(token)) return false;
    const auto letters = characters(token);
    if (letters.size() == 1) {
        // A and Y alone are read as the words "a" and "y", not as letter names.
        return letterNames().contains(platform::lowercased(token)) && token != "A" && token != "Y";
    }
    if (letters.size() > 5) return false;
    static const std::vector<std::string> upperVowels = characters("AEIOUYÀÂÉÈÊËÎÏÔÛÙÜ");
    // A capital vowel makes the token readable as a word, so "ONU" is not spelled out while "TGV"
    // is.
    for (const auto& letter : letters) {
        for (const auto& vowel : upperVowels) {
            if (letter == vowel) return false;
        }
    }
    return true;
}

std::string spell(std::string_view word) {
    // Collected first so that the primary stress falls on the last letter that has a name: "tgv"
    // becomes "tˌeʒˌevˈe". Characters without a name are skipped.
    std::vector<std::string> names;
    for (const auto& letter : characters(word)) {
        if (const auto found = letterNames().find(letter); found != letterNames().end()) names.push_back(found->second);
    }
    std::string spelled;
    for (std::size_t i = 0; i < names.size(); ++i) {
        spelled += i + 1 == names.size() ? addStress(names[i], Stress::primary) : addStress(names[i], Stress::secondary);
    }
    return spelled;
}

}  // namespace sonavel::FrenchPhonology
