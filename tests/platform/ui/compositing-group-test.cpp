// A compositing group: what erases inside it takes away only what the group drew, and what
// lies below the group shows through there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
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

// A group whose fade comes, moves and goes as what it holds changes, the group itself staying
// the same view: each frame is drawn as a host made afresh for it draws it, the group erasing
// where its fade is now.
TEST(CompositingGroup, AFadeThatComesMovesAndGoesIsDrawnWhereItIsNow) {
    const Color ground = Color::srgb(1, 0.5, 0), content = Color::srgb(0.1, 0.2, 0.9);
    const std::vector<std::optional<Alignment>> places = {std::nullopt, Alignment::bottom(), Alignment::center(), Alignment::top()};
    const auto held = [&](int place) {
        View fill = ColorFill(content).frame(40, 60);
        if (!places[static_cast<std::size_t>(place)]) return fill;
        return fill.overlay(ColorFill(Color::black())
                                .frame(std::nullopt, 10)
                                .gradientMask({0.5, 0}, {0.5, 1}, {{0, 0}, {1, 1}})
                                .blendMode(BlendMode::destinationOut),
                            *places[static_cast<std::size_t>(place)]);
    };
    std::function<void(int)> move;
    const View inside = Component<int>("Held", 0, [&](const int&, ViewContext& context) {
        auto place = context.state("place", 0);
        move = [place](int next) { place.set(next); };
        return held(place.get());
    });
    ViewHost host(ZStack({ColorFill(ground), inside.compositingGroup()}), {40, 60});
    host.update();
    struct Case {
        const char* name;
        int place;
    };
    const std::vector<Case> cases = {{"a fade at the foot", 1}, {"moved to the middle", 2}, {"gone", 0}, {"back at the top", 3}, {"at the foot again", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        move(c.place);
        const Image drawn = host.render(2);
        const Image fresh = renderView(ZStack({ColorFill(ground), View(held(c.place)).compositingGroup()}), {40, 60}, 2);
        ASSERT_EQ(drawn.words().size(), fresh.words().size());
        int differing = 0;
        for (std::size_t i = 0; i < drawn.words().size(); ++i) differing += drawn.words()[i] != fresh.words()[i];
        EXPECT_EQ(differing, 0);
    }
}

}  // namespace
}  // namespace platform::ui
