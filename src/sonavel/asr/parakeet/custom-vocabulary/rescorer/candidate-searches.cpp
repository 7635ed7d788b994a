// The candidate searches: term by term through the transcript (with the spotter rescue for
// small vocabularies), or word by word through the vocabulary.

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/context-biasing-constants.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/rescoring-run.hpp"
#include "sonavel/shared/string-utils.hpp"

namespace sonavel {
namespace {

using C = ContextBiasingConstants;
using TextForms::canonicalKey;
using TextForms::normalizeForSimilarity;
using TextForms::NormalizedForm;
using TextForms::stringSimilarity;
using Candidate = VocabularyRescorer::CTCMatchCandidate;
using Origin = VocabularyRescorer::CandidateOrigin;

std::size_t characterCount(std::string_view text) { return platform::graphemeClusters(text).size(); }

// Returns a pointer into the term, valid only while that term lives unchanged. Presence decides,
// not content: a present but empty ctcTokenIds gives null without a look at tokenIds. Callers skip
// a term that gives null.
const std::vector<int>* termTokens(const CustomVocabularyTerm& term) {
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!tokens || tokens->empty()) return nullptr;
    return &*tokens;
}

// Counts the non-empty pieces between separators, so doubled or outer separators add nothing:
// "new-york city" split at " -" gives 3, split at "-" alone 2.
int partCount(std::string_view normalized, std::string_view separators) {
    int parts = 0;
    std::size_t start = 0;
    while (start <= normalized.size()) {
        std::size_t end = normalized.find_first_of(separators, start);
        if (end == std::string_view::npos) end = normalized.size();
        if (end > start) ++parts;
        start = end + 1;
    }
    return parts;
}

// The caller must keep from + count within the words. The result has the written spelling of the
// words, which the candidate carries as its phrase.
std::string joinedWords(const std::vector<VocabularyRescorer::WordTiming>& words, int from, int count) {
    std::string phrase;
    for (int i = from; i < from + count; ++i) phrase += (i > from ? " " : "") + words[static_cast<std::size_t>(i)].word;
    return phrase;
}

std::vector<int> indices(int from, int count) {
    std::vector<int> span(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) span[static_cast<std::size_t>(i)] = from + i;
    return span;
}

std::vector<std::string> formTexts(const std::vector<NormalizedForm>& forms) {
    std::vector<std::string> texts;
    for (const auto& form : forms) texts.push_back(form.normalized);
    return texts;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The best form for a text: the first one wins a tie.
struct Best {
    float similarity = -1;
    std::optional<std::string> alias;
};

Best bestOf(const std::string& text, const std::vector<const NormalizedForm*>& forms) {
    Best best;
    for (const NormalizedForm* form : forms) {
        float similarity = stringSimilarity(text, form->normalized);
        if (similarity > best.similarity) best = {similarity, form->matchedAlias};
    }
    return best;
}

}  // namespace

// Takes each term in turn and slides over the transcript twice: windows of several words against
// the term's multi-word forms, then each word, alone or run together with one or two followers,
// against its one-word forms. Hits go to submit; when that returns false the whole search ends at
// once, the spotter rescue included.
void VocabularyRescorer::termCentricSearch(Run& run) const {
    const auto& words = run.wordTimings;
    const int wordTotal = static_cast<int>(words.size());
    std::vector<std::string> normalized, apostrophe;
    std::vector<int> parts;
    bool hyphenated = false;
    for (const WordTiming& word : words) {
        normalized.push_back(normalizeForSimilarity(word.word));
        apostrophe.push_back(canonicalKey(word.word));
        parts.push_back(std::max(1, partCount(normalized.back(), "-")));
        hyphenated = hyphenated || parts.back() > 1;
    }

    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        const std::string termKey = canonicalKey(term.text);
        // The count is cast to a signed type because minTermLength may be negative in a file; an
        // unsigned comparison would turn -1 into a huge limit and skip the terms.
        if (static_cast<long>(characterCount(term.text)) < vocabulary_.minTermLength) continue;
        const std::vector<int>* tokens = termTokens(term);
        if (!tokens) continue;
        const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
        const std::vector<std::string> formSet = formTexts(forms);
        std::vector<const NormalizedForm*> multi, single;
        // Both lists point into forms, which must therefore stay unchanged while they are in use.
        for (const auto& form : forms) (form.wordCount > 1 ? multi : single).push_back(&form);
        const float base = term.minSimilarity.value_or(run.minSimilarity);

        if (!multi.empty()) {
            int maxWords = 0, minWords = INT32_MAX;
            std::set<int> allowedParts;
            for (const NormalizedForm* form : multi) {
                maxWords = std::max(maxWords, form->wordCount);
                minWords = std::min(minWords, form->wordCount);
                allowedParts.insert(partCount(form->normalized, " -"));
            }
            int longest;
            // Windows may be one word longer than the longest form, but at most 4 words. With
            // forms of 2 words longest is 3; with forms of 3 and 5 words it is 4; with none under
            // 5 words the term is given up.
            if (maxWords + 1 > 3) {
                if (minWords > 4) continue;  // the whole term, its one-word forms included
                longest = 4;
            } else {
                longest = maxWords + 1;
            }
            const int shortest = hyphenated ? 1 : minWords;
            for (int length = shortest; length <= std::min(longest, wordTotal); ++length) {
                for (int start = 0; start + length <= wordTotal; ++start) {
                    if (length < minWords) {
                        // A window shorter than the shortest form passes only if hyphens make up
                        // the difference. For a three-part form, "new-york city" is two words with
                        // 2 + 1 parts and passes; "new city" has 1 + 1 and is dropped unless some
                        // form has two parts.
                        int sum = 0;
                        for (int i = start; i < start + length; ++i) sum += parts[static_cast<std::size_t>(i)];
                        if (!allowedParts.contains(sum)) continue;
                    }
                    const std::string phrase = joinedWords(words, start, length);
                    const std::string normalizedPhrase = normalizeForSimilarity(phrase);
                    if (normalizedPhrase.empty()) continue;
                    const Best best = bestOf(normalizedPhrase, multi);
                    const std::vector<int> span = indices(start, length);
                    if (isCanonicalMatch(lexicalPhrase(apostrophe, span), termKey)) continue;
                    // A phrase found in the vocabulary's set but not among this term's forms
                    // belongs to another entry and must not be rewritten into this term.
                    if (vocabularyNormalizedSet_.contains(normalizedPhrase) && !contains(formSet, normalizedPhrase))
                        continue;
                    // Several words must reach 0.55 even if the term asks for less: a base of 0.4
                    // gives 0.55, a base of 0.7 stays 0.7.
                    if (best.similarity < std::max(base, 0.55f)) continue;
                    Candidate candidate{Origin::termCentricMultiWord, phrase, term.text, best.alias, *tokens,
                                        best.similarity, length, span, tokenRange(span, words),
                                        words[static_cast<std::size_t>(start)].startTime,
                                        words[static_cast<std::size_t>(start + length - 1)].endTime};
                    if (!submit(run, std::move(candidate))) return;
                }
            }
        }

        if (single.empty()) continue;
        const std::size_t termLength = characterCount(term.text);
        // Tells whether a following word is itself almost the term. Such a word gets its own turn
        // as k, so it must not be swallowed by a join that starts earlier.
        auto nearTerm = [&](const std::string& text) {
            return std::any_of(single.begin(), single.end(),
                               [&](const NormalizedForm* form) { return stringSimilarity(text, form->normalized) >= 0.9f; });
        };
        for (int k = 0; k < wordTotal; ++k) {
            const std::string& w = normalized[static_cast<std::size_t>(k)];
            if (w.empty()) continue;
            const std::string& form = apostrophe[static_cast<std::size_t>(k)];
            if (form == termKey) continue;
            // A possessive such as "baker's" for the term "baker", or "bakers'" for "bakers" on
            // the next line, already holds the term; replacing it would lose the ending.
            if (form.ends_with("'s") && !termKey.ends_with("'s") && form.substr(0, form.size() - 2) == termKey) continue;
            if (form.ends_with("s'") && termKey.ends_with("s") && form.substr(0, form.size() - 1) == termKey) continue;
            if (vocabularyNormalizedSet_.contains(w) && !contains(formSet, w)) continue;
            Best best = bestOf(w, single);
            int spanLength = 1;
            const bool hasFirst = k + 1 < wordTotal && !normalized[static_cast<std::size_t>(k + 1)].empty();
            // Words are joined without a space because the forms are single words: "mar" and
            // "malade" are tried as "marmalade". Joining two words needs a term of at least 4
            // characters, joining three at least 8.
            if (hasFirst && termLength > 3 && !nearTerm(normalized[static_cast<std::size_t>(k + 1)])) {
                const std::string joined = w + normalized[static_cast<std::size_t>(k + 1)];
                for (const NormalizedForm* single1 : single) {
                    float similarity = stringSimilarity(joined, single1->normalized);
                    // The comma keeps both assignments under the if, so spanLength changes only
                    // together with best. The strict comparison leaves a tie to the shorter span.
                    if (similarity > best.similarity) best = {similarity, single1->matchedAlias}, spanLength = 2;
                }
            }
            const bool hasSecond = hasFirst && k + 2 < wordTotal && !normalized[static_cast<std::size_t>(k + 2)].empty();
            if (hasSecond && termLength > 7 && !nearTerm(normalized[static_cast<std::size_t>(k + 1)]) &&
                !nearTerm(normalized[static_cast<std::size_t>(k + 2)])) {
                const std::string joined =
                    w + normalized[static_cast<std::size_t>(k + 1)] + normalized[static_cast<std::size_t>(k + 2)];
                for (const NormalizedForm* single1 : single) {
                    float similarity = stringSimilarity(joined, single1->normalized);
                    if (similarity > best.similarity) best = {similarity, single1->matchedAlias}, spanLength = 3;
                }
            }
            float threshold = spanLength > 1 ? std::max(base, 0.55f) : base;
            std::vector<std::string> spanWords;
            for (int i = k; i < k + spanLength; ++i) spanWords.push_back(normalized[static_cast<std::size_t>(i)]);
            if (spanLength == 1) {
                // The length rule runs first because its result is the minimum handed to the
                // stopword rule.
                threshold = checkLengthRatioRules(w, term.text, best.similarity, threshold);
                if (checkStopwordRules(w, 1, spanWords, term.text, formSet, threshold).shouldSkip) continue;
            } else {
                threshold =
                    checkStopwordRules(w, spanLength, spanWords, term.text, formSet, threshold).adjustedMinSimilarity;
            }
            if (best.similarity < threshold) continue;
            const std::vector<int> span = indices(k, spanLength);
            Candidate candidate{Origin::termCentricSingleWord,
                                spanLength == 1 ? words[static_cast<std::size_t>(k)].word : joinedWords(words, k, spanLength),
                                term.text, best.alias, *tokens, best.similarity, spanLength, span,
                                tokenRange(span, words), words[static_cast<std::size_t>(k)].startTime,
                                words[static_cast<std::size_t>(k + spanLength - 1)].endTime};
            if (!submit(run, std::move(candidate))) return;
        }
    }

    // Runs last, so text matches are submitted before spotted ones. A vocabulary of 10 terms still
    // qualifies, one of 11 does not.
    if (config_.spotterRescueEnabled && static_cast<int>(vocabulary_.terms.size()) <= C::largeVocabThreshold)
        collectSpotterAnchoredCandidates(run);
}

// Maps a time range to consecutive word indices: the words touching it or, if none does, the one
// word whose centre lies within fallbackRadius of the range's centre. Needs words in time order,
// as the scan stops at the first that starts after the range. Empty when nothing qualifies.
std::vector<int> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& words, double start, double end,
                                                 double fallbackRadius) {
    std::vector<int> collected;
    // Written as a negation so that a NaN time is rejected too, along with an empty or reversed
    // range.
    if (words.empty() || !(start < end)) return collected;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i].endTime < start) continue;
        if (words[i].startTime > end) break;
        collected.push_back(static_cast<int>(i));
    }
    if (!collected.empty()) {
        // A word that ended before the range leaves a gap in the indices when an earlier, longer
        // one still reaches in. Only the first unbroken run is kept, because the caller uses the
        // result as a first index and a length.
        std::vector<int> run{collected.front()};
        for (std::size_t i = 1; i < collected.size() && collected[i] == run.back() + 1; ++i) run.push_back(collected[i]);
        return run;
    }
    // With a radius of 0.5, a range from 2.0 to 2.4 has its centre at 2.2 and takes a word centred
    // at 2.6, but not one at 2.8.
    auto nearest = nearestWord(words, (start + end) / 2);
    if (nearest && nearest->second <= fallbackRadius) return {nearest->first};
    return {};
}

// The distance is measured to each word's midpoint. The earlier word wins a tie, and an empty list
// gives no value.
std::optional<std::pair<int, double>> VocabularyRescorer::nearestWord(const std::vector<WordTiming>& words,
                                                                      double center) {
    std::optional<std::pair<int, double>> nearest;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double delta = std::abs((words[i].startTime + words[i].endTime) / 2 - center);
        if (!nearest || delta < nearest->second) nearest = std::pair{static_cast<int>(i), delta};
    }
    return nearest;
}

// Starts from the sound instead of the spelling: the spotter finds keywords in the run's
// log-probabilities, each detection is mapped to the words at its time, and those words become a
// candidate even when they look little like the term. Filters drop spans that already read as the
// term, belong to another entry or hold only stopwords.
void VocabularyRescorer::collectSpotterAnchoredCandidates(Run& run) const {
    if (run.logProbs.empty()) return;
    auto detections = spotter_.spotKeywordsFromLogProbs(run.logProbs, run.frameDuration, vocabulary_, -10.0f).detections;
    if (detections.empty()) return;
    // Strongest first, so that of detections sharing a key the best one is kept, and the best are
    // submitted before submit may end the pass.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    const auto& words = run.wordTimings;
    std::set<std::string> seen;
    for (const auto& detection : detections) {
        const CustomVocabularyTerm& term = detection.term;
        if (static_cast<long>(characterCount(term.text)) < vocabulary_.minTermLength) continue;
        const std::vector<int> span = wordIndices(words, detection.startTime, detection.endTime, 0.5);
        if (span.empty() || span.size() > 4) continue;
        // One candidate per term, first word and span length. The lower-cased text makes entries
        // that differ only in letter case share a key.
        const std::string key =
            term.textLowercased + ":" + std::to_string(span.front()) + ":" + std::to_string(span.size());
        if (!seen.insert(key).second) continue;
        const std::string phrase = joinedWords(words, span.front(), static_cast<int>(span.size()));
        const std::string normalizedPhrase = normalizeForSimilarity(phrase);
        const std::vector<NormalizedForm> forms = buildNormalizedForms(term);
        const std::vector<std::string> formSet = formTexts(forms);
        if (vocabularyNormalizedSet_.contains(normalizedPhrase) && !contains(formSet, normalizedPhrase)) continue;
        if (isCanonicalMatch(canonicalKey(phrase), canonicalKey(term.text))) continue;
        // A phrase equal to one of the term's own forms, an alias for instance, is left to the
        // text search, which compares the same forms.
        if (contains(formSet, normalizedPhrase)) continue;
        const std::vector<int>* tokens = termTokens(term);
        if (!tokens) continue;
        std::vector<std::string> spanWords;
        for (int index : span) spanWords.push_back(normalizeForSimilarity(words[static_cast<std::size_t>(index)].word));
        // A longer span is dropped only if it consists of stopwords throughout, so "of the" goes
        // and "of marmalade" stays.
        if (span.size() == 1 ? isStopword(spanWords.front())
                             : std::all_of(spanWords.begin(), spanWords.end(), [](const auto& w) { return isStopword(w); }))
            continue;
        std::vector<const NormalizedForm*> all;
        for (const auto& form : forms) all.push_back(&form);
        Best best = bestOf(normalizedPhrase, all);
        // bestOf gives -1 without forms, which would fail even a floor of 0; with 0 the detection
        // alone can carry the candidate at that floor.
        if (forms.empty()) best = {0.0f, std::nullopt};
        float floor = span.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity;
        // The term's own threshold can only raise the floor here, unlike in the text searches,
        // where it replaces the general one.
        if (term.minSimilarity) floor = std::max(floor, *term.minSimilarity);
        if (best.similarity < floor) continue;
        Candidate candidate{Origin::spotterRescue, phrase, term.text, best.alias, *tokens, best.similarity,
                            static_cast<int>(span.size()), span, tokenRange(span, words),
                            words[static_cast<std::size_t>(span.front())].startTime,
                            words[static_cast<std::size_t>(span.back())].endTime};
        if (!submit(run, std::move(candidate))) return;
    }
}

// Scores the vocabulary against the text beginning at one word, in three shapes: the word alone,
// the word run together with one or two followers, and spaced phrases of up to four words.
// adjacentNormalized holds the following words in order. A term can appear several times with
// different spans; the caller applies the further rules.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
    std::vector<CandidateMatch> matches;
    if (normalizedWord.empty()) return matches;
    auto threshold = [&](const CustomVocabularyTerm& term) { return term.minSimilarity.value_or(minSimilarity); };
    // Joined words score lower when the lengths differ: 9 against 16 characters multiply the
    // similarity by sqrt(9/16) = 0.75, equal lengths by 1. The joined text is never empty, so the
    // divisor is at least 1.
    auto scaled = [](const std::string& joined, const std::string& text) {
        const float a = static_cast<float>(characterCount(joined)), b = static_cast<float>(characterCount(text));
        return stringSimilarity(joined, text) * std::sqrt(std::min(a, b) / std::max(a, b));
    };
    const std::size_t adjacent = adjacentNormalized.size();
    const bool firstJoin = adjacent >= 1 && !adjacentNormalized[0].empty();
    const bool secondJoin = adjacent >= 2 && firstJoin && !adjacentNormalized[1].empty();
    const std::string two = firstJoin ? normalizedWord + adjacentNormalized[0] : std::string();
    const std::string three = secondJoin ? two + adjacentNormalized[1] : std::string();
    // Takes the followers as they are, without testing for empty ones; wordCentricSearch ends its
    // list before the first empty word.
    auto phrase = [&](std::size_t following) {
        std::string text = normalizedWord;
        for (std::size_t i = 0; i < following; ++i) text += " " + adjacentNormalized[i];
        return text;
    };

    if (useBKTree_ && bkTree_) {
        // The tree is searched as widely as the most lenient term needs, and each hit is then held
        // to its own threshold. With 0.52 alone a query of 5 characters gets radius 2 (0.48 * 5 =
        // 2.4); a floor of 0.3 gives 3.
        const float factor = 1.0f - std::min(minSimilarity, searchFloor.value_or(minSimilarity));
        auto radius = [&](const std::string& query, int cap) {
            // Counting at least 3 characters widens the search for very short queries: at a factor
            // of 0.48, 2 characters would give 0.96, cut to 0, but 3 give 1.
            const float length = static_cast<float>(std::max<std::size_t>(characterCount(query), 3));
            return std::min(cap, static_cast<int>(factor * length));
        };
        for (const auto& result : bkTree_->search(normalizedWord, radius(normalizedWord, bkTreeMaxDistance_))) {
            float s = stringSimilarity(normalizedWord, result.normalizedText);
            if (s >= threshold(result.term)) matches.push_back({result.term, s, 1});
        }
        if (firstJoin) {
            for (const auto& result : bkTree_->search(two, radius(two, bkTreeMaxDistance_))) {
                float s = scaled(two, result.normalizedText);
                if (s >= threshold(result.term)) matches.push_back({result.term, s, 2});
            }
        }
        if (secondJoin && characterCount(three) >= 6) {
            for (const auto& result : bkTree_->search(three, radius(three, bkTreeMaxDistance_))) {
                float s = scaled(three, result.normalizedText);
                if (s >= threshold(result.term)) matches.push_back({result.term, s, 3});
            }
        }
        if (adjacent >= 1) {
            // i counts the words of the phrase, so phrase gets i - 1 followers; with 3 followers i
            // runs from 2 to 4. The cap on the distance is one higher than for joined words.
            for (std::size_t i = 2; i <= std::min<std::size_t>(adjacent + 1, 4); ++i) {
                const std::string query = phrase(i - 1);
                for (const auto& result : bkTree_->search(query, radius(query, bkTreeMaxDistance_ + 1))) {
                    float s = stringSimilarity(query, result.normalizedText);
                    if (s >= threshold(result.term)) matches.push_back({result.term, s, static_cast<int>(i)});
                }
            }
        }
    } else {
        // Without the tree each term is compared directly, by its own text and not by its aliases.
        // A one-word term meets the word and the joined texts, a multi-word term only spaced
        // phrases of 2 to 4 words.
        for (const CustomVocabularyTerm& term : vocabulary_.terms) {
            const std::string form = normalizeForSimilarity(term.text);
            if (form.empty()) continue;
            if (TextForms::wordCount(form) == 1) {
                float s = stringSimilarity(normalizedWord, form);
                if (s >= threshold(term)) matches.push_back({term, s, 1});
                if (firstJoin) {
                    s = scaled(two, form);
                    if (s >= threshold(term)) matches.push_back({term, s, 2});
                }
                if (secondJoin && characterCount(three) >= 6) {
                    s = scaled(three, form);
                    if (s >= threshold(term)) matches.push_back({term, s, 3});
                }
            } else {
                for (std::size_t i = 1; i <= std::min<std::size_t>(adjacent, 3); ++i) {
                    float s = stringSimilarity(phrase(i), form);
                    if (s >= threshold(term)) matches.push_back({term, s, static_cast<int>(i + 1)});
                }
            }
        }
    }
    // Best similarity first and, on a tie, the longer span, so a fuller reading is offered before
    // a part of it. The stable sort leaves remaining ties in the order found.
    std::stable_sort(matches.begin(), matches.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return matches;
}

// Goes through the transcript word by word and asks findCandidateTermsForWord which terms could
// begin there. Each match is then checked as in the term-by-term search: already the term, another
// entry's spelling, length and stopword rules. A false from submit ends the search.
void VocabularyRescorer::wordCentricSearch(Run& run) const {
    const auto& words = run.wordTimings;
    const int wordTotal = static_cast<int>(words.size());
    // Becomes the lowest threshold of any term and widens the tree search. With a run minimum of
    // 0.52 and terms at 0.7 and 0.4 it is 0.4.
    float searchFloor = run.minSimilarity;
    for (const CustomVocabularyTerm& term : vocabulary_.terms)
        searchFloor = std::min(searchFloor, term.minSimilarity.value_or(run.minSimilarity));
    std::vector<std::string> normalized, apostrophe;
    for (const WordTiming& word : words) {
        normalized.push_back(normalizeForSimilarity(word.word));
        apostrophe.push_back(canonicalKey(word.word));
    }
    for (int i = 0; i < wordTotal; ++i) {
        const std::string& word = normalized[static_cast<std::size_t>(i)];
        if (word.empty()) continue;
        std::vector<std::string> following;
        // At most three followers, and none past a word that normalizes to nothing, so a span
        // stays unbroken.
        for (int j = i + 1; j < std::min(i + 4, wordTotal) && !normalized[static_cast<std::size_t>(j)].empty(); ++j)
            following.push_back(normalized[static_cast<std::size_t>(j)]);
        for (const CandidateMatch& match : findCandidateTermsForWord(word, following, run.minSimilarity, searchFloor)) {
            const CustomVocabularyTerm& term = match.term;
            if (static_cast<long>(characterCount(term.text)) < vocabulary_.minTermLength) continue;
            const std::vector<int>* tokens = termTokens(term);
            if (!tokens) continue;
            const int length = match.spanLength;
            if (i + length > wordTotal) continue;
            const std::vector<int> span = indices(i, length);
            const std::string phrase = length == 1 ? words[static_cast<std::size_t>(i)].word : joinedWords(words, i, length);
            std::vector<std::string> spanWords(normalized.begin() + i, normalized.begin() + i + length);
            std::string normalizedPhrase = word;
            for (int j = 1; j < length; ++j) normalizedPhrase += " " + spanWords[static_cast<std::size_t>(j)];
            if (isCanonicalMatch(lexicalPhrase(apostrophe, span), canonicalKey(term.text))) continue;
            const std::vector<std::string> formSet = formTexts(buildNormalizedForms(term));
            if (vocabularyNormalizedSet_.contains(normalizedPhrase) && !contains(formSet, normalizedPhrase)) continue;
            // The plain threshold was already applied when the match was found. It is worked out
            // again because spans of two or more words need at least 0.55 and the rules below may
            // change it further.
            float threshold = term.minSimilarity.value_or(run.minSimilarity);
            if (length >= 2) threshold = std::max(threshold, 0.55f);
            if (length == 1) {
                threshold = checkLengthRatioRules(word, term.text, match.similarity, threshold);
                if (checkStopwordRules(word, 1, spanWords, term.text, formSet, threshold).shouldSkip) continue;
            } else {
                threshold = checkStopwordRules(word, length, spanWords, term.text, formSet, threshold).adjustedMinSimilarity;
            }
            if (match.similarity < threshold) continue;
            // No alias is reported, as this search compares with the terms' own texts only.
            Candidate candidate{Origin::wordCentric, phrase, term.text, std::nullopt, *tokens, match.similarity, length,
                                span, tokenRange(span, words), words[static_cast<std::size_t>(i)].startTime,
                                words[static_cast<std::size_t>(i + length - 1)].endTime};
            if (!submit(run, std::move(candidate))) return;
        }
    }
}

// Both searches and the rescue go through here, so they share one source for a term's forms.
std::vector<TextForms::NormalizedForm> VocabularyRescorer::buildNormalizedForms(const CustomVocabularyTerm& term) const {
    return TextForms::buildNormalizedForms(term, normalizedTermForms_, vocabulary_);
}

}  // namespace sonavel
