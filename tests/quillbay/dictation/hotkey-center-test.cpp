/*
 * Drives HotkeyCenter against fake key grabs and a main queue. Registering takes a grab under a
 * fresh identifier, a press on the fake puts work on the queue, and the handler runs only once the
 * test drains that queue with runPending. Unregistering gives the grab back but not its number.
 */
#include "quillbay/dictation/model/hotkey-center.hpp"

#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <limits>

#include "platform/concurrency/main-queue.hpp"
#include "platform/input/fake-hotkey-grabs.hpp"

namespace quillbay::dictation {
namespace {

using platform::input::FakeHotkeyGrabs;

TEST(HotkeyCenter, IdentifiersStartAtOneAndAreSpentEvenWhenRefused) {
    platform::MainQueue queue;
    auto grabs = std::make_shared<FakeHotkeyGrabs>(queue);
    grabs->takeElsewhere(XK_F5, 0);
    HotkeyCenter center(grabs);
    EXPECT_EQ(center.registerTemporary(XK_F5, 0, [] {}), std::nullopt);
    // The refused call has already done the one install; the later registrations reuse it, so the
    // count is still 1 below.
    EXPECT_EQ(grabs->installs(), 1);
    // The refused F5 used up 1, so this gets 2. The same key with Shift is a separate grab and
    // gets 3.
    EXPECT_EQ(center.registerTemporary(XK_Escape, 0, [] {}), 2u);
    EXPECT_EQ(center.registerTemporary(XK_Escape, platform::input::Modifier::shift, [] {}), 3u);
    EXPECT_EQ(grabs->installs(), 1);
    EXPECT_EQ(grabs->held(), (std::vector<FakeHotkeyGrabs::Held>{{XK_Escape, 0, 2},
                                                                  {XK_Escape, platform::input::Modifier::shift, 3}}));
    // Temporary hot keys are not listed for diagnostics.
    EXPECT_TRUE(center.bindings().empty());
}

TEST(HotkeyCenter, APressRunsItsHandlerOnTheMainQueueUntilUnregistered) {
    platform::MainQueue queue;
    auto grabs = std::make_shared<FakeHotkeyGrabs>(queue);
    HotkeyCenter center(grabs);
    int escapes = 0;
    auto id = center.registerTemporary(XK_Escape, 0, [&] { ++escapes; });
    ASSERT_TRUE(id);
    grabs->press(XK_Escape, 0);
    EXPECT_EQ(escapes, 0);
    queue.runPending();
    EXPECT_EQ(escapes, 1);

    // The handler is found when the press is handled: a press, then unregister, runs nothing.
    grabs->press(XK_Escape, 0);
    center.unregister(*id);
    queue.runPending();
    EXPECT_EQ(escapes, 1);
    EXPECT_TRUE(grabs->held().empty());
    EXPECT_EQ(grabs->releases(), 1);

    // Unknown identifiers, and a second unregister, reach nothing.
    center.unregister(*id);
    center.unregister(99);
    EXPECT_EQ(grabs->releases(), 1);
    grabs->press(XK_Escape, 0);
    queue.runPending();
    EXPECT_EQ(escapes, 1);
}

TEST(HotkeyCenter, RefusesOnceEveryIdentifierWasHandedOut) {
    platform::MainQueue queue;
    auto grabs = std::make_shared<FakeHotkeyGrabs>(queue);
    const std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
    // Starting at 4294967295 reaches the end in one registration. The count must not wrap round
    // afterwards, or an old identifier could come to name a new hot key.
    HotkeyCenter center(grabs, last);
    EXPECT_EQ(center.registerTemporary(XK_Escape, 0, [] {}), last);
    center.unregister(last);
    EXPECT_EQ(center.registerTemporary(XK_Escape, 0, [] {}), std::nullopt);
    EXPECT_TRUE(grabs->held().empty());
}

}  // namespace
}  // namespace quillbay::dictation
