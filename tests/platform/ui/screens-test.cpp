// Screens in screen coordinates (y up), the simulated list, Reduce Motion, text metrics and
// the spring's settling bound, on the offscreen platform.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/ui/animation.hpp"
#include "platform/ui/reduce-motion.hpp"
#include "platform/ui/screens.hpp"
#include "platform/ui/text-metrics.hpp"
#include "support/support.hpp"

namespace platform::ui {
namespace {

TEST(Screens, LiveScreensAreFlippedAndTheSimulatedListReplacesThem) {
    const auto live = screens();
    ASSERT_FALSE(live.empty());
    EXPECT_TRUE(live.front().isMain);
    EXPECT_EQ(live.front().frame.y, 0);  // the primary screen's bottom edge is y 0
    EXPECT_EQ(live.front().safeAreaTop, 0);  // X11 screens have no housing
    EXPECT_FALSE(live.front().auxiliaryTopLeftArea);

    int told = 0;
    const long observation = observeScreens([&] { ++told; });
    simulateScreens(notchedLaptopScreens());
    EXPECT_EQ(told, 1);
    const auto simulated = screens();
    ASSERT_EQ(simulated.size(), 1u);
    EXPECT_EQ(simulated.front().frame, (Rect{0, 0, 1512, 982}));
    EXPECT_EQ(simulated.front().auxiliaryTopRightArea->minX() - simulated.front().auxiliaryTopLeftArea->maxX(), 185);
    simulateScreens(std::nullopt);
    EXPECT_EQ(told, 2);
    EXPECT_EQ(screens(), live);
    stopObservingScreens(observation);
    simulateScreens(std::nullopt);
    EXPECT_EQ(told, 2);

    // The flip is its own inverse, about the primary screen's top edge.
    const double top = live.front().frame.maxY();
    EXPECT_EQ(windowSystemRect(Rect{10, top - 50, 30, 20}), (Rect{10, 30, 30, 20}));
    EXPECT_EQ(windowSystemRect(windowSystemRect(Rect{7, 3, 11, 13})), (Rect{7, 3, 11, 13}));
}

// GNOME's switch as its own tool writes it (to a key file), read in a fresh copy of this
// program that is given the opposite in the variable: GIO comes into the process only once
// the switch is first read.
TEST(ReduceMotion, ReadsGnomesSwitchThroughGioThatIsLoadedOnlyWhenTheSwitchIsFirstRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto loaded = [] { return ::dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD) != nullptr; };
    for (const bool animations : {false, true}) {
        SCOPED_TRACE(animations);
        testsupport::TemporaryFolder folder;
        const std::string config = (folder / "config").string();
        const auto written = testsupport::runCommand({"env", "XDG_CONFIG_HOME=" + config, "GSETTINGS_BACKEND=keyfile", "gsettings", "set",
                                                      "org.gnome.desktop.interface", "enable-animations", animations ? "true" : "false"});
        ASSERT_EQ(written.status, 0) << written.error;
        EXPECT_EXIT(
            {
                ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
                ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
                ::setenv("QUILLBAY_REDUCE_MOTION", animations ? "1" : "0", 1);
                if (loaded()) std::_Exit(1);
                if (reduceMotion() == animations) std::_Exit(2);
                if (!loaded()) std::_Exit(3);
                std::_Exit(reduceMotion() == animations ? 4 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(ReduceMotion, TheDesktopsSwitchFirstThenTheVariableThenOff) {
    EXPECT_TRUE(reduceMotionFrom(false, nullptr));
    EXPECT_FALSE(reduceMotionFrom(true, "1"));  // the desktop's setting wins
    EXPECT_TRUE(reduceMotionFrom(std::nullopt, "1"));
    EXPECT_TRUE(reduceMotionFrom(std::nullopt, "true"));
    EXPECT_TRUE(reduceMotionFrom(std::nullopt, "yes"));
    EXPECT_FALSE(reduceMotionFrom(std::nullopt, "0"));
    EXPECT_FALSE(reduceMotionFrom(std::nullopt, ""));
    EXPECT_FALSE(reduceMotionFrom(std::nullopt, nullptr));
    poseReduceMotion(true);
    EXPECT_TRUE(reduceMotion());
    poseReduceMotion(false);
    EXPECT_FALSE(reduceMotion());
    poseReduceMotion(std::nullopt);
}

TEST(TextMetrics, LinesWrapWithinTheWidth) {
    const Font font = Font::system(11);
    const auto one = measureText("Mg", font, std::nullopt);
    EXPECT_EQ(one.lineCount, 1);
    EXPECT_GT(one.height, 10);
    EXPECT_EQ(one.height, std::ceil(one.height));
    const auto wrapped = measureText("one two three four five six seven eight nine ten", font, 60);
    EXPECT_GT(wrapped.lineCount, 2);
    EXPECT_LE(wrapped.width, 60);
    EXPECT_EQ(measureText("one two three four five six seven eight nine ten", font, 60, 2).lineCount, 2);
    EXPECT_EQ(measureText("", font, 100).lineCount, 1);
}

TEST(Springs, TheSettlingTimeHonoursAFinerShare) {
    const Spring spring = Spring::fromDurationBounce(0.25, 0.58);
    const double coarse = spring.settlingTime(), fine = spring.settlingTime(0, 1e-4);
    EXPECT_GT(fine, coarse);
    for (double t = fine; t < fine + 2; t += 0.001) ASSERT_LT(std::abs(spring.value(1, 0, t) - 1), 1e-4) << t;
}

}  // namespace
}  // namespace platform::ui
