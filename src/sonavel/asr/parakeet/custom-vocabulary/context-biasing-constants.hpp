#pragma once
// Every fixed threshold and default of vocabulary boosting, read from this one place,
// with the five defaults the environment may override and the parsers for them.

#include <cstdint>
#include <optional>
#include <string>

namespace sonavel {

struct ContextBiasingConstants {
    static constexpr int wildcardTokenId = -1;  // any one symbol in a keyword; not counted as a token
    static constexpr int defaultBlankId = 1024;  // id of the CTC blank token
    static constexpr float defaultMinSpotterScore = -15.0f;  // spotter minimum when the caller gives none
    static constexpr float defaultMinVocabCtcScore = -12.0f;  // default of a vocabulary's minCtcScore
    static constexpr float ctcTemperature = 1.0f;  // logits are divided by it before the log-softmax
    static constexpr float blankBias = 0.0f;  // subtracted from the blank's log-probability per frame
    static constexpr float minSimilarityFloor = 0.5f;  // floor offered to callers
    static constexpr float defaultMinSimilarity = 0.52f;  // default of a vocabulary's minSimilarity
    static constexpr float defaultMinCombinedConfidence = 0.54f;  // default of minCombinedConfidence
    static constexpr float lengthRatioThreshold = 0.75f;  // word length / term length below which a short word needs more
    static constexpr float shortWordSimilarity = 0.8f;  // the similarity a short word then needs
    static constexpr float stopwordSpanSimilarity = 0.85f;  // the similarity of a multi-word span holding a stopword
    static constexpr float confidentWordMinConfidence = 0.99f;  // lowest token confidence of a confident word
    static constexpr float closeSpellingSimilarity = 0.8f;  // similarity of a close spelling
    static constexpr float defaultCbw = 3.0f;  // context-biasing weight offered to callers
    static constexpr float defaultAlpha = 0.5f;  // default of a vocabulary's alpha
    static constexpr double defaultMarginSeconds = 0.1;  // seconds around a word's span when its window is cut
    static constexpr int largeVocabThreshold = 10;  // more terms than this is a large vocabulary
    static constexpr int extraLargeVocabThreshold = 100;  // more terms than this is extra large
    static constexpr int baselineTokenCountForThreshold = 3;  // tokens up to which the spotter minimum is not relaxed
    static constexpr float thresholdRelaxationPerToken = 1.0f;  // relaxation per keyword token beyond the baseline
    static constexpr int defaultReferenceTokenCount = 3;  // default of the rescorer's referenceTokenCount
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr int shortWordMaxLength = 4;  // characters of a short recognised word
    static constexpr bool useBkTree = false;  // whether the rescorer searches candidates through a BK-tree
    static constexpr int bkTreeMaxDistance = 3;  // largest edit distance of a BK-tree search

    // Read from the environment at every call; a missing or unparsable value gives the fallback.
    static int defaultShortTermCbwTaperPivot();  // SONAVEL_CBW_TAPER_PIVOT, else 1
    static float defaultShortTermCbwTaperExponent();  // SONAVEL_CBW_TAPER_EXP, else 2.0
    static float defaultSpotterRescueMinSimilarity();  // SONAVEL_SPOTTER_MIN_SIM, else 0.0
    static float defaultSpotterRescueMultiWordMinSimilarity();  // SONAVEL_SPOTTER_MIN_SIM_MULTI, else 0.0
    static bool defaultSpotterRescueEnabled();  // SONAVEL_SPOTTER_RESCUE, else true

    struct VocabSizeConfig {
        float minSimilarity = 0;
        float cbw = 0;
        bool operator==(const VocabSizeConfig&) const = default;
    };
    static VocabSizeConfig rescorerConfig(int forVocabSize);

    // An optional sign and decimal digits that fit 64 bits, nothing else.
    static std::optional<std::int64_t> envInt(const std::string& name);
    // The whole value as a C-locale float, no leading white space.
    static std::optional<float> envFloat(const std::string& name);
    // 1, true, yes, on and 0, false, no, off in any letter case.
    static std::optional<bool> envBool(const std::string& name);

    // The same rules on a value rather than a variable.
    static std::optional<std::int64_t> parseInt(const std::string& value);
    static std::optional<float> parseFloat(const std::string& value);
    static std::optional<bool> parseBool(const std::string& value);

    // The spotter's minimum for a keyword of tokenCount tokens: the given minimum relaxed by
    // thresholdRelaxationPerToken per token beyond the baseline, else defaultMinSpotterScore.
    static float spotterThreshold(std::optional<float> minScore, std::size_t tokenCount);
};

}  // namespace sonavel
