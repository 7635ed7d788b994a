// A compositing group: what erases inside it takes away only what the group drew, and what
// lies below the group shows through there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/ui/host.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {
namespace {

TEST(CompositingGroup, AFadeErasesTheGroupAloneAndShowsWhatLiesBelow) {
    // Blue fills a group 40 x 60 pt over an orange ground; a band 10 pt high inside it erases
    // from nothing at its top to all at its foot. Where the band erases a share, the pixel is
    // blue and orange in that share; elsewhere the group's blue is untouched.
    const Color ground = Color::srgb(1, 0.5, 0), content = Color::srgb(0.1, 0.2, 0.9);
    struct Case {
        const char* name;
        Alignment place;
        double bandTop;  // points from the group's top
    };
    const std::vector<Case> cases = {
        {"a fade at the foot", Alignment::bottom(), 50},
        {"a fade across the middle", Alignment::center(), 25},
        {"a fade at the top", Alignment::top(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        View band = ColorFill(Color::black())
                        .frame(std::nullopt, 10)
                        .gradientMask({0.5, 0}, {0.5, 1}, {{0, 0}, {1, 1}})
                        .blendMode(BlendMode::destinationOut);
        View group = ColorFill(content).frame(40, 60).overlay(band, c.place).compositingGroup();
        const double scale = 2;
        const Image image = renderView(ZStack({ColorFill(ground), group}), {40, 60}, scale);
        int worst = 0;
        for (int y = 0; y < image.height(); ++y) {
            // How much of the group the band takes away at the middle of this row.
            const double inBand = (y + 0.5) / scale - c.bandTop;
            const double erased = inBand < 0 || inBand > 10 ? 0 : std::clamp(inBand / 10, 0.0, 1.0);
            for (int x : {0, 40, 79}) {
                const Color seen = image.pixel(x, y);
                const double expected[] = {content.red * (1 - erased) + ground.red * erased, content.green * (1 - erased) + ground.green * erased,
                                           content.blue * (1 - erased) + ground.blue * erased};
                const double got[] = {seen.red, seen.green, seen.blue};
                for (int k = 0; k < 3; ++k) worst = std::max(worst, static_cast<int>(std::lround(std::abs(got[k] - expected[k]) * 255)));
                EXPECT_NEAR(seen.alpha, 1, 1.0 / 255);
            }
        }
        // The gradient is sampled at its own places in each row: a few levels either way.
        EXPECT_LE(worst, 4);
    }
}

}  // namespace
}  // namespace platform::ui
