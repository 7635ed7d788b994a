// View state, observable models and environment values: what changed is redone, and
// nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/detail/core.hpp"
#include "platform/ui/host.hpp"

namespace platform::ui {
namespace {

struct Counter : ObservableObject {
    int value = 0;
    void set(int v) { assign(value, v); }
};

TEST(ViewState, OnlyTheComponentWhoseStateChangedRunsAgain) {
    int outerRuns = 0, innerRuns = 0, siblingRuns = 0;
    std::function<void()> bump;
    View inner = Component<int>("Inner", 0, [&](const int&, ViewContext& context) {
        ++innerRuns;
        auto count = context.state("count", 0);
        bump = [count] { count.set(count.get() + 1); };
        return ColorFill(Color::white()).frame(10.0 + count.get(), 10);
    });
    View sibling = Component<int>("Sibling", 7, [&](const int& width, ViewContext&) {
        ++siblingRuns;
        return ColorFill(Color::white()).frame(width, 10);
    });
    View outer = Component<int>("Outer", 0, [&](const int&, ViewContext&) {
        ++outerRuns;
        return HStack({inner, sibling}, VerticalAlignment::center, 0);
    });
    ManualFrameClock clock;
    ViewHost host(outer, {100, 20}, &clock);
    host.update();
    EXPECT_EQ((std::vector<int>{outerRuns, innerRuns, siblingRuns}), (std::vector<int>{1, 1, 1}));
    EXPECT_FALSE(host.needsUpdate());

    bump();
    auto stats = host.update();
    EXPECT_EQ((std::vector<int>{outerRuns, innerRuns, siblingRuns}), (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(stats.bodiesEvaluated, 1);
    // The grown child moved its sibling: both places of both are damaged, nothing more.
    double siblingX = 0;
    for (const auto& f : host.frames())
        if (f.kind == "shape" && f.path.find("Sibling") != std::string::npos) siblingX = f.frame.x;
    EXPECT_EQ(siblingX, (100 - 18) / 2.0 + 11);
    Rect expected = Rect{(100 - 17) / 2.0, 5, 17, 10}.united({(100 - 18) / 2.0, 5, 18, 10});
    EXPECT_EQ(stats.damage, expected);

    // Setting the value it already holds changes nothing.
    auto before = innerRuns;
    host.update();
    EXPECT_EQ(innerRuns, before);
}

struct Meter : ObservableObject {
    int level = 0;
    int title = 0;
    void setLevel(int v) { assign(level, v); }
    void setTitle(int v) { assign(title, v); }
};

TEST(ViewState, APartThatFollowsAModelRedrawsOnlyWhenWhatItShowsChanged) {
    // Both parts observe the whole model; the title reads only its slice of it and hands back
    // the part it made before while the slice holds. A tick of the level damages the meter's
    // place alone; a new title damages the title's place as well as the meter's, drawn anew.
    Meter model;
    View meter = Component<int>("Meter", 0, [&model](const int&, ViewContext& context) {
        context.observe(model);
        return ColorFill(Color::white()).frame(10.0 + model.level, 10);
    });
    View title = Component<int>("Title", 0, [&model](const int&, ViewContext& context) {
        context.observe(model);
        return Component<int>("TitleText", model.title, [](const int& t, ViewContext&) { return ColorFill(Color::white()).frame(20.0 + t, 10); });
    });
    ManualFrameClock clock;
    ViewHost host(VStack({ZStack({meter}).frame(60, 10, Alignment::leading()), ZStack({title}).frame(60, 10, Alignment::leading())},
                         HorizontalAlignment::leading, 0),
                  {60, 20}, &clock);
    host.update();
    struct Step {
        const char* name;
        std::function<void()> change;
        Rect damage;
    };
    const std::vector<Step> steps = {
        {"the level ticks", [&] { model.setLevel(5); }, Rect{0, 0, 15, 10}},
        {"the title changes", [&] { model.setTitle(3); }, Rect{0, 0, 23, 20}},
        {"the level ticks again", [&] { model.setLevel(2); }, Rect{0, 0, 15, 10}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(host.update().damage, step.damage);
    }
}

TEST(ViewState, ModelsNotifyOnlyOnChangeAndStateFollowsIdentity) {
    Counter model;
    int notified = 0;
    auto id = model.subscribe([&] { ++notified; });
    model.set(0);
    model.set(2);
    model.set(2);
    EXPECT_EQ(notified, 1);
    model.unsubscribe(id);
    model.set(3);
    EXPECT_EQ(notified, 1);

    // Items keep their own state when an item before them goes away.
    std::vector<std::string> items = {"a", "b", "c"};
    std::map<std::string, State<int>> states;
    auto list = [&] {
        return VStack({ForEach(items, [](const std::string& s) { return s; },
                               [&](const std::string& item) {
                                   return Component<std::string>("Row", item, [&states](const std::string& name, ViewContext& context) {
                                       states.insert_or_assign(name, context.state("taps", 0));
                                       return ColorFill(Color::white()).frame(10, 10);
                                   });
                               })});
    };
    ManualFrameClock clock;
    ViewHost host(list(), {20, 40}, &clock);
    host.update();
    states.at("c").set(5);
    host.update();
    items = {"b", "c"};
    host.setRoot(list());
    host.update();
    EXPECT_EQ(states.at("c").get(), 5);
    EXPECT_EQ(states.at("b").get(), 0);
}

TEST(ViewState, ObservedModelsAndEnvironmentRedrawTheirReaders) {
    Counter model;
    static const EnvironmentKey<int> depth{"depth", 1};
    int runs = 0;
    View reader = Component<int>("Reader", 0, [&](const int&, ViewContext& context) {
        ++runs;
        context.observe(model);
        return ColorFill(Color::white()).frame(model.value + context.environment(depth), 5);
    });
    ManualFrameClock clock;
    ViewHost host(reader, {50, 10}, &clock);
    host.update();
    model.set(model.value);
    EXPECT_FALSE(host.needsUpdate());
    model.set(4);
    host.update();
    EXPECT_EQ(runs, 2);
    host.environment().set(depth, 10);
    host.update();
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(host.sizeThatFits(ProposedSize::unspecified()).width, 14);

    // A window hears once that an update is due, however many changes come before it runs.
    int told = 0;
    host.setOnNeedsUpdate([&] { ++told; });
    model.set(5);
    model.set(6);
    EXPECT_EQ(told, 1);
    host.update();
    model.set(6);
    EXPECT_EQ(told, 1) << "an equal value changes nothing";
    model.set(7);
    EXPECT_EQ(told, 2);
}

TEST(ViewState, AFollowerThatHandsBackWhatItHeldPlacesAndDrawsNothing) {
    // A follower of a model that makes its part from one slice of it, here whether the value
    // is odd: another even value runs the follower and hands back the same part.
    Counter model;
    struct Slice {
        bool odd = false;
        bool operator==(const Slice&) const = default;
    };
    int parts = 0;
    View follower = Component<int>("Follower", 0, [&](const int&, ViewContext& context) {
        context.observe(model);
        return Component<Slice>("Part", Slice{model.value % 2 == 1}, [&parts](const Slice& slice, ViewContext&) {
            ++parts;
            return HStack({ColorFill(Color::white()).frame(slice.odd ? 30 : 10, 5), Text("part")});
        });
    });
    ManualFrameClock clock;
    ViewHost host(VStack({Text("above"), follower, Text("below")}).padding(4), {120, 60}, &clock);
    host.update();
    const std::vector<ElementFrame> framesBefore = host.frames();
    for (int value : {2, 4, 6}) {
        SCOPED_TRACE(value);
        model.set(value);
        const UpdateStats stats = host.update();
        EXPECT_EQ(stats.bodiesEvaluated, 1);
        EXPECT_EQ(stats.elementsCreated, 0);
        EXPECT_EQ(stats.elementsPlaced, 0);
        EXPECT_TRUE(stats.damage.isEmpty());
    }
    EXPECT_EQ(parts, 1);
    const std::vector<ElementFrame> framesAfter = host.frames();
    ASSERT_EQ(framesAfter.size(), framesBefore.size());
    for (std::size_t i = 0; i < framesAfter.size(); ++i) EXPECT_EQ(framesAfter[i].frame, framesBefore[i].frame) << framesAfter[i].path;
    // A new slice makes the part again, at its new size.
    model.set(7);
    const UpdateStats stats = host.update();
    EXPECT_EQ(parts, 2);
    EXPECT_GT(stats.elementsPlaced, 0);
    EXPECT_FALSE(stats.damage.isEmpty());
    bool wide = false;
    for (const ElementFrame& f : host.frames())
        if (f.kind == "Part") wide = f.frame.width >= 30;
    EXPECT_TRUE(wide);
}

// The elements below an element of the host, its own path left out.
std::vector<ElementFrame> framesBelow(ViewHost& host, const std::string& kind) {
    std::string path;
    for (const ElementFrame& f : host.frames())
        if (f.kind == kind) path = f.path;
    std::vector<ElementFrame> below;
    for (const ElementFrame& f : host.frames())
        if (!path.empty() && f.path.size() > path.size() && f.path.compare(0, path.size(), path) == 0 &&
            (f.path[path.size()] == '/' || f.path[path.size()] == '#'))
            below.push_back(f);
    return below;
}

TEST(ViewState, AFollowerThatHandsBackItsPartMovesAndWalksNothingBelowIt) {
    // A follower of a model above a column of rows, each a component with a state of its own
    // (its width): the slice is the number of rows, a tenth of the value.
    Counter model;
    struct Slice {
        int rows = 0;
        bool operator==(const Slice&) const = default;
    };
    std::map<int, std::function<void()>> widen;
    int rowBodies = 0;
    View follower = Component<int>("Follower", 0, [&](const int&, ViewContext& context) {
        context.observe(model);
        return Component<Slice>("Part", Slice{model.value / 10}, [&](const Slice& slice, ViewContext&) {
            std::vector<View> rows;
            for (int i = 0; i < slice.rows; ++i)
                rows.push_back(Component<int>("Row", i, [&](const int& row, ViewContext& context) {
                                   ++rowBodies;
                                   auto extra = context.state("extra", 0);
                                   widen[row] = [extra] { extra.set(extra.get() + 1); };
                                   return HStack({ColorFill(Color::white()).frame(10.0 + extra.get(), 4), Text("row")});
                               }).id("row-" + std::to_string(i)));
            return VStack(std::move(rows), HorizontalAlignment::leading, 1);
        });
    });
    ManualFrameClock clock;
    ViewHost host(VStack({Text("above"), follower}).frame(FrameSpec().maxWidth(infinity).maxHeight(infinity).alignment(Alignment::topLeading())),
                  {200, 200}, &clock);
    model.set(50);
    host.update();
    widen[1]();
    widen[3]();
    widen[3]();
    host.update();
    const auto rowWidths = [&] {
        std::vector<double> widths;
        for (const ElementFrame& f : host.frames())
            if (f.kind == "shape") widths.push_back(f.frame.width);
        return widths;
    };
    EXPECT_EQ(rowWidths(), (std::vector<double>{10, 11, 10, 12, 10}));
    const std::size_t belowFive = framesBelow(host, "Follower").size();
    ASSERT_GT(belowFive, 15u);

    // The slice holds: the follower's body alone, and nothing below it put aside, moved back,
    // walked, made or placed.
    rowBodies = 0;
    for (int value : {51, 55, 59}) {
        SCOPED_TRACE(value);
        model.set(value);
        const UpdateStats stats = host.update();
        EXPECT_EQ(stats.bodiesEvaluated, 1);
        EXPECT_EQ(stats.componentsMoved, 0);
        EXPECT_EQ(stats.elementsWalked, 0);
        EXPECT_EQ(stats.elementsCreated, 0);
        EXPECT_EQ(stats.elementsPlaced, 0);
    }
    EXPECT_EQ(rowBodies, 0);

    // Fewer rows: what was below is walked once, the rows left keep their state, and the
    // rows gone leave the index.
    model.set(30);
    UpdateStats stats = host.update();
    EXPECT_EQ(stats.elementsWalked, static_cast<int>(belowFive));
    EXPECT_EQ(stats.componentsMoved, 0);
    EXPECT_EQ(rowBodies, 0) << "rows whose inputs held run again";
    EXPECT_EQ(rowWidths(), (std::vector<double>{10, 11, 10}));
    for (const ElementFrame& f : host.frames()) {
        EXPECT_EQ(f.path.find("row-3"), std::string::npos) << f.path;
        EXPECT_EQ(f.path.find("row-4"), std::string::npos) << f.path;
    }
    // The rows back: those gone start afresh, those kept are as they were.
    model.set(50);
    stats = host.update();
    EXPECT_EQ(rowBodies, 2);
    EXPECT_EQ(rowWidths(), (std::vector<double>{10, 11, 10, 10, 10}));
    EXPECT_EQ(framesBelow(host, "Follower").size(), belowFive);
    for (const ElementFrame& f : framesBelow(host, "Follower")) {
        const detail::Element* indexed = host.core().find(f.path);
        ASSERT_NE(indexed, nullptr) << f.path;
        EXPECT_EQ(indexed->path, f.path);
    }
}

// A part made again by a follower while a component inside it runs its own body again in the
// same update: the host's tree, index and pixels are those of a fresh host made for the same
// values, and what was below is walked once, as it was before the update.
View partWithInner(Counter& outer, Counter& inner, int& taps) {
    struct Slice {
        int width = 0;
        bool operator==(const Slice&) const = default;
    };
    return Component<int>("Follower", 0, [&](const int&, ViewContext& context) {
        context.observe(outer);
        return Component<Slice>("Part", Slice{outer.value}, [&](const Slice& slice, ViewContext&) {
            View squares = Component<int>("Inner", 0, [&](const int&, ViewContext& innerContext) {
                innerContext.observe(inner);
                std::vector<View> row;
                for (int i = 0; i < inner.value; ++i)
                    row.push_back(ColorFill(Color::white()).frame(6, 6).onTapGesture([&taps, i] { taps = 100 + i; }));
                return HStack(std::move(row), VerticalAlignment::center, 2);
            });
            return VStack({ColorFill(Color::black()).frame(10.0 + slice.width, 3), squares}, HorizontalAlignment::leading, 1);
        });
    });
}

TEST(ViewState, ABodyRunAgainInsideOneRunAgainLeavesTheTreeOfAFreshHost) {
    Counter outer, inner;
    int taps = 0;
    ManualFrameClock clock;
    ViewHost host(partWithInner(outer, inner, taps).padding(4), {120, 40}, &clock);
    inner.set(5);
    host.update();
    struct Step {
        int outer, inner;
    };
    // Both together (fewer squares, then more), each alone, both again.
    const std::vector<Step> steps = {{3, 2}, {8, 6}, {8, 1}, {20, 1}, {2, 7}, {4, 0}, {9, 3}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.outer) + "/" + std::to_string(step.inner));
        const std::size_t belowBefore = framesBelow(host, "Follower").size();
        std::set<std::string> before;
        for (const ElementFrame& f : host.frames()) before.insert(f.path);
        const bool outerChanges = step.outer != outer.value;
        outer.set(step.outer);
        inner.set(step.inner);
        const UpdateStats stats = host.update();
        if (outerChanges) {
            EXPECT_EQ(stats.elementsWalked, static_cast<int>(belowBefore));
        }
        Counter sameOuter, sameInner;
        sameOuter.value = step.outer;
        sameInner.value = step.inner;
        int freshTaps = 0;
        ViewHost fresh(partWithInner(sameOuter, sameInner, freshTaps).padding(4), {120, 40}, &clock);
        fresh.update();
        const auto kept = host.frames(), afresh = fresh.frames();
        ASSERT_EQ(kept.size(), afresh.size());
        std::set<std::string> now;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i].path, afresh[i].path);
            EXPECT_EQ(kept[i].frame, afresh[i].frame) << kept[i].path;
            const detail::Element* indexed = host.core().find(kept[i].path);
            ASSERT_NE(indexed, nullptr) << kept[i].path;
            EXPECT_EQ(indexed->path, kept[i].path);
            now.insert(kept[i].path);
        }
        for (const std::string& path : before)
            if (!now.count(path)) {
                EXPECT_EQ(host.core().find(path), nullptr) << path << " gone but indexed";
            }
        EXPECT_EQ(host.render(1, Color::black()).words(), fresh.render(1, Color::black()).words());
        // The last square takes a press.
        if (step.inner > 0) {
            Rect last;
            for (const ElementFrame& f : kept)
                if (f.kind == "shape" && f.path.find("Inner") != std::string::npos) last = f.frame;
            host.pointerPressed({last.midX(), last.midY()});
            host.pointerReleased({last.midX(), last.midY()});
            EXPECT_EQ(taps, 100 + step.inner - 1);
        }
    }
}

// A body whose rows share one identity, each holding a cell of its own, over the model's
// value: the bar before them as wide as the value, and as many rows as rowsAt gives for it.
View rowsOfOneIdentity(Counter& outer, int (*rowsAt)(int)) {
    return Component<int>("Outer", 0, [&outer, rowsAt](const int&, ViewContext& context) {
        context.observe(outer);
        std::vector<View> rows;
        for (int i = 0; i < rowsAt(outer.value); ++i)
            rows.push_back(Component<int>("Row", 0, [](const int&, ViewContext&) {
                               return Component<int>("Cell", 0, [](const int&, ViewContext&) {
                                   return ColorFill(Color::white()).frame(10, 10);
                               });
                           }).id("same"));
        return HStack({ColorFill(Color::black()).frame(4.0 + outer.value, 10), HStack(std::move(rows), VerticalAlignment::center, 6)},
                      VerticalAlignment::center, 2);
    });
}

// Two rows given the same identity each keep a cell of their own when the body around them
// runs again, whether the rows stood before it or it made them: they lie and draw where a
// fresh host's do.
TEST(ViewState, RowsOfOneIdentityEachKeepTheirOwnCellWhenTheBodyAroundThemRunsAgain) {
    struct Case {
        const char* name;
        int (*rowsAt)(int);
    };
    const std::vector<Case> cases = {{"two rows kept", [](int) { return 2; }},
                                     {"two rows made by the run", [](int value) { return value == 0 ? 0 : 2; }},
                                     {"a third row made beside two", [](int value) { return value == 0 ? 2 : 3; }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counter outer;
        ManualFrameClock clock;
        ViewHost host(rowsOfOneIdentity(outer, c.rowsAt), {80, 20}, &clock);
        host.update();
        outer.set(1);
        host.update();
        Counter same;
        same.value = 1;
        ViewHost fresh(rowsOfOneIdentity(same, c.rowsAt), {80, 20}, &clock);
        fresh.update();
        std::vector<Rect> kept, afresh;
        for (const ElementFrame& f : host.frames())
            if (f.kind == "shape") kept.push_back(f.frame);
        for (const ElementFrame& f : fresh.frames())
            if (f.kind == "shape") afresh.push_back(f.frame);
        EXPECT_EQ(kept, afresh);
        EXPECT_EQ(host.render(1, Color::black()).words(), fresh.render(1, Color::black()).words());
    }
}

TEST(ViewState, AChangeOfTheEnvironmentAloneLaysOutTheTreeItRemakes) {
    // Nothing else is due: no state, model or animation changes with it.
    static const EnvironmentKey<double> width{"width", 20};
    int taps = 0;
    View bar = Component<int>("Bar", 0, [&taps](const int&, ViewContext& context) {
        return ColorFill(Color::white()).frame(context.environment(width), 10).onTapGesture([&taps] { ++taps; });
    });
    ManualFrameClock clock;
    ViewHost host(VStack({bar}).frame(100, 20, Alignment::leading()), {100, 20}, &clock);
    host.update();
    int tapped = 0;
    for (double w : {60.0, 35.0, 80.0}) {
        SCOPED_TRACE(w);
        host.environment().set(width, w);
        EXPECT_TRUE(host.needsUpdate());
        EXPECT_TRUE(host.update().laidOut);
        EXPECT_FALSE(host.needsUpdate());
        Rect frame;
        for (const ElementFrame& f : host.frames())
            if (f.kind == "Bar") frame = f.frame;
        EXPECT_EQ(frame, (Rect{0, 5, w, 10}));
        // It takes a press at its new end, and is drawn there.
        host.pointerPressed({w - 2, 10});
        host.pointerReleased({w - 2, 10});
        EXPECT_EQ(taps, ++tapped);
        const Image picture = host.render(1, Color::black());
        EXPECT_GT(picture.at({w - 2, 10}).red, 0.9);
        EXPECT_LT(picture.at({w + 2, 10}).red, 0.1);
    }
}

}  // namespace
}  // namespace platform::ui

namespace platform::ui {
namespace {

TEST(ViewState, ATimelineRedrawsEveryFrameOnlyWhileActive) {
    std::vector<double> drawnAt;
    ManualFrameClock clock;
    auto timeline = [&](bool active) {
        return TimelineView(active, [&](double now) {
            drawnAt.push_back(now);
            return ColorFill(Color::white()).frame(10, 10);
        });
    };
    ViewHost host(timeline(true), {10, 10}, &clock);
    host.update();
    EXPECT_TRUE(host.isAnimating());
    clock.advance(0.5);
    host.update();
    clock.advance(0.25);
    host.update();
    EXPECT_EQ(drawnAt, (std::vector<double>{0, 0.5, 0.75}));

    host.setRoot(timeline(false));
    host.update();
    EXPECT_FALSE(host.isAnimating());
    clock.advance(1);
    EXPECT_FALSE(host.needsUpdate());
    host.update();
    EXPECT_EQ(drawnAt.size(), 4u);
    EXPECT_EQ(drawnAt.back(), 0.75);
}

// An outer and an inner component changed together: the outer one rebuilds what lies
// between them, and the inner one, redone after it, sizes the new elements, not the old.
TEST(ViewState, ANestedComponentRedoneAfterItsOuterOneLaysOutInTheNewTree) {
    Counter outer, inner;
    View view = Component<int>("Outer", 0, [&](const int&, ViewContext& context) {
        context.observe(outer);
        std::vector<View> rows;
        for (int i = 0; i <= outer.value; ++i) rows.push_back(ColorFill(Color::white()).frame(4, 2));
        rows.push_back(Component<int>("Inner", 0, [&](const int&, ViewContext& innerContext) {
                           innerContext.observe(inner);
                           return ColorFill(Color::white()).frame(10 + inner.value, 3);
                       }).padding(1));
        return VStack(std::move(rows), HorizontalAlignment::center, 0).frame(FrameSpec().alignment(Alignment::top()));
    });
    ManualFrameClock clock;
    ViewHost host(view, {100, 100}, &clock);
    host.update();
    for (int round = 1; round <= 3; ++round) {
        inner.set(round * 10);
        outer.set(round);
        host.update();
        EXPECT_EQ(host.sizeThatFits(ProposedSize::unspecified()), (Size{12.0 + round * 10, 2.0 * (round + 1) + 5}));
    }
}

// A column of rows beside a part that changes: the rows, their inputs unchanged, keep their
// placement; the tree laid out so matches one laid out afresh from the same values, and the
// index of paths knows every element of it and none that went.
View rowsBesideAPart(Counter& model, ScrollRequest* scroll = nullptr) {
    std::vector<View> rows;
    for (int i = 0; i < 40; ++i) rows.push_back(Text("row " + std::to_string(i)).padding(2).background(ColorFill(Color::white())));
    View column = VStack(std::move(rows), HorizontalAlignment::leading, 1);
    if (scroll) column = ScrollView(column, Axis::vertical, *scroll).frame(std::nullopt, 120);
    View part = Component<int>("Part", 0, [&model](const int&, ViewContext& context) {
        context.observe(model);
        std::vector<View> marks;
        for (int i = 0; i <= model.value % 3; ++i) marks.push_back(ColorFill(Color::black()).frame(10.0 + model.value, 4));
        return VStack(std::move(marks), HorizontalAlignment::leading, 2);
    });
    return VStack({column, part}, HorizontalAlignment::leading, 4).frame(FrameSpec().maxWidth(infinity).maxHeight(infinity).alignment(Alignment::topLeading()));
}

TEST(ViewState, APlacementWhoseInputsHeldIsKept) {
    for (const bool scrolled : {false, true}) {
        SCOPED_TRACE(scrolled ? "in a scroll view" : "in a stack");
        Counter model;
        ScrollRequest request;
        ManualFrameClock clock;
        ViewHost host(rowsBesideAPart(model, scrolled ? &request : nullptr), {300, 1200}, &clock);
        const int whole = host.update().elementsPlaced;
        const auto elements = host.frames().size();
        EXPECT_EQ(whole, static_cast<int>(elements));
        std::set<std::string> previous;
        for (const auto& f : host.frames()) previous.insert(f.path);
        int gone = 0;
        for (int value = 1; value <= 4; ++value) {
            model.set(value);
            const UpdateStats stats = host.update();
            EXPECT_EQ(stats.bodiesEvaluated, 1);
            // The part and what lies around it, not the 40 rows of 4 elements each.
            EXPECT_LT(stats.elementsPlaced, 20) << "value " << value;
            EXPECT_GT(stats.elementsPlaced, 0);
            Counter same;
            same.value = value;
            ViewHost fresh(rowsBesideAPart(same, scrolled ? &request : nullptr), {300, 1200}, &clock);
            fresh.update();
            const auto kept = host.frames(), afresh = fresh.frames();
            ASSERT_EQ(kept.size(), afresh.size());
            for (std::size_t i = 0; i < kept.size(); ++i) {
                EXPECT_EQ(kept[i].path, afresh[i].path);
                EXPECT_EQ(kept[i].frame, afresh[i].frame) << kept[i].path;
                const detail::Element* indexed = host.core().find(kept[i].path);
                ASSERT_NE(indexed, nullptr) << kept[i].path;
                EXPECT_EQ(indexed->path, kept[i].path);
            }
            // The marks a smaller count dropped are out of the index.
            std::set<std::string> now;
            for (const auto& f : kept) now.insert(f.path);
            for (const std::string& path : previous)
                if (!now.count(path)) {
                    EXPECT_EQ(host.core().find(path), nullptr) << path;
                }
            gone += static_cast<int>(std::count_if(previous.begin(), previous.end(), [&](const std::string& p) { return !now.count(p); }));
            previous = std::move(now);
        }
        EXPECT_GT(gone, 0);
        // Nothing changed: nothing is placed again, bar the scroll view, which places by its
        // offset, and the elements on the way down to it.
        int toScroll = 0;
        for (const auto& f : host.frames())
            if (f.kind == "scroll") toScroll = f.depth + 1;
        host.core().requestMovingLayout();
        EXPECT_EQ(host.update().elementsPlaced, toScroll);
    }
}

// A part animating beside still rows: each tick places the part and its way up, not the tree.
TEST(ViewState, AnAnimationTickPlacesOnlyWhatItMoves) {
    Counter model;
    View part = Component<int>("Grower", 0, [&model](const int&, ViewContext& context) {
        context.observe(model);
        const double width = context.animated("width", model.value ? 80 : 10, Animation::linear(0.5));
        return ColorFill(Color::black()).frame(width, 4);
    });
    std::vector<View> rows;
    for (int i = 0; i < 40; ++i) rows.push_back(Text("row " + std::to_string(i)).padding(2));
    View view = VStack({VStack(std::move(rows), HorizontalAlignment::leading, 1), part}, HorizontalAlignment::leading, 0)
                    .frame(FrameSpec().maxWidth(infinity).maxHeight(infinity).alignment(Alignment::topLeading()));
    ManualFrameClock clock;
    ViewHost host(view, {300, 1200}, &clock);
    host.update();
    model.set(1);
    host.update();
    int ticks = 0;
    double lastWidth = 10;
    while (host.isAnimating()) {
        clock.advance(0.05);
        const UpdateStats stats = host.update();
        ++ticks;
        EXPECT_LT(stats.elementsPlaced, 10) << "tick " << ticks;
        double width = 0;
        for (const auto& f : host.frames())
            if (f.kind == "shape") width = f.frame.width;
        EXPECT_GE(width, lastWidth);
        lastWidth = width;
    }
    EXPECT_GE(ticks, 9);
    EXPECT_EQ(lastWidth, 80);
}

}  // namespace
}  // namespace platform::ui
