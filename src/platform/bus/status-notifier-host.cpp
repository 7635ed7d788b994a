#include "platform/bus/status-notifier-host.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <systemd/sd-bus.h>

namespace platform {

namespace {

constexpr uint64_t notifierCallTimeout = 1'000'000;  // microseconds

// One connection to the session's bus for every question, opened on the first: a start
// asks three (the tray's host twice, the portal once) before its tray item can show, and each
// connection of its own cost a handshake with the bus. Opened again when the session's bus
// address changes or the connection has closed.
class UserBus {
public:
    UserBus() : hold_(mutex()) {
        Shared& shared = connection();
        const char* variable = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string address = variable ? variable : "";
        if (shared.bus && (shared.address != address || sd_bus_is_open(shared.bus) <= 0)) {
            sd_bus_flush_close_unref(shared.bus);
            shared.bus = nullptr;
        }
        if (!shared.bus && sd_bus_open_user(&shared.bus) < 0) shared.bus = nullptr;
        shared.address = address;
        bus = shared.bus;
    }

    sd_bus* bus = nullptr;

private:
    struct Shared {
        sd_bus* bus = nullptr;
        std::string address;
    };
    static Shared& connection() {
        static Shared shared;
        return shared;
    }
    static std::mutex& mutex() {
        static std::mutex lock;
        return lock;
    }
    // sd-bus connections are not for two threads at once.
    std::lock_guard<std::mutex> hold_;
};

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
    UserBus user;
    if (!user.bus) return false;
    sd_bus_message* reply = callWithTwoStrings(user.bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                               "org.freedesktop.DBus.Properties", "Get", "org.kde.StatusNotifierWatcher",
                                               "IsStatusNotifierHostRegistered");
    int registered = 0;
    const int status = reply ? sd_bus_message_read(reply, "v", "b", &registered) : -1;
    sd_bus_message_unref(reply);
    return status >= 0 && registered != 0;
}

std::optional<unsigned> portalColorScheme() {
    UserBus user;
    if (!user.bus) return std::nullopt;
    sd_bus_message* reply = callWithTwoStrings(user.bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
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
