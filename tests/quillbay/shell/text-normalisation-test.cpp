/*
 * Checks that one call to installTextNormalisation connects both the speaking side, reached
 * through the bridge, and the recognition side, reached through the shared normalizer. What is
 * installed is shared by the whole process, so the tests install first and clear it again at the
 * end.
 */
#include "quillbay/shell/text-normalisation.hpp"

#include "sonavel/itn/text-normalizer.hpp"
#include "sonavel/tts/shared/synthesis-text-normalizer.hpp"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

namespace bridge = sonavel::SynthesisTextNormalizer;

TEST(TextNormalisation, TheBridgeReachesTheLibraryOnceInstalled) {
    // With nothing installed the text comes back as it went in. This holds only if earlier tests
    // in the same process cleared the bridge.
    EXPECT_EQ(bridge::normalize("I have 12 apples", bridge::Language::english), "I have 12 apples");
    installTextNormalisation();
    EXPECT_EQ(bridge::normalize("I have 12 apples", bridge::Language::english), "I have twelve apples");
    EXPECT_EQ(bridge::normalize("りんご 3 個", bridge::Language::japanese), "りんご三個");
    EXPECT_EQ(bridge::spokenForm("21", bridge::Language::german), "einundzwanzig");
    EXPECT_FALSE(bridge::languageFromRawValue("EN"));
    bridge::install({});
}

TEST(TextNormalisation, TheRecognitionSideReachesTheLibrary) {
    installTextNormalisation();
    sonavel::TextNormalizer& normalizer = sonavel::TextNormalizer::shared();
    EXPECT_EQ(normalizer.normalizeSentence("i paid twenty five dollars"), "i paid $25");
    EXPECT_EQ(normalizer.normalizeSentence("the trial period ended dot"), "the trial period ended .");
    EXPECT_EQ(normalizer.tnNormalize(" $5 "), "five dollars");
    normalizer.addRule("Zeta Core", "ZetaCore");
    EXPECT_EQ(normalizer.ruleCount(), 1);
    EXPECT_EQ(normalizer.normalize("zeta core"), "ZetaCore");
    // Rules match without regard to case: the one added as "Zeta Core" rewrites "zeta core" and is
    // removed as "ZETA CORE". Removing it matters because the normalizer is shared.
    EXPECT_TRUE(normalizer.removeRule("ZETA CORE"));
    EXPECT_EQ(normalizer.version(), "0.3.0");
    sonavel::TextNormalizer::install({});
    bridge::install({});
}

}  // namespace
}  // namespace quillbay
