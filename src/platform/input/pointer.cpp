/*
 * Asks the X server for the pointer over a connection opened for this one call, and gives nothing
 * when no connection opens.
 */
#include "platform/input/pointer.hpp"

#include <X11/Xlib.h>

#include "platform/input/detail/x11-input-connection.hpp"
#include "platform/x11/x11-connection.hpp"

namespace platform::input {

std::optional<ui::Point> pointerLocation(const std::optional<std::string>& display) {
    auto connection = detail::openInputConnection(display);
    if (!connection) return std::nullopt;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned int mask = 0;
    // False means the pointer is on another screen than this root.
    if (!XQueryPointer(connection->display(), connection->root(), &root, &child, &rootX, &rootY, &x, &y, &mask))
        return std::nullopt;
    return ui::Point{double(rootX), double(rootY)};
}

}  // namespace platform::input
