/*
 * Checks where the pill goes for an anchor, a set of screens and a pill size. Each row is one call
 * without state; y grows upwards and the origin is the pill's lower left corner.
 */
#include "dictation/pill-placement.hpp"

#include <gtest/gtest.h>

namespace dictation {
namespace {

using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::Size;

TEST(PillPlacement, Origins) {
    const Rect screen(0, 0, 1440, 875);
    const Size pill{280, 32};
    struct Case {
        const char* name;
        Anchor anchor;
        std::vector<Rect> screens;
        Size size;
        Point origin;
    };
    // A caret puts the pill 16 to its left and 8 above: 500 - 16 = 484 and 300 + 18 + 8 = 326.
    // Near the top, 860 + 14 + 8 + 32 = 914 passes 875, so it goes below: 860 - 8 - 32 = 820. The
    // right edge limits x to 1440 - 280 = 1160, and that limit wins over the left one: 200 - 280 =
    // -80 for the narrow screen. Without screens the result is that of an empty rectangle at zero.
    const std::vector<Case> cases = {
        {"above a caret", {Anchor::Kind::caret, Rect(500, 300, 2, 18)}, {screen}, pill, {484, 326}},
        {"below a caret near the top", {Anchor::Kind::caret, Rect(500, 860, 2, 14)}, {screen}, pill, {484, 820}},
        // 835 + 8 + 32 = 875: exactly at the top still fits above.
        {"ending exactly at the top stays above", {Anchor::Kind::caret, Rect(500, 815, 2, 20)}, {screen}, pill, {484, 843}},
        {"clamped to the left edge", {Anchor::Kind::caret, Rect(5, 300, 2, 18)}, {screen}, pill, {0, 326}},
        {"clamped to the right edge", {Anchor::Kind::caret, Rect(1400, 300, 2, 18)}, {screen}, pill, {1160, 326}},
        {"an element keeps its left edge", {Anchor::Kind::element, Rect(100, 300, 200, 24)}, {screen}, pill, {100, 332}},
        {"the pointer is led like a caret", {Anchor::Kind::mouse, Rect(700, 400, 0, 0)}, {screen}, pill, {684, 408}},
        {"the shared edge of two screens belongs to the first",
         {Anchor::Kind::caret, Rect(1439, 300, 2, 18)}, {screen, Rect(1440, 0, 1000, 875)}, pill, {1160, 326}},
        {"the second screen", {Anchor::Kind::caret, Rect(1700, 300, 2, 18)}, {screen, Rect(1440, 0, 1000, 875)}, pill,
         {1684, 326}},
        {"an anchor on no screen takes the first", {Anchor::Kind::caret, Rect(5000, 300, 2, 18)},
         {screen, Rect(1440, 0, 1000, 875)}, pill, {1160, 326}},
        {"a pill wider than its screen keeps to the right edge", {Anchor::Kind::caret, Rect(50, 300, 2, 18)},
         {Rect(0, 0, 200, 875)}, pill, {-80, 326}},
        {"no screens at all", {Anchor::Kind::caret, Rect(50, 300, 2, 18)}, {}, pill, {-280, -32}},
        {"an anchor below its screen is clamped to its bottom",
         {Anchor::Kind::caret, Rect(300, 850, 2, 10)}, {Rect(0, 875, 1440, 900)}, pill, {284, 875}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PillPlacement::origin(c.size, c.anchor, c.screens), c.origin);
    }
}

}  // namespace
}  // namespace dictation
