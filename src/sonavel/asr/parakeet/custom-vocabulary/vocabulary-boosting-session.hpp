#pragma once
// Vocabulary boosting in one call for any recogniser: the usable vocabulary (every term with
// CTC token ids), a keyword spotter over the CTC model pair, a rescorer and the thresholds.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sonavel/asr/parakeet/custom-vocabulary/context-biasing-constants.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/vocabulary-rescorer.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

class VocabularyBoostingSession {
public:
    struct Thresholds {
        static constexpr float defaultDetectionMinScore = -6.5f;
        std::optional<float> cbw;  // none: the vocabulary-size fallback
        std::optional<float> minSimilarity;  // none: the fallback; never below the vocabulary's own
        double marginSeconds = 0.5;  // seconds around a candidate span
        float detectionMinScore = defaultDetectionMinScore;  // lowest spotter score of a detected term
        static Thresholds defaultThresholds() { return {}; }
        bool operator==(const Thresholds&) const = default;
    };

    // The rescorer preset for recognisers whose caller gives none: fixed rescue floors,
    // no confident-word gate. Read from the environment once per process.
    static const VocabularyRescorer::Config& itnDefaultConfig();

    // Tokenises terms that lack CTC ids (dropping those without any). Throws
    // CtcTokenizer::Error when the tokenizer is needed or the rescorer made and it cannot load.
    VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                              const std::optional<VocabularyRescorer::Config>& config, Thresholds thresholds);

    // The rescored text with the detected terms, or none when nothing changed and no term was
    // heard. Never throws: a failed model run is logged and gives none.
    std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                             const std::vector<TokenTiming>& tokenTimings,
                                                             std::span<const float> audioSamples) const;
    bool hasCTCRescoringCandidates(const std::string& text, const std::vector<TokenTiming>& tokenTimings) const;

    // By start time: the first detection of each term (case-insensitive) scoring at least minScore.
    static std::vector<std::string> detectedTermTexts(const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
                                                      float minScore);

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const Thresholds& thresholds() const { return thresholds_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }
    float effectiveMinSimilarity() const;
    float effectiveCbw() const;

private:
    AppLogger logger_;
    CustomVocabularyContext vocabulary_;
    Thresholds thresholds_;
    std::optional<CtcKeywordSpotter> spotter_;
    std::optional<VocabularyRescorer> rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace sonavel
