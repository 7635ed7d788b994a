// Scroll views moved to an identified child on request, and text selected with the
// pointer and copied with Ctrl-C.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/host.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/text-metrics.hpp"

namespace platform::ui {
namespace {

// Twenty rows of 20 points, "row 0" to "row 19", in a scroll view 60 points tall.
View scrollRows(std::optional<ScrollRequest> request) {
    std::vector<View> rows;
    for (int i = 0; i < 20; ++i) rows.push_back(ColorFill(Color::white()).frame(50, 20).id("row " + std::to_string(i)));
    View column = VStack(rows, HorizontalAlignment::center, 0);
    return (request ? ScrollView(column, Axis::vertical, *request) : ScrollView(column)).frame(50, 60);
}

double rowTop(ViewHost& host, int row) {
    const std::string suffix = "#row " + std::to_string(row);
    for (const auto& f : host.frames())
        if (f.path.size() >= suffix.size() && f.path.compare(f.path.size() - suffix.size(), suffix.size(), suffix) == 0) return f.frame.y;
    return NAN;
}

TEST(ScrollRequests, BringTheIdentifiedChildToItsPlaceOncePerSerial) {
    ManualFrameClock clock;
    ViewHost host(scrollRows(ScrollRequest{"row 10", ScrollRequest::Placement::center, 1, std::nullopt}), {50, 60}, &clock);
    // Row 10 spans 200 to 220 of the content: its middle at the view's middle (30).
    EXPECT_EQ(rowTop(host, 10), 20);
    // The same serial again leaves a scroll by the user alone.
    host.scrolled({25, 30}, 0, -100);
    host.setRoot(scrollRows(ScrollRequest{"row 10", ScrollRequest::Placement::center, 1, std::nullopt}));
    EXPECT_EQ(rowTop(host, 10), 120);
    // A child that is not there moves nothing; serial 0 asks nothing.
    host.setRoot(scrollRows(ScrollRequest{"row 99", ScrollRequest::Placement::center, 2, std::nullopt}));
    EXPECT_EQ(rowTop(host, 10), 120);
    host.setRoot(scrollRows(ScrollRequest{"row 0", ScrollRequest::Placement::center, 0, std::nullopt}));
    EXPECT_EQ(rowTop(host, 10), 120);
    // The first row cannot come to the middle: the scroll stops at the top.
    host.setRoot(scrollRows(ScrollRequest{"row 0", ScrollRequest::Placement::center, 3, std::nullopt}));
    EXPECT_EQ(rowTop(host, 0), 0);
}

TEST(ScrollRequests, AnAnimatedMoveEasesToTheBottomAndAUserScrollStopsIt) {
    ManualFrameClock clock;
    ViewHost host(scrollRows(std::nullopt), {50, 60}, &clock);
    host.update();
    host.setRoot(scrollRows(ScrollRequest{"row 19", ScrollRequest::Placement::bottom, 1, Animation::easeOut(0.12)}));
    host.update();
    EXPECT_EQ(rowTop(host, 19), 380);  // not moved yet
    EXPECT_TRUE(host.isAnimating());
    clock.advance(0.06);
    const double halfway = rowTop(host, 19);
    EXPECT_LT(halfway, 380);
    EXPECT_GT(halfway, 40);
    clock.advance(0.07);
    EXPECT_EQ(rowTop(host, 19), 40);  // its bottom edge at the view's
    host.update();
    EXPECT_FALSE(host.isAnimating());

    host.setRoot(scrollRows(ScrollRequest{"row 0", ScrollRequest::Placement::bottom, 2, Animation::easeOut(0.12)}));
    host.update();
    clock.advance(0.03);
    host.update();
    host.scrolled({25, 30}, 0, 10);
    const double stopped = rowTop(host, 0);
    clock.advance(0.2);
    EXPECT_EQ(rowTop(host, 0), stopped);
    EXPECT_FALSE(host.isAnimating());
}

TEST(ScrollRequests, AScrollViewThatLeavesTheTreeForgetsItsOffset) {
    ViewHost host(scrollRows(std::nullopt), {50, 60});
    host.scrolled({25, 30}, 0, 100);
    EXPECT_EQ(rowTop(host, 0), -100);
    host.setRoot(ColorFill(Color::black()));
    host.update();
    host.setRoot(scrollRows(std::nullopt));
    EXPECT_EQ(rowTop(host, 0), 0);
}

struct SelectionProbe {
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    std::string field;
    View view(const std::string& text) {
        return VStack({SelectableText(text, pasteboard).frame(FrameSpec().maxWidth(INFINITY).alignment(Alignment::topLeading())),
                       TextField("Other", field, [this](std::string t) { field = std::move(t); }).frame(200, 20)},
                      HorizontalAlignment::leading, 0)
            .frame(FrameSpec().maxWidth(INFINITY).maxHeight(INFINITY).alignment(Alignment::topLeading()));
    }
    // Copies what is selected; none when nothing was written.
    std::optional<std::string> copy(ViewHost& host) {
        const long before = pasteboard->changeCount();
        host.keyPressed({Key::other, "c", false, true, false, EditCommand::copy});
        if (pasteboard->changeCount() == before) return std::nullopt;
        return pasteboard->string();
    }
};

void dragAcross(ViewHost& host, Point from, Point to) {
    host.pointerPressed(from);
    host.pointerMoved(to);
    host.pointerReleased(to);
}

TEST(SelectableText, ADragSelectsCharactersAndCtrlCCopiesThem) {
    SelectionProbe probe;
    const std::string text = "alpha beta gamma";
    ViewHost host(probe.view(text), {300, 200});
    const Font font;  // the environment's default, as the text is set
    const double alpha = measureText("alpha", font, std::nullopt).width;
    const auto whole = measureText(text, font, std::nullopt);
    const double middle = whole.height / 2;
    dragAcross(host, {0, middle}, {alpha, middle});
    EXPECT_EQ(probe.copy(host), "alpha");
    // Dragged backwards from beyond the end.
    dragAcross(host, {whole.width - 1, middle}, {alpha + 1, middle});
    EXPECT_EQ(probe.copy(host), " beta gamma");
    // A click without a drag selects nothing: copying writes nothing.
    host.pointerPressed({10, middle});
    host.pointerReleased({10, middle});
    EXPECT_EQ(probe.copy(host), std::nullopt);
    EXPECT_TRUE(host.keyPressed({Key::other, "a", false, true, false, EditCommand::selectAll}));
    EXPECT_EQ(probe.copy(host), text);
    // The selection goes with the focus.
    host.pointerPressed({100, whole.height + 10});
    host.pointerReleased({100, whole.height + 10});
    EXPECT_TRUE(host.editingText());
    host.moveFocus(false);
    EXPECT_FALSE(host.editingText());
    EXPECT_EQ(probe.copy(host), std::nullopt);
}

TEST(SelectableText, TextWithoutATabStopIsSelectedAndCopiedButTabPassesItBy) {
    auto pasteboard = std::make_shared<MemoryPasteboard>();
    std::string field;
    View view = VStack({SelectableText("first block", pasteboard, false), SelectableText("second block", pasteboard, false),
                        TextField("Other", field, [&](std::string t) { field = std::move(t); }).frame(200, 20)},
                       HorizontalAlignment::leading, 0)
                    .frame(FrameSpec().maxWidth(INFINITY).maxHeight(INFINITY).alignment(Alignment::topLeading()));
    ViewHost host(view, {300, 200});
    const double middle = measureText("first block", Font(), std::nullopt).height / 2;
    dragAcross(host, {0, middle}, {measureText("first", Font(), std::nullopt).width, middle});
    host.keyPressed({Key::other, "c", false, true, false, EditCommand::copy});
    EXPECT_EQ(pasteboard->string(), "first");
    // Tab goes to the field and, from there, round to the field again.
    EXPECT_TRUE(host.moveFocus(true));
    EXPECT_TRUE(host.editingText());
    const std::string field1 = host.focusedPath();
    EXPECT_TRUE(host.moveFocus(true));
    EXPECT_EQ(host.focusedPath(), field1);
}

TEST(SelectableText, ADragOnALongLineEndsAtTheNearestCharacterBoundary) {
    SelectionProbe probe;
    std::string text;
    for (int i = 0; i < 12; ++i) text += "Wide MM and thin il, word " + std::to_string(i) + " ";
    ViewHost host(probe.view(text), {3000, 200});
    const Font font;
    const double middle = measureText(text, font, std::nullopt).height / 2;
    // Half a point short of where each prefix ends (its width rounded up) lies nearer to
    // that boundary than to either neighbour: no character here is a point wide.
    for (const std::size_t length : std::vector<std::size_t>{1, 2, 7, 40, 123, 200, text.size() - 2}) {
        const std::string prefix = text.substr(0, length);
        const double end = measureText(prefix, font, std::nullopt).width - 0.5;
        dragAcross(host, {0, middle}, {end, middle});
        EXPECT_EQ(probe.copy(host), prefix) << length;
    }
}

TEST(SelectableText, ASelectionOverLinesKeepsTheirBreakAndIsDrawnBehindTheText) {
    SelectionProbe probe;
    ViewHost host(probe.view("one\ntwo"), {300, 200});
    const double second = measureText("one\ntwo", Font{}, std::nullopt).lineHeight + 2;
    dragAcross(host, {0, 1}, {290, second});
    EXPECT_EQ(probe.copy(host), "one\ntwo");
    // The selected ground shows where no glyph is; beyond the line's end it does not.
    Image image = host.render(1, Color::white());
    const auto tinted = [&](double x, double y) {
        const auto pixel = image.pixel(static_cast<int>(x), static_cast<int>(y));
        return pixel.blue > pixel.red + 0.1;
    };
    EXPECT_TRUE(tinted(1, 1));
    EXPECT_FALSE(tinted(250, 1));
}

}  // namespace
}  // namespace platform::ui
