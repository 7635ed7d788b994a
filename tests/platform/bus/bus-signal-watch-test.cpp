// Signals sent with dbus-send on a private session bus, heard on the main queue.

#include "platform/bus/bus-signal-watch.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "support/environment.hpp"
#include "support/session-bus.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

void sendSignal(const testsupport::SessionBus& bus, const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "dbus-send", "--session", "--type=signal",
                                  "/", name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto sent = testsupport::runCommand(argv);
    ASSERT_EQ(sent.status, 0) << sent.error;
}

TEST(BusSignalWatch, HandsEachStringOfItsSignalToTheMainQueue) {
    testsupport::SessionBus bus;
    testsupport::ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    MainQueue queue;
    std::vector<std::string> heard;
    auto watch = std::make_unique<BusSignalWatch>("com.tarnwick.dudid.trace", "command",
                                                  [&](std::string text) {
                                                      EXPECT_TRUE(queue.isCurrent());
                                                      heard.push_back(std::move(text));
                                                  },
                                                  queue);
    sendSignal(bus, "com.tarnwick.dudid.trace.command", {"string:expand"});
    sendSignal(bus, "com.tarnwick.dudid.trace.other", {"string:not this member"});
    sendSignal(bus, "com.tarnwick.dudid.trace.command", {"int32:7"});  // not a string
    sendSignal(bus, "com.tarnwick.dudid.trace.command", {});  // nothing at all
    sendSignal(bus, "com.tarnwick.dudid.trace.command", {"string:hold on"});
    ASSERT_TRUE(queue.runUntil([&] { return heard.size() == 2; }, 10.0));
    queue.runFor(0.2);
    EXPECT_EQ(heard, (std::vector<std::string>{"expand", "hold on"}));

    // Released, it hears nothing more.
    watch.reset();
    sendSignal(bus, "com.tarnwick.dudid.trace.command", {"string:late"});
    queue.runFor(0.3);
    EXPECT_EQ(heard.size(), 2u);
}

TEST(BusSignalWatch, WithoutASessionBusItThrows) {
    testsupport::ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillbay-bus");
    MainQueue queue;
    EXPECT_THROW(BusSignalWatch("com.tarnwick.dudid.trace", "command", [](std::string) {}, queue), std::runtime_error);
}

}  // namespace
}  // namespace platform
