/*
 * Checks that the speech library's text bridge leaves digits alone until installTextNormalisation
 * is called, and turns them into words afterwards.
 */
#include "quillbay/text-normalisation.hpp"

#include "sonavel/tts/shared/synthesis-text-normalizer.hpp"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

namespace bridge = sonavel::SynthesisTextNormalizer;

TEST(TextNormalisation, TheBridgeReachesTheLibraryOnceInstalled) {
    EXPECT_EQ(bridge::normalize("I have 12 apples", bridge::Language::english), "I have 12 apples");
    installTextNormalisation();
    EXPECT_EQ(bridge::normalize("I have 12 apples", bridge::Language::english), "I have twelve apples");
    EXPECT_EQ(bridge::normalize("3 12", bridge::Language::japanese), "三十二");
    EXPECT_EQ(bridge::spokenForm("21", bridge::Language::german), "einundzwanzig");
    EXPECT_FALSE(bridge::languageFromRawValue("EN"));
    // The installation is shared by the whole process, so an empty one is put back for later
    // tests.
    bridge::install({});
}

}  // namespace
}  // namespace quillbay
