#pragma once
// Hover and keyboard focus as a picture shows them: the pointer moved onto one element of
// a view and the focus moved to another through the host's own input, their looks taken
// at once rather than eased in, so a still drawing shows the end of each animation.

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {
class ViewHost;
}

namespace quillbay::harness {

// An element of the view: the first, depth first, whose accessibility identifier or else
// label is this.
using InputTarget = std::string;

// A choice from the menu that a click on an element opens, as the pointer makes it.
struct MenuChoice {
    // The element: the first, depth first, whose identifier is this or whose label begins
    // with it, since an element that speaks for a row begins with its first part's words.
    InputTarget target;
    std::string item;  // the title of an enabled item of that menu
    bool operator==(const MenuChoice&) const = default;
};

struct RestingInput {
    std::optional<InputTarget> pointer;  // the pointer rests on its middle; none: off the view
    std::optional<InputTarget> focus;  // Tab moves the focus until it lands there; none: no focus
    // Pressed first, in order, as an assistive client presses them: what the view does
    // then (and the effects it was given answer) is what the picture shows.
    std::vector<InputTarget> presses = {};
    // Laid out once before anything else, so that what the views do as they come on screen
    // (a note screen's loading) is what the picture shows.
    bool appeared = false;
    // Made after the presses, in order, as the presses are.
    std::vector<MenuChoice> choices = {};
    bool operator==(const RestingInput&) const = default;
};

// Presses the element through its accessibility action; false when the view shows no such
// element or it takes no press.
bool pressOn(platform::ui::ViewHost& host, const InputTarget& target);

// Clicks the element where a click opens a menu holding the item, the first such point from
// its top leading corner, and runs the item; false when the view shows no such element, or
// no click on it opens such a menu.
bool chooseFrom(platform::ui::ViewHost& host, const MenuChoice& choice);

// The input's presses, then its choices. A choice the view does not offer throws
// std::logic_error: the state the picture is drawn in would not be reached.
void pressAndChoose(platform::ui::ViewHost& host, const RestingInput& input);

// Draws the view once, as platform::ui::renderView does, after the input's presses and with
// the pointer and focus resting where it says; a target the view does not show takes no input.
platform::ui::Image renderWithInput(const platform::ui::View& view, platform::ui::Size size, double scale,
                                    platform::ui::Color ground, const RestingInput& input);

}  // namespace quillbay::harness
