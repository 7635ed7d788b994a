// Drawing again only what changed, as a window does between frames: the picture kept and
// mended must be the picture drawn whole, and a scroll redraws what it moves, not the window.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace platform::ui
