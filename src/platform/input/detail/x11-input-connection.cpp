#include "platform/input/detail/x11-input-connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

namespace platform::input::detail {
namespace {

// Each query puts the display on its extension's list, or finds that the server lacks it.
void useInputExtensions(Display* display) {
    int event = 0, error = 0, major = 0, minor = 0;
    XTestQueryExtension(display, &event, &error, &major, &minor);
    XExtensionVersion* version = XGetExtensionVersion(display, INAME);
    if (version && version != reinterpret_cast<XExtensionVersion*>(NoSuchExtension)) XFree(version);
}

}  // namespace

std::unique_ptr<X11Connection> openInputConnection(const std::optional<std::string>& name) {
    return X11Connection::open(name, &useInputExtensions);
}

}  // namespace platform::input::detail
