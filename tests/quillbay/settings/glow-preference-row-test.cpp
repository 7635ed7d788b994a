// The glow preference row: reading and writing the flag and following changes made elsewhere.

#include "quillbay/settings/view/glow-preference-row.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/accessibility.hpp"
#include "platform/ui/host.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "support/rendered-images.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// Drives the row through a view host with real pointer events and reads the outcome in three
// places: the stored flag, the accessibility value and the help text under the pointer. The lookup
// helper returns a pointer into the tree it is given, so that tree has to stay alive while the
// node is used.
const AccessibilityNode* glowRowNode(const AccessibilityNode& tree) { return tree.find("Glow while recording"); }

TEST(GlowPreferenceRow, AClickFlipsAndWritesTheFlagAndTheRowFollowsWritesElsewhere) {
    auto defaults = platform::UserDefaults::volatileDomain();
    ManualFrameClock clock;
    ViewHost host(GlowPreferenceRow{defaults}, {454, 64}, &clock);
    // Half of the 454 by 64 host in each direction, so the pointer lands in the row's centre.
    const Point middle{227, 32};
    {
        const AccessibilityNode tree = host.accessibilityTree();
        // ASSERT ends the test here when the row is missing, since the lines after it dereference
        // the node.
        ASSERT_NE(glowRowNode(tree), nullptr);
        EXPECT_EQ(glowRowNode(tree)->value, "0");
        EXPECT_EQ(glowRowNode(tree)->hint, "A soft halo around the notch whenever you're recording");
    }
    EXPECT_EQ(host.helpAt(middle), "The notch stays dark while you record");
    host.pointerPressed(middle);
    host.pointerReleased(middle);
    EXPECT_TRUE(GlowWhileRecording::isOn(*defaults));
    EXPECT_EQ(host.helpAt(middle), "The notch glows while you record");
    EXPECT_EQ(glowRowNode(host.accessibilityTree())->value, "1");
    // Another writer turns it off: the row follows at the next turn of the main queue.
    GlowWhileRecording::set(false, *defaults);
    platform::MainQueue::shared().runPending();
    EXPECT_EQ(glowRowNode(host.accessibilityTree())->value, "0");
    EXPECT_EQ(host.helpAt(middle), "The notch stays dark while you record");
}

}  // namespace
}  // namespace quillbay
