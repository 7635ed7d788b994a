// Layout: a parent proposes, the child chooses, the parent places. Each case gives a
// tree and the frame of every leaf, worked out by hand from that rule.

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "platform/ui/styled-text.hpp"
#include "platform/ui/text-metrics.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {
namespace {

// Checks where the layout puts things by building small view trees, hosting each one and comparing
// the result with numbers worked out beforehand. The tests of frames go through leafFrames, which
// reduces a hosted tree to its leaves, so expected values are matched by position in tree order.
// One baseline test renders an image instead and finds the ink by its colour, which checks the
// alignment without relying on the frames the layout reports. The size report test keeps a single
// host and changes it step by step, because a report depends on what the layout before it gave.
View box(double w, double h) { return ColorFill(Color::white()).frame(w, h); }
// With no frame of its own the fill takes the size it is offered, so its leaf frame shows what the
// parent proposed.
View flexible() { return ColorFill(Color::white()); }

// The frames of the leaves (shapes, spacers, text, symbols), in tree order.
std::vector<Rect> leafFrames(const View& view, Size size) {
    ManualFrameClock clock;
    ViewHost host(view, size, &clock);
    std::vector<Rect> result;
    // The host lists inner nodes as well; picking leaves by kind keeps wrappers such as padding
    // out of the expected lists. A leaf of another kind would have to be added here, or it would
    // be left out of the result.
    for (const auto& f : host.frames())
        if (f.kind == "shape" || f.kind == "spacer" || f.kind == "text" || f.kind == "symbol") result.push_back(f.frame);
    return result;
}

TEST(Layout, StacksFramesPaddingAndSpacersGiveTheFramesTheRuleDescribes) {
    // Expected frames are in the host's coordinates, so they include the offset of a tree that is
    // smaller than the host and centred in it.
    struct Case {
        const char* name;
        View view;
        Size size;
        std::vector<Rect> expected;
    };
    // Two cases traced. Spacer: 200 less the fixed 30 and 40 and two gaps of 10 leaves 110,
    // starting at 30 + 10 = 40; it has no height, so it lies on the centre line at 25. Minimum
    // frame: the column is 30 wide and 20 + 5 = 25 high, so it starts at (35, 37.5) in the host of
    // 100 by 100; the box of 10 centred in its 30 by 20 frame then lands at (45, 42.5).
    const std::vector<Case> cases = {
        {"spacer takes what the fixed children leave",
         HStack({box(30, 20), Spacer(), box(40, 10)}, VerticalAlignment::center, 10), {200, 50},
         {{0, 15, 30, 20}, {40, 25, 110, 0}, {160, 20, 40, 10}}},
        {"a stack smaller than the host is centred in it",
         VStack({box(50, 10), box(20, 20)}, HorizontalAlignment::leading, 4), {100, 100},
         {{25, 33, 50, 10}, {25, 47, 20, 20}}},
        {"flexible children share equally after the fixed one",
         HStack({flexible(), box(20, 5), flexible()}, VerticalAlignment::top, 0), {100, 30},
         {{0, 0, 40, 30}, {40, 0, 20, 5}, {60, 0, 40, 30}}},
        {"padding insets the child on each edge",
         flexible().padding(EdgeInsets{2, 3, 4, 5}).frame(40, 30), {40, 30},
         {{3, 2, 32, 24}}},
        {"a fixed frame aligns a smaller child",
         box(10, 10).frame(40, 30, Alignment::bottomTrailing()), {40, 30},
         {{30, 20, 10, 10}}},
        {"maxWidth infinity fills the offered width, the height stays the child's",
         box(10, 10).frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading())), {80, 40},
         {{0, 15, 10, 10}}},
        {"minWidth and minHeight grow a small child's frame",
         VStack({box(10, 10).frame(FrameSpec().minWidth(30).minHeight(20)), box(5, 5)}, HorizontalAlignment::center, 0),
         {100, 100}, {{45, 42.5, 10, 10}, {47.5, 57.5, 5, 5}}},
        {"a spacer's minimum length holds when there is no room",
         HStack({box(60, 10), Spacer(15), box(60, 10)}, VerticalAlignment::center, 0), {100, 10},
         {{-17.5, 0, 60, 10}, {42.5, 5, 15, 0}, {57.5, 0, 60, 10}}},
        {"depth stack: the largest child sets the size, the others align",
         ZStack({box(40, 40), box(10, 20)}, Alignment::topTrailing()), {40, 40},
         {{0, 0, 40, 40}, {30, 0, 10, 20}}},
        {"background takes the size of the view it is behind",
         box(30, 10).padding(5).background(flexible()), {100, 100},
         {{35, 45, 30, 10}, {30, 40, 40, 20}}},
        {"higher layout priority is offered its share first",
         HStack({flexible().frame(FrameSpec().maxWidth(70)), flexible().layoutPriority(1)}, VerticalAlignment::center, 0),
         {100, 10}, {{0, 0, 0, 10}, {0, 0, 100, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frames = leafFrames(c.view, c.size);
        // Stops the case when the counts differ, since the loop below indexes both lists by the
        // same i.
        ASSERT_EQ(frames.size(), c.expected.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(frames[i].x, c.expected[i].x, 1e-9);
            EXPECT_NEAR(frames[i].y, c.expected[i].y, 1e-9);
            EXPECT_NEAR(frames[i].width, c.expected[i].width, 1e-9);
            EXPECT_NEAR(frames[i].height, c.expected[i].height, 1e-9);
        }
    }
}

TEST(Layout, ATextBesideASpacerTakesItsWholeWidthAndTheSpacerWhatIsLeft) {
    const std::string title = "Call with Dana about the launch";
    // With neither width nor height proposed, the text answers with the width it wants uncut; the
    // cases below are built on that measured number, so they hold for whatever font the platform
    // supplies.
    const double ideal = ViewHost(Text(title), {400, 40}).sizeThatFits({std::nullopt, std::nullopt}).width;
    // The narrowest case takes 40 from the title, so this leaves it more than 20 points to be cut
    // to.
    ASSERT_GT(ideal, 60);
    // A title row: the title, a spacer of at least 4, a date 30 wide; 6 points between them.
    const auto row = [&] { return HStack({Text(title).lineLimit(1), Spacer(4), box(30, 10)}, VerticalAlignment::center, 6); };
    struct Case {
        const char* name;
        double width;
        double text, spacer;
    };
    // The 12 is two gaps of 6. With 100 to spare, the spacer grows from 4 to 104 while the title
    // stays at its ideal width.
    const double room = ideal + 4 + 30 + 12;  // what the row needs to show the title whole
    for (const Case& c : {Case{"room to spare: the spacer takes it", room + 100, ideal, 104},
                          Case{"just room: the spacer keeps its least length", room, ideal, 4},
                          Case{"too little: the title is cut, the spacer keeps its least length", room - 40, ideal - 40, 4}}) {
        SCOPED_TRACE(c.name);
        const auto frames = leafFrames(row(), {c.width, 20});
        ASSERT_EQ(frames.size(), 3u);
        // An even split between title and spacer would already cut the title in the case with just
        // enough room; the tolerance of a point is far smaller than that error.
        EXPECT_NEAR(frames[0].width, c.text, 1);
        EXPECT_NEAR(frames[1].width, c.spacer, 1);
        EXPECT_DOUBLE_EQ(frames[2].width, 30);
        // From the title's left edge to the date's right edge the row fills the host exactly, so
        // nothing is pushed out even when the title is cut.
        EXPECT_NEAR(frames[2].maxX() - frames[0].minX(), c.width, 0.5);
    }
    // Two texts without a spacer still share what there is: the first is offered half.
    const auto shared = leafFrames(HStack({Text(title).lineLimit(1), Text(title).lineLimit(1)}, VerticalAlignment::center, 0), {ideal, 20});
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_LE(shared[0].width, ideal / 2 + 0.5);
    EXPECT_LT(shared[1].width, ideal);
}

// Where the first line of ink of a colour ends, in points from the image's top: for letters
// without descenders, the line they stand on. Found in the pixels, apart from the layout's
// arithmetic; none when the colour is not there.
std::optional<double> firstInkLineBottom(const Image& image, bool (*ofColour)(const Color&)) {
    // A pixel counts only when it is more than half opaque, so the faint edges of smoothed letters
    // don't lengthen the line.
    const auto rowHasInk = [&](int y) {
        for (int x = 0; x < image.width(); ++x)
            if (const Color c = image.pixel(x, y); c.alpha > 0.5 && ofColour(c)) return true;
        return false;
    };
    int y = 0;
    while (y < image.height() && !rowHasInk(y)) ++y;
    // Reaching the last row without a match means the colour is absent, which must not be mistaken
    // for ink ending at the bottom.
    if (y == image.height()) return std::nullopt;
    while (y < image.height() && rowHasInk(y)) ++y;
    // y is now the first row below the ink, so it is the ink's bottom edge: at scale 4, ink whose
    // last row is 59 gives 60 / 4 = 15 points.
    return y / image.scale();
}

// The two tests exclude each other, and black and white pass neither, so black text and fills can
// stand in a scene without being taken for the ink measured.
bool isRed(const Color& c) { return c.red > 0.5 && c.blue < 0.5; }
bool isBlue(const Color& c) { return c.blue > 0.5 && c.red < 0.5; }

TEST(Layout, ARowOnTheFirstTextBaselineStandsItsChildrenOnOneLine) {
    const Color red = Color::srgb(1, 0, 0), blue = Color::srgb(0, 0, 1);
    // Capitals and ones stand on the baseline with flat feet.
    const auto text = [](const char* words, double size, Color ink, FontDesign design = FontDesign::standard) {
        return Text(words).font(Font::system(size, FontWeight::regular, design)).foregroundColor(ink);
    };
    const auto row = [](std::vector<View> children) { return HStack(std::move(children), VerticalAlignment::firstTextBaseline, 6); };
    TextRun styled;
    styled.text = "HILT";
    styled.font = Font::system(22);
    styled.color = blue;
    struct Case {
        const char* name;
        View view;
    };
    // Each scene holds one red and one blue item that should share a line, with the sizes, padding
    // or nesting around them varied. Where a blue text wraps, only its first line counts, because
    // the search stops at the first row without ink.
    const std::vector<Case> cases = {
        {"two sizes", row({text("HILT", 11, red), text("HILT", 26, blue)})},
        {"the larger first", row({text("HILT", 30, blue), text("HILT", 9, red)})},
        {"equal-width digits beside words",
         row({Text("1111").font(Font::system(10, FontWeight::regular, FontDesign::monospaced).withMonospacedDigits()).foregroundColor(red),
              text("HILT", 12, blue)})},
        {"padding and a frame of fixed width around the smaller",
         row({text("HILT", 10, red).padding(EdgeInsets{7, 3, 0, 0}).frame(FrameSpec().minWidth(50).maxWidth(50).alignment(Alignment::leading())),
              text("HILT", 24, blue).padding(EdgeInsets{3, 0, 9, 0})})},
        {"a column: its first text",
         row({text("HILT", 10, red), VStack({text("HILT", 20, blue), text("HILT", 34, Color::black())}, HorizontalAlignment::leading, 2)})},
        {"a centred row inside: where its text sits",
         row({text("HILT", 10, red), HStack({ColorFill(Color::black()).frame(5, 60), text("HILT", 20, blue)}, VerticalAlignment::center)})},
        {"a wrapped text: its first line",
         row({text("HILT", 10, red), text("HILT HILT HILT HILT HILT", 18, blue).frame(FrameSpec().maxWidth(110))})},
        {"a box without text stands on the line", row({text("HILT", 14, red), ColorFill(blue).frame(10, 10)})},
        {"styled text", row({text("HILT", 10, red), StyledText({styled})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = renderView(c.view, {300, 200}, 4);
        const auto redLine = firstInkLineBottom(image, isRed), blueLine = firstInkLineBottom(image, isBlue);
        // A colour that was not drawn fails here, before the empty optional would be read below.
        ASSERT_TRUE(redLine && blueLine);
        // At scale 4 a pixel is 0.25 points, so the lines may differ by one pixel but not by two.
        EXPECT_NEAR(*redLine, *blueLine, 0.3);
    }
    // The same texts aligned by their tops stand apart: the pixels tell the alignments apart.
    const Image tops = renderView(HStack({text("HILT", 11, red), text("HILT", 26, blue)}, VerticalAlignment::top, 6), {300, 200}, 4);
    EXPECT_GT(*firstInkLineBottom(tops, isBlue) - *firstInkLineBottom(tops, isRed), 5);
}

TEST(Layout, ARowOnTheBaselineReachesFromTheHighestTopToTheLowestBottom) {
    // A tall box stands on the line and rises above both texts; the large text, padded
    // below, hangs lowest. Worked out from each text's ascent and height.
    const Font small = Font::system(14), large = Font::system(30);
    const TextMeasure s = measureText("Hg", small, std::nullopt), l = measureText("Hg", large, std::nullopt);
    // The expected tops take the box as the highest child; a text rising 40 or more above the line
    // would set the row's top instead.
    ASSERT_LT(l.ascent, 40);
    const View row = HStack({ColorFill(Color::white()).frame(10, 40), Text("Hg").font(small), Text("Hg").font(large).padding(EdgeInsets{0, 0, 6, 0})},
                            VerticalAlignment::firstTextBaseline, 0);
    // The box puts 40 points above the line. Below it goes the deeper of the two texts, each
    // reaching its height less its ascent, the large one with 6 of padding added. If the large
    // text were 36 high with an ascent of 29, and the deeper, the row would be 40 + 7 + 6 = 53.
    const double height = 40 + std::max(s.height - s.ascent, l.height - l.ascent + 6);
    EXPECT_NEAR(ViewHost(row, {300, 300}).sizeThatFits(ProposedSize::unspecified()).height, height, 1e-9);
    // The host is exactly as high as the row, so centring adds no vertical offset and the line
    // lies at y = 40.
    const auto frames = leafFrames(row, {300, height});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NEAR(frames[0].minY(), 0, 1e-9);
    EXPECT_NEAR(frames[1].minY(), 40 - s.ascent, 1e-9);
    EXPECT_NEAR(frames[2].minY(), 40 - l.ascent, 1e-9);
    // The leaf frame is the text without its padding, hence the 6. This also confirms that the
    // large text, not the small one, hangs lowest.
    EXPECT_NEAR(frames[2].maxY() + 6, height, 1e-9);
}

TEST(Layout, EmptyViewsTakeNoRoomAndNoSpacing) {
    auto frames = leafFrames(HStack({box(10, 10), View(), box(10, 10)}, VerticalAlignment::center, 6), {26, 10});
    ASSERT_EQ(frames.size(), 2u);
    // One gap only: 10 + 6 = 16. Had the empty view taken a gap of its own, the second box would
    // start at 22.
    EXPECT_EQ(frames[1].x, 16);
}

TEST(Layout, ForEachItemsAreLaidOutInOrder) {
    std::vector<int> widths = {5, 10, 15};
    // The items become children of the row itself, each pair separated by its spacing of 1: the
    // starts are 0, 5 + 1 = 6 and 6 + 10 + 1 = 17, and the whole is 32 wide, as the host is.
    auto view = HStack({ForEach(widths, [](int w) { return std::to_string(w); }, [](int w) { return box(w, 4); })},
                       VerticalAlignment::center, 1);
    auto frames = leafFrames(view, {32, 4});
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].x, 0);
    EXPECT_EQ(frames[1].x, 6);
    EXPECT_EQ(frames[2].x, 17);
}

TEST(Layout, ASizeChangeIsReportedAfterTheLayoutThatMadeIt) {
    // Declared before the host because the callback held by its view refers to this vector.
    std::vector<Size> reports;
    double width = 40;
    ManualFrameClock clock;
    // The box fills the host's width: its size follows the host's.
    ViewHost host(flexible().frame(std::nullopt, 10).onSizeChange([&](Size s) { reports.push_back(s); }), {width, 30}, &clock);
    host.update();
    // The first layout counts as a change, so the starting size is reported too.
    EXPECT_EQ(reports, (std::vector<Size>{Size{40, 10}}));
    host.setSize({width, 50});
    host.update();  // the height offered changed, the view's did not
    EXPECT_EQ(reports.size(), 1u);
    host.setSize({70, 50});
    host.update();
    EXPECT_EQ(reports, (std::vector<Size>{{40, 10}, {70, 10}}));
    // Gone and back: it is first laid out again.
    host.setRoot(View());
    host.update();
    // The host is still 70 wide, so the size equals the last one reported; a third report shows
    // that the comparison starts anew with the new view.
    host.setRoot(flexible().frame(std::nullopt, 10).onSizeChange([&](Size s) { reports.push_back(s); }));
    host.update();
    EXPECT_EQ(reports.size(), 3u);
}

}  // namespace
}  // namespace platform::ui
