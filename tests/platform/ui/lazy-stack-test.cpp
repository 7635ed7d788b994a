// The lazy column: only the rows near what its scroll view shows are made, made rows sit
// where a plain column would put them once those above were measured, a row keeps its state
// while it stays made, a scroll request reaches a row not made yet, and Tab walks every row.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/host.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {
namespace {

// Heights that differ from row to row, 20 to 42 points.
double heightOf(int row) { return 20 + (row * 7) % 23; }

struct RowProps {
    int row = 0;
    bool operator==(const RowProps&) const = default;
};

// A row that counts its taps in a state of its own and says how many it has had.
View countingRow(int row) {
    return Component<RowProps>("Row", RowProps{row}, [](const RowProps& props, ViewContext& context) {
        const auto taps = context.state("taps", 0);
        return ColorFill(Color::white())
            .frame(std::nullopt, heightOf(props.row))
            .onTapGesture([taps] { taps.set(taps.get() + 1); })
            .accessibilityElement(AccessibilityChildren::ignore)
            .accessibilityLabel("row " + std::to_string(props.row) + ": " + std::to_string(taps.get()));
    });
}

std::vector<View> rows(int count, View (*make)(int) = countingRow) {
    std::vector<View> views;
    for (int i = 0; i < count; ++i) views.push_back(make(i).id("row " + std::to_string(i)));
    return views;
}

constexpr Size viewport{100, 200};

// A ground behind the rows takes the wheel between them too.
View lazyList(int count, ScrollViewOptions options = {}) {
    return ScrollView(LazyVStack(rows(count), HorizontalAlignment::leading, 4).background(ColorFill(Color::black())), Axis::vertical,
                      std::move(options));
}

// The frames of the rows made, by row number.
std::map<int, Rect> madeRows(ViewHost& host) {
    std::map<int, Rect> made;
    for (const auto& f : host.frames()) {
        if (f.kind != "Row") continue;
        const auto at = f.path.rfind("#row ");
        made[std::stoi(f.path.substr(at + 5))] = f.frame;
    }
    return made;
}

std::map<std::string, std::string> labels(const AccessibilityNode& node, std::map<std::string, std::string> into = {}) {
    if (node.label.starts_with("row ")) into[node.label.substr(0, node.label.find(':'))] = node.label;
    for (const auto& child : node.children) into = labels(child, std::move(into));
    return into;
}

TEST(LazyVStack, MakesOnlyTheRowsNearWhatTheScrollViewShows) {
    ManualFrameClock clock;
    ViewHost host(lazyList(1000), viewport, &clock);
    const UpdateStats first = host.update();
    const auto made = madeRows(host);
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.begin()->first, 0);
    // The view shows 200 points and makes half as much again below (keeping what it made up
    // to a whole visible length below): about a dozen rows of 20 to 42 points, never a thousand.
    EXPECT_LT(made.size(), 25u);
    EXPECT_LT(first.bodiesEvaluated, 30);
    for (const auto& [row, frame] : made) {
        SCOPED_TRACE(row);
        EXPECT_LT(frame.minY(), viewport.height * 2 + 1);
    }

    // At the far end only the last rows are made, the last one's bottom on the view's bottom.
    for (int i = 0; i < 8; ++i) {
        host.scrolled({50, 100}, 0, 1e6);
        host.update();
    }
    const auto atEnd = madeRows(host);
    ASSERT_TRUE(atEnd.count(999));
    EXPECT_FALSE(atEnd.count(0));
    EXPECT_LT(atEnd.size(), 25u);
    EXPECT_NEAR(atEnd.at(999).maxY(), viewport.height, 0.5);
}

TEST(LazyVStack, MadeRowsSitWhereAPlainColumnPutsThemOnceTheRowsAboveWereMeasured) {
    // The oracle: the same rows in a plain column, scrolled by the same steps from the top,
    // so that every row above the visible part was made (and measured) on the way.
    ManualFrameClock clock;
    ViewHost lazy(lazyList(120), viewport, &clock);
    ViewHost plain(ScrollView(VStack(rows(120), HorizontalAlignment::leading, 4).background(ColorFill(Color::black()))), viewport, &clock);
    lazy.update();
    plain.update();
    const auto sameFrames = [&] {
        const auto made = madeRows(lazy);
        const auto all = madeRows(plain);
        ASSERT_EQ(all.size(), 120u);
        ASSERT_FALSE(made.empty());
        // The same sums in another order: equal to well below a pixel.
        for (const auto& [row, frame] : made) {
            EXPECT_NEAR(frame.y, all.at(row).y, 1e-9) << "row " << row;
            EXPECT_EQ(frame.size(), all.at(row).size()) << "row " << row;
        }
    };
    // 70 steps of 50 points stay short of the end (the rows are about 4,200 points long).
    for (int step = 0; step < 70; ++step) {
        SCOPED_TRACE(step);
        sameFrames();
        lazy.scrolled({50, 100}, 0, 50);
        plain.scrolled({50, 100}, 0, 50);
        lazy.update();
        plain.update();
    }
    // On to the end by the same steps: every row was measured on the way, so the lazy column
    // ends where the plain one does.
    for (int step = 70; step < 90; ++step) {
        lazy.scrolled({50, 100}, 0, 50);
        plain.scrolled({50, 100}, 0, 50);
        lazy.update();
        plain.update();
    }
    sameFrames();
    EXPECT_TRUE(madeRows(lazy).count(119));
}

TEST(LazyVStack, ARowKeepsItsStateWhileMadeAndStartsAfreshOnceDropped) {
    ManualFrameClock clock;
    ViewHost host(lazyList(300), viewport, &clock);
    host.update();
    host.pointerPressed({50, 5});
    host.pointerReleased({50, 5});
    host.update();
    EXPECT_EQ(labels(host.accessibilityTree())["row 0"], "row 0: 1");
    // The whole tree made again (a new root, as the host's owner gives it): the row is the same.
    host.setRoot(lazyList(300));
    host.update();
    EXPECT_EQ(labels(host.accessibilityTree())["row 0"], "row 0: 1");

    // Far away the row is dropped; back again, it is a new row.
    for (int i = 0; i < 20; ++i) {
        host.scrolled({50, 100}, 0, 300);
        host.update();
    }
    EXPECT_FALSE(labels(host.accessibilityTree()).count("row 0"));
    for (int i = 0; i < 40; ++i) {
        host.scrolled({50, 100}, 0, -300);
        host.update();
    }
    EXPECT_EQ(labels(host.accessibilityTree())["row 0"], "row 0: 0");
}

// Rows made and dropped by the scroll alone, no body run around them, take a tap at once;
// rows of one height, so that a step makes as many as it drops.
TEST(LazyVStack, ARowMadeByAScrollTakesATapAtOnce) {
    const auto evenRow = [](int row) {
        return Component<RowProps>("Row", RowProps{row}, [](const RowProps& props, ViewContext& context) {
            const auto taps = context.state("taps", 0);
            return ColorFill(Color::white())
                .frame(std::nullopt, 26)
                .onTapGesture([taps] { taps.set(taps.get() + 1); })
                .accessibilityElement(AccessibilityChildren::ignore)
                .accessibilityLabel("row " + std::to_string(props.row) + ": " + std::to_string(taps.get()));
        });
    };
    ManualFrameClock clock;
    ViewHost host(ScrollView(LazyVStack(rows(300, evenRow), HorizontalAlignment::leading, 4)), viewport, &clock);
    host.update();
    const double steps[] = {300, 30, 60, 90, 1500, -30, -60, -900, 2400, 30};
    for (const double step : steps) {
        SCOPED_TRACE(step);
        host.scrolled({50, 100}, 0, step);
        host.update();
        // The row under the pointer, as laid out now.
        int under = -1;
        for (const auto& [row, frame] : madeRows(host))
            if (frame.contains({50, 100})) under = row;
        ASSERT_GE(under, 0);
        const std::string name = "row " + std::to_string(under);
        const std::string before = labels(host.accessibilityTree())[name];
        host.pointerPressed({50, 100});
        host.pointerReleased({50, 100});
        host.update();
        const int taps = std::stoi(before.substr(before.find(": ") + 2));
        EXPECT_EQ(labels(host.accessibilityTree())[name], name + ": " + std::to_string(taps + 1));
    }
}

TEST(LazyVStack, AScrollRequestReachesARowNotMadeYet) {
    struct Case {
        const char* name;
        std::optional<Animation> animation;
        ScrollRequest::Placement placement;
    };
    for (const Case& c : {Case{"at once, centred", std::nullopt, ScrollRequest::Placement::center},
                          Case{"moving, centred", Animation::easeOut(0.2), ScrollRequest::Placement::center},
                          Case{"at once, to the bottom", std::nullopt, ScrollRequest::Placement::bottom}}) {
        SCOPED_TRACE(c.name);
        ManualFrameClock clock;
        ViewHost host(lazyList(800), viewport, &clock);
        host.update();
        ASSERT_FALSE(madeRows(host).count(600));
        ScrollViewOptions options;
        options.request = ScrollRequest{"row 600", c.placement, 1, c.animation};
        host.setRoot(lazyList(800, options));
        host.update();
        for (int frame = 0; frame < 30 && host.isAnimating(); ++frame) {
            clock.advance(1.0 / 60);
            host.update();
        }
        const auto made = madeRows(host);
        ASSERT_TRUE(made.count(600));
        const Rect row = made.at(600);
        if (c.placement == ScrollRequest::Placement::center) EXPECT_NEAR(row.midY(), viewport.height / 2, 0.5);
        else EXPECT_NEAR(row.maxY(), viewport.height, 0.5);
    }
}

View buttonRow(int row) {
    return Button([] {}, Text("Row " + std::to_string(row)).frame(std::nullopt, heightOf(row))).accessibilityLabel("row " + std::to_string(row));
}

TEST(LazyVStack, TabReachesEveryRowAndScrollsItIntoView) {
    ManualFrameClock clock;
    ViewHost host(ScrollView(LazyVStack(rows(60, buttonRow), HorizontalAlignment::leading, 4)), viewport, &clock);
    host.update();
    std::set<std::string> reached;
    for (int step = 0; step < 60; ++step) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(host.moveFocus());
        host.update();
        const std::string focused = host.focusedPath();
        reached.insert(focused);
        // The focused row is in view, whole.
        bool found = false;
        for (const auto& f : host.frames()) {
            if (f.path != focused) continue;
            found = true;
            EXPECT_GE(f.frame.minY(), -0.5);
            EXPECT_LE(f.frame.maxY(), viewport.height + 0.5);
        }
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(reached.size(), 60u);
    // The sixty-first Tab goes round to the first row, back at the top.
    ASSERT_TRUE(host.moveFocus());
    host.update();
    EXPECT_TRUE(host.focusedPath().find("#row 0/") != std::string::npos || host.focusedPath().ends_with("#row 0")) << host.focusedPath();
}

}  // namespace
}  // namespace platform::ui
