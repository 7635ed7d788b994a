// The desktop's questions over the session bus share one connection: the tray's host, the
// portal's colour scheme and accent, the accessibility bus's switches and the file manager,
// counted by the bus itself.

#include "platform/bus/session-bus-connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility/screen-reader.hpp"
#include "platform/bus/status-notifier-host.hpp"
#include "platform/desktop/appearance.hpp"
#include "platform/desktop/file-manager.hpp"
#include "support/environment.hpp"
#include "support/service-mock.hpp"
#include "support/session-bus.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

using testsupport::ScopedEnvironmentVariable;
using testsupport::ServiceMock;

constexpr const char* fileManager = "org.freedesktop.FileManager1";

ServiceMock fileManagerMock(const std::string& code) {
    return ServiceMock(fileManager, "/org/freedesktop/FileManager1", fileManager, {{"ShowItems", "ass", "", code}});
}

// Every question of the desktop once, each checked against what a bus with only a file
// manager answers, or no bus at all: nothing else runs there, and none is started.
void askEveryQuestion(bool busAnswers) {
    EXPECT_FALSE(statusNotifierHostRuns());
    EXPECT_EQ(portalColorScheme(), std::nullopt);
    EXPECT_EQ(readDesktopAccentColor(), std::nullopt);
    EXPECT_FALSE(screenReaderEnabled());
    EXPECT_EQ(accessibilityBusEnabled(), std::nullopt);
    EXPECT_FALSE(setAccessibilityBusEnabled(true));
    EXPECT_EQ(showItemsInFileManager({"file:///a%20note.md"}), busAnswers);
}

TEST(SessionBusConnection, EveryQuestionOfTheDesktopGoesOverOneConnectionOpenedAgainAfterABusIsMissing) {
    struct Case {
        const char* name;
        bool bus;  // a session bus runs; else the address names none
    };
    for (const Case c : {Case{"a bus", true}, Case{"no bus", false}, Case{"a bus again", true}}) {
        SCOPED_TRACE(c.name);
        if (!c.bus) {
            ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
            for (int i = 0; i < 2; ++i) askEveryQuestion(false);
            continue;
        }
        ServiceMock manager = fileManagerMock("");
        ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", manager.address());
        const int idle = testsupport::connectionsOnBus(manager.address());
        const int accepted = testsupport::connectionsAcceptedByBus(manager.address());
        for (int i = 0; i < 2; ++i) askEveryQuestion(true);
        // One opened (the asking dbus-send's own aside), and it stays open.
        EXPECT_EQ(testsupport::connectionsAcceptedByBus(manager.address()), accepted + 2);
        EXPECT_EQ(testsupport::connectionsOnBus(manager.address()), idle + 1);
        EXPECT_EQ(manager.calls().size(), 2u);
    }
}

// A question asked while another thread waits on a reply takes a connection of its own
// rather than waiting, and closes it after.
TEST(SessionBusConnection, AQuestionAskedWhileAnotherAwaitsItsReplyDoesNotWaitForIt) {
    testsupport::TemporaryFolder folder;
    const std::filesystem::path asked = folder / "asked", gate = folder / "answer";
    // The file manager, asked, answers once the test lets it (or after ten seconds). It
    // answers nothing else meanwhile.
    ServiceMock manager = fileManagerMock("import os, time\nopen('" + asked.string() + "', 'w').close()\n" +
                                          "for _ in range(1000):\n    if os.path.exists('" + gate.string() +
                                          "'): break\n    time.sleep(0.01)\n");
    ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", manager.address());
    EXPECT_FALSE(statusNotifierHostRuns());  // the shared connection, opened
    const int idle = testsupport::connectionsOnBus(manager.address());
    const int accepted = testsupport::connectionsAcceptedByBus(manager.address());

    std::atomic<bool> answered = false;
    std::thread waiting([&] {
        EXPECT_TRUE(showItemsInFileManager({"file:///a%20note.md"}));
        answered = true;
    });
    while (!std::filesystem::exists(asked)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(statusNotifierHostRuns());
    EXPECT_FALSE(answered) << "the question waited for the file manager's reply";
    EXPECT_EQ(testsupport::connectionsAcceptedByBus(manager.address()), accepted + 2) << "one of its own";
    // Its own connection was closed with it; the bus lists the name until it has read the close.
    int afterQuestion = testsupport::connectionsOnBus(manager.address());
    for (int tries = 0; afterQuestion > idle && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        afterQuestion = testsupport::connectionsOnBus(manager.address());
    }
    EXPECT_EQ(afterQuestion, idle);
    testsupport::writeFile(gate, "");
    waiting.join();
    EXPECT_TRUE(answered);
    const int beforeLast = testsupport::connectionsAcceptedByBus(manager.address());
    EXPECT_FALSE(statusNotifierHostRuns());
    EXPECT_EQ(testsupport::connectionsAcceptedByBus(manager.address()), beforeLast + 1) << "the shared one, none of its own";
    EXPECT_EQ(testsupport::connectionsOnBus(manager.address()), idle);
}

// A question asked inside another on the same thread takes a connection of its own, as one
// from another thread does, and the shared one is there again after both.
TEST(SessionBusConnection, AQuestionInsideAnotherOnTheSameThreadTakesOneOfItsOwn) {
    ServiceMock manager = fileManagerMock("");
    ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", manager.address());
    sd_bus* shared = nullptr;
    {
        SessionBusConnection outer;
        shared = outer.bus();
        ASSERT_NE(shared, nullptr);
        const int accepted = testsupport::connectionsAcceptedByBus(manager.address());
        {
            SessionBusConnection inner;
            EXPECT_NE(inner.bus(), nullptr);
            EXPECT_NE(inner.bus(), shared);
            EXPECT_TRUE(showItemsInFileManager({"file:///a%20note.md"}));
        }
        // The inner one and the file manager's question each took one of their own (and the
        // count's own dbus-send one more).
        EXPECT_EQ(testsupport::connectionsAcceptedByBus(manager.address()), accepted + 3);
    }
    SessionBusConnection again;
    EXPECT_EQ(again.bus(), shared);
    EXPECT_EQ(manager.calls().size(), 1u);
}

}  // namespace
}  // namespace platform
