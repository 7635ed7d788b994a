/*
 * Turns one Spanish word into phones with stress marks by rule. phonemizeWord lowercases and
 * composes the word, foldForeign reduces it to Spanish letters, segment maps letters to phones,
 * syllabify groups them, stressedSyllable picks the syllable, and nucleus shows where in it the
 * mark goes. segment leaves unaccented i and u as undecided glides; syllabify settles them by
 * changing the kinds in place, so it has to run before the later steps read the segments.
 */
#include "sonavel/tts/kokoro-ane/g2p/spanish/spanish-word-phonology.hpp"

#include <map>
#include <set>

#include "platform/unicode/unicode.hpp"

namespace sonavel::SpanishG2P {
namespace {

using Letters = std::vector<std::string_view>;

const std::set<std::string, std::less<>>& spanishLetters() {
    static const std::set<std::string, std::less<>> letters = [] {
        std::set<std::string, std::less<>> set;
        for (auto letter : platform::graphemeClusters("abcdefghijklmnopqrstuvwxyzáéíóúüñ")) set.emplace(letter);
        return set;
    }();
    return letters;
}

// A pair listed here moves whole into the next syllable, so atlas divides as a-tlas but perla as
// peɾ-la.
const std::set<std::string, std::less<>>& onsetClusters() {
    static const std::set<std::string, std::less<>> clusters = {"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ",
                                                                "pl", "bl", "kl", "ɡl", "fl", "tl"};
    return clusters;
}

// Keys are the phones of a vowel and the glide after it; the value replaces both, so the ey of rey
// is written A.
const std::map<std::string, std::string, std::less<>>& fallingDiphthongs() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"ai", "I"}, {"au", "W"}, {"ei", "A"}, {"oi", "oɪ"}, {"eu", "eʊ"}, {"ui", "uj"}, {"ou", "oʊ"}};
    return table;
}

bool isFrontVowel(std::string_view letter) { return letter == "e" || letter == "i" || letter == "é" || letter == "í"; }

bool wordEndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string phonesOf(const std::vector<Segment>& segments, const std::vector<std::size_t>& indexes) {
    std::string out;
    for (auto index : indexes) out += segments[index].phone;
    return out;
}

std::string rendered(const Segment& segment) {
    if (segment.kind != SegmentKind::glide) return segment.phone;
    return segment.phone == "i" ? "j" : "w";
}

bool isConsonant(const Segment& segment) { return segment.kind == SegmentKind::consonant; }

}  // namespace

bool isVowelLetter(std::string_view letter) {
    static const std::set<std::string_view> vowels = {"a", "e", "i", "o", "u", "á", "é", "í", "ó", "ú", "ü"};
    return vowels.contains(letter);
}

// The word must be in lower case, because a capital is not in the letter set and would be dropped.
// A foreign letter loses its diacritics and stays if what is left is Spanish: à becomes a, while ß
// has none to lose and disappears.
std::string foldForeign(std::string_view word) {
    std::string out;
    for (const auto character : platform::graphemeClusters(word)) {
        if (spanishLetters().contains(character)) {
            out += character;
            continue;
        }
        std::u32string kept;
        for (char32_t scalar : platform::toScalars(platform::normalizedNfd(character))) {
            if (!platform::isDiacritic(scalar)) kept.push_back(scalar);
        }
        const std::string folded = platform::fromScalars(kept);
        bool spanish = !folded.empty();
        for (const auto letter : platform::graphemeClusters(folded)) spanish = spanish && spanishLetters().contains(letter);
        if (spanish) out += folded;
    }
    return out;
}

std::vector<Segment> segment(const Letters& letters) {
    using K = SegmentKind;
    std::vector<Segment> segments;
    // Past the end this gives an empty view, which equals no letter, so the rules can look ahead
    // without a length check.
    const auto at = [&](std::size_t i) { return i < letters.size() ? letters[i] : std::string_view(); };
    const auto previousPhoneIs = [&](std::initializer_list<std::string_view> phones) {
        if (segments.empty()) return false;
        for (auto phone : phones) {
            if (segments.back().phone == phone) return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < letters.size();) {
        const auto letter = letters[i];
        const auto next = at(i + 1);
        const bool last = i + 1 == letters.size();
        std::size_t used = 1;
        if (letter == "a" || letter == "e" || letter == "o") {
            segments.push_back({std::string(letter), K::vowel, false});
        } else if (letter == "á" || letter == "é" || letter == "ó") {
            segments.push_back({letter == "á" ? "a" : letter == "é" ? "e" : "o", K::vowel, true});
        } else if (letter == "í" || letter == "ú") {
            segments.push_back({letter == "í" ? "i" : "u", K::vowel, true});
        } else if (letter == "i" || letter == "u" || letter == "ü") {
            // Provisional: syllabify turns this into a vowel where the neighbours call for it. An
            // accented í or ú is a vowel from the start and so gets its own syllable, as in río.
            segments.push_back({letter == "i" ? "i" : "u", K::glide, false});
        } else if (letter == "y") {
            if (isVowelLetter(next)) {
                segments.push_back({"ʝ", K::consonant, false});
            } else if (last && previousPhoneIs({"u"})) {
                // In muy the u becomes the vowel and y a final consonant, giving mˈuj. Left as two
                // glides, the second would become the vowel and give mwˈi.
                segments.back().kind = K::vowel;
                segments.push_back({"j", K::consonant, false});
            } else {
                segments.push_back({"i", K::glide, false});
            }
        } else if (letter == "c") {
            if (next == "h") {
                segments.push_back({"ʧ", K::consonant, false});
                used = 2;
            } else {
                segments.push_back({isFrontVowel(next) ? "θ" : "k", K::consonant, false});
            }
        } else if (letter == "q") {
            segments.push_back({"k", K::consonant, false});
            if (next == "u") used = 2;  // the u is silent
        } else if (letter == "g") {
            if (last && previousPhoneIs({"n"})) {
                // A final ng is one phone, so the n already stored is rewritten and g adds no
                // segment.
                segments.back().phone = "ŋ";
            } else if (isFrontVowel(next)) {
                segments.push_back({"x", K::consonant, false});
            } else {
                // ü does not equal u here, so in pingüino it is kept and becomes w, while the u of
                // guitarra is skipped.
                segments.push_back({"ɡ", K::consonant, false});
                if (next == "u" && isFrontVowel(at(i + 2))) used = 2;  // gue, gui: the u is silent
            }
        } else if (letter == "j") {
            segments.push_back({"x", K::consonant, false});
        } else if (letter == "h") {
            // Silent; inside a word it still separates syllables.
            if (i != 0 && !last) segments.push_back({"", K::consonant, false});
        } else if (letter == "l") {
            segments.push_back({next == "l" ? "ʎ" : "l", K::consonant, false});
            if (next == "l") used = 2;
        } else if (letter == "r") {
            if (next == "r") {
                segments.push_back({"r", K::consonant, false});
                used = 2;
            } else {
                // A single r is a trill at the start of the word and after n, l or s, as in honra
                // and alrededor; elsewhere it is a tap.
                const bool trill = i == 0 || previousPhoneIs({"n", "l", "s"});
                segments.push_back({trill ? "r" : "ɾ", K::consonant, false});
            }
        } else if (letter == "ñ") {
            segments.push_back({"ɲ", K::consonant, false});
        } else if (letter == "v") {
            segments.push_back({"b", K::consonant, false});
        } else if (letter == "z") {
            segments.push_back({"θ", K::consonant, false});
        } else if (letter == "x") {
            // x makes two segments so that syllabify can split them: examen divides as ek-sa-men.
            segments.push_back({"k", K::consonant, false});
            segments.push_back({"s", K::consonant, false});
        } else {
            segments.push_back({std::string(letter), K::consonant, false});
        }
        i += used;
    }
    return segments;
}

// Settles the glides first, in an order that matters because later rules read kinds that earlier
// ones changed, then builds syllables out of indexes into s. With neither a vowel nor a glide
// there is no syllable and the result is empty.
std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& s) {
    using K = SegmentKind;
    const std::size_t n = s.size();
    if (n == 0) return std::nullopt;
    if (s[0].kind == K::glide && (n == 1 || isConsonant(s[1]))) s[0].kind = K::vowel;
    for (std::size_t k = 1; k < n; ++k) {
        if (s[k].kind != K::glide) continue;
        const bool last = k == n - 1;
        // A glide with no vowel beside it has to carry the syllable itself, as in vino or casi.
        // The silent h counts as a consonant, so in prohibir the i becomes a vowel and does not
        // merge into oi.
        if ((!last && isConsonant(s[k - 1]) && isConsonant(s[k + 1])) || (last && isConsonant(s[k - 1]))) s[k].kind = K::vowel;
    }
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const auto& before = s[k - 1].phone;
        if (s[k].kind == K::glide && s[k + 1].kind == K::vowel && (before == "l" || before == "r" || before == "ɾ")) {
            // After a liquid that starts the word, follows a consonant or is a trill, the glide
            // becomes a vowel: cliente gives kli-en-te, but italiano keeps its glide. Testing k ==
            // 1 first keeps k - 2 from going below zero.
            if (k == 1 || isConsonant(s[k - 2]) || before == "r") s[k].kind = K::vowel;
        }
    }
    for (std::size_t k = 1; k < n; ++k) {
        // Of two glides in a row the second becomes the vowel, so viuda starts with bju. A third
        // glide would then follow a vowel and stay a glide.
        if (s[k].kind == K::glide && s[k - 1].kind == K::glide) s[k].kind = K::vowel;
    }
    // Groups of vowels and glides; a second vowel opens a new group.
    std::vector<std::vector<std::size_t>> groups;
    bool open = false;
    bool holdsVowel = false;
    for (std::size_t k = 0; k < n; ++k) {
        if (isConsonant(s[k])) {
            open = false;
            continue;
        }
        const bool vowel = s[k].kind == K::vowel;
        // A group holds at most one vowel, with glides on either side of it, so a glide between
        // two vowels goes with the first.
        if (!open || (vowel && holdsVowel)) {
            groups.emplace_back();
            open = true;
            holdsVowel = false;
        }
        groups.back().push_back(k);
        holdsVowel = holdsVowel || vowel;
    }
    if (groups.empty()) return std::nullopt;
    std::vector<Syllable> syllables(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) syllables[g].nucleus = groups[g];
    for (std::size_t k = 0; k < groups.front().front(); ++k) syllables.front().onset.push_back(k);
    for (std::size_t k = groups.back().back() + 1; k < n; ++k) syllables.back().coda.push_back(k);
    for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
        std::vector<std::size_t> between;
        for (std::size_t k = groups[g].back() + 1; k < groups[g + 1].front(); ++k) between.push_back(k);
        // A single consonant goes to the next syllable. Of several, the last two go if they form
        // an onset cluster, else the last alone: contra divides as kon-tɾa, parte as paɾ-te.
        std::size_t toOnset = between.size();
        if (between.size() >= 2) {
            const std::string lastTwo = s[between[between.size() - 2]].phone + s[between.back()].phone;
            toOnset = onsetClusters().contains(lastTwo) ? 2 : 1;
        }
        const std::size_t split = between.size() - toOnset;
        syllables[g].coda.assign(between.begin(), between.begin() + static_cast<std::ptrdiff_t>(split));
        syllables[g + 1].onset.assign(between.begin() + static_cast<std::ptrdiff_t>(split), between.end());
    }
    return syllables;
}

// A written accent decides first. Without one, a word ending in a plain vowel, n or s is stressed
// on the syllable before the last, as in casa and hablan, and other words on the last, as in
// reloj.
std::size_t stressedSyllable(std::string_view word, const std::vector<Segment>& segments, const std::vector<Syllable>& syllables) {
    for (std::size_t i = 0; i < syllables.size(); ++i) {
        for (auto index : syllables[i].nucleus) {
            if (segments[index].accented) return i;
        }
    }
    // The rule below may subtract two, so it needs at least two syllables.
    if (syllables.size() == 1) return 0;
    const auto characters = platform::graphemeClusters(word);
    static const std::set<std::string_view> penultimateEndings = {"a", "e", "i", "o", "u", "n", "s"};
    const bool penultimate = !characters.empty() && penultimateEndings.contains(characters.back());
    return penultimate ? syllables.size() - 2 : syllables.size() - 1;
}

std::pair<std::string, std::string> nucleus(const Syllable& syllable, const std::vector<Segment>& segments) {
    const auto& indexes = syllable.nucleus;
    const auto renderedRange = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t k = from; k < to; ++k) out += rendered(segments[indexes[k]]);
        return out;
    };
    const std::size_t count = indexes.size();
    if (count >= 2) {
        const auto& last = segments[indexes[count - 1]];
        const auto& before = segments[indexes[count - 2]];
        if (last.kind == SegmentKind::glide && before.kind == SegmentKind::vowel) {
            const auto diphthong = fallingDiphthongs().find(before.phone + last.phone);
            if (diphthong != fallingDiphthongs().end()) return {renderedRange(0, count - 2), diphthong->second};
        }
    }
    std::size_t split = count - 1;
    for (std::size_t k = 0; k < count; ++k) {
        if (segments[indexes[k]].kind == SegmentKind::vowel) {
            split = k;
            break;
        }
    }
    return {renderedRange(0, split), renderedRange(split, count)};
}

std::string phonemizeWord(std::string_view raw, Stress stress) {
    const std::string word = platform::lowercased(platform::normalizedNfc(raw));
    const auto characters = platform::graphemeClusters(word);
    // mente is five ASCII bytes, so cutting five bytes removes exactly that ending, and the length
    // test keeps the word mente itself out. rápidamente becomes rˈapida plus mˈente, with two
    // primary marks.
    if (stress == Stress::primary && characters.size() >= 7 && wordEndsWith(word, "mente")) {
        // An adverb keeps the stress of its adjective and takes its own on "mente".
        return phonemizeWord(word.substr(0, word.size() - 5), Stress::primary) + "mˈente";
    }
    const std::string folded = foldForeign(word);
    auto segments = segment(platform::graphemeClusters(folded));
    const auto syllables = syllabify(segments);
    // A word without a vowel, such as psst, comes back as its bare phones with no stress mark.
    if (!syllables) {
        std::string phones;
        for (const auto& segment : segments) phones += segment.phone;
        return phones;
    }
    const std::size_t stressed = stressedSyllable(word, segments, *syllables);
    std::string out;
    for (std::size_t i = 0; i < syllables->size(); ++i) {
        const auto& syllable = (*syllables)[i];
        auto [before, after] = nucleus(syllable, segments);
        std::string mark;
        if (stress == Stress::primary) {
            if (i == stressed) {
                mark = "ˈ";
                const bool codaStartsWithN = !syllable.coda.empty() && segments[syllable.coda.front()].phone == "n";
                const bool closedAfter = syllable.coda.size() > 1 ||
                                         (i + 1 < syllables->size() && !(*syllables)[i + 1].onset.empty());
                // The stressed e opens to ɛ before n when another consonant follows, so viento
                // gives bjˈɛnto while bien keeps its e.
                if (after == "e" && codaStartsWithN && closedAfter) after = "ɛ";
            } else if (i + 1 < stressed && i % 2 == 0) {
                // Even syllables, counted from 0, get a secondary mark if at least one syllable
                // separates them from the stressed one: universidad, stressed on 4, has them on 0
                // and 2.
                mark = "ˌ";
            }
        } else if (stress == Stress::secondary && i == stressed) {
            mark = "ˌ";
        }
        out += phonesOf(segments, syllable.onset) + before + mark + after + phonesOf(segments, syllable.coda);
    }
    return out;
}

}  // namespace sonavel::SpanishG2P
