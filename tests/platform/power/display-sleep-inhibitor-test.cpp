/*
 * Checks the inhibitor against a mock screen saver service on a private bus, then against bus
 * addresses where nothing answers. Success yields a cookie to release with; failure yields no
 * cookie and a D-Bus error name.
 */
#include "platform/power/display-sleep-inhibitor.hpp"

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/screen-saver-mock.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

using Calls = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST(DisplaySleepInhibitor, InhibitsAndReleasesThroughTheScreenSaverService) {
    testsupport::ScreenSaverMock mock;
    // The address is set before the inhibitor is made, so the calls reach the mock and not the
    // desktop's own service.
    testsupport::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", mock.address());
    auto inhibitor = makeSessionBusInhibitor();
    auto held = inhibitor->inhibit("Quillbay", "Quillbay is recording");
    ASSERT_TRUE(held.cookie);
    EXPECT_EQ(held.errorName, "");
    inhibitor->release(*held.cookie);
    inhibitor->release(*held.cookie);  // released once only
    // Two releases of one cookie may produce only one UnInhibit call, carrying the number that
    // Inhibit returned.
    EXPECT_EQ(mock.calls(), (Calls{{"Inhibit", {"Quillbay", "Quillbay is recording"}},
                                   {"UnInhibit", {std::to_string(*held.cookie)}}}));

    mock.refuse("org.freedesktop.DBus.Error.AccessDenied");
    auto refused = inhibitor->inhibit("Quillbay", "Quillbay is recording");
    EXPECT_FALSE(refused.cookie);
    EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.AccessDenied");
}

TEST(DisplaySleepInhibitor, NoSessionBusIsOneRefusalWithAName) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "file", "a file where the bus's folder should be");
    testsupport::writeFile(folder / "socket", "a file where the bus's socket should be");
    // The three paths fail differently, by a missing folder, a file in a folder's place and a file
    // that is no socket, yet callers see one error name.
    for (const std::string path : {"absent/bus", "file/bus", "socket"}) {
        SCOPED_TRACE(path);
        testsupport::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / path).string());
        auto refused = makeSessionBusInhibitor()->inhibit("Quillbay", "Quillbay is recording");
        EXPECT_FALSE(refused.cookie);
        EXPECT_EQ(refused.errorName, "org.freedesktop.DBus.Error.NoServer");
    }
}

}  // namespace
}  // namespace platform
