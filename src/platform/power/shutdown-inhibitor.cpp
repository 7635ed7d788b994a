/*
 * Takes logind's delay inhibitor and keeps it as one file descriptor, the object's only state,
 * where -1 means none is held. A hold opens a bus connection for a single call, copies the
 * descriptor out of the reply and drops the connection, whether or not logind agreed. Closing the
 * copy, by release or by the destructor, ends the delay.
 */
#include "platform/power/shutdown-inhibitor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {
namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* object = "/org/freedesktop/login1";
constexpr const char* interface = "org.freedesktop.login1.Manager";
constexpr std::uint64_t replyTimeoutMicroseconds = 2'000'000;

class LogindInhibitor final : public ShutdownInhibitor {
public:
    ~LogindInhibitor() override { release(); }

    std::optional<std::string> hold(const std::string& who, const std::string& why) override {
        // A second hold keeps the first descriptor: overwriting it would leave a delay that
        // nothing here could end.
        if (descriptor_ >= 0) return std::nullopt;
        sd_bus* bus = nullptr;
        int status = sd_bus_open_system(&bus);
        if (status < 0) return std::string("the system bus cannot be reached: ") + std::strerror(-status);
        // Asked on the main thread as a recording starts: a logind that hangs must not freeze it.
        sd_bus_set_method_call_timeout(bus, replyTimeoutMicroseconds);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        status = sd_bus_call_method(bus, service, object, interface, "Inhibit", &error, &reply, "ssss", "shutdown:sleep",
                                    who.c_str(), why.c_str(), "delay");
        int descriptor = -1;
        // The number read here still belongs to the reply, so it must be copied before the reply
        // is unreferenced below.
        if (status >= 0) status = sd_bus_message_read(reply, "h", &descriptor);
        std::optional<std::string> refusal;
        if (status >= 0) {
            // The reply owns its descriptor: ours is a copy that outlives it.
            descriptor_ = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
            if (descriptor_ < 0) refusal = std::string("the inhibitor could not be kept: ") + std::strerror(errno);
        } else if (sd_bus_error_is_set(&error)) {
            refusal = std::string(error.name) + (error.message ? std::string(": ") + error.message : std::string());
        } else {
            refusal = std::string("logind did not answer: ") + std::strerror(-status);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        // The descriptor holds the inhibitor on its own; the connection can go.
        sd_bus_flush_close_unref(bus);
        return refusal;
    }

    void release() override {
        if (descriptor_ >= 0) ::close(descriptor_);
        // Resetting makes a repeated release harmless; the old number may since belong to another
        // file.
        descriptor_ = -1;
    }

    bool held() const override { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

}  // namespace

std::unique_ptr<ShutdownInhibitor> makeLogindInhibitor() { return std::make_unique<LogindInhibitor>(); }

}  // namespace platform
