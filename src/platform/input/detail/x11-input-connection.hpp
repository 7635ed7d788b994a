#pragma once
// A connection of the input layer's own to the X display, with the extensions it uses on
// its connections (XInput and XTest) taken into use as it opens: see X11Connection::Prepare.

#include <memory>
#include <optional>
#include <string>

#include "platform/x11/x11-connection.hpp"

namespace platform::input::detail {

// The display named (else $DISPLAY); none when it cannot be opened.
std::unique_ptr<X11Connection> openInputConnection(const std::optional<std::string>& name);

}  // namespace platform::input::detail
