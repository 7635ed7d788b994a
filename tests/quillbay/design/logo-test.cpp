// The logo mark's outline and icon, and the tile.

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "quillbay/design/logo-mark.hpp"
#include "quillbay/design/logo-tile.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

TEST(LogoMark, TheOutlineIsTwoClosedSubpathsFillingTheMenuBarCrop) {
    Path mark = LogoMark::path();
    EXPECT_EQ(mark.count(Path::Kind::move), 2);
    EXPECT_EQ(mark.count(Path::Kind::close), 2);
    EXPECT_EQ(mark.count(Path::Kind::cubic), 437);
    EXPECT_EQ(mark.count(Path::Kind::line), 8);
    EXPECT_EQ(mark.fillRule, FillRule::nonZero);
    Rect bounds = mark.boundingRect(), crop = LogoMark::menuBarCrop();
    EXPECT_NEAR(bounds.x, 185, 1e-6);
    EXPECT_NEAR(bounds.y, 336.525, 1e-6);
    EXPECT_NEAR(bounds.maxX(), 845, 1e-6);
    EXPECT_NEAR(bounds.maxY(), 686.8, 1e-6);
    EXPECT_EQ(crop, (Rect{185, 336.525, 660, 350.275}));
}

TEST(LogoMark, MenuBarImagesShareOneSizeAndDifferOnlyInTheBadge) {
    using State = LogoMark::State;
    auto idle = LogoMark::menuBarImage(State::idle), recording = LogoMark::menuBarImage(State::recording),
         saving = LogoMark::menuBarImage(State::saving);
    EXPECT_NEAR(idle.size.width, 660 * 13 / 350.275 + 1, 1e-9);
    EXPECT_NEAR(idle.size.width, 25.495, 5e-4);
    EXPECT_EQ(idle.size.height, 14);
    EXPECT_EQ(recording.size, idle.size);
    EXPECT_EQ(saving.size, idle.size);
    EXPECT_TRUE(idle.isTemplate);
    EXPECT_EQ(idle.accessibilityDescription, "Quillbay");

    Image a = idle.render(4), b = recording.render(4), c = saving.render(4);
    // The mark, 12 points high, is centred with a point clear above and below: x 1.44 to
    // 24.05 by 1 to 13.
    const double markWidth = 660 * 12 / 350.275;
    Rect ink = a.inkBounds(0.02);
    EXPECT_NEAR(ink.minX(), (idle.size.width - markWidth) / 2, 0.26);
    EXPECT_NEAR(ink.maxX(), (idle.size.width + markWidth) / 2, 0.26);
    EXPECT_NEAR(ink.minY(), 1, 0.26);
    EXPECT_NEAR(ink.maxY(), 13, 0.26);
    Rect badge{idle.size.width - 1 - 6, 7, 6, 6};
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            Point p{(x + 0.5) / 4, (y + 0.5) / 4};
            if (badge.insetBy(-0.25, -0.25).contains(p)) continue;
            ASSERT_EQ(a.pixel(x, y), b.pixel(x, y)) << p.x << "," << p.y;
            ASSERT_EQ(a.pixel(x, y), c.pixel(x, y)) << p.x << "," << p.y;
        }
    // Recording: a full dot; saving: a ring whose outer edge matches it.
    Point centre{badge.midX(), badge.midY()};
    EXPECT_NEAR(b.at(centre).alpha, 1, 0.01);
    EXPECT_NEAR(c.at({badge.minX() + 0.75, badge.midY()}).alpha, 1, 0.05);
    EXPECT_LT(c.at({badge.minX() + 2.25, badge.midY() - 1.8}).alpha, a.at({badge.minX() + 2.25, badge.midY() - 1.8}).alpha + 0.05);
}

// In the tray at one and two pixels per point, no state's ink reaches a pixel at the edge
// of its 26 by 14 or 51 by 28 canvas: a point stays clear all round.
TEST(LogoMark, TheMenuBarGlyphLeavesAPointClearAtEveryEdgeOfItsCanvas) {
    using State = LogoMark::State;
    for (State state : {State::idle, State::recording, State::saving})
        for (double scale : {1.0, 2.0}) {
            SCOPED_TRACE(std::to_string(int(state)) + " @" + std::to_string(int(scale)) + "x");
            const Image image = LogoMark::menuBarImage(state).render(scale);
            const double width = image.width() / scale, height = image.height() / scale;
            EXPECT_EQ(image.height(), int(14 * scale));
            const Rect ink = image.inkBounds(0.01);
            EXPECT_GE(ink.minX(), 1);
            EXPECT_GE(ink.minY(), 1);
            EXPECT_LE(ink.maxX(), width - 1);
            EXPECT_LE(ink.maxY(), height - 1);
        }
}

TEST(LogoMark, DrawingWithoutAContextDrawsNothing) {
    ASSERT_EQ(GraphicsContext::current(), nullptr);
    EXPECT_NO_THROW(LogoMark::draw(LogoMark::State::recording, Color::black()));
}

TEST(LogoMarkShape, FitsTheBoxIntoTheCentredSquareOfTheShorterSide) {
    LogoMarkShape shape{LogoMark::fullMarkPath()};
    Path wide = shape.path({0, 0, 200, 100});
    Path square = LogoMark::fullMarkPath().transformed(AffineTransform::scaling(100.0 / 1024, 100.0 / 1024)
                                                           .then(AffineTransform::translation(50, 0)));
    Rect a = wide.boundingRect(), b = square.boundingRect();
    EXPECT_NEAR(a.x, b.x, 1e-9);
    EXPECT_NEAR(a.y, b.y, 1e-9);
    EXPECT_NEAR(a.width, b.width, 1e-9);
    EXPECT_NEAR(a.height, b.height, 1e-9);
    EXPECT_GE(a.minX(), 50);
    EXPECT_LE(a.maxX(), 150);
}

TEST(LogoTile, CornersAreCutAtTheRadiusAndOnlyTheDarkTileHasARim) {
    LogoTile dark{64, LogoTile::Appearance::dark}, light{64, LogoTile::Appearance::light};
    EXPECT_DOUBLE_EQ(dark.cornerRadius(), 14.3125);
    Image d = renderView(dark, {64, 64}, 4), l = renderView(light, {64, 64}, 4);
    // The corner is clipped away; the middle of an edge is the rim (dark) or the tile.
    EXPECT_EQ(d.at({0.5, 0.5}).alpha, 0);
    EXPECT_EQ(l.at({0.5, 0.5}).alpha, 0);
    Color rim = LogoTile::Palette::darkRim.over(LogoTile::Palette::darkTile);
    Color edge = d.at({0.3, 32});
    EXPECT_NEAR(edge.red, rim.red, 0.02);
    EXPECT_NEAR(edge.green, rim.green, 0.02);
    Color inner = d.at({3, 32});
    EXPECT_NEAR(inner.red, LogoTile::Palette::darkTile.red, 0.01);
    Color lightEdge = l.at({0.3, 32});
    EXPECT_NEAR(lightEdge.red, LogoTile::Palette::lightTile.red, 0.01);
    // Decoration: nothing for assistive technology.
    ViewHost host(dark, {64, 64});
    EXPECT_TRUE(host.accessibilityTree().children.empty());
}

}  // namespace
}  // namespace quillbay
