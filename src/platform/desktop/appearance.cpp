#include "platform/desktop/appearance.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string_view>

namespace platform {
namespace {

constexpr const char* service = "org.freedesktop.portal.Desktop";
constexpr const char* object = "/org/freedesktop/portal/desktop";
constexpr const char* interface = "org.freedesktop.portal.Settings";
constexpr std::uint64_t replyTimeoutMicroseconds = 1'000'000;

// The colour inside the variant the reply holds: "(ddd)" itself (ReadOne) or one more
// variant around it (Read, the portal's older method).
std::optional<DesktopColor> colourOf(sd_bus_message* reply) {
    for (int depth = 0; depth < 2; ++depth) {
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(reply, nullptr, &contents) < 0 || !contents) return std::nullopt;
        if (sd_bus_message_enter_container(reply, 'v', contents) < 0) return std::nullopt;
        if (std::string_view(contents) != "(ddd)") continue;
        DesktopColor colour;
        if (sd_bus_message_read(reply, "(ddd)", &colour.red, &colour.green, &colour.blue) < 0) return std::nullopt;
        for (double component : {colour.red, colour.green, colour.blue})
            if (!(component >= 0 && component <= 1)) return std::nullopt;
        return colour;
    }
    return std::nullopt;
}

std::optional<DesktopColor> ask(sd_bus* bus, const char* method) {
    sd_bus_message* reply = nullptr;
    std::optional<DesktopColor> colour;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(bus, service, object, interface, method, &error, &reply, "ss", "org.freedesktop.appearance", "accent-color") >= 0)
        colour = colourOf(reply);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return colour;
}

}  // namespace

std::optional<DesktopColor> readDesktopAccentColor() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return std::nullopt;
    sd_bus_set_method_call_timeout(bus, replyTimeoutMicroseconds);
    std::optional<DesktopColor> colour = ask(bus, "ReadOne");
    if (!colour) colour = ask(bus, "Read");
    sd_bus_flush_close_unref(bus);
    return colour;
}

}  // namespace platform
