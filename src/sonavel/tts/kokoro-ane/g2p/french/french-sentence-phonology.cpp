// The sentence level of the French rules: tokens, phrases, elision, stress, compounds,
// liaison and joining.

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/unicode/regular-expression.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/string-utils.hpp"
#include "sonavel/tts/kokoro-ane/g2p/french/french-alphabet.hpp"
#include "sonavel/tts/kokoro-ane/g2p/french/french-phonology.hpp"

namespace sonavel::FrenchPhonology {
namespace {

using namespace FrenchAlphabet;
using WordSet = std::set<std::string, std::less<>>;

// Words are stored in lower case as tokenize splits them, so "est-ce" is one word. The phonemes
// are already final, with their stress marks and, where wanted, a space inside.
struct Phrase {
    std::vector<std::string> words;
    std::string phonemes;
};

const std::vector<Phrase>& phrases() {
    static const std::vector<Phrase> table = {
        {{"tout", "le", "monde"}, "tulmˈɔ̃d"}, {{"parce", "que"}, "paʁskˌə"}, {{"est-ce", "que"}, "ɛs kə"},
        {{"c'est-à-dire"}, "sɛtadˈiʁ"},       {{"etc"}, "ɛtseteʁˈa"},
    };
    return table;
}

// Keys lack the apostrophe. Values are citation notation and are mapped when used, so "pɥisk"
// comes out as "pyisk".
const std::unordered_map<std::string, std::string>& elisionPrefixes() {
    static const std::unordered_map<std::string, std::string> prefixes = {
        {"jusqu", "ʒysk"}, {"lorsqu", "lɔʁsk"}, {"puisqu", "pɥisk"}, {"quoiqu", "kwak"}, {"qu", "k"},
        {"l", "l"}, {"d", "d"}, {"j", "ʒ"}, {"m", "m"}, {"n", "n"}, {"s", "s"}, {"t", "t"}, {"c", "s"},
    };
    return prefixes;
}

// Matched against the lower-case word without its elided prefix. A word listed here still gets
// primary stress before a pause mark.
const WordSet& unstressedWords() {
    static const WordSet words = {
        "de", "les", "la", "et", "le", "des", "à", "un", "est", "du", "en", "une", "que", "qui", "a", "il", "pour",
        "dans", "plus", "sur", "au", "ce", "ou", "se", "qu", "leur", "aux", "par", "comme", "mais", "autres", "vous",
        "ne", "tout", "y", "ils", "on", "leurs", "peu", "tous", "son", "elle", "cette", "car", "ces", "sa", "autre",
        "elles", "toute", "ses", "chaque", "sans", "sous", "nous", "entre", "très", "nos", "dont", "où", "vos", "tel",
        "quand", "lors", "vers", "eu", "toutes", "tels", "près", "non", "celles", "furent", "me", "ceux", "notre",
        "quel", "cet", "telle", "quelle", "je", "ni", "mes", "chez", "ça", "quant", "dès", "votre", "faut", "sommes",
        "l", "d", "j", "m", "n", "s", "t", "c", "jusqu", "lorsqu", "puisqu", "te", "tu", "mon", "ma", "ton", "ta",
        "pas", "contre",
    };
    return words;
}

const WordSet& secondaryWords() {
    static const WordSet words = {
        "avec", "aussi", "plusieurs", "cela", "ainsi", "beaucoup", "après", "plupart", "quelques", "encore", "soit",
        "assez", "parmi", "toujours", "afin", "presque", "alors", "avant", "mieux", "durant", "tandis", "rien",
        "depuis", "comment", "quelque", "néanmoins", "jamais", "loin", "autour", "toutefois", "lorsque", "puisque",
        "lui",
    };
    return words;
}

// Compared with the text of the following token. Guillemets have become curly quotes by then, so
// those entries do the matching for them.
const WordSet& pauseMarks() {
    static const WordSet marks = {",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
    return marks;
}

// Pronouns that shrink to a bare consonant when attached by a hyphen, as in "puis-je".
const std::unordered_map<std::string, std::string>& reducedClitics() {
    static const std::unordered_map<std::string, std::string> clitics = {{"je", "ʒ"}, {"ce", "s"}};
    return clitics;
}

const WordSet& unstressedClitics() {
    static const WordSet clitics = {"il", "ils", "on", "vous", "nous", "tu", "le", "la", "les", "en", "y", "lui", "leur"};
    return clitics;
}

// Words whose final s sound is replaced by z in liaison instead of having a z added: "sis" becomes
// "siz".
const WordSet& voicedFinalS() {
    static const WordSet words = {"six", "dix"};
    return words;
}

// Words that take the z even though some of them, such as "nous" and "puis", have an ending that
// applyLiaison otherwise excludes.
const WordSet& sLiaisonWords() {
    static const WordSet words = {"plus", "nous", "vous", "sous", "dans", "pas", "mais", "très", "jamais", "trois",
                                  "moins", "puis", "depuis", "alors", "toujours", "après", "dès", "chez", "assez"};
    return words;
}

const WordSet& nasalLiaisonWords() {
    static const WordSet words = {"en", "on", "un", "bien", "son", "mon", "ton", "aucun", "rien", "bon", "certain", "plein", "lun"};
    return words;
}

const WordSet& tLiaisonWords() {
    static const WordSet words = {"tout", "sont", "ont", "fait", "peut", "doit", "vont", "font", "dont", "quand", "grand", "petit",
                                  "avant", "pendant", "devant", "était", "est", "soit", "furent", "sept", "huit", "vingt", "fort", "trop"};
    return words;
}

// Unlike the pattern cache for single words, this one lets a pattern that does not compile throw,
// so it is meant for fixed literals. The lock covers the match as well as the lookup.
bool matches(std::string_view text, const char* regex) {
    static std::mutex lock;
    static std::map<std::string, platform::RegularExpression, std::less<>> compiled;
    const std::lock_guard hold(lock);
    auto found = compiled.find(regex);
    if (found == compiled.end()) found = compiled.emplace(regex, platform::RegularExpression(regex)).first;
    return found->second.firstMatch(text).has_value();
}

char32_t firstScalar(std::string_view character) {
    const auto scalars = platform::toScalars(character);
    return scalars.empty() ? 0 : scalars.front();
}

bool isLetterCharacter(std::string_view character) { return platform::isLetter(firstScalar(character)); }

bool isDigitCharacter(std::string_view character) {
    for (const char32_t scalar : platform::toScalars(character)) {
        if (platform::numericValue(scalar)) return true;
    }
    return false;
}

// The last character of a phoneme string removed (a grapheme cluster, as a user sees one).
std::string droppingLastCharacter(std::string_view phonemes) {
    const auto clusters = platform::graphemeClusters(phonemes);
    if (clusters.empty()) return {};
    // The clusters are views into phonemes, so the pointer difference is the byte offset of the
    // last one. A vowel with its nasal tilde is removed together.
    return std::string(phonemes.substr(0, clusters.back().data() - phonemes.data()));
}

// A token after reading and before liaison. For punctuation, phonemes holds the mark itself and
// word is empty; for words, word is the spelling whose ending decides the liaison.
struct Item {
    bool isWord = false;
    std::string phonemes;
    std::string word;
    bool hAspire = false;
    bool spaceBefore = false;
};

// A hyphenated compound read piece by piece, liaison joining the pieces.
WordPhonemes compoundPhonemes(const std::string& rest, const Lookup& lookupWord) {
    std::vector<std::string> pieces;
    for (const auto piece : StringUtils::splitDroppingEmpty(rest, '-')) pieces.emplace_back(piece);
    // Stays aligned with pieces by index, since each branch below adds exactly one reading; the
    // liaison loop relies on that.
    std::vector<WordPhonemes> read;
    for (std::size_t j = 0; j < pieces.size(); ++j) {
        const auto& piece = pieces[j];
        if (j == 0) {
            // Pieces are looked up separately, so a compound is not searched for as a whole. A
            // function word in front stays unstressed, as in "est-il".
            read.push_back(wordPhonemes(piece, unstressedWords().contains(piece) ? Stress::none : Stress::primary, lookupWord));
        } else if (piece == "t") {
            read.push_back({"t", false});  // the euphonic t of "a-t-il"
        } else if (const auto reduced = reducedClitics().find(piece); reduced != reducedClitics().end()) {
            read.push_back({reduced->second, false});
        } else if (unstressedClitics().contains(piece)) {
            read.push_back(wordPhonemes(piece, Stress::none, lookupWord));
        } else if (piece == "moi" || piece == "toi") {
            read.push_back(wordPhonemes(piece, Stress::secondary, lookupWord));
        } else {
            read.push_back(wordPhonemes(piece, Stress::primary, lookupWord));
        }
    }
    // Only the first piece touches the word before, so its aspiration speaks for the whole
    // compound.
    WordPhonemes compound{{}, read.empty() ? false : read.front().hAspire};
    for (std::size_t j = 0; j < read.size(); ++j) {
        std::string phonemes = read[j].phonemes;
        // With "est" read as "ɛ" and "il" as "il", the vowel of the second piece brings out the t
        // and gives "ɛtil". An aspirated piece blocks this.
        if (j + 1 < read.size() && !read[j + 1].hAspire && startsWithVowel(read[j + 1].phonemes)) {
            phonemes = applyLiaison(pieces[j], phonemes);
        }
        compound.phonemes += phonemes;
    }
    return compound;
}

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
    std::vector<std::string_view> chars = platform::graphemeClusters(text);
    std::vector<Token> tokens;
    bool space = false;
    std::size_t i = 0;
    while (i < chars.size()) {
        const auto c = chars[i];
        if (platform::isWhitespaceOrNewline(firstScalar(c))) {
            space = true;
            ++i;
        } else if (isLetterCharacter(c)) {
            std::string word;
            while (i < chars.size() && isLetterCharacter(chars[i])) word += chars[i++];
            // A hyphen or apostrophe joins only when a letter follows, so "c'est-à-dire" is one
            // token, while the hyphen after "dit-" becomes a token of its own.
            while (i + 1 < chars.size() && (chars[i] == "'" || chars[i] == "-") && isLetterCharacter(chars[i + 1])) {
                word += chars[i++];
                while (i < chars.size() && isLetterCharacter(chars[i])) word += chars[i++];
            }
            // A trailing apostrophe stays with the word, so that phonemize can recognise a
            // detached "l'" as an elided form.
            if (i < chars.size() && chars[i] == "'") word += chars[i++];
            tokens.push_back({std::move(word), true, space});
            space = false;
        } else if (c == "_" || isDigitCharacter(c)) {
            // Digits and underscores are dropped but leave the space flag as it is, so in "a 3 b"
            // the b is still marked as having a space before it.
            ++i;
        } else {
            tokens.push_back({std::string(c), false, space});
            space = false;
            ++i;
        }
    }
    return tokens;
}

std::optional<PhraseMatch> matchPhrase(const std::vector<Token>& tokens, std::size_t start) {
    for (const auto& phrase : phrases()) {
        const std::size_t n = phrase.words.size();
        // A phrase longer than the remaining tokens cannot match, and this keeps the index below
        // in range.
        if (start + n > tokens.size()) continue;
        bool all = true;
        for (std::size_t k = 0; k < n && all; ++k) {
            const auto& token = tokens[start + k];
            // A punctuation token breaks the phrase, so "parce, que" is read word by word.
            all = token.isWord && platform::lowercased(token.text) == phrase.words[k];
        }
        if (all) return PhraseMatch{n, phrase.phonemes};
    }
    return std::nullopt;
}

bool startsWithVowel(std::string_view phonemes) {
    for (const char32_t scalar : platform::toScalars(phonemes)) {
        if (isStressMark(scalar)) continue;
        // The first scalar that is not a stress mark decides. The glides j and w are consonants in
        // the alphabet but allow liaison, as in "les yeux". A string with nothing but marks gives
        // false.
        return isVowel(scalar) || scalar == U'j' || scalar == U'w';
    }
    return false;
}

std::string applyLiaison(std::string_view word, std::string_view phonemes) {
    // The word sets hold spellings without apostrophes, and word is expected in lower case like
    // them.
    std::string w;
    for (const char c : word) {
        if (c != '\'') w += c;
    }
    const auto characters = platform::graphemeClusters(w);
    // The last sounded scalar, ignoring stress marks. It stays 0 for a word without phonemes,
    // which then gets no liaison.
    char32_t l = 0;
    const auto scalars = platform::toScalars(phonemes);
    for (auto s = scalars.rbegin(); s != scalars.rend(); ++s) {
        if (!isStressMark(*s)) {
            l = *s;
            break;
        }
    }
    std::string out(phonemes);
    if (characters.empty() || l == 0) return out;
    const std::string_view c = characters.back();
    const auto endsWith = [&](std::string_view suffix) { return std::string_view(w).ends_with(suffix); };

    if (c == "s" || c == "x" || c == "z") {
        // The consonant is already sounded. "six" and "dix" turn it to z, words in "es" add a z,
        // and others such as "fils" stay unchanged.
        if (l == U'z' || l == U's') {
            if (voicedFinalS().contains(w)) return droppingLastCharacter(out) + "z";
            return endsWith("es") ? out + "z" : out;
        }
        if (sLiaisonWords().contains(w)) return out + "z";
        // Words ending in "is", "us" or "és" are excluded unless the set above lists them; the
        // rest take z, so "le" for "les" becomes "lez".
        return matches(w, "(is|us|és)$") ? out : out + "z";
    }
    // The n is added only if the reading really ends in a nasal vowel: "œ̃" for "un" becomes
    // "œ̃n".
    if (c == "n") return nasalLiaisonWords().contains(w) && l == nasalTilde ? out + "n" : out;
    if (c == "t" || c == "d") {
        // A consonant sound before the written "ent" means a silent verb ending, so "paʁl" for
        // "parlent" becomes "paʁlt". In "vent" the last scalar is the tilde, and this branch does
        // not apply.
        if (endsWith("ent") && isConsonant(l)) return out + "t";
        // A t or d already heard is not doubled, which also keeps the lone t of "a-t-il" single.
        if (l == U't' || l == U'd') return out;
        return tLiaisonWords().contains(w) || matches(w, "(ait|aient|eut|ont)$") ? out + "t" : out;
    }
    // The f sound is replaced, not followed: "nœf" becomes "nœv".
    if (c == "f") return w == "neuf" && l == U'f' ? droppingLastCharacter(out) + "v" : out;
    if (c == "p") return (w == "trop" || w == "beaucoup") && l != U'p' ? out + "p" : out;
    return out;
}

std::string join(const std::vector<JoinEntry>& entries) {
    std::string out;
    bool previousIsWord = false;
    bool carriedSpace = false;
    for (const auto& entry : entries) {
        if (entry.text.empty()) {
            // An entry without text writes nothing but hands its space on, so a word with no
            // phonemes does not glue its neighbours together.
            carriedSpace = carriedSpace || entry.spaceBefore;
            continue;
        }
        const bool spaceBefore = carriedSpace || entry.spaceBefore;
        carriedSpace = false;
        // Two adjacent words are separated even if the text had no space, as after a dropped digit
        // in "abc3def". Punctuation is spaced only where the text was, and the result never begins
        // with an added space.
        if (!out.empty() && (spaceBefore || (entry.isWord && previousIsWord))) out += ' ';
        out += entry.text;
        previousIsWord = entry.isWord;
    }
    return out;
}

std::string phonemize(std::string_view input, const LexiconMembership& isLexiconEntry, const Lookup& lookupWord) {
    // Composed accents let words compare equal to the spellings in the tables.
    std::string text = platform::normalizedNfc(input);
    // The tokenizer and the elision rules know only the straight apostrophe, so this must precede
    // tokenize.
    const std::array<std::pair<std::string_view, std::string_view>, 3> quotes = {{{"’", "'"}, {"«", "“"}, {"»", "”"}}};
    for (const auto& [from, to] : quotes) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    }

    const auto tokens = tokenize(text);
    // Words are read into items first and joined in a second loop, because liaison depends on the
    // phonemes of the following word.
    std::vector<Item> items;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& token = tokens[i];
        if (!token.isWord) {
            items.push_back({false, token.text, {}, false, token.spaceBefore});
            continue;
        }
        if (const auto phrase = matchPhrase(tokens, i)) {
            // The phrase is represented by its last word, since that ending meets the next word:
            // "tout le monde" is stored as "monde".
            items.push_back({true, phrase->phonemes, platform::lowercased(tokens[i + phrase->tokenCount - 1].text), false,
                             token.spaceBefore});
            // The loop adds the last step itself, so one less than the token count is skipped.
            i += phrase->tokenCount - 1;
            continue;
        }

        std::string lower = platform::lowercased(token.text);
        // Noted before the apostrophes are stripped, because it separates a detached "l'" from the
        // letter l.
        const bool endedWithApostrophe = lower.ends_with('\'');
        while (lower.ends_with('\'')) lower.pop_back();

        // Tested on the token as written, since lower-casing would remove the evidence.
        if (isSpelledAcronym(token.text)) {
            items.push_back({true, spell(lower), lower, false, token.spaceBefore});
            continue;
        }

        std::string rest = lower;
        std::string prefix;
        if (const auto elided = elisionPrefixes().find(lower); endedWithApostrophe && elided != elisionPrefixes().end()) {
            prefix = elided->second;
            // Nothing is left to look up, so the item consists of the prefix sound alone and has
            // an empty word, which takes no liaison.
            rest.clear();
        } else if (const auto apostrophe = lower.find('\''); apostrophe != std::string::npos && !isLexiconEntry(lower)) {
            if (const auto found = elisionPrefixes().find(lower.substr(0, apostrophe)); found != elisionPrefixes().end()) {
                prefix = found->second;
                rest = lower.substr(apostrophe + 1);
            }
        }

        // The stress class and the liaison go by the word behind a prefix that is still attached,
        // for example "accord" when the lexicon holds "d'accord", while rest is what gets looked
        // up.
        std::string bare = rest;
        if (const auto apostrophe = rest.find('\''); apostrophe != std::string::npos) {
            if (elisionPrefixes().contains(rest.substr(0, apostrophe))) bare = rest.substr(apostrophe + 1);
        }

        Stress stress = Stress::primary;
        if (unstressedWords().contains(bare)) stress = Stress::none;
        else if (secondaryWords().contains(bare)) stress = Stress::secondary;
        // The end of the text counts as a full stop, so a weak word in last place, like "pas" in
        // "je ne sais pas", is stressed.
        const std::string nextText = i + 1 < tokens.size() ? tokens[i + 1].text : ".";
        if (stress != Stress::primary && pauseMarks().contains(nextText)) stress = Stress::primary;

        WordPhonemes read;
        if (rest.find('-') != std::string::npos && stress == Stress::primary) {
            read = compoundPhonemes(rest, lookupWord);
        } else if (!rest.empty()) {
            read = wordPhonemes(rest, stress, lookupWord);
        }
        // Added after stressing, so the prefix cannot move the mark. The empty spelling switches
        // off the mapping steps that depend on written letters.
        if (!prefix.empty()) read.phonemes = mapToEspeak(prefix, "") + read.phonemes;
        items.push_back({true, read.phonemes, bare, read.hAspire, token.spaceBefore});
    }

    std::vector<JoinEntry> entries;
    entries.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& item = items[k];
        if (!item.isWord) {
            entries.push_back({false, item.phonemes, item.spaceBefore});
            continue;
        }
        std::string phonemes = item.phonemes;
        if (k + 1 < items.size()) {
            const auto& next = items[k + 1];
            // A punctuation item in between prevents liaison, as does an aspirated h. In "les
            // amis" the vowel of the second word turns "le" into "lez".
            if (next.isWord && !next.hAspire && startsWithVowel(next.phonemes)) phonemes = applyLiaison(item.word, phonemes);
        }
        entries.push_back({true, std::move(phonemes), item.spaceBefore});
    }
    return join(entries);
}

}  // namespace sonavel::FrenchPhonology
