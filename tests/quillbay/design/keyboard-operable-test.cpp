// Keyboard use of a window: the Tab-or-click flag with its input watch, the focus ring of
// an operable control, and the default button.

#include "quillbay/design/keyboard-operable.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/design/focus-visibility.hpp"
#include "quillbay/design/onboarding-ink.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

TEST(FocusVisibility, TabSetsItAClickClearsItAndOtherKeysLeaveIt) {
    Window window(Text("keys"), {80, 40}, "focus visibility");
    window.show();
    FocusVisibility visibility;
    int changes = 0;
    const long subscription = visibility.subscribe([&] { ++changes; });
    EXPECT_FALSE(visibility.keyboard());
    const int before = installedInputMonitors();
    visibility.start();
    visibility.start();
    EXPECT_EQ(installedInputMonitors(), before + 1);

    window.sendKey(Key::tab);
    EXPECT_TRUE(visibility.keyboard());
    window.sendKey(Key::tab);  // already set: nobody is told
    window.sendKey(Key::space);
    window.sendKey(Key::enter);
    window.sendKey(Key::other);
    EXPECT_TRUE(visibility.keyboard());
    EXPECT_EQ(changes, 1);
    window.sendClick({10, 10});
    EXPECT_FALSE(visibility.keyboard());
    EXPECT_EQ(changes, 2);

    // Stopped, it keeps its value and hears nothing more.
    visibility.stop();
    visibility.stop();
    window.sendKey(Key::tab);
    EXPECT_FALSE(visibility.keyboard());
    EXPECT_EQ(installedInputMonitors(), before);
    visibility.unsubscribe(subscription);
    {
        FocusVisibility released;
        released.start();
        EXPECT_EQ(installedInputMonitors(), before + 1);
    }
    EXPECT_EQ(installedInputMonitors(), before);
    window.sendKey(Key::tab);  // no watch left to reach the released object
}

bool isRing(const Image& image, Point at) {
    const Color c = image.at(at).over(Color::black()), ring = OnboardingInk::focusRing.over(Color::black());
    return std::abs(c.red - ring.red) < 0.1 && std::abs(c.green - ring.green) < 0.1 && std::abs(c.blue - ring.blue) < 0.1;
}

TEST(KeyboardOperable, TheRingLiesFourPointsOutsideTheControlOnlyWhileFocusedAndShown) {
    // A 100 x 30 control with corners of 8 at (50, 35): its ring's outer edge runs 4 points
    // outside, 2 points wide, with corners of 12.
    const auto render = [](bool focused, bool ringVisible) {
        int presses = 0;
        View control = Button([&presses] { ++presses; }, ColorFill(Color::white()).frame(100, 30));
        View view = KeyboardOperable{focused, {}, ringVisible, 8, {}}.modify(control).frame(200, 100);
        ViewHost host(view, {200, 100});
        return host.render(2, Color::black());
    };
    const Image ringed = render(true, true);
    for (const Point p : {Point{50 - 3, 50}, Point{150 + 3, 50}, Point{100, 35 - 3}, Point{100, 65 + 3}})
        EXPECT_TRUE(isRing(ringed, p)) << p.x << "," << p.y;
    for (const Point p : {Point{50 - 5, 50}, Point{50 - 1, 50}, Point{100, 35 - 5}})
        EXPECT_FALSE(isRing(ringed, p)) << p.x << "," << p.y;
    // The outer corner of the ring's square lies outside its rounding of 12.
    EXPECT_FALSE(isRing(ringed, {50 - 3.5, 35 - 3.5}));
    for (const auto& [focused, visible] : {std::pair{true, false}, std::pair{false, true}}) {
        const Image plain = render(focused, visible);
        EXPECT_FALSE(isRing(plain, {50 - 3, 50}));
        EXPECT_FALSE(isRing(plain, {100, 35 - 3}));
    }
}

TEST(KeyboardOperable, FocusedWithoutARingItStillTakesSpaceAndContentThatIsNoButtonToo) {
    int buttonPresses = 0, panelPresses = 0;
    const KeyPress space{Key::space, " ", false, false, false};
    ViewHost button(KeyboardOperable{true, {}, false, 8, {}}.modify(Button([&] { ++buttonPresses; }, Text("Go"))), {200, 40});
    button.update();
    EXPECT_TRUE(button.keyPressed(space));
    ViewHost panel(KeyboardOperable{true, {}, true, 8, [&] { ++panelPresses; }}.modify(Text("Panel").padding(4), false), {200, 40});
    panel.update();
    EXPECT_TRUE(panel.keyPressed(space));
    EXPECT_EQ(buttonPresses, 1);
    EXPECT_EQ(panelPresses, 1);
}

TEST(DefaultAction, ReturnPressesTheEnabledButtonOnly) {
    std::vector<std::string> pressed;
    const auto button = [&](std::string name, bool isDefault) {
        return DefaultAction{isDefault}.modify(Button([&pressed, name] { pressed.push_back(name); }, Text(name)));
    };
    ViewHost host(HStack({button("Skip", false), button("Allow", true)}), {200, 30});
    EXPECT_TRUE(host.keyPressed(KeyPress{Key::enter, "\r", false, false, false}));
    EXPECT_EQ(pressed, std::vector<std::string>{"Allow"});
    ViewHost none(HStack({button("Skip", false), button("Later", false)}), {200, 30});
    EXPECT_FALSE(none.keyPressed(KeyPress{Key::enter, "\r", false, false, false}));
}

}  // namespace
}  // namespace quillbay
