// One rescoring run: the entry operations, the candidate pipeline, evidence records and the
// arbitration of overlapping winners.

#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/rescoring-run.hpp"

#include <algorithm>
#include <cmath>

#include "sonavel/asr/parakeet/custom-vocabulary/context-biasing-constants.hpp"

namespace sonavel {
namespace {

using Outcome = VocabularyRescorer::LegacyApplicationOutcome;

// A stored infinity or NaN counts as missing, just like an empty optional.
bool available(const std::optional<float>& score) { return score && std::isfinite(*score); }

std::optional<float> ifAvailable(const std::optional<float>& score) {
    return available(score) ? score : std::nullopt;
}

// Tells whether the frames where the term was heard lie within the frames of the words it would
// replace; equal edges count as inside. For source frames 12 to 20, a hit at 12 to 18 is inside
// and one at 10 to 18 is not. If either range is absent the answer is false, so arbitration treats
// that entry as poorly aligned.
bool alignmentInside(const VocabularyRescorer::PendingReplacement& pending) {
    const auto& acoustic = pending.result.acousticFrameRange;
    const auto& source = pending.result.sourceFrameRange;
    return acoustic && source && acoustic->lower >= source->lower && acoustic->upper <= source->upper;
}

bool acousticOverlap(const VocabularyRescorer::PendingReplacement& a, const VocabularyRescorer::PendingReplacement& b) {
    return a.result.acousticFrameRange && b.result.acousticFrameRange &&
           a.result.acousticFrameRange->overlaps(*b.result.acousticFrameRange);
}

bool shareWord(const std::vector<int>& a, const std::vector<int>& b) {
    return std::any_of(a.begin(), a.end(), [&](int index) { return std::find(b.begin(), b.end(), index) != b.end(); });
}

}  // namespace

// Joins the token ranges of a span's words into one half-open range, or gives nothing if they do
// not form an unbroken run. Words with tokens 4 to 6 and 6 to 9 give 4 to 9; if the second began
// at 7, the result would be empty. An empty span, an index out of bounds or a word without a range
// also gives nothing.
std::optional<IndexRange> VocabularyRescorer::tokenRange(const std::vector<int>& spanIndices,
                                                         const std::vector<WordTiming>& wordTimings) {
    if (spanIndices.empty()) return std::nullopt;
    for (int index : spanIndices)
        if (index < 0 || index >= static_cast<int>(wordTimings.size())) return std::nullopt;
    const auto& first = wordTimings[static_cast<std::size_t>(spanIndices.front())].tokenRange;
    if (!first) return std::nullopt;
    int end = first->upper;
    for (std::size_t i = 1; i < spanIndices.size(); ++i) {
        // The indices must rise by exactly one, so a span such as 3, 5 is refused even if its
        // token ranges happen to touch.
        if (spanIndices[i] != spanIndices[i - 1] + 1) return std::nullopt;
        const auto& range = wordTimings[static_cast<std::size_t>(spanIndices[i])].tokenRange;
        if (!range || range->lower != end) return std::nullopt;
        end = range->upper;
    }
    if (end < first->lower) return std::nullopt;
    return IndexRange{first->lower, end};
}

// Receives each candidate from the search. The return value tells the search whether to go on, not
// whether the candidate was accepted: a candidate that is dropped or loses its comparison still
// returns true. Winners are only queued here; the words change later in finalizeReplacements, once
// overlaps are settled.
bool VocabularyRescorer::submit(Run& run, CTCMatchCandidate candidate) const {
    if (!preservesRecognizedSpans(candidate, run.recognizedSpans, run.wordTimings)) return true;
    // In a probe, the first candidate that passes the span check answers the question. Returning
    // before evaluateCTCMatch is essential, because hasCTCRescoringCandidates supplies an empty
    // matrix and a frame duration of zero.
    if (run.candidateFound) {
        *run.candidateFound = true;
        run.stopped = true;
        return false;
    }
    CTCMatchResult result = evaluateCTCMatch(candidate, run.wordTimings, run.recognizedSpans, run.logProbs,
                                             run.frameDuration, run.cbw, run.marginSeconds);
    std::optional<int> id;
    if (run.evidence) {
        auto& records = run.evidence->candidates;
        CandidateEvidence record;
        // The ID is the record's index at the time it is added. The pending entry carries the same
        // ID, which later links the arbitration result back to this record. Without evidence
        // collection the ID stays empty.
        record.candidateID = static_cast<int>(records.size());
        id = record.candidateID;
        const auto& span = candidate.spanIndices;
        // The range is half-open, so words 3 and 4 are stored as 3 to 5.
        if (!span.empty()) record.wordRange = {span.front(), span.back() + 1};
        // A byte range is recorded only if every word in the span was located in the transcript
        // and the text between the outer edges normalises to the same form as the original phrase.
        // Otherwise the field is left unset instead of pointing at different text.
        if (!record.wordRange.empty() && record.wordRange.upper <= static_cast<int>(run.baseWordUTF8Ranges.size())) {
            bool all = true;
            for (int i = record.wordRange.lower; i < record.wordRange.upper; ++i) all = all && run.baseWordUTF8Ranges[i];
            if (all) {
                const ByteRange bytes{run.baseWordUTF8Ranges[record.wordRange.lower]->lower,
                                      run.baseWordUTF8Ranges[record.wordRange.upper - 1]->upper};
                auto text = TextForms::substring(run.transcript, bytes);
                if (text && TextForms::normalizeForSimilarity(*text) ==
                                TextForms::normalizeForSimilarity(candidate.originalPhrase))
                    record.baseTextUTF8Range = bytes;
            }
        }
        const bool passed = result.comparisonWasPerformed && result.shouldReplace;
        // The reason quotes numbers, so it is kept as it stands only when both raw scores and the
        // bias are available.
        if (!available(result.rawVocabularyCTCScore) || !available(result.rawOriginalCTCScore) ||
            !available(result.effectiveBoost))
            record.reason = nonNumericComparisonReason(result.reason, result.comparisonWasPerformed, passed);
        else
            record.reason = result.reason;
        record.comparisonPassed = passed;
        // "Applied" is provisional at this point: it means the comparison was won.
        // reconcileLegacyOutcomes corrects it for winners that lose their words to another
        // replacement.
        record.legacyOutcome = passed                          ? Outcome::applied
                               : result.comparisonWasPerformed ? Outcome::rejectedByComparison
                                                               : Outcome::unavailableEvidence;
        record.origin = candidate.origin;
        record.basePhrase = candidate.originalPhrase;
        record.canonicalTerm = candidate.vocabTerm;
        record.matchedAlias = candidate.matchedAlias;
        record.similarity = candidate.similarity;
        record.rawVocabularyCTCScore = ifAvailable(result.rawVocabularyCTCScore);
        record.rawOriginalCTCScore = ifAvailable(result.rawOriginalCTCScore);
        record.effectiveBoost = ifAvailable(result.effectiveBoost);
        record.tokenRange = candidate.tokenRange;
        if (std::isfinite(candidate.spanStartTime)) record.startTime = candidate.spanStartTime;
        if (std::isfinite(candidate.spanEndTime)) record.endTime = candidate.spanEndTime;
        records.push_back(std::move(record));
    }
    if (result.shouldReplace) {
        // The similarity is read before the candidate is moved into the pending entry. The move
        // also has to come after the evidence block, which still reads the candidate and the
        // result.
        const float similarity = candidate.similarity;
        run.pending.push_back({id, std::move(candidate), std::move(result), similarity});
    }
    return true;
}

// Settles which winners may be applied when they compete for the same words or the same audio. It
// works greedily through a ranked list: an entry is accepted if none of its words is occupied, and
// its words then become occupied. The set is taken by value, so the caller's copy is unchanged. A
// later, better aligned entry can still evict an accepted one for the same term.
VocabularyRescorer::ReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    const std::vector<PendingReplacement>& pending, std::set<int> occupied) {
    std::vector<const PendingReplacement*> order;
    for (const auto& replacement : pending) order.push_back(&replacement);
    // Similarities are grouped in steps of 0.05 so that small differences do not outweigh span
    // length. 0.86 and 0.84 both round to step 17, so the shorter span goes first; 0.90 is step 18
    // and precedes both. Comparing whole steps also keeps the sort order consistent, which a plain
    // "within 0.05" test would not. Full ties stay in the order submitted.
    auto bucket = [](float similarity) { return std::round(similarity / 0.05f); };
    std::stable_sort(order.begin(), order.end(), [&](const PendingReplacement* a, const PendingReplacement* b) {
        if (bucket(a->similarity) != bucket(b->similarity)) return bucket(a->similarity) > bucket(b->similarity);
        if (a->candidate.spanLength != b->candidate.spanLength) return a->candidate.spanLength < b->candidate.spanLength;
        return a->similarity > b->similarity;
    });
    ReplacementArbitration arbitration;
    auto termKey = [](const PendingReplacement& p) { return TextForms::canonicalKey(p.candidate.vocabTerm); };
    auto supersede = [&](const PendingReplacement& p) {
        if (p.candidateID) arbitration.supersededCandidateIDs.insert(*p.candidateID);
    };
    for (const PendingReplacement* p : order) {
        std::vector<std::size_t> targets;
        // An entry heard outside its own words may be a second reading of audio already used. If
        // an accepted entry has the same term and overlapping frames, this one is dropped, or one
        // utterance would write the term twice.
        if (!alignmentInside(*p)) {
            const bool duplicate = std::any_of(arbitration.accepted.begin(), arbitration.accepted.end(),
                                               [&](const PendingReplacement& a) {
                                                   return termKey(a) == termKey(*p) && acousticOverlap(a, *p);
                                               });
            if (duplicate) {
                supersede(*p);
                continue;
            }
        } else {
            // The reverse case: this entry is well aligned, so it may displace accepted entries
            // for the same term that overlap its audio but are poorly aligned. Entries that share
            // a word with it are not targets; the occupied check below decides those in favour of
            // the one accepted earlier.
            for (std::size_t i = 0; i < arbitration.accepted.size(); ++i) {
                const PendingReplacement& a = arbitration.accepted[i];
                if (!alignmentInside(a) && a.result.acousticFrameRange && termKey(a) == termKey(*p) &&
                    acousticOverlap(a, *p) && !shareWord(a.candidate.spanIndices, p->candidate.spanIndices))
                    targets.push_back(i);
            }
        }
        // This test comes before any eviction, so an entry that cannot be placed itself does not
        // remove others.
        const bool blocked = std::any_of(p->candidate.spanIndices.begin(), p->candidate.spanIndices.end(),
                                         [&](int index) { return occupied.contains(index); });
        if (blocked) {
            supersede(*p);
            continue;
        }
        // Going from the highest index down keeps the remaining indices valid after each erase.
        // The target is a reference into the vector, so its words are released and its ID recorded
        // before it is erased. Released words are open to entries later in the order, but entries
        // already superseded are not tried again.
        for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
            const PendingReplacement& target = arbitration.accepted[*it];
            for (int index : target.candidate.spanIndices) occupied.erase(index);
            supersede(target);
            arbitration.accepted.erase(arbitration.accepted.begin() + static_cast<long>(*it));
        }
        arbitration.accepted.push_back(*p);
        for (int index : p->candidate.spanIndices) occupied.insert(index);
    }
    return arbitration;
}

// Only records that won their comparison are rewritten, to applied or superseded by overlap.
// Rejected and unavailable records keep the outcome submit gave them.
void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<int>& applied) {
    for (CandidateEvidence& record : candidates)
        if (record.comparisonPassed)
            record.legacyOutcome = applied.contains(record.candidateID) ? Outcome::applied : Outcome::supersededByOverlap;
}

// Applies the accepted replacements to the word list, updates the evidence and joins the words
// into the output text. It must run after the search has ended, since arbitration needs the full
// set of winners.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(Run& run) const {
    ReplacementArbitration arbitration = arbitratePendingReplacements(run.pending, run.replacedIndices);
    std::set<int> applied;
    for (const PendingReplacement& p : arbitration.accepted) {
        const auto& span = p.candidate.spanIndices;
        if (!span.empty()) {
            std::vector<std::string> spanWords;
            // The span's words are collected before they are overwritten, because their outer
            // punctuation is carried over to the new text.
            for (int index : span) spanWords.push_back(run.modifiedWords[static_cast<std::size_t>(index)].word);
            std::string text = preservingBoundaryPunctuation(p.result.replacement, spanWords);
            // The first word takes the whole replacement and the others become empty, which keeps
            // the indices of later spans valid. Replacing words 0 and 1 of "data base server" with
            // "Database" leaves "Database", "" and "server"; the join below skips the empty one
            // and gives "Database server".
            for (std::size_t i = 0; i < span.size(); ++i)
                run.modifiedWords[static_cast<std::size_t>(span[i])].word = i == 0 ? text : std::string();
            run.replacedIndices.insert(span.begin(), span.end());
            run.replacements.push_back({p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                                        p.result.boostedVocabScore, true, p.result.reason});
        }
        if (p.candidateID) applied.insert(*p.candidateID);
    }
    if (run.evidence) reconcileLegacyOutcomes(run.evidence->candidates, applied);
    RescoreOutput output;
    for (const auto& word : run.modifiedWords) {
        if (word.word.empty()) continue;
        if (!output.text.empty()) output.text += ' ';
        output.text += word.word;
    }
    output.replacements = run.replacements;
    output.wasModified = !output.replacements.empty();
    return output;
}

// Shared path behind the three public entry operations. The evidence pointer turns on record
// keeping, and the candidateFound pointer turns the run into a probe that changes no text.
// Whichever search runs passes its candidates to submit.
VocabularyRescorer::RescoreOutput VocabularyRescorer::runSearch(const std::string& transcript,
                                                                const std::vector<WordTiming>& wordTimings,
                                                                const CtcLogProbMatrix& logProbs, double frameDuration,
                                                                float cbw, double marginSeconds, float minSimilarity,
                                                                CandidateEvidenceOutput* evidence,
                                                                bool* candidateFound) const {
    const RescoreOutput early{transcript, {}, false, {}};
    // An empty matrix ends a scoring run with the transcript unchanged, but a probe goes on
    // because it does not read scores.
    if (wordTimings.empty() || (!candidateFound && logProbs.empty())) return early;
    Run run(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
    run.evidence = evidence;
    if (evidence) run.baseWordUTF8Ranges = TextForms::alignBaseWordsToUTF8Ranges(transcript, run.words());
    run.candidateFound = candidateFound;
    // One entry is made per word timing, in the same order, so span indices address both lists.
    for (const WordTiming& word : wordTimings) run.modifiedWords.push_back({word.word, word.startTime, word.endTime});
    // The recognised spans must be set before the search starts, as submit uses them to filter and
    // score each candidate.
    run.recognizedSpans = recognizedVocabularySpans(wordTimings, vocabulary_.terms);
    if (useBKTree_) wordCentricSearch(run);
    else termCentricSearch(run);
    if (run.stopped || candidateFound) return early;
    return finalizeReplacements(run);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcLogProbMatrix& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
    return runSearch(transcript, buildWordTimings(tokenTimings), logProbs, frameDuration, cbw, marginSeconds,
                     minSimilarity, nullptr, nullptr);
}

// Runs the full pipeline for its records and discards the rewritten text. Arbitration is still
// needed, since it decides which winners are marked applied. With no words or no log-probabilities
// the candidate list comes back empty, while the base words are still filled in.
VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const CtcLogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    const std::vector<WordTiming> wordTimings = buildWordTimings(tokenTimings);
    CandidateEvidenceOutput evidence{transcript, {}, {}};
    for (const WordTiming& word : wordTimings) evidence.baseWords.push_back(word.word);
    runSearch(transcript, wordTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity, &evidence, nullptr);
    return evidence;
}

// Tells cheaply, without acoustic scores, whether rescoring could have anything to do. True does
// not promise a replacement, just that the scoring pass is worth running.
bool VocabularyRescorer::hasCTCRescoringCandidates(const std::string& transcript,
                                                   const std::vector<TokenTiming>& tokenTimings,
                                                   float minSimilarity) const {
    if (vocabulary_.terms.empty() || tokenTimings.empty()) return false;
    // With spotter rescue enabled, a vocabulary within the size limit and no BK-tree, the answer
    // is true without a text search.
    if (config_.spotterRescueEnabled &&
        static_cast<int>(vocabulary_.terms.size()) <= ContextBiasingConstants::largeVocabThreshold && !useBKTree_)
        return true;
    bool found = false;
    // The empty matrix and zero timings are placeholders. They are acceptable only because a
    // non-null found pointer makes submit stop before scoring.
    const CtcLogProbMatrix none;
    runSearch(transcript, buildWordTimings(tokenTimings), none, 0, 0, 0, minSimilarity, nullptr, &found);
    return found;
}

}  // namespace sonavel
