/*
 * Asks two questions over the session bus, one about the tray and one about the colour scheme.
 * Each holds a SessionBusConnection for its own length, makes one call with two string arguments,
 * reads the reply and releases it. No bus, no answer and an unexpected reply type all end in the
 * same negative result.
 */
#include "platform/bus/status-notifier-host.hpp"

#include <systemd/sd-bus.h>

#include "platform/bus/session-bus-connection.hpp"

namespace platform {

namespace {

constexpr uint64_t notifierCallTimeout = 1'000'000;  // microseconds

}  // namespace

bool statusNotifierHostRuns() {
    SessionBusConnection connection;
    if (!connection.bus()) return false;
    sd_bus_message* reply = callWithTwoStrings(connection.bus(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                               "org.freedesktop.DBus.Properties", "Get", "org.kde.StatusNotifierWatcher",
                                               "IsStatusNotifierHostRegistered", notifierCallTimeout, false);
    int registered = 0;
    // The property arrives as a boolean inside a variant, and sd-bus writes booleans to an int.
    const int status = reply ? sd_bus_message_read(reply, "v", "b", &registered) : -1;
    sd_bus_message_unref(reply);
    return status >= 0 && registered != 0;
}

std::optional<unsigned> portalColorScheme() {
    SessionBusConnection connection;
    if (!connection.bus()) return std::nullopt;
    sd_bus_message* reply = callWithTwoStrings(connection.bus(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                               "org.freedesktop.portal.Settings", "Read", "org.freedesktop.appearance",
                                               "color-scheme", notifierCallTimeout, false);
    uint32_t scheme = 0;
    // Read wraps the value in a second variant.
    int status = reply ? sd_bus_message_enter_container(reply, 'v', "v") : -1;
    // The outer variant has been entered, so this reads the inner one. A portal that answers with
    // another type fails here and gives none.
    if (status >= 0) status = sd_bus_message_read(reply, "v", "u", &scheme);
    sd_bus_message_unref(reply);
    if (status < 0) return std::nullopt;
    return scheme;
}

}  // namespace platform
