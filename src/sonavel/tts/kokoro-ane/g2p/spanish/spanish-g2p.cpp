/*
 * Converts a phrase to phonemes in stages. phonemize normalizes the text, tokenize splits it, and
 * each word gets a stress level and is classed as a plain word or an acronym. A second loop gets
 * the phones from spell, the lexicon or phonemizeWord and passes them through applyAllophones.
 * That loop carries the last phone of one word into the next, and lets the new word's first phone
 * alter the end of the word already written. join then sets the spaces.
 */
#include "sonavel/tts/kokoro-ane/g2p/spanish/spanish-g2p.hpp"

#include <map>
#include <set>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-lexicon.hpp"

namespace sonavel::SpanishG2P {
namespace {

using TextSet = std::set<std::string, std::less<>>;

// Looked up in lower case with accents intact, so tú, sí and él are not found here and keep
// primary stress.
const TextSet& unstressedWords() {
    static const TextSet words = {"de", "la",  "el",  "en", "que", "y",   "los",  "a",  "las", "se",    "del", "con",
                                  "su", "por", "o",   "al", "sus", "si",  "lo",   "le", "sin", "tras",  "e",   "quien",
                                  "u",  "nos", "mis", "me", "te",  "mi",  "tu",   "tus", "les", "os"};
    return words;
}

const TextSet& secondaryWords() {
    static const TextSet words = {"para",  "como",    "entre",   "pero",     "cuando",   "sobre",   "desde",
                                  "hacia", "hasta",   "quienes", "bajo",     "aunque",   "donde",   "mientras",
                                  "porque", "nuestros", "nuestra", "nuestro", "nuestras", "ante",   "cuanto"};
    return words;
}

// A mark listed here gives the word before it primary stress and clears the phone carried to the
// next word. ¿ and ¡ are absent, so a word after them still sees the earlier phone.
const TextSet& pauseMarks() {
    static const TextSet marks = {",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
    return marks;
}

const TextSet& attachLeft() {
    static const TextSet marks = {",", ".", "!", "?", ";", ":", "…", ")", "»", "”"};
    return marks;
}

const TextSet& attachRight() {
    static const TextSet marks = {"¿", "¡", "(", "«", "“"};
    return marks;
}

// The values are Spanish spellings, not phonemes: spell sends them through phonemizeWord. The keys
// also limit what isAcronym accepts, so a word with an accented vowel is not spelled.
const std::map<std::string, std::string, std::less<>>& letterNames() {
    static const std::map<std::string, std::string, std::less<>> names = {
        {"a", "a"},   {"b", "be"},  {"c", "ce"},   {"d", "de"},  {"e", "e"},   {"f", "efe"},      {"g", "ge"},
        {"h", "ache"}, {"i", "i"},  {"j", "jota"}, {"k", "ka"},  {"l", "ele"}, {"m", "eme"},      {"n", "ene"},
        {"ñ", "eñe"}, {"o", "o"},   {"p", "pe"},   {"q", "cu"},  {"r", "ere"}, {"s", "ese"},      {"t", "te"},
        {"u", "u"},   {"v", "uve"}, {"w", "uvedoble"}, {"x", "equis"}, {"y", "igriega"}, {"z", "zeta"},
    };
    return names;
}

bool isNasal(char32_t phone) { return phone == U'm' || phone == U'n' || phone == U'ɲ' || phone == U'ŋ'; }

bool isVocalic(char32_t phone) {
    static const std::u32string vocalic = U"aeiouɛIAWOɪʊ";
    return vocalic.find(phone) != std::u32string::npos;
}

bool isStressMark(char32_t scalar) { return scalar == U'ˈ' || scalar == U'ˌ'; }

enum class ItemKind { word, acronym, punctuation };

struct Item {
    ItemKind kind;
    std::string text;
    Stress stress;
};

struct Output {
    bool isWord;
    std::string text;
};

std::u32string withoutStressMarks(std::string_view phonemes) {
    std::u32string bare;
    for (char32_t scalar : platform::toScalars(phonemes)) {
        if (!isStressMark(scalar)) bare.push_back(scalar);
    }
    return bare;
}

// The search resumes after the inserted text, so a replacement is not itself replaced. from must
// not be empty, or the loop would not end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The end of the previous word meets the first phone of this one.
void assimilateAcrossWords(std::string& previousWord, char32_t first) {
    // n and d take one byte in UTF-8, so changing or removing one char handles the whole phone.
    // With ˈun before bˈeso, the first word becomes ˈum.
    if (endsWith(previousWord, "n") && (first == U'p' || first == U'b')) {
        previousWord.back() = 'm';
    } else if (endsWith(previousWord, "n") && (first == U'ɡ' || first == U'x')) {
        previousWord.pop_back();
        previousWord += "ŋ";
    } else if (endsWith(previousWord, "d") && std::u32string_view(U"aeiou").find(first) != std::u32string_view::npos) {
        // Within a word built by rule this final d had no phone after it, so applyAllophones left
        // it a stop; the vowel that softens it is known here.
        previousWord.pop_back();
        previousWord += "ð";
    }
}

std::string join(const std::vector<Output>& list) {
    std::string out;
    for (const auto& entry : list) {
        if (entry.isWord) {
            // A word leaves a trailing space, which a closing mark takes back, while an opening
            // mark adds none: ¿, ke and ? give ¿ke?.
            out += entry.text + " ";
        } else if (attachLeft().contains(entry.text)) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            out += entry.text + " ";
        } else if (attachRight().contains(entry.text)) {
            out += entry.text;
        } else {
            out += entry.text + " ";
        }
    }
    return platform::trimmingSpacesAndTabs(out);
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::string word;
    for (const auto character : platform::graphemeClusters(text)) {
        const char32_t first = platform::toScalars(character).front();
        if (platform::isAlphabetic(first)) {
            word += character;
            continue;
        }
        // A separator ends the word even when it is itself dropped, so a1b gives the words a and
        // b.
        if (!word.empty()) tokens.push_back({std::move(word), true});
        word.clear();
        if (!platform::isWhiteSpace(first) && !platform::hasNumericType(first) && character != "_") {
            tokens.push_back({std::string(character), false});
        }
    }
    if (!word.empty()) tokens.push_back({std::move(word), true});
    return tokens;
}

bool isAcronym(std::string_view word) {
    if (word != platform::uppercased(word)) return false;
    const std::string lower = platform::lowercased(word);
    if (word == lower) return false;
    const auto letters = platform::graphemeClusters(lower);
    for (const auto letter : letters) {
        if (!letterNames().contains(letter)) return false;
    }
    // A single capital is spelled unless it is a vowel or y, since A, O and Y are also words.
    if (letters.size() == 1) return std::string_view("aeiouy").find(letters.front()) == std::string_view::npos;
    if (letters.size() > 5) return false;
    for (const auto letter : letters) {
        // A vowel or y means the word can be read aloud, so SOS is not spelled while TV is.
        if (isVowelLetter(letter) || letter == "y") return false;
    }
    return true;
}

std::string spell(std::string_view word) {
    std::vector<std::string> names;
    const std::string lower = platform::lowercased(word);
    for (const auto letter : platform::graphemeClusters(lower)) {
        const auto name = letterNames().find(letter);
        if (name != letterNames().end()) names.push_back(phonemizeWord(name->second, Stress::primary));
    }
    std::string out;
    // The names are joined without spaces and the last one keeps the primary stress: for tv, tˈe
    // and ˈube give tˌeˈube.
    for (std::size_t i = 0; i < names.size(); ++i) out += i + 1 < names.size() ? replaced(names[i], "ˈ", "ˌ") : names[i];
    return out;
}

std::string applyAllophones(std::string_view phonemes, std::optional<char32_t> previous, bool firstPhoneOnly) {
    const std::u32string scalars = platform::toScalars(phonemes);
    std::string out;
    bool processedOne = false;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t phone = scalars[i];
        if (isStressMark(phone) || (firstPhoneOnly && processedOne)) {
            platform::appendUtf8(out, phone);
            continue;
        }
        // Stress marks are skipped when looking ahead, because they can stand between a consonant
        // and its vowel, as in dˈa.
        std::optional<char32_t> next;
        for (std::size_t k = i + 1; k < scalars.size(); ++k) {
            if (!isStressMark(scalars[k])) {
                next = scalars[k];
                break;
            }
        }
        // At the start, after a pause or after a nasal, b, d and ɡ stay stops. previous holds the
        // phone as written, so in nb the n becomes m and the b, seeing a nasal before it, stays b.
        const bool stopContext = !previous || isNasal(*previous);
        const bool beforeApproximant =
            next && (isVocalic(*next) || *next == U'ɾ' || *next == U'l' || *next == U'w' || *next == U'j' || *next == U'r');
        std::u32string written(1, phone);
        if (phone == U'b') {
            // Unlike d and ɡ, b softens without needing a vowel, liquid or glide after it; a
            // following t is the one exception.
            if (!stopContext && next != U't') written = U"β";
        } else if (phone == U'd') {
            if (beforeApproximant && !stopContext) written = U"ð";
        } else if (phone == U'ɡ') {
            if (beforeApproximant && !stopContext) written = U"ɣ";
        } else if (phone == U'n' && next) {
            if (*next == U'b' || *next == U'p' || *next == U'f') written = U"m";
            if (*next == U'ɡ' || *next == U'x') written = U"ŋ";
        } else if (phone == U'p' && next == U't') {
            written = U"pː";
        }
        out += platform::fromScalars(written);
        previous = written.back();
        processedOne = true;
    }
    return out;
}

std::string phonemize(std::string_view raw, const KokoroAneLexicon& lexicon) {
    // The tables hold composed letters, so a letter followed by a separate accent has to be
    // composed before any lookup. The apostrophe becomes a space below, which makes d'or two
    // words.
    std::string text = platform::normalizedNfc(raw);
    text = replaced(replaced(replaced(std::move(text), "«", "“"), "»", "”"), "'", " ");
    const auto tokens = tokenize(text);

    std::vector<Item> items;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& token = tokens[i];
        if (!token.isWord) {
            items.push_back({ItemKind::punctuation, token.text, Stress::primary});
            continue;
        }
        const std::string lower = platform::lowercased(token.text);
        Stress stress = unstressedWords().contains(lower) ? Stress::none
                        : secondaryWords().contains(lower) ? Stress::secondary
                                                           : Stress::primary;
        // "de" is unstressed in "de nada" but stressed at the end or before a pause.
        const bool beforePause = i + 1 == tokens.size() || pauseMarks().contains(tokens[i + 1].text);
        if (stress != Stress::primary && beforePause) stress = Stress::primary;
        items.push_back({isAcronym(token.text) ? ItemKind::acronym : ItemKind::word, lower, stress});
    }

    std::optional<char32_t> previous;
    std::vector<Output> output;
    for (const auto& item : items) {
        if (item.kind == ItemKind::punctuation) {
            output.push_back({false, item.text});
            if (pauseMarks().contains(item.text)) previous.reset();
            continue;
        }
        std::string phonemes;
        bool fromLexicon = false;
        if (item.kind == ItemKind::acronym) {
            phonemes = spell(item.text);
        } else {
            // Words with reduced stress skip the lexicon, so that the rules can write them with a
            // secondary mark or none.
            if (item.stress == Stress::primary) {
                if (const auto hit = lexicon.caseSensitive.find(item.text); hit != lexicon.caseSensitive.end()) {
                    phonemes = hit->second;
                    fromLexicon = true;
                } else if (const auto lower = lexicon.lower.find(platform::lowercased(item.text)); lower != lexicon.lower.end()) {
                    phonemes = lower->second;
                    fromLexicon = true;
                }
            }
            // y becomes a plain i without a stress mark, even where a pause raised its stress to
            // primary.
            if (!fromLexicon) phonemes = item.text == "y" ? "i" : phonemizeWord(item.text, item.stress);
        }
        std::string result = applyAllophones(phonemes, previous, fromLexicon);
        const std::u32string bare = withoutStressMarks(result);
        // A mark between the two words blocks this step, because the last output is then not a
        // word, even if the mark left previous in place.
        if (previous && !output.empty() && output.back().isWord && !bare.empty()) {
            assimilateAcrossWords(output.back().text, bare.front());
        }
        output.push_back({true, std::move(result)});
        if (!bare.empty()) previous = bare.back();
    }
    return join(output);
}

}  // namespace sonavel::SpanishG2P
