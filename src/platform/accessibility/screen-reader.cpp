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
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int enabled = 0;
    int status = sd_bus_message_new_method_call(bus, &call, "org.a11y.Bus", "/org/a11y/bus",
                                                "org.freedesktop.DBus.Properties", "Get");
    if (status >= 0) status = sd_bus_message_append(call, "ss", "org.a11y.Status", name);
    if (status >= 0) status = sd_bus_message_set_auto_start(call, 0);
    if (status >= 0) status = sd_bus_call(bus, call, callTimeout, &error, &reply);
    if (status >= 0) status = sd_bus_message_read(reply, "v", "b", &enabled);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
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
