/*
 * Reads the desktop's accent colour from the settings portal and checks the reply before passing
 * it on. A session bus connection is opened for each call; the newer portal method is tried first
 * and the older one when that gives no usable colour. Both replies go through one parser, as they
 * differ only in how many variants wrap the colour.
 */
#include "platform/desktop/appearance.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string_view>

#include "platform/bus/session-bus-connection.hpp"

namespace platform {
namespace {

constexpr const char* service = "org.freedesktop.portal.Desktop";
constexpr const char* object = "/org/freedesktop/portal/desktop";
constexpr const char* interface = "org.freedesktop.portal.Settings";
constexpr std::uint64_t replyTimeoutMicroseconds = 1'000'000;

// The colour inside the variant the reply holds: "(ddd)" itself (ReadOne) or one more
// variant around it (Read, the portal's older method).
std::optional<DesktopColor> colourOf(sd_bus_message* reply) {
    // Each pass enters one variant. A variant holding "(ddd)" is read on the first pass; one
    // holding "v" is entered and its contents read on the second. Deeper nesting gives none.
    for (int depth = 0; depth < 2; ++depth) {
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(reply, nullptr, &contents) < 0 || !contents) return std::nullopt;
        if (sd_bus_message_enter_container(reply, 'v', contents) < 0) return std::nullopt;
        if (std::string_view(contents) != "(ddd)") continue;
        DesktopColor colour;
        if (sd_bus_message_read(reply, "(ddd)", &colour.red, &colour.green, &colour.blue) < 0) return std::nullopt;
        // The negated test also refuses NaN, for which both comparisons are false.
        for (double component : {colour.red, colour.green, colour.blue})
            if (!(component >= 0 && component <= 1)) return std::nullopt;
        return colour;
    }
    return std::nullopt;
}

std::optional<DesktopColor> ask(sd_bus* bus, const char* method) {
    sd_bus_message* reply = callWithTwoStrings(bus, service, object, interface, method, "org.freedesktop.appearance", "accent-color",
                                               replyTimeoutMicroseconds, true);
    const std::optional<DesktopColor> colour = reply ? colourOf(reply) : std::nullopt;
    sd_bus_message_unref(reply);
    return colour;
}

}  // namespace

std::optional<DesktopColor> readDesktopAccentColor() {
    SessionBusConnection connection;
    if (!connection.bus()) return std::nullopt;
    std::optional<DesktopColor> colour = ask(connection.bus(), "ReadOne");
    if (!colour) colour = ask(connection.bus(), "Read");
    return colour;
}

}  // namespace platform
