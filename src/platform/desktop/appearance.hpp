#pragma once
// What the desktop says of its look through the XDG desktop portal's settings
// (org.freedesktop.portal.Settings, namespace "org.freedesktop.appearance").

#include <optional>

namespace platform {

struct DesktopColor {
    double red = 0, green = 0, blue = 0;  // sRGB, 0 to 1
    bool operator==(const DesktopColor&) const = default;
};

// The user's accent colour ("accent-color"); none when there is no session bus, no portal,
// a portal without the setting, or a value outside 0 to 1 (the portal's word for unset).
// Asks the bus each time; it may wait up to a second for a portal being started.
std::optional<DesktopColor> readDesktopAccentColor();

}  // namespace platform
