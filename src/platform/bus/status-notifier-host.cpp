#include "platform/bus/status-notifier-host.hpp"

#include <systemd/sd-bus.h>

#include "platform/bus/session-bus-connection.hpp"

namespace platform {

namespace {

constexpr uint64_t notifierCallTimeout = 1'000'000;  // microseconds

// Calls method(first, second) of a service that runs (none is started for it); the reply, or
// none when it did not answer. The caller unrefs the reply.
sd_bus_message* callWithTwoStrings(sd_bus* bus, const char* service, const char* path, const char* interface, const char* method,
                                   const char* first, const char* second) {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int status = sd_bus_message_new_method_call(bus, &call, service, path, interface, method);
    if (status >= 0) status = sd_bus_message_append(call, "ss", first, second);
    if (status >= 0) status = sd_bus_message_set_auto_start(call, 0);
    if (status >= 0) status = sd_bus_call(bus, call, notifierCallTimeout, &error, &reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    if (status < 0) return sd_bus_message_unref(reply);
    return reply;
}

}  // namespace

bool statusNotifierHostRuns() {
    SessionBusConnection connection;
    if (!connection.bus()) return false;
    sd_bus_message* reply = callWithTwoStrings(connection.bus(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                               "org.freedesktop.DBus.Properties", "Get", "org.kde.StatusNotifierWatcher",
                                               "IsStatusNotifierHostRegistered");
    int registered = 0;
    const int status = reply ? sd_bus_message_read(reply, "v", "b", &registered) : -1;
    sd_bus_message_unref(reply);
    return status >= 0 && registered != 0;
}

std::optional<unsigned> portalColorScheme() {
    SessionBusConnection connection;
    if (!connection.bus()) return std::nullopt;
    sd_bus_message* reply = callWithTwoStrings(connection.bus(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                               "org.freedesktop.portal.Settings", "Read", "org.freedesktop.appearance",
                                               "color-scheme");
    uint32_t scheme = 0;
    // Read wraps the value in a second variant.
    int status = reply ? sd_bus_message_enter_container(reply, 'v', "v") : -1;
    if (status >= 0) status = sd_bus_message_read(reply, "v", "u", &scheme);
    sd_bus_message_unref(reply);
    if (status < 0) return std::nullopt;
    return scheme;
}

}  // namespace platform
