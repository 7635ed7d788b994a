#include "platform/power/display-sleep-inhibitor.hpp"

#include <systemd/sd-bus.h>

#include <set>

namespace platform {
namespace {

constexpr const char* service = "org.freedesktop.ScreenSaver";
constexpr const char* object = "/org/freedesktop/ScreenSaver";
constexpr const char* interface = "org.freedesktop.ScreenSaver";
constexpr const char* noSessionBus = "org.freedesktop.DBus.Error.NoServer";

class SessionBusInhibitor final : public DisplaySleepInhibitor {
public:
    ~SessionBusInhibitor() override { close(); }

    Result inhibit(const std::string& application, const std::string& reason) override {
        Result result;
        if (!bus_ && sd_bus_open_user(&bus_) < 0) {
            // However the connection failed (no socket there, a file where its folder should
            // be, a refusal), there is no session bus to ask: one refusal, by one name.
            bus_ = nullptr;
            result.errorName = noSessionBus;
            return result;
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int status = sd_bus_call_method(bus_, service, object, interface, "Inhibit", &error, &reply, "ss",
                                        application.c_str(), reason.c_str());
        std::uint32_t cookie = 0;
        if (status >= 0) status = sd_bus_message_read(reply, "u", &cookie);
        if (status >= 0) {
            result.cookie = cookie;
            held_.insert(cookie);
        } else {
            // A failure before any reply has no D-Bus name of its own; sd-bus gives the errno one.
            if (!sd_bus_error_is_set(&error)) sd_bus_error_set_errno(&error, status);
            result.errorName = error.name ? error.name : "org.freedesktop.DBus.Error.Failed";
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (held_.empty()) close();
        return result;
    }

    void release(std::uint32_t cookie) override {
        if (!held_.erase(cookie) || !bus_) return;
        sd_bus_call_method(bus_, service, object, interface, "UnInhibit", nullptr, nullptr, "u", cookie);
        if (held_.empty()) close();
    }

private:
    void close() {
        if (bus_) sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

    sd_bus* bus_ = nullptr;
    std::set<std::uint32_t> held_;
};

}  // namespace

std::unique_ptr<DisplaySleepInhibitor> makeSessionBusInhibitor() { return std::make_unique<SessionBusInhibitor>(); }

}  // namespace platform
