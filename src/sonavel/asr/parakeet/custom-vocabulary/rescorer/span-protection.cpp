// Span protection: words that already spell a term are never damaged, a term is not put
// right beside the same term, and possessive endings and punctuation carry over.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/vocabulary-rescorer.hpp"
#include "sonavel/shared/string-utils.hpp"

namespace sonavel {
namespace {

using TextForms::canonicalKey;
using Clusters = std::vector<std::string_view>;

// Works on canonical keys, whose only separator is a single space, so the pieces are the key's
// words and an empty key gives an empty list.
std::vector<std::string> wordsOf(const std::string& key) {
    std::vector<std::string> words;
    for (std::string_view piece : StringUtils::splitDroppingEmpty(key, ' ')) words.emplace_back(piece);
    return words;
}

// The letters and numbers of the canonical key, in order.
std::string compactForm(std::string_view text) {
    // Hyphens, apostrophes and spaces survive canonicalKey and are dropped here, so "Foo-Bar's"
    // becomes "foobars". Whole characters are copied, which keeps combining marks with their
    // letter.
    const std::string key = canonicalKey(text);
    std::string compact;
    for (std::string_view cluster : platform::graphemeClusters(key)) {
        auto scalars = platform::toScalars(cluster);
        if (!scalars.empty() && (platform::isLetter(scalars.front()) || platform::isNumber(scalars.front())))
            compact += cluster;
    }
    return compact;
}

// Counts user-visible characters, not bytes, so a curly apostrophe counts as one just like a
// straight one.
std::size_t protectedCharacterCount(std::string_view text) { return platform::graphemeClusters(text).size(); }

// The text without its last n characters.
std::string dropLast(std::string_view text, std::size_t n) {
    // n must be at least 1, because it indexes back from the end of the list; the callers pass 1
    // or 2.
    Clusters clusters = platform::graphemeClusters(text);
    if (n >= clusters.size()) return {};
    const std::string_view last = clusters[clusters.size() - n];
    return std::string(text.substr(0, static_cast<std::size_t>(last.data() - text.data())));
}

// A possessive ending stripped: "'s" (two characters), else "s'" (one).
std::string strippedPossessive(const std::string& key) {
    // Expects a canonical key, where curly apostrophes are already straight: "james's" gives
    // "james" and "boss'" gives "boss".
    if (key.ends_with("'s")) return dropLast(key, 2);
    if (key.ends_with("s'")) return dropLast(key, 1);
    return key;
}

int distance(std::string_view a, std::string_view b) { return StringUtils::levenshteinDistance(a, b); }

// A punctuation mark that carries a combining mark has two scalars and so does not match.
bool isOneOf(std::string_view cluster, std::u32string_view members) {
    auto scalars = platform::toScalars(cluster);
    return scalars.size() == 1 && members.find(scalars.front()) != std::u32string_view::npos;
}

constexpr std::u32string_view closingPunctuation = U".,!?;:\u2026)]}\"\u201D\u00BB";
constexpr std::u32string_view openingPunctuation = U"([{\"\u201C\u00AB\u00BF\u00A1";

std::string joinedClusters(const Clusters& clusters, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += clusters[i];
    return out;
}

}  // namespace

// A linear scan is needed because the entries stand in the order they were first found, not sorted
// by key. The returned pointer is valid only while the entry list stays unchanged.
const std::vector<IndexRange>* VocabularyRescorer::RecognizedVocabularySpans::rangesFor(const std::string& key) const {
    for (const auto& [entryKey, entryRanges] : rangesByKey)
        if (entryKey == key) return &entryRanges;
    return nullptr;
}

// Finds where the transcript already spells a term by sliding a window of n words over it for each
// word count n that occurs among the terms. The result holds each range once in a combined list,
// and again under every key it matched, which lets the search window treat the candidate's own
// term differently from other terms.
VocabularyRescorer::RecognizedVocabularySpans VocabularyRescorer::recognizedVocabularySpans(
    const std::vector<WordTiming>& wordTimings, const std::vector<CustomVocabularyTerm>& canonicalTerms) {
    const int count = static_cast<int>(wordTimings.size());
    std::map<int, std::set<std::string>> keysByLength;
    for (const CustomVocabularyTerm& term : canonicalTerms) {
        std::string key = canonicalKey(term.text);
        int words = TextForms::wordCount(key);
        // Terms whose key is empty or has more words than the transcript cannot match and are left
        // out here.
        if (words >= 1 && words <= count) keysByLength[words].insert(std::move(key));
    }
    std::vector<std::string> normalized;
    for (const WordTiming& word : wordTimings) normalized.push_back(canonicalKey(word.word));

    RecognizedVocabularySpans spans;
    std::set<IndexRange> found;
    auto addUnder = [&](const std::string& key, IndexRange range) {
        found.insert(range);
        // One range can be listed under two keys, for example when the vocabulary holds both
        // "acme" and "acme's", while the found set keeps it once.
        for (auto& [entryKey, entryRanges] : spans.rangesByKey)
            if (entryKey == key) {
                entryRanges.push_back(range);
                return;
            }
        spans.rangesByKey.push_back({key, {range}});
    };
    for (const auto& [length, keys] : keysByLength) {
        for (int start = 0; start + length <= count; ++start) {
            std::string phrase;
            for (int i = start; i < start + length; ++i) {
                // A word made only of dropped punctuation adds nothing to the phrase, not even a
                // space, but it still takes up a place in the window.
                if (normalized[i].empty()) continue;
                if (!phrase.empty()) phrase += ' ';
                phrase += normalized[i];
            }
            std::vector<std::string> forms{phrase};
            // The possessive form is tried beside the literal one, so "acme's" also counts as a
            // spelling of "acme". Three characters are the least that leave something in front of
            // "'s".
            if (protectedCharacterCount(phrase) >= 3) {
                if (phrase.ends_with("'s")) forms.push_back(dropLast(phrase, 2));
                else if (phrase.ends_with("s'")) forms.push_back(dropLast(phrase, 1));
            }
            for (const std::string& form : forms)
                if (keys.contains(form)) addUnder(form, {start, start + length});
        }
    }
    spans.ranges.assign(found.begin(), found.end());
    return spans;
}

// Empty words are skipped so that no double space arises. An index outside the words makes at()
// throw.
std::string VocabularyRescorer::lexicalPhrase(const std::vector<std::string>& words, const std::vector<int>& indices) {
    std::string phrase;
    for (int index : indices) {
        const std::string& word = words.at(static_cast<std::size_t>(index));
        if (word.empty()) continue;
        if (!phrase.empty()) phrase += ' ';
        phrase += word;
    }
    return phrase;
}

// The allowance runs one way: the words "acme's" match the key "acme", but the words "acme" do not
// match the key "acme's".
bool VocabularyRescorer::isCanonicalMatch(const std::string& lexical, const std::string& key) {
    if (lexical == key) return true;
    if (lexical.ends_with("'s") && !key.ends_with("'s") && dropLast(lexical, 2) == key) return true;
    if (lexical.ends_with("s'") && key.ends_with("s") && dropLast(lexical, 1) == key) return true;
    return false;
}

// After this check, front() and back() + 1 describe exactly the covered words as a half-open
// range, which the two callers rely on. An empty list passes, so they handle that case themselves.
void VocabularyRescorer::requireValidSpan(const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings) {
    const auto& indices = candidate.spanIndices;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const bool valid = indices[i] >= 0 && indices[i] < static_cast<int>(wordTimings.size()) &&
                           (i == 0 || indices[i] == indices[i - 1] + 1);
        if (!valid) throw std::invalid_argument("span indices must be consecutive indices of the recognised words");
    }
}

// Decides whether a replacement keeps intact every recognised term it touches. Such a term must
// lie wholly inside the covered words, and its letters must reappear in the replacement at the
// matching edge.
bool VocabularyRescorer::preservesRecognizedSpans(const CTCMatchCandidate& candidate,
                                                  const RecognizedVocabularySpans& recognizedSpans,
                                                  const std::vector<WordTiming>& wordTimings) {
    requireValidSpan(candidate, wordTimings);
    if (candidate.spanIndices.empty()) return false;
    const IndexRange covered{candidate.spanIndices.front(), candidate.spanIndices.back() + 1};
    // The possessive is added before comparing, because the recognised words keep theirs: "Acme's"
    // compacts to "acmes", which the bare term "acme" would not contain.
    const std::string replacement = compactForm(preservingPossessive(candidate.vocabTerm, candidate.originalPhrase));
    const Clusters replacementClusters = platform::graphemeClusters(replacement);
    for (const IndexRange& range : recognizedSpans.ranges) {
        if (!range.overlaps(covered)) continue;
        // A term that is only partly covered would be cut in two by the replacement.
        if (range.lower < covered.lower || range.upper > covered.upper) return false;
        std::string words;
        for (int i = range.lower; i < range.upper; ++i) words += wordTimings.at(static_cast<std::size_t>(i)).word;
        const std::string compactWords = compactForm(words);
        const Clusters span = platform::graphemeClusters(compactWords);
        if (span.empty()) continue;
        if (replacementClusters.empty()) return false;
        bool fits = false;
        // Tries each position of the recognised letters in the replacement. With "acme clout"
        // covered and "acme" recognised, "Acme Cloud" fits at position 0, touching the start but
        // not the end, just as the word does. "Cloud Acme" has it at the end and is refused.
        for (std::size_t at = 0; !fits && at + span.size() <= replacementClusters.size(); ++at) {
            if (!std::equal(span.begin(), span.end(), replacementClusters.begin() + static_cast<long>(at))) continue;
            const bool atStart = at == 0;
            const bool atEnd = at + span.size() == replacementClusters.size();
            fits = atStart == (range.lower == covered.lower) && atEnd == (range.upper == covered.upper);
        }
        if (!fits) return false;
    }
    return true;
}

// Computes the frames in which the candidate's term may be searched: its own span plus a margin,
// cut back where a neighbouring recognised term could be mistaken for it. It also reports whether
// such a neighbour stands directly beside the candidate.
VocabularyRescorer::ProtectedWindow VocabularyRescorer::protectedSearchWindow(
    const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
    const RecognizedVocabularySpans& recognizedSpans, double frameDuration, int frameCount, double marginSeconds) {
    // With 0.08 s frames, a 0.5 s margin and a span from 2.1 to 2.6 s, the margin is 6 frames and
    // the span 26 to 32, so the window becomes 20 to 38 before clipping.
    const int margin = static_cast<int>(marginSeconds / frameDuration);
    const int start = static_cast<int>(candidate.spanStartTime / frameDuration);
    const int end = static_cast<int>(candidate.spanEndTime / frameDuration);
    int lower = std::max(start - margin, 0);
    int upper = std::min(end + margin, frameCount);
    requireValidSpan(candidate, wordTimings);
    if (candidate.spanIndices.empty()) return {{lower, std::max(lower, upper)}, false};
    const IndexRange covered{candidate.spanIndices.front(), candidate.spanIndices.back() + 1};

    const std::string termKey = canonicalKey(candidate.vocabTerm);
    const std::vector<std::string> termWords = wordsOf(termKey);
    std::vector<std::string> candidateWords;
    for (int i = covered.lower; i < covered.upper; ++i)
        for (std::string& word : wordsOf(canonicalKey(wordTimings.at(static_cast<std::size_t>(i)).word)))
            candidateWords.push_back(std::move(word));

    std::vector<IndexRange> guards;
    for (const auto& [key, ranges] : recognizedSpans.rangesByKey) {
        if (key == termKey) {
            // The covered words already contain this term, so an empty window leaves nothing to
            // search.
            for (const IndexRange& range : ranges)
                if (range.overlaps(covered)) return {{lower, lower}, false};
            guards.insert(guards.end(), ranges.begin(), ranges.end());
            continue;
        }
        const std::vector<std::string> keyWords = wordsOf(key);
        const std::size_t k = keyWords.size();
        // Only a recognised term with fewer words than the candidate's term can be its beginning
        // or end.
        if (k >= termWords.size()) continue;
        auto firstOf = [&](const std::vector<std::string>& words) {
            return std::vector<std::string>(words.begin(), words.begin() + static_cast<long>(std::min(k, words.size())));
        };
        auto lastOf = [&](const std::vector<std::string>& words) {
            return std::vector<std::string>(words.end() - static_cast<long>(std::min(k, words.size())), words.end());
        };
        // For the term "acme cloud" over the word "clout", a recognised "acme" just before could
        // lend its audio to the match, so it becomes a guard. If the covered words themselves
        // begin with "acme", no borrowing is needed and it does not.
        const bool prefix = firstOf(termWords) == keyWords && firstOf(candidateWords) != keyWords;
        const bool suffix = lastOf(termWords) == keyWords && lastOf(candidateWords) != keyWords;
        for (const IndexRange& range : ranges) {
            if (range.overlaps(covered)) continue;
            if ((range.upper <= covered.lower && prefix) || (range.lower >= covered.upper && suffix)) guards.push_back(range);
        }
    }

    bool adjacentDuplicate = false;
    const double t = candidate.spanStartTime, w = candidate.spanEndTime;
    for (const IndexRange& range : guards) {
        const double L = wordTimings.at(static_cast<std::size_t>(range.lower)).startTime;
        const double M = wordTimings.at(static_cast<std::size_t>(range.upper - 1)).endTime;
        // A guard whose time overlaps the candidate by more than a millisecond cannot bound the
        // window without cutting into the candidate's own audio.
        if (std::min(w, M) - std::max(t, L) > 0.001) continue;
        if (range.upper == covered.lower || range.lower == covered.upper) {
            // Of the two differences, the one on the guard's side is the gap. A guard from 1.0 to
            // 1.4 s and a candidate from 1.5 to 2.0 s give -1.0 and 0.1, so the gap is 0.1 s.
            const double gap = std::max(L - w, t - M);
            if (gap <= marginSeconds + 0.001) adjacentDuplicate = true;
        }
        // Guards do not overlap the covered words by index, so this test alone tells a later guard
        // from an earlier one. The millisecond absorbs rounding: a guard ending at 1.6000001 s
        // with 0.08 s frames gives frame 20 instead of 21.
        if (covered.lower < range.upper) upper = std::min(upper, static_cast<int>(std::floor((L + 0.001) / frameDuration)));
        else lower = std::max(lower, static_cast<int>(std::ceil((M - 0.001) / frameDuration)));
    }
    // Clipping from both sides can cross the bounds; the window then collapses to empty instead of
    // inverting.
    return {{lower, std::max(lower, upper)}, adjacentDuplicate};
}

// Accepts at most one edit between the recognised words and the term or matched alias. Possessives
// are not stripped here, so "acme's" against "acme" is two edits and does not pass on distance.
bool VocabularyRescorer::isTextSupportedRepetition(const CTCMatchCandidate& candidate) {
    if (candidate.similarity == 1.0f) return true;
    const std::string original = canonicalKey(candidate.originalPhrase);
    std::vector<std::string> forms{candidate.vocabTerm};
    if (candidate.matchedAlias) forms.push_back(*candidate.matchedAlias);
    for (const std::string& form : forms)
        if (distance(original, canonicalKey(form)) < 2) return true;
    return false;
}

// Unlike the repetition test, this one scales with length and ignores possessives: "kubernetis's"
// against "kubernetes" is one edit in ten characters, 0.9, and passes, while "acmi" against "acme"
// gives 0.75 and fails.
bool VocabularyRescorer::isCloseSpelling(const CTCMatchCandidate& candidate) {
    if (candidate.similarity >= 0.8f) return true;
    const std::string original = platform::lowercased(strippedPossessive(canonicalKey(candidate.originalPhrase)));
    std::vector<std::string> forms{candidate.vocabTerm};
    if (candidate.matchedAlias) forms.push_back(*candidate.matchedAlias);
    for (const std::string& form : forms) {
        const std::string key = platform::lowercased(strippedPossessive(canonicalKey(form)));
        const std::size_t longer = std::max(protectedCharacterCount(original), protectedCharacterCount(key));
        // Both sides are empty after normalising, which counts as equal and avoids a division by
        // zero.
        if (longer == 0) return true;
        const float similarity = 1.0f - static_cast<float>(distance(original, key)) / static_cast<float>(longer);
        if (similarity >= 0.8f) return true;
    }
    return false;
}

// Carries a possessive ending from the recognised words over to the replacement, unless the
// replacement has one already or the ending belongs to something other than the term.
std::string VocabularyRescorer::preservingPossessive(const std::string& replacement, const std::string& recognized) {
    // Punctuation around the words goes, apostrophes stay: they make the possessive.
    const std::string trimmed = platform::trimming(recognized, +[](char32_t c) {
        return platform::isPunctuation(c) && c != U'\'' && c != U'\u2019';
    });
    std::string apostrophes;
    for (std::size_t i = 0; i < trimmed.size();) {
        // U+2019 takes three bytes in UTF-8; all other bytes are copied unchanged.
        if (trimmed.compare(i, 3, "\u2019") == 0) apostrophes.push_back('\''), i += 3;
        else apostrophes.push_back(trimmed[i++]);
    }
    const std::string lowered = platform::lowercased(apostrophes);
    std::size_t ending;
    bool apostropheS;
    if (lowered.ends_with("'s")) ending = 2, apostropheS = true;
    else if (lowered.ends_with("s'")) ending = 1, apostropheS = false;
    else return replacement;
    if (protectedCharacterCount(trimmed) < 3) return replacement;

    const std::string P = canonicalKey(replacement);
    if (P.ends_with("'s") || P.ends_with("'")) return replacement;
    const std::string B = canonicalKey(dropLast(trimmed, ending));
    const std::vector<std::string> baseWords = wordsOf(B);
    // Checks that the possessive word is part of the term at all. For "New York it's" and "New
    // York", the base "newyorkit" scores about 0.78 but "newyork" scores 1, so the last word is
    // extra and nothing is added. For "acme cloud's" and "Acme Cloud" the full base scores higher.
    if (baseWords.size() >= 2) {
        const std::string C = compactForm(P), F = compactForm(B);
        std::string before;
        for (std::size_t i = 0; i + 1 < baseWords.size(); ++i) before += (i ? " " : "") + baseWords[i];
        const std::string G = compactForm(before);
        if (TextForms::stringSimilarity(F, C) <= TextForms::stringSimilarity(G, C)) return replacement;
    }
    if (apostropheS) {
        // The recognised "'s" may be the term's own final s: "Kubernete's" has the base
        // "kubernete", nearer to "kubernetes" without its s, so the replacement stays
        // "Kubernetes".
        if (P.ends_with("s") && distance(B, dropLast(P, 1)) < distance(B, P)) return replacement;
        const Clusters clusters = platform::graphemeClusters(trimmed);
        // The ending is taken from the recognised text, which keeps its curly or straight
        // apostrophe and its case.
        return replacement + joinedClusters(clusters, clusters.size() - 2, clusters.size());
    }
    // A bare apostrophe makes sense only after a term ending in s: "Jones" becomes "Jones'", while
    // "Acme" stays as it is.
    return P.ends_with("s") ? replacement + "'" : replacement;
}

// Moves opening marks of the first non-empty word and closing marks of the last one onto the
// replacement, without doubling marks it already has.
std::string VocabularyRescorer::preservingBoundaryPunctuation(const std::string& replacement,
                                                              const std::vector<std::string>& spanWords) {
    std::vector<std::string> words;
    for (const std::string& word : spanWords)
        if (!word.empty()) words.push_back(word);
    if (words.empty() || replacement.empty()) return replacement;
    const Clusters last = platform::graphemeClusters(words.back());
    const Clusters first = platform::graphemeClusters(words.front());
    std::size_t trailingStart = last.size();
    while (trailingStart > 0 && isOneOf(last[trailingStart - 1], closingPunctuation)) --trailingStart;
    std::size_t leadingEnd = 0;
    while (leadingEnd < first.size() && isOneOf(first[leadingEnd], openingPunctuation)) ++leadingEnd;
    // A boundary word made up entirely of punctuation gives no edge to separate marks from text,
    // so the replacement is left alone.
    if (trailingStart == 0 || leadingEnd == first.size()) return replacement;

    const Clusters trailing(last.begin() + static_cast<long>(trailingStart), last.end());
    const Clusters leading(first.begin(), first.begin() + static_cast<long>(leadingEnd));
    const Clusters replaced = platform::graphemeClusters(replacement);
    // v becomes the longest start of the trailing marks that already ends the replacement. For
    // "ink.," and "Acme Inc.", the marks are ".," and v is 1, so only the comma is added, giving
    // "Acme Inc.,".
    std::size_t v = trailing.size();
    for (; v > 0; --v) {
        if (v > replaced.size()) continue;
        if (std::equal(trailing.begin(), trailing.begin() + static_cast<long>(v), replaced.end() - static_cast<long>(v)))
            break;
    }
    std::string text = replacement + joinedClusters(trailing, v, trailing.size());
    const Clusters withTrailing = platform::graphemeClusters(text);
    // The mirror case: the longest end of the leading marks that already begins the text is left
    // out of the prefix.
    std::size_t w = leading.size();
    for (; w > 0; --w) {
        if (w > withTrailing.size()) continue;
        if (std::equal(leading.end() - static_cast<long>(w), leading.end(), withTrailing.begin())) break;
    }
    return joinedClusters(leading, 0, leading.size() - w) + text;
}

}  // namespace sonavel
