// A window's scrolling region: short content sits in its middle; tall content drawn
// offscreen shows its top part, cut at the region's bottom.

#include "quillbay/design/centred-scroll-region.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

TEST(CentredScrollRegion, ShortContentIsCentredAndTallContentShowsItsTopOffscreen) {
    const auto column = [](double height) {
        // A white band of the given height with a red strip along its top 10 points.
        return VStack({ColorFill(Color::rgb255(255, 0, 0)).frame(std::nullopt, 10), ColorFill(Color::white()).frame(std::nullopt, height - 10)},
                      HorizontalAlignment::center, 0)
            .frame(100, height);
    };
    for (const bool offscreen : {true, false}) {
        SCOPED_TRACE(offscreen ? "offscreen" : "on screen");
        ViewHost host(CentredScrollRegion(column(60), offscreen, 200), {100, 200});
        const Rect ink = host.render(1).inkBounds(0.5);
        EXPECT_NEAR(ink.y, 70, 0.5);
        EXPECT_NEAR(ink.height, 60, 0.5);
    }
    ViewHost tall(CentredScrollRegion(column(500), true, 200), {100, 200});
    const Image image = tall.render(1);
    EXPECT_GT(image.at({50, 5}).red, 0.9);  // the red top strip is in view
    EXPECT_LT(image.at({50, 5}).green, 0.1);
    EXPECT_GT(image.at({50, 195}).green, 0.9);  // white to the region's bottom edge
    EXPECT_NEAR(image.inkBounds(0.5).height, 200, 0.5);
}

}  // namespace
}  // namespace quillbay
