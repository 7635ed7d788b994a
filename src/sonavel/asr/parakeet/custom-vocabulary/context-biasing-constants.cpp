/*
 * Turns process settings and vocabulary sizes into the numbers that tune vocabulary boosting. Each
 * override takes the same path: the variable is read, its text parsed, and an unset variable and
 * an unparsable one both end as no value, which the caller replaces by its fallback. Nothing is
 * cached, so two calls can differ if the environment changes between them. The remaining functions
 * are plain arithmetic on their arguments and the fixed constants.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/context-biasing-constants.hpp"

#include <cstdlib>

#include "platform/text/c-locale-float.hpp"
#include "platform/text/decimal-integer.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

std::optional<std::string> environmentValue(const std::string& name) {
    // The text is copied at once because a later change to the environment may overwrite what
    // getenv points to. A variable set to nothing comes back as an empty string, not as absent.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<std::int64_t> ContextBiasingConstants::parseInt(const std::string& value) {
    return platform::parseDecimalInteger(value);
}

std::optional<float> ContextBiasingConstants::parseFloat(const std::string& value) {
    return platform::parseCLocaleFloat(value);
}

std::optional<bool> ContextBiasingConstants::parseBool(const std::string& value) {
    std::string lower = platform::lowercased(value);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    return std::nullopt;
}

std::optional<std::int64_t> ContextBiasingConstants::envInt(const std::string& name) {
    auto value = environmentValue(name);
    return value ? parseInt(*value) : std::nullopt;
}

std::optional<float> ContextBiasingConstants::envFloat(const std::string& name) {
    auto value = environmentValue(name);
    return value ? parseFloat(*value) : std::nullopt;
}

std::optional<bool> ContextBiasingConstants::envBool(const std::string& name) {
    auto value = environmentValue(name);
    return value ? parseBool(*value) : std::nullopt;
}

int ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
    auto value = envInt("SONAVEL_CBW_TAPER_PIVOT");
    // A value beyond Int's range of the taper is as unusable as a malformed one.
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return 1;
    return static_cast<int>(*value);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return envFloat("SONAVEL_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return envFloat("SONAVEL_SPOTTER_MIN_SIM").value_or(0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("SONAVEL_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
    return envBool("SONAVEL_SPOTTER_RESCUE").value_or(true);
}

// The larger the vocabulary, the closer a match must be. Each bound belongs to the smaller class:
// 10 terms give 0.5, 11 and 100 give 0.55, 101 gives 0.6. The weight is 4.5 for every size.
ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(int forVocabSize) {
    float minSimilarity = forVocabSize <= largeVocabThreshold ? 0.5f
                          : forVocabSize <= extraLargeVocabThreshold ? 0.55f
                                                                     : 0.6f;
    return {minSimilarity, 4.5f};
}

// A minimum of -10 for a keyword of 5 tokens becomes -12, as two tokens lie beyond the baseline of
// 3; up to 3 tokens it stays -10.
float ContextBiasingConstants::spotterThreshold(std::optional<float> minScore, std::size_t tokenCount) {
    if (!minScore) return defaultMinSpotterScore;
    // Compared before subtracting because the counts are unsigned: 2 - 3 would wrap to a huge
    // number.
    std::size_t beyond = tokenCount > static_cast<std::size_t>(baselineTokenCountForThreshold)
                             ? tokenCount - baselineTokenCountForThreshold
                             : 0;
    return *minScore - static_cast<float>(beyond) * thresholdRelaxationPerToken;
}

}  // namespace sonavel
