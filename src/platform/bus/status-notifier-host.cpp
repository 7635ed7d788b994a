#include "platform/bus/status-notifier-host.hpp"

#include <systemd/sd-bus.h>

namespace platform {

namespace {

constexpr uint64_t callTimeout = 1'000'000;  // microseconds

struct UserBus {
    sd_bus* bus = nullptr;
    UserBus() {
        if (sd_bus_open_user(&bus) < 0) bus = nullptr;
    }
    ~UserBus() { sd_bus_flush_close_unref(bus); }
};

}  // namespace

bool statusNotifierHostRuns() {
    UserBus user;
    if (!user.bus) return false;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int registered = 0;
    int status = sd_bus_message_new_method_call(user.bus, &call, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                "org.freedesktop.DBus.Properties", "Get");
    if (status >= 0) status = sd_bus_message_append(call, "ss", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered");
    if (status >= 0) status = sd_bus_message_set_auto_start(call, 0);
    if (status >= 0) status = sd_bus_call(user.bus, call, callTimeout, &error, &reply);
    if (status >= 0) status = sd_bus_message_read(reply, "v", "b", &registered);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    return status >= 0 && registered != 0;
}

std::optional<unsigned> portalColorScheme() {
    UserBus user;
    if (!user.bus) return std::nullopt;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t scheme = 0;
    int status = sd_bus_message_new_method_call(user.bus, &call, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                "org.freedesktop.portal.Settings", "Read");
    if (status >= 0) status = sd_bus_message_append(call, "ss", "org.freedesktop.appearance", "color-scheme");
    if (status >= 0) status = sd_bus_message_set_auto_start(call, 0);
    if (status >= 0) status = sd_bus_call(user.bus, call, callTimeout, &error, &reply);
    // Read wraps the value in a second variant.
    if (status >= 0) status = sd_bus_message_enter_container(reply, 'v', "v");
    if (status >= 0) status = sd_bus_message_read(reply, "v", "u", &scheme);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    if (status < 0) return std::nullopt;
    return scheme;
}

}  // namespace platform
