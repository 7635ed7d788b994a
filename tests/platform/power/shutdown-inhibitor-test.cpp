// logind's delay inhibitor from a mock login1 service on a private bus that stands in for
// the system bus, and its PrepareForShutdown signal heard through the bus watch.

#include "platform/power/shutdown-inhibitor.hpp"

#include <gtest/gtest.h>

#include "platform/bus/bus-signal-watch.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "support/environment.hpp"
#include "support/service-mock.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Inhibit hands out the write end of a pipe the mock keeps the read end of: the end of
// file on it says every copy of the inhibitor was closed.
testsupport::ServiceMock logindMock() {
    // The mock closes its own write end after wrapping it, because UnixFd holds a duplicate. Left
    // open, that descriptor would keep the pipe alive and the read end would never see the end of
    // file. Nothing is ever written to the pipe, so select with a zero timeout finds it readable
    // only once the last writer is gone.
    return testsupport::ServiceMock(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        {{"Inhibit", "ssss", "h",
          "import os\n"
          "reading, writing = os.pipe()\n"
          "self.inhibitorEnd = reading\n"
          "ret = dbus.types.UnixFd(writing)\n"
          "os.close(writing)\n"},
         {"InhibitorClosed", "", "b",
          "import select\n"
          "ret = bool(select.select([self.inhibitorEnd], [], [], 0)[0])\n"}});
}

TEST(ShutdownInhibitor, HoldsLogindsDelayInhibitorUntilReleased) {
    auto mock = logindMock();
    testsupport::ScopedEnvironmentVariable bus("DBUS_SYSTEM_BUS_ADDRESS", mock.address());
    auto inhibitor = makeLogindInhibitor();
    EXPECT_FALSE(inhibitor->held());
    // An empty optional means success; a failure would come back as text.
    EXPECT_EQ(inhibitor->hold("Quillbay", "A recording is being filed"), std::nullopt);
    EXPECT_TRUE(inhibitor->held());
    EXPECT_EQ(inhibitor->hold("Quillbay", "again"), std::nullopt);  // one inhibitor, one call
    // The second hold added no call and did not replace the reason given first. The arguments are
    // what is held up, who asks, why, and the mode.
    EXPECT_EQ(mock.calls(), (Calls{{"Inhibit", {"shutdown:sleep", "Quillbay", "A recording is being filed", "delay"}}}));

    // dbus-send is told to use the session bus, so the variable set just below must point there at
    // the mock before the lambda is first called.
    const auto closed = [] {
        return testsupport::runCommand({"dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.login1",
                                        "/org/freedesktop/login1", "org.freedesktop.login1.Manager.InhibitorClosed"})
            .output;
    };
    testsupport::ScopedEnvironmentVariable session("DBUS_SESSION_BUS_ADDRESS", mock.address());
    EXPECT_NE(closed().find("false"), std::string::npos);
    inhibitor->release();
    EXPECT_FALSE(inhibitor->held());
    // The mock polls without waiting, so release must have closed the descriptor by the time it
    // returns.
    EXPECT_NE(closed().find("true"), std::string::npos);
    inhibitor->release();  // nothing held: nothing happens
}

TEST(ShutdownInhibitor, ARefusalOrNoSystemBusIsSaidAndNothingIsHeld) {
    auto mock = testsupport::ServiceMock("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                         {{"Inhibit", "ssss", "h",
                                           "raise dbus.exceptions.DBusException('not for you', "
                                           "name='org.freedesktop.DBus.Error.AccessDenied')"}});
    {
        testsupport::ScopedEnvironmentVariable bus("DBUS_SYSTEM_BUS_ADDRESS", mock.address());
        auto refused = makeLogindInhibitor();
        // The error text joins the D-Bus error name and the service's message with a colon.
        EXPECT_EQ(refused->hold("Quillbay", "why"), "org.freedesktop.DBus.Error.AccessDenied: not for you");
        EXPECT_FALSE(refused->held());
    }
    testsupport::ScopedEnvironmentVariable none("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillbay-system-bus");
    auto alone = makeLogindInhibitor();
    // The wording of a failed connection is left open; only the presence of an error is required.
    EXPECT_TRUE(alone->hold("Quillbay", "why").has_value());
    EXPECT_FALSE(alone->held());
}

TEST(ShutdownInhibitor, PrepareForShutdownReachesTheMainQueueAsABoolean) {
    auto mock = logindMock();
    testsupport::ScopedEnvironmentVariable bus("DBUS_SYSTEM_BUS_ADDRESS", mock.address());
    MainQueue queue;
    std::vector<std::string> heard;
    // The watch must exist before the signals are sent, since D-Bus does not keep them for later
    // listeners. It is declared after the queue and the vector it refers to, so it is destroyed
    // before them.
    BusSignalWatch watch("org.freedesktop.login1.Manager", "PrepareForShutdown", [&](std::string value) { heard.push_back(value); },
                         queue, BusSignalWatch::Bus::system);
    mock.emitSignal("PrepareForShutdown", "b", "[true]");
    mock.emitSignal("PrepareForShutdown", "b", "[false]");
    // The queue runs until both signals are in or the limit passes. The comparison after it also
    // fixes their order and the text each boolean turns into.
    ASSERT_TRUE(queue.runUntil([&] { return heard.size() == 2; }, 10.0));
    EXPECT_EQ(heard, (std::vector<std::string>{"true", "false"}));
}

}  // namespace
}  // namespace platform
