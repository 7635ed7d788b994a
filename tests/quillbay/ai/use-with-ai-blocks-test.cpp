// The Use-with-AI window's building blocks: a row's fill and edge by state, tags, plates,
// the scroll region's static frame and a notice card's wording.

#include "quillbay/ai/view/use-with-ai-blocks.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "quillbay/ai/view/use-with-ai-ink.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// The fill takes the strongest state, pressed before hovering before current, while the edge looks
// at current alone. A current row under the pointer therefore has the hover fill with the current
// edge.
TEST(UseWithAIBlocks, ARowIsFilledByPressThenHoverThenCurrentAndEdgedByCurrent) {
    struct Case {
        bool current, hovering, pressed;
        Color fill, edge;
    };
    using I = UseWithAIInk;
    const std::vector<Case> cases = {
        {false, false, false, I::cardFill, I::cardEdge},     {true, false, false, I::currentFill, I::currentEdge},
        {true, true, false, I::rowHoverFill, I::currentEdge}, {false, true, false, I::rowHoverFill, I::cardEdge},
        {true, true, true, I::rowPressedFill, I::currentEdge}, {false, false, true, I::rowPressedFill, I::cardEdge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.current << c.hovering << c.pressed);
        // Pressed is not part of the style; it is handed to fill() only, so the edge cannot depend
        // on it.
        const ChoiceRow::RowStyle style{c.current, c.hovering};
        EXPECT_EQ(style.fill(c.pressed), c.fill);
        EXPECT_EQ(style.edge(), c.edge);
    }
}

TEST(UseWithAIBlocks, APressedRowUnderThePointerDrawsItsPressedFill) {
    int presses = 0;
    // The row is current, so the first sample shows currentFill. Its icon is clear so that it
    // can't colour the samples.
    ChoiceRow row{true, "Cursor", "", [&] { ++presses; }, Fill(Shape::rectangle(), Color::clear()).frame(44, 44),
                  {Text("Cursor")}};
    ManualFrameClock clock;
    ViewHost host(View(row).frame(300, 80), {300, 80}, &clock);
    const Point middle{150, 40};
    const auto fillAt = [&] { return host.render(1, Color::black()).at({150, 9}).over(Color::black()); };
    EXPECT_NEAR(fillAt().red, UseWithAIInk::currentFill.over(Color::black()).red, 0.01);
    host.pointerMoved(middle);
    host.update();
    // The clock moves only when told to. The update before it lets the row take in the pointer
    // event, and without this step the sample could still show the previous fill.
    clock.advance(1);  // past the fill's easing
    EXPECT_NEAR(fillAt().green, UseWithAIInk::rowHoverFill.over(Color::black()).green, 0.01);
    host.pointerPressed(middle);
    host.update();
    clock.advance(1);
    EXPECT_NEAR(fillAt().green, UseWithAIInk::rowPressedFill.over(Color::black()).green, 0.01);
    host.pointerReleased(middle);
    // Read after the release: one press and release inside the row runs the action once.
    EXPECT_EQ(presses, 1);
}

TEST(UseWithAIBlocks, ATagKeepsItsWholeTextOnOneLineWithNoGapWithoutASymbol) {
    const std::string text = "Paste into a chat, a long tag that is still shown whole";
    // The tag is offered 40 points inside a 400-point host, so text that overflows its frame still
    // shows up in the picture and can be measured.
    ViewHost plain(View(Tag{text, std::nullopt, UseWithAIInk::pasteTag}).frame(40, 40), {400, 40});
    ViewHost marked(View(Tag{text, "checkmark", UseWithAIInk::pasteTag}).frame(40, 40), {400, 40});
    const Rect plainInk = plain.render(2).inkBounds(0.5);
    const Rect markedInk = marked.render(2).inkBounds(0.5);
    // Wider than the 40 points offered, one line high.
    EXPECT_GT(plainInk.width, 200);
    EXPECT_LT(plainInk.height, 16);
    // The symbol and its 3 points of spacing make the only difference.
    EXPECT_GT(markedInk.width, plainInk.width + 3);
    // Leaves the symbol up to 12 points of width beyond the spacing; more would mean extra room
    // around it.
    EXPECT_LT(markedInk.width, plainInk.width + 3 + 12);
}

TEST(UseWithAIBlocks, GlyphPlatesAreRoundedByTheirSize) {
    // 80 and 120 give the same radius, so it doesn't grow with the plate at these sizes, while a
    // 44-point plate has the smaller 10.
    EXPECT_EQ(GlyphPlate::cornerRadius(80), 17.890625);
    EXPECT_EQ(GlyphPlate::cornerRadius(120), 17.890625);
    EXPECT_EQ(GlyphPlate::cornerRadius(44), 10);
    // The corner pixel of a 44-point plate lies outside its rounding; one 10 points in does not.
    const Image plate = ViewHost(View(GlyphPlate{"folder.fill", Ink::sky, 44}), {44, 44}).render(4);
    // The corner's circle is centred at (10, 10) with radius 10. This point is 9.5 * sqrt(2),
    // about 13.4, away and so outside; the next is 6.5 * sqrt(2), about 9.2, away and so inside.
    EXPECT_LT(plate.at({0.5, 0.5}).alpha, 0.1);
    EXPECT_GT(plate.at({3.5, 3.5}).alpha, 0.9);  // inside: 10 - 10/sqrt(2) is about 2.9
}

TEST(UseWithAIBlocks, AnAppWithoutAnIconGetsItsGlyphPlateInItsTint) {
    // Relies on Claude being the catalogue's first app, as the expected coral is its tint.
    const AIApp& claude = AIApp::catalogue()[0];
    const Image plate = ViewHost(View(AIAppPlate{claude, InstalledAIApp{"/x.desktop", nullptr}, 44}), {44, 44}).render(1);
    // Far enough in to clear the rounded corner, and away from the glyph in the middle, so only
    // the plate's own tint is read.
    const Color inside = plate.at({6, 6});
    EXPECT_NEAR(inside.red, Ink::coral.red, 0.02);
    EXPECT_NEAR(inside.green, Ink::coral.green, 0.02);
}

TEST(UseWithAIBlocks, OffscreenTheScrollRegionShowsTallContentFromItsTopAndShortContentAtTheTop) {
    // The top 10 points are white and the rest is red. Both have full red, so green is what tells
    // them apart, and red alone tells content from the black background.
    const auto band = [](double height) {
        return VStack({ColorFill(Color::white()).frame(std::nullopt, 10), ColorFill(Color::srgb(1, 0, 0)).frame(std::nullopt, height - 10)},
                      HorizontalAlignment::center, 0);
    };
    ViewHost tall(AIScrollRegion(band(400), true, 100), {100, 100});
    const Image cut = tall.render(1, Color::black());
    EXPECT_GT(cut.at({50, 5}).green, 0.9);   // the top band shows
    EXPECT_GT(cut.at({50, 95}).red, 0.9);    // cut at the region's bottom
    ViewHost shortOne(AIScrollRegion(band(40), true, 100), {100, 100});
    const Image top = shortOne.render(1, Color::black());
    // Content of 40 points centred in 100 would start at 30 and leave this point black; white here
    // means it sits at the top.
    EXPECT_GT(top.at({50, 5}).green, 0.9);
    EXPECT_LT(top.at({50, 80}).red, 0.1);  // empty room below
}

}  // namespace
}  // namespace quillbay
