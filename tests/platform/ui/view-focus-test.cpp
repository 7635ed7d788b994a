// Views over buttons: a background lies under what it backs for the pointer too, focus
// bound to a value, the default button, bitmaps and the application's input monitors.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "platform/ui/detail/core.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/input-monitor.hpp"
#include "platform/ui/popover.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/window.hpp"

namespace platform::ui {
namespace {

// A press with no modifier held; the first of the three flags is Shift, as the Shift-Tab steps
// further down set it. Only Space carries text here, so Tab and Return arrive with an empty
// string.
KeyPress pressedKey(Key k) { return KeyPress{k, k == Key::space ? " " : "", false, false, false}; }

TEST(FocusAndShortcuts, AFilledBackgroundTakesOnlyTheClicksItsContentLeaves) {
    int buttonPresses = 0, groundTaps = 0;
    View view = Button([&] { ++buttonPresses; }, Text("Go").frame(40, 20))
                    .frame(100, 60)
                    .background(ColorFill(Color::black()).onTapGesture([&] { ++groundTaps; }));
    ViewHost host(view, {100, 60});
    // The middle of the frame lies on the button's 40 by 20 label, while (5, 5) is in the corner
    // that the label leaves free. Had the first click reached the ground too, groundTaps would be
    // 2 instead of 1.
    host.pointerPressed({50, 30});
    host.pointerReleased({50, 30});
    host.pointerPressed({5, 5});
    host.pointerReleased({5, 5});
    EXPECT_EQ(buttonPresses, 1);
    EXPECT_EQ(groundTaps, 1);
}

TEST(FocusAndShortcuts, ABoundFocusFollowsItsValueAndTellsOfTabMoves) {
    std::optional<int> focus;  // which button the caller wants focused
    std::vector<std::string> told;
    // focus == i is worked out when the buttons are made, so a new value of focus reaches the host
    // only through another setRoot(make()).
    const auto make = [&] {
        std::vector<View> buttons;
        for (int i = 0; i < 3; ++i)
            buttons.push_back(Button([] {}, Text(std::to_string(i)))
                                  .focused(focus == i, [&told, &focus, i](bool gained) {
                                      told.push_back(std::to_string(i) + (gained ? "+" : "-"));
                                      // The losing button clears the value only while it still
                                      // names that button. So the order of the two calls does not
                                      // matter: a late "1-" after "2+" finds focus at 2 and leaves
                                      // it there.
                                      if (gained) focus = i;
                                      else if (focus == i) focus = std::nullopt;
                                  }));
        return HStack(std::move(buttons));
    };
    ViewHost host(make(), {200, 30});
    host.update();
    EXPECT_EQ(host.focusedPath(), "");
    const auto focusedLabel = [&] {
        // Looking at the root's direct children is enough here, as the buttons stand in a single
        // row.
        for (const auto& node : host.accessibilityTree().children)
            if (node.focused) return node.label;
        return std::string();
    };
    focus = 1;
    host.setRoot(make());
    host.update();
    EXPECT_EQ(focusedLabel(), "1");
    // Tab moves on and tells both ends.
    told.clear();
    host.keyPressed(pressedKey(Key::tab));
    // The loss is told before the gain. The callbacks took focus from 1 through empty to 2, so the
    // root made next asks for the button that already has the focus instead of pulling it back to
    // 1.
    EXPECT_EQ(told, (std::vector<std::string>{"1-", "2+"}));
    host.setRoot(make());
    EXPECT_EQ(focusedLabel(), "2");
    // The value let go of everything: the focus leaves.
    focus = std::nullopt;
    host.setRoot(make());
    host.update();
    EXPECT_EQ(host.focusedPath(), "");
}

TEST(FocusAndShortcuts, ReturnPressesTheDefaultButtonWhereverTheFocusIs) {
    std::vector<std::string> pressed;
    // The name is copied into the action because the parameter is gone by the time the button is
    // pressed; pressed is held by reference and must outlive the host.
    const auto button = [&](std::string name) { return Button([&pressed, name] { pressed.push_back(name); }, Text(name)); };
    ViewHost host(HStack({button("other"), button("default").defaultButton()}), {200, 30});
    EXPECT_TRUE(host.keyPressed(pressedKey(Key::enter)));
    host.keyPressed(pressedKey(Key::tab));  // the other button has the focus now
    EXPECT_TRUE(host.keyPressed(pressedKey(Key::enter)));
    EXPECT_TRUE(host.keyPressed(pressedKey(Key::space)));
    // Return goes to the default button twice, first with nothing focused and then with "other"
    // focused. Space goes to the focused button, which gives the third entry.
    EXPECT_EQ(pressed, (std::vector<std::string>{"default", "default", "other"}));
    // Without a default button and with nothing focused, Return goes nowhere.
    ViewHost plain(HStack({button("one"), button("two")}), {200, 30});
    // False tells the caller that the key was not taken.
    EXPECT_FALSE(plain.keyPressed(pressedKey(Key::enter)));
}

// The label of the focused node, depth first; empty when none is focused.
std::string focusedLabelOf(ViewHost& host) {
    // A std::function held by reference, since the lambda has to call itself for the children.
    std::function<std::string(const AccessibilityNode&)> find = [&](const AccessibilityNode& node) -> std::string {
        if (node.focused) return node.label;
        // An empty label from a child counts as not found and the search goes on. A focused node
        // without a label therefore gives the same answer as no focus at all.
        for (const auto& child : node.children)
            if (auto label = find(child); !label.empty()) return label;
        return {};
    };
    return find(host.accessibilityTree());
}

// Which of two sets of buttons a component shows.
class ShownSet : public ObservableObject {
public:
    bool second() const { return second_; }
    // The change goes through assign, not a plain write, so that a component that observed this
    // object has its body run again at the next update.
    void setSecond(bool second) { assign(second_, second); }

private:
    bool second_ = false;
};

TEST(FocusAndShortcuts, FocusBindingsAndTabFollowAComponentThatRedrawsItselfAndSkipHiddenParts) {
    // Either two buttons, the second bound to be focused, or a hidden button and a default
    // one; the component redraws itself, the root stays.
    ShownSet shown;
    int returns = 0;
    View root = Component<ShownSet*>("Switcher", &shown, [&returns](ShownSet* const& set, ViewContext& context) {
        // Without this the body would not depend on the model, and setSecond would leave the old
        // row standing.
        context.observe(*set);
        // The two rows carry different ids, so one is not taken for the other when they change
        // places: the focus on "b" must not pass to the button that comes to stand where it stood.
        if (!set->second()) return HStack({Button([] {}, Text("a")), Button([] {}, Text("b")).focused(true, [](bool) {})}).id("first");
        return HStack({Button([] {}, Text("hidden")).hidden(), Button([&returns] { ++returns; }, Text("c")).defaultButton()}).id("second");
    });
    ViewHost host(root, {200, 30});
    host.update();
    const auto focusedLabel = [&] { return focusedLabelOf(host); };
    // No key was pressed: the button bound to true took the focus by itself as the tree was made.
    EXPECT_EQ(focusedLabel(), "b");
    shown.setSecond(true);
    host.update();
    // The bound button went with its part of the tree; Tab finds only the visible one, which
    // is also what Return presses.
    EXPECT_EQ(focusedLabel(), "");
    EXPECT_TRUE(host.keyPressed(pressedKey(Key::tab)));
    EXPECT_EQ(focusedLabel(), "c");
    // "c" is the only stop, so a further Tab comes round to it again and never rests on the hidden
    // button.
    EXPECT_TRUE(host.keyPressed(pressedKey(Key::tab)));
    EXPECT_EQ(focusedLabel(), "c");
    EXPECT_TRUE(host.keyPressed(pressedKey(Key::enter)));
    // The button is both focused and the default, yet one Return runs its action once, not once
    // for each role.
    EXPECT_EQ(returns, 1);
    // The first row is made anew with its binding still true, so "b" takes the focus back from "c"
    // without a Tab.
    shown.setSecond(false);
    host.update();
    EXPECT_EQ(focusedLabel(), "b");
}

// Which of several rows of controls a component shows.
class Arrangement : public ObservableObject {
public:
    int shown() const { return shown_; }
    void show(int shown) { assign(shown_, shown); }

private:
    int shown_ = 0;
};

// Between a control before and one after, a component that shows the row its model names.
View arrangedRow(Arrangement* arrangement, std::function<View(int)> row) {
    // The buttons at both ends lie outside the component and give the focus a place that its
    // redraws do not touch. The model is held by pointer and must outlive the host.
    return VStack({Button([] {}, Text("before")),
                   Component<Arrangement*>("Row", arrangement, [row = std::move(row)](Arrangement* const& model, ViewContext& context) {
                       context.observe(*model);
                       // The row is asked for inside the body, so each run shows the model's
                       // number at that moment while the root stays the same.
                       return row(model->shown());
                   }),
                   Button([] {}, Text("after"))});
}

// Paths, not pointers, so that the index of one host can be compared with that of another, whose
// elements are different objects.
std::vector<std::string> focusablePaths(ViewHost& host) {
    std::vector<std::string> paths;
    for (const detail::Element* e : host.core().focusables()) paths.push_back(e->path);
    return paths;
}

// The labels Tab reaches from the control labelled "before", one per press.
std::vector<std::string> tabWalkFromBefore(ViewHost& host, int presses) {
    // At most 8 presses look for the starting point, and none if "before" is focused already. If
    // it is not found, the walk starts wherever the focus then is, so a caller's tree must have
    // few enough stops.
    for (int i = 0; i < 8 && focusedLabelOf(host) != "before"; ++i) host.keyPressed(pressedKey(Key::tab));
    std::vector<std::string> seen;
    for (int i = 0; i < presses; ++i) {
        host.keyPressed(pressedKey(Key::tab));
        seen.push_back(focusedLabelOf(host));
    }
    return seen;
}

TEST(FocusAndShortcuts, ABodyThatMakesNothingFocusableLeavesTheFocusIndexAsItWas) {
    // A ticking label between controls, as a meter or a pulse beside buttons.
    Arrangement ticks;
    ViewHost host(arrangedRow(&ticks, [](int n) { return HStack({Text("tick " + std::to_string(n)), Text("x").opacity(n % 2 ? 1 : 0.5)}); }),
                  {300, 120});
    host.update();
    host.keyPressed(pressedKey(Key::tab));
    host.update();
    ASSERT_EQ(focusedLabelOf(host), "before");
    // Taken after the Tab and its update, since a moved focus costs a walk of its own that must
    // not be counted against the ticks.
    const std::uint64_t walks = host.core().focusWalks();
    // The elements' own addresses are kept: comparing them later shows that the very same buttons
    // are still indexed, not new ones at equal paths.
    const std::vector<const detail::Element*> index(host.core().focusables().begin(), host.core().focusables().end());
    ASSERT_EQ(index.size(), 2u);
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE(n);
        ticks.show(n);
        const UpdateStats stats = host.update();
        // Only the ticking component's body runs; the two buttons around it are not made again.
        EXPECT_EQ(stats.bodiesEvaluated, 1);
        // Proves that the tick really replaced elements, as an unchanged walk count would mean
        // nothing if the update had done no work.
        EXPECT_GT(stats.elementsCreated, 0);
        EXPECT_EQ(host.core().focusWalks(), walks);
        EXPECT_EQ(std::vector<const detail::Element*>(host.core().focusables().begin(), host.core().focusables().end()), index);
        EXPECT_EQ(focusedLabelOf(host), "before");
    }
    // Tab goes on as before; a focus moved by it is walked for once.
    host.keyPressed(pressedKey(Key::tab));
    EXPECT_EQ(focusedLabelOf(host), "after");
    host.update();
    // The walk comes with the update after the Tab, and the tick that follows adds none: the count
    // ends at walks + 1.
    EXPECT_EQ(host.core().focusWalks(), walks + 1);
    ticks.show(7);
    host.update();
    EXPECT_EQ(host.core().focusWalks(), walks + 1);
}

TEST(FocusAndShortcuts, APartHiddenWithNothingFocusableInsideLeavesTheFocusIndexAsItWas) {
    // A pulse beside its label, hidden from assistive technology or from sight, made at every tick.
    const std::vector<std::pair<const char*, std::function<View(int)>>> parts = {
        {"hidden from assistive technology", [](int n) { return HStack({Text("dot").accessibilityHidden(), Text("tick " + std::to_string(n))}); }},
        {"hidden", [](int n) { return Text("tick " + std::to_string(n)).hidden(); }},
        {"both, nested", [](int n) { return VStack({Text("tick " + std::to_string(n)).accessibilityHidden()}).hidden(); }},
    };
    for (const auto& [name, make] : parts) {
        SCOPED_TRACE(name);
        Arrangement ticks;
        ViewHost host(arrangedRow(&ticks, make), {300, 120});
        host.update();
        host.keyPressed(pressedKey(Key::tab));
        host.update();
        ASSERT_EQ(focusedLabelOf(host), "before");
        const std::uint64_t walks = host.core().focusWalks();
        for (int n = 1; n <= 3; ++n) {
            ticks.show(n);
            // The part must have been made again for the unchanged count on the next line to say
            // anything.
            EXPECT_GT(host.update().elementsCreated, 0);
            EXPECT_EQ(host.core().focusWalks(), walks);
        }
        host.keyPressed(pressedKey(Key::tab));
        EXPECT_EQ(focusedLabelOf(host), "after");
    }
}

TEST(FocusAndShortcuts, ABodyThatChangesItsControlsLeavesTheSameFocusIndexAsAFreshHost) {
    Arrangement arrangement;
    // The id follows the name and not the place, so a button that moves within the row keeps its
    // identity.
    const auto button = [](const std::string& name) { return Button([] {}, Text(name)).id(name); };
    struct Case {
        std::string step;
        std::function<View()> row;
        bool walks;  // whether the index must be walked again
    };
    // Each step starts from the row of the step before, so the order matters. The first needs no
    // walk because the host already shows row 0. Changing only the label does need one, as the
    // part made again holds controls; going from one label to another does not, as neither row has
    // a control.
    const std::vector<Case> cases = {
        {"as first made", [&] { return HStack({button("a"), Text("label"), button("b")}); }, false},
        {"only the label changes", [&] { return HStack({button("a"), Text("other label"), button("b")}); }, true},
        {"a control is added", [&] { return HStack({button("a"), button("new"), Text("label"), button("b")}); }, true},
        {"a control is removed", [&] { return HStack({button("a"), Text("label")}); }, true},
        {"two controls swap places", [&] { return HStack({button("b"), Text("label"), button("a")}); }, true},
        {"one is hidden from assistive technology", [&] { return HStack({button("b"), button("a").accessibilityHidden()}); }, true},
        {"one is hidden", [&] { return HStack({button("b").hidden(), button("a")}); }, true},
        {"one becomes the default button", [&] { return HStack({button("a"), button("b").defaultButton()}); }, true},
        {"a control that is not a tab stop", [&] { return HStack({button("a"), SelectableText("words", nullptr, false), button("b")}); }, true},
        {"a label again", [&] { return HStack({Text("only a label")}); }, true},
        {"a second label", [&] { return HStack({Text("another label")}); }, false},
        // Last: the bound control keeps taking the focus back.
        {"one is bound to take the focus", [&] { return HStack({button("a"), button("b").focused(true, [](bool) {})}); }, true},
    };
    // Serves both as the number given to the model and as the index into cases, so it must go up
    // once per case, at the end of the loop.
    int shown = 0;
    ViewHost host(arrangedRow(&arrangement, [&](int n) { return cases[n].row(); }), {400, 160});
    host.update();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // The focus rests outside the component, on the control before it.
        host.core().setFocus(host.core().focusables().front());
        // Lets the walk caused by setFocus happen before the count is read, so that only the row's
        // change is measured.
        host.update();
        ASSERT_EQ(focusedLabelOf(host), "before");
        const std::uint64_t walks = host.core().focusWalks();
        arrangement.show(shown);
        host.update();
        EXPECT_EQ(host.core().focusWalks() > walks, c.walks);
        // The fresh host gets its own model that names this row from the start, so its index owes
        // nothing to the earlier steps.
        Arrangement same;
        same.show(shown);
        ViewHost fresh(arrangedRow(&same, [&](int n) { return cases[n].row(); }), {400, 160});
        fresh.update();
        EXPECT_EQ(focusablePaths(host), focusablePaths(fresh));
        // A host without a default button gives an empty path, so two hosts that both lack one
        // compare equal.
        const auto defaultPath = [](ViewHost& h) { return h.core().defaultButton() ? h.core().defaultButton()->path : ""; };
        EXPECT_EQ(defaultPath(host), defaultPath(fresh));
        // One press more than there are focusable elements, so the walk also comes round the end.
        // With only a label in the row there are two, and three presses reach "after", "before"
        // and "after".
        const int presses = static_cast<int>(focusablePaths(fresh).size()) + 1;
        EXPECT_EQ(tabWalkFromBefore(host, presses), tabWalkFromBefore(fresh, presses));
        ++shown;
    }
}

// The colour drawn in the middle of the band where the layer's ring runs (2 to 4 points out
// of the frame), on the left edge of the element at path.
Color ringBandColour(ViewHost& host, const std::string& path) {
    // Drawn at two pixels to a point on black; the place looked up below is in points, 3 out from
    // the left edge and so in the middle of the band.
    const Image drawn = host.render(2, Color::black());
    for (const ElementFrame& e : host.frames())
        if (e.path == path) return drawn.at({e.frame.minX() - 3, e.frame.midY()});
    ADD_FAILURE() << "no element at " << path;
    return Color::clear();
}

// The three differences are added up and alpha is left out. Being 0.01 off in each channel gives
// 0.03 and passes; 0.1 off in one channel fails.
bool near(Color a, Color b) { return std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue) < 0.06; }

TEST(FocusAndShortcuts, TheKeyboardsFocusShowsARingThatThePointerTakesAway) {
    // The default is an optional colour, and value() throws if there is none, so the test cannot
    // go on with an empty ring colour.
    const Color ring = StandardEnvironment::focusRing.defaultValue.value();
    const Color own = Color::rgb255(255, 200, 0);
    const auto button = [](std::string name) { return Button([] {}, Text(name).frame(40, 20)); };
    // The third draws its own sign of focus; the fourth sits in a part that asks for another colour.
    View view = HStack({button("one"), button("two"), button("three").focusEffectDisabled(),
                        button("four").environment(StandardEnvironment::focusRing, std::optional<Color>(own))},
                       VerticalAlignment::center, 12)
                    .padding(10);
    // With 12 points between buttons, the place sampled for one lies 9 points from its left
    // neighbour, whose ring ends at 4. A ring is therefore never read as belonging to the next
    // button.
    ViewHost host(view, {260, 40});
    host.update();
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) {
        host.keyPressed(pressedKey(Key::tab));
        paths.push_back(host.focusedPath());
    }
    // Four distinct paths show that the four Tabs reached every button once. The focus is left on
    // the fourth, which is why the first case's Tab comes round to the first.
    ASSERT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 4u);
    struct Case {
        std::string step;
        std::function<void()> act;
        std::vector<std::optional<Color>> bands;  // per button; none: the black ground
    };
    const std::optional<Color> none;
    // The steps share one host, and each goes on from the focus the last one left. After the click
    // on the second, Tab leads to the third, which shows no ring, and then to the fourth: the
    // click kept the focus where it was and took away only the ring.
    const std::vector<Case> cases = {
        {"Tab to the first", [&] { host.keyPressed(pressedKey(Key::tab)); }, {ring, none, none, none}},
        {"Tab to the second", [&] { host.keyPressed(pressedKey(Key::tab)); }, {none, ring, none, none}},
        {"Tab to the one with its own sign", [&] { host.keyPressed(pressedKey(Key::tab)); }, {none, none, none, none}},
        {"Tab to the one in another colour", [&] { host.keyPressed(pressedKey(Key::tab)); }, {none, none, none, own}},
        {"Shift-Tab back", [&] { host.keyPressed({Key::tab, "\t", true, false, false}); }, {none, none, none, none}},
        {"Shift-Tab to the second", [&] { host.keyPressed({Key::tab, "\t", true, false, false}); }, {none, ring, none, none}},
        {"a click on the second keeps its focus but no ring", [&] {
             host.pointerPressed({80, 20});
             host.pointerReleased({80, 20});
         }, {none, none, none, none}},
        {"Tab again", [&] { host.keyPressed(pressedKey(Key::tab)); }, {none, none, none, none}},
        {"and once more", [&] { host.keyPressed(pressedKey(Key::tab)); }, {none, none, none, own}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        c.act();
        host.update();
        // All four buttons are looked at after every step, so a ring left behind on the button
        // that lost the focus is caught as well.
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE("button " + std::to_string(i + 1));
            const Color seen = ringBandColour(host, paths[i]);
            EXPECT_TRUE(near(seen, c.bands[i].value_or(Color::black())))
                << seen.red << " " << seen.green << " " << seen.blue;
        }
    }
}

TEST(FocusAndShortcuts, ARingOnAControlAsWideAsItsClipRunsInsideTheClip) {
    // A row filling a clipped list: a ring outside its frame would be cut off whole.
    View view = VStack({Button([] {}, Text("row").frame(FrameSpec().maxWidth(infinity).minHeight(30).maxHeight(30)))})
                    .frame(120, 30)
                    .clipped()
                    .padding(20);
    ViewHost host(view, {160, 70});
    host.keyPressed(pressedKey(Key::tab));
    const Image drawn = host.render(2, Color::black());
    const Color ring = StandardEnvironment::focusRing.defaultValue.value();
    // The clip spans x 20 to 140 and y 20 to 50: the ring's band lies just inside it, nothing outside.
    EXPECT_TRUE(near(drawn.at({21, 35}), ring));
    // These points lie 1 inside the clip's edges: 139 is 140 - 1, 21 is 20 + 1 and 49 is 50 - 1.
    EXPECT_TRUE(near(drawn.at({139, 35}), ring));
    EXPECT_TRUE(near(drawn.at({80, 21}), ring));
    EXPECT_TRUE(near(drawn.at({80, 49}), ring));
    // 3 points outside the clip, where the band of an ordinary ring would run.
    EXPECT_TRUE(near(drawn.at({17, 35}), Color::black()));
    EXPECT_TRUE(near(drawn.at({80, 17}), Color::black()));
}

TEST(FocusAndShortcuts, WhatAssistiveTechnologyCannotReadTakesNoFocus) {
    ShownSet shown;  // second: the middle button is hidden from assistive technology
    View root = Component<ShownSet*>("Hider", &shown, [](ShownSet* const& set, ViewContext& context) {
        context.observe(*set);
        // The middle button stays in the row either way and only its flag changes, so the focus
        // has to leave an element that is still drawn.
        return HStack({Button([] {}, Text("first")), Button([] {}, Text("middle")).accessibilityHidden(set->second()),
                       Button([] {}, Text("last"))});
    });
    ViewHost host(root, {300, 30});
    host.update();
    const auto focusedLabel = [&] { return focusedLabelOf(host); };
    host.keyPressed(pressedKey(Key::tab));
    host.keyPressed(pressedKey(Key::tab));
    EXPECT_EQ(focusedLabel(), "middle");
    // Hidden while it has the focus: the focus leaves it, and Tab passes it by.
    shown.setSecond(true);
    host.update();
    EXPECT_EQ(host.focusedPath(), "");
    std::vector<std::string> walk;
    for (int i = 0; i < 3; ++i) {
        host.keyPressed(pressedKey(Key::tab));
        walk.push_back(focusedLabel());
    }
    // With the focus gone, Tab starts again at the first button; the third press shows that the
    // round now has two stops.
    EXPECT_EQ(walk, (std::vector<std::string>{"first", "last", "first"}));
}

TEST(FocusAndShortcuts, TabStaysAmongThePresentedPopoversControls) {
    bool presented = false;
    // Reads presented at each call, so a change to it shows only once the root is set again.
    const auto make = [&] {
        View content = VStack({Button([] {}, Text("inside one")), Button([] {}, Text("inside two"))}).padding(8);
        return VStack({Popover(Button([] {}, Text("anchor")), presented, content, [&] { presented = false; }), Button([] {}, Text("behind"))});
    };
    ViewHost host(make(), {300, 200});
    const auto walkLabels = [&](int presses) {
        std::vector<std::string> seen;
        for (int i = 0; i < presses; ++i) {
            host.keyPressed(pressedKey(Key::tab));
            seen.push_back(focusedLabelOf(host));
        }
        return seen;
    };
    // While the popover is not presented, its two buttons are not among the stops.
    EXPECT_EQ(walkLabels(3), (std::vector<std::string>{"anchor", "behind", "anchor"}));
    presented = true;
    host.setRoot(make());
    host.update();
    // The third press returns to "inside one" instead of going on to "anchor" or "behind": the
    // round closes inside the popover.
    EXPECT_EQ(walkLabels(3), (std::vector<std::string>{"inside one", "inside two", "inside one"}));
    // Dismissed, the whole window is the keyboard's again.
    presented = false;
    host.setRoot(make());
    host.update();
    host.keyPressed(pressedKey(Key::tab));
    // The Tab just before is not recorded. It brought the focus to "anchor", from where the next
    // two presses give "behind" and "anchor".
    EXPECT_EQ(walkLabels(2), (std::vector<std::string>{"behind", "anchor"}));
}

TEST(FocusAndShortcuts, AnElementThatStandsForItsContentIsFocusedWithTheControlInside) {
    View row = HStack({Text("Retro notes"), Button([] {}, Text("Open"))}).accessibilityElement(AccessibilityChildren::combine);
    ViewHost host(VStack({Button([] {}, Text("Before")), row}), {300, 60});
    host.update();
    // Gathers every focused node instead of stopping at the first, so that the size check below
    // would notice the focus being reported twice, for the row and for the button inside it.
    const auto focusedNodes = [&] {
        std::vector<std::string> labels;
        std::function<void(const AccessibilityNode&)> walk = [&](const AccessibilityNode& node) {
            if (node.focused) labels.push_back(node.label);
            for (const auto& child : node.children) walk(child);
        };
        walk(host.accessibilityTree());
        return labels;
    };
    host.keyPressed(pressedKey(Key::tab));
    EXPECT_EQ(focusedNodes(), std::vector<std::string>{"Before"});
    host.keyPressed(pressedKey(Key::tab));
    const auto focused = focusedNodes();
    ASSERT_EQ(focused.size(), 1u);
    // Only a part of the label is looked for, so the test does not depend on what else the
    // combined label holds.
    EXPECT_NE(focused[0].find("Retro notes"), std::string::npos) << focused[0];
}

TEST(FocusAndShortcuts, ABitmapFillsItsFrameAndTakesItsOwnSizeWhenOfferedNothing) {
    Image image(2, 2, 1);
    const uint32_t red = 0xffff0000, blue = 0xff0000ff;
    // Row by row from the top: red and blue, then blue and red.
    image.words() = {red, blue, blue, red};
    // Offered no size, the bitmap is as wide as its 2 pixels at a scale of 1.
    EXPECT_EQ(ViewHost(ImageView(image).fixedSize(), {50, 50}).sizeThatFits(ProposedSize{}).width, 2);
    ViewHost host(ImageView(image).frame(40, 40), {40, 40});
    const Image drawn = host.render(1);
    // Each source pixel becomes a quarter of the frame (smoothing touches only the seams).
    EXPECT_GT(drawn.at({5, 5}).red, 0.9);
    // The seams run at 20, since 40 points are shared by 2 pixels; samples at 5 and 35 are 15
    // points away from them, clear of the smoothing.
    EXPECT_GT(drawn.at({35, 5}).blue, 0.9);
    EXPECT_GT(drawn.at({5, 35}).blue, 0.9);
    EXPECT_GT(drawn.at({35, 35}).red, 0.9);
    EXPECT_EQ(host.accessibilityTree().children.front().role, AccessibilityRole::image);
}

TEST(FocusAndShortcuts, MonitorsSeeTheWindowsInputAndLeaveItToTheWindow) {
    int presses = 0;
    Window window(Button([&] { ++presses; }, Text("Press").frame(80, 30)), {100, 40}, "monitored");
    window.show();
    // Compared with the count at the start and not with zero, so monitors already installed do not
    // upset the test.
    const int before = installedInputMonitors();
    std::vector<MonitoredInput> seen;
    {
        // The monitor lasts as long as this object: the end of the block takes it out, which the
        // count after it confirms.
        InputMonitor monitor = monitorInput([&](MonitoredInput input) { seen.push_back(input); });
        EXPECT_EQ(installedInputMonitors(), before + 1);
        window.sendKey(Key::tab);
        window.sendKey(Key::space);
        window.sendClick({50, 20});
        window.sendKey(Key::tab, true);
    }
    EXPECT_EQ(installedInputMonitors(), before);
    // Sent with the monitor gone, so it must not appear in seen, which keeps the four inputs from
    // the block.
    window.sendKey(Key::tab);
    EXPECT_EQ(seen, (std::vector<MonitoredInput>{MonitoredInput::tabKey, MonitoredInput::otherKey, MonitoredInput::mouseButton,
                                                 MonitoredInput::tabKey}));
    // The window still had every event: Tab focused the button, Space and the click pressed it.
    EXPECT_EQ(presses, 2);
}

}  // namespace
}  // namespace platform::ui
