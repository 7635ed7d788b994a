#pragma once
// The accessibility tree of a host: what assistive technology reads, as plain values.
// The window exposes the same tree through Qt's accessibility bridge (AT-SPI).

#include <set>
#include <string>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {

struct AccessibilityNode {
    std::string id;  // stable while the element is shown; names it for performAction
    AccessibilityRole role = AccessibilityRole::group;
    std::string label;
    std::string value;
    std::string help;
    std::string hint;  // what using the element does
    std::string identifier;
    std::set<AccessibilityTrait> traits;
    Rect frame;  // in the host's points
    std::vector<std::string> actions;  // "press" for buttons, then the named actions
    bool focusable = false;
    bool focused = false;
    // A text field's caret and where its selection began, in bytes of value; equal when
    // nothing is selected.
    std::size_t caret = 0;
    std::size_t selectionAnchor = 0;
    std::vector<AccessibilityNode> children;

    // The first node, depth first, whose label is label.
    const AccessibilityNode* find(const std::string& label) const;
};

}  // namespace platform::ui
