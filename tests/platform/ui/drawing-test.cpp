// Drawing: scales, group opacity, clipping, transforms, strokes, shadows, text and
// symbols, probed in rendered pixels.

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ui/application.hpp"
#include "platform/ui/canvas.hpp"
#include "platform/ui/detail/core.hpp"
#include "platform/ui/detail/drawing.hpp"
#include "platform/ui/detail/qt-convert.hpp"
#include "platform/ui/detail/text.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/text-metrics.hpp"
#include "platform/ui/typefaces.hpp"
#include "support/support.hpp"

namespace platform::ui {
namespace {

// A panel's outline below a notch, in three pieces: the body with its bottom corners rounded,
// and its top corners flared out to the full width.
Shape notchOutline(double flare, double corner) {
    return Shape::custom([=](const Rect& r) {
        Path p;
        p.addRoundedRect(r.insetBy(flare, 0), corner, CornerStyle::circular, Path::bottomLeading | Path::bottomTrailing);
        for (const double side : {r.minX(), r.maxX()}) {
            const double inner = side == r.minX() ? side + flare : side - flare;
            p.moveTo({side, r.minY()});
            p.quadTo({inner, r.minY()}, {inner, r.minY() + flare});
            p.lineTo({inner, r.minY()});
            p.closeSubpath();
        }
        return p;
    });
}

TEST(Drawing, ScalesTwoAndFourAverageDownToScaleOne) {
    // Edges on whole points, so each point's pixels agree at every scale.
    View view = ZStack({ColorFill(Color::rgb255(20, 40, 60)),
                        Fill(Shape::rectangle(), Color::srgb(1, 0.5, 0, 0.6)).frame(12, 7).offset(3, -2),
                        ColorFill(Color::white(0.3)).frame(5, 9)});
    Image one = renderView(view, {24, 16}, 1);
    for (int scale : {2, 4}) {
        SCOPED_TRACE(scale);
        Image big = renderView(view, {24, 16}, scale);
        ASSERT_EQ(big.width(), 24 * scale);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 24; ++x) {
                double r = 0, a = 0;
                for (int dy = 0; dy < scale; ++dy)
                    for (int dx = 0; dx < scale; ++dx) {
                        Color c = big.pixel(x * scale + dx, y * scale + dy);
                        r += c.red * c.alpha, a += c.alpha;
                    }
                Color small = one.pixel(x, y);
                ASSERT_NEAR(a / (scale * scale), small.alpha, 2.0 / 255) << x << "," << y;
                ASSERT_NEAR(r / (scale * scale), small.red * small.alpha, 2.0 / 255) << x << "," << y;
            }
    }
}

TEST(Drawing, AKeptImageIsDrawnOverWholeAndReusedWhileTheSizeHolds) {
    View first = ZStack({ColorFill(Color::rgb255(200, 30, 30)), Text("Kept").font(Font::system(13)).foregroundColor(Color::white())});
    View second = ZStack({Fill(Shape::circle(), Color::srgb(0, 0.4, 1, 0.7)).frame(20, 20),
                          Text("Drawn again").font(Font::system(11)).foregroundColor(Color::black())});
    ViewHost host(first, {80, 30});
    Image kept;
    host.render(kept, 2);
    EXPECT_EQ(kept.words(), renderView(first, {80, 30}, 2).words());
    const uint32_t* pixels = kept.words().data();

    // Nothing of the first drawing stays behind the clear parts of the second.
    host.setRoot(second);
    host.render(kept, 2, Color::white(0.2));
    EXPECT_EQ(kept.words().data(), pixels);
    EXPECT_EQ(kept.words(), renderView(second, {80, 30}, 2, {}, Color::white(0.2)).words());

    for (auto [size, scale] : {std::pair{Size{50, 40}, 2.0}, std::pair{Size{50, 40}, 1.0}}) {
        host.setSize(size);
        host.render(kept, scale);
        const Image fresh = renderView(second, size, scale);
        ASSERT_EQ(kept.width(), fresh.width());
        ASSERT_EQ(kept.height(), fresh.height());
        EXPECT_EQ(kept.scale(), scale);
        EXPECT_EQ(kept.words(), fresh.words());
    }
}

TEST(Drawing, OpacityAppliesToTheGroupAndClippingKeepsTheShapesInside) {
    View overlapping = ZStack({ColorFill(Color::white()).frame(20, 10).offset(-5, 0), ColorFill(Color::white()).frame(20, 10).offset(5, 0)})
                           .opacity(0.5);
    Image image = renderView(overlapping, {30, 10}, 2);
    // Where both squares lie the group is as transparent as where one does.
    EXPECT_NEAR(image.at({15, 5}).alpha, 0.5, 0.01);
    EXPECT_NEAR(image.at({2, 5}).alpha, 0.5, 0.01);

    Image clipped = renderView(ColorFill(Color::white()).frame(40, 40).clipShape(Shape::circle()), {40, 40}, 2);
    EXPECT_EQ(clipped.at({1, 1}).alpha, 0);
    EXPECT_EQ(clipped.at({20, 20}).alpha, 1);
    EXPECT_EQ(clipped.at({20, 0.5}).alpha, 1);
}

TEST(Drawing, TransformsMoveTheInkButNotTheLayout) {
    struct Case {
        const char* name;
        View view;
        Rect ink;
    };
    View bar = ColorFill(Color::white()).frame(20, 10);
    const std::vector<Case> cases = {
        {"offset", bar.offset(5, -3), {25, 17, 20, 10}},
        {"scale about the centre", bar.scaleEffect(2), {10, 15, 40, 20}},
        {"quarter turn", bar.rotationEffect(90), {25, 15, 10, 20}},
        {"scale about the top leading corner", bar.scaleEffect(0.5, {0, 0}), {20, 20, 10, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rect ink = renderView(c.view, {60, 50}, 2).inkBounds(0.5);
        EXPECT_NEAR(ink.x, c.ink.x, 0.5);
        EXPECT_NEAR(ink.y, c.ink.y, 0.5);
        EXPECT_NEAR(ink.width, c.ink.width, 0.5);
        EXPECT_NEAR(ink.height, c.ink.height, 0.5);
    }
}

TEST(Drawing, ABorderStaysInsideTheEdgeAStrokeStraddlesIt) {
    Image border = renderView(StrokeBorder(Shape::rectangle(), Color::white(), 4).frame(20, 20).padding(10), {40, 40}, 2);
    Image stroke = renderView(Stroke(Shape::rectangle(), Color::white(), 4).frame(20, 20).padding(10), {40, 40}, 2);
    EXPECT_EQ(border.inkBounds(0.5), (Rect{10, 10, 20, 20}));
    EXPECT_EQ(stroke.inkBounds(0.5), (Rect{8, 8, 24, 24}));
    EXPECT_EQ(border.at({20, 20}).alpha, 0);
    EXPECT_EQ(border.at({11, 20}).alpha, 1);
}

TEST(Drawing, AColourPastItsRangeIsDrawnAtItsLimitWithoutAWarning) {
    // An opacity carried past 1 by a spring, or below 0, multiplied into a colour: drawn at
    // the nearest limit, and nothing is said on the error stream.
    static std::vector<std::string> messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
        if (message.startsWith("QColor")) messages.push_back(message.toStdString());
    });
    struct Case {
        Color color;
        double alpha, red;
    };
    const std::vector<Case> cases = {
        {Color::white().opacity(1.25), 1, 1}, {Color::srgb(1, 0, 0, 0.8).opacity(-0.2), 0, 0}, {Color::srgb(1.4, -0.3, 0.5, 1), 1, 1}};
    for (const Case& c : cases) {
        const Image image = renderView(ColorFill(c.color).frame(10, 10), {10, 10}, 1);
        EXPECT_NEAR(image.at({5, 5}).alpha, c.alpha, 1.0 / 255);
        if (c.alpha > 0) {
            EXPECT_NEAR(image.at({5, 5}).red, c.red, 1.0 / 255);
        }
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST(Drawing, AShadowFallsWhereItsOffsetPutsItAndSpreadsWithItsRadius) {
    auto shadowed = [](double radius) {
        return renderView(ColorFill(Color::white()).frame(20, 20).shadow(Color::black(0.5), radius, 0, 8), {60, 60}, 1);
    };
    Image sharp = shadowed(0.01), soft = shadowed(8);
    // Below the square, inside its offset copy: shadow; above it, none.
    EXPECT_NEAR(sharp.at({30, 47}).alpha, 0.5, 0.02);
    EXPECT_EQ(sharp.at({30, 18}).alpha, 0);
    // The blur spreads it out: a little above the offset copy's edge, less at its core.
    EXPECT_GT(soft.at({30, 51}).alpha, 0.02);
    EXPECT_LT(soft.at({30, 47}).alpha, 0.5);
    EXPECT_EQ(soft.at({30, 30}).alpha, 1);
}

TEST(Drawing, BlurIsAGaussianOfHalfItsRadius) {
    // A one-point line blurred with radius 8: its profile across is scipy's Gaussian of
    // standard deviation 4 (outside the image counts as clear).
    Image image = renderView(ColorFill(Color::white()).frame(1, 40).blur(8), {41, 40}, 1);
    auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import numpy as np\nfrom scipy.ndimage import gaussian_filter1d\n"
         "x = np.zeros(41); x[20] = 1\n"
         "print(' '.join(repr(v) for v in gaussian_filter1d(x, 4, mode='constant', cval=0, truncate=3)))\n"});
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream in(result.output);
    for (int x = 0; x < 41; ++x) {
        double expected;
        in >> expected;
        EXPECT_NEAR(image.pixel(x, 20).alpha, expected, 1.5 / 255) << x;
    }
}

TEST(Drawing, ABlurredPictureIsScipysTwoDimensionalGaussianOfIt) {
    // Coloured blocks with clear rows between them, wider than one strip of the column pass
    // (128 pixels) and blurred with radius 6: every premultiplied channel is scipy's
    // Gaussian of standard deviation 3 of the sharp picture's, to rounding.
    const View blocks = VStack({HStack({ColorFill(Color::srgb(1, 0.2, 0)).frame(40, 6), Spacer(), ColorFill(Color::srgb(0, 0.5, 1, 0.6)).frame(30, 9)}),
                                Spacer().frame(1, 14),
                                HStack({Spacer().frame(70, 1), ColorFill(Color::white()).frame(50, 5), Spacer()})},
                               HorizontalAlignment::leading, 0);
    const Size size{170, 52};
    const Image sharp = renderView(blocks, size, 1), soft = renderView(blocks.blur(6), size, 1);
    ASSERT_EQ(sharp.width(), 170);
    std::ostringstream planes;
    for (std::uint32_t word : sharp.words()) planes << word << ' ';
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "sharp.txt", planes.str());
    auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import sys, numpy as np\nfrom scipy.ndimage import gaussian_filter\n"
         "w = np.loadtxt(sys.argv[1], dtype=np.uint64).reshape(52, 170)\n"
         "for shift in (24, 16, 8, 0):\n"
         "    c = ((w >> shift) & 255).astype(float)\n"
         "    print(' '.join('%d' % v for v in np.rint(gaussian_filter(c, 3, mode='constant', cval=0, truncate=3)).ravel()))\n",
         (folder / "sharp.txt").string()});
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream in(result.output);
    int worst = 0;
    for (int shift : {24, 16, 8, 0})
        for (std::uint32_t word : soft.words()) {
            int expected = 0;
            in >> expected;
            worst = std::max(worst, std::abs(static_cast<int>((word >> shift) & 255) - expected));
        }
    ASSERT_FALSE(in.fail());
    EXPECT_LE(worst, 1);
}

TEST(Drawing, AShadowOfAShapeSeenBeforeIsTheShadowOfItsOwnShape) {
    // Shadows are blurred from the caster's shape, and a blur of an input met before is
    // reused: whatever came before, each picture is what a first drawing of it gives. The
    // square and the rounded square have layers of one size and differ in their corners.
    auto casting = [](double corner, Color fill) {
        return renderView(Fill(Shape::roundedRectangle(corner), fill).frame(30, 30).shadow(Color::black(0.5), 10, 0, 6), {80, 80}, 2);
    };
    auto fresh = [&](double corner, Color fill) {
        Image drawn;
        std::thread([&] { drawn = casting(corner, fill); }).join();  // a thread remembers no blur
        return drawn;
    };
    const Image firstSquare = fresh(0, Color::white()), firstRounded = fresh(12, Color::white());
    const Image red = casting(0, Color::srgb(1, 0, 0));
    const Image rounded = casting(12, Color::white());
    const Image square = casting(0, Color::white());
    EXPECT_EQ(rounded.words(), firstRounded.words());
    EXPECT_EQ(square.words(), firstSquare.words());
    EXPECT_NE(rounded.words(), square.words());
    // The red square casts the white one's shadow: below it the two pictures agree.
    EXPECT_EQ(red.at({40, 58}), square.at({40, 58}));
    EXPECT_GT(square.at({40, 58}).alpha, 0.05);
}

TEST(Drawing, AShadowFallsOffAsScipysGaussianOfItsCaster) {
    // A shadow is its caster's shape in colour, moved and blurred with a Gaussian of half its
    // radius. Across the edges of a square's shadow, below and beside it, every pixel's alpha
    // is within two levels of scipy's blur of the sharp, moved square, whether the blur is
    // taken at full size or over a smaller picture.
    struct Case {
        double radius, scale, offsetY;
    };
    const std::vector<Case> cases = {
        {2, 1, 3}, {3, 2, 3}, {8, 1, 8}, {14, 2, 14}, {28, 2, 6}, {10, 2, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "radius " << c.radius << " at scale " << c.scale << ", offset " << c.offsetY);
        const double side = 40, margin = 3 * c.radius + 10;
        const Size size{side + 2 * margin, side + 2 * margin + c.offsetY};
        const Image image = renderView(ColorFill(Color::white()).frame(side, side).shadow(Color::black(0.5), c.radius, 0, c.offsetY)
                                           .padding(EdgeInsets{margin, margin, margin + c.offsetY, margin}),
                                       size, c.scale);
        const int first = static_cast<int>(margin * c.scale), last = static_cast<int>((margin + side) * c.scale);
        auto result = testsupport::runCommand(
            {testsupport::systemPython(), "-c",
             "import sys, numpy as np\nfrom scipy.ndimage import gaussian_filter, shift\n"
             "w, h, a, b, s, dy = (float(v) for v in sys.argv[1:])\n"
             "m = np.zeros((int(h), int(w))); m[int(a):int(b), int(a):int(b)] = 0.5\n"
             "m = shift(m, (dy, 0), order=1, mode='constant', cval=0)\n"
             "print(' '.join(repr(v) for v in gaussian_filter(m, s, mode='constant', cval=0, truncate=3).ravel()))\n",
             std::to_string(image.width()), std::to_string(image.height()), std::to_string(first), std::to_string(last),
             std::to_string(c.radius / 2 * c.scale), std::to_string(c.offsetY * c.scale)});
        ASSERT_EQ(result.status, 0) << result.error;
        std::istringstream in(result.output);
        std::vector<double> expected(static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()));
        for (double& v : expected) in >> v;
        ASSERT_FALSE(in.fail());
        // Down the middle column below the square, and along the middle row beside it.
        const int middle = (first + last) / 2;
        double worst = 0;
        int probed = 0;
        for (int y = last; y < image.height(); ++y, ++probed)
            worst = std::max(worst, std::abs(image.pixel(middle, y).alpha - expected[static_cast<std::size_t>(y * image.width() + middle)]));
        for (int x = last; x < image.width(); ++x, ++probed)
            worst = std::max(worst, std::abs(image.pixel(x, middle).alpha - expected[static_cast<std::size_t>(middle * image.width() + x)]));
        EXPECT_GT(probed, 20);
        EXPECT_LE(worst * 255, 2.0);
        // Where the shadow spreads, it is seen: more than faint just past the edge below.
        EXPECT_GT(image.pixel(middle, last + static_cast<int>(c.offsetY * c.scale)).alpha, 0.1);
    }
}

TEST(Drawing, TwoStackedShadowsFallOffAsScipysGaussiansOfTheCasterAndOfItsShadow) {
    // A shadow of a shadowed caster is cast by the caster and its shadow together: below a
    // wide panel, down the middle, every pixel's alpha is within three levels of scipy's
    // blur of the sharp caster laid over its own blurred shadow, blurred again. The second
    // size of the spring is drawn from the pictures kept at the first.
    const double width = 300, margin = 70, scale = 2;
    const auto panel = [&](double height) {
        return Fill(Shape::roundedRectangle(24, CornerStyle::continuous), Color::white())
            .frame(width, height)
            .shadow(Color::black(0.34), 14, 0, 14)
            .shadow(Color::black(0.26), 3, 0, 3)
            .padding(EdgeInsets{margin, margin, 0, margin})
            .frame(width + 2 * margin, 380, Alignment::top());
    };
    const Size size{width + 2 * margin, 380};
    std::thread([&] {
        ViewHost host(panel(220), size);
        Image image;
        host.render(image, scale);
        for (const double height : {200.0, 231.0}) {
            SCOPED_TRACE(testing::Message() << "height " << height);
            host.setRoot(panel(height));
            const std::size_t before = detail::blursMade();
            host.render(image, scale);
            EXPECT_EQ(detail::blursMade(), before);
            const int top = static_cast<int>(margin * scale), bottom = static_cast<int>((margin + height) * scale);
            auto result = testsupport::runCommand(
                {testsupport::systemPython(), "-c",
                 "import sys, numpy as np\nfrom scipy.ndimage import gaussian_filter, shift\n"
                 "h, top, bottom = (int(v) for v in sys.argv[1:4])\n"
                 "m = np.zeros(h); m[top:bottom] = 1\n"
                 "blur = lambda a, s, dy: gaussian_filter(shift(a, dy, order=1, mode='constant', cval=0), s, mode='constant', cval=0, truncate=3)\n"
                 "ambient = 0.34 * blur(m, 14, 28)\n"
                 "inner = m + (1 - m) * ambient\n"
                 "contact = 0.26 * blur(inner, 3, 6)\n"
                 "print(' '.join(repr(v) for v in inner + (1 - inner) * contact))\n",
                 std::to_string(image.height()), std::to_string(top), std::to_string(bottom)});
            ASSERT_EQ(result.status, 0) << result.error;
            std::istringstream in(result.output);
            std::vector<double> expected(static_cast<std::size_t>(image.height()));
            for (double& v : expected) in >> v;
            ASSERT_FALSE(in.fail());
            // Far from the corners the middle column falls off as across an endless edge.
            const int middle = image.width() / 2;
            double worst = 0;
            for (int y = bottom; y < image.height(); ++y)
                worst = std::max(worst, std::abs(image.pixel(middle, y).alpha - expected[static_cast<std::size_t>(y)]));
            EXPECT_LE(worst * 255, 3.0);
            // Both are seen: the contact shadow darkens the first pixels, the ambient one lasts.
            EXPECT_GT(image.pixel(middle, bottom + 6).alpha, 0.3);
            EXPECT_GT(image.pixel(middle, bottom + 36).alpha, 0.05);
        }
    }).join();
}

TEST(Drawing, AWideBlurIsScipysGaussianOfThePictureWithinTwoLevels) {
    // A blur wider than a few pixels is taken over a smaller picture and drawn back scaled:
    // every premultiplied channel stays within two levels of scipy's Gaussian of the sharp one.
    struct Case {
        double radius, scale;
    };
    // Apart: shapes that meet inside a small pixel blend as any two antialiased edges do,
    // a level or so lighter along the seam than one shape.
    const View blocks = HStack({ColorFill(Color::srgb(1, 0.2, 0)).frame(30, 24), ColorFill(Color::srgb(0, 0.5, 1, 0.6)).frame(16, 12)},
                               VerticalAlignment::center, 4);
    for (const Case& c : std::vector<Case>{{12, 1}, {16, 2}, {40, 1}}) {
        SCOPED_TRACE(testing::Message() << "radius " << c.radius << " at scale " << c.scale);
        const double margin = 3 * c.radius / 2 + 6;
        const View placed = blocks.padding(margin);
        const Size size{50 + 2 * margin, 24 + 2 * margin};
        const Image sharp = renderView(placed, size, c.scale), soft = renderView(blocks.blur(c.radius).padding(margin), size, c.scale);
        std::ostringstream planes;
        for (std::uint32_t word : sharp.words()) planes << word << ' ';
        testsupport::TemporaryFolder folder;
        testsupport::writeFile(folder / "sharp.txt", planes.str());
        auto result = testsupport::runCommand(
            {testsupport::systemPython(), "-c",
             "import sys, numpy as np\nfrom scipy.ndimage import gaussian_filter\n"
             "w = np.loadtxt(sys.argv[1], dtype=np.uint64).reshape(int(sys.argv[2]), int(sys.argv[3]))\n"
             "for shift in (24, 16, 8, 0):\n"
             "    c = ((w >> shift) & 255).astype(float)\n"
             "    print(' '.join('%.3f' % v for v in gaussian_filter(c, float(sys.argv[4]), mode='constant', cval=0, truncate=3).ravel()))\n",
             (folder / "sharp.txt").string(), std::to_string(sharp.height()), std::to_string(sharp.width()),
             std::to_string(c.radius / 2 * c.scale)});
        ASSERT_EQ(result.status, 0) << result.error;
        std::istringstream in(result.output);
        double worst = 0, brightest = 0;
        for (int shift : {24, 16, 8, 0})
            for (std::uint32_t word : soft.words()) {
                double expected = 0;
                in >> expected;
                worst = std::max(worst, std::abs(static_cast<double>((word >> shift) & 255) - expected));
                brightest = std::max(brightest, expected);
            }
        ASSERT_FALSE(in.fail());
        EXPECT_GT(brightest, 20);
        EXPECT_LE(worst, 2);
    }
}

TEST(Drawing, AShadowOrBlurIsMadeOnceWhileWhatCastsItHolds) {
    // Drawn again unchanged, or with its caster in another colour, a shadow is found kept;
    // a caster of another size makes it anew. A shadow found again outlasts a run of shadows
    // each drawn once, as a panel's spring finds its own at each open after frames that each
    // make theirs. Casters of one size whose pictures differ only near one corner (a mark
    // where a row's words are compared eight at a time) or only in alpha make their own, and
    // the first of them is found again. Each drawing is what a first drawing gives.
    const auto casting = [](double width, Color fill) {
        return ZStack({ColorFill(fill).frame(width, 30).shadow(Color::black(0.4), 12, 0, 6), Text("Kept").foregroundColor(Color::white())});
    };
    const auto blurred = [](double width) { return ColorFill(Color::srgb(1, 0.6, 0)).frame(width, 20).blur(16); };
    struct Step {
        std::string name;
        View view;
        std::size_t made;
    };
    std::vector<Step> steps = {
        {"first", casting(40, Color::white()), 1},
        {"unchanged", casting(40, Color::white()), 0},
        {"another colour", casting(40, Color::srgb(1, 0, 0)), 0},
        {"another size", casting(44, Color::white()), 1},
        {"a blur", blurred(40), 1},
        {"the blur unchanged", blurred(40), 0},
    };
    for (int once = 0; once < 40; ++once) steps.push_back({"drawn once, width " + std::to_string(50 + once), casting(50 + once, Color::white()), 1});
    steps.push_back({"found again after the run", casting(40, Color::white()), 0});
    const auto marked = [](double alpha, std::optional<Alignment> mark) {
        std::vector<View> layers{ColorFill(Color::white(alpha)).frame(44, 30)};
        if (mark) layers.push_back(ColorFill(Color::white()).frame(3, 3).frame(44, 30, *mark));
        return ZStack(layers).shadow(Color::black(0.4), 6, 0, 3);
    };
    steps.push_back({"half transparent", marked(0.5, std::nullopt), 1});
    steps.push_back({"a mark at the bottom trailing corner", marked(0.5, Alignment::bottomTrailing()), 1});
    steps.push_back({"a mark at the top leading corner", marked(0.5, Alignment::topLeading()), 1});
    steps.push_back({"opaque", marked(1, std::nullopt), 1});
    steps.push_back({"half transparent again", marked(0.5, std::nullopt), 0});
    std::thread([&] {
        ViewHost host(steps.front().view, {120, 90});
        Image kept;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            host.setRoot(step.view);
            const std::size_t before = detail::blursMade();
            host.render(kept, 2);
            EXPECT_EQ(detail::blursMade() - before, step.made);
            Image fresh;
            std::thread([&] { fresh = renderView(step.view, {120, 90}, 2); }).join();  // a thread keeps no blur
            EXPECT_EQ(kept.words(), fresh.words());
        }
    }).join();
}

TEST(Drawing, AShrinkingRunOfShadowsTakesTheStorageOfKeptOnesLargeEnough) {
    // A spring's open makes a run of growing shadows, each drawn once; its close then makes
    // shrinking ones, which the blurs of the open already have room for. Each drawing is what
    // a first drawing gives.
    const auto casting = [](double width) { return ColorFill(Color::white()).frame(width, 30).shadow(Color::black(0.4), 12, 0, 6); };
    std::thread([&] {
        ViewHost host(casting(40), {160, 90});
        Image kept;
        // More than are kept, so that the close replaces blurs of the open.
        for (double width = 40; width <= 100; width += 3) {
            host.setRoot(casting(width));
            host.render(kept, 2);
        }
        for (double width = 98; width >= 44; width -= 6) {
            SCOPED_TRACE(testing::Message() << "width " << width);
            host.setRoot(casting(width));
            const std::size_t made = detail::blursMade(), grown = detail::blurStorageGrown();
            host.render(kept, 2);
            EXPECT_EQ(detail::blursMade() - made, 1u);
            EXPECT_EQ(detail::blurStorageGrown(), grown);
            Image fresh;
            std::thread([&] { fresh = renderView(casting(width), {160, 90}, 2); }).join();  // a thread keeps no blur
            EXPECT_EQ(kept.words(), fresh.words());
        }
    }).join();
}

TEST(Drawing, AClosingSpringsShadowsAreFoundAgainWhileItSettles) {
    // A panel's close ends with its short body settling between a few sizes, too short for a
    // stretched shadow, after an open whose shadows were each found again: the blurs of each
    // size are made once and found again at its next frame, in a window drawing whole and in
    // one mending what changed, and a large shadow found again before them is still kept
    // after them and the small ones. Each drawing is what a first drawing gives, word for word.
    const auto single = [](double width) { return ColorFill(Color::white()).frame(width, 30).shadow(Color::black(0.4), 12, 0, 6); };
    const auto pill = [](double width, double height) {
        return Fill(Shape::roundedRectangle(24, CornerStyle::continuous, Path::bottomLeading | Path::bottomTrailing), Color::black())
            .frame(width, height)
            .padding(EdgeInsets{16, 10, 0, 10})
            .shadow(Color::black(0.34), 14, 0, 14)
            .shadow(Color::black(0.26), 3, 0, 3)
            .frame(300, 140, Alignment::top());
    };
    const View large = Fill(Shape::circle(), Color::white()).frame(100, 100).shadow(Color::black(0.4), 12, 0, 6).frame(300, 140);
    const Size size{300, 140};
    std::thread([&] {
        ViewHost host(large, size), mending(pill(172, 4), size);
        Image drawn, mended;
        host.render(drawn, 2);
        host.render(drawn, 2);
        // More shadows found again than are kept.
        for (int k = 0; k < 20; ++k) {
            host.setRoot(single(40 + k));
            host.render(drawn, 2);
            host.render(drawn, 2);
        }
        mending.render(mended, 2);
        struct Step {
            double width, height;
            bool made;
        };
        const std::vector<Step> steps = {{170, 8, true}, {172, 6, true}, {170, 8, false}, {172, 6, false}, {172, 6, false}, {170, 8, false}};
        for (const Step& step : steps) {
            SCOPED_TRACE(testing::Message() << step.width << " by " << step.height);
            const std::size_t before = detail::blursMade();
            host.setRoot(pill(step.width, step.height));
            host.render(drawn, 2);
            mending.setRoot(pill(step.width, step.height));
            mending.renderChanges(mended, 2);
            EXPECT_EQ(detail::blursMade() > before, step.made);
            Image fresh;
            std::thread([&] { fresh = renderView(pill(step.width, step.height), size, 2); }).join();  // a thread keeps no blur
            EXPECT_EQ(drawn.words(), fresh.words());
            EXPECT_EQ(mended.words(), fresh.words());
            // The shadow is there: dark just below the body, fading further down.
            const double below = 16 + step.height;
            EXPECT_GT(drawn.at({150, below + 3}).alpha, 0.15);
            EXPECT_LT(drawn.at({150, below + 40}).alpha, drawn.at({150, below + 10}).alpha);
        }
        host.setRoot(large);
        const std::size_t before = detail::blursMade();
        host.render(drawn, 2);
        EXPECT_EQ(detail::blursMade(), before);
        Image fresh;
        std::thread([&] { fresh = renderView(large, size, 2); }).join();
        EXPECT_EQ(drawn.words(), fresh.words());
    }).join();
}

TEST(Drawing, AShadowOfStraightSidesDrawsAsAnyOutlinesAtEverySizeOfASpring) {
    // A caster whose outline is known to bend only at its corners has its shadow made once
    // and stretched; the same outline given as a custom shape is blurred whole. Through a
    // spring's sizes and places, on whole pixels and between them, in one host as a window
    // draws them, the two stay within three levels of each other.
    struct Case {
        const char* name;
        double scale;
        bool stacked;
        unsigned corners;
    };
    const std::vector<Case> cases = {
        {"one shadow at scale 2", 2, false, Path::allCorners},
        {"two stacked at scale 2", 2, true, Path::allCorners},
        {"two stacked, square top, at scale 1", 1, true, Path::bottomLeading | Path::bottomTrailing},
    };
    const auto panel = [](const Shape& shape, bool stacked, double width, double height, double x) {
        View body = Fill(shape, Color::black()).frame(width, height).shadow(Color::black(0.34), 14, 0, 14);
        if (stacked) body = body.shadow(Color::black(0.26), 3, 0, 3);
        return ZStack({ColorFill(Color::srgb(0.9, 0.92, 0.95)), body.offset(x, 0)}, Alignment::top()).padding(EdgeInsets{30, 0, 0, 0});
    };
    const Size size{420, 380};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shape stretched = Shape::roundedRectangle(24, CornerStyle::continuous, c.corners);
        const Shape whole = Shape::custom([&c](const Rect& r) {
            Path path;
            path.addRoundedRect(r, 24, CornerStyle::continuous, c.corners);
            return path;
        });
        std::thread([&] {
            ViewHost host(panel(stretched, c.stacked, 200, 120, 0), size);
            Image kept;
            int worst = 0;
            for (int step = 0; step < 7; ++step) {
                const double between = step % 2 ? 0.37 : 0;
                const double width = 300 - 14 * step + between, height = 280 - 17 * step + 2 * between, x = step + between;
                host.setRoot(panel(stretched, c.stacked, width, height, x));
                host.render(kept, c.scale);
                Image expected;
                std::thread([&] { expected = renderView(panel(whole, c.stacked, width, height, x), size, c.scale); }).join();
                ASSERT_EQ(kept.words().size(), expected.words().size());
                for (std::size_t i = 0; i < kept.words().size(); ++i)
                    for (int shift = 0; shift < 32; shift += 8)
                        worst = std::max(worst, std::abs(static_cast<int>((kept.words()[i] >> shift) & 255) -
                                                         static_cast<int>((expected.words()[i] >> shift) & 255)));
                // The shadow is there: darker just below the body than far beside it.
                const double below = 30 + height + 8;
                EXPECT_LT(kept.at({size.width / 2 + x, below}).red, kept.at({4, below}).red - 0.1) << step;
            }
            EXPECT_LE(worst, 3);
        }).join();
    }
}

// The largest difference of two pictures of one size in any channel, in levels of 255.
int largestLevelDifference(const Image& a, const Image& b) {
    EXPECT_EQ(a.words().size(), b.words().size());
    int worst = 0;
    for (std::size_t i = 0; i < std::min(a.words().size(), b.words().size()); ++i)
        for (int shift = 0; shift < 32; shift += 8)
            worst = std::max(worst, std::abs(static_cast<int>((a.words()[i] >> shift) & 255) - static_cast<int>((b.words()[i] >> shift) & 255)));
    return worst;
}

TEST(Drawing, AStretchedShadowIsFoundAgainWhenOnlyTheRoomAroundItsCasterChanges) {
    // A panel's caster sits in a padding that draws nothing and that is wider while the panel
    // opens than while it closes: the shadows made at one are found again at the other, their
    // outline being the same, and each drawing is within a level of a first drawing.
    const auto panel = [](double bleed, double width, double height) {
        return Fill(Shape::roundedRectangle(24, CornerStyle::continuous, Path::bottomLeading | Path::bottomTrailing), Color::black())
            .frame(width, height)
            .padding(EdgeInsets{16, bleed, 0, bleed})
            .shadow(Color::black(0.34), 14, 0, 14)
            .shadow(Color::black(0.26), 3, 0, 3)
            .frame(420, 380, Alignment::top());
    };
    struct Step {
        double bleed, width, height;
        bool made;
    };
    const std::vector<Step> steps = {
        {20, 300, 250, true}, {7, 300, 250, false}, {7, 280, 240.5, false}, {26, 310, 262, false},
    };
    std::thread([&] {
        ViewHost host(panel(steps[0].bleed, steps[0].width, steps[0].height), {420, 380});
        Image kept;
        for (const Step& step : steps) {
            SCOPED_TRACE(testing::Message() << "bleed " << step.bleed << ", " << step.width << " by " << step.height);
            host.setRoot(panel(step.bleed, step.width, step.height));
            const std::size_t before = detail::blursMade();
            host.render(kept, 2);
            EXPECT_EQ(detail::blursMade() > before, step.made);
            Image fresh;
            std::thread([&] { fresh = renderView(panel(step.bleed, step.width, step.height), {420, 380}, 2); }).join();  // a thread keeps no blur
            // Found again at another size, a stretched shadow lies less than a level from where
            // a first drawing puts it (its ends are moved by whole pixels and fractions that
            // move no pixel by a level).
            EXPECT_LE(largestLevelDifference(kept, fresh), 1);
            // The shadow is there: dark just below the body, fading further down.
            const double below = 16 + step.height;
            EXPECT_GT(kept.at({210, below + 3}).alpha, 0.3);
            EXPECT_GT(kept.at({210, below + 3}).alpha, kept.at({210, below + 30}).alpha + 0.1);
        }
    }).join();
}

TEST(Drawing, AStretchedShadowOfACasterMadeAfreshIsFoundByItsLookWithoutDrawingTheCaster) {
    // A spring's body runs again each frame and makes its caster afresh at another size (on
    // whole pixels, as a panel's silhouette lies): a stretched shadow of the same look is found
    // without its caster being drawn to be compared. A caster of another look is drawn and
    // compared. Each drawing is within a level of a first drawing (on a thread of its own,
    // which keeps no blur).
    struct Look {
        double corner = 24, alpha = 1, ambient = 14, contactAlpha = 0.26;
        bool stacked = true;
    };
    const auto panel = [](const Look& look, double width, double height) {
        View body = Fill(Shape::roundedRectangle(look.corner, CornerStyle::continuous, Path::bottomLeading | Path::bottomTrailing),
                         Color::black(look.alpha))
                        .frame(width, height)
                        .padding(EdgeInsets{16, 12, 0, 12})
                        .shadow(Color::black(0.34), look.ambient, 0, 14);
        if (look.stacked) body = body.shadow(Color::black(look.contactAlpha), 3, 0, 3);
        return body.frame(420, 380, Alignment::top());
    };
    struct Step {
        const char* name;
        Look look;
        double width, height;
        bool drawn;  // the caster drawn to be compared (or blurred)
    };
    const Look plain{24, 1, 12, 0.26, false};
    const std::vector<Step> steps = {
        {"first", {}, 300, 250, true},
        {"narrower and lower", {}, 296, 243.5, false},
        {"narrower still", {}, 282, 236.5, false},
        {"taller again", {}, 290, 252.5, false},
        {"another corner", {20, 1, 14, 0.26, true}, 290, 252.5, true},
        {"that corner at another size", {20, 1, 14, 0.26, true}, 286, 249, false},
        {"a half transparent caster", {24, 0.5, 14, 0.26, true}, 286, 249, true},
        {"a wider inner shadow", {24, 1, 16, 0.26, true}, 286, 249, true},
        {"a fainter outer shadow", {24, 1, 14, 0.2, true}, 286, 249, true},
        {"one shadow", plain, 300, 250, true},
        {"one shadow at another size", plain, 292, 241.5, false},
        {"the first look again", {}, 288, 244, false},
    };
    std::thread([&] {
        ViewHost host(panel(steps[0].look, steps[0].width, steps[0].height), {420, 380});
        Image kept;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            host.setRoot(panel(step.look, step.width, step.height));
            const std::size_t drawn = detail::blurPicturesDrawn();
            host.render(kept, 2);
            EXPECT_EQ(detail::blurPicturesDrawn() > drawn, step.drawn);
            Image fresh;
            std::thread([&] { fresh = renderView(panel(step.look, step.width, step.height), {420, 380}, 2); }).join();
            EXPECT_LE(largestLevelDifference(kept, fresh), 1);
            // The shadow is there: dark just below the body, fading further down.
            const double below = 16 + step.height;
            EXPECT_GT(kept.at({210, below + 3}).alpha, 0.2);
            EXPECT_GT(kept.at({210, below + 3}).alpha, kept.at({210, below + 30}).alpha + 0.05);
        }
    }).join();
}

TEST(Drawing, WhatAnOpaqueShapeCoversBelowItIsLeftOutAndThePictureStaysTheSame) {
    // A panel's surface over its shadowed caster, and over text and strokes: drawn with the
    // surface as it is (what it covers opaquely is left out below it) and with the surface in
    // a compositing group (nothing known to be covered), word for word the same, on whole
    // pixels and between them, through a spring's sizes in one host; and so in a host that
    // draws again only what each size changed, as a window keeps its picture (the caster's
    // edge below the surface is then drawn through the damage's own cut).
    const Shape flared = notchOutline(12, 20);
    const Color surfaceColour = Color::srgb(0.1, 0.12, 0.2);
    struct Case {
        const char* name;
        double scale;
        bool shadowed;  // else text and a stroke lie below
        double alpha;   // of the surface
    };
    const std::vector<Case> cases = {
        {"stacked shadows under a flared surface at scale 2", 2, true, 1},
        {"stacked shadows under a flared surface at scale 1", 1, true, 1},
        {"text and a stroke under a flared surface", 2, false, 1},
        {"a surface not quite opaque", 2, true, 0.9},
    };
    // A mark across the surface's bottom edge, whose change alone damages a part of the
    // caster's edge below the surface and leaves the rest.
    struct Mark : ObservableObject {
        Color colour = Color::white();
        void set(Color c) { assign(colour, c); }
    } mark;
    const auto scene = [&](const Case& c, double width, double height, bool grouped) {
        View below = c.shadowed ? Fill(Shape::roundedRectangle(24, CornerStyle::continuous, Path::bottomLeading | Path::bottomTrailing), Color::black())
                                      .padding(EdgeInsets{10, 12, 0, 12})
                                      .shadow(Color::black(0.34), 14, 0, 14)
                                      .shadow(Color::black(0.26), 3, 0, 3)
                                : View(VStack({Text("Hidden below the surface"), Stroke(Shape::circle(), Color::white(), 2).frame(40, 40)}));
        View surface = Fill(flared, surfaceColour.opacity(c.alpha));
        if (grouped) surface = surface.compositingGroup();
        return ZStack({ColorFill(Color::srgb(0.9, 0.92, 0.95)),
                       ZStack({below, surface}, Alignment::top()).frame(width, height, Alignment::top()),
                       Component<int>("Mark", 0,
                                      [&mark](const int&, ViewContext& context) {
                                          context.observe(mark);
                                          return ColorFill(mark.colour).frame(20, 20);
                                      })
                           .padding(EdgeInsets{height - 10, 0, 0, width / 2})},
                      Alignment::top());
    };
    const Size size{420, 360};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mark.set(Color::white());
        std::thread([&] {
            ViewHost host(scene(c, 300, 200, false), size), mending(scene(c, 300, 200, false), size);
            Image drawn, mended;
            mending.render(mended, c.scale);
            for (int step = 0; step < 5; ++step) {
                SCOPED_TRACE(testing::Message() << "step " << step);
                const double between = step % 2 ? 0.37 : 0;
                const double width = 320 - 14 * step + 2 * between, height = 260 - 17 * step + between;
                host.setRoot(scene(c, width, height, false));
                host.render(drawn, c.scale);
                mending.setRoot(scene(c, width, height, false));
                EXPECT_FALSE(mending.renderChanges(mended, c.scale).isEmpty());
                Image expected;
                std::thread([&] { expected = renderView(scene(c, width, height, true), size, c.scale); }).join();
                ASSERT_EQ(drawn.words().size(), expected.words().size());
                ASSERT_EQ(mended.words().size(), expected.words().size());
                std::size_t differing = 0, differingMended = 0;
                for (std::size_t i = 0; i < drawn.words().size(); ++i) {
                    differing += drawn.words()[i] != expected.words()[i];
                    differingMended += mended.words()[i] != expected.words()[i];
                }
                EXPECT_EQ(differing, 0u);
                EXPECT_EQ(differingMended, 0u);
                // The surface is seen where it is, and the shadow below it.
                const Color middle = drawn.at({size.width / 2, height / 2});
                if (c.alpha >= 1) {
                    EXPECT_NEAR(middle.blue, surfaceColour.blue, 1.0 / 255);
                }
                if (c.shadowed) {
                    const double left = (size.width - width) / 2;
                    EXPECT_LT(drawn.at({size.width / 2, height + 10}).red, drawn.at({left / 2, height + 10}).red - 0.1);
                }
            }
            // Only the mark changes: what is drawn again stays within its damage.
            const double width = 320 - 14 * 4, height = 260 - 17 * 4;
            mark.set(Color::srgb(0.8, 0.2, 0.1));
            const Rect damage = mending.renderChanges(mended, c.scale);
            EXPECT_LT(damage.width * damage.height, 40 * 40);
            Image expected;
            std::thread([&] { expected = renderView(scene(c, width, height, true), size, c.scale); }).join();
            std::size_t differing = 0;
            for (std::size_t i = 0; i < mended.words().size(); ++i) differing += mended.words()[i] != expected.words()[i];
            EXPECT_EQ(differing, 0u);
            EXPECT_NEAR(mended.at({size.width / 2 - width / 4, height}).red, 0.8, 1.0 / 255);
        }).join();
    }
}

TEST(Drawing, LayersInsideLayersKeepTheScaleOfTheDevice) {
    // Each drawn first on a thread of its own, where the layers' transforms are new: the grey
    // square fills the middle of the picture whatever layers hold it.
    const View square = ColorFill(Color::srgb(0.5, 0.5, 0.5)).frame(80, 40);
    struct Case {
        const char* name;
        View view;
    };
    const std::vector<Case> cases = {
        {"a clip in a clip", square.clipShape(Shape::roundedRectangle(12)).clipped()},
        {"a shadow in a clip", square.shadow(Color::black(0.5), 6, 0, 2).clipped()},
        {"group opacity in a clip in a clip", square.opacity(0.5).clipShape(Shape::roundedRectangle(12)).clipped()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image;
        std::thread([&] { image = renderView(c.view.padding(10), {100, 60}, 2, {}, Color::black()); }).join();
        EXPECT_GT(image.at({50, 30}).red, 0.2);
        EXPECT_NEAR(image.at({50, 30}).red, image.at({22, 30}).red, 0.01);
        EXPECT_EQ(image.at({5, 30}).red, 0);
    }
}

TEST(Drawing, WhatLiesWhollyOutsideThePictureOrItsClipIsNotDrawn) {
    // Canvases counting their drawings: inside the picture, beyond its edge, and scrolled
    // out of a clipped column.
    struct Case {
        const char* name;
        double x, y;
        bool clipped;
        bool drawn;
    };
    const std::vector<Case> cases = {
        {"inside", 10, 10, false, true},
        {"beyond the right edge", 130, 10, false, false},
        {"half over the bottom edge", 10, 75, false, true},
        {"below the clip", 10, 50, true, false},
        {"inside the clip", 10, 20, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int drawings = 0;
        View canvas = Canvas([&](GraphicsContext& context, Size size) {
                          ++drawings;
                          Path square;
                          square.addRect({0, 0, size.width, size.height});
                          context.fill(square, Color::white());
                      }).frame(20, 10).offset(c.x, c.y);
        View placed = ZStack({canvas}, Alignment::topLeading()).frame(120, 80, Alignment::topLeading());
        if (c.clipped) placed = ZStack({ZStack({canvas}, Alignment::topLeading()).frame(120, 40, Alignment::topLeading()).clipped()},
                                       Alignment::topLeading()).frame(120, 80, Alignment::topLeading());
        const Image image = renderView(placed, {120, 80}, 2);
        EXPECT_EQ(drawings > 0, c.drawn);
        if (c.drawn) {
            EXPECT_EQ(image.at({c.x + 5, c.y + 2}).alpha, 1);
        }
    }
}

TEST(Drawing, AClipOnWholePixelsCutsSharplyAndOneBetweenThemSoftly) {
    // A white square cut by a rectangle whose right edge lies on a pixel's edge, or halfway
    // across one, at scale 2.
    for (double right : {30.0, 30.25}) {
        SCOPED_TRACE(right);
        const View cut = ColorFill(Color::white()).frame(40, 20).frame(right - 10, 20, Alignment::topLeading()).clipped().padding(10);
        const Image image = renderView(ZStack({cut}, Alignment::topLeading()).frame(60, 40, Alignment::topLeading()), {60, 40}, 2);
        const int edge = static_cast<int>(right * 2);
        EXPECT_EQ(image.pixel(edge - 1, 40).alpha, 1);
        EXPECT_NEAR(image.pixel(edge, 40).alpha, right == 30 ? 0 : 0.5, 1.0 / 255);
        EXPECT_EQ(image.pixel(edge + 1, 40).alpha, 0);
    }
}

TEST(Drawing, AClippedGroupMeetsItsEdgeAsTheShapeFilledAlone) {
    // A red fill under a white one, both cut by a shape lying between pixels: the edge's
    // pixels take the white at the shape's coverage and nothing of the red, as the white
    // shape filled alone draws them; so too inside a layer (group opacity).
    struct Case {
        const char* name;
        Shape shape;
        double opacity;
    };
    const Shape flared = notchOutline(6, 8);
    const std::vector<Case> cases = {
        {"a circle", Shape::circle(), 1},
        {"a rounded rectangle", Shape::roundedRectangle(9), 1},
        {"a flared outline", flared, 1},
        {"a rectangle between pixels", Shape::rectangle(), 1},
        {"a rounded rectangle in a layer", Shape::roundedRectangle(9), 0.5},
    };
    const EdgeInsets between{7.7, 10.3, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fills reach past the shape, so that only the cut makes an edge.
        const View group = ZStack({ColorFill(Color::srgb(1, 0, 0)).frame(50, 40), ColorFill(Color::white()).frame(50, 40)})
                               .frame(40.45, 30.15)
                               .clipShape(c.shape);
        const View alone = Fill(c.shape, Color::white()).frame(40.45, 30.15);
        const auto placed = [&](const View& v) {
            return ZStack({v.padding(between).opacity(c.opacity)}, Alignment::topLeading()).frame(60, 50, Alignment::topLeading());
        };
        const Image cut = renderView(placed(group), {60, 50}, 2), filled = renderView(placed(alone), {60, 50}, 2);
        int edge = 0, worst = 0;
        for (std::size_t i = 0; i < cut.words().size(); ++i) {
            const std::uint32_t a = cut.words()[i], b = filled.words()[i];
            const int alpha = static_cast<int>(b >> 24);
            if (alpha > 0 && alpha < (c.opacity < 1 ? 127 : 255)) ++edge;
            for (int shift = 0; shift < 32; shift += 8)
                worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255)));
        }
        EXPECT_GT(edge, 40);
        // The painter's antialiasing samples an edge in steps; a rectangle's cut is worked out
        // exactly, a few levels off it at most.
        EXPECT_LE(worst, 3);
    }
}

TEST(Drawing, AClipInsideAClipCutsEachAtItsOwnEdge) {
    // A white circle cut from a fill inside a black fill cut to a rounded square, both between
    // pixels: the picture is the two shapes filled one over the other, each edge where its
    // own shape puts it.
    // Each fill reaches past its cut, so that only the cuts make edges.
    const View circle = ColorFill(Color::white()).frame(40, 40).frame(30.3, 30.3).clipShape(Shape::circle());
    const View nested = ZStack({ColorFill(Color::black()).frame(60, 60), circle}).frame(44.45, 44.45).clipShape(Shape::roundedRectangle(10));
    const View filled = ZStack({Fill(Shape::roundedRectangle(10), Color::black()).frame(44.45, 44.45),
                                Fill(Shape::circle(), Color::white()).frame(30.3, 30.3)});
    const auto placed = [](const View& v) {
        return ZStack({v.padding(EdgeInsets{5.3, 7.7, 0, 0})}, Alignment::topLeading()).frame(60, 60, Alignment::topLeading());
    };
    const Image cut = renderView(placed(nested), {60, 60}, 2), expected = renderView(placed(filled), {60, 60}, 2);
    int worst = 0;
    for (std::size_t i = 0; i < cut.words().size(); ++i)
        for (int shift = 0; shift < 32; shift += 8)
            worst = std::max(worst, std::abs(static_cast<int>((cut.words()[i] >> shift) & 255) - static_cast<int>((expected.words()[i] >> shift) & 255)));
    // The painter's own edges against the cuts': a few levels at most.
    EXPECT_LE(worst, 3);
    EXPECT_GT(expected.at({7.7 + 22.2, 5.3 + 22.2}).red, 0.99);
}

TEST(Drawing, AClippedWhiteFillIsQtsOwnAntialiasedCoverageOfTheShapeWordForWord) {
    // Over a clear ground a white fill cut by a shape is the shape's coverage in white: each
    // word the level Qt's own antialiased fill of the whole outline leaves in a mask, wherever
    // the outline lies between pixels and whatever its corners.
    struct Case {
        const char* name;
        Shape shape;
        Size size;
        Point at;
    };
    const std::vector<Case> cases = {
        {"a wide rounded rectangle", Shape::roundedRectangle(19), {230.3, 150.45}, {7.3, 5.15}},
        {"continuous corners", Shape::roundedRectangle(24, CornerStyle::continuous), {181.7, 97.2}, {3.05, 9.6}},
        {"a body rounded below alone", Shape::roundedRectangle(20, CornerStyle::circular, Path::bottomLeading | Path::bottomTrailing), {240.25, 120.7}, {4.4, 2.35}},
        {"a circle", Shape::circle(), {61.3, 61.3}, {6.2, 8.7}},
        {"a narrow rounded rectangle", Shape::roundedRectangle(9), {19.1, 80.3}, {5.5, 3.3}},
    };
    constexpr double scale = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Size whole{c.size.width + c.at.x + 10, c.size.height + c.at.y + 10};
        const View cut = ColorFill(Color::white()).frame(c.size.width + 20, c.size.height + 20).frame(c.size.width, c.size.height).clipShape(c.shape);
        const Image image = renderView(ZStack({cut.padding(EdgeInsets{c.at.y, c.at.x, 0, 0})}, Alignment::topLeading()).frame(whole.width, whole.height, Alignment::topLeading()),
                                       whole, scale);
        QImage mask(image.width(), image.height(), QImage::Format_Alpha8);
        mask.fill(0);
        {
            QPainter p(&mask);
            p.setRenderHint(QPainter::Antialiasing, true);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawPath(QTransform::fromTranslate(c.at.x * scale, c.at.y * scale).scale(scale, scale).map(detail::toQt(c.shape.path({0, 0, c.size.width, c.size.height}))));
        }
        int differing = 0, edge = 0;
        for (int y = 0; y < mask.height(); ++y)
            for (int x = 0; x < mask.width(); ++x) {
                const std::uint32_t level = mask.constScanLine(y)[x];
                const std::uint32_t word = image.words()[static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width()) + static_cast<std::size_t>(x)];
                if (word != level * 0x01010101u) ++differing;
                if (level > 0 && level < 255) ++edge;
            }
        EXPECT_GT(edge, 100);
        EXPECT_EQ(differing, 0);
    }
}

TEST(Drawing, AShadowOfAWideShapeIsScipysGaussianOfItEverywhere) {
    // Wide and tall enough that its straight sides repeat: around the whole caster, corners
    // and sides alike, the shadow is within two levels or so of scipy's blur of the sharp
    // caster.
    struct Case {
        double radius, scale, offsetY;
    };
    const std::vector<Case> cases = {{4, 2, 1.5}, {14, 2, 14}, {28, 1, 6.25}, {3, 1, 3}};
    const View caster = Fill(Shape::roundedRectangle(18), Color::white()).frame(220, 130);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "radius " << c.radius << " at scale " << c.scale << ", offset " << c.offsetY);
        const double margin = 3 * c.radius / 2 + 6;
        const EdgeInsets room{margin, margin, margin + c.offsetY, margin};
        const Size size{220 + 2 * margin, 130 + 2 * margin + c.offsetY};
        const Image sharp = renderView(caster.padding(room), size, c.scale);
        const Image shadowed = renderView(caster.shadow(Color::black(0.5), c.radius, 0, c.offsetY).padding(room), size, c.scale);
        std::ostringstream alphas;
        for (std::uint32_t word : sharp.words()) alphas << (word >> 24) << ' ';
        testsupport::TemporaryFolder folder;
        testsupport::writeFile(folder / "caster.txt", alphas.str());
        auto result = testsupport::runCommand(
            {testsupport::systemPython(), "-c",
             "import sys, numpy as np\nfrom scipy.ndimage import gaussian_filter, shift\n"
             "c = np.loadtxt(sys.argv[1]).reshape(int(sys.argv[2]), int(sys.argv[3])) / 255\n"
             "g = gaussian_filter(shift(c * 0.5, (float(sys.argv[5]), 0), order=1, mode='constant', cval=0), float(sys.argv[4]),"
             " mode='constant', cval=0, truncate=3)\n"
             "print(' '.join('%.5f' % v for v in (c + (1 - c) * g).ravel()))\n",
             (folder / "caster.txt").string(), std::to_string(sharp.height()), std::to_string(sharp.width()),
             std::to_string(c.radius / 2 * c.scale), std::to_string(c.offsetY * c.scale)});
        ASSERT_EQ(result.status, 0) << result.error;
        std::istringstream in(result.output);
        double worst = 0, darkest = 0;
        for (std::uint32_t word : shadowed.words()) {
            double expected = 0;
            in >> expected;
            worst = std::max(worst, std::abs(static_cast<double>(word >> 24) / 255 - expected));
            if (expected < 1) darkest = std::max(darkest, expected);
        }
        ASSERT_FALSE(in.fail());
        EXPECT_GT(darkest, 0.2);
        // Where a corner's curve meets the blur of a smaller picture, a little over two.
        EXPECT_LE(worst * 255, 2.5);
    }
}

TEST(Drawing, AnOpaquePictureIsWrittenWithoutAlphaAndReadsBackAsDrawn) {
    // An opaque picture's file has no alpha channel; one with any translucent pixel keeps
    // it. Both read back to the very words drawn.
    testsupport::TemporaryFolder folder;
    const View picture = HStack({ColorFill(Color::srgb(0.9, 0.2, 0.1)).frame(7, 5), ColorFill(Color::srgb(0.1, 0.4, 0.8)).frame(6, 5)}, VerticalAlignment::center, 0);
    const Image opaque = renderView(picture, {13, 5}, 2, {}, Color::black());
    const Image translucent = renderView(picture.opacity(0.5), {13, 5}, 2);
    for (const auto& [name, image] : {std::pair{"opaque", &opaque}, std::pair{"translucent", &translucent}}) {
        const auto path = folder / (std::string(name) + ".png");
        const auto bytes = image->pngData();
        ASSERT_TRUE(bytes.has_value()) << name;
        testsupport::writeFile(path, *bytes);
        EXPECT_EQ(Image::load(path, 2).words(), image->words()) << name;
    }
    const auto channels = testsupport::runCommand(
        {"identify", "-format", "%[channels]\n", (folder / "opaque.png").string(), (folder / "translucent.png").string()});
    ASSERT_EQ(channels.status, 0) << channels.error;
    EXPECT_EQ(channels.output, "srgb\nsrgba\n");
}

TEST(Drawing, AGradientMaskFadesAlongItsLineAndKeepsTheEndStopsBeyond) {
    // Clear at the leading edge to opaque at 22 % of the frame, which sits at x 20;
    // at scale 2 the pixel centres are at quarter points, linearly between the stops.
    View faded = ColorFill(Color::white()).frame(100, 10).gradientMask({0, 0.5}, {0.22, 0.5}, {{0, 0}, {1, 1}});
    Image image = renderView(faded.padding(EdgeInsets{0, 20, 0, 0}), {120, 10}, 2);
    for (int x = 40; x < 240; ++x) {
        const double point = (x + 0.5) / 2 - 20;
        const double expected = std::clamp(point / 22, 0.0, 1.0);
        EXPECT_NEAR(image.pixel(x, 10).alpha, expected, 2.0 / 255) << x;
    }
    EXPECT_EQ(image.pixel(20, 10).alpha, 0);  // outside the frame: nothing drawn
}

TEST(Drawing, AFadeLeavesEveryWordOfItsLayerAsThePaintersGradientFillDoes) {
    // A layer of every alpha with every premultiplied colour beneath it, faded, against the
    // same layer faded by the painter's own DestinationIn gradient fill, word by word.
    struct Plain : detail::Element {
        Plain() : Element("plain", "/plain") {}
        Size sizeThatFits(ProposedSize) override { return {}; }
    };
    struct Case {
        const char* name;
        Point start, end;
        std::vector<GradientStop> stops;
        QTransform device;
        AffineTransform toRoot;
        double density;
    };
    const std::vector<GradientStop> clearToAll = {{0, 0}, {1, 1}}, steps = {{0, 1}, {0.3, 0.5}, {0.31, 0.2}, {0.8, 0.9}, {1, 0}};
    const std::vector<Case> cases = {
        {"down, as a list's foot fades", {0.5, 0}, {0.5, 1}, clearToAll, QTransform::fromTranslate(-3.25, -17.5).scale(2, 2), {}, 1},
        {"up, through steps", {0.2, 1}, {0.2, 0}, steps, QTransform::fromScale(2, 2), AffineTransform::translation(1.5, 0), 1},
        {"across, ends inside the frame", {0.1, 0.5}, {0.7, 0.5}, steps, QTransform::fromTranslate(0.3, 0), {}, 1},
        {"across, mirrored", {0, 0.4}, {1, 0.4}, clearToAll, QTransform::fromScale(-1, 1).translate(-48, 0), {}, 1},
        {"down, on a picture of density 2", {0.5, 0.2}, {0.5, 0.9}, steps, QTransform::fromScale(2, 2), {}, 2},
        {"on a slant", {0, 0}, {1, 1}, clearToAll, QTransform::fromScale(2, 2), {}, 1},
        {"down, turned a quarter", {0.5, 0}, {0.5, 1}, clearToAll, QTransform().rotate(90).scale(2, 2), AffineTransform::translation(0, -45), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plain element;
        element.frame = {4, 3, 40, 19};
        element.toRoot = c.toRoot;
        QImage layer(97, 45, QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < layer.height(); ++y)
            for (int x = 0; x < layer.width(); ++x) {
                const std::uint32_t a = static_cast<std::uint32_t>(x * 7 + y * 31) % 256;
                const auto below = [&](int k) { return a == 0 ? 0u : static_cast<std::uint32_t>(x * 13 + y * 5 + k * 71) % (a + 1); };
                reinterpret_cast<std::uint32_t*>(layer.scanLine(y))[x] = a << 24 | below(0) << 16 | below(1) << 8 | below(2);
            }
        layer.setDevicePixelRatio(c.density);
        const QImage before = layer.copy();
        QImage expected = layer.copy();
        {
            const Rect& f = element.frame;
            QLinearGradient gradient(f.x + f.width * c.start.x, f.y + f.height * c.start.y, f.x + f.width * c.end.x, f.y + f.height * c.end.y);
            for (const GradientStop& stop : c.stops) gradient.setColorAt(stop.location, QColor::fromRgbF(0, 0, 0, float(stop.opacity)));
            QPainter p(&expected);
            p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
            p.setTransform(QTransform(c.toRoot.a, c.toRoot.b, c.toRoot.c, c.toRoot.d, c.toRoot.tx, c.toRoot.ty) * c.device);
            p.fillRect(QRectF(-1e6, -1e6, 2e6, 2e6), gradient);
        }
        {
            detail::DeviceTransformScope scope(c.device);
            detail::fadeLayer(layer, element, c.start, c.end, c.stops);
        }
        int differing = 0, faded = 0;
        for (int y = 0; y < layer.height(); ++y)
            for (int x = 0; x < layer.width(); ++x) {
                const QRgb got = reinterpret_cast<const QRgb*>(layer.constScanLine(y))[x], want = reinterpret_cast<const QRgb*>(expected.constScanLine(y))[x];
                differing += got != want;
                faded += qAlpha(want) > 0 && qAlpha(want) < qAlpha(reinterpret_cast<const QRgb*>(before.constScanLine(y))[x]);
            }
        EXPECT_EQ(differing, 0);
        // Somewhere in each case the fade takes a share and leaves a share.
        EXPECT_GT(faded, 0);
    }
}

TEST(Drawing, DestinationOutErasesWhatLiesBelowUpToTheNearestCompositingGroup) {
    const Color red{1, 0, 0, 1}, blue{0, 0, 1, 1};
    const View eraser = Fill(Shape::rectangle(), Color::black()).frame(20, 20).blendMode(BlendMode::destinationOut);
    const View cutOut = ZStack({ColorFill(red).frame(60, 60), eraser});
    // Alone, the eraser clears the red and the blue below it; in a group only the red.
    const Image ungrouped = renderView(ZStack({ColorFill(blue).frame(60, 60), cutOut}), {60, 60}, 1);
    const Image grouped = renderView(ZStack({ColorFill(blue).frame(60, 60), cutOut.compositingGroup()}), {60, 60}, 1);
    EXPECT_EQ(ungrouped.pixel(30, 30).alpha, 0);
    EXPECT_EQ(grouped.pixel(30, 30), blue);
    // Outside the eraser the red stays.
    for (const Image* image : {&ungrouped, &grouped}) EXPECT_EQ(image->pixel(5, 5), red);
}

TEST(Text, LinesWrapTruncateAndKeepDigitsEven) {
    auto fit = [](View text, std::optional<double> width) {
        ViewHost host(text, {400, 400});
        return host.sizeThatFits({width, std::nullopt});
    };
    Font body = Font::system(12);
    Size ideal = fit(Text("The quick brown fox jumps").font(body), std::nullopt);
    Size oneLine = fit(Text("The quick brown fox jumps").font(body).lineLimit(1), 60.0);
    Size wrapped = fit(Text("The quick brown fox jumps").font(body), 60.0);
    Size twoLines = fit(Text("The quick brown fox jumps").font(body).lineLimit(2), 60.0);
    EXPECT_LE(oneLine.width, 60);
    EXPECT_EQ(oneLine.height, ideal.height);
    EXPECT_LE(wrapped.width, 60);
    EXPECT_GT(wrapped.height, 2 * ideal.height);
    EXPECT_LT(twoLines.height, wrapped.height);
    EXPECT_GT(twoLines.height, ideal.height);
    // Line spacing widens each gap between lines, and a single line not at all.
    const std::string three = "one\ntwo\nthree";
    EXPECT_NEAR(fit(Text(three).font(body).lineSpacing(2), std::nullopt).height - fit(Text(three).font(body), std::nullopt).height, 4, 1);
    EXPECT_EQ(fit(Text("one").font(body).lineSpacing(2), std::nullopt).height, ideal.height);
    {
        // Drawn, the third line sits 4 points lower.
        const auto lastInkRow = [&](double spacing) {
            ViewHost host(Text(three).font(body).foregroundColor(Color::white()).lineSpacing(spacing).frame(100, 100, Alignment::topLeading()),
                          {100, 100});
            const Rect ink = host.render(1).inkBounds(0.5);
            return ink.maxY();
        };
        EXPECT_NEAR(lastInkRow(2) - lastInkRow(0), 4, 1);
    }

    Font tabular = body.withMonospacedDigits();
    EXPECT_EQ(fit(Text("1111").font(tabular), std::nullopt).width, fit(Text("8888").font(tabular), std::nullopt).width);
    EXPECT_LT(fit(Text("1111").font(body), std::nullopt).width, fit(Text("8888").font(body), std::nullopt).width);
    // Weight and design choose other faces, so other widths.
    EXPECT_NE(fit(Text("Quillbay").font(Font::system(13, FontWeight::bold)), std::nullopt).width,
              fit(Text("Quillbay").font(Font::system(13)), std::nullopt).width);
    EXPECT_NE(fit(Text("Quillbay").font(Font::system(13, FontWeight::regular, FontDesign::monospaced)), std::nullopt).width,
              fit(Text("Quillbay").font(Font::system(13, FontWeight::regular, FontDesign::serif)), std::nullopt).width);
}

TEST(Text, ALeadingSymbolOpensTheFirstLineAndTheLinesWrapAroundIt) {
    const Font body = Font::system(12);
    const std::string words = "Copied the transcript itself, paste it into your app";
    const InlineSymbol tick{"checkmark", Color::srgb(1, 0, 0)};
    const auto fit = [](View text, std::optional<double> width) { return ViewHost(text, {400, 400}).sizeThatFits({width, std::nullopt}); };
    // On one line the symbol takes its square and two spaces before the words.
    const Size plain = fit(Text(words).font(body), std::nullopt);
    const Size marked = fit(Text(words, tick).font(body), std::nullopt);
    const double spaces = fit(Text("a  b").font(body), std::nullopt).width - fit(Text("ab").font(body), std::nullopt).width;
    EXPECT_NEAR(marked.width - plain.width, 12 + spaces, 1);
    EXPECT_EQ(marked.height, plain.height);
    // In a width that just holds the words, the symbol pushes the last word onto a second line.
    EXPECT_EQ(fit(Text(words).font(body), plain.width).height, plain.height);
    EXPECT_GT(fit(Text(words, tick).font(body), plain.width).height, plain.height);

    // Drawn: the symbol's red in the first line's first square, white words after it, and
    // the second line starting at the left edge again.
    ViewHost host(Text("Copied it\nsecond line", tick).font(body).foregroundColor(Color::white()).frame(200, 60, Alignment::topLeading()),
                  {200, 60});
    const Image image = host.render(2, Color::black());
    const auto inkIn = [&](Rect area, auto&& wanted) {
        for (double y = area.y; y < area.maxY(); y += 0.5)
            for (double x = area.x; x < area.maxX(); x += 0.5)
                if (wanted(image.at({x, y}).over(Color::black()))) return true;
        return false;
    };
    const auto red = [](Color c) { return c.red > 0.6 && c.green < 0.3; };
    const auto white = [](Color c) { return c.red > 0.6 && c.green > 0.6; };
    EXPECT_TRUE(inkIn({0, 0, 12, 16}, red));
    EXPECT_FALSE(inkIn({0, 0, 12, 16}, white));
    EXPECT_FALSE(inkIn({14, 0, 180, 40}, red));
    EXPECT_TRUE(inkIn({0, 17, 6, 14}, white));
    // Only the words are read out.
    EXPECT_EQ(host.accessibilityTree().children.front().label, "Copied it\nsecond line");
}

// Inter has no "⋯": it is drawn from the fallback face as three dots on the middle line,
// not the missing-glyph box, and takes room between the letters around it. The glyphs of
// both faces also come through with monospaced digits.
TEST(Text, ACharacterTheFaceLacksIsDrawnFromTheFallbackFace) {
    for (const Font& font : {Font::system(40), Font::system(40).withMonospacedDigits()}) {
        ViewHost host(Text("\u22ef").font(font).foregroundColor(Color::white()).frame(120, 60), {120, 60});
        const Image image = host.render(1);
        const Rect ink = image.inkBounds(0.5);
        ASSERT_FALSE(ink.isEmpty());
        // Dots, not a box: short and wider than tall.
        EXPECT_LT(ink.height, 8);
        EXPECT_GT(ink.width, 3 * ink.height);
        // Three separate marks along the row through the middle of the ink.
        int marks = 0;
        bool inMark = false;
        const int row = static_cast<int>(ink.y + ink.height / 2);
        for (int x = 0; x < image.width(); ++x) {
            const bool lit = image.pixel(x, row).alpha > 0.5;
            if (lit && !inMark) ++marks;
            inMark = lit;
        }
        EXPECT_EQ(marks, 3);
    }
    ViewHost both(Text("a\u22efa1").font(Font::system(13)), {400, 400});
    ViewHost letters(Text("aa1").font(Font::system(13)), {400, 400});
    EXPECT_GT(both.sizeThatFits({}).width, letters.sizeThatFits({}).width + 6);
}

// Measures text in several faces, one after another, then again with every face loaded:
// 0 when each face loaded on its first use and both measures agree, else where it went wrong.
int facesLoadedOnFirstUse() {
    using detail::loadedTypefaceCount;
    struct Case {
        Font font;
        std::size_t loadedAfter;  // faces loaded once its text was measured
    };
    const std::vector<Case> cases = {
        {Font::system(13), 1},
        {Font::system(13, FontWeight::bold), 2},
        {Font::system(20), 2},  // the regular face again, at another size
        {Font::system(13, FontWeight::semibold, FontDesign::rounded), 3},
        {Font::system(11, FontWeight::regular, FontDesign::monospaced), 4},
    };
    const QString text = QStringLiteral("Quillbay 12:30 \u2014 notes");
    if (loadedTypefaceCount() != 0) return 10;
    std::vector<double> lazily;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        lazily.push_back(detail::textAdvance(text, cases[i].font));
        if (loadedTypefaceCount() != cases[i].loadedAfter) return 20 + int(i);
    }
    for (const auto& file : typefaceFiles()) detail::familyOfFile(file);
    if (loadedTypefaceCount() != typefaceFiles().size()) return 30;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Fresh metrics, not the measuring memo's.
        const QFontMetricsF metrics(detail::qtFont(cases[i].font), &detail::measuringDevice());
        if (std::abs(metrics.horizontalAdvance(text) - lazily[i]) > 1e-6) return 40 + int(i);
    }
    return 0;
}

// A face is read on its first use, not with the others, and text measures the same as
// when every face is loaded. Run in a fresh copy of this program, where no other test has
// set text yet.
TEST(Typefaces, EachLoadsOnItsFirstUseAndMeasuresAsWithAllLoaded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(facesLoadedOnFirstUse()), ::testing::ExitedWithCode(0), "");
}

// Prepares fonts, then measures text in them: 0 when the preparing loaded just the faces the
// fonts and the symbols are set in and told once it was done, the measuring loaded no other
// face, and the measures agree with fresh metrics; else where it went wrong.
int preparedFontsMeasureWithoutLoading() {
    using detail::loadedTypefaceCount;
    const std::vector<Font> fonts = {
        Font::system(10),
        Font::system(12, FontWeight::medium),
        Font::system(20, FontWeight::semibold, FontDesign::rounded),
        Font::system(12),  // the regular face again, at another size
    };
    std::set<std::filesystem::path> faces = {typefaceFiles().back()};
    for (const Font& font : fonts) faces.insert(typefaceFile(font.weight, font.design));
    processEvents(0);  // the application, whose thread this is: the faces load on the painting thread
    if (loadedTypefaceCount() != 0) return 10;
    int told = 0;
    prepareFonts(fonts, [&told] { ++told; });
    if (told != 0) return 15;  // told in a later turn of events, not before it returned
    for (int turn = 0; turn < 200 && told == 0; ++turn) processEvents(10);
    if (told != 1) return 20;
    if (loadedTypefaceCount() != faces.size()) return 30;
    const QString text = QStringLiteral("Ready to record — 12 notes");
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        const double advance = detail::textAdvance(text, fonts[i]);
        if (loadedTypefaceCount() != faces.size()) return 40 + int(i);
        const QFontMetricsF metrics(detail::qtFont(fonts[i]), &detail::measuringDevice());
        if (std::abs(metrics.horizontalAdvance(text) - advance) > 1e-6) return 50 + int(i);
    }
    // Nothing more to load: told all the same.
    prepareFonts({}, [&told] { ++told; });
    for (int turn = 0; turn < 200 && told == 1; ++turn) processEvents(10);
    if (told != 2 || loadedTypefaceCount() != faces.size()) return 60;
    return 0;
}

// Fonts prepared ahead are measured as they would be without it, with no face left to load.
// Run in a fresh copy of this program, where no other test has set text yet.
TEST(Typefaces, PreparedFontsLoadTheirFacesAheadAndMeasureAlike) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(preparedFontsMeasureWithoutLoading()), ::testing::ExitedWithCode(0), "");
}

// A shape drawn a third time alike is copied from its kept picture: every such draw must leave
// the words Qt's own rasterising of it leaves, over any pixels, under a clip of several
// rectangles (a frame's pieces), and at any fraction of a pixel.
// 300 x 1000 premultiplied pixels of random colour and alpha, the ground shapes are drawn on.
QImage randomGround(unsigned seed) {
    QImage ground(300, 1000, QImage::Format_ARGB32_Premultiplied);
    std::mt19937 random(seed);
    for (int y = 0; y < ground.height(); ++y)
        for (int x = 0; x < ground.width(); ++x) {
            const std::uint32_t a = random() % 256, r = random() % (a + 1), g = random() % (a + 1), b = random() % (a + 1);
            reinterpret_cast<std::uint32_t*>(ground.scanLine(y))[x] = a << 24 | r << 16 | g << 8 | b;
        }
    return ground;
}

// The pixels of two pictures of one size that differ.
long pixelsDiffering(const QImage& a, const QImage& b) {
    long count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) count += a.pixel(x, y) != b.pixel(x, y);
    return count;
}

// A clip of several rectangles over that ground, with a hole between them.
QRegion clipOfSeveralPieces() {
    return QRegion(0, 0, 300, 10) + QRegion(0, 10, 90, 900) + QRegion(210, 10, 90, 900) + QRegion(120, 60, 50, 50) + QRegion(0, 910, 300, 90);
}

TEST(Drawing, AShapeDrawnAgainAsBeforeLeavesTheWordsQtsOwnRasterisingLeaves) {
    struct Case {
        const char* name;
        QPainterPath outline;
        QColor colour;
        double lineWidth;  // 0: filled
        QPointF at;        // in points, at 2 pixels a point
        bool kept;         // drawn through a kept picture from its third time on
    };
    const auto ellipse = [](QRectF r) {
        QPainterPath p;
        p.addEllipse(r);
        return p;
    };
    const auto rounded = [](QRectF r, double radius) {
        QPainterPath p;
        p.addRoundedRect(r, radius, radius);
        return p;
    };
    QPainterPath ring = ellipse({0, 0, 60, 60});
    ring.addEllipse(QRectF(4, 4, 52, 52));
    ring.setFillRule(Qt::OddEvenFill);
    const std::vector<Case> cases{
        {"a faint ring stroked around a disc", ellipse({1.25, 1.25, 75, 75}), QColor(190, 150, 255, 56), 2.5, {20.3, 11.7}, true},
        {"a faint card", rounded({0, 0, 110, 46}, 12), QColor(255, 255, 255, 10), 0, {7.25, 60.5}, true},
        {"an opaque dot", ellipse({0, 0, 6, 6}), QColor(255, 59, 48), 0, {101.6, 3.1}, true},
        {"an even-odd ring", ring, QColor(20, 200, 120, 180), 0, {40, 40}, true},
        {"an opaque line", rounded({0, 0, 70, 30}, 8), QColor(0, 0, 0), 1, {3.5, 80.25}, true},
        // Drawn by Qt's cosmetic stroker, which cuts lines at the device's edges: never kept.
        {"a hairline", rounded({0, 0, 70, 30}, 8), QColor(0, 0, 0, 128), 0.5, {3.5, 80.25}, false},
        {"a tall card reaching past the picture", rounded({0, 0, 40, 480}, 6), QColor(40, 90, 200), 0, {130.5, 20.75}, true},
        // Mostly beyond the picture's corner, as a caster drawn into one quarter of a shadow's
        // picture is: kept as the part the picture shows.
        {"a disc the picture shows a corner of", ellipse({0, 0, 100, 100}), QColor(30, 30, 30), 0, {-75.25, -70.1}, true},
        // Larger than any picture kept.
        {"a wide panel", rounded({0, 0, 300, 240}, 24), QColor(0, 0, 0, 200), 0, {-20.5, -10.5}, false},
        {"a tall panel", rounded({0, 0, 160, 520}, 24), QColor(12, 12, 14), 0, {-30.3, -20.6}, false},
    };
    const QImage ground = randomGround(11);
    const QRegion pieces = clipOfSeveralPieces();
    const auto drawn = [&](const Case& c, QPointF at, bool ours) {
        QImage picture = ground.copy();
        QPainter painter(&picture);
        painter.setClipRegion(pieces);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setTransform(QTransform::fromTranslate(at.x(), at.y()) * QTransform::fromScale(2, 2));
        QPen pen(c.colour, c.lineWidth);
        pen.setJoinStyle(Qt::MiterJoin);
        if (ours) detail::drawShape(painter, c.outline, c.colour, c.lineWidth > 0 ? &pen : nullptr);
        else if (c.lineWidth > 0) painter.strokePath(c.outline, pen);
        else painter.fillPath(c.outline, c.colour);
        return picture;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage qt = drawn(c, c.at, false);
        ASSERT_NE(pixelsDiffering(qt, ground), 0) << "the shape shows in the pieces";
        const std::size_t before = detail::shapePicturesMade();
        for (int time = 1; time <= 4; ++time) {
            SCOPED_TRACE(time);
            EXPECT_EQ(pixelsDiffering(drawn(c, c.at, true), qt), 0);
            EXPECT_EQ(detail::shapePicturesMade() - before, c.kept && time >= 3 ? 1u : 0u);
        }
        // Moved by whole pixels it is the same picture; by a fraction of one, another.
        const QPointF whole = c.at + QPointF(3, 2);
        EXPECT_EQ(pixelsDiffering(drawn(c, whole, true), drawn(c, whole, false)), 0);
        EXPECT_EQ(detail::shapePicturesMade() - before, c.kept ? 1u : 0u);
        const QPointF part = c.at + QPointF(0.3, 0.1);
        for (int time = 1; time <= 3; ++time) EXPECT_EQ(pixelsDiffering(drawn(c, part, true), drawn(c, part, false)), 0);
        EXPECT_EQ(detail::shapePicturesMade() - before, c.kept ? 2u : 0u);
    }
    // What a user sees of the opaque dot, kept by now: its colour inside it (its middle falls
    // on pixel 209, 12, just left of a piece), the ground beside it outside the pieces.
    const QImage dot = drawn(cases[2], cases[2].at, true);
    EXPECT_EQ(dot.pixel(211, 12), QColor(255, 59, 48).rgba());
    EXPECT_EQ(dot.pixel(207, 12), ground.pixel(207, 12));
}

// Discs too large for more than four of their pictures to be kept at once, drawn round and
// round in one frame after another as six: the four kept first stay, drawn from their pictures
// from the third round on, and the other two are rasterised each time, as Qt leaves them;
// given up for each other, the least recent would be the next drawn, and each would be made
// again at every round. Once the six are drawn no more, two others drawn again take their place.
TEST(Drawing, PicturesDrawnSinceAShapeCameLastAreNotGivenUpForIt) {
    const QImage ground = randomGround(37).copy(0, 0, 300, 300).scaled(600, 600);
    // 240 points across at 2 pixels a point: some 485 by 485 words with the edges' reach.
    QPainterPath disc;
    disc.addEllipse(QRectF(0, 0, 240, 240));
    const auto drawn = [&](int colour, bool ours) {
        QImage picture = ground.copy();
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setTransform(QTransform::fromTranslate(10.5, 20.25) * QTransform::fromScale(2, 2));
        const QColor c = QColor::fromHsv(colour * 50, 200, 220, 90 + colour * 20);
        if (ours) detail::drawShape(painter, disc, c, nullptr);
        else painter.fillPath(disc, c);
        return picture;
    };
    std::vector<QImage> qt;
    for (int colour = 0; colour < 8; ++colour) qt.push_back(drawn(colour, false));
    const std::size_t before = detail::shapePicturesMade();
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        for (int colour = 0; colour < 6; ++colour) EXPECT_EQ(pixelsDiffering(drawn(colour, true), qt[colour]), 0) << colour;
        EXPECT_EQ(detail::shapePicturesMade() - before, round < 3 ? 0u : 4u);
    }
    for (int round = 1; round <= 3; ++round)
        for (int colour = 6; colour < 8; ++colour) EXPECT_EQ(pixelsDiffering(drawn(colour, true), qt[colour]), 0) << colour;
    EXPECT_EQ(detail::shapePicturesMade() - before, 6u);
}

// A large fill whose outline has an upright band is rasterised only above and below it, its
// rows across the band copied from the first: it must leave what Qt's own fill leaves, over
// any pixels, under a clip of several rectangles and without one, at any fraction of a pixel;
// an outline without such a band is left to Qt. Its curves are rasterised moved by whole
// pixels, where Qt's fixed-point rounding may differ by a step: a few levels at most, on a
// few pixels of its bends.
TEST(Drawing, AFillDrawnByTheRowsAcrossItsBandLeavesTheWordsQtsOwnFillLeaves) {
    struct Case {
        const char* name;
        Shape shape;
        Rect frame;  // in points, at 2 pixels a point
        QColor colour;
        bool byRows;
    };
    const std::vector<Case> cases{
        {"a flared panel's body", notchOutline(19, 24), {-3.3, 0, 170, 480}, QColor(0, 0, 0), true},
        {"a caster rounded below only", Shape::roundedRectangle(24, CornerStyle::continuous, Path::bottomLeading | Path::bottomTrailing),
         {12.7, 16.4, 120, 300.6}, QColor(0, 0, 0), true},
        {"a faint tall card", Shape::roundedRectangle(12, CornerStyle::continuous), {20.25, 30.5, 90, 400}, QColor(255, 255, 255, 10), true},
        {"a translucent rectangle between pixels", Shape::rectangle(), {5.3, 7.9, 130.4, 250.2}, QColor(40, 90, 200, 160), true},
        {"a disc, bent on every row", Shape::circle(), {10.5, 10.5, 140, 140}, QColor(255, 59, 48), false},
        {"a card too short to pay", Shape::roundedRectangle(20, CornerStyle::continuous), {8.5, 300.25, 130, 42}, QColor(12, 12, 14), false},
    };
    const QImage ground = randomGround(29);
    const QRegion pieces = clipOfSeveralPieces();
    const auto drawn = [&](const Case& c, bool clipped, bool ours) {
        const Path outline = c.shape.path(c.frame);
        QImage picture = ground.copy();
        QPainter painter(&picture);
        if (clipped) painter.setClipRegion(pieces);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setTransform(QTransform::fromScale(2, 2));
        if (ours) detail::drawShape(painter, detail::toQt(outline), c.colour, nullptr, &outline);
        else painter.fillPath(detail::toQt(outline), c.colour);
        return picture;
    };
    // The largest difference of any channel, in levels of 255.
    const auto furthest = [](const QImage& a, const QImage& b) {
        int most = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                for (int shift = 0; shift < 32; shift += 8)
                    most = std::max(most, std::abs(int((a.pixel(x, y) >> shift) & 0xff) - int((b.pixel(x, y) >> shift) & 0xff)));
        return most;
    };
    for (const Case& c : cases) {
        for (const bool clipped : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (clipped ? ", in pieces" : ", whole"));
            const QImage qt = drawn(c, clipped, false);
            ASSERT_NE(pixelsDiffering(qt, ground), 0) << "the shape shows";
            const std::size_t before = detail::fillsDrawnByRows();
            const QImage ours = drawn(c, clipped, true);
            EXPECT_LE(furthest(ours, qt), 3);
            EXPECT_LE(pixelsDiffering(ours, qt), 40);
            EXPECT_EQ(detail::fillsDrawnByRows() - before, c.byRows ? 1u : 0u);
        }
    }
    // What a user sees of the body: black in its middle, the ground beyond its side.
    const QImage body = drawn(cases[0], false, true);
    EXPECT_EQ(body.pixel(160, 500), qRgb(0, 0, 0));
    EXPECT_EQ(body.pixel(2, 500), ground.pixel(2, 500));
}

TEST(Typefaces, EveryFontFileIsThereAndEverySymbolNameDrawsAGlyph) {
    for (const auto& file : typefaceFiles()) EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(typefaceFile(FontWeight::semibold, FontDesign::rounded).filename(), "Quicksand-Bold.ttf");
    EXPECT_EQ(typefaceFile(FontWeight::semibold, FontDesign::standard).filename(), "Inter-SemiBold.otf");
    EXPECT_EQ(fallbackTypefaceFile().filename(), "DejaVuSans.ttf");
    EXPECT_FALSE(symbolCodePoint("no.such.symbol"));
    for (const auto& name : symbolNames()) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(symbolCodePoint(name));
        Image glyph = renderView(SymbolImage(name).font(Font::system(16)).foregroundColor(Color::white()), {16, 16}, 1);
        EXPECT_FALSE(glyph.inkBounds(0.3).isEmpty());
    }
}

// Each symbol draws the code point the icon package's style sheet gives its glyph, read here
// by a pattern of its own over the whole sheet; two of them as the package documents them.
TEST(Typefaces, EverySymbolDrawsTheCodePointTheStyleSheetGivesItsGlyph) {
    std::ifstream in("/usr/share/fonts-material-design-icons-iconfont/css/material-design-icons.css");
    ASSERT_TRUE(in);
    std::stringstream sheet;
    sheet << in.rdbuf();
    const std::string text = sheet.str();
    const std::regex rule(R"(\.material-icons\.([a-z0-9_]+):before\s*\{\s*content:\s*"\\([0-9a-fA-F]+)\")");
    std::map<std::string, char32_t> sheetPoints;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), rule); match != std::sregex_iterator(); ++match)
        sheetPoints.emplace((*match)[1].str(), static_cast<char32_t>(std::stoul((*match)[2].str(), nullptr, 16)));
    ASSERT_GT(sheetPoints.size(), 1000u);
    const auto names = symbolNames();
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto glyph = symbolGlyphName(name);
        ASSERT_TRUE(glyph);
        const auto inSheet = sheetPoints.find(*glyph);
        ASSERT_NE(inSheet, sheetPoints.end());
        EXPECT_EQ(symbolCodePoint(name), inSheet->second);
    }
    EXPECT_EQ(symbolCodePoint("checkmark"), U'\ue5ca');
    EXPECT_EQ(symbolCodePoint("xmark"), U'\ue5cd');
}

TEST(Shapes, ARoundedRectangleKeepsTheCornersItIsNotToRoundSquare) {
    // Bottom corners rounded, top ones square, in both corner styles and where a continuous
    // corner falls back to a circular one: one outline, the square corners filled to the
    // point and the rounded ones cut.
    struct Case {
        Rect rect;
        CornerStyle style;
    };
    const std::vector<Case> cases = {{{0, 0, 100, 60}, CornerStyle::continuous}, {{0, 0, 100, 60}, CornerStyle::circular},
                                     {{0, 0, 30, 30}, CornerStyle::continuous}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rect.width << "x" << c.rect.height << (c.style == CornerStyle::continuous ? " continuous" : " circular"));
        Path path;
        path.addRoundedRect(c.rect, 12, c.style, Path::bottomLeading | Path::bottomTrailing);
        const auto moves = std::count_if(path.elements().begin(), path.elements().end(), [](const Path::Element& e) { return e.kind == Path::Kind::move; });
        EXPECT_EQ(moves, 1);
        EXPECT_TRUE(path.contains({0.5, 0.5}));
        EXPECT_TRUE(path.contains({c.rect.maxX() - 0.5, 0.5}));
        EXPECT_FALSE(path.contains({0.5, c.rect.maxY() - 0.5}));
        EXPECT_FALSE(path.contains({c.rect.maxX() - 0.5, c.rect.maxY() - 0.5}));
        EXPECT_TRUE(path.contains({c.rect.midX(), c.rect.maxY() - 0.5}));
        const Rect bounds = path.boundingRect();
        EXPECT_NEAR(bounds.maxY(), c.rect.maxY(), 1e-9);
        EXPECT_NEAR(bounds.maxX(), c.rect.maxX(), 1e-9);
    }
}

TEST(Shapes, AnUprightBandLiesInsideItsOutlineAndReachesWhereItsSidesBend) {
    // Every point of the band is inside the outline as Qt fills it; a little above or below
    // it, near its sides, the outline has bent away (or ended); outlines with no two upright
    // sides across some rows have none.
    struct Case {
        const char* name;
        Path path;
        bool hasBand;
        bool bendsAtEnds;  // beyond the band, its corners lie outside
    };
    const Rect r{10, 20, 200, 120};
    const auto make = [](auto add) {
        Path p;
        add(p);
        return p;
    };
    std::vector<Case> cases = {
        {"rectangle", make([&](Path& p) { p.addRect(r); }), true, true},
        {"continuous corners", make([&](Path& p) { p.addRoundedRect(r, 16, CornerStyle::continuous); }), true, true},
        {"circular corners", make([&](Path& p) { p.addRoundedRect(r, 16, CornerStyle::circular); }), true, true},
        {"bottom corners only", make([&](Path& p) { p.addRoundedRect(r, 16, CornerStyle::continuous, Path::bottomLeading | Path::bottomTrailing); }),
         true, true},
        {"flared top, left open",
         make([&](Path& p) {
             p.moveTo({r.minX(), r.minY()});
             p.quadTo({r.minX() + 12, r.minY()}, {r.minX() + 12, r.minY() + 12});
             p.lineTo({r.minX() + 12, r.maxY()});
             p.lineTo({r.maxX() - 12, r.maxY()});
             p.lineTo({r.maxX() - 12, r.minY() + 12});
             p.quadTo({r.maxX() - 12, r.minY()}, {r.maxX(), r.minY()});
         }),
         true, false},
        {"circle", make([&](Path& p) { p.addEllipse(r); }), false, false},
        {"two rectangles side by side", make([&](Path& p) { p.addRect({0, 0, 40, 40}); p.addRect({50, 0, 40, 40}); }), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto band = c.path.uprightBand();
        ASSERT_EQ(band.has_value(), c.hasBand);
        if (!band) continue;
        EXPECT_GT(band->width * band->height, 0);
        for (int i = 0; i <= 10; ++i)
            for (int j = 0; j <= 10; ++j) {
                const Point p{band->x + band->width * (0.001 + 0.998 * i / 10), band->y + band->height * (0.001 + 0.998 * j / 10)};
                EXPECT_TRUE(c.path.contains(p)) << p.x << "," << p.y;
            }
        if (!c.bendsAtEnds) continue;
        // A few points on, even a corner that starts gently has left the side.
        for (const double y : {band->minY() - 4, band->maxY() + 4}) {
            EXPECT_FALSE(c.path.contains({band->minX() + 0.01, y})) << y;
            EXPECT_FALSE(c.path.contains({band->maxX() - 0.01, y})) << y;
        }
    }
    // A rectangle's band is the rectangle.
    Path rectangle;
    rectangle.addRect(r);
    EXPECT_EQ(rectangle.uprightBand(), std::optional<Rect>(r));
}

TEST(Shapes, RoundedRectanglesStayInTheirRectangleAndShortSidesFallBackToCircles) {
    Rect r{0, 0, 100, 60};
    Path continuous, circular;
    continuous.addRoundedRect(r, 10, CornerStyle::continuous);
    circular.addRoundedRect(r, 10, CornerStyle::circular);
    for (const Path* path : {&continuous, &circular}) {
        Rect bounds = path->boundingRect();
        EXPECT_NEAR(bounds.x, 0, 1e-9);
        EXPECT_NEAR(bounds.y, 0, 1e-9);
        EXPECT_NEAR(bounds.maxX(), 100, 1e-9);
        EXPECT_NEAR(bounds.maxY(), 60, 1e-9);
        EXPECT_TRUE(path->contains({50, 30}));
        EXPECT_TRUE(path->contains({50, 0.5}));
        EXPECT_FALSE(path->contains({1, 1}));
        EXPECT_FALSE(path->contains({99, 59}));
    }
    // A continuous corner reaches 1.53 radii along each edge; where the sides are too
    // short for that the corner is a quarter circle.
    Path tight, tightCircle;
    tight.addRoundedRect({0, 0, 30, 30}, 12, CornerStyle::continuous);
    tightCircle.addRoundedRect({0, 0, 30, 30}, 12, CornerStyle::circular);
    EXPECT_EQ(tight.elements().size(), tightCircle.elements().size());
    // The radius is limited to half the shorter side.
    Path capsule;
    capsule.addRoundedRect(r, 500, CornerStyle::circular);
    EXPECT_TRUE(capsule.contains({50, 0.5}));
    EXPECT_FALSE(capsule.contains({3, 3}));
}

}  // namespace
}  // namespace platform::ui
