/*
 * Pins the rectangles worked out from a screen's frame, visible frame, safe area and auxiliary
 * areas, with y growing upward. A gap between the auxiliary areas puts the body on that gap at the
 * very top; otherwise the body is a capsule below the menu bar, and a text says why. The tests
 * build or borrow a screen, alter fields where needed before passing it on, and compare exact
 * values. The last ones cover the choice among several screens and the diagnostics JSON.
 */
#include "quillbay/design/dudid-geometry.hpp"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

using platform::ui::Rect;
using platform::ui::Screen;

// A screen at the origin with a menu bar of 24 points and, when housingWidth is given, a
// housing of that width and 32 points at x.
Screen screenOf(double width, double height, std::optional<double> housingWidth = std::nullopt, double housingX = 0) {
    Screen s;
    s.name = "Screen";
    s.frame = {0, 0, width, height};
    s.visibleFrame = {0, 0, width, height - 24};
    s.isMain = true;
    // The two areas flank the housing along the top edge. A width of 1512 with a housing of 185 at
    // x 665 gives a left area from 0 to 665 and a right one from 850, 662 wide.
    if (housingWidth) {
        s.safeAreaTop = 32;
        s.auxiliaryTopLeftArea = Rect{0, height - 32, housingX, 32};
        s.auxiliaryTopRightArea = Rect{housingX + *housingWidth, height - 32, width - housingX - *housingWidth, 32};
    }
    return s;
}

TEST(DudidGeometry, AScreenWithoutAHousingGivesTheCapsuleUnderTheMenuBar) {
    const DudidGeometry g = DudidGeometry::of(screenOf(1920, 1080));
    EXPECT_FALSE(g.hasDudid());
    EXPECT_EQ(g.fallbackReason, "safeAreaInsets.top is 0 \u2014 this display has no camera housing");
    EXPECT_EQ(g.menuBarHeight, 24);
    // The capsule is centred on 960, its top 6 points below the 24-point menu bar. The frame keeps
    // that top and adds 18 points at each side and 34 below: 148 + 36 = 184 and 26 + 34 = 60.
    EXPECT_EQ(g.collapsedBody(false), (Rect{960 - 74, 1080 - 26 - 30, 148, 26}));
    EXPECT_EQ(g.collapsedBody(true), g.collapsedBody(false));
    EXPECT_EQ(g.collapsedFrame(false), (Rect{960 - 74 - 18, 1080 - 56 - 34, 184, 60}));
    EXPECT_EQ(g.expandedBody(300, 470), (Rect{960 - 235, 1080 - 300 - 30, 470, 300}));
    EXPECT_EQ(g.expandedBody(300, 400).width, 460);
}

TEST(DudidGeometry, AHiddenOrImplausibleMenuBarCountsAs24Points) {
    // These visible heights leave bars of 0, 100 and 150 points, and each falls back to 24, while
    // the 37 further down is taken as it is.
    for (double visibleTop : {1080.0, 1080.0 - 100, 1080.0 - 150}) {
        Screen s = screenOf(1920, 1080);
        s.visibleFrame.height = visibleTop;
        const DudidGeometry g = DudidGeometry::of(s);
        EXPECT_EQ(g.menuBarHeight, 24) << visibleTop;
        EXPECT_EQ(g.collapsedBody(false).maxY(), 1080 - 30);
        EXPECT_EQ(g.expandedBody(200, 470).maxY(), 1080 - 30);
    }
    Screen tall = screenOf(1920, 1080);
    tall.visibleFrame.height = 1080 - 37;
    EXPECT_EQ(DudidGeometry::of(tall).menuBarHeight, 37);
}

TEST(DudidGeometry, TheHousingIsTheGapBetweenTheAuxiliaryAreas) {
    const DudidGeometry g = DudidGeometry::of(platform::ui::notchedLaptopScreens().front());
    ASSERT_TRUE(g.hasDudid());
    EXPECT_EQ(g.dudidRect, (Rect{665, 950, 185, 32}));
    EXPECT_FALSE(g.fallbackReason);
    EXPECT_EQ(g.menuBarHeight, 32);
    EXPECT_EQ(g.collapsedBody(false), *g.dudidRect);
    // With a housing the frame adds no margin around the body, unlike the capsule's.
    EXPECT_EQ(g.collapsedFrame(true), g.collapsedBody(true));

    Screen touching = screenOf(1512, 982, 185, 665);
    // The left area ends at 665, so the right area's x alone sets the gap.
    touching.auxiliaryTopRightArea->x = 665 + 1;  // a gap of 1 point is none
    EXPECT_EQ(DudidGeometry::of(touching).fallbackReason, "the auxiliary areas meet \u2014 no gap between them");
    touching.auxiliaryTopRightArea->x = 600;  // overlapping
    EXPECT_EQ(DudidGeometry::of(touching).fallbackReason, "the auxiliary areas meet \u2014 no gap between them");

    Screen missing = screenOf(1512, 982, 185, 665);
    missing.auxiliaryTopRightArea.reset();
    EXPECT_EQ(DudidGeometry::of(missing).fallbackReason,
              "safeAreaInsets.top is 32.0 but auxiliaryTopLeftArea/RightArea are nil");
    missing.safeAreaTop = 32.5;
    missing.auxiliaryTopLeftArea.reset();
    EXPECT_EQ(DudidGeometry::of(missing).fallbackReason,
              "safeAreaInsets.top is 32.5 but auxiliaryTopLeftArea/RightArea are nil");
}

TEST(DudidGeometry, TheRecordingTabWidensTheHousingByTheRoomOnItsRight) {
    struct Case {
        double distance;  // from the housing's right edge to the screen's
        double widening;
    };
    // The widening is the distance less 40, at most 116, and none when that leaves 1 point or
    // less: 41 gives 0, 41.5 gives 1.5, and both 156 and 400 give 116.
    const Case cases[] = {{20, 0}, {41, 0}, {41.5, 1.5}, {42, 2}, {100, 60}, {155, 115}, {156, 116}, {400, 116}};
    for (const Case& c : cases) {
        const DudidGeometry g = DudidGeometry::of(screenOf(1000, 800, 200, 1000 - 200 - c.distance));
        ASSERT_TRUE(g.hasDudid());
        const Rect body = g.collapsedBody(true);
        EXPECT_EQ(body.width, 200 + c.widening) << c.distance;
        EXPECT_EQ(body.origin(), g.dudidRect->origin());
    }
}

TEST(DudidGeometry, TheOpenBodyIsAtLeast470WideAndHangsFromTheHousing) {
    const DudidGeometry narrow = DudidGeometry::of(screenOf(1440, 900, 200, 620));
    // The bottom is at 900 - 498 = 402, so the body reaches the screen's top with no gap. Its
    // middle, 720, is the housing's: 620 + 100.
    EXPECT_EQ(narrow.expandedBody(498, 470), (Rect{720 - 254, 900 - 498, 508, 498}));
    const DudidGeometry wide = DudidGeometry::of(screenOf(1440, 900, 400, 520));
    EXPECT_EQ(wide.expandedBody(498, 470).width, 622);
    EXPECT_EQ(wide.expandedBody(498, 470).midX(), 720);
    EXPECT_EQ(DudidGeometry::of(screenOf(1440, 900)).expandedBody(498, 470).width, 470);
}

TEST(DudidGeometry, ThePreferredScreenHasAHousingElseIsTheMainOne) {
    Screen external = screenOf(2560, 1440);
    external.name = "External";
    Screen builtIn = platform::ui::notchedLaptopScreens().front();
    builtIn.isMain = false;
    // Frames and auxiliary areas share one coordinate space across screens, so all move by 2560
    // together.
    builtIn.frame.x = builtIn.visibleFrame.x = 2560;
    builtIn.auxiliaryTopLeftArea->x += 2560;
    builtIn.auxiliaryTopRightArea->x += 2560;
    EXPECT_EQ(DudidGeometry::preferredScreen({external, builtIn})->name, builtIn.name);
    EXPECT_EQ(DudidGeometry::of(builtIn).dudidRect, (Rect{2560 + 665, 950, 185, 32}));

    Screen other = screenOf(800, 600);
    other.name = "Other";
    other.isMain = false;
    // Without a housing the main screen wins though listed second; with no main one, the first
    // listed does.
    EXPECT_EQ(DudidGeometry::preferredScreen({other, external})->name, "External");
    external.isMain = false;
    EXPECT_EQ(DudidGeometry::preferredScreen({other, external})->name, "Other");
    EXPECT_FALSE(DudidGeometry::preferredScreen(std::vector<Screen>{}));
}

TEST(DudidGeometry, DiagnosticsDescribeTheScreen) {
    const auto withHousing = DudidGeometry::of(platform::ui::notchedLaptopScreens().front()).describedForDiagnostics();
    // Compared as text, so key order and number form count: the height is 32 here, though a
    // fallback reason prints 32.0.
    EXPECT_EQ(withHousing.dump(),
              "{\"screen\":\"Built-in Retina Display\",\"screen_frame\":{\"x\":0,\"y\":0,\"w\":1512,\"h\":982},"
              "\"has_dudid\":true,\"menu_bar_height\":32,\"dudid_rect\":{\"x\":665,\"y\":950,\"w\":185,\"h\":32}}");
    const auto without = DudidGeometry::of(screenOf(800, 600)).describedForDiagnostics();
    ASSERT_NE(without.find("fallback_reason"), nullptr);
    EXPECT_EQ(without.find("dudid_rect"), nullptr);
    EXPECT_FALSE(without.find("has_dudid")->asBool());
}

}  // namespace
}  // namespace quillbay
