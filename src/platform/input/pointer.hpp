#pragma once
// Where the pointer is, in the X root window's coordinates (origin at the top left, y
// growing downwards); none without a display.

#include <optional>
#include <string>

#include "platform/ui/geometry.hpp"

namespace platform::input {

std::optional<ui::Point> pointerLocation(const std::optional<std::string>& display = std::nullopt);

}  // namespace platform::input
