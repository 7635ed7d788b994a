/*
 * Pins the prompts, language and precision tables and segmentation preset of CanaryConfig to
 * literal values. The prompt and preset functions are called directly and their results compared
 * exactly, while the language table is walked from value to text and back. Unsupported input shows
 * up in two ways: lookups by text return nullopt, whereas makePrompt and vadSegmentation throw.
 */
#include "sonavel/asr/canary/canary-config.hpp"

#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "sonavel/shared/asr-error.hpp"

namespace sonavel {
namespace {

using L = CanaryLanguage;

TEST(CanaryConfigTest, PromptsNameTheLanguagesAndPunctuation) {
    struct Case {
        L source, target;
        bool pnc;
        CanaryPrompt expected;
    };
    // Indexes 4 and 5 hold the source and target ids, and index 6 is 5 with punctuation or 6
    // without: German to German without it gives 78, 78, 6. The same language twice is accepted
    // even when it isn't English.
    const Case cases[] = {
        {L::german, L::german, false, {16053, 7, 4, 16, 78, 78, 6, 9, 11, 13}},
        {L::english, L::ukrainian, true, {16053, 7, 4, 16, 64, 192, 5, 9, 11, 13}},
        {L::maltese, L::english, true, {16053, 7, 4, 16, 127, 64, 5, 9, 11, 13}},
        {L::english, L::english, true, CanaryConfig::promptEnTranscribePnc},
    };
    for (const auto& c : cases) EXPECT_EQ(CanaryConfig::makePrompt(c.source, c.target, c.pnc), c.expected);
    // The pair must be refused whichever way punctuation is set.
    for (const bool pnc : {true, false}) {
        try {
            CanaryConfig::makePrompt(L::polish, L::czech, pnc);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(),
                      "ASR processing failed: canary-1b-v2 only supports translation to or from English; pl\u2192cs is not a trained task");
        }
    }
}

TEST(CanaryConfigTest, RawValuesAreMatchedExactly) {
    // Sets drop duplicates, so a code or id shared by two of the 25 languages would leave fewer
    // than 25 entries.
    std::set<std::string_view> codes;
    std::set<std::int32_t> ids;
    for (const auto language : allCanaryLanguages()) {
        EXPECT_EQ(canaryLanguageFromRawValue(rawValue(language)), language);
        codes.insert(rawValue(language));
        ids.insert(tokenId(language));
    }
    EXPECT_EQ(codes.size(), 25u);
    EXPECT_EQ(ids.size(), 25u);
    EXPECT_EQ(allCanaryLanguages().front(), L::bulgarian);
    EXPECT_EQ(tokenId(L::swedish), 175);
    EXPECT_EQ(canaryLanguageFromRawValue("EN"), std::nullopt);
    EXPECT_EQ(canaryPrecisionFromRawValue("INT8"), std::nullopt);
    EXPECT_EQ(canaryPrecisionFromRawValue("int8"), CanaryPrecision::int8);
    EXPECT_EQ(allCanaryPrecisions(), (std::array{CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8}));
}

TEST(CanaryConfigTest, TheSegmentationPresetCutsAtTheGivenSilence) {
    const auto config = CanaryConfig::vadSegmentation(0);
    EXPECT_EQ(config.minSilenceDuration, 0.0);
    EXPECT_EQ(config.minSpeechDuration, 0.15);
    EXPECT_TRUE(std::isinf(config.maxSpeechDuration));
    EXPECT_EQ(config.speechPadding, 0.1);
    EXPECT_EQ(config.silenceThresholdForSplit, 0.3f);
    EXPECT_EQ(config.negativeThreshold, std::nullopt);
    EXPECT_EQ(config.negativeThresholdOffset, 0.15f);
    EXPECT_EQ(config.minSilenceAtMaxSpeech, 0.098);
    EXPECT_TRUE(config.useMaxPossibleSilenceAtMaxSpeech);
    EXPECT_EQ(CanaryConfig::vadSegmentation(1.5).minSilenceDuration, 1.5);
    // Zero is still accepted above; only a negative silence is refused.
    EXPECT_THROW(CanaryConfig::vadSegmentation(-0.1), std::invalid_argument);
}

}  // namespace
}  // namespace sonavel
