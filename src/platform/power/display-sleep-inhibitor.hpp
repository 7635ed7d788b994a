#pragma once
// Keeping the display awake through the desktop's screen saver service
// (org.freedesktop.ScreenSaver on the session bus).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class DisplaySleepInhibitor {
public:
    struct Result {
        std::optional<std::uint32_t> cookie;  // present when the inhibition holds
        std::string errorName;  // the D-Bus error name of a refusal
    };

    virtual ~DisplaySleepInhibitor() = default;
    virtual Result inhibit(const std::string& application, const std::string& reason) = 0;
    virtual void release(std::uint32_t cookie) = 0;
};

// The session bus at $DBUS_SESSION_BUS_ADDRESS, else the user's runtime folder. The
// connection stays open while an inhibition holds: services drop the inhibitions of a
// connection that closes.
std::unique_ptr<DisplaySleepInhibitor> makeSessionBusInhibitor();

}  // namespace platform
