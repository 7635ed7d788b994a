// Word pronunciation of the LuxTTS G2P: lexicon lookup, the choice among a row's context forms,
// compounds, plurals and possessives, camel-case parts and letter names.

#include <algorithm>
#include <array>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/luxtts/g2p/luxtts-g2p-internal.hpp"
#include "sonavel/tts/luxtts/g2p/luxtts-g2p.hpp"

namespace sonavel {

namespace LuxTtsG2pCharacters {

bool isVowel(std::string_view character) {
    static constexpr std::array<std::string_view, 19> vowels = {"a", "e", "i", "o", "u", "æ", "ɑ", "ɐ", "ɔ", "ə",
                                                                "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ʉ", "ɒ", "ɚ", "ᵻ"};
    return std::find(vowels.begin(), vowels.end(), character) != vowels.end();
}

bool isStressMark(std::string_view character) { return character == primaryStress || character == secondaryStress; }

// Only the first scalar of a cluster decides its class, so a letter followed by combining marks
// still counts as a letter. Empty text gives U+0000.
char32_t firstScalar(std::string_view text) {
    const auto slices = platform::scalarSlices(text);
    return slices.empty() ? U'\0' : platform::toScalars(slices.front()).front();
}

bool isLetterCharacter(std::string_view character) { return !character.empty() && platform::isLetter(firstScalar(character)); }

bool startsUpperCase(std::string_view text) { return !text.empty() && platform::isUppercase(firstScalar(text)); }

std::string withStraightApostrophes(std::string_view word) {
    std::string out;
    for (std::size_t i = 0; i < word.size();) {
        if (word.substr(i).starts_with("\u2019")) {
            out += '\'';
            // U+2019 takes three bytes in UTF-8. The other characters are copied byte by byte,
            // which leaves multi-byte ones intact.
            i += 3;
        } else {
            out += word[i++];
        }
    }
    return out;
}

}  // namespace LuxTtsG2pCharacters

namespace {

using namespace LuxTtsG2pCharacters;

bool isLowerOrApostrophe(std::string_view character) {
    return character == "'" || (!character.empty() && platform::isLowercase(firstScalar(character)));
}

bool isUpperCharacter(std::string_view character) { return startsUpperCase(character); }

// The result is a view into the caller's text and must not outlive it.
std::string_view lastCharacter(std::string_view text) {
    const auto characters = platform::graphemeClusters(text);
    return characters.empty() ? std::string_view() : characters.back();
}

// A single capital does not count, so "A" or "I" still reaches the lexicon. The letter test is
// needed because digits equal their own upper case: "USA" passes, "B2" does not.
bool isAllCapsWord(std::string_view word) {
    const auto characters = platform::graphemeClusters(word);
    return characters.size() > 1 && platform::uppercased(word) == word && std::all_of(characters.begin(), characters.end(), isLetterCharacter);
}

}  // namespace

// The spelling as written is tried first, so a capitalised row can differ from its lower-case
// twin. The pointer refers into entries_, and null means that neither spelling has a row.
const LuxTtsG2p::Row* LuxTtsG2p::lookup(std::string_view word) const {
    const std::string key = withStraightApostrophes(word);
    if (const auto found = entries_.find(key); found != entries_.end()) return &found->second;
    if (const auto found = entries_.find(platform::lowercased(key)); found != entries_.end()) return &found->second;
    return nullptr;
}

// The first rule that fits wins: clause end, unstressed, pause, before the rhotic, before a vowel,
// clause start, then mid. Moving a rule changes words that satisfy two of them; a word at a clause
// end, for example, never takes its unstressed form.
std::string LuxTtsG2p::chooseForm(const Row& row, const WordContext& context, bool allowStart, bool* tookUnstressed) {
    if (tookUnstressed) *tookUnstressed = false;
    const auto& next = context.nextFirstPhone;
    const bool vowelNext = next && isVowel(*next);
    if (context.atEnd) return row.final.value_or(row.mid);
    if (row.unstr && !context.nextIsBreak && !context.stressedAfter) {
        if (tookUnstressed) *tookUnstressed = true;
        const std::string& unstr = *row.unstr;
        // The row stores its vowel form only for mid, so the change from mid to vowel is worked
        // out and repeated on the unstressed form. If mid is "ðɛə", vowel "ðɛəɹ" and unstr "ðə",
        // both mid and unstr end in "ə" and the result is "ðəɹ".
        if (row.vowel && vowelNext && !row.mid.empty()) {
            const std::string_view last = lastCharacter(row.mid);
            const std::string_view midStem = std::string_view(row.mid).substr(0, row.mid.size() - last.size());
            if (*row.vowel == row.mid + std::string(rhotic) && unstr.ends_with(last)) return unstr + std::string(rhotic);
            // Here the vowel form swaps mid's last character for the flap. With mid "æt" and unstr
            // "ət", the final "t" of unstr is swapped too; an unstr with another ending stays as
            // it is.
            if (*row.vowel == std::string(midStem) + std::string(flap)) {
                if (!unstr.ends_with(last)) return unstr;
                return unstr.substr(0, unstr.size() - lastCharacter(unstr).size()) + std::string(flap);
            }
        }
        return unstr;
    }
    // A break shuts out the rhotic, vowel and start forms below, even when the row has no pause
    // form and mid is used.
    if (context.nextIsBreak) return row.pause.value_or(row.mid);
    if (next && *next == rhotic && row.rvar) return *row.rvar;
    if (vowelNext && row.vowel) return *row.vowel;
    if (allowStart && context.atStart && row.start) return *row.start;
    return row.mid;
}

// No value means the caller should go on and read the word normally. Exceptions are matched in
// lower case, so an entry "nasa" keeps "NASA" from being spelled out.
std::optional<std::string> LuxTtsG2p::spelledWhenAllCaps(std::string_view word) const {
    if (isAllCapsWord(word) && !allcapsWords_.contains(platform::lowercased(word))) return spellLetters(word);
    return std::nullopt;
}

std::string LuxTtsG2p::selectWordForm(std::string_view word, const WordContext& context, bool* tookUnstressed) const {
    if (tookUnstressed) *tookUnstressed = false;
    // Capitals are settled before the lexicon, since lookup falls back to lower case and would
    // read "US" as the row for "us".
    if (auto spelled = spelledWhenAllCaps(word)) return *spelled;
    if (context.flag) {
        if (const auto readings = homographs_.find(platform::lowercased(word)); readings != homographs_.end()) {
            // A homograph reading is returned as stored, with no context form applied. A flag that
            // has no reading falls through to the lexicon row.
            if (const auto reading = readings->second.find(*context.flag); reading != readings->second.end()) return reading->second;
        }
    }
    const Row* row = lookup(word);
    if (!row) return oovPron(word);
    return chooseForm(*row, context, true, tookUnstressed);
}

std::string LuxTtsG2p::selectWord(std::string_view word, const WordContext& context) const { return selectWordForm(word, context, nullptr); }

// A row for the whole hyphenated word wins. Otherwise the parts are run together without a
// separator, and only the last one adapts to the context, because only it touches the next word.
std::string LuxTtsG2p::selectHyph(const std::vector<std::string>& parts, const WordContext& context) const {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "-" : "") + parts[i];
    if (lookup(joined)) return selectWord(joined, context);
    std::string pronunciation;
    // Writing i + 1 < size avoids the unsigned wrap that size - 1 would give for an empty list.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const Row* row = lookup(parts[i]);
        pronunciation += row ? row->mid : oovPron(parts[i]);
    }
    if (parts.empty()) return pronunciation;
    const std::string& last = parts.back();
    if (auto spelled = spelledWhenAllCaps(last)) return pronunciation + *spelled;
    const Row* row = lookup(last);
    // The start form is barred because the last part follows other parts, even when the compound
    // opens the clause.
    return pronunciation + (row ? chooseForm(*row, context, false, nullptr) : oovPron(last));
}

// Endings are tried first, then capitals, then camel-case parts, and letter names come last.
// "cat's" loses "'s", finds the row "cat" and passes its mid form to suffixS.
std::string LuxTtsG2p::oovPron(std::string_view word) const {
    const std::string w = platform::lowercased(withStraightApostrophes(word));
    for (const std::string_view suffix : {std::string_view("'s"), std::string_view("s'")}) {
        if (!w.ends_with(suffix)) continue;
        if (const Row* row = lookup(std::string_view(w).substr(0, w.size() - suffix.size()))) return suffixS(row->mid);
    }
    if (w.ends_with('s')) {
        if (const Row* row = lookup(std::string_view(w).substr(0, w.size() - 1))) return suffixS(row->mid);
    }
    // Digits are allowed here, unlike in isAllCapsWord, so "B2B" is spelled by its letters instead
    // of being split by camelParts.
    if (platform::graphemeClusters(word).size() > 1 && platform::uppercased(word) == word && word.find('\'') == std::string_view::npos) {
        return spellLetters(word);
    }
    const auto parts = camelParts(word);
    // This also ends the recursion: with two or more parts each is shorter than the word, while a
    // lone part would call oovPron on itself for ever.
    if (parts.size() < 2) return spellLetters(word);
    std::string pronunciation;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) pronunciation += ' ';
        const auto characters = platform::graphemeClusters(parts[i]);
        // A one-letter part is read by its letter name, not by a lexicon row. "iPhone" becomes the
        // name of "i", a space, then the reading of "Phone".
        if (characters.size() == 1 && isLetterCharacter(characters[0])) {
            const auto name = letters_.find(platform::lowercased(parts[i]));
            pronunciation += letterNameWithStress(name == letters_.end() ? std::string_view() : std::string_view(name->second), primaryStress);
        } else {
            const Row* row = lookup(parts[i]);
            pronunciation += row ? row->mid : oovPron(parts[i]);
        }
    }
    return pronunciation;
}

std::string LuxTtsG2p::suffixS(std::string_view pronunciation) {
    if (pronunciation.empty()) return std::string(pronunciation);
    const std::string_view last = lastCharacter(pronunciation);
    static constexpr std::array<std::string_view, 4> sibilants = {"s", "z", "ʃ", "ʒ"};
    static constexpr std::array<std::string_view, 7> voiceless = {"p", "t", "k", "f", "θ", "s", "ʃ"};
    // Sibilants must be tested first, because "s" and "ʃ" are in both lists: "bʌs" becomes
    // "bʌsɪz", while "kæt" becomes "kæts".
    if (std::find(sibilants.begin(), sibilants.end(), last) != sibilants.end()) return std::string(pronunciation) + "ɪz";
    if (std::find(voiceless.begin(), voiceless.end(), last) != voiceless.end()) return std::string(pronunciation) + "s";
    return std::string(pronunciation) + "z";
}

// Other characters are dropped before the stress is placed, so the last real letter gets the
// primary mark and the earlier ones the secondary, even if a digit ends the word.
std::string LuxTtsG2p::spellLetters(std::string_view word) const {
    const std::string lower = platform::lowercased(word);
    std::vector<std::string_view> letters;
    for (const auto character : platform::graphemeClusters(lower)) {
        if (isLetterCharacter(character)) letters.push_back(character);
    }
    std::string spelled;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        const auto name = letters_.find(std::string(letters[i]));
        spelled += letterNameWithStress(name == letters_.end() ? std::string_view() : std::string_view(name->second),
                                        i + 1 == letters.size() ? primaryStress : secondaryStress);
    }
    return spelled;
}

// Stored stress marks are removed first, so a name never carries two. The new mark goes right
// before the first vowel, or in front of a name that has none; at counts bytes, as substr needs.
std::string LuxTtsG2p::letterNameWithStress(std::string_view name, std::string_view mark) {
    std::string bare;
    for (const auto character : platform::graphemeClusters(name)) {
        if (!isStressMark(character)) bare += character;
    }
    std::size_t at = 0;
    for (const auto character : platform::graphemeClusters(bare)) {
        if (isVowel(character)) return bare.substr(0, at) + std::string(mark) + bare.substr(at);
        at += character.size();
    }
    return std::string(mark) + bare;
}

// Each character lands in exactly one part. A digit starts a part of its own and takes any
// lower-case letters after it, as in "3rd".
std::vector<std::string> LuxTtsG2p::camelParts(std::string_view word) {
    const auto characters = platform::graphemeClusters(word);
    const std::size_t n = characters.size();
    std::vector<std::string> parts;
    const auto emit = [&](std::string part) {
        if (!part.empty()) parts.push_back(std::move(part));
    };
    // The part begun with current, running on over lower-case letters and apostrophes from i.
    const auto lowerRun = [&](std::string current, std::size_t i) {
        while (i < n && isLowerOrApostrophe(characters[i])) current += characters[i++];
        emit(std::move(current));
        return i;
    };
    for (std::size_t i = 0; i < n;) {
        if (!isUpperCharacter(characters[i])) {
            i = lowerRun(std::string(characters[i]), i + 1);
            continue;
        }
        std::size_t end = i;
        std::string run;
        while (end < n && isUpperCharacter(characters[end])) run += characters[end++];
        if (end < n && isLowerOrApostrophe(characters[end])) {
            // The last capital of a run belongs to the lower-case letters after it: "XMLFile"
            // gives the run "XMLF", which is emitted as "XML", and "F" then grows into "File".
            const std::string_view carried = characters[end - 1];
            if (end - i >= 2) emit(run.substr(0, run.size() - carried.size()));
            i = lowerRun(std::string(carried), end);
        } else {
            emit(std::move(run));
            i = end;
        }
    }
    return parts;
}

// Stress marks are skipped so that the vowel and rhotic tests in chooseForm see the sound itself:
// "ˈæpəl" gives "æ". Text that is empty or only marks gives no value.
std::optional<std::string> LuxTtsG2p::firstPhone(std::string_view pronunciation) {
    for (const auto character : platform::graphemeClusters(pronunciation)) {
        if (!isStressMark(character)) return std::string(character);
    }
    return std::nullopt;
}

}  // namespace sonavel
