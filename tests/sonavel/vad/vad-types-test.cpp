/*
 * Pins the default settings, the pair of thresholds derived from them, the limits make() enforces
 * and the change from seconds to samples. No model is involved. Other tests count on these
 * numbers, so changing a default here moves their expected sample positions too.
 */
#include "sonavel/vad/vad-types.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

TEST(VadTypesTest, DefaultsAndThresholdPairs) {
    const VadSegmentationConfig defaults;
    EXPECT_EQ(defaults.minSpeechDuration, 0.15);
    EXPECT_EQ(defaults.minSilenceDuration, 0.75);
    EXPECT_EQ(defaults.maxSpeechDuration, 14.0);
    EXPECT_EQ(defaults.speechPadding, 0.1);
    EXPECT_EQ(defaults.silenceThresholdForSplit, 0.3f);
    EXPECT_FALSE(defaults.negativeThreshold);
    EXPECT_EQ(defaults.negativeThresholdOffset, 0.15f);
    EXPECT_EQ(defaults.minSilenceAtMaxSpeech, 0.098);
    EXPECT_TRUE(defaults.useMaxPossibleSilenceAtMaxSpeech);
    const VadConfig detector;
    EXPECT_EQ(detector.defaultThreshold, 0.85f);
    EXPECT_FALSE(detector.debugMode);
    EXPECT_EQ(detector.computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);

    struct Case {
        std::optional<float> negative;
        float base, speech, silence;
    };
    // With no negative threshold the silence value is the base less the offset: 0.85 - 0.15 =
    // 0.70. When one is given, the speech value is built up from it and the base is ignored: 0.5 +
    // 0.15 = 0.65. Sums are capped at 1.0, and the silence value goes no lower than 0.01.
    const std::vector<Case> cases = {
        {std::nullopt, 0.85f, 0.85f, 0.70f},
        {0.5f, 0.85f, 0.65f, 0.5f},
        {0.95f, 0.85f, 1.0f, 0.95f},  // not 1.1
        {std::nullopt, 0.1f, 0.1f, 0.01f},  // not -0.05
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        VadSegmentationConfig config;
        config.negativeThreshold = c.negative;
        const auto [speech, silence] = config.thresholdPair(c.base);
        EXPECT_FLOAT_EQ(speech, c.speech);
        EXPECT_FLOAT_EQ(silence, c.silence);
        EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(c.base), c.silence);
    }
}

TEST(VadTypesTest, OutOfRangeSegmentationSettingsAreRefused) {
    // The settings that are not parameters are fixed at their defaults, so a refusal can only come
    // from the value a line varies.
    const auto make = [](double maxSpeech, float split, std::optional<float> negative, double padding) {
        return VadSegmentationConfig::make(0.15, 0.75, maxSpeech, padding, split, negative, 0.15f, 0.098, true);
    };
    EXPECT_EQ(make(14.0, 0.3f, std::nullopt, 0.1), VadSegmentationConfig{});
    // An infinite maximum is accepted while zero is not. NaN needs a line of its own because every
    // ordered comparison with it is false, so a plain test for "zero or less" would let it
    // through.
    EXPECT_TRUE(make(std::numeric_limits<double>::infinity(), 0.3f, std::nullopt, 0.1));
    EXPECT_FALSE(make(0.0, 0.3f, std::nullopt, 0.1));
    EXPECT_FALSE(make(std::nan(""), 0.3f, std::nullopt, 0.1));
    EXPECT_FALSE(make(14.0, 1.5f, std::nullopt, 0.1));
    EXPECT_FALSE(make(14.0, 0.3f, -0.1f, 0.1));
    EXPECT_FALSE(make(14.0, 0.3f, std::nullopt, -0.1));
}

TEST(VadTypesTest, SegmentsInSamplesAndErrors) {
    // 1.00003 s is 16,000.48 samples and 2.00003 s is 32,000.48; both come out as whole samples,
    // and the count is their difference.
    const VadSegment segment{1.00003, 2.00003};
    EXPECT_EQ(segment.startSample(16000), 16000);
    EXPECT_EQ(segment.endSample(16000), 32000);
    EXPECT_EQ(segment.sampleCount(16000), 16000);
    EXPECT_NEAR(segment.duration(), 1.0, 1e-12);

    const auto initial = VadStreamState::initial();
    EXPECT_FALSE(initial.tempEndSample);
    EXPECT_EQ(initial.processedSamples, 0);
    EXPECT_FALSE(initial.triggered);
    EXPECT_EQ(initial.modelState, VadState::initial());

    EXPECT_EQ(VadError::notInitialized().description(), "VAD system not initialized");
    EXPECT_EQ(VadError::modelLoadingFailed().description(), "Failed to load VAD model");
    EXPECT_EQ(VadError::modelProcessingFailed("No VAD output").description(), "Model processing failed: No VAD output");
}

}  // namespace
}  // namespace sonavel
