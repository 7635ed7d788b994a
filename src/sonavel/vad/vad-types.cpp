/*
 * Validates segmentation settings, derives the two hysteresis thresholds and words the detector's
 * errors. Only make() checks ranges; the threshold functions clamp their results but take the
 * settings as they find them.
 */
#include "sonavel/vad/vad-types.hpp"

#include <algorithm>
#include <cmath>

namespace sonavel {

std::optional<VadSegmentationConfig> VadSegmentationConfig::make(double minSpeechDuration, double minSilenceDuration,
                                                                 double maxSpeechDuration, double speechPadding,
                                                                 float silenceThresholdForSplit,
                                                                 std::optional<float> negativeThreshold,
                                                                 float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                                                 bool useMaxPossibleSilenceAtMaxSpeech) {
    // Written so that NaN fails every test.
    const auto within = [](float value, float low, float high) { return value >= low && value <= high; };
    // Each test negates the accepted range because a comparison with NaN is false; writing
    // minSpeechDuration < 0 instead would let NaN through.
    if (!(minSpeechDuration >= 0) || !(minSilenceDuration >= 0) || !(maxSpeechDuration > 0) || !(speechPadding >= 0) ||
        !within(silenceThresholdForSplit, 0, 1) || (negativeThreshold && !within(*negativeThreshold, 0, 1)) ||
        !(negativeThresholdOffset >= 0) || !(minSilenceAtMaxSpeech >= 0)) {
        return std::nullopt;
    }
    return VadSegmentationConfig{minSpeechDuration, minSilenceDuration,     maxSpeechDuration,     speechPadding,
                                 silenceThresholdForSplit, negativeThreshold, negativeThresholdOffset, minSilenceAtMaxSpeech,
                                 useMaxPossibleSilenceAtMaxSpeech};
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    // For example, 0.85 less 0.15 gives 0.70, while 0.1 less 0.15 would be negative and becomes
    // 0.01, since no probability can fall below a threshold of 0 or less.
    return std::max(baseThreshold - negativeThresholdOffset, 0.01f);
}

std::pair<float, float> VadSegmentationConfig::thresholdPair(float defaultThreshold) const {
    // A set silence threshold also fixes the speech threshold, and defaultThreshold is ignored:
    // 0.35 with an offset of 0.15 gives 0.5, and 0.95 gives 1 rather than 1.1.
    if (negativeThreshold) return {std::min(*negativeThreshold + negativeThresholdOffset, 1.0f), *negativeThreshold};
    return {defaultThreshold, std::max(defaultThreshold - negativeThresholdOffset, 0.01f)};
}

// The message is built once here so that what() can return a pointer into it without allocating;
// it reads text_ because text has been moved from.
VadError::VadError(Case errorCase, std::string text) : case_(errorCase), text_(std::move(text)) {
    switch (case_) {
        case Case::modelProcessingFailed: description_ = "Model processing failed: " + text_; break;
        case Case::notInitialized: description_ = "VAD system not initialized"; break;
        case Case::modelLoadingFailed: description_ = "Failed to load VAD model"; break;
    }
}

VadError VadError::modelProcessingFailed(std::string text) { return VadError(Case::modelProcessingFailed, std::move(text)); }

}  // namespace sonavel
