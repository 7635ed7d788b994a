// The live accessibility layer against another application on a private X server and
// session bus: the focus tracker finds its line edit with the caret, and its password
// field by role, as soon as the focus has moved.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/input/accessibility.hpp"
#include "support/environment.hpp"
#include "support/line-process.hpp"
#include "support/session-bus.hpp"
#include "support/xvfb-server.hpp"

namespace platform::input {
namespace {

// Asks again until the answer holds: focus events travel over the bus.
template <class Answer>
bool eventually(Answer answer, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (answer()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return answer();
}

TEST(AtspiAccessibility, FindsTheFocusedFieldItsCaretAndAPasswordField) {
    testsupport::XvfbServer server(640, 480);
    testsupport::SessionBus bus;
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable display("DISPLAY", server.display());
    testsupport::ScopedEnvironmentVariable session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    testsupport::ScopedEnvironmentVariable a11yBus("AT_SPI_BUS_ADDRESS", std::nullopt);

    auto accessibility = Accessibility::live();
    ASSERT_TRUE(eventually([&] { return accessibility->reachable(); }));
    EXPECT_EQ(accessibility->focusedElement(), nullptr);

    testsupport::LineProcess fields({{"bin/text-fields-app"},
                                     {{"QT_QPA_PLATFORM", "xcb"}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}},
                                     folder / "fields.log",
                                     {}});
    ASSERT_EQ(fields.readLine(), "ready");
    // Focus changes the application makes before it serves the bus are sent nowhere.
    ASSERT_TRUE(eventually([&] { return fields.ask("accessible") == "yes"; })) << fields.log();
    ASSERT_EQ(fields.ask("focus password"), "focused");
    std::shared_ptr<AccessibleElement> password;
    ASSERT_TRUE(eventually([&] {
        password = accessibility->focusedElement();
        return password && password->role() == "password text";
    })) << fields.log();

    // From then on a focus moved is seen as soon as the tracker is asked: the application
    // sent its events before it answered.
    ASSERT_EQ(fields.ask("focus plain"), "focused");
    auto plain = accessibility->focusedElement();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->role(), "text");
    auto caret = plain->caretRect();
    ASSERT_TRUE(caret);
    std::istringstream expected(fields.ask("caret"));
    double x = 0, y = 0, width = 0, height = 0;
    expected >> x >> y >> width >> height;
    EXPECT_NEAR(caret->x, x, 3);
    EXPECT_GT(caret->height, 0);
    EXPECT_NEAR(caret->midY(), y + height / 2, height);
    auto frame = plain->frame();
    ASSERT_TRUE(frame);
    EXPECT_GT(frame->width, 100);
    EXPECT_GE(caret->x, frame->x);
    EXPECT_LE(caret->maxX(), frame->maxX());

    ASSERT_EQ(fields.ask("focus password"), "focused");
    password = accessibility->focusedElement();
    ASSERT_TRUE(password);
    EXPECT_EQ(password->role(), "password text");
    // Without a window manager there is no active window, so no frontmost process.
    EXPECT_EQ(accessibility->frontmostProcess(), std::nullopt);
    fields.writeLine("quit");
}

// libatspi starts on the bus's own thread with its connection on GLib's default main context
// for a moment; the program's main thread, which runs that context, must not handle the
// connection meanwhile (libatspi is not thread-safe, and its connection's move to the bus's
// context frees what that thread's sends go through). The probe sends a message to the
// connection in that moment and waits for the main thread to have had its chance at it.
TEST(AtspiAccessibility, OnlyTheBusThreadHandlesTheConnectionAsItStarts) {
    testsupport::XvfbServer server(320, 240);
    testsupport::SessionBus bus;
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable a11yBus("AT_SPI_BUS_ADDRESS", std::nullopt);
    testsupport::LineProcess probe(
        {{"bin/atspi-start-probe"}, {{"DISPLAY", server.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, folder / "probe.log", {}});
    EXPECT_EQ(probe.readLine(60), "other") << probe.log();
}

// A thread that holds the default main context without running it, as Qt's does between its
// turns, still gets its answers when it asks before libatspi has started.
TEST(AtspiAccessibility, AThreadHoldingTheDefaultContextReachesTheBus) {
    testsupport::XvfbServer server(320, 240);
    testsupport::SessionBus bus;
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable a11yBus("AT_SPI_BUS_ADDRESS", std::nullopt);
    testsupport::LineProcess probe({{"bin/atspi-start-probe", "held"},
                                    {{"DISPLAY", server.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                                    folder / "probe.log",
                                    {}});
    EXPECT_EQ(probe.readLine(60), "reachable") << probe.log();
}

}  // namespace
}  // namespace platform::input
