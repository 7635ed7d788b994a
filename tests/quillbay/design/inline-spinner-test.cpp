#include "quillbay/design/inline-spinner.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "support/rendered-images.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

struct SpinnerHost {
    explicit SpinnerHost(bool spins) : host(InlineSpinner{Color::white(), spins}, {10, 10}, &clock) {}
    Image at(double seconds) {
        clock.advance(seconds - clock.now());
        return host.render(4);
    }
    ManualFrameClock clock;
    ViewHost host;
};

double largestDifference(const Image& a, const Image& b, bool rotateA) {
    double most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            // A quarter turn clockwise takes the pixel at (x, y) to (w - 1 - y, x).
            const Color from = a.pixel(x, y);
            const Color to = rotateA ? b.pixel(a.width() - 1 - y, x) : b.pixel(x, y);
            most = std::max(most, std::abs(from.alpha - to.alpha));
        }
    return most;
}

TEST(InlineSpinner, TurnsClockwiseOnceInNineTenthsOfASecond) {
    SpinnerHost spinner(true);
    const Image start = spinner.at(0);
    start.savePng(testsupport::renderedImagePath("inline-spinner"));
    EXPECT_TRUE(spinner.host.isAnimating());
    EXPECT_GT(largestDifference(start, spinner.at(0.1), false), 0.3);
    EXPECT_LT(largestDifference(start, spinner.at(0.225), true), 0.05);
    EXPECT_LT(largestDifference(start, spinner.at(0.9), false), 0.05);
    // 70 % of the circle: the gap is the quarter above 3 o'clock, short of 12.
    EXPECT_LT(start.at({9, 3}).alpha, 0.05);
    EXPECT_GT(start.at({5, 9.4}).alpha, 0.3);
    EXPECT_GT(start.at({0.6, 5}).alpha, 0.3);
}

TEST(InlineSpinner, StandsStillWhenToldOffscreenOrUnderReduceMotion) {
    for (int still = 0; still < 3; ++still) {
        SCOPED_TRACE(still);
        SpinnerHost spinner(still != 0);
        if (still == 1) spinner.host.environment().set(offscreenRender, true);
        if (still == 2) spinner.host.environment().set(StandardEnvironment::reduceMotion, true);
        const Image start = spinner.at(0);
        EXPECT_LT(largestDifference(start, spinner.at(0.3), false), 0.01);
        EXPECT_FALSE(spinner.host.isAnimating());
    }
}

}  // namespace
}  // namespace quillbay
