/*
 * Reads and sets two boolean properties of the accessibility service over D-Bus. Each call opens
 * its own session bus connection and keeps no state afterwards. Both getters go through
 * readStatus, which turns a missing bus, a failed call or an unexpected reply type into nullopt.
 */
#include "platform/accessibility/screen-reader.hpp"

#include <systemd/sd-bus.h>

#include "platform/bus/session-bus-connection.hpp"

namespace platform {

namespace {

constexpr uint64_t callTimeout = 2'000'000;  // microseconds

// The status property name, read without starting the bus on a desktop that runs none.
std::optional<bool> readStatus(const char* name) {
    SessionBusConnection connection;
    sd_bus* bus = connection.bus();
    if (!bus) return std::nullopt;
    sd_bus_message* reply = callWithTwoStrings(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                               "org.a11y.Status", name, callTimeout, false);
    int enabled = 0;
    // The property arrives as a boolean inside a variant, and sd-bus stores a boolean in an int. A
    // null reply takes the same failure path as an unreadable one.
    const int status = reply ? sd_bus_message_read(reply, "v", "b", &enabled) : -1;
    sd_bus_message_unref(reply);
    if (status < 0) return std::nullopt;
    return enabled != 0;
}

}  // namespace

bool screenReaderEnabled() { return readStatus("ScreenReaderEnabled").value_or(false); }

std::optional<bool> accessibilityBusEnabled() { return readStatus("IsEnabled"); }

bool setAccessibilityBusEnabled(bool enabled) {
    SessionBusConnection connection;
    if (!connection.bus()) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int status = sd_bus_set_property(connection.bus(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", "IsEnabled", &error, "b",
                                           int(enabled));
    sd_bus_error_free(&error);
    return status >= 0;
}

}  // namespace platform
