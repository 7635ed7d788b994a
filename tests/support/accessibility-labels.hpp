#pragma once
// What a screen reader hears of a view: every label of its accessibility tree, depth first,
// read after one layout in a host of the size on a manual clock (after two when the view is
// to be heard as it is once on screen, what it does as it appears done).

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/host.hpp"

namespace testsupport {

// Every label of the tree, depth first.
inline std::vector<std::string> labelsOf(const platform::ui::AccessibilityNode& tree) {
    std::vector<std::string> labels;
    std::function<void(const platform::ui::AccessibilityNode&)> walk = [&](const platform::ui::AccessibilityNode& node) {
        if (!node.label.empty()) labels.push_back(node.label);
        for (const auto& child : node.children) walk(child);
    };
    walk(tree);
    return labels;
}

inline std::vector<std::string> accessibilityLabels(const platform::ui::View& view, platform::ui::Size size, bool appeared = false) {
    platform::ui::ManualFrameClock clock;
    platform::ui::ViewHost host(view, size, &clock);
    if (appeared) host.update();
    return labelsOf(host.accessibilityTree());
}

// Whether a label holds the part.
inline bool anyLabelHolds(const std::vector<std::string>& labels, std::string_view part) {
    return std::any_of(labels.begin(), labels.end(), [&](const std::string& label) { return label.find(part) != std::string::npos; });
}

}  // namespace testsupport
