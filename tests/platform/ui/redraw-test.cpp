// Drawing again only what changed, as a window does between frames: the picture kept and
// mended must be the picture drawn whole, a scroll redraws what it moves, not the window, and
// a canvas that keeps its picture draws as one that draws each time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/canvas.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {
namespace {

int channelDifference(std::uint32_t a, std::uint32_t b) {
    int worst = 0;
    for (int shift = 0; shift < 32; shift += 8) worst = std::max(worst, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
    return worst;
}

int worstDifference(const Image& a, const Image& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.words().size(); ++i) worst = std::max(worst, channelDifference(a.words()[i], b.words()[i]));
    return worst;
}

// Rows that wash on hover, in a list that scrolls and fades at its foot, beside a shadowed card
// whose colour a button outside the list changes.
struct Scene {
    std::function<void()> recolour;

    View row(int i) {
        return Component<int>("Row", i, [](const int& index, ViewContext& context) {
            auto hovered = context.state("hovered", false);
            const Color ink = index % 2 ? Color::srgb(0.2, 0.4, 0.8) : Color::srgb(0.8, 0.3, 0.2);
            return HStack({Fill(Shape::circle(), ink).frame(10, 10), ColorFill(ink.opacity(0.5)).frame(60, 4)}, VerticalAlignment::center, 6)
                .frame(120, 22)
                .background(ColorFill(hovered.get() ? Color::srgb(0.9, 0.9, 0.6) : Color::clear()))
                .onHover([hovered](bool inside) { hovered.set(inside); });
        });
    }

    View view() {
        std::vector<View> rows;
        for (int i = 0; i < 30; ++i) rows.push_back(row(i));
        View fade = ColorFill(Color::black())
                        .frame(std::nullopt, 10)
                        .gradientMask({0.5, 0}, {0.5, 1}, {{0, 0}, {1, 1}})
                        .blendMode(BlendMode::destinationOut)
                        .allowsHitTesting(false);
        View list = ScrollView(VStack(rows, HorizontalAlignment::leading, 2)).overlay(fade, Alignment::bottom()).compositingGroup().frame(130, 150);
        View card = Component<int>("Card", 0, [this](const int&, ViewContext& context) {
            auto warm = context.state("warm", false);
            recolour = [warm] { warm.set(!warm.get()); };
            return Fill(Shape::roundedRectangle(8), warm.get() ? Color::srgb(1, 0.8, 0.5) : Color::white())
                .frame(60, 60)
                .shadow(Color::black(0.4), 8, 0, 3);
        });
        return HStack({list, card}, VerticalAlignment::top, 20).padding(10).background(ColorFill(Color::srgb(0.93, 0.93, 0.95)));
    }
};

TEST(ViewRedraw, WhatChangedDrawnAgainIsTheWholeDrawing) {
    Scene scene;
    ManualFrameClock clock;
    ViewHost host(scene.view(), {240, 170}, &clock);
    Image kept, whole;
    host.renderChanges(kept, 2, Color::black());
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"the pointer onto a row", [&] { host.pointerMoved({60, 40}); }},
        {"the pointer onto another row", [&] { host.pointerMoved({60, 90}); }},
        {"the list scrolled by a fraction of a row", [&] { host.scrolled({60, 90}, 0, 7.5); }},
        {"the list scrolled on", [&] { host.scrolled({60, 90}, 0, 31); }},
        {"the pointer leaves the rows", [&] { host.pointerMoved({200, 150}); }},
        {"the card changes colour", [&] { scene.recolour(); }},
        {"the list scrolled past its end", [&] { host.scrolled({60, 90}, 0, 5000); }},
        {"the list scrolled back", [&] { host.scrolled({60, 90}, 0, -40); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        clock.advance(1.0 / 60);
        host.renderChanges(kept, 2, Color::black());
        host.render(whole, 2, Color::black());
        EXPECT_LE(worstDifference(kept, whole), 2);
    }
}

TEST(ViewRedraw, AScrollDrawsAgainWhatItShowsAlone) {
    // A list 100 pt high at the top of a host 300 pt high, with a sibling below it: a scroll
    // moves rows that lie beyond the list's frame too, but only the frame shows them.
    std::vector<View> rows;
    for (int i = 0; i < 40; ++i) rows.push_back(ColorFill(i % 2 ? Color::white() : Color::srgb(0.5, 0.5, 0.5)).frame(80, 20));
    View view = VStack({ScrollView(VStack(rows, HorizontalAlignment::center, 0)).frame(80, 100), ColorFill(Color::srgb(0, 0.5, 0)).frame(80, 200)},
                       HorizontalAlignment::center, 0);
    ManualFrameClock clock;
    ViewHost host(view, {80, 300}, &clock);
    Image kept;
    host.renderChanges(kept, 1, Color::black());
    host.scrolled({40, 50}, 0, 13);
    const Rect drawn = host.renderChanges(kept, 1, Color::black());
    // The list's frame, give or take the margin every redraw takes for antialiasing.
    EXPECT_GE(drawn.y, -1);
    EXPECT_LE(drawn.maxY(), 100 + 3);
    EXPECT_GE(drawn.height, 100);
}

TEST(ViewRedraw, AShadowFollowsEveryChangeOfItsCaster) {
    // A shadow is kept while its caster draws as before: whatever changes the caster (its size,
    // its place, its alpha, what it holds), the picture is the one a host drawing these views
    // for the first time makes.
    struct Look {
        double width = 60, x = 0, opacity = 1;
        bool ring = false;
        bool operator==(const Look&) const = default;
    };
    const auto caster = [](const Look& look) {
        View body = Fill(Shape::roundedRectangle(10), Color::white().opacity(look.opacity)).frame(look.width, 40);
        if (look.ring) body = body.overlay(StrokeBorder(Shape::roundedRectangle(10), Color::black(), 4));
        return ZStack({body.shadow(Color::black(0.5), 12, 0, 6).offset(look.x, 0)}).frame(160, 100).background(ColorFill(Color::srgb(0.9, 0.9, 1)));
    };
    std::function<void(Look)> show;
    View view = Component<int>("Posed", 0, [&](const int&, ViewContext& context) {
        auto look = context.state("look", Look{});
        show = [look](Look next) { look.set(next); };
        return caster(look.get());
    });
    ManualFrameClock clock;
    ViewHost host(view, {160, 100}, &clock);
    Image kept;
    host.renderChanges(kept, 2, Color::clear());
    struct Step {
        const char* name;
        Look look;
    };
    const std::vector<Step> steps = {
        {"wider", {90, 0, 1, false}},     {"moved", {90, 17.5, 1, false}}, {"see-through", {90, 17.5, 0.4, false}},
        {"holding a ring", {90, 17.5, 0.4, true}}, {"as it was", {60, 0, 1, false}},  {"unchanged", {60, 0, 1, false}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        show(step.look);
        host.renderChanges(kept, 2, Color::clear());
        const Image fresh = renderView(caster(step.look), {160, 100}, 2);
        EXPECT_LE(worstDifference(kept, fresh), 2);
    }
}

// A list over a card that does not move with it: the card's rounded fill and shadow bend
// inside the list's frame, a word lies behind the list, a badge over its corner, the list
// fades at its end, a rounded clip cuts it all, and the list's frame starts between pixels.
// Its rows wash on hover.
View scrolledOverACard(Axis axis) {
    std::vector<View> rows;
    for (int i = 0; i < 40; ++i) {
        const Color ink = Color::srgb(0.1 + 0.02 * i, 0.5, 0.9 - 0.02 * i);
        rows.push_back(Component<int>("Row", i, [ink](const int& index, ViewContext& context) {
            auto hovered = context.state("hovered", false);
            return HStack({Fill(Shape::circle(), ink).frame(12, 12), Text("Row " + std::to_string(index)),
                           Fill(Shape::roundedRectangle(3), ink.opacity(0.5)).frame(18, 6)},
                          VerticalAlignment::center, 5)
                .padding(4)
                .background(Fill(Shape::roundedRectangle(6), hovered.get() ? Color::srgb(0.9, 0.9, 0.6) : Color::white(0.6)))
                .onHover([hovered](bool inside) { hovered.set(inside); });
        }));
    }
    const bool vertical = axis == Axis::vertical;
    View content = vertical ? VStack(rows, HorizontalAlignment::leading, 3) : HStack(rows, VerticalAlignment::center, 3);
    View fade = ColorFill(Color::black())
                    .frame(vertical ? std::nullopt : std::optional<double>(10), vertical ? std::optional<double>(10) : std::nullopt)
                    .gradientMask(vertical ? Point{0.5, 0} : Point{0, 0.5}, vertical ? Point{0.5, 1} : Point{1, 0.5}, {{0, 0}, {1, 1}})
                    .blendMode(BlendMode::destinationOut)
                    .allowsHitTesting(false);
    View list = ScrollView(content, axis)
                    .overlay(fade, vertical ? Alignment::bottom() : Alignment::trailing())
                    .compositingGroup()
                    .frame(vertical ? 150 : 170, vertical ? 120 : 40);
    View badge = Fill(Shape::circle(), Color::srgb(0.9, 0.2, 0.2, 0.8)).frame(14, 14).allowsHitTesting(false);
    View behind = Text("Behind").offset(vertical ? 30 : 90, vertical ? 50 : 0).allowsHitTesting(false);
    return ZStack({behind, list.overlay(badge, Alignment::topTrailing())})
        .padding(EdgeInsets{10.25, 8, 9, 8})
        .background(Fill(Shape::roundedRectangle(14), Color::srgb(0.95, 0.95, 0.97)).shadow(Color::black(0.3), 10, 0, 4))
        .padding(16)
        .clipShape(Shape::roundedRectangle(20))
        .background(ColorFill(Color::srgb(0.3, 0.35, 0.5)));
}

// The same rows alone in a list whose frame starts and ends between pixels, on a plain ground.
View scrolledAlone(Axis axis) {
    std::vector<View> rows;
    for (int i = 0; i < 40; ++i)
        rows.push_back(Text("Row " + std::to_string(i)).padding(3).background(Fill(Shape::roundedRectangle(4), Color::srgb(0.2, 0.02 * i, 0.6))));
    View content = axis == Axis::vertical ? VStack(rows, HorizontalAlignment::leading, 2) : HStack(rows, VerticalAlignment::center, 2);
    return ScrollView(content, axis)
        .frame(axis == Axis::vertical ? 120.5 : 170.25, axis == Axis::vertical ? 100.25 : 40.75)
        .padding(EdgeInsets{10.25, 10.75, 0, 0})
        .frame(214, axis == Axis::vertical ? 187.0 : 107.0, Alignment::topLeading())
        .background(ColorFill(Color::srgb(0.3, 0.35, 0.5)));
}

View scrolledScene(bool alone, Axis axis) { return alone ? scrolledAlone(axis) : scrolledOverACard(axis); }
Size sceneSize(Axis axis) { return {214, axis == Axis::vertical ? 187.0 : 107.0}; }
std::string sceneName(bool alone, Axis axis, double scale) {
    return std::string(alone ? "alone " : "over a card ") + (axis == Axis::vertical ? "down" : "across") + " at scale " + std::to_string(scale);
}

// Where the wheel turns the list: the middle of its scroll view.
Point middleOfTheList(ViewHost& host) {
    Point middle;
    for (const ElementFrame& element : host.frames())
        if (element.kind == "scroll") middle = {element.frame.midX(), element.frame.midY()};
    return middle;
}

// A scene's host drawing into a kept picture, its list scrolled along its axis.
struct Scrolled {
    Scrolled(bool alone, Axis axis, double scale)
        : axis(axis), scale(scale), host(scrolledScene(alone, axis), sceneSize(axis), &clock), middle(middleOfTheList(host)) {
        host.renderChanges(kept, scale, Color::black());
    }
    void scroll(double delta) {
        if (axis == Axis::vertical) host.scrolled(middle, 0, delta);
        else host.scrolled(middle, delta, 0);
    }
    // The next frame drawn into the kept picture: whether it is the picture drawn from scratch.
    bool drawnAsFromScratch() {
        clock.advance(1.0 / 120);
        host.renderChanges(kept, scale, Color::black());
        host.render(whole, scale, Color::black());
        return worstDifference(kept, whole) == 0;
    }

    Axis axis;
    double scale;
    ManualFrameClock clock;
    ViewHost host;
    Point middle;
    Image kept, whole;
};

TEST(ViewRedraw, AScrolledListDrawsAsOneDrawnFromScratch) {
    // Moved by whole device pixels the kept pixels move with the list; by part of one, or
    // further than the list shows, it is drawn again. Either way the picture is the one drawn
    // from scratch, pixel for pixel.
    struct Step {
        const char* name;
        double delta;
        bool hoverFirst = false;  // the pointer moves onto another row before the scroll
        bool twice = false;       // scrolled twice before the frame is drawn
        double then = 0;          // and then, the pointer moving between, scrolled by this
    };
    const std::vector<Step> steps = {
        {"a touchpad's step", 8},          {"another", 8},
        {"back", -8},                      {"a device pixel at scale 2", 0.5},
        {"part of a device pixel", 0.25},  {"back onto whole pixels", 1.75},
        {"a row and more", 37},            {"further than the list shows", 300},
        {"past the start", -5000},         {"onto a row as it scrolls", 13, true},
        {"twice in a frame", 6.5, false, true}, {"twice within a pixel", 0.75, false, true},
        {"on a screen and back with the pointer between", 150, false, false, -115},
        {"back a screen and on with the pointer between", -115, false, false, 155},
    };
    for (const bool alone : {false, true})
    for (const Axis axis : {Axis::vertical, Axis::horizontal})
        for (const double scale : {2.0, 1.0, 1.5}) {
            SCOPED_TRACE(sceneName(alone, axis, scale));
            Scrolled list(alone, axis, scale);
            int hovers = 0;
            for (const Step& step : steps) {
                SCOPED_TRACE(step.name);
                if (step.hoverFirst) list.host.pointerMoved({list.middle.x + 3 * (++hovers), list.middle.y + 11 * hovers});
                list.scroll(step.delta);
                if (step.twice) list.scroll(step.delta);
                if (step.then != 0) {
                    list.host.pointerMoved({list.middle.x + 7, list.middle.y - 9});
                    list.scroll(step.then);
                }
                EXPECT_TRUE(list.drawnAsFromScratch());
            }
        }
}

TEST(ViewRedraw, ScrollsAndPointerMovesAtRandomDrawAsFromScratch) {
    // Bursts of one to three scrolls or pointer moves a frame, by quarter points and now and
    // then by whole screens, some with the clock moving between: every frame is the picture
    // drawn from scratch.
    const unsigned seed = std::getenv("QUILLBAY_REDRAW_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("QUILLBAY_REDRAW_SEED"))) : 5;
    std::mt19937 random(seed);
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (const bool alone : {false, true})
        for (const Axis axis : {Axis::vertical, Axis::horizontal})
            for (const double scale : {2.0, 1.0}) {
                SCOPED_TRACE(sceneName(alone, axis, scale));
                Scrolled list(alone, axis, scale);
                int unlike = 0;
                for (int frame = 0; frame < 400; ++frame) {
                    for (int turn = 1 + below(3); turn > 0; --turn) {
                        if (below(4) == 0) list.host.pointerMoved({list.middle.x + below(100) - 50, list.middle.y + below(100) - 50});
                        else list.scroll((below(81) - 40) * 0.25 * (below(10) == 0 ? 20 : 1));
                        if (below(3) == 0) list.clock.advance(1.0 / 120);
                    }
                    unlike += !list.drawnAsFromScratch();
                }
                EXPECT_EQ(unlike, 0) << "seed " << seed;
            }
}

TEST(ViewRedraw, AScrollByWholePixelsDrawsOnlyWhatCameIntoView) {
    // Rows that count their drawing, 20 points high in a list 100 high: moved by 8 points the
    // list draws the row coming in at its foot and those its background's edges cross, not the
    // six it shows.
    int drawings = 0;
    std::vector<View> rows;
    for (int i = 0; i < 30; ++i)
        rows.push_back(Canvas([&drawings, i](GraphicsContext& context, Size size) {
                           ++drawings;
                           Path bar;
                           bar.addRect({0, 4, size.width * (i % 5 + 1) / 6, size.height - 8});
                           context.fill(bar, Color::srgb(0.2, 0.4, 0.8));
                       }).frame(100, 20));
    ManualFrameClock clock;
    ViewHost host(ScrollView(VStack(rows, HorizontalAlignment::leading, 0)).background(ColorFill(Color::white())), {100, 100}, &clock);
    Image kept, whole;
    host.renderChanges(kept, 2, Color::black());
    struct Step {
        const char* name;
        double delta;
        int most, least;
    };
    const std::vector<Step> steps = {
        {"by whole pixels", 8, 3, 1}, {"back", -8, 3, 1}, {"by part of a pixel: all of it again", 0.25, 6, 6}, {"further than it shows", 150, 6, 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        host.scrolled({50, 50}, 0, step.delta);
        clock.advance(1.0 / 120);
        drawings = 0;
        host.renderChanges(kept, 2, Color::black());
        EXPECT_LE(drawings, step.most);
        EXPECT_GE(drawings, step.least);
        host.render(whole, 2, Color::black());
        EXPECT_EQ(worstDifference(kept, whole), 0);
    }
}

// The runs of device lines a frame drew into picture, first and last of each: over the
// picture's words laid with a word no drawing makes (its colour exceeds its alpha) before
// the frame, a line drawn holds another. The words the frame left are put back from before.
std::vector<std::pair<int, int>> linesDrawn(Image& picture, const std::vector<std::uint32_t>& before, std::uint32_t laid) {
    std::vector<std::pair<int, int>> runs;
    for (int y = 0; y < picture.height(); ++y) {
        const auto row = picture.words().begin() + static_cast<long>(y) * picture.width();
        if (std::all_of(row, row + picture.width(), [laid](std::uint32_t word) { return word == laid; })) continue;
        if (!runs.empty() && runs.back().second == y - 1) runs.back().second = y;
        else runs.emplace_back(y, y);
    }
    for (std::size_t i = 0; i < before.size(); ++i)
        if (picture.words()[i] == laid) picture.words()[i] = before[i];
    return runs;
}

TEST(ViewRedraw, ChangesFarApartDrawOnlyThemselves) {
    // Rows that count their drawing, each recoloured by a state of its own, 20 points high and
    // 6 apart: recoloured at the two ends of the column in one frame, the rows between them
    // are not drawn again, and the frame draws one piece for each end; recoloured all along
    // it, the column is drawn as one piece.
    int drawings = 0;
    std::vector<std::function<void()>> recolour(12);
    std::vector<View> rows;
    for (int i = 0; i < 12; ++i)
        rows.push_back(Component<int>("Row", i, [&drawings, &recolour](const int& index, ViewContext& context) {
            auto warm = context.state("warm", false);
            recolour[static_cast<std::size_t>(index)] = [warm] { warm.set(!warm.get()); };
            const Color ink = warm.get() ? Color::srgb(0.9, 0.5, 0.2) : Color::srgb(0.2, 0.4, 0.8);
            return View(Canvas([&drawings, ink, index](GraphicsContext& g, Size size) {
                       ++drawings;
                       Path bar;
                       bar.addRoundedRect({0.5, 2.25, size.width * (index % 4 + 2) / 6, size.height - 4.5}, 3, CornerStyle::continuous);
                       g.fill(bar, ink.opacity(0.8));
                   }))
                .frame(120, 20);
        }));
    ManualFrameClock clock;
    ViewHost host(VStack(rows, HorizontalAlignment::leading, 6).padding(7).background(ColorFill(Color::srgb(0.95, 0.94, 0.9))), {140, 330}, &clock);
    struct Step {
        const char* name;
        std::vector<int> rows;
        int most, least;
        std::size_t pieces;  // the separate runs of lines drawn
    };
    const std::vector<Step> steps = {
        {"one row", {3}, 1, 1, 1},
        {"the two ends", {0, 11}, 2, 2, 2},
        {"three far apart", {1, 6, 10}, 3, 3, 3},
        {"two neighbours: so close that one piece holds both", {4, 5}, 2, 2, 1},
        {"every other row", {0, 2, 4, 6, 8, 10}, 6, 6, 6},
        {"every row: one piece", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12, 12, 1},
    };
    constexpr std::uint32_t laid = 0x10ff00ffu;
    std::vector<Rect> rowFrames;
    for (const ElementFrame& element : host.frames())
        if (element.kind == "canvas") rowFrames.push_back(element.frame);
    ASSERT_EQ(rowFrames.size(), 12u);
    for (const double scale : {2.0, 1.0, 1.5}) {
        Image kept, whole;
        host.render(kept, scale, Color::black());
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.name) + " at scale " + std::to_string(scale));
            for (int row : step.rows) recolour[static_cast<std::size_t>(row)]();
            clock.advance(1.0 / 120);
            drawings = 0;
            const std::vector<std::uint32_t> before = kept.words();
            std::fill(kept.words().begin(), kept.words().end(), laid);
            host.renderChanges(kept, scale, Color::black());
            const auto runs = linesDrawn(kept, before, laid);
            EXPECT_LE(drawings, step.most);
            EXPECT_GE(drawings, step.least);
            EXPECT_EQ(runs.size(), step.pieces) << ::testing::PrintToString(runs);
            // No line inside a row that did not change is drawn: each piece is its change's own.
            for (int row = 0; row < 12; ++row) {
                if (std::find(step.rows.begin(), step.rows.end(), row) != step.rows.end()) continue;
                const Rect& frame = rowFrames[static_cast<std::size_t>(row)];
                const int top = static_cast<int>(std::ceil(frame.minY() * scale)), bottom = static_cast<int>(std::floor(frame.maxY() * scale)) - 1;
                for (const auto& [first, last] : runs)
                    EXPECT_TRUE(last < top || first > bottom) << "row " << row << " (lines " << top << " to " << bottom << ") drawn by lines "
                                                              << first << " to " << last;
            }
            host.render(whole, scale, Color::black());
            EXPECT_EQ(worstDifference(kept, whole), 0);
        }
    }
}

TEST(ViewRedraw, AScrollAndAChangeFarFromItInOneFrameDrawOnlyThemselves) {
    // A meter at the top, a still block below it, and a list at the foot: a new level and a
    // scroll of the list in one frame draw the meter and the list, never the block between
    // them, also when the list's pixels cannot be moved with it.
    std::function<void()> tick;
    View meter = Component<int>("Meter", 0, [&tick](const int&, ViewContext& context) {
        auto level = context.state("level", 0);
        tick = [level] { level.set((level.get() + 7) % 60); };
        return HStack({ColorFill(Color::srgb(0.9, 0.3, 0.2)).frame(20.0 + level.get(), 10), Spacer()}, VerticalAlignment::center, 0);
    });
    View block = Canvas([](GraphicsContext& context, Size size) {
                     Path bar;
                     bar.addRoundedRect({4, 4, size.width - 8, size.height - 8}, 6, CornerStyle::continuous);
                     context.fill(bar, Color::srgb(0.3, 0.6, 0.4));
                 }).frame(100, 120);
    // The list is made afresh when its rows change, as a transcript is with new words.
    std::function<void()> remake;
    View list = Component<int>("List", 0, [&remake](const int&, ViewContext& context) {
        auto made = context.state("made", 0);
        remake = [made] { made.set(made.get() + 1); };
        std::vector<View> rows;
        for (int i = 0; i < 20; ++i) rows.push_back(ColorFill((i + made.get()) % 2 ? Color::white() : Color::srgb(0.5, 0.5, 0.6)).frame(100, 13));
        return ScrollView(VStack(rows, HorizontalAlignment::leading, 0));
    });
    ManualFrameClock clock;
    ViewHost host(VStack({meter, block, list.frame(100, 60)}, HorizontalAlignment::leading, 0), {100, 190}, &clock);
    struct Step {
        const char* name;
        double delta;
        bool remade;
    };
    const std::vector<Step> steps = {
        {"by whole pixels", 6, false}, {"back by whole pixels", -4, false}, {"the rows made afresh as it scrolls", 6, true}};
    constexpr std::uint32_t laid = 0x10ff00ffu;
    constexpr int listTop = 130;
    Image kept, whole;
    host.render(kept, 1, Color::black());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        tick();
        if (step.remade) remake();
        host.scrolled({50, 160}, 0, step.delta);
        clock.advance(1.0 / 120);
        // Laid above the list alone: the list's own pixels may be moved.
        const std::vector<std::uint32_t> before = kept.words();
        std::fill(kept.words().begin(), kept.words().begin() + listTop * kept.width(), laid);
        host.renderChanges(kept, 1, Color::black());
        const auto runs = linesDrawn(kept, before, laid);
        // The meter's lines, give or take the margin a redraw takes; no line of the block.
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.front().first, 0) << ::testing::PrintToString(runs);
        for (const auto& [first, last] : runs) EXPECT_TRUE(last < 10 + 3 || first > listTop - 3) << ::testing::PrintToString(runs);
        host.render(whole, 1, Color::black());
        EXPECT_EQ(worstDifference(kept, whole), 0);
    }
}

// Overlapping translucent bars and a curve inside a canvas of a size of its own: a kept picture
// of it, laid where the canvas falls, must read as the canvas drawn straight (within two
// levels: the picture rounds what overlaps in it once more), however it is moved, scaled,
// resized, faded or given a new drawing.
TEST(ViewRedraw, AKeptCanvasDrawsAsOneDrawnEachTime) {
    const auto drawing = [](double tint) {
        return [tint](GraphicsContext& context, Size size) {
            for (int i = 0; i < 9; ++i) {
                Path bar;
                bar.addRoundedRect(Rect(i * size.width / 11, size.height * (0.05 + 0.04 * i), size.width / 7, size.height * 0.55), 1.5,
                                   CornerStyle::continuous);
                context.fill(bar, Color::srgb(tint, 0.3 + 0.05 * i, 0.9 - tint, 0.55));
            }
            Path curve;
            curve.addEllipse(Rect(size.width * 0.2, size.height * 0.25, size.width * 0.5, size.height * 0.5));
            context.stroke(curve, Color::srgb(0.1, 0.8, 0.4, 0.8), 1.3);
        };
    };
    struct Case {
        const char* name;
        double scale;
        Size size;
        Point at;
        double opacity;
        double tint;
    };
    const std::vector<Case> cases = {
        {"on whole points", 2, {40, 16}, {5, 7}, 1, 0.2},
        {"moved a whole point", 2, {40, 16}, {6, 7}, 1, 0.2},
        {"moved within a pixel", 2, {40, 16}, {6.3, 7.8}, 1, 0.2},
        {"resized", 2, {52, 13}, {6.3, 7.8}, 1, 0.2},
        {"at another scale", 1.5, {52, 13}, {6.3, 7.8}, 1, 0.2},
        {"faded", 1.5, {52, 13}, {6.3, 7.8}, 0.6, 0.2},
        {"drawn anew", 1.5, {52, 13}, {6.3, 7.8}, 0.6, 0.7},
        {"back where it began", 2, {40, 16}, {5, 7}, 1, 0.2},
    };
    struct Placed {
        Size size;
        Point at;
        double opacity, tint;
        bool operator==(const Placed&) const = default;
    };
    Placed now{cases[0].size, cases[0].at, 1, cases[0].tint};
    std::function<void(Placed)> move;
    // The canvas in a component of its own, so that it stays the same view while moved and
    // resized around it, and is made anew only for a new drawing.
    const auto canvas = [&](bool kept, double tint) {
        return Component<double>(kept ? "Kept" : "Straight", tint, [&, kept](const double& t, ViewContext&) {
            return (kept ? KeptCanvas : Canvas)(drawing(t));
        });
    };
    const auto scene = [&](bool kept) {
        return Component<int>("Scene", 0, [&, kept](const int&, ViewContext& context) {
            auto placed = context.state("placed", now);
            if (kept) move = [placed](Placed next) { placed.set(next); };
            const Placed p = placed.get();
            return ZStack({ColorFill(Color::srgb(0.95, 0.9, 0.8)),
                           canvas(kept, p.tint)
                               .frame(p.size.width, p.size.height)
                               .opacity(p.opacity)
                               .offset(p.at.x, p.at.y)
                               .frame(80, 40, Alignment::topLeading())},
                          Alignment::topLeading());
        });
    };
    ViewHost kept(scene(true), {80, 40});
    kept.update();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now = {c.size, c.at, c.opacity, c.tint};
        move(now);
        ViewHost straight(scene(false), {80, 40});
        const Image expected = straight.render(c.scale);
        const Image drawn = kept.render(c.scale);
        ASSERT_EQ(drawn.words().size(), expected.words().size());
        EXPECT_LE(worstDifference(drawn, expected), 2);
        // The drawing is there at all: the canvas's pixels differ from the ground.
        EXPECT_GT(worstDifference(expected, ViewHost(ColorFill(Color::srgb(0.95, 0.9, 0.8)), {80, 40}).render(c.scale)), 100);
    }
}

}  // namespace
}  // namespace platform::ui
