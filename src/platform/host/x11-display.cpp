#include "platform/host/x11-display.hpp"

#include <cstdlib>

#include <X11/Xlib.h>

namespace platform {

std::optional<std::string> x11DisplayProblem() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return std::string("needs an X display, and DISPLAY is not set");
    Display* display = XOpenDisplay(name);
    if (!display) return "cannot open the X display " + std::string(name);
    XCloseDisplay(display);
    return std::nullopt;
}

}  // namespace platform
