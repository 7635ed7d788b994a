#pragma once
// The vocabulary rescorer: for every span of recognised words that resembles a vocabulary
// term, the constrained CTC score of the term (with a context-biasing boost) is compared
// with that of the recognised words over the same audio, and the term is written into the
// text where it wins. Candidates come from text searches (term by term, or word by word)
// and from keyword-spotter detections; overlapping winners are arbitrated.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "sonavel/asr/parakeet/custom-vocabulary/bk-tree/bk-tree.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/text-forms.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescoring-result.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-keyword-spotter.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-tokenizer.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-result.hpp"

namespace sonavel {

// A half-open range of indices (words, tokens or frames).
struct IndexRange {
    int lower = 0;
    int upper = 0;
    bool empty() const { return upper <= lower; }
    bool overlaps(const IndexRange& other) const {
        return !empty() && !other.empty() && lower < other.upper && other.lower < upper;
    }
    bool operator==(const IndexRange&) const = default;
    auto operator<=>(const IndexRange&) const = default;
};

class VocabularyRescorer {
public:
    struct Config {
        bool useAdaptiveThresholds = true;  // switches adaptiveCbw on
        int referenceTokenCount = 3;  // token count above which the weight grows
        int shortTermCbwTaperPivot = 1;  // token count below which the weight tapers; below 2: off
        float shortTermCbwTaperExponent = 2.0f;  // exponent of the taper
        float spotterRescueMinSimilarity = 0.0f;  // similarity floor of a one-word rescue span
        float spotterRescueMultiWordMinSimilarity = 0.0f;  // the same for longer spans
        bool spotterRescueEnabled = true;  // switches the spotter rescue on
        bool confidentWordBiasGate = true;  // no positive boost over confidently recognised words

        // Built from the environment once per process, at first use.
        static const Config& defaultConfig();
        float adaptiveCbw(float baseCbw, int tokenCount) const;
        bool operator==(const Config&) const = default;
    };

    struct WordTiming {
        std::string word;  // without the word-boundary mark, trimmed of spaces and tabs
        double startTime = 0;  // start of its first token, seconds
        double endTime = 0;  // end of its last token
        std::optional<IndexRange> tokenRange;  // absent when a skipped token lies inside the word
        std::optional<float> minConfidence;  // lowest token confidence; absent when not finite
        bool operator==(const WordTiming&) const = default;
    };

    enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
    enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };

    struct CTCMatchCandidate {
        CandidateOrigin origin = CandidateOrigin::termCentricSingleWord;
        std::string originalPhrase;  // the span's words joined by single spaces
        std::string vocabTerm;  // the term's text
        std::optional<std::string> matchedAlias;
        std::vector<int> vocabTokens;
        float similarity = 0;
        int spanLength = 0;
        std::vector<int> spanIndices;  // ascending and consecutive
        std::optional<IndexRange> tokenRange;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        bool comparisonWasPerformed = false;
        float originalScore = 0;  // −infinity when not scored
        float boostedVocabScore = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        std::string replacement;
        std::string reason;
        std::optional<IndexRange> acousticFrameRange;  // where the chosen term tokens aligned
        std::optional<IndexRange> sourceFrameRange;  // frames of the span's own words
    };

    struct PendingReplacement {
        std::optional<int> candidateID;
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    struct CandidateEvidence {
        int candidateID = 0;
        CandidateOrigin origin = CandidateOrigin::termCentricSingleWord;
        std::string basePhrase;
        std::string canonicalTerm;
        std::optional<std::string> matchedAlias;
        float similarity = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        IndexRange wordRange;
        std::optional<IndexRange> tokenRange;
        std::optional<ByteRange> baseTextUTF8Range;
        std::optional<double> startTime;
        std::optional<double> endTime;
        bool comparisonPassed = false;
        LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
        std::string reason;
        bool operator==(const CandidateEvidence&) const = default;
    };

    struct CandidateEvidenceOutput {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<CandidateEvidence> candidates;
        bool operator==(const CandidateEvidenceOutput&) const = default;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
        std::vector<std::string> detectedTerms;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int spanLength = 1;
    };

    // The word ranges that already read as a vocabulary term.
    struct RecognizedVocabularySpans {
        std::vector<IndexRange> ranges;  // sorted by lower, then upper bound
        std::vector<std::pair<std::string, std::vector<IndexRange>>> rangesByKey;  // by canonical key
        const std::vector<IndexRange>* rangesFor(const std::string& key) const;
    };

    struct ProtectedWindow {
        IndexRange frames;
        bool createsAdjacentDuplicate = false;
    };

    struct ReplacementArbitration {
        std::vector<PendingReplacement> accepted;
        std::set<int> supersededCandidateIDs;
    };

    // Loads the CTC tokenizer from the folder (else the default 110M folder). Throws
    // CtcTokenizer::Error.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);
    // Without a tokenizer: every evaluation then ends without a comparison.
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                       std::shared_ptr<const CtcTokenizer> tokenizer);

    // The transcript rebuilt from the word timings with the winning terms in place.
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const CtcLogProbMatrix& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;
    // The same run, reporting every candidate that reached the acoustic comparison.
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const CtcLogProbMatrix& logProbs, double frameDuration,
                                                       float cbw, double marginSeconds, float minSimilarity) const;
    // Whether rescoring could change the text, from the text alone.
    bool hasCTCRescoringCandidates(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                   float minSimilarity) const;

    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const Config& config() const { return config_; }
    const TextForms::TermForms& normalizedTermForms() const { return normalizedTermForms_; }
    const std::unordered_set<std::string>& vocabularyNormalizedSet() const { return vocabularyNormalizedSet_; }
    bool useBKTree() const { return useBKTree_; }
    // Switches to the word-centric search, over a tree when one is given.
    void setWordCentricSearch(bool useBKTree, std::shared_ptr<const BKTree> tree);

    // Text rules of the searches.
    static float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                       float currentSimilarity, float minSimilarity);
    struct StopwordDecision {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0;
    };
    static StopwordDecision checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                               const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                               const std::vector<std::string>& termForms, float currentSimilarity);
    static bool isStopword(const std::string& normalizedWord);
    static bool isMultiWordStopword(const std::string& normalizedWord);
    static std::string nonNumericComparisonReason(const std::string& legacyReason, bool comparisonWasPerformed,
                                                  bool comparisonPassed);

    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings,
                                    const RecognizedVocabularySpans& recognizedSpans, const CtcLogProbMatrix& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;

    std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                          const std::vector<std::string>& adjacentNormalized,
                                                          float minSimilarity, std::optional<float> searchFloor) const;

    // Span protection.
    static RecognizedVocabularySpans recognizedVocabularySpans(const std::vector<WordTiming>& wordTimings,
                                                               const std::vector<CustomVocabularyTerm>& canonicalTerms);
    static std::string lexicalPhrase(const std::vector<std::string>& words, const std::vector<int>& indices);
    static bool isCanonicalMatch(const std::string& lexical, const std::string& canonicalKey);
    // Both throw as requireValidSpan does.
    static bool preservesRecognizedSpans(const CTCMatchCandidate& candidate,
                                         const RecognizedVocabularySpans& recognizedSpans,
                                         const std::vector<WordTiming>& wordTimings);
    static ProtectedWindow protectedSearchWindow(const CTCMatchCandidate& candidate,
                                                 const std::vector<WordTiming>& wordTimings,
                                                 const RecognizedVocabularySpans& recognizedSpans,
                                                 double frameDuration, int frameCount, double marginSeconds);
    static bool isTextSupportedRepetition(const CTCMatchCandidate& candidate);
    static bool isCloseSpelling(const CTCMatchCandidate& candidate);
    static std::string preservingPossessive(const std::string& replacement, const std::string& recognized);
    static std::string preservingBoundaryPunctuation(const std::string& replacement,
                                                     const std::vector<std::string>& spanWords);

    // Throws std::invalid_argument unless the span indices are ascending, consecutive
    // indices of the word timings.
    static void requireValidSpan(const CTCMatchCandidate& candidate, const std::vector<WordTiming>& wordTimings);

    // Arbitration of overlapping winners.
    static ReplacementArbitration arbitratePendingReplacements(const std::vector<PendingReplacement>& pending,
                                                               std::set<int> occupiedIndices);
    static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates, const std::set<int>& applied);
    static std::optional<IndexRange> tokenRange(const std::vector<int>& spanIndices,
                                                const std::vector<WordTiming>& wordTimings);

    // The first run of consecutive words overlapping [start, end], else the word nearest to
    // its middle when within fallbackRadius seconds.
    static std::vector<int> wordIndices(const std::vector<WordTiming>& words, double start, double end,
                                        double fallbackRadius);
    // The word whose middle is closest to center (the lowest index on a tie), with the distance.
    static std::optional<std::pair<int, double>> nearestWord(const std::vector<WordTiming>& words, double center);
    std::vector<TextForms::NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;

private:
    struct Run;
    RescoreOutput runSearch(const std::string& transcript, const std::vector<WordTiming>& wordTimings,
                            const CtcLogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                            float minSimilarity, CandidateEvidenceOutput* evidence, bool* candidateFound) const;
    void termCentricSearch(Run& run) const;
    void wordCentricSearch(Run& run) const;
    void collectSpotterAnchoredCandidates(Run& run) const;
    // False when the run should stop (probe mode found a candidate).
    bool submit(Run& run, CTCMatchCandidate candidate) const;
    RescoreOutput finalizeReplacements(Run& run) const;

    AppLogger logger_;
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    Config config_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    TextForms::TermForms normalizedTermForms_;
    std::unordered_set<std::string> vocabularyNormalizedSet_;
    bool useBKTree_ = ContextBiasingConstants::useBkTree;
    std::shared_ptr<const BKTree> bkTree_;
    int bkTreeMaxDistance_ = ContextBiasingConstants::bkTreeMaxDistance;
};

std::string_view rawValue(VocabularyRescorer::CandidateOrigin origin);
std::optional<VocabularyRescorer::CandidateOrigin> candidateOrigin(std::string_view rawValue);
std::string_view rawValue(VocabularyRescorer::LegacyApplicationOutcome outcome);
std::optional<VocabularyRescorer::LegacyApplicationOutcome> legacyApplicationOutcome(std::string_view rawValue);

}  // namespace sonavel
