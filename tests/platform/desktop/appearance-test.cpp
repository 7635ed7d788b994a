// The desktop's accent colour from a portal on a private bus: the newer and the older
// method's replies, the portal's unset value, and no portal at all.

#include "platform/desktop/appearance.hpp"

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/service-mock.hpp"
#include "support/session-bus.hpp"

namespace platform {
namespace {

using testsupport::ScopedEnvironmentVariable;
using testsupport::ServiceMock;

// The mock is given only these methods, so each case decides whether the portal looks new, with
// ReadOne, or old, with Read alone.
ServiceMock accentPortal(const std::vector<ServiceMock::Method>& methods) {
    return ServiceMock("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                       methods);
}

TEST(DesktopAccentColor, ReadsTheAppearanceSettingOfThePortal) {
    struct Case {
        std::string name;
        std::vector<ServiceMock::Method> methods;
        std::optional<DesktopColor> colour;
    };
    // Python that the mock runs at the start of a reply: any other namespace or key raises
    // NotFound, so a colour comes back only if the reader asked for exactly this setting.
    const std::string pick =
        "if args[0] != 'org.freedesktop.appearance' or args[1] != 'accent-color': raise dbus.exceptions.DBusException('no', name='org.freedesktop.portal.Error.NotFound')\n";
    const std::vector<Case> cases{
        {"ReadOne", {{"ReadOne", "ss", "v", pick + "ret = dbus.Struct((0.2, 0.4, 0.6), signature='ddd')"}}, DesktopColor{0.2, 0.4, 0.6}},
        // An older portal has Read only, its value wrapped in one more variant.
        {"Read",
         {{"Read", "ss", "v", pick + "ret = dbus.Struct((1.0, 0.5, 0.0), signature='ddd', variant_level=1)"}},
         DesktopColor{1.0, 0.5, 0.0}},
        // Out of range is the portal's unset accent.
        {"unset", {{"ReadOne", "ss", "v", pick + "ret = dbus.Struct((-1.0, -1.0, -1.0), signature='ddd')"}}, std::nullopt},
        {"not a colour", {{"ReadOne", "ss", "v", pick + "ret = dbus.UInt32(1)"}}, std::nullopt},
        {"no such key", {{"ReadOne", "ss", "v", "raise dbus.exceptions.DBusException('no', name='org.freedesktop.portal.Error.NotFound')"}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceMock portal = accentPortal(c.methods);
        // Has to be set before the read, which finds the session bus through it. Declared after
        // the mock, it goes out of scope first.
        ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", portal.address());
        const auto colour = readDesktopAccentColor();
        // Stops the test when only one side has a colour, because c.colour is dereferenced below
        // whenever one was read.
        ASSERT_EQ(colour.has_value(), c.colour.has_value());
        if (colour) {
            EXPECT_NEAR(colour->red, c.colour->red, 1e-12);
            EXPECT_NEAR(colour->green, c.colour->green, 1e-12);
            EXPECT_NEAR(colour->blue, c.colour->blue, 1e-12);
        }
    }
}

TEST(DesktopAccentColor, NoneWithoutAPortalOrABus) {
    {
        // Here the bus answers but the test starts no portal on it; in the second half the address
        // names a socket that is not there, so connecting itself fails. Both must end in nullopt,
        // not in an exception.
        testsupport::SessionBus bus;
        ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address());
        EXPECT_EQ(readDesktopAccentColor(), std::nullopt);
    }
    ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    EXPECT_EQ(readDesktopAccentColor(), std::nullopt);
}

}  // namespace
}  // namespace platform
