// What a scroll view tells and does beyond moving its content: its geometry after each
// layout that changed it, the phases of the wheel (the user's hand) and of a scroll the
// program asked for, starting at the end, and a request's phases while it moves.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/host.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {
namespace {

struct ScrollProbe {
    std::vector<std::string> events;
    unsigned long request = 0;
    std::optional<Animation> animation;
    bool startsAtEnd = false;

    // Ten rows of 20 pt (200 pt of content) in a view 50 pt high, the last row named "end".
    View view() {
        std::vector<View> rows;
        for (int i = 0; i < 10; ++i) {
            View row = ColorFill(Color::white()).frame(40, 20);
            if (i == 9) row = row.id("end");
            rows.push_back(row);
        }
        ScrollViewOptions options;
        options.startsAtEnd = startsAtEnd;
        options.request = ScrollRequest{"end", ScrollRequest::Placement::bottom, request, animation};
        options.onGeometry = [this](const ScrollGeometry& g) {
            events.push_back("geometry " + std::to_string(int(g.offset)) + " " + std::to_string(int(g.content)) + " " +
                             std::to_string(int(g.container)));
        };
        options.onPhase = [this](ScrollPhase phase) { events.push_back(std::string(scrollPhaseName(phase))); };
        return ScrollView(VStack(rows, HorizontalAlignment::center, 0), Axis::vertical, options).frame(40, 50);
    }
};

TEST(ScrollViewReports, GeometryOnceShownAndOnEveryChangeWithTheWheelsPhaseAround) {
    ScrollProbe probe;
    ViewHost host(probe.view(), {40, 50});
    host.update();
    EXPECT_EQ(probe.events, std::vector<std::string>{"geometry 0 200 50"});
    host.update();
    EXPECT_EQ(probe.events.size(), 1u);  // nothing changed, nothing told

    probe.events.clear();
    host.scrolled({20, 25}, 0, 30);
    host.update();
    EXPECT_EQ(probe.events, (std::vector<std::string>{"interacting", "geometry 30 200 50", "idle"}));
    // A wheel against the end moves nothing: the hand is still reported, the geometry not.
    probe.events.clear();
    host.scrolled({20, 25}, 0, 500);
    host.update();
    host.scrolled({20, 25}, 0, 10);
    host.update();
    EXPECT_EQ(probe.events, (std::vector<std::string>{"interacting", "geometry 150 200 50", "idle", "interacting", "idle"}));
}

TEST(ScrollViewReports, ItCanStartAtTheEndAndScrollTheMarkedViewIntoViewOncePerRequest) {
    ScrollProbe probe;
    probe.startsAtEnd = true;
    ViewHost host(probe.view(), {40, 50});
    host.update();
    EXPECT_EQ(probe.events, std::vector<std::string>{"geometry 150 200 50"});

    host.scrolled({20, 25}, 0, -100);
    host.update();
    probe.events.clear();
    probe.request = 1;
    host.setRoot(probe.view());
    host.update();
    // The last row's bottom meets the view's: as far down as the content goes.
    EXPECT_EQ(probe.events, (std::vector<std::string>{"animating", "geometry 150 200 50", "idle"}));
    // The same request again does nothing.
    probe.events.clear();
    host.scrolled({20, 25}, 0, -40);
    host.update();
    host.setRoot(probe.view());
    host.update();
    EXPECT_EQ(probe.events, (std::vector<std::string>{"interacting", "geometry 110 200 50", "idle"}));
}

TEST(ScrollViewReports, AnAnimatedRequestIsAnimatingUntilItArrivesOrTheHandTakesOver) {
    ManualFrameClock clock;
    ScrollProbe probe;
    probe.animation = Animation::linear(0.2);
    ViewHost host(probe.view(), {40, 50}, &clock);
    host.update();
    probe.events.clear();
    probe.request = 1;
    host.setRoot(probe.view());
    host.update();
    EXPECT_EQ(probe.events, std::vector<std::string>{"animating"});
    clock.advance(0.1);
    host.update();
    clock.advance(0.1);
    host.update();
    EXPECT_EQ(probe.events, (std::vector<std::string>{"animating", "geometry 75 200 50", "geometry 150 200 50", "idle"}));

    // A wheel during the move stops it where it is and settles it.
    host.scrolled({20, 25}, 0, -150);
    host.update();
    probe.events.clear();
    probe.request = 2;
    host.setRoot(probe.view());
    host.update();
    clock.advance(0.1);
    host.update();
    host.scrolled({20, 25}, 0, -10);
    host.update();
    clock.advance(0.2);
    host.update();
    EXPECT_EQ(probe.events, (std::vector<std::string>{"animating", "geometry 75 200 50", "interacting", "geometry 65 200 50", "idle"}));
}

TEST(ScrollViewReports, TheWheelOverAGapBetweenRowsScrollsToo) {
    // Rows of 20 points 10 apart: the wheel at y 25 is over nothing the rows draw.
    std::optional<ScrollGeometry> seen;
    std::vector<View> rows;
    for (int i = 0; i < 10; ++i) rows.push_back(ColorFill(Color::white()).frame(40, 20));
    ScrollViewOptions options;
    options.onGeometry = [&](const ScrollGeometry& g) { seen = g; };
    ViewHost host(ScrollView(VStack(rows, HorizontalAlignment::center, 10), Axis::vertical, options).frame(40, 50), {40, 50});
    host.update();
    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE(step);
        host.scrolled({20, 25}, 0, 30);
        host.update();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->offset, 30.0 * step);
    }
    // Outside the scroll view the wheel moves nothing.
    ViewHost beside(HStack({ScrollView(VStack(rows, HorizontalAlignment::center, 10)).frame(40, 50), ColorFill(Color::clear()).frame(40, 50)},
                           VerticalAlignment::center, 0),
                    {80, 50});
    beside.update();
    beside.scrolled({60, 25}, 0, 30);
    bool moved = false;
    for (const auto& f : beside.frames())
        if (f.kind == "vstack" && f.frame.y != 0) moved = true;
    EXPECT_FALSE(moved);
}

}  // namespace
}  // namespace platform::ui

namespace platform::ui {
namespace {

// Assistive technology meets a scroll view as a scroll area: its frame is what it shows,
// its children what it holds, including what is scrolled out of sight.
TEST(ScrollViewAccessibility, AScrollAreaHoldsItsContentAndClipsItToItsFrame) {
    std::vector<View> rows;
    for (int i = 0; i < 6; ++i) rows.push_back(Text("Row " + std::to_string(i)).frame(80, 20));
    const View view = VStack({Text("Above"), ScrollView(VStack(rows, HorizontalAlignment::center, 0), Axis::vertical).frame(80, 50)},
                             HorizontalAlignment::center, 10);
    ViewHost host(view, {100, 120});
    const AccessibilityNode tree = host.accessibilityTree();
    ASSERT_EQ(tree.children.size(), 2u);
    EXPECT_EQ(tree.children[0].label, "Above");
    const AccessibilityNode& area = tree.children[1];
    EXPECT_EQ(area.role, AccessibilityRole::scrollArea);
    EXPECT_EQ(area.frame.height, 50);
    EXPECT_EQ(area.frame.width, 80);
    ASSERT_EQ(area.children.size(), 6u);
    EXPECT_EQ(area.children.back().label, "Row 5");
    // The last rows lie below the area's frame: scrolled out of sight.
    EXPECT_GT(area.children.back().frame.minY(), area.frame.maxY());
}

}  // namespace
}  // namespace platform::ui
