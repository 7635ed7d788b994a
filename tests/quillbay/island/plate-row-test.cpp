// The idle recorder's screen-capture row, switch and blocked, and the plate row under it.

#include "quillbay/island/view/plate-row.hpp"

#include <gtest/gtest.h>

#include "platform/ui/accessibility.hpp"
#include "platform/ui/host.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/plate-row.hpp"
#include "support/rendered-images.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// The row is 438 pt wide and is clicked at x = 20 and at x = 400, so the whole row has to react
// and not just the switch.
TEST(ScreenCaptureToggle, AClickAnywhereFlipsTheSwitchRow) {
    bool on = false;
    // Builds the row from the current value of on. The callback changes only the variable, so the
    // test must set a new root before the row shows the new state; without that the second click
    // would not report false.
    auto toggle = [&] { return ScreenCaptureToggle{on, [&](bool value) { on = value; }, true, {}}; };
    ViewHost host(toggle(), {438, 60});
    const Point nearTheStart{20, 22};
    EXPECT_EQ(host.helpAt(nearTheStart), "Not recording the screen");
    host.pointerPressed(nearTheStart);
    host.pointerReleased(nearTheStart);
    EXPECT_TRUE(on);
    host.setRoot(toggle());
    EXPECT_EQ(host.helpAt(nearTheStart), "Also recording the screen");
    const AccessibilityNode tree = host.accessibilityTree();
    const AccessibilityNode* row = tree.find("Record screen");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->role, AccessibilityRole::checkBox);
    EXPECT_EQ(row->value, "1");
    EXPECT_EQ(row->hint, "Adds a video of the screen to the next recording.");
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("screen-capture-on"));
    host.pointerPressed({400, 22});
    host.pointerReleased({400, 22});
    EXPECT_FALSE(on);
}

// The third argument is false here, which gives the blocked row. The flip callback is still passed
// in, so on staying false shows that the row never calls it.
TEST(ScreenCaptureToggle, TheBlockedRowHasNoSwitchAndOnlyAllowActs) {
    bool on = false;
    int opened = 0;
    ViewHost host(ScreenCaptureToggle{on, [&](bool value) { on = value; }, false, [&] { ++opened; }}, {438, 60});
    const AccessibilityNode tree = host.accessibilityTree();
    ASSERT_NE(tree.find("Log in to an X11 session to record the screen, then reopen Quillbay"), nullptr);
    // Searches the whole tree for the sentence as a part of a label, so it may be joined with
    // other text. The lambda calls itself, which is why it needs a std::function with a declared
    // type.
    std::function<bool(const AccessibilityNode&)> reads = [&](const AccessibilityNode& n) {
        if (n.label.find("Needs an X11 session to read the screen. Log in to one, then reopen Quillbay.") != std::string::npos) return true;
        for (const auto& c : n.children)
            if (reads(c)) return true;
        return false;
    };
    EXPECT_TRUE(reads(tree));
    // The same point that flips the switch row in the test above; here neither callback may run.
    host.pointerPressed({20, 22});
    host.pointerReleased({20, 22});
    EXPECT_FALSE(on);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(host.helpAt({20, 22}), "Quillbay cannot read the screen of this session");
    // Points into tree, which is a copy held by this test and so stays valid through the clicks.
    const AccessibilityNode* allow = tree.find("Log in to an X11 session to record the screen, then reopen Quillbay");
    host.pointerPressed({allow->frame.midX(), allow->frame.midY()});
    host.pointerReleased({allow->frame.midX(), allow->frame.midY()});
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(on);
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("screen-capture-blocked"));
}

TEST(PlateRow, ALongSubtitleWrapsToTwoLinesAtMost) {
    const std::string word = "alongside ";
    // Forty times ten characters make 400, far more than two lines of a 300 pt row can hold, so
    // without a limit the height would go well past the bound below.
    std::string longText;
    for (int i = 0; i < 40; ++i) longText += word;
    const auto height = [&](const std::string& subtitle) {
        ViewHost host(PlateRow{"display", Ink::sky, Ink::card, "Record screen", subtitle, Ink::card, {}}, {300, 200});
        return host.sizeThatFits({300, 200}).height;
    };
    const double one = height("short"), two = height(longText);
    EXPECT_GT(two, one);
    EXPECT_LT(two, one + 20);  // a second line of caption text, no third
}

}  // namespace
}  // namespace quillbay
