// Sentence-level conversion of the LuxTTS G2P: tokens, hyphen groups and clauses, then per
// clause phrases, homograph windows and pauses in a forward pass and every unit's form in a
// backward pass, so that each word knows what follows it.

#include <algorithm>
#include <array>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/luxtts/g2p/luxtts-g2p-internal.hpp"
#include "sonavel/tts/luxtts/g2p/luxtts-g2p.hpp"
#include "sonavel/tts/luxtts/luxtts-english-normalizer.hpp"

namespace sonavel {
namespace {

using namespace LuxTtsG2pCharacters;
using Item = LuxTtsG2p::Item;

// Spoken forms for "." and "!" when they stand between two elements with no space around them, as
// the dot in "example.com". They enter the clause as literal items, so the primary stress mark
// they hold counts as a later stress for the words before them.
constexpr std::string_view dotLiteral = "dˈɑːt";
constexpr std::string_view exclamationLiteral = "ˈɛkskləmˌeɪʃən";
constexpr std::string_view ellipsis = "\u2026";

bool isClausePunct(std::string_view mark) {
    return mark == "," || mark == "." || mark == "!" || mark == "?" || mark == ";" || mark == ":";
}

// These marks write nothing to the output; inside a clause they only put a break before the next
// word. An apostrophe that follows a letter is already part of its word token, so only a
// free-standing one gets here.
bool isQuoteOrBracket(std::string_view mark) {
    static constexpr std::array<std::string_view, 8> marks = {"\"", "'", "(", ")", "[", "]", "\u00AB", "\u00BB"};
    return std::find(marks.begin(), marks.end(), mark) != marks.end();
}

bool isAsciiLetter(char32_t scalar) { return (scalar >= U'A' && scalar <= U'Z') || (scalar >= U'a' && scalar <= U'z'); }
bool isDecimalDigit(char32_t scalar) { return platform::generalCategory(scalar) == platform::GeneralCategory::decimalNumber; }

bool beginsWithLetter(const LuxTtsG2p::RawToken& token) { return !token.text.empty() && platform::isLetter(firstScalar(token.text)); }

// One of item and punct is set, not both. start and end are scalar offsets into the text, end
// exclusive, and equal offsets of two neighbours mean that nothing stood between them.
struct ClauseElement {
    std::optional<Item> item;
    std::optional<std::string> punct;
    long long start = 0;
    long long end = 0;
};

std::vector<ClauseElement> clauseElements(const std::vector<LuxTtsG2p::RawToken>& tokens) {
    std::vector<ClauseElement> elements;
    for (std::size_t i = 0; i < tokens.size();) {
        const auto& token = tokens[i];
        // A hyphen group: letter-initial tokens joined by "-" with nothing between them.
        std::size_t last = i;
        // For "well-known-fact" last moves from token 0 to 2 to 4, and the parts are then taken at
        // every second token, skipping the hyphens. Both sides must begin with a letter, so "3-4"
        // stays two words with a mark between them.
        while (beginsWithLetter(tokens[last]) && last + 2 < tokens.size() && tokens[last + 1].text == "-" &&
               tokens[last + 1].start == tokens[last].end && tokens[last + 2].start == tokens[last + 1].end && beginsWithLetter(tokens[last + 2])) {
            last += 2;
        }
        if (last > i) {
            Item group{Item::Kind::hyph, {}, {}};
            for (std::size_t part = i; part <= last; part += 2) group.parts.push_back(tokens[part].text);
            elements.push_back({std::move(group), std::nullopt, token.start, tokens[last].end});
            i = last + 1;
            continue;
        }
        const char32_t first = firstScalar(token.text);
        if (platform::isLetter(first) || isDecimalDigit(first)) {
            elements.push_back({Item{Item::Kind::word, token.text, {}}, std::nullopt, token.start, token.end});
        } else {
            // Any other symbol travels as punct too. phonemizeNormalized drops those it has no
            // rule for, but their offsets still count when it tests whether a mark touches its
            // neighbours.
            elements.push_back({std::nullopt, token.text, token.start, token.end});
        }
        ++i;
    }
    return elements;
}

// The homograph context windows of one clause.
struct Counters {
    // Each window holds how many more words it covers, with 0 for closed. The braced assignments
    // in update fill them by position, so the order of these four fields matters.
    int verbWindow = 0;
    int verbsWindow = 0;
    int nounWindow = 0;
    int pastWindow = 0;

    // The order decides when several windows are open: verb wins over past, and past over noun.
    // The verbs window speaks only for words ending in "s"; for others the later tests still
    // apply.
    std::optional<std::string> homographKey(std::string_view token) const {
        if (verbWindow > 0) return "verb";
        if (verbsWindow > 0 && platform::lowercased(token).ends_with('s')) return "verb";
        if (pastWindow > 0) return "past";
        if (nounWindow > 0) return "noun";
        return std::nullopt;
    }

    // Called after the word's own key was taken, so a word affects only those behind it. The
    // closing decrement also hits a window just opened: a verb window set to 2 covers one
    // following word, a past window set to 3 covers two.
    void update(std::string_view token, const LuxTtsG2p& g2p) {
        const std::string w = platform::lowercased(withStraightApostrophes(token));
        // A lower-case "i" is not taken for the pronoun: it opens no window but still uses up one
        // step of those that are open.
        if (!(w == "i" && token != "I")) {
            const std::string base = baseForm(w);
            // The first set that holds the word opens its window and closes the others
            // (pastf keeps the verbs window, verbf the past window).
            if (g2p.pastf().contains(base)) {
                verbWindow = 0;
                nounWindow = 0;
                pastWindow = 3;
            } else if (g2p.verbf().contains(base)) {
                verbWindow = 2;
                verbsWindow = 0;
                nounWindow = 0;
            } else if (g2p.verbsf().contains(base)) {
                *this = {0, 2, 0, 0};
            } else if (g2p.nounf().contains(base)) {
                *this = {0, 0, 2, 0};
            }
            // Returning before the decrement makes such a word free of charge, so open windows
            // reach one word further across it.
            if (g2p.verbextend().contains(base)) return;
        }
        for (int* window : {&verbWindow, &verbsWindow, &nounWindow, &pastWindow}) *window = std::max(*window - 1, 0);
    }

    // Expects lower case and straight apostrophes. The three irregular forms must come before the
    // "n't" rule, which would turn "won't" into "wo"; "don't" does become "do" there. Every other
    // word in "'s" counts as "is", possessives included.
    static std::string baseForm(const std::string& w) {
        if (w == "won't") return "will";
        if (w == "can't") return "can";
        if (w == "shan't") return "shall";
        if (w.ends_with("n't")) return w.substr(0, w.size() - 3);
        if (w.ends_with("'ll")) return "will";
        if (w.ends_with("'ve")) return "have";
        if (w.ends_with("'s")) return "is";
        return w;
    }
};

// A stretch of a clause's items that gets one pronunciation. start and length index the items, and
// phrase points into phrases_, so it holds only while that table is unchanged.
struct Unit {
    enum class Kind { phrase, word, hyph, literal };
    Kind kind = Kind::word;
    const LuxTtsG2p::PhraseEntry* phrase = nullptr;
    std::size_t start = 0;
    std::size_t length = 1;
};

// Tells whether an entry may be used at this place at all; phraseForm picks the form later. A
// final form counts only at the clause end, and start forms only at the clause start, where an
// atEndOnly entry must also reach the clause end.
bool acceptablePhrase(const LuxTtsG2p::PhraseEntry& entry, bool atEnd, bool atClauseStart) {
    if (entry.mid) return true;
    if (entry.midcap || entry.vowel || entry.rvar || (atEnd && entry.final)) return true;
    return atClauseStart && (entry.start || entry.startcap) && (!entry.atEndOnly || atEnd);
}

std::string collapsedAndTrimmed(std::string text) {
    // The search resumes at the same position after each erase, so a run of three or more spaces
    // also shrinks to one.
    for (std::size_t at = text.find("  "); at != std::string::npos; at = text.find("  ", at)) text.erase(at, 1);
    return platform::trimmingSpacesAndTabs(text);
}

}  // namespace

std::string LuxTtsG2p::phonemize(std::string_view text) const { return phonemizeNormalized(LuxTtsEnglishNormalizer::normalize(text)); }

// Offsets count scalars, not bytes, and whitespace yields no token but leaves a gap in them. "it's
// 42%" gives "it's" at 0 to 4, "42" at 5 to 7 and "%" at 7 to 8.
std::vector<LuxTtsG2p::RawToken> LuxTtsG2p::rawTokens(std::string_view text) {
    const std::u32string scalars = platform::toScalars(text);
    std::vector<RawToken> tokens;
    const auto n = static_cast<long long>(scalars.size());
    for (long long i = 0; i < n;) {
        const char32_t scalar = scalars[static_cast<std::size_t>(i)];
        if (platform::isWhitespaceOrNewline(scalar)) {
            ++i;
            continue;
        }
        long long end = i + 1;
        // An apostrophe continues a letter run but can't begin one, so "'tis" splits into "'" and
        // "tis".
        if (isAsciiLetter(scalar)) {
            while (end < n && (isAsciiLetter(scalars[static_cast<std::size_t>(end)]) || scalars[static_cast<std::size_t>(end)] == U'\'')) ++end;
        } else if (isDecimalDigit(scalar)) {
            while (end < n && isDecimalDigit(scalars[static_cast<std::size_t>(end)])) ++end;
        }
        tokens.push_back({platform::fromScalars(std::u32string_view(scalars).substr(static_cast<std::size_t>(i), static_cast<std::size_t>(end - i))), i, end});
        i = end;
    }
    return tokens;
}

std::string LuxTtsG2p::phonemizeNormalized(std::string_view text) const {
    const auto elements = clauseElements(rawTokens(text));
    std::string out;
    std::vector<Item> items;
    std::vector<bool> breakBefore;
    bool pendingBreak = false;
    // Ends the clause: its pronunciations are joined by single spaces and the state is cleared, so
    // a break pending at the end doesn't leak into the next clause. With no items it writes
    // nothing.
    const auto flush = [&] {
        if (!items.empty()) {
            std::string clause;
            for (const auto& pronunciation : phonemizeClause(items, true, breakBefore)) {
                if (pronunciation.empty()) continue;
                clause += (clause.empty() ? "" : " ") + pronunciation;
            }
            out += clause;
        }
        items.clear();
        breakBefore.clear();
        pendingBreak = false;
    };
    for (std::size_t k = 0; k < elements.size(); ++k) {
        const auto& element = elements[k];
        if (element.item) {
            items.push_back(*element.item);
            // breakBefore must grow together with items, since phonemizeClause reads both by the
            // same index.
            breakBefore.push_back(pendingBreak);
            pendingBreak = false;
            continue;
        }
        std::string mark = *element.punct;
        // Em and en dashes act as a semicolon from here on, so they end the clause and come out as
        // "; ".
        if (mark == "\u2014" || mark == "\u2013") mark = ";";
        // True only when the mark touches an element on both sides. A mark at either end of the
        // text has no neighbour there and so is not glued.
        const bool glued = k > 0 && elements[k - 1].end == element.start && k + 1 < elements.size() && elements[k + 1].start == element.end;
        if (isClausePunct(mark) || mark == ellipsis) {
            if (glued && (mark == "." || mark == "!")) {
                items.push_back(Item{Item::Kind::literal, std::string(mark == "." ? dotLiteral : exclamationLiteral), {}});
                breakBefore.push_back(false);
            } else if (glued && mark == ",") {
                // A thousands-style comma inside a word run: the clause goes on.
            } else if (glued && mark == "?") {
                // A glued question mark splits the clause but is not written itself.
                flush();
            } else {
                flush();
                // An ellipsis likewise ends the clause without leaving a mark. Comma, semicolon
                // and colon bring their own space; a space left at the end of the text is trimmed
                // on return.
                if (mark != ellipsis) out += mark + (mark == "," || mark == ";" || mark == ":" ? " " : "");
            }
        } else if (isQuoteOrBracket(mark)) {
            // Before the first item there is nothing to separate, so an opening quote at the
            // clause start sets no break.
            if (!items.empty()) pendingBreak = true;
        }
    }
    flush();
    return collapsedAndTrimmed(std::move(out));
}

std::vector<std::string> LuxTtsG2p::phonemizeClause(const std::vector<Item>& items, bool clauseInitial, const std::vector<bool>& breakBefore) const {
    const std::size_t n = items.size();
    // Positions past the end of breakBefore count as having no break, so a shorter or empty vector
    // is accepted.
    const auto breakAt = [&](std::size_t i) { return i < breakBefore.size() && breakBefore[i]; };

    // Units, longest acceptable phrase first.
    std::vector<Unit> units;
    for (std::size_t i = 0; i < n;) {
        if (items[i].kind != Item::Kind::word) {
            units.push_back({items[i].kind == Item::Kind::hyph ? Unit::Kind::hyph : Unit::Kind::literal, nullptr, i, 1});
            ++i;
            continue;
        }
        // Bounded by the items left and by the longest key in the table. A result of 1 skips the
        // phrase search altogether.
        const std::size_t longest = std::min<std::size_t>(n - i, static_cast<std::size_t>(std::max<std::int64_t>(maxPhraseLength_, 1)));
        std::optional<Unit> phrase;
        for (std::size_t length = longest; length >= 2 && !phrase; --length) {
            std::string key;
            bool usable = true;
            for (std::size_t j = i; j < i + length && usable; ++j) {
                // A phrase may follow a break but not span one, and hyphen groups and literals
                // can't be part of it. When a length fails, the next shorter one is tried.
                usable = items[j].kind == Item::Kind::word && (j == i || !breakAt(j));
                key += (j == i ? "" : " ") + platform::lowercased(items[j].text);
            }
            if (!usable) continue;
            const auto entry = phrases_.find(key);
            if (entry != phrases_.end() && acceptablePhrase(entry->second, i + length == n, clauseInitial && i == 0)) {
                phrase = Unit{Unit::Kind::phrase, &entry->second, i, length};
            }
        }
        units.push_back(phrase.value_or(Unit{Unit::Kind::word, nullptr, i, 1}));
        i += units.back().length;
    }

    // Forward: homograph keys from the windows, and pauses.
    std::vector<std::optional<std::string>> keys(units.size());
    std::vector<bool> paused(units.size(), false);
    Counters counters;
    int run = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const Unit& unit = units[u];
        // Counts the items since the last break or pause, so that pauses don't come too close
        // together.
        int count = breakAt(unit.start) ? 0 : run;
        if (unit.kind == Unit::Kind::word) {
            const std::string& word = items[unit.start].text;
            keys[u] = counters.homographKey(word);
            if (pauseWords_.contains(platform::lowercased(word)) && count >= 2 && unit.start + 1 != n) {
                paused[u] = true;
                count = 0;
            }
        }
        for (std::size_t i = unit.start; i < unit.start + unit.length; ++i) {
            // Words inside a phrase move the windows too, although the phrase takes no homograph
            // key. Hyphen groups and literals leave the windows alone but add to the count.
            if (items[i].kind == Item::Kind::word) counters.update(items[i].text, *this);
            if (!paused[u]) ++count;
        }
        run = count;
    }

    // Backward: each unit's form, knowing the first phone, break and stress after it.
    std::vector<std::string> pronunciations(units.size());
    std::optional<std::string> nextFirstPhone;
    bool nextIsBreak = false;
    bool stressAnywhereAfter = false;      // a primary stress later in the clause
    bool stressSinceReduction = false;     // the same, since the last word that took its unstressed form
    for (std::size_t u = units.size(); u-- > 0;) {
        const Unit& unit = units[u];
        const bool atEnd = unit.start + unit.length == n;
        const bool atStart = clauseInitial && unit.start == 0;
        std::string pronunciation;
        switch (unit.kind) {
            case Unit::Kind::phrase: {
                std::vector<std::string> words;
                for (std::size_t i = unit.start; i < unit.start + unit.length; ++i) words.push_back(items[i].text);
                pronunciation = phraseForm(*unit.phrase, words, atStart, atEnd, nextFirstPhone, nextIsBreak);
                break;
            }
            case Unit::Kind::word: {
                bool tookUnstressed = false;
                pronunciation = selectWordForm(items[unit.start].text, {keys[u], atEnd, atStart, nextFirstPhone, nextIsBreak, stressSinceReduction},
                                               &tookUnstressed);
                // Keeps one later stress from serving two reductions. If the last word is stressed
                // and the one before it reduces, the word before that sees no stress until another
                // stressed unit comes between.
                if (tookUnstressed) stressSinceReduction = false;
                break;
            }
            case Unit::Kind::hyph:
                pronunciation = selectHyph(items[unit.start].parts, {std::nullopt, atEnd, atStart, nextFirstPhone, nextIsBreak, stressAnywhereAfter});
                // A hyphen group looks at the whole rest of the clause and also undoes an earlier
                // reset for the words before it.
                stressSinceReduction = stressAnywhereAfter;
                break;
            case Unit::Kind::literal:
                pronunciation = items[unit.start].text;
                break;
        }
        // These describe the current unit to the one before it in the text, so they are set only
        // after its form is chosen.
        nextFirstPhone = firstPhone(pronunciation);
        nextIsBreak = paused[u] || breakAt(unit.start);
        if (pronunciation.find(primaryStress) != std::string::npos) stressAnywhereAfter = stressSinceReduction = true;
        pronunciations[u] = std::move(pronunciation);
    }
    return pronunciations;
}

// Tries the forms from the most specific place to the least: clause start, clause end, the sound
// that follows, then mid-clause. acceptablePhrase can admit an entry whose form doesn't suit the
// place, and then the words are pronounced one by one.
std::string LuxTtsG2p::phraseForm(const PhraseEntry& entry, const std::vector<std::string>& words, bool atClauseStart, bool atEnd,
                                  const std::optional<std::string>& nextFirstPhone, bool nextIsBreak) const {
    const bool capital = !words.empty() && startsUpperCase(words.front());
    if (atClauseStart) {
        if (capital && entry.startcap) return *entry.startcap;
        if (entry.start) return *entry.start;
    }
    if (atEnd && entry.final) return *entry.final;
    // The next sound matters only if speech runs on into it, so a break or the clause end rules
    // out the rvar and vowel forms.
    if (nextFirstPhone && !atEnd && !nextIsBreak) {
        if (*nextFirstPhone == rhotic && entry.rvar) return *entry.rvar;
        if (isVowel(*nextFirstPhone) && entry.vowel) return *entry.vowel;
    }
    // At the clause end the mid forms are passed over, so an entry without a final form goes to
    // the word-by-word path, where the last word can take its own final form.
    if (!atEnd) {
        if (capital && entry.midcap) return *entry.midcap;
        if (entry.mid) return *entry.mid;
    }
    std::string pronunciation;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) pronunciation += ' ';
        const Row* row = lookup(words[i]);
        if (!row) pronunciation += oovPron(words[i]);
        else pronunciation += atEnd && i + 1 == words.size() ? row->final.value_or(row->mid) : row->mid;
    }
    return pronunciation;
}

}  // namespace sonavel
