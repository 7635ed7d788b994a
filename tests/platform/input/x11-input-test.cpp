// The live X layers of the input library against a private X server, driven with XTest
// from a connection of the test's own: what the event monitor sees, hot-key grabs and
// their refusal, and the synthetic Control chord.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/input/event-monitor.hpp"
#include "platform/input/hotkey-grabs.hpp"
#include "platform/input/keyboard.hpp"
#include "platform/x11/x11-connection.hpp"
#include "support/xvfb-server.hpp"
#include "support/xtest-client.hpp"

namespace platform::input {
namespace {

using testsupport::XTestClient;

// This process's connections still open on an auditing server, once no more than expected
// are or two seconds have passed: the server logs a client's going once it has read the close.
std::size_t openConnectionsOnceClosed(const testsupport::XvfbServer& server, std::size_t expected) {
    std::size_t open = server.openConnectionsFrom(::getpid());
    for (int wait = 0; wait < 200 && open > expected; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        open = server.openConnectionsFrom(::getpid());
    }
    return open;
}

TEST(X11EventMonitor, SeesKeysModifiersAndButtonsOfTheSession) {
    testsupport::XvfbServer server(320, 240);
    MainQueue queue;
    auto monitor = EventMonitor::live(queue, server.display());
    EXPECT_TRUE(monitor->available());
    std::vector<InputEvent> seen;
    auto token = monitor->add([&](const InputEvent& event) {
        EXPECT_TRUE(queue.isCurrent());
        seen.push_back(event);
    });
    ASSERT_TRUE(token);
    XTestClient client(server.display());
    client.key(XK_Control_L, true);
    client.key(XK_c, true, 50);
    client.key(XK_c, false, 10);
    client.key(XK_Control_L, false, 10);
    client.key(XK_Shift_R, true, 10);
    client.key(XK_Escape, true, 10);
    client.key(XK_Escape, false, 10);
    client.key(XK_Shift_R, false, 10);
    client.button(1, true, 10);
    client.button(1, false, 10);
    client.button(4, true, 10);  // a wheel step is no click
    client.button(4, false, 10);
    client.key(XK_Super_L, true, 10);
    client.key(XK_Super_L, false, 10);
    ASSERT_TRUE(queue.runUntil([&] { return seen.size() >= 9; }, 10));
    queue.runFor(0.2);

    using Kind = InputEvent::Kind;
    struct Expected {
        Kind kind;
        std::uint32_t keysym;
        std::uint32_t modifiers;
        std::uint64_t keyDowns;
    };
    const std::vector<Expected> expected = {
        {Kind::modifiersChanged, 0, Modifier::control, 0},
        {Kind::keyDown, XK_c, Modifier::control, 1},
        {Kind::modifiersChanged, 0, 0, 1},
        {Kind::modifiersChanged, 0, Modifier::shift, 1},
        {Kind::keyDown, XK_Escape, Modifier::shift, 2},
        {Kind::modifiersChanged, 0, 0, 2},
        {Kind::buttonDown, 0, 0, 2},
        {Kind::modifiersChanged, 0, Modifier::super, 2},
        {Kind::modifiersChanged, 0, 0, 2},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].kind, expected[i].kind);
        EXPECT_EQ(seen[i].keysym, expected[i].keysym);
        EXPECT_EQ(seen[i].modifiers, expected[i].modifiers);
        EXPECT_EQ(seen[i].keyDowns, expected[i].keyDowns);
    }
    // Server times in seconds: the 50 ms the server held the C key back show.
    EXPECT_NEAR(seen[1].time - seen[0].time, 0.05, 0.02);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].time, seen[i - 1].time);

    // Once removed, nothing more arrives, not even what was already queued.
    client.key(XK_a, true);
    client.key(XK_a, false);
    client.finish();
    monitor->remove(*token);
    queue.runFor(0.2);
    EXPECT_EQ(seen.size(), expected.size());
}

TEST(X11EventMonitor, IsUnavailableWithoutADisplay) {
    MainQueue queue;
    auto monitor = EventMonitor::live(queue, ":999");
    EXPECT_FALSE(monitor->available());
    EXPECT_FALSE(monitor->add([](const InputEvent&) {}));
}

// Asking costs one short connection and no more: none is left open, and a monitor already
// watching answers from the connection it reads.
TEST(X11EventMonitor, AskingLeavesNothingOpen) {
    testsupport::XvfbServer server(320, 240, true);
    const pid_t self = ::getpid();
    MainQueue queue;
    auto monitor = EventMonitor::live(queue, server.display());
    EXPECT_TRUE(monitor->available());
    EXPECT_TRUE(monitor->available());
    EXPECT_EQ(server.connectionsFrom(self), 2u);
    EXPECT_EQ(openConnectionsOnceClosed(server, 0), 0u);

    auto token = monitor->add([](const InputEvent&) {});
    ASSERT_TRUE(token);
    EXPECT_TRUE(monitor->available());
    EXPECT_EQ(server.connectionsFrom(self), 3u);
    monitor->remove(*token);
    EXPECT_EQ(openConnectionsOnceClosed(server, 0), 0u);
}

// The hot keys and the key monitor of one display read on one connection, each seeing
// only its own events; the hot keys' going while the monitor keeps the connection gives
// their keys back, and the monitor's going closes it.
TEST(X11InputLayers, TheHotKeysAndTheMonitorShareOneConnection) {
    testsupport::XvfbServer server(320, 240, true);
    const pid_t self = ::getpid();
    MainQueue queue;
    auto grabs = HotkeyGrabs::live(queue, server.display());
    std::vector<std::uint32_t> pressed;
    ASSERT_TRUE(grabs->install([&](std::uint32_t id) { pressed.push_back(id); }));
    ASSERT_TRUE(grabs->grab(XK_F6, 0, 3));
    auto monitor = EventMonitor::live(queue, server.display());
    std::vector<std::uint32_t> keys;
    auto token = monitor->add([&](const InputEvent& event) {
        if (event.kind == InputEvent::Kind::keyDown) keys.push_back(event.keysym);
    });
    ASSERT_TRUE(token);
    EXPECT_EQ(server.connectionsFrom(self), 1u);

    XTestClient client(server.display());
    client.key(XK_F6, true);
    client.key(XK_F6, false, 10);
    client.key(XK_a, true, 10);
    client.key(XK_a, false, 10);
    client.finish();
    ASSERT_TRUE(queue.runUntil([&] { return pressed.size() == 1 && keys.size() == 2; }, 10));
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{XK_F6, XK_a}));

    grabs.reset();
    auto other = X11Connection::open(server.display());
    ASSERT_TRUE(other);
    X11Connection::clearProtocolError();
    XGrabKey(other->display(), XKeysymToKeycode(other->display(), XK_F6), 0, other->root(), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other->display(), False);
    EXPECT_EQ(X11Connection::protocolError(), 0);
    other.reset();
    client.key(XK_b, true);
    client.key(XK_b, false, 10);
    client.finish();
    ASSERT_TRUE(queue.runUntil([&] { return keys.size() == 3; }, 10));
    EXPECT_EQ(keys.back(), std::uint32_t(XK_b));

    monitor->remove(*token);
    EXPECT_EQ(openConnectionsOnceClosed(server, 1), 1u);  // the test's own client stays
}

TEST(X11HotkeyGrabs, PressesOfAGrabbedKeyComeToTheHandlerUntilReleased) {
    testsupport::XvfbServer server(320, 240);
    MainQueue queue;
    auto grabs = HotkeyGrabs::live(queue, server.display());
    std::vector<std::uint32_t> pressed;
    ASSERT_TRUE(grabs->install([&](std::uint32_t id) {
        EXPECT_TRUE(queue.isCurrent());
        pressed.push_back(id);
    }));
    auto escape = grabs->grab(XK_Escape, 0, 7);
    ASSERT_TRUE(escape);
    XTestClient client(server.display());
    client.key(XK_Escape, true);
    client.key(XK_Escape, false);
    // With Num Lock on the grab still holds.
    client.key(XK_Num_Lock, true);
    client.key(XK_Num_Lock, false);
    client.key(XK_Escape, true);
    client.key(XK_Escape, false);
    client.key(XK_Num_Lock, true);
    client.key(XK_Num_Lock, false);
    // Shift-Escape is another key.
    client.key(XK_Shift_L, true);
    client.key(XK_Escape, true);
    client.key(XK_Escape, false);
    client.key(XK_Shift_L, false);
    ASSERT_TRUE(queue.runUntil([&] { return pressed.size() >= 2; }, 10));
    queue.runFor(0.2);
    EXPECT_EQ(pressed, (std::vector<std::uint32_t>{7, 7}));

    grabs->release(*escape);
    client.key(XK_Escape, true);
    client.key(XK_Escape, false);
    client.finish();
    queue.runFor(0.2);
    EXPECT_EQ(pressed.size(), 2u);
}

TEST(X11HotkeyGrabs, AKeyAnotherClientHoldsIsRefused) {
    testsupport::XvfbServer server(320, 240);
    MainQueue queue;
    XTestClient other(server.display());
    XGrabKey(other.display(), other.keycode(XK_F5), 0, DefaultRootWindow(other.display()), False, GrabModeAsync,
             GrabModeAsync);
    other.finish();
    auto grabs = HotkeyGrabs::live(queue, server.display());
    ASSERT_TRUE(grabs->install([](std::uint32_t) {}));
    EXPECT_FALSE(grabs->grab(XK_F5, 0, 1));
    // Refused whole: none of its variants stayed with us, so the other client can take them.
    XGrabKey(other.display(), other.keycode(XK_F5), LockMask, DefaultRootWindow(other.display()), False, GrabModeAsync,
             GrabModeAsync);
    other.finish();
    EXPECT_TRUE(grabs->grab(XK_F5, Modifier::control, 2));
    EXPECT_TRUE(grabs->grab(XK_Escape, 0, 3));
}

TEST(X11Keyboard, TheControlChordReleasesHeldModifiersAroundIt) {
    testsupport::XvfbServer server(320, 240);
    MainQueue queue;
    auto keyboard = Keyboard::live(server.display());
    ASSERT_TRUE(keyboard->available());
    auto layout = keyboard->controlLayout();
    EXPECT_EQ(layout[55], "v");  // Xvfb's default keymap is the US one

    auto monitor = EventMonitor::live(queue, server.display());
    std::vector<InputEvent> seen;
    ASSERT_TRUE(monitor->add([&](const InputEvent& event) { seen.push_back(event); }));
    XTestClient user(server.display());
    user.key(XK_Shift_L, true);
    user.key(XK_Alt_L, true);
    user.finish();
    ASSERT_TRUE(queue.runUntil([&] { return seen.size() >= 2; }, 10));
    seen.clear();
    keyboard->postControlChord(55);
    ASSERT_TRUE(queue.runUntil([&] { return seen.size() >= 7; }, 10));
    queue.runFor(0.1);
    // Shift and Alt go up, Control and V go down, Control up, Shift and Alt down again.
    std::vector<std::uint32_t> modifiers;
    for (const auto& event : seen) modifiers.push_back(event.modifiers);
    const std::uint32_t both = Modifier::shift | Modifier::alt;
    EXPECT_EQ(modifiers.front() & both, Modifier::alt);
    const auto v = std::find_if(seen.begin(), seen.end(), [](const InputEvent& e) { return e.kind == InputEvent::Kind::keyDown; });
    ASSERT_NE(v, seen.end());
    EXPECT_EQ(v->keysym, static_cast<std::uint32_t>(XK_v));
    EXPECT_EQ(v->modifiers, Modifier::control);
    EXPECT_EQ(seen.back().modifiers, both);
}

TEST(X11Keyboard, KnowsWhenAnotherClientHoldsTheKeyboard) {
    testsupport::XvfbServer server(320, 240);
    auto keyboard = Keyboard::live(server.display());
    EXPECT_FALSE(keyboard->grabbedElsewhere());
    XTestClient holder(server.display());
    ASSERT_EQ(XGrabKeyboard(holder.display(), DefaultRootWindow(holder.display()), False, GrabModeAsync, GrabModeAsync,
                            CurrentTime),
              GrabSuccess);
    holder.finish();
    EXPECT_TRUE(keyboard->grabbedElsewhere());
    XUngrabKeyboard(holder.display(), CurrentTime);
    holder.finish();
    EXPECT_FALSE(keyboard->grabbedElsewhere());
}

}  // namespace
}  // namespace platform::input
