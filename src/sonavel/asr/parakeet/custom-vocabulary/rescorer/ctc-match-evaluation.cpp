// The acoustic decision on one candidate, and the text rules that set a candidate's
// similarity threshold before it.

#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/context-biasing-constants.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/vocabulary-rescorer.hpp"
#include "sonavel/shared/string-utils.hpp"

namespace sonavel {
namespace {

using C = ContextBiasingConstants;
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Order is part of the data here: multiWordStopwords cuts this list at the positions of "go", "i"
// and "just", so a word's place decides which rule sees it. A word added among the verbs or after
// "just" affects single-word spans alone, while one added before "go" also affects longer spans.
// The three marker words have to stay first in their groups.
const std::vector<std::string_view>& stopwordList() {
    static const std::vector<std::string_view> words = {
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then",
        "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about",
        "into", "over", "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being",
        "am", "have", "has", "had", "do", "does", "did", "will", "would", "can", "could",
        // verbs
        "go", "goes", "went", "come", "comes", "came", "get", "got", "take", "took", "make", "made", "say", "said",
        "see", "saw", "know", "knew", "think", "thought",
        // pronouns and question words
        "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "its",
        "our", "their", "this", "that", "these", "those", "who", "what", "which", "where", "when", "how", "why",
        // adverbs and adjectives
        "just", "also", "only", "even", "still", "now", "here", "there", "very", "well", "back", "way", "own", "new",
        "old", "good", "great", "first", "last"};
    return words;
}

const std::unordered_set<std::string>& stopwords() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> words;
        for (std::string_view word : stopwordList()) words.emplace(word);
        return words;
    }();
    return set;
}

// Takes two slices of the list: from the start up to "go", and from "i" up to "just". A longer
// span that holds "make" or "new" therefore gets no stricter threshold on their account, while one
// that holds "the" or "your" does.
const std::unordered_set<std::string>& multiWordStopwords() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> words;
        const auto& all = stopwordList();
        // A word that is not found yields the list's size, so dropping "go" from the list would
        // put every word in this set, and dropping "i" would leave the pronouns out.
        auto at = [&](std::string_view word) { return std::find(all.begin(), all.end(), word) - all.begin(); };
        for (auto i = 0; i < at("go"); ++i) words.emplace(all[i]);
        for (auto i = at("i"); i < at("just"); ++i) words.emplace(all[i]);
        return words;
    }();
    return set;
}

// Turns infinities and NaN into an absent value, so the raw score fields of a result hold either a
// usable number or nothing.
std::optional<float> finite(float value) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::string firstWord(const std::string& phrase) {
    auto pieces = StringUtils::splitDroppingEmpty(phrase, ' ');
    return pieces.empty() ? phrase : std::string(pieces.front());
}

std::string score(float value) { return fmt::format("{:.2f}", value); }

}  // namespace

bool VocabularyRescorer::isStopword(const std::string& normalizedWord) { return stopwords().contains(normalizedWord); }

bool VocabularyRescorer::isMultiWordStopword(const std::string& normalizedWord) {
    return multiWordStopwords().contains(normalizedWord);
}

// Raises the similarity threshold for a short word set against a much longer term. Lengths count
// grapheme clusters, so a letter with a combining accent counts once. Both conditions must hold: a
// long word with a low ratio, or a short word of similar length to the term, keeps the caller's
// threshold.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float, float minSimilarity) {
    const auto wordLength = platform::graphemeClusters(normalizedWord).size();
    const auto termLength = platform::graphemeClusters(vocabTerm).size();
    // An empty term has no ratio; returning here avoids a division by zero.
    if (termLength == 0) return minSimilarity;
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    if (ratio < C::lengthRatioThreshold && wordLength <= static_cast<std::size_t>(C::shortWordMaxLength))
        return std::max(minSimilarity, C::shortWordSimilarity);
    return minSimilarity;
}

// The first value returned flags a span to be skipped, the second is the threshold to use. A
// single stopword is flagged unless it is exactly one of the term's own forms, so a term spelled
// like a common word can still match it. A longer span is not flagged; one listed word in it
// raises the threshold to at least stopwordSpanSimilarity.
VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord,
                                                                            int spanLength,
                                                                            const std::vector<std::string>& spanWords,
                                                                            const std::string&,
                                                                            const std::vector<std::string>& termForms,
                                                                            float currentSimilarity) {
    if (spanLength <= 1) {
        const bool ownForm = std::find(termForms.begin(), termForms.end(), normalizedWord) != termForms.end();
        return {isStopword(normalizedWord) && !ownForm, currentSimilarity};
    }
    for (const std::string& word : spanWords)
        if (isMultiWordStopword(word)) return {false, std::max(currentSimilarity, C::stopwordSpanSimilarity)};
    return {false, currentSimilarity};
}

// Replaces a reason that quotes scores when one of those scores is not a usable number. Such
// reasons are recognised by the " > " or " <= " that evaluateCTCMatch puts between them; its
// early-exit reasons have neither sign and pass through unchanged. For example, a term scoring
// minus infinity against a finite original gives a "<=" text, which becomes the "rejected"
// sentence.
std::string VocabularyRescorer::nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                           bool comparisonPassed) {
    if (legacyReason.find(" > ") == std::string::npos && legacyReason.find(" <= ") == std::string::npos)
        return legacyReason;
    if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
    return comparisonPassed ? "CTC comparison passed: one or more finite diagnostic scores were unavailable"
                            : "CTC comparison rejected: one or more finite diagnostic scores were unavailable";
}

// Scores the replacement text and the recognised words against the same log-probabilities, adds a
// bias to the replacement and lets it win only if it then scores strictly higher. The early
// returns leave shouldReplace and comparisonWasPerformed untouched, which is how submit tells
// "could not compare" from "compared and lost". The frame duration must not be zero, since times
// are divided by it.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(
    const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
    const RecognizedVocabularySpans& recognizedSpans, const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
    double marginSeconds) const {
    requireValidSpan(candidate, wordTimings);
    const int frames = static_cast<int>(logProbs.size());
    const ProtectedWindow window =
        protectedSearchWindow(candidate, wordTimings, recognizedSpans, frameDuration, frames, marginSeconds);
    const std::string replacementText = preservingPossessive(candidate.vocabTerm, candidate.originalPhrase);

    // The candidate's stored tokens belong to the bare term. If the possessive step changed the
    // text, it has to be encoded again, or the score would describe different text from what is
    // inserted. Without a tokenizer the stored tokens are the fallback.
    std::vector<int> boundaryTokens = replacementText == candidate.vocabTerm || !ctcTokenizer_
                                          ? candidate.vocabTokens
                                          : ctcTokenizer_->encode(replacementText);
    const CtcSpot boundary =
        spotter_.ctcWordSpotConstrained(logProbs, boundaryTokens, window.frames.lower, window.frames.upper);

    CTCMatchResult result;
    result.replacement = candidate.vocabTerm;
    if (!ctcTokenizer_) {
        result.originalScore = minusInfinity;
        result.boostedVocabScore = boundary.score;
        result.rawVocabularyCTCScore = finite(boundary.score);
        result.reason = "No tokenizer available";
        return result;
    }

    std::optional<IndexRange> acoustic;
    if (boundary.startFrame < boundary.endFrame) acoustic = IndexRange{boundary.startFrame, boundary.endFrame};
    std::vector<int> chosen = boundaryTokens;
    float vocabScore = boundary.score;
    // The term may also be heard joined to the word before it, so it is scored a second time
    // without the word-boundary marker. A tie keeps the marked form. Score, tokens and frame range
    // must switch together: the token count sets the bias below, and the range is used later in
    // arbitration.
    const std::vector<int> unmarked = ctcTokenizer_->encodeWithoutBoundary(replacementText);
    if (!unmarked.empty() && unmarked != boundaryTokens) {
        const CtcSpot plain = spotter_.ctcWordSpotConstrained(logProbs, unmarked, window.frames.lower, window.frames.upper);
        if (plain.score > boundary.score) {
            vocabScore = plain.score;
            chosen = unmarked;
            acoustic = plain.startFrame < plain.endFrame ? std::optional(IndexRange{plain.startFrame, plain.endFrame})
                                                         : std::nullopt;
        }
    }

    const std::vector<int> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        result.originalScore = minusInfinity;
        result.boostedVocabScore = vocabScore;
        result.rawVocabularyCTCScore = finite(vocabScore);
        result.reason = "Empty tokens for original phrase";
        return result;
    }

    // The casts drop fractions. With 0.08 s frames, a 0.5 s margin is 6 frames, and a span from
    // 1.0 to 1.4 s runs from frame 12 to 17, so the original is searched from 6 to 23, clipped to
    // the matrix. This window is separate from the protected one used for the term.
    const int marginFrames = static_cast<int>(marginSeconds / frameDuration);
    const int startFrame = static_cast<int>(candidate.spanStartTime / frameDuration);
    const int endFrame = static_cast<int>(candidate.spanEndTime / frameDuration);
    const float originalScore = spotter_
                                    .ctcWordSpotConstrained(logProbs, originalTokens, std::max(0, startFrame - marginFrames),
                                                            std::min(endFrame + marginFrames, frames))
                                    .score;

    // Recognised words with fewer frames than tokens cannot be scored: the comparison is
    // not made and the words stay, rather than letting any finite term score win.
    if (!std::isfinite(originalScore)) {
        result.originalScore = minusInfinity;
        result.boostedVocabScore = vocabScore;
        result.rawVocabularyCTCScore = finite(vocabScore);
        result.reason = "Original phrase spans fewer frames than its tokens";
        return result;
    }

    const float baseBoost = config_.adaptiveCbw(cbw, static_cast<int>(chosen.size()));
    // The gate needs every word of the span to carry a confidence at or above the minimum; a
    // single word with a lower or absent confidence switches it off. Close spellings are exempt
    // and keep their bias.
    bool confidentWords = config_.confidentWordBiasGate && !isCloseSpelling(candidate) && !candidate.spanIndices.empty();
    for (int index : candidate.spanIndices) {
        if (!confidentWords) break;
        if (index < 0 || index >= static_cast<int>(wordTimings.size())) confidentWords = false;
        else {
            const auto& confidence = wordTimings[static_cast<std::size_t>(index)].minConfidence;
            confidentWords = confidence && *confidence >= C::confidentWordMinConfidence;
        }
    }
    const bool unsupportedDuplicate = window.createsAdjacentDuplicate && !isTextSupportedRepetition(candidate);
    // Removes a positive bias but keeps a negative one. With a bias of 3, a term at -4 reaches -1
    // and beats an original at -3; with the bias held to 0 it stays at -4 and loses.
    const float effectiveBoost = unsupportedDuplicate || confidentWords ? std::min(baseBoost, 0.0f) : baseBoost;

    result.boostedVocabScore = vocabScore + effectiveBoost;
    result.originalScore = originalScore;
    result.shouldReplace = originalScore < result.boostedVocabScore;
    // The 1 ms tolerance stops rounding errors from adding a frame when a time lies on a frame
    // edge. At 0.08 s per frame, 0.16 to 0.40 s gives 2.01 and 4.99, hence frames 2 to 5.
    const int a = static_cast<int>(std::floor((candidate.spanStartTime + 0.001) / frameDuration));
    const int b = static_cast<int>(std::ceil((candidate.spanEndTime - 0.001) / frameDuration));
    result.sourceFrameRange = IndexRange{a, std::max(a, b)};
    result.replacement = TextForms::preserveCapitalization(firstWord(candidate.originalPhrase), replacementText);
    const std::string prefix = candidate.spanIndices.size() >= 2 ? "CTC-vs-CTC (multi-word)" : "CTC-vs-CTC";
    // The spaced comparison sign is what nonNumericComparisonReason searches for, so a change to
    // this format must be matched there.
    result.reason = fmt::format("{}: '{}'={} {} '{}'={}", prefix, replacementText, score(result.boostedVocabScore),
                                result.shouldReplace ? ">" : "<=", candidate.originalPhrase, score(originalScore));
    result.comparisonWasPerformed = true;
    result.rawVocabularyCTCScore = finite(vocabScore);
    result.rawOriginalCTCScore = finite(originalScore);
    result.effectiveBoost = finite(effectiveBoost);
    result.acousticFrameRange = acoustic;
    return result;
}

}  // namespace sonavel
