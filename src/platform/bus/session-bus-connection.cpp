#include "platform/bus/session-bus-connection.hpp"

#include <cstdlib>
#include <string>

#include <systemd/sd-bus.h>

namespace platform {

namespace {

struct SharedSessionBus {
    std::mutex mutex;  // sd-bus connections are not for two threads at once
    sd_bus* bus = nullptr;
    std::string address;  // of the session the connection was opened for
};

SharedSessionBus& sharedSessionBus() {
    static SharedSessionBus shared;
    return shared;
}

// What sd_bus_open_user connects to.
std::string sessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return address ? address : std::string("runtime:") + (runtime ? runtime : "");
}

sd_bus* openSessionBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return nullptr;
    return bus;
}

// Whether this thread holds the shared connection: trying the lock again from the thread
// that holds it would be undefined.
thread_local bool holding = false;

}  // namespace

SessionBusConnection::SessionBusConnection() {
    if (!holding) hold_ = std::unique_lock(sharedSessionBus().mutex, std::try_to_lock);
    if (!hold_.owns_lock()) {
        own_ = true;
        bus_ = openSessionBus();
        return;
    }
    holding = true;
    SharedSessionBus& shared = sharedSessionBus();
    const std::string address = sessionBusAddress();
    if (shared.bus) {
        // Reads what came meanwhile (the bus's signals to us), which also sees a bus that
        // has gone.
        while (sd_bus_process(shared.bus, nullptr) > 0) {
        }
        if (shared.address != address || sd_bus_is_open(shared.bus) <= 0) shared.bus = sd_bus_flush_close_unref(shared.bus);
    }
    if (!shared.bus) shared.bus = openSessionBus();
    shared.address = address;
    bus_ = shared.bus;
}

SessionBusConnection::~SessionBusConnection() {
    if (own_) sd_bus_flush_close_unref(bus_);
    if (hold_.owns_lock()) holding = false;
}

sd_bus_message* callWithTwoStrings(sd_bus* bus, const char* service, const char* path, const char* interface, const char* method,
                                   const char* first, const char* second, std::uint64_t timeoutMicroseconds, bool startsService) {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int status = sd_bus_message_new_method_call(bus, &call, service, path, interface, method);
    if (status >= 0) status = sd_bus_message_append(call, "ss", first, second);
    if (status >= 0 && !startsService) status = sd_bus_message_set_auto_start(call, 0);
    if (status >= 0) status = sd_bus_call(bus, call, timeoutMicroseconds, &error, &reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    if (status < 0) return sd_bus_message_unref(reply);
    return reply;
}

}  // namespace platform
