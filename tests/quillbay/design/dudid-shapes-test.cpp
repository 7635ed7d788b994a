// The panel's outlines drawn offscreen: which points each one covers.

#include "quillbay/design/dudid-shape.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// The outline filled white over a clear ground, at 4 pixels per point.
Image drawnOutline(const Shape& shape, Size size) { return renderView(Fill(shape, Color::white()), size, 4); }

void expectCovered(const Image& image, std::initializer_list<Point> inside, std::initializer_list<Point> outside) {
    for (Point p : inside) EXPECT_GT(image.at(p).alpha, 0.9) << "(" << p.x << ", " << p.y << ") should be covered";
    for (Point p : outside) EXPECT_LT(image.at(p).alpha, 0.1) << "(" << p.x << ", " << p.y << ") should be clear";
}

TEST(RecordingTabShape, AStraightLeftEdgeAFlaredShoulderAndARoundedCorner) {
    const Image tab = drawnOutline(RecordingTabShape{10, 8}.shape(), {100, 30});
    expectCovered(tab, {{1, 15}, {50, 15}, {92, 1.5}, {85, 25}, {1, 29}},
                  {{97, 2}, {95, 20}, {89.5, 29.5}, {99, 29}});
    // A top radius wider than the tab: the shoulder takes the whole width, no rounded corner.
    const Image shoulder = drawnOutline(RecordingTabShape{200, 8}.shape(), {40, 30});
    expectCovered(shoulder, {{1, 1}, {20, 1}}, {{5, 29}, {39, 29}});
    // Negative radii are 0: the plain rectangle.
    expectCovered(drawnOutline(RecordingTabShape{-5, -5}.shape(), {40, 30}), {{39, 1}, {39, 29}, {1, 29}}, {});
}

TEST(CapsuleBody, AFullCapsuleOrARoundedRectangleInsideItsInset) {
    const Image capsule = drawnOutline(CapsuleBody{100, 0}.shape(), {148, 26});
    expectCovered(capsule, {{74, 13}, {2, 13}, {146, 13}}, {{1, 1}, {3, 3}, {147, 25}});
    const Image rounded = drawnOutline(CapsuleBody{4, 0}.shape(), {148, 26});
    expectCovered(rounded, {{3, 3}, {74, 13}, {145, 23}}, {{0.25, 0.25}, {147.75, 25.75}});
    const CapsuleBody inset = CapsuleBody{100, 0}.inset(5);
    EXPECT_EQ(inset.insetAmount, 5);
    EXPECT_EQ(inset.inset(1).insetAmount, 6);
    expectCovered(drawnOutline(inset.shape(), {148, 26}), {{13, 13}, {74, 6}}, {{4, 13}, {74, 4}, {74, 22}});
}

TEST(DudidShape, WallsInsetByTheShouldersAndRoundedBottomCorners) {
    const Image body = drawnOutline(DudidShape{10, 20}.shape(), {200, 100});
    // At the top edge the shoulders flare nearly to the corners.
    expectCovered(body, {{100, 50}, {4, 0.25}, {196, 0.25}, {12, 50}}, {{1, 0.25}, {5, 50}, {195, 50}, {12, 98}});
    // Zero radii: the plain rectangle.
    expectCovered(drawnOutline(DudidShape{0, 0}.shape(), {200, 100}), {{1, 99}, {199, 99}, {1, 1}}, {});
}

}  // namespace
}  // namespace quillbay
