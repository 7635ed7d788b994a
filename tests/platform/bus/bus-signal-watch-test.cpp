// Signals sent with dbus-send on a private session bus, heard on the main queue.

#include "platform/bus/bus-signal-watch.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "support/environment.hpp"
#include "support/session-bus.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

// The name joins interface and member with a dot, and each argument is written as type:value. A
// failed assertion returns from this helper only; the calling test goes on.
void sendSignal(const testsupport::SessionBus& bus, const std::string& name, const std::vector<std::string>& arguments) {
    // The address is set through env for the child process, so the sender reaches the private bus
    // whatever this process has in its own environment.
    std::vector<std::string> argv{"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "dbus-send", "--session", "--type=signal",
                                  "/", name};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto sent = testsupport::runCommand(argv);
    ASSERT_EQ(sent.status, 0) << sent.error;
}

TEST(BusSignalWatch, HandsEachStringOfItsSignalToTheMainQueue) {
    testsupport::SessionBus bus;
    // The watch is given no address, so the variable must be set before it is constructed.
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
    // The senders run one after another and the wanted signals come first and last, so the
    // unwanted ones have been sent by the time both strings are in.
    ASSERT_TRUE(queue.runUntil([&] { return heard.size() == 2; }, 10.0));
    // Gives a surplus string time to arrive; the comparison of the whole list would then fail.
    queue.runFor(0.2);
    EXPECT_EQ(heard, (std::vector<std::string>{"expand", "hold on"}));

    // Released, it hears nothing more.
    watch.reset();
    sendSignal(bus, "com.tarnwick.dudid.trace.command", {"string:late"});
    // Silence can only be shown by waiting, so the queue runs on for a while before the count is
    // checked.
    queue.runFor(0.3);
    EXPECT_EQ(heard.size(), 2u);
}

TEST(BusSignalWatch, WithoutASessionBusItThrows) {
    // No socket exists at this path, so connecting fails at once and no bus daemon is needed.
    testsupport::ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillbay-bus");
    MainQueue queue;
    EXPECT_THROW(BusSignalWatch("com.tarnwick.dudid.trace", "command", [](std::string) {}, queue), std::runtime_error);
}

// The start-up's watches open without exceptions; where the bus is not there they answer the
// constructor's own sentence.
TEST(BusSignalWatch, OpenAnswersTheProblemTheConstructorThrows) {
    struct Case {
        const char* variable;
        BusSignalWatch::Bus bus;
        const char* sentenceStart;
    };
    // Each kind of bus is looked up through its own variable, so each row breaks only the one it
    // tests.
    const Case cases[] = {
        {"DBUS_SESSION_BUS_ADDRESS", BusSignalWatch::Bus::session, "the session bus cannot be reached: "},
        {"DBUS_SYSTEM_BUS_ADDRESS", BusSignalWatch::Bus::system, "the system bus cannot be reached: "},
    };
    MainQueue queue;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        testsupport::ScopedEnvironmentVariable address(c.variable, "unix:path=/nonexistent/quillbay-bus");
        // Stays empty if the constructor does not throw, and the comparison with the problem then
        // fails, as that must start with the sentence.
        std::string thrown;
        try {
            BusSignalWatch watch("com.tarnwick.dudid.trace", "command", [](std::string) {}, queue, c.bus);
        } catch (const std::runtime_error& error) {
            thrown = error.what();
        }
        const auto opening = BusSignalWatch::open("com.tarnwick.dudid.trace", "command", [](std::string) {}, queue, c.bus);
        EXPECT_EQ(opening.watch, nullptr);
        // rfind with position 0 tests for a prefix. The rest of the text, the cause, is only
        // compared with the constructor's.
        EXPECT_EQ(opening.problem.rfind(c.sentenceStart, 0), 0u) << opening.problem;
        EXPECT_EQ(opening.problem, thrown);
    }
}

// Open answers a watch and an empty problem on success, or a null watch and the reason on failure.
// The caller owns the watch, and resetting it ends the listening.
TEST(BusSignalWatch, AnOpenedWatchHearsItsSignal) {
    testsupport::SessionBus bus;
    testsupport::ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    MainQueue queue;
    std::vector<std::string> heard;
    auto opening = BusSignalWatch::open("com.tarnwick.dudid.trace", "command", [&](std::string text) { heard.push_back(std::move(text)); },
                                        queue);
    ASSERT_NE(opening.watch, nullptr) << opening.problem;
    EXPECT_EQ(opening.problem, "");
    sendSignal(bus, "com.tarnwick.dudid.trace.command", {"boolean:true"});
    ASSERT_TRUE(queue.runUntil([&] { return heard.size() == 1; }, 10.0));
    // A boolean argument is handed on as the text true, whereas the int32 in the first test was
    // passed over.
    EXPECT_EQ(heard, (std::vector<std::string>{"true"}));
    opening.watch.reset();
    sendSignal(bus, "com.tarnwick.dudid.trace.command", {"boolean:false"});
    queue.runFor(0.3);
    EXPECT_EQ(heard.size(), 1u);
}

}  // namespace
}  // namespace platform
