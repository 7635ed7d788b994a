/*
 * Checks the parsers for settings, the defaults taken from environment variables and the
 * thresholds computed from vocabulary size and token count. The parsers return no value for text
 * they refuse, and the environment tests show that the built-in default then takes over. Each
 * group of variables is set in its own block, so that it is gone before the next group is read.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/context-biasing-constants.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/environment.hpp"

namespace sonavel {
namespace {

using C = ContextBiasingConstants;

// The whole text has to be a number that fits 64 bits: the largest value parses, while one more is
// refused rather than clamped or wrapped. Digits of other scripts are refused too.
TEST(ContextBiasingConstantsTest, IntegerParserTakesASignAndDigitsOnly) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"+7", 7}, {"-2", -2}, {"0", 0}, {"007", 7},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"7.0", std::nullopt}, {"7 ", std::nullopt},
        {" 7", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"", std::nullopt},
        {"+-1", std::nullopt}, {"0x10", std::nullopt}, {"١٢", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(C::parseInt(c.value), c.expected);
    }
}

// Leading white space needs its own check, because the C library's float conversion skips it.
// Hexadecimal, infinite and not-a-number forms are accepted, so a caller can receive a value that
// is not finite.
TEST(ContextBiasingConstantsTest, FloatParserReadsTheWholeValueInTheCLocale) {
    struct Case {
        const char* value;
        std::optional<float> expected;
    };
    const Case cases[] = {
        {"1e1", 10.0f}, {"2.5", 2.5f}, {"-0.25", -0.25f}, {"0x1p3", 8.0f}, {"inf", INFINITY},
        {" 2.5", std::nullopt}, {"\t2", std::nullopt}, {"\n2", std::nullopt}, {"2.5x", std::nullopt},
        {"2.5 ", std::nullopt}, {"", std::nullopt}, {"2,5", std::nullopt}, {"abc", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(C::parseFloat(c.value), c.expected);
    }
    // NaN is not equal to itself, so it cannot stand in the table above.
    auto nan = C::parseFloat("nan");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(ContextBiasingConstantsTest, SwitchParserKnowsEightWordsInAnyCase) {
    struct Case {
        const char* value;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"1", true}, {"true", true}, {"Yes", true}, {"ON", true}, {"0", false}, {"False", false},
        {"no", false}, {"oFF", false}, {"", std::nullopt}, {"2", std::nullopt}, {" yes", std::nullopt},
        {"y", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(C::parseBool(c.value), c.expected);
    }
}

// The same accessors give different results from block to block within one process, so a value
// cached at first use would fail here.
TEST(ContextBiasingConstantsTest, EnvironmentDefaultsAreReadAtEveryAccess) {
    {
        testsupport::ScopedEnvironmentVariable pivot("SONAVEL_CBW_TAPER_PIVOT", "+7");
        testsupport::ScopedEnvironmentVariable exponent("SONAVEL_CBW_TAPER_EXP", "1e1");
        testsupport::ScopedEnvironmentVariable rescue("SONAVEL_SPOTTER_RESCUE", "Yes");
        testsupport::ScopedEnvironmentVariable single("SONAVEL_SPOTTER_MIN_SIM", "0.7");
        testsupport::ScopedEnvironmentVariable multi("SONAVEL_SPOTTER_MIN_SIM_MULTI", "0.6");
        EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), 7);
        EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), 10.0f);
        EXPECT_TRUE(C::defaultSpotterRescueEnabled());
        EXPECT_EQ(C::defaultSpotterRescueMinSimilarity(), 0.7f);
        EXPECT_EQ(C::defaultSpotterRescueMultiWordMinSimilarity(), 0.6f);
    }
    {
        testsupport::ScopedEnvironmentVariable pivot("SONAVEL_CBW_TAPER_PIVOT", "7.0");
        testsupport::ScopedEnvironmentVariable exponent("SONAVEL_CBW_TAPER_EXP", " 3");
        testsupport::ScopedEnvironmentVariable rescue("SONAVEL_SPOTTER_RESCUE", "0");
        testsupport::ScopedEnvironmentVariable single("SONAVEL_SPOTTER_MIN_SIM", "high");
        // Text that does not parse gives the default, not a partial reading: "7.0" is no integer,
        // so the pivot is 1 and not 7, and the blank before the 3 leaves the exponent at 2.
        EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), 1);
        EXPECT_EQ(C::defaultShortTermCbwTaperExponent(), 2.0f);
        EXPECT_FALSE(C::defaultSpotterRescueEnabled());
        EXPECT_EQ(C::defaultSpotterRescueMinSimilarity(), 0.0f);
    }
    {
        testsupport::ScopedEnvironmentVariable pivot("SONAVEL_CBW_TAPER_PIVOT", "-2");
        testsupport::ScopedEnvironmentVariable rescue("SONAVEL_SPOTTER_RESCUE", "");
        // A negative pivot parses and is passed on as it is, without being raised to a minimum.
        EXPECT_EQ(C::defaultShortTermCbwTaperPivot(), -2);
        EXPECT_TRUE(C::defaultSpotterRescueEnabled());
    }
}

TEST(ContextBiasingConstantsTest, RescorerThresholdsFollowTheVocabularySize) {
    struct Case {
        int size;
        float minSimilarity;
    };
    // The sizes lie on both sides of each step: 10 still belongs to the smallest class and 100 to
    // the middle one. The second value of the result stays at 4.5 throughout.
    const Case cases[] = {{0, 0.5f}, {10, 0.5f}, {11, 0.55f}, {100, 0.55f}, {101, 0.6f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(C::rescorerConfig(c.size), (C::VocabSizeConfig{c.minSimilarity, 4.5f}));
    }
}

// The threshold drops by 1 for each token after the third: -10 with 5 tokens gives -10 - 2 = -12.
// Three tokens or one leave it unchanged. Without a given base, 5 tokens give -15, so the default
// base is -13.
TEST(ContextBiasingConstantsTest, SpotterThresholdRelaxesPerTokenBeyondThree) {
    EXPECT_EQ(C::spotterThreshold(-10.0f, 5), -12.0f);
    EXPECT_EQ(C::spotterThreshold(-12.0f, 5), -14.0f);
    EXPECT_EQ(C::spotterThreshold(-12.0f, 3), -12.0f);
    EXPECT_EQ(C::spotterThreshold(-12.0f, 1), -12.0f);
    EXPECT_EQ(C::spotterThreshold(std::nullopt, 5), -15.0f);
}

}  // namespace
}  // namespace sonavel
