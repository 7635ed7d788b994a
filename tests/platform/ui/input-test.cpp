// Pointer, scroll, focus and keys, help tags and context menus, routed by hit testing.

#include <gtest/gtest.h>

#include <cmath>

#include <QAction>
#include <QMenu>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/host-window.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/popover.hpp"

namespace platform::ui {
namespace {

// Feeds a ViewHost made-up pointer, key, scroll and file-drag input and checks the answers through
// counters and event lists that the views' closures fill, and through return values, the
// accessibility tree, frames and rendered pixels. A host gets its root view and a fixed size, so
// the coordinates in each test follow from the frame sizes and stacking. Where text or visibility
// lives in the test, a changed value reaches the host as a newly built view passed to setRoot. The
// menu item tests use no host: they fill a QMenu and inspect its actions.
KeyPress key(Key k, bool shift = false) { return KeyPress{k, "", shift, false, false}; }

// Later children of a ZStack lie on top, so a tap is offered to the strip first, then to the
// circle and last to the black square. The strip is 10 high and centred in 40, which puts it at y
// 15 to 25, right over the first tap.
TEST(Input, HitsFollowTheContentShapeAndPassThroughViewsThatRefuseThem) {
    int circleTaps = 0, behindTaps = 0;
    View view = ZStack({ColorFill(Color::black()).frame(40, 40).onTapGesture([&] { ++behindTaps; }),
                        Fill(Shape::circle(), Color::white()).frame(40, 40).contentShape(Shape::circle()).onTapGesture([&] { ++circleTaps; }),
                        ColorFill(Color::white(0.2)).frame(40, 10).allowsHitTesting(false)});
    ViewHost host(view, {40, 40});
    // The expected counts are running totals, since the counters are not reset between taps. The
    // corner (2, 2) is about 25.5 from the centre, beyond the radius of 20, so the circle's count
    // stays at 1 there; (20, 35) is only 15 away and raises it to 2.
    struct Case {
        Point at;
        int circle, behind;
    };
    // The centre is the circle's; a corner of its frame lies outside the circle, so the
    // tap goes to the square behind; the strip on top lets taps through.
    for (auto c : {Case{{20, 20}, 1, 0}, Case{{2, 2}, 1, 1}, Case{{20, 35}, 2, 1}}) {
        host.pointerPressed(c.at);
        host.pointerReleased(c.at);
        EXPECT_EQ(circleTaps, c.circle);
        EXPECT_EQ(behindTaps, c.behind);
    }
}

// One view carries every pointer callback, so the single event list also fixes their order
// relative to each other: on a release inside, the press ends first, then the drag, and the tap
// comes last.
TEST(Input, HoverPressDragAndTapReportWhatThePointerDid) {
    std::vector<std::string> events;
    View target = ColorFill(Color::white())
                      .frame(50, 50)
                      .onHover([&](bool in) { events.push_back(in ? "enter" : "exit"); })
                      .onPress([&](bool down) { events.push_back(down ? "down" : "up"); })
                      .onDrag([&](const DragValue& d) { events.push_back("drag " + std::to_string(int(d.translation().width))); },
                              [&](const DragValue& d) { events.push_back("dropped " + std::to_string(int(d.translation().height))); })
                      .onTapGesture([&] { events.push_back("tap"); });
    // The padding puts the 50-point target at 25 to 75 on both axes, so (10, 10) is still outside
    // and the move to (30, 30) is what brings the "enter".
    ViewHost host(View(target).padding(25), {100, 100});
    host.pointerMoved({10, 10});
    host.pointerMoved({30, 30});
    host.pointerPressed({30, 30});
    host.pointerMoved({40, 30});
    // Released 15 below the press and still inside, so it is both a finished drag and a tap:
    // moving during the press does not cancel the tap. The release itself adds no further "drag"
    // entry.
    host.pointerReleased({40, 45});
    // A press that ends outside is no tap.
    host.pointerPressed({30, 30});
    // Leaving the view ends its pressed look at once, which is why "exit" and "up" come before
    // "drag 60". The drag goes on outside the view until the release, and its height is 0 because
    // the pointer moved only sideways.
    host.pointerMoved({90, 30});
    host.pointerReleased({90, 30});
    EXPECT_EQ(events, (std::vector<std::string>{"enter", "down", "drag 10", "up", "dropped 15", "tap", "down", "exit", "up",
                                                "drag 60", "dropped 0"}));
}

// The outer row listens with simultaneousDrag while its children handle the same press themselves.
// The test covers a child that taps, a child that selects by dragging and an area with no handler
// of its own, and expects the row to be told of the end in each case.
TEST(Input, ADragHeardAlongsideEndsWhicheverViewInsideTookThePress) {
    std::vector<std::string> events;
    auto pasteboard = std::make_shared<MemoryPasteboard>();
    View row = VStack({Button([&] { events.push_back("button"); }, Text("Press")).frame(60, 20),
                       SelectableText("some words to select", pasteboard).frame(FrameSpec().maxWidth(INFINITY).alignment(Alignment::leading())),
                       ColorFill(Color::clear()).frame(100, 20)},
                      HorizontalAlignment::leading, 0)
                   .frame(FrameSpec().maxWidth(INFINITY).alignment(Alignment::topLeading()))
                   .contentShape(Shape::rectangle())
                   .simultaneousDrag([&](const DragValue& d) {
                       // Rounds before the cast, because a cast alone cuts towards zero and would
                       // turn a width such as 47.999 into 47.
                       events.push_back("heard " + std::to_string(int(std::lround(d.translation().width))));
                   });
    ViewHost host(row, {200, 60});
    struct Case {
        const char* name;
        Point from, to;
        std::vector<std::string> events;
    };
    // The expected number is the horizontal distance from press to release, 50 - 2 = 48 for the
    // text. A click without movement still reports a drag of 0, after the button's own action.
    const Case cases[] = {
        {"a click on the button", {30, 10}, {30, 10}, {"button", "heard 0"}},
        {"a drag across the text", {2, 30}, {50, 30}, {"heard 48"}},
        {"a press on nothing that takes it", {50, 50}, {53, 50}, {"heard 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        host.pointerMoved(c.from);
        host.pointerPressed(c.from);
        host.pointerMoved(c.to);
        host.pointerReleased(c.to);
        EXPECT_EQ(events, c.events);
    }
    // The drag across the text selected it all the same.
    host.pointerMoved({2, 30});
    host.pointerPressed({2, 30});
    host.pointerMoved({50, 30});
    host.pointerReleased({50, 30});
    // The copy command goes to whatever the preceding drag left selected, so it has to follow the
    // release. How many letters 48 points cover depends on the font, so the check below asks only
    // that the copied text is a beginning of the whole.
    host.keyPressed({Key::other, "c", false, true, false, EditCommand::copy});
    ASSERT_TRUE(pasteboard->string());
    EXPECT_EQ(std::string("some words to select").rfind(*pasteboard->string(), 0), 0u);
}

// The first Space comes before anything has the focus and is refused. After that the focus goes
// one, two, round to one and back to two, passing over the label, so the presses recorded are
// "one" by Space, "two" by Enter and "two" by Space.
TEST(Input, TabMovesTheFocusThroughFocusableViewsAndKeysGoToTheFocusedOne) {
    std::vector<std::string> pressed;
    // The name is captured by value because the closure lives on in the button after this helper
    // returns; only the list, which outlives the host, is captured by reference.
    auto button = [&](std::string name) { return Button([&pressed, name] { pressed.push_back(name); }, Text(name)); };
    ViewHost host(HStack({button("one"), Text("label"), button("two")}), {200, 30});
    EXPECT_FALSE(host.keyPressed(key(Key::space)));
    EXPECT_TRUE(host.keyPressed(key(Key::tab)));
    EXPECT_TRUE(host.keyPressed(key(Key::space)));
    EXPECT_TRUE(host.keyPressed(key(Key::tab)));
    EXPECT_TRUE(host.keyPressed(key(Key::enter)));
    EXPECT_TRUE(host.keyPressed(key(Key::tab)));  // round to the first
    EXPECT_TRUE(host.keyPressed(key(Key::tab, true)));  // and back to the last
    EXPECT_TRUE(host.keyPressed(key(Key::space)));
    // An arrow key means nothing to a focused button, and the false result lets the caller know
    // that the key is still free.
    EXPECT_FALSE(host.keyPressed(key(Key::left)));
    EXPECT_EQ(pressed, (std::vector<std::string>{"one", "two", "two"}));
    auto tree = host.accessibilityTree();
    ASSERT_EQ(tree.children.size(), 3u);
    EXPECT_TRUE(tree.children[2].focused);
    EXPECT_FALSE(tree.children[0].focused);
}

TEST(Input, ADisabledButtonTakesNoPressKeyOrAccessibilityPressAndSaysSo) {
    std::vector<std::string> pressed;
    std::vector<bool> drawnEnabled;
    // The style stands in for the button's drawing and notes the enabled state it is handed, which
    // shows what a style would see without looking at pixels.
    ButtonStyle recording = [&drawnEnabled](const ButtonConfiguration& configuration, ViewContext&) {
        drawnEnabled.push_back(configuration.isEnabled);
        return configuration.label;
    };
    auto button = [&](std::string name) {
        return Button([&pressed, name] { pressed.push_back(name); }, Text(name).frame(60, 30), recording);
    };
    // The container's disabled state reaches the button inside, and an enabled one inside
    // a disabled container stays disabled.
    ViewHost host(HStack({button("on"), HStack({button("off").disabled(false)}).disabled(), button("plain").disabled(false)}, VerticalAlignment::center, 0),
                  {180, 30});
    // The style runs during the update, and the exact list of three is compared before any input,
    // so that later redraws cannot add entries to it.
    host.update();
    EXPECT_EQ(drawnEnabled, (std::vector<bool>{true, false, true}));
    // The three buttons are 60 wide with no spacing, so these are their centres: 30, 90 and 150.
    // The middle one is disabled and leaves no entry.
    for (const double x : {30.0, 90.0, 150.0}) {
        host.pointerPressed({x, 15});
        host.pointerReleased({x, 15});
    }
    EXPECT_EQ(pressed, (std::vector<std::string>{"on", "plain"}));
    // Tab skips it; Space goes to the buttons that take the focus.
    pressed.clear();
    host.moveFocus(true);
    host.keyPressed(key(Key::space));
    host.moveFocus(true);
    host.keyPressed(key(Key::space));
    EXPECT_EQ(pressed, (std::vector<std::string>{"on", "plain"}));

    // The nested stack adds no level of its own to the tree: the disabled button appears directly
    // as the second of three children. The nodes are read out of this local copy, which has to
    // stay alive as long as the reference to one of them is used.
    const auto tree = host.accessibilityTree();
    ASSERT_EQ(tree.children.size(), 3u);
    const AccessibilityNode& off = tree.children[1];
    EXPECT_EQ(off.label, "off");
    EXPECT_EQ(off.role, AccessibilityRole::button);
    EXPECT_TRUE(off.traits.count(AccessibilityTrait::notEnabled));
    EXPECT_TRUE(off.actions.empty());
    EXPECT_FALSE(off.focusable);
    // The action is refused by its result and also has no effect: the final list gains just one
    // "on", from the enabled button pressed below.
    EXPECT_FALSE(host.performAccessibilityAction(off.id, "press"));
    EXPECT_FALSE(tree.children[0].traits.count(AccessibilityTrait::notEnabled));
    EXPECT_TRUE(host.performAccessibilityAction(tree.children[0].id, "press"));
    EXPECT_EQ(pressed, (std::vector<std::string>{"on", "plain", "on"}));
}

// Shortcuts for the same key are asked in the order of the views until one takes it. A handler
// that returns false was run but lets the key go on, so "declines" is recorded and "first" still
// gets its turn, while "second" is never reached.
TEST(Input, AShortcutTakesAnUnmodifiedKeyNothingFocusedTookOutsidePartsThatTakeNoHits) {
    std::vector<std::string> ran;
    auto shortcut = [&](View view, std::string name, bool takes = true) {
        return view.keyboardShortcut(Key::escape, [&ran, name, takes] {
            ran.push_back(name);
            return takes;
        });
    };
    // The handler returns false for every key but Escape, so it claims only the key this test is
    // about.
    auto button = Button([&ran] { ran.push_back("button"); }, Text("b")).onKeyPress([&ran](const KeyPress& k) {
        if (k.key != Key::escape) return false;
        ran.push_back("focused");
        return true;
    });
    ViewHost host(VStack({shortcut(Text("off"), "off").allowsHitTesting(false), shortcut(Text("declines"), "declines", false),
                          shortcut(Text("first"), "first"), shortcut(Text("second"), "second"), button}),
                  {200, 120});
    EXPECT_TRUE(host.keyPressed(key(Key::escape)));
    KeyPress shifted = key(Key::escape);
    // The modifier set is Control. The shortcut answers only the bare key, so this press is
    // refused and adds nothing to the list compared below.
    shifted.control = true;
    EXPECT_FALSE(host.keyPressed(shifted));
    EXPECT_FALSE(host.keyPressed(key(Key::enter)));
    EXPECT_EQ(ran, (std::vector<std::string>{"declines", "first"}));
    // A focused view that takes the key keeps it from every shortcut.
    ran.clear();
    EXPECT_TRUE(host.keyPressed(key(Key::tab)));
    EXPECT_TRUE(host.keyPressed(key(Key::escape)));
    EXPECT_EQ(ran, (std::vector<std::string>{"focused"}));
    // The hint is read out beside the label.
    ViewHost hinted(Button([] {}, Text("Start")).accessibilityHint("Records from the microphone"), {100, 30});
    EXPECT_EQ(hinted.accessibilityTree().find("Start")->hint, "Records from the microphone");
}

// The two rows are 20 high without spacing, so y 10 falls in the first and y 30 in the second.
// Where a view has two help texts, the one applied closest to the view wins over the one wrapped
// around it.
TEST(Input, HelpTagsContextMenusAndPointerStylesComeFromTheViewUnderThePointer) {
    int renamed = 0;
    View view = VStack({ColorFill(Color::white()).frame(60, 20).help("Outer").contextMenu({{"Rename", [&] { ++renamed; }}, MenuItem::divider(),
                                                                                         {"Delete", {}, false}}),
                        ColorFill(Color::white()).frame(60, 20).help("Inner").pointerStyle(PointerStyle::link).help("Outer row")},
                       HorizontalAlignment::center, 0);
    ViewHost host(view, {60, 40});
    EXPECT_EQ(host.helpAt({30, 10}), "Outer");
    EXPECT_EQ(host.helpAt({30, 30}), "Inner");
    EXPECT_EQ(host.pointerStyleAt({30, 30}), PointerStyle::link);
    // A view that sets no style of its own answers with the arrow.
    EXPECT_EQ(host.pointerStyleAt({30, 10}), PointerStyle::arrow);
    auto menu = host.contextMenuAt({30, 10});
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_TRUE(menu[1].separator);
    EXPECT_FALSE(menu[2].enabled);
    // The looked-up item carries the caller's own closure, so running it here does what choosing
    // the entry would do.
    menu[0].action();
    EXPECT_EQ(renamed, 1);
    EXPECT_TRUE(host.contextMenuAt({30, 30}).empty());
}

// The two lookups differ on purpose: a click menu is found by both the primary and the secondary
// lookup, a context menu by the secondary one only.
TEST(Input, AMenuDrawnAsAButtonOpensOnAPrimaryClickOnly) {
    int opened = 0;
    View view = VStack({Button([] {}, Text("More")).frame(60, 20).menuOnClick({{"Open", [&] { ++opened; }}}),
                        ColorFill(Color::white()).frame(60, 20).contextMenu({{"Rename", {}}})},
                       HorizontalAlignment::center, 0);
    ViewHost host(view, {60, 40});
    auto menu = host.clickMenuAt({30, 10});
    ASSERT_EQ(menu.size(), 1u);
    menu[0].action();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(host.contextMenuAt({30, 10}).size(), 1u);  // a secondary click shows it too
    EXPECT_TRUE(host.clickMenuAt({30, 30}).empty());     // a context menu waits for the secondary click
    EXPECT_EQ(host.contextMenuAt({30, 30}).size(), 1u);
}

TEST(Input, MenuItemsBecomeActionsSeparatorsAndNestedMenus) {
    // A QMenu is a widget, and Qt needs an application object before the first widget is made.
    ensureApplication();
    std::vector<std::string> ran;
    auto record = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };
    const std::vector<MenuItem> items{
        {"Open", record("open")},
        MenuItem::divider(),
        MenuItem::menu("Move to", {{"Ann", record("ann")}, {"Bob", record("bob"), false}, MenuItem::divider(),
                                   MenuItem::menu("More", {{"Cy", record("cy")}})}),
        MenuItem::menu("Nowhere", {{"Dee", record("dee")}}, false),
    };
    QMenu menu;
    detail::fillMenu(menu, items);

    const auto top = menu.actions();
    // The counts are asserted rather than expected because the indexing below would run past the
    // end of a shorter list. The same goes for the submenu pointers, which Qt leaves null on an
    // action without a menu.
    ASSERT_EQ(top.size(), 4);
    EXPECT_EQ(top[0]->text().toStdString(), "Open");
    EXPECT_TRUE(top[1]->isSeparator());
    ASSERT_NE(top[2]->menu(), nullptr);
    EXPECT_EQ(top[2]->text().toStdString(), "Move to");
    ASSERT_NE(top[3]->menu(), nullptr);
    EXPECT_FALSE(top[3]->isEnabled());

    const auto moves = top[2]->menu()->actions();
    ASSERT_EQ(moves.size(), 4);
    EXPECT_EQ(moves[0]->text().toStdString(), "Ann");
    EXPECT_FALSE(moves[1]->isEnabled());
    EXPECT_TRUE(moves[2]->isSeparator());
    ASSERT_NE(moves[3]->menu(), nullptr);
    ASSERT_EQ(moves[3]->menu()->actions().size(), 1);

    top[0]->trigger();
    moves[0]->trigger();
    moves[3]->menu()->actions()[0]->trigger();
    top[2]->trigger();  // a submenu's own entry runs nothing
    EXPECT_EQ(ran, (std::vector<std::string>{"open", "ann", "cy"}));
}

TEST(Input, APopoverFloatsOverEverythingTakesThePointerAndClosesOnAPressOutsideOrEscape) {
    bool shown = true;
    int dismissed = 0, inside = 0, below = 0;
    std::string typed;
    const Color red = Color::srgb(1, 0, 0), blue = Color::srgb(0, 0, 1);
    // Builds the tree from the values shown and typed have at that moment. After shown changes,
    // the test has to call this again and hand the result to setRoot for the popover to appear or
    // go.
    auto make = [&] {
        TextFieldOptions options;
        options.focused = true;
        options.accessibilityLabel = "Field";
        View content = VStack({Button([&] { ++inside; }, Text("Inside")).frame(60, 20),
                               TextField("", typed, [&](std::string text) { typed = std::move(text); }, options).frame(60, 10)},
                              HorizontalAlignment::center, 0)
                           .background(ColorFill(red))
                           .accessibilityElement(AccessibilityChildren::contain)
                           .accessibilityLabel("Card");
        // The anchor is clipped to its own 40 by 20 points, so a popover drawn as ordinary content
        // of the anchor would be cut away.
        View anchor = ColorFill(Color::white()).frame(40, 20).clipped();
        return VStack({Popover(anchor, shown, content, [&] { ++dismissed; shown = false; }),
                       ColorFill(blue).frame(200, 80).onTapGesture([&] { ++below; })},
                      HorizontalAlignment::center, 0);
    };
    ViewHost host(make(), {200, 100});
    // Centred under the anchor (x 80 to 120, y 0 to 20), 4 points down, over the later sibling
    // and outside the anchor's clip.
    const Image image = host.render(1, Color::black());
    // The card is 20 + 10 = 30 high and starts at y 24, so it ends at 54: y 40 lies on its red
    // background and y 60 on the blue sibling below it.
    EXPECT_EQ(image.pixel(100, 40), red);
    EXPECT_EQ(image.pixel(100, 60), blue);
    const auto tree = host.accessibilityTree();
    const auto* card = tree.find("Card");
    ASSERT_NE(card, nullptr);
    EXPECT_NEAR(card->frame.x, 70, 0.01);
    EXPECT_NEAR(card->frame.y, 24, 0.01);
    EXPECT_NEAR(card->frame.width, 60, 0.01);
    EXPECT_NE(tree.find("Inside"), nullptr) << "its contents are read out";
    EXPECT_TRUE(host.editingText()) << "a field in the popover takes the focus it asks for";

    host.pointerPressed({100, 34});
    host.pointerReleased({100, 34});
    EXPECT_EQ(inside, 1);
    host.pointerPressed({10, 90});  // outside: the popover closes, nothing below is pressed
    host.pointerReleased({10, 90});
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(below, 0);
    // The dismissal has set shown to false, and the new tree carries that to the host. The same
    // press that was swallowed before now reaches the blue view, which shows that the popover had
    // been what kept it away.
    host.setRoot(make());
    host.pointerPressed({10, 90});
    host.pointerReleased({10, 90});
    EXPECT_EQ(below, 1);

    shown = true;
    host.setRoot(make());
    host.update();
    EXPECT_TRUE(host.keyPressed(KeyPress{Key::other, "a"}));
    EXPECT_EQ(typed, "a");
    // A text field does not take Escape, so the key goes on from the focused field to the popover
    // and closes it, the second dismissal after the press outside.
    EXPECT_TRUE(host.keyPressed(KeyPress{Key::escape, ""}));
    EXPECT_EQ(dismissed, 2);

    // No room below the anchor: above it.
    ViewHost low(VStack({Spacer(), Popover(ColorFill(Color::white()).frame(40, 20), true, ColorFill(red).frame(60, 30).accessibilityLabel("Up"), [] {})}), {200, 100});
    // The spacer pushes the anchor to y 80 to 100, the bottom edge of the host. The popover is 30
    // high and keeps its gap of 4 on the other side, so it ends at 76.
    const auto lowTree = low.accessibilityTree();
    const auto* up = lowTree.find("Up");
    ASSERT_NE(up, nullptr);
    EXPECT_NEAR(up->frame.maxY(), 80 - 4, 0.01);
}

// Ten rows of 20 make 200 points of content in a view 60 high, so the offset can run from 0 to
// 140. The scrolls of 1000 and -5000 overshoot and have to stop exactly at those ends.
TEST(Input, ScrollingMovesTheContentWithinItsBounds) {
    std::vector<View> rows;
    for (int i = 0; i < 10; ++i) rows.push_back(ColorFill(Color::white()).frame(50, 20));
    ViewHost host(ScrollView(VStack(rows, HorizontalAlignment::center, 0)).frame(50, 60), {50, 60});
    auto firstRowY = [&]() -> double {
        for (const auto& f : host.frames())
            if (f.kind == "shape") return f.frame.y;
        // NaN compares unequal to everything, so a host without any shape frame fails each check
        // instead of passing for a row at 0.
        return NAN;
    };
    EXPECT_EQ(firstRowY(), 0);
    host.scrolled({25, 30}, 0, 50);
    EXPECT_EQ(firstRowY(), -50);
    host.scrolled({25, 30}, 0, 1000);
    EXPECT_EQ(firstRowY(), -(200 - 60));
    host.scrolled({25, 30}, 0, -5000);
    EXPECT_EQ(firstRowY(), 0);
    // Rows scrolled out of the view take no hits.
    int taps = 0;
    ViewHost clipped(ScrollView(VStack({ColorFill(Color::white()).frame(50, 100).onTapGesture([&] { ++taps; })})).frame(50, 40).padding(EdgeInsets{40, 0, 0, 0}),
                     {50, 80});
    clipped.pointerPressed({25, 20});
    clipped.pointerReleased({25, 20});
    EXPECT_EQ(taps, 0);
}

}  // namespace
}  // namespace platform::ui

namespace platform::ui {
namespace {

// With 10 points of padding the outer target covers 10 to 90 and the inner one, centred in it, 40
// to 60. The strip lies at y 48 to 52, over the very point where the inner target is tested.
TEST(Input, FilesDraggedOverADropTargetLightItAndADropHandsThemOver) {
    std::vector<std::string> events;
    std::vector<std::string> dropped;
    auto target = [&](std::string name, double size) {
        return ColorFill(Color::white())
            .frame(size, size)
            .onDropFiles([&dropped, name](std::vector<std::string> paths) {
                for (auto& path : paths) dropped.push_back(name + " " + path);
            },
                         [&events, name](bool on) { events.push_back(name + (on ? " on" : " off")); });
    };
    // The inner target lies on top of the outer one; the strip refuses hits and passes drags on.
    View view = ZStack({target("outer", 80), target("inner", 20), ColorFill(Color::black()).frame(80, 4).allowsHitTesting(false)})
                    .padding(10);
    ViewHost host(view, {100, 100});
    EXPECT_FALSE(host.dragFilesMoved({2, 2}));
    EXPECT_TRUE(host.dragFilesMoved({15, 15}));
    EXPECT_TRUE(host.dragFilesMoved({16, 16}));  // no second report while it stays
    // Going from one target to another reports the old one off before the new one on, so two
    // targets are never lit together. The next move stays on the inner target and reports nothing.
    EXPECT_TRUE(host.dragFilesMoved({50, 50}));
    EXPECT_TRUE(host.dragFilesMoved({50, 49}));
    EXPECT_FALSE(host.dragFilesMoved({95, 95}));
    EXPECT_TRUE(host.dragFilesMoved({20, 20}));
    host.dragFilesExited();
    EXPECT_EQ(events, (std::vector<std::string>{"outer on", "outer off", "inner on", "inner off", "outer on", "outer off"}));

    events.clear();
    EXPECT_TRUE(host.dragFilesMoved({50, 50}));
    // A drop also ends the highlight, without a separate exit call. The two later drops come
    // without a move before them, so they add no events.
    EXPECT_TRUE(host.dropFiles({50, 50}, {"/tmp/a.m4a", "/tmp/b.txt"}));
    EXPECT_FALSE(host.dropFiles({95, 95}, {"/tmp/c.m4a"}));
    EXPECT_TRUE(host.dropFiles({20, 20}, {}));  // taken, but nothing to hand over
    EXPECT_EQ(dropped, (std::vector<std::string>{"inner /tmp/a.m4a", "inner /tmp/b.txt"}));
    EXPECT_EQ(events, (std::vector<std::string>{"inner on", "inner off"}));
}

// A menu item's symbol shows as its icon and its help as its tool tip, for every menu the
// view layer opens; items without them have neither.
TEST(Input, MenuItemsShowTheirSymbolAndToolTip) {
    // The third value of an item is whether it is enabled, and the last two are its symbol and its
    // help. Leaving them out, as "Plain" does, gives no icon and no tool tip of its own.
    std::vector<MenuItem> items = {
        {"Open note", [] {}, true, false, {}, "arrow.up.forward.square", "Open the note in your Markdown app"},
        {"Plain", [] {}},
        MenuItem::menu("Move to", {{"Ann", [] {}, true, false, {}, "person.fill"}}),
    };
    items[2].symbol = "folder";
    QMenu menu;
    detail::fillMenu(menu, items);
    // Qt menus do not show the tool tips of their actions by default, so filling the menu has to
    // switch them on as well as set the texts.
    EXPECT_TRUE(menu.toolTipsVisible());
    const auto top = menu.actions();
    ASSERT_EQ(top.size(), 3);
    struct Case {
        QAction* action;
        bool icon;
        std::string toolTip;
    };
    const std::vector<Case> cases = {{top[0], true, "Open the note in your Markdown app"},
                                     {top[1], false, "Plain"},  // Qt's tool tip of an action is its text
                                     {top[2], true, "Move to"},
                                     {top[2]->menu()->actions().at(0), true, "Ann"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action->text().toStdString());
        EXPECT_EQ(!c.action->icon().isNull(), c.icon);
        EXPECT_EQ(c.action->toolTip().toStdString(), c.toolTip);
    }
    // The icon is drawn: some of its pixels are inked.
    const QImage icon = top[0]->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
    // An icon can be non-null and still draw nothing, so the pixels are counted too. Only those
    // more than half opaque count, which leaves out faint edges.
    int inked = 0;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) inked += qAlpha(icon.pixel(x, y)) > 128;
    EXPECT_GT(inked, 10);
}

// A text field whose text lives in the test, as a caller's state would hold it.
struct FieldProbe {
    std::string text;
    std::vector<std::string> events;
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();

    // Builds a field from the present text. Its closures hold a pointer to this probe, so the
    // probe must outlive the host and must not be moved while the view is in use; the tests
    // declare it before the host for that reason.
    View view(bool wantsFocus = false) {
        TextFieldOptions options;
        options.onSubmit = [this] { events.push_back("submit " + text); };
        options.onFocusChange = [this](bool on) { events.push_back(on ? "focus" : "blur"); };
        options.focused = wantsFocus;
        options.accessibilityLabel = "Name";
        options.pasteboard = pasteboard;
        // The field does not keep the edit itself: it reports the whole new text, which is stored
        // here and shown by the next view built.
        return TextField("Placeholder", text, [this](std::string next) { text = std::move(next); }, options).frame(160, 24);
    }
};

TEST(Input, ATextFieldTakesTheFocusOnAPressAndEditsAtItsEnd) {
    FieldProbe probe;
    View button = Button([] {}, Text("Go")).frame(40, 24);
    ViewHost host(HStack({button, probe.view()}, VerticalAlignment::center, 0), {200, 24});
    host.pointerPressed({20, 12});  // a button keeps the focus where it is
    host.pointerReleased({20, 12});
    EXPECT_FALSE(host.editingText());
    host.pointerPressed({120, 12});
    host.pointerReleased({120, 12});
    EXPECT_TRUE(host.editingText());
    EXPECT_EQ(probe.events, (std::vector<std::string>{"focus"}));

    // Sends one key and then gives the host a field built from the new text, as a caller would
    // after its state changed. Returns whether the key was taken.
    auto type = [&](KeyPress key) {
        const bool taken = host.keyPressed(key);
        host.setRoot(HStack({button, probe.view()}, VerticalAlignment::center, 0));
        return taken;
    };
    EXPECT_TRUE(type(KeyPress{Key::other, "Zoë"}));
    EXPECT_TRUE(type(KeyPress{Key::space, " "}));
    EXPECT_TRUE(type(KeyPress{Key::other, "e\u0301"}));  // one character of two code points
    EXPECT_EQ(probe.text, "Zoë e\u0301");
    // One Backspace removes the letter and its combining accent together; removing a single code
    // point would leave a bare "e".
    EXPECT_TRUE(type(KeyPress{Key::backspace, ""}));
    EXPECT_EQ(probe.text, "Zoë ");
    probe.pasteboard->setString("Ng\tuyen\nsecond line");
    EXPECT_TRUE(type({Key::other, "v", false, true, false, EditCommand::paste}));
    EXPECT_EQ(probe.text, "Zoë Nguyen");  // the first line, without its control characters
    // The same control key without an edit command is left alone: the field goes by the command,
    // not by the letter.
    EXPECT_FALSE(type(KeyPress{Key::other, "c", false, true, false, std::nullopt}));  // other shortcuts are not the field's
    EXPECT_FALSE(type(KeyPress{Key::escape, ""}));
    EXPECT_FALSE(type(KeyPress{Key::enter, "", false, true, false}));  // Ctrl-Return is the views' around it
    EXPECT_FALSE(type(KeyPress{Key::enter, "", false, false, true}));
    // The last event is still the focus, so neither of the two modified Returns above has
    // submitted.
    EXPECT_EQ(probe.events.back(), "focus");
    EXPECT_TRUE(type(KeyPress{Key::enter, ""}));
    EXPECT_EQ(probe.events.back(), "submit Zoë Nguyen");
    const auto tree = host.accessibilityTree();
    const auto* node = tree.find("Name");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->role, AccessibilityRole::textField);
    EXPECT_EQ(node->value, "Zoë Nguyen");
    // The text has 10 characters, so the second half of these presses meets an empty field and
    // must leave it empty.
    for (int i = 0; i < 20; ++i) type(KeyPress{Key::backspace, ""});
    EXPECT_EQ(probe.text, "");
}

// The caret moves by characters (Home, End, the arrows), Shift selects, Ctrl-A selects
// everything, and typing, Backspace, Delete, cut, copy and paste work at the caret and on
// the selection, with the platform's clipboard.
TEST(Input, ATextFieldEditsAtItsCaretAndOnItsSelection) {
    const KeyPress home{Key::home, ""}, end{Key::end, ""}, left{Key::left, ""}, right{Key::right, ""};
    const KeyPress shiftLeft{Key::left, "", true}, shiftHome{Key::home, "", true}, backspace{Key::backspace, ""};
    const KeyPress forward{Key::deleteForward, ""};
    const auto command = [](char letter, EditCommand edit) { return KeyPress{Key::other, std::string(1, letter), false, true, false, edit}; };
    const KeyPress all = command('a', EditCommand::selectAll), copy = command('c', EditCommand::copy),
                   cut = command('x', EditCommand::cut), paste = command('v', EditCommand::paste);
    const auto typed = [](std::string text) { return KeyPress{Key::other, std::move(text)}; };
    struct Case {
        const char* name;
        std::string text;
        std::vector<KeyPress> keys;
        std::string edited;
        std::string clipboard;  // afterwards; it holds "kept" before
    };
    // A field that takes the focus starts with its caret at the end, which the cases without a
    // leading Home or End rely on. Two steps left in "hello world" put it after the "r", so
    // Backspace gives "hello wold".
    const std::vector<Case> cases = {
        {"Home, then typing at the start", "hello world", {home, typed("X")}, "Xhello world", "kept"},
        {"two to the left, then Backspace", "hello world", {left, left, backspace}, "hello wold", "kept"},
        {"Delete takes the character after the caret", "hello world", {home, right, forward}, "hllo world", "kept"},
        {"Shift-Home selects to the start, typing replaces it", "hello world", {left, left, left, left, left, shiftHome, typed("Hi ")},
         "Hi world", "kept"},
        {"Ctrl-A and copy", "hello world", {all, copy}, "hello world", "hello world"},
        {"a selection cut", "hello world", {end, shiftLeft, shiftLeft, shiftLeft, shiftLeft, shiftLeft, cut}, "hello ", "world"},
        {"a paste replaces the selection", "hello world", {shiftLeft, shiftLeft, shiftLeft, shiftLeft, shiftLeft, paste},
         "hello kept", "kept"},
        {"Left leaves a selection at its start", "hello world", {all, left, typed("X")}, "Xhello world", "kept"},
        {"Backspace takes the selection", "hello world", {all, backspace, typed("new")}, "new", "kept"},
        {"the arrows step over whole characters", "\u00e9 e\u0301!", {home, right, right, right, typed("|")},
         "\u00e9 e\u0301|!", "kept"},
        {"End after Home", "abc", {home, end, typed("d")}, "abcd", "kept"},
        {"Left at the start stays there", "abc", {home, left, typed(">")}, ">abc", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own probe, host and clipboard, so no caret, selection or copied text
        // carries over. Starting the clipboard at "kept" shows which edits leave it untouched.
        FieldProbe probe;
        probe.text = c.text;
        probe.pasteboard->setString("kept");
        ViewHost host(probe.view(true), {200, 24});
        // The focus a field asks for is given during an update, so this has to run before the
        // first key is sent.
        host.update();
        ASSERT_TRUE(host.editingText());
        for (const KeyPress& key : c.keys) {
            // Each key must be taken even when it changes nothing, such as Left at the start. The
            // view is then rebuilt with the edited text, and the caret and selection have to
            // survive that for the next key to work.
            EXPECT_TRUE(host.keyPressed(key));
            host.setRoot(probe.view(true));
            host.update();
        }
        EXPECT_EQ(probe.text, c.edited);
        EXPECT_EQ(probe.pasteboard->string(), c.clipboard);
    }
}

// Where the caret is drawn: after the text until Home puts it before the first letter.
TEST(Input, ATextFieldDrawsItsCaretWhereItEdits) {
    FieldProbe probe;
    probe.text = "WWWW";
    ViewHost host(probe.view(true).foregroundColor(Color::white()), {200, 24});
    host.update();
    // The caret: the columns bright from top to bottom of the line (the letters' strokes are slanted).
    const auto caretColumns = [&] {
        const Image image = host.render(1, Color::black());
        std::vector<int> columns;
        for (int x = 0; x < 200; ++x) {
            bool full = true;
            // A column counts only if it is bright in all 12 rows from y 6 to 17; the loop stops
            // at the first dark pixel. White on black makes the red channel alone enough to judge
            // brightness.
            for (int y = 6; y < 18 && full; ++y) full = image.pixel(x, y).red > 0.4;
            if (full) columns.push_back(x);
        }
        return columns;
    };
    // The field is 160 wide in the middle of 200: its text starts at x 20.
    const auto atEnd = caretColumns();
    ASSERT_FALSE(atEnd.empty());
    // The text starts at x 20, so a caret beyond 40 must have at least some of the letters before
    // it.
    EXPECT_GT(atEnd.front(), 40);
    EXPECT_TRUE(host.keyPressed(KeyPress{Key::home, ""}));
    host.setRoot(probe.view(true).foregroundColor(Color::white()));
    const auto atStart = caretColumns();
    ASSERT_FALSE(atStart.empty());
    EXPECT_LE(atStart.front(), 21) << ::testing::PrintToString(atStart) << " at the end: " << ::testing::PrintToString(atEnd);
    EXPECT_GE(atStart.front(), 19);
}

// Both fields are shown together but only the second asks for the focus, so the first must stay
// without any event until the focus is moved by hand.
TEST(Input, AFieldShownWantingTheFocusTakesIt) {
    FieldProbe first, second;
    ViewHost host(VStack({first.view(), second.view(true)}), {200, 60});
    host.update();
    EXPECT_TRUE(host.editingText());
    EXPECT_TRUE(first.events.empty());
    EXPECT_EQ(second.events, (std::vector<std::string>{"focus"}));
    EXPECT_TRUE(host.keyPressed(KeyPress{Key::other, "x"}));
    EXPECT_EQ(second.text, "x");
    // Tab moves on; the caller's flag follows the field (here it stays asked for, so it
    // is taken back at the next update, as a binding that was not updated would).
    ASSERT_TRUE(host.moveFocus());
    // The second field is the last one, so moving on wraps round to the first. Both callbacks have
    // run by the time moveFocus returns.
    EXPECT_EQ(first.events, (std::vector<std::string>{"focus"}));
    EXPECT_EQ(second.events.back(), "blur");
}

TEST(Input, OnlyAFocusedTextFieldCountsAsEditing) {
    // No real text field is used here: a plain fill that can take the focus and has the text field
    // role counts as editing. So it is role and focus together that decide, as the focused button
    // shows by not counting.
    View field = ColorFill(Color::white()).frame(80, 20).focusable().accessibilityRole(AccessibilityRole::textField);
    View button = Button([] {}, Text("Go"));
    ViewHost host(HStack({button, field}), {200, 30});
    EXPECT_FALSE(host.editingText());
    ASSERT_TRUE(host.moveFocus());
    EXPECT_FALSE(host.editingText()) << "the button has the focus";
    ASSERT_TRUE(host.moveFocus());
    EXPECT_TRUE(host.editingText());
}

}  // namespace
}  // namespace platform::ui
