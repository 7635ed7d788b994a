// A body that throws: the exception reaches the caller of the update, and the host keeps the
// part it was redoing as it stood, with the components inside and the index of paths, so that
// nothing freed is reachable and the next update draws what a fresh host draws.

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ui/detail/core.hpp"
#include "platform/ui/host.hpp"

namespace platform::ui {
namespace {

struct BodyFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The rows a list shows: how many, how much wider than their least width, in which order.
struct RowsShape {
    int count = 0;
    int widen = 0;
    bool reversed = false;
    bool operator==(const RowsShape&) const = default;
};

struct RowsModel : ObservableObject {
    RowsShape shape;
    void set(RowsShape value) { assign(shape, value); }
};

struct Level : ObservableObject {
    int value = 0;
    void set(int v) { assign(value, v); }
};

// The body named here throws, as many times as are left; the cells' bodies are counted.
struct Failure {
    std::string body;
    int times = 0;
    int cellRuns = 0;
    void at(const std::string& name) {
        if (name != body || times == 0) return;
        --times;
        throw BodyFailed(name + " failed");
    }
};

// How the list stands: lazy, it makes the rows it did not show before as it is laid out; the
// meter before it (else after it, laid out after it).
struct ListArrangement {
    bool lazy = false;
    bool meterLast = false;
};

// A meter beside a list of rows given identities; each row holds a cell that takes the focus.
View meterAndRows(Level& level, RowsModel& rows, Failure& failure, ListArrangement arrangement = {}) {
    const bool lazy = arrangement.lazy;
    View meter = Component<int>("Meter", 0, [&level, &failure](const int&, ViewContext& context) {
        context.observe(level);
        failure.at("Meter");
        return ColorFill(Color::white()).frame(10.0 + level.value, 6);
    });
    View list = Component<int>("List", 0, [&rows, &failure, lazy](const int&, ViewContext& context) {
        context.observe(rows);
        failure.at("List");
        const RowsShape shape = rows.shape;
        // A list without rows draws nothing: its component holds no child.
        if (shape.count == 0) return View{};
        std::vector<View> made;
        for (int n = 0; n < shape.count; ++n) {
            const int i = shape.reversed ? shape.count - 1 - n : n;
            View cell = Component<int>("Cell", i, [&failure](const int& index, ViewContext&) {
                ++failure.cellRuns;
                failure.at("cell-" + std::to_string(index));
                return ColorFill(Color::black()).frame(6, 6).focusable();
            });
            made.push_back(Component<int>("Row", 10 + i + shape.widen, [&failure, i, cell](const int& width, ViewContext&) {
                               failure.at("row-" + std::to_string(i));
                               return HStack({ColorFill(Color::white()).frame(width, 6).onTapGesture([] {}), cell},
                                             VerticalAlignment::center, 2);
                           }).id("row-" + std::to_string(i)));
        }
        return lazy ? LazyVStack(std::move(made), HorizontalAlignment::leading, 2) : VStack(std::move(made), HorizontalAlignment::leading, 2);
    });
    std::vector<View> parts = arrangement.meterLast ? std::vector<View>{list, meter} : std::vector<View>{meter, list};
    return HStack(std::move(parts), VerticalAlignment::top, 4).padding(3);
}

const Size hostSize{90, 70};

std::vector<std::uint32_t> drawn(detail::HostCore& core) {
    QImage picture(static_cast<int>(hostSize.width), static_cast<int>(hostSize.height), QImage::Format_ARGB32_Premultiplied);
    detail::drawWhole(core, picture, 1, Color::black());
    const auto* words = reinterpret_cast<const std::uint32_t*>(picture.constBits());
    return {words, words + picture.width() * picture.height()};
}

void walk(detail::Element& element, std::map<std::string, detail::Element*>& into, std::vector<ElementFrame>& frames, int depth) {
    into.emplace(element.path, &element);
    frames.push_back({element.path, element.kind, element.frame, depth});
    for (auto& child : element.children) walk(*child, into, frames, depth + 1);
}

// The host's index as it stands, without updating it: every element of the tree found at its
// path, no path that left the tree still indexed, and what Tab reaches inside the tree.
std::map<std::string, detail::Element*> expectIndexed(ViewHost& host, const std::set<std::string>& pathsSeen,
                                                      std::vector<ElementFrame>& frames) {
    detail::HostCore& core = host.core();
    std::map<std::string, detail::Element*> tree;
    if (core.rootElement) walk(*core.rootElement, tree, frames, 0);
    for (const auto& [path, element] : tree) {
        const detail::Element* indexed = core.find(path);
        EXPECT_EQ(indexed, element) << path;
        if (indexed) {
            EXPECT_EQ(indexed->path, path);
        }
    }
    for (const std::string& path : pathsSeen)
        if (!tree.count(path))
            if (const detail::Element* indexed = core.find(path)) ADD_FAILURE() << path << " left the tree but is indexed as " << indexed->path;
    for (const detail::Element* focusable : core.focusables()) {
        const auto found = tree.find(focusable->path);
        EXPECT_TRUE(found != tree.end() && found->second == focusable) << focusable->path << " reached by Tab outside the tree";
    }
    return tree;
}

// The host as it stands, without updating it, against a fresh host made for the same values:
// indexed as above, the same elements where the fresh one has them, the focus on the same
// element, and the same pixels.
void expectAsFresh(ViewHost& host, const std::set<std::string>& pathsSeen, int level, const RowsShape& rows, bool dark,
                   ListArrangement arrangement) {
    Level freshLevel;
    freshLevel.value = level;
    RowsModel freshRows;
    freshRows.shape = rows;
    Failure none;
    ViewHost fresh(meterAndRows(freshLevel, freshRows, none, arrangement), hostSize);
    if (dark) fresh.environment().set(StandardEnvironment::colorScheme, ColorScheme::dark);
    fresh.update();
    // The keyboard's focus where the host has it, its ring drawn.
    const std::string focused = host.focusedPath();
    for (std::size_t n = 0; !focused.empty() && n < fresh.core().focusables().size() && fresh.focusedPath() != focused; ++n)
        fresh.moveFocus();
    EXPECT_EQ(fresh.focusedPath(), focused);

    std::vector<ElementFrame> frames;
    expectIndexed(host, pathsSeen, frames);
    const std::vector<ElementFrame> expected = fresh.frames();
    EXPECT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < std::min(frames.size(), expected.size()); ++i) {
        EXPECT_EQ(frames[i].path, expected[i].path);
        EXPECT_EQ(frames[i].kind, expected[i].kind) << frames[i].path;
        EXPECT_EQ(frames[i].frame, expected[i].frame) << frames[i].path;
    }
    EXPECT_EQ(drawn(host.core()), drawn(fresh.core()));
}

// The paths in the host's tree as it stands, added to paths.
void addPaths(ViewHost& host, std::set<std::string>& paths) {
    std::map<std::string, detail::Element*> tree;
    std::vector<ElementFrame> frames;
    if (host.core().rootElement) walk(*host.core().rootElement, tree, frames, 0);
    for (const auto& [path, element] : tree) paths.insert(path);
}

TEST(ThrowingBody, AThrowLeavesThePartAsItStoodAndTheNextUpdateDrawsItAfresh) {
    struct Case {
        const char* name;
        RowsShape from, to;  // the rows before the failing update, and asked for by it
        const char* failing;
        bool meterToo = false;        // the meter changes too: its body runs first, and is laid out
        bool environmentToo = false;  // the whole tree is made again
        bool firstUpdate = false;     // the failing update is the host's first
        ListArrangement arrangement = {};
        // The failing body runs as the tree is laid out: the rest is laid out all the same.
        bool duringLayout = false;
    };
    const std::vector<Case> cases = {
        {"the list's own body", {2, 0}, {3, 1}, "List"},
        {"a row the run makes, after rows taken again", {2, 0}, {4, 1}, "row-3"},
        {"a row taken again after others", {3, 0}, {3, 2, true}, "row-0"},
        {"a cell inside a row the run makes", {1, 0}, {3, 0}, "cell-2"},
        {"after another part ran again in the same update", {2, 0}, {3, 1}, "row-1", true},
        {"the whole tree made again for a new environment", {3, 0}, {3, 1}, "row-1", false, true},
        {"the host's first update", {0, 0}, {2, 0}, "row-1", false, false, true},
        {"a row a lazy list makes again as it runs again", {3, 0}, {3, 2}, "row-1", false, false, false, {true}},
        {"a row a lazy list makes as it is laid out, the meter after it", {2, 0}, {4, 1}, "row-3", true, false, false, {true, true}, true},
        {"a part after a list that drew nothing and now draws rows, the whole tree made again", {0, 0}, {2, 0}, "Meter", false, true,
         false, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Level level;
        RowsModel rows;
        Failure failure;
        ViewHost host(meterAndRows(level, rows, failure, c.arrangement), hostSize);
        std::set<std::string> seen;
        if (!c.firstUpdate) {
            rows.set(c.from);
            host.update();
            // The focus on a cell the failing run takes again or drops.
            if (c.from.count > 0) {
                ASSERT_TRUE(host.moveFocus());
            }
            addPaths(host, seen);
        }
        const int levelAfter = c.meterToo ? 7 : 0;
        level.set(levelAfter);
        rows.set(c.to);
        if (c.environmentToo) host.environment().set(StandardEnvironment::colorScheme, ColorScheme::dark);
        failure = {c.failing, 1};
        EXPECT_THROW(host.update(), BodyFailed);
        EXPECT_EQ(failure.times, 0) << "the body never ran";
        if (c.firstUpdate) {
            EXPECT_EQ(host.core().rootElement, nullptr);
        } else if (c.duringLayout) {
            SCOPED_TRACE("after the throw");
            std::vector<ElementFrame> frames;
            expectIndexed(host, seen, frames);
        } else {
            SCOPED_TRACE("after the throw");
            // What ran without fault (the meter) is laid out; the rest as before.
            expectAsFresh(host, seen, levelAfter, c.from, false, c.arrangement);
        }
        EXPECT_TRUE(host.needsUpdate());
        failure.cellRuns = 0;
        EXPECT_NO_THROW(host.update());
        // A cell that stood before keeps its component: only the cells new to the list are made
        // (all of them for a tree made again).
        if (!c.duringLayout) {
            const int made = c.firstUpdate || c.environmentToo ? c.to.count : std::max(0, c.to.count - c.from.count);
            EXPECT_EQ(failure.cellRuns, made);
        }
        addPaths(host, seen);
        {
            SCOPED_TRACE("the next update");
            expectAsFresh(host, seen, levelAfter, c.to, c.environmentToo, c.arrangement);
        }
        // What the bodies observe still redraws them.
        const RowsShape later{c.to.count + 1, c.to.widen + 3, !c.to.reversed};
        rows.set(later);
        level.set(levelAfter + 2);
        EXPECT_NO_THROW(host.update());
        addPaths(host, seen);
        {
            SCOPED_TRACE("a later change");
            expectAsFresh(host, seen, levelAfter + 2, later, c.environmentToo, c.arrangement);
        }
    }
}

// A body that fails at every run leaves its part as it was at each update, while the rest of
// the host goes on.
TEST(ThrowingBody, APartThatKeepsFailingStaysAsItWasWhileTheRestGoesOn) {
    Level level;
    RowsModel rows;
    Failure failure;
    ViewHost host(meterAndRows(level, rows, failure), hostSize);
    rows.set({2, 0});
    host.update();
    std::set<std::string> seen;
    addPaths(host, seen);
    failure = {"row-1", 3};
    rows.set({2, 4});
    for (int value : {2, 5, 9}) {
        SCOPED_TRACE(value);
        level.set(value);
        EXPECT_THROW(host.update(), BodyFailed);
        expectAsFresh(host, seen, value, {2, 0}, false, {});
    }
    EXPECT_EQ(failure.times, 0);
    EXPECT_NO_THROW(host.update());
    addPaths(host, seen);
    expectAsFresh(host, seen, 9, {2, 4}, false, {});
}

// A failed update leaves the parts it took back marked to run again: the host asks for the
// update that runs them, as a window updates only when asked, and a model changed after that
// update asks again.
TEST(ThrowingBody, AFailedUpdateAsksForTheNextAndModelsStillAskAfterIt) {
    struct Case {
        const char* name;
        const char* failing;
        bool environmentToo;
    };
    const std::vector<Case> cases = {
        {"a part run again", "row-2", false},
        {"the whole tree made again", "row-1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Level level;
        RowsModel rows;
        Failure failure;
        ViewHost host(meterAndRows(level, rows, failure), hostSize);
        int asked = 0;
        host.setOnNeedsUpdate([&asked] { ++asked; });
        rows.set({2, 0});
        host.update();
        std::set<std::string> seen;
        addPaths(host, seen);
        rows.set({3, 0});
        if (c.environmentToo) host.environment().set(StandardEnvironment::colorScheme, ColorScheme::dark);
        failure = {c.failing, 1};
        asked = 0;
        EXPECT_THROW(host.update(), BodyFailed);
        EXPECT_TRUE(host.needsUpdate());
        EXPECT_EQ(asked, 1) << "the failed update asks for none to run its part again";
        // Changed before the update asked for: drawn by it.
        level.set(5);
        EXPECT_NO_THROW(host.update());
        EXPECT_FALSE(host.needsUpdate());
        asked = 0;
        level.set(6);
        EXPECT_EQ(asked, 1) << "a model changed after the update asks for none";
        EXPECT_NO_THROW(host.update());
        addPaths(host, seen);
        expectAsFresh(host, seen, 6, {3, 0}, c.environmentToo, {});
    }
}

}  // namespace
}  // namespace platform::ui
