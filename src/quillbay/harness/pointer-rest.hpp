#pragma once
// Hover as a picture shows it: the pointer moved onto one element of a view through the
// host's own input, the hover looks taken at once rather than eased in, so a still drawing
// shows the end of each hover animation.

#include <optional>
#include <string>

#include "platform/ui/color.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/view.hpp"

namespace quillbay::harness {

// The element the pointer rests on: the first, depth first, whose accessibility
// identifier or else label is this.
using PointerTarget = std::string;

// Draws the view once, as platform::ui::renderView does, with the pointer resting on the
// middle of the target's frame; no target, or one the view does not show, rests nowhere.
platform::ui::Image renderWithPointer(const platform::ui::View& view, platform::ui::Size size, double scale,
                                      platform::ui::Color ground, const std::optional<PointerTarget>& target);

}  // namespace quillbay::harness
