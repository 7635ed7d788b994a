#include "platform/bus/status-notifier-host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/session-bus.hpp"
#include "support/status-notifier-watcher.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

// Every question goes over one connection that stays open, opened again on the bus of a
// new session; the answers are each bus's own.
TEST(StatusNotifierHost, AsksEveryQuestionOverOneConnectionToTheSessionsBus) {
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string before = saved ? saved : "";
    struct Case {
        const char* name;
        bool withWatcher;  // a StatusNotifierWatcher with a host runs on the bus
    };
    for (const Case c : {Case{"a watcher with a host", true}, Case{"no watcher", false}, Case{"a watcher again", true}}) {
        SCOPED_TRACE(c.name);
        testsupport::SessionBus plain;
        testsupport::StatusNotifierWatcher watcher;
        const std::string address = c.withWatcher ? watcher.address() : plain.address();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        const int idle = testsupport::connectionsOnBus(address);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(statusNotifierHostRuns(), c.withWatcher);
            // No portal runs on these buses, and none is started.
            EXPECT_EQ(portalColorScheme(), std::nullopt);
        }
        EXPECT_EQ(testsupport::connectionsOnBus(address), idle + 1);
    }
    if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", before.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace platform
