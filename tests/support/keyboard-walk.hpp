#pragma once
// The keyboard's walk through a window: Tab from nothing focused until the focus comes back
// to where it started, then Shift-Tab round again, each stop named as assistive technology
// reads it. A sound window has stops, names every one, and walks back the way it came. A stop
// is told by the focused element's path, so a view must not focus nothing on Tab.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/host.hpp"

namespace testsupport {

struct KeyboardStop {
    std::string path;  // of the focused element
    std::string name;  // its node's label, else its value; empty when it has neither
    bool operator==(const KeyboardStop&) const = default;
};

struct KeyboardWalk {
    std::vector<KeyboardStop> forward;   // from the first stop on, once round
    std::vector<KeyboardStop> backward;  // from the first stop back, once round
};

namespace detail {

inline const platform::ui::AccessibilityNode* focusedNode(const platform::ui::AccessibilityNode& node) {
    if (node.focused) return &node;
    for (const auto& child : node.children)
        if (const auto* found = focusedNode(child)) return found;
    return nullptr;
}

inline KeyboardStop stopOf(platform::ui::ViewHost& host) {
    host.update();
    const auto tree = host.accessibilityTree();
    const auto* node = focusedNode(tree);
    return {host.focusedPath(), node ? (!node->label.empty() ? node->label : node->value) : std::string()};
}

}  // namespace detail

// Presses Tab (forward) or Shift-Tab; false when nothing took it.
using TabKey = std::function<bool(bool forward)>;

// Tab goes to the host, unless tab presses it another way (through a window, so that what
// watches the keyboard sees it). At most limit stops each way; a walk that does not come round
// by then is cut there.
inline KeyboardWalk keyboardWalk(platform::ui::ViewHost& host, TabKey tab = {}, std::size_t limit = 600) {
    if (!tab) tab = [&host](bool forward) { return host.keyPressed({platform::ui::Key::tab, "\t", !forward, false, false}); };
    KeyboardWalk walk;
    if (!tab(true)) return walk;
    const KeyboardStop first = detail::stopOf(host);
    walk.forward.push_back(first);
    while (walk.forward.size() < limit && tab(true)) {
        const KeyboardStop stop = detail::stopOf(host);
        if (stop.path == first.path) break;
        walk.forward.push_back(stop);
    }
    walk.backward.push_back(first);
    while (walk.backward.size() < limit && tab(false)) {
        const KeyboardStop stop = detail::stopOf(host);
        if (stop.path == first.path) break;
        walk.backward.push_back(stop);
    }
    return walk;
}

// What every window's walk passes: at least one stop, every stop named, and Shift-Tab visiting
// the stops of Tab in the reverse order, as many of them.
inline void expectSoundWalk(const KeyboardWalk& walk) {
    ASSERT_FALSE(walk.forward.empty()) << "no keyboard stop";
    for (std::size_t i = 0; i < walk.forward.size(); ++i)
        EXPECT_FALSE(walk.forward[i].name.empty()) << "stop " << i << " has no name: " << walk.forward[i].path;
    ASSERT_EQ(walk.backward.size(), walk.forward.size()) << "Tab and Shift-Tab walk differently";
    std::vector<KeyboardStop> back(walk.backward.begin() + 1, walk.backward.end());
    std::reverse(back.begin(), back.end());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), walk.forward.begin() + 1)) << "Shift-Tab does not retrace Tab";
}

}  // namespace testsupport
