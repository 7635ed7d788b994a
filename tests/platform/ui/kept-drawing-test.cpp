// Elements that draw again as they drew, over the pixels they found the last time, lay down
// what they left then: every frame must be the one the elements make drawing themselves
// straight, pixel for pixel, whatever moved below, over or inside them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/canvas.hpp"
#include "platform/ui/detail/drawing.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {
namespace {

// The pixels that differ between two pictures of one size, and the largest difference of a
// channel among them.
struct PixelDifference {
    int pixels = 0, worst = 0;
};

PixelDifference pixelDifference(const Image& a, const Image& b) {
    PixelDifference d;
    for (std::size_t i = 0; i < a.words().size(); ++i) {
        int worst = 0;
        for (int shift = 0; shift < 32; shift += 8)
            worst = std::max(worst, std::abs(int((a.words()[i] >> shift) & 0xff) - int((b.words()[i] >> shift) & 0xff)));
        if (worst) ++d.pixels, d.worst = std::max(d.worst, worst);
    }
    return d;
}

// The host drawn whole by its elements straight, at the clock where it is.
Image drawnStraight(ViewHost& host, double scale, Color ground) {
    detail::KeptDrawingsOff off;
    Image image;
    host.render(image, scale, ground);
    return image;
}

// Cards of text on translucent fills over a ground whose colour changes; a list of rows that
// wash on hover; a bar that moves at every frame under one card and over another; a faded
// card, a shadowed one and one cut to a rounded shape.
struct KeptScene {
    std::function<void()> recolour, retitle;

    static View card(const std::string& title, int index) {
        std::vector<View> chips;
        for (const char* chip : {"house", "budget", "Bertil"})
            chips.push_back(Text(chip).font(Font::system(9)).padding(3).background(Fill(Shape::capsule(), Color::white(0.18))));
        return VStack({Text(title).font(Font::system(13)),
                       Text("Came in at 34k for the extension, six weeks, but that leaves out the steel. Wants an answer by Friday.")
                           .font(Font::system(10))
                           .foregroundColor(Color::white(0.7))
                           .lineLimit(2),
                       HStack(chips, VerticalAlignment::center, 4)},
                      HorizontalAlignment::leading, 4)
            .foregroundColor(Color::white())
            .padding(8)
            .frame(150, std::nullopt, Alignment::topLeading())
            .background(Fill(Shape::roundedRectangle(7), Color::srgb(0.3, 0.3, 0.4, index % 2 ? 0.5 : 1)));
    }

    static View row(int i) {
        return Component<int>("Row", i, [](const int& index, ViewContext& context) {
            auto hovered = context.state("hovered", false);
            return Text("Row " + std::to_string(index) + " of the list")
                .font(Font::system(10))
                .foregroundColor(Color::white())
                .padding(4)
                .frame(130, 20, Alignment::leading())
                .background(ColorFill(hovered.get() ? Color::srgb(0.5, 0.4, 0.2) : Color::srgb(0.15, 0.15, 0.2)))
                .onHover([hovered](bool inside) { hovered.set(inside); });
        });
    }

    View view() {
        View ground = Component<int>("Ground", 0, [this](const int&, ViewContext& context) {
            auto warm = context.state("warm", false);
            recolour = [warm] { warm.set(!warm.get()); };
            return ColorFill(warm.get() ? Color::srgb(0.35, 0.2, 0.1) : Color::srgb(0.08, 0.08, 0.1));
        });
        View cards = Component<int>("Cards", 0, [this](const int&, ViewContext& context) {
            auto title = context.state("title", std::string("Kitchen extension quote"));
            retitle = [title] { title.set(title.get() + "!"); };
            return VStack({card(title.get(), 0), card("Walkthrough of the checkout bug", 1).opacity(0.7),
                           card("Redesigning the onboarding email", 2).shadow(Color::black(0.5), 6, 0, 2),
                           card("Cut to a rounded shape", 3).clipShape(Shape::roundedRectangle(12))},
                          HorizontalAlignment::leading, 8);
        });
        std::vector<View> rows;
        for (int i = 0; i < 30; ++i) rows.push_back(row(i));
        View list = ScrollView(LazyVStack(rows, HorizontalAlignment::leading, 2)).frame(130, 200);
        // Moves at every frame: beneath the first card, over the third.
        const auto bar = [](double y) {
            return TimelineView(true, [y](double now) {
                return Fill(Shape::roundedRectangle(3), Color::srgb(0.2, 0.7, 0.4, 0.8)).frame(60 + 40 * std::fmod(now, 1.0), 10).offset(5, y);
            });
        };
        View content = HStack({cards, list}, VerticalAlignment::top, 10).padding(10);
        return ZStack({ground, bar(20), content, bar(260)}, Alignment::topLeading());
    }
};

TEST(KeptDrawing, EveryFrameIsTheOneTheElementsDrawStraight) {
    KeptScene scene;
    ManualFrameClock clock;
    constexpr double scale = 2;
    ViewHost host(scene.view(), {320, 440}, &clock);
    Image kept;
    host.render(kept, scale, Color::black());
    struct Step {
        const char* name;
        std::function<void()> change;
        bool whole;  // drawn whole, else only what changed
    };
    const std::vector<Step> steps = {
        {"nothing but the bars moves", [] {}, true},
        {"the ground changes colour", [&] { scene.recolour(); }, true},
        {"a card's title grows", [&] { scene.retitle(); }, true},
        {"the pointer over a row", [&] { host.pointerMoved({230, 60}); }, false},
        {"the pointer over another row", [&] { host.pointerMoved({230, 105}); }, false},
        {"the list scrolled within a pixel", [&] { host.scrolled({230, 100}, 0, 7.25); }, false},
        {"the list scrolled by whole points", [&] { host.scrolled({230, 100}, 0, 30); }, false},
        {"nothing but the bars moves, again", [] {}, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Three frames: drawn, drawn as before and kept, laid down from what was kept.
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(frame);
            clock.advance(1.0 / 120);
            if (step.whole) host.render(kept, scale, Color::black());
            else host.renderChanges(kept, scale, Color::black());
            const PixelDifference d = pixelDifference(kept, drawnStraight(host, scale, Color::black()));
            // What only changed is drawn, as ever, is within two levels of the whole drawing.
            if (step.whole) EXPECT_EQ(d.pixels, 0) << d.worst;
            else EXPECT_LE(d.worst, 2);
        }
    }
    // The frames above did lay down kept drawings.
    EXPECT_GT(detail::keptDrawingBytes(), 0u);
}

TEST(KeptDrawing, ADrawingThatReachesPastItsFrameIsDrawnStraight) {
    // A canvas that strokes a few points past its own frame: what it reaches beyond its ink
    // would be left out of what is laid down. Its drawing shows there at all.
    const auto scene = [](bool reaching) {
        View canvas = Canvas([reaching](GraphicsContext& context, Size size) {
            Path outline;
            const double out = reaching ? 3 : 0;
            outline.addRect(Rect(-out, -out, size.width + 2 * out, size.height + 2 * out));
            context.stroke(outline, Color::srgb(0.9, 0.2, 0.2), 1);
            Path inside;
            inside.addEllipse(Rect(4, 4, size.width - 8, size.height - 8));
            context.fill(inside, Color::srgb(0.2, 0.4, 0.9, 0.7));
        });
        // A bar moving at every frame beside it: only the stack of text and canvas is kept, its
        // ink ending where the canvas's frame does.
        View bar = TimelineView(true, [](double now) { return ColorFill(Color::srgb(0.2, 0.7, 0.4)).frame(10 + 30 * std::fmod(now, 1.0), 6); });
        return ZStack({ColorFill(Color::white()), VStack({Text("Over the canvas"), canvas.frame(60, 40)}, HorizontalAlignment::center, 8),
                       VStack({bar, Spacer()})});
    };
    ManualFrameClock clock;
    ViewHost host(scene(true), {120, 100}, &clock);
    ViewHost within(scene(false), {120, 100}, &clock);
    EXPECT_GT(pixelDifference(drawnStraight(host, 2, Color::black()), drawnStraight(within, 2, Color::black())).pixels, 0);
    Image kept;
    for (int frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        clock.advance(1.0 / 120);
        host.render(kept, 2, Color::black());
        EXPECT_EQ(pixelDifference(kept, drawnStraight(host, 2, Color::black())).pixels, 0);
    }
}

TEST(KeptDrawing, OnlyAFrameDrawingTheWholePictureKeepsDrawingsAnew) {
    // Keeping copies what is drawn; a frame drawing a part (the pointer moved) keeps nothing
    // new, however often it draws the same, and the next whole frames do.
    KeptScene scene;
    ManualFrameClock clock;
    ViewHost host(scene.view(), {320, 440}, &clock);
    Image kept;
    host.render(kept, 2, Color::black());
    const std::size_t before = detail::keptDrawingBytes();
    for (int frame = 0; frame < 4; ++frame) {
        clock.advance(1.0 / 120);
        host.pointerMoved({230, frame % 2 ? 60.0 : 105.0});
        const Rect drawn = host.renderChanges(kept, 2, Color::black());
        EXPECT_LT(drawn.width * drawn.height, 320 * 440 * 0.75);
    }
    EXPECT_EQ(detail::keptDrawingBytes(), before);
    for (int frame = 0; frame < 2; ++frame) {
        clock.advance(1.0 / 120);
        host.render(kept, 2, Color::black());
    }
    EXPECT_GT(detail::keptDrawingBytes(), before);
}

}  // namespace
}  // namespace platform::ui
