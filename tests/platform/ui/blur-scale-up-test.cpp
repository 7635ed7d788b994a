// The blur's drawing back and its covered-pixel marks against brute force: each full pixel
// sampled from the plane on its own, each small pixel's neighbourhood looked at whole.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <QImage>
#include <gtest/gtest.h>

#include "platform/ui/detail/blur.hpp"

namespace {

using platform::ui::detail::Plane;

// A coverage plane with opaque blocks, soft edges and zeros, as a caster's small picture has.
Plane coveragePlane(int w, int h, unsigned seed) {
    Plane plane;
    plane.reset(w, h, 1);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> level(0, 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool inside = x > w / 4 && x < 3 * w / 4 && y > h / 5 && y < 4 * h / 5;
            const bool edge = x == w / 4 || y == h / 5;
            plane.row(y)[x] = inside ? 255.f : edge ? level(random) : (random() % 7 == 0 ? level(random) : 0.f);
        }
    return plane;
}

// The plane's bilinear value at (u, v) in its pixels, zero outside.
float sampled(const Plane& plane, double u, double v) {
    const auto at = [&](int x, int y) { return x < 0 || y < 0 || x >= plane.width || y >= plane.height ? 0.f : plane.row(y)[x]; };
    const int l = static_cast<int>(std::floor(u)), t = static_cast<int>(std::floor(v));
    const float fx = static_cast<float>(u - l), fy = static_cast<float>(v - t);
    const float top = at(l, t) + fx * (at(l + 1, t) - at(l, t));
    const float bottom = at(l, t + 1) + fx * (at(l + 1, t + 1) - at(l, t + 1));
    return top + fy * (bottom - top);
}

TEST(BlurScaleUp, CoverageDrawnBackIsTheBilinearSampleOfEachPixelInTheColour) {
    struct Case {
        int w, h, shrink;
        double shiftX, shiftY;
        bool leaveCovered;  // the blocks over the plane's covered pixels left alone
    };
    const Case cases[] = {{9, 7, 2, 0, 0, false},     {23, 17, 2, 1.5, -3.25, false}, {31, 12, 3, -2, 4.5, false},
                          {40, 40, 1, 0.75, 0.25, false}, {33, 29, 2, 0.5, 1, true},      {26, 31, 3, -1.25, 0, true}};
    const std::uint32_t colour = qPremultiply(qRgba(20, 30, 40, 120));
    // What no write leaves: no premultiplied word has red above its alpha.
    const std::uint32_t unwritten = 0x01ff0203;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " shrink " << c.shrink << (c.leaveCovered ? " covered left" : ""));
        const Plane plane = coveragePlane(c.w, c.h, static_cast<unsigned>(c.w * 31 + c.h));
        std::vector<char> covered;
        platform::ui::detail::markCovered(plane, covered);
        QImage image(c.w * c.shrink + 5, c.h * c.shrink + 3, QImage::Format_ARGB32_Premultiplied);
        image.fill(unwritten);
        std::vector<platform::ui::detail::Stretch> stretches;
        platform::ui::detail::scaleUp(plane, c.shrink, c.shiftX, c.shiftY, colour, c.leaveCovered ? &covered : nullptr, image, stretches);
        int inked = 0, left = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb got = image.pixel(x, y);
                const int bx = x / c.shrink, by = y / c.shrink;
                if (c.leaveCovered && bx < c.w && by < c.h && covered[static_cast<std::size_t>(by * c.w + bx)]) {
                    ASSERT_EQ(got, unwritten) << "covered pixel " << x << "," << y;
                    ++left;
                    continue;
                }
                const float coverage = sampled(plane, (x + 0.5 - c.shiftX) / c.shrink - 0.5, (y + 0.5 - c.shiftY) / c.shrink - 0.5);
                // Painted in quarter levels of coverage, each channel rounded from the colour's;
                // within a level, for a quarter step that float rounding tips the other way.
                const double f = std::clamp(std::floor(coverage * 4 + 0.5) / (4 * 255.0), 0.0, 1.0);
                // Far from any ink a pixel may be left as it was.
                if (got == unwritten && qAlpha(colour) * f < 1) continue;
                const auto near = [](int a, double b) { return std::abs(a - b) <= 1.0; };
                ASSERT_TRUE(near(qAlpha(got), qAlpha(colour) * f) && near(qRed(got), qRed(colour) * f) && near(qGreen(got), qGreen(colour) * f) &&
                            near(qBlue(got), qBlue(colour) * f))
                    << "pixel " << x << "," << y << " coverage " << coverage << " got alpha " << qAlpha(got);
                inked += qAlpha(got) > 0;
            }
        EXPECT_GT(inked, 0);
        if (c.leaveCovered) {
            EXPECT_GT(left, 0);
        }
    }
}

TEST(BlurScaleUp, CoveredMarksAreTheSmallPixelsOpaqueWithAllEightNeighbours) {
    for (const auto& [w, h] : {std::pair{3, 3}, std::pair{12, 5}, std::pair{29, 21}, std::pair{64, 9}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        Plane plane = coveragePlane(w, h, static_cast<unsigned>(w + 7 * h));
        // A lone gap in the opaque middle, which uncovers its neighbours.
        plane.row(h / 2)[w / 2] = 254.5f;
        std::vector<char> hidden;
        platform::ui::detail::markCovered(plane, hidden);
        ASSERT_EQ(hidden.size(), static_cast<std::size_t>(w * h));
        int covered = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                bool all = x > 0 && y > 0 && x + 1 < w && y + 1 < h;
                for (int dy = -1; all && dy <= 1; ++dy)
                    for (int dx = -1; all && dx <= 1; ++dx) all = plane.row(y + dy)[x + dx] >= 255;
                ASSERT_EQ(hidden[static_cast<std::size_t>(y * w + x)] != 0, all) << "pixel " << x << "," << y;
                covered += all;
            }
        if (w >= 12 && h >= 9) {
            EXPECT_GT(covered, 0);
        }
    }
}

}  // namespace
