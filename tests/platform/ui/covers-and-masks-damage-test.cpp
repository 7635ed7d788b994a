// A body that grows under a gradient mask or under opaque covers nested in each other, or
// bodies apart on the host's own ground: the picture mended change by change is the one a
// fresh host draws whole, word for word.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/host.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "support/differing-words.hpp"

namespace platform::ui {
namespace {

const Color maskGround = Color::srgb(0.92, 0.93, 0.95);

struct GrowingHeight : ObservableObject {
    double height = 60;
    void set(double h) { assign(height, h); }
};

using GrowingScene = std::function<View(GrowingHeight&)>;

// Each height in turn, each mended into one kept picture; the first that differs from a fresh
// host's whole drawing of it, or none.
std::string firstMendedDifference(const GrowingScene& scene, Size size, double scale, const std::vector<double>& heights,
                                  Color ground = Color::black()) {
    GrowingHeight model;
    ViewHost host(scene(model), size);
    Image kept;
    host.renderChanges(kept, scale, ground);
    for (double h : heights) {
        model.set(h);
        host.update();
        host.renderChanges(kept, scale, ground);
        ViewHost fresh(scene(model), size);
        if (const auto differ = testsupport::differingWords(fresh.render(scale, ground), kept))
            return std::to_string(differ) + " words differ at height " + std::to_string(h);
    }
    return {};
}

View onMaskGround(View body) { return ZStack({ColorFill(maskGround), std::move(body)}, Alignment::topLeading()); }

View opaqueCover(Color c, double width, double height) { return Spacer().frame(width, height).background(Fill(Shape::rectangle(), c)); }

// The fade spans the mask's frame: a taller body moves it over every pixel it covers.
View maskedBody(GrowingHeight& m) {
    return onMaskGround(Component<int>("Masked", 0, [&m](const int&, ViewContext& context) {
        context.observe(m);
        return Fill(Shape::roundedRectangle(14, CornerStyle::continuous), Color::srgb(0.1, 0.2, 0.7))
            .frame(200, m.height)
            .gradientMask({0, 0}, {0, 1}, {{0, 1}, {1, 0.1}})
            .padding(EdgeInsets{20, 20, 0, 0})
            .frame(260, 260, Alignment::topLeading());
    }));
}

// A rounded body under covers, each stack held inside the next.
GrowingScene coveredBody(int depth) {
    return [depth](GrowingHeight& n) {
        return onMaskGround(Component<int>("Covered", 0, [&n, depth](const int&, ViewContext& context) {
            context.observe(n);
            View stack = Fill(Shape::roundedRectangle(10), Color::srgb(0.9, 0.1, 0.1)).frame(120, n.height);
            const Color colours[] = {Color::srgb(0.1, 0.6, 0.1), Color::srgb(0.1, 0.1, 0.6), Color::srgb(0.6, 0.6, 0.1)};
            for (int level = 0; level < depth; ++level)
                stack = ZStack({level ? stack.padding(4) : stack, opaqueCover(colours[level], 60 - 20 * level, 30 + 100 * level)},
                               Alignment::topLeading());
            return stack.padding(EdgeInsets{10, 10, 0, 0}).frame(200, 260, Alignment::topLeading());
        }));
    };
}

TEST(CoversAndMasksDamage, ABodyGrowingUnderAMaskOrNestedCoversMendsToAWholeRedraw) {
    struct Case {
        const char* name;
        GrowingScene scene;
        Size size;
    };
    const std::vector<Case> cases = {{"under a gradient mask", maskedBody, {260, 260}},
                                     {"under one cover", coveredBody(1), {200, 260}},
                                     {"under two covers, one inside the other", coveredBody(2), {200, 260}},
                                     {"under three covers", coveredBody(3), {200, 260}}};
    const std::vector<double> heights = {130, 150.5, 180.25, 110, 70, 90.5, 200, 65};
    for (const Case& c : cases)
        for (double scale : {1.0, 1.5, 2.0}) {
            SCOPED_TRACE(std::string(c.name) + " at scale " + std::to_string(scale));
            EXPECT_EQ(firstMendedDifference(c.scene, c.size, scale, heights), "");
        }
}

// Two bodies far apart straight on the host's ground, one with an opaque cover over it: each
// change mends pieces apart, the ground written under them but for what the cover hides.
View bodiesApartOnTheGround(GrowingHeight& m) {
    return Component<int>("Apart", 0, [&m](const int&, ViewContext& context) {
        context.observe(m);
        View left = ZStack({Fill(Shape::roundedRectangle(12), Color::srgb(0.2, 0.5, 0.3, 0.8)).frame(70, m.height),
                            opaqueCover(Color::srgb(0.1, 0.1, 0.6), 50, 40).padding(8)},
                           Alignment::topLeading());
        View right = Fill(Shape::roundedRectangle(20, CornerStyle::continuous), Color::srgb(0.8, 0.3, 0.1)).frame(60, m.height * 0.6);
        return HStack({std::move(left), Spacer(), std::move(right)}, VerticalAlignment::top, 0).padding(7.5).frame(260, 260, Alignment::topLeading());
    });
}

TEST(CoversAndMasksDamage, TheGroundUnderMendedPiecesIsTheOneAWholeRedrawFills) {
    // Clear and white are written as bytes, the others as words.
    const std::vector<std::pair<const char*, Color>> grounds = {{"clear", Color::clear()},
                                                                {"white", Color::white()},
                                                                {"translucent", Color::srgb(0.3, 0.5, 0.7, 0.45)},
                                                                {"opaque", Color::srgb(0.95, 0.9, 0.2)}};
    const std::vector<double> heights = {130, 150.5, 180.25, 110, 70, 90.5, 200, 65};
    for (const auto& [name, ground] : grounds)
        for (double scale : {1.0, 1.5, 2.0}) {
            SCOPED_TRACE(std::string(name) + " ground at scale " + std::to_string(scale));
            EXPECT_EQ(firstMendedDifference(bodiesApartOnTheGround, {260, 260}, scale, heights, ground), "");
        }
}

}  // namespace
}  // namespace platform::ui
