#pragma once
// The keyboard's walk through a window: Tab from nothing focused until the focus comes back
// to where it started, then Shift-Tab round again, each stop named as assistive technology
// reads it. A sound window has stops, names every one, and walks back the way it came. A stop
// is told by the focused element's path, so a view must not focus nothing on Tab.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/window.hpp"

namespace testsupport {

struct KeyboardStop {
    std::string path;  // of the focused element
    std::string name;  // its node's label, else its value; empty when it has neither
    std::string node;  // the id of the focused accessibility node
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

// WCAG 2.0's relative luminance of a colour seen over ground.
inline double luminance(const platform::ui::Color& colour, const platform::ui::Color& ground) {
    auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    auto seen = [&](double c, double g) { return c * colour.alpha + g * (1 - colour.alpha); };
    return 0.2126 * linear(seen(colour.red, ground.red)) + 0.7152 * linear(seen(colour.green, ground.green)) +
           0.0722 * linear(seen(colour.blue, ground.blue));
}

inline double contrast(double a, double b) { return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05); }

inline KeyboardStop stopOf(platform::ui::ViewHost& host) {
    host.update();
    const auto tree = host.accessibilityTree();
    const auto* node = focusedNode(tree);
    if (!node) return {host.focusedPath(), {}, {}};
    return {host.focusedPath(), !node->label.empty() ? node->label : node->value, node->id};
}

}  // namespace detail

// Presses Tab (forward) or Shift-Tab; false when nothing took it.
using TabKey = std::function<bool(bool forward)>;

// Tab and Shift-Tab sent to a live window, so that what watches the keyboard sees them; false
// once nothing is focused.
inline TabKey windowTab(platform::ui::Window& window) {
    return [&window](bool forward) {
        window.sendKey(platform::ui::Key::tab, !forward);
        window.host().update();
        return !window.host().focusedPath().empty();
    };
}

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

// The controls of the host's accessibility tree that no stop of walk reached, by label: a
// button, link, switch, check box, slider or text field that can be used now.
inline std::vector<std::string> unreachedControls(platform::ui::ViewHost& host, const KeyboardWalk& walk) {
    using platform::ui::AccessibilityRole;
    std::vector<std::string> unreached;
    std::function<void(const platform::ui::AccessibilityNode&)> visit = [&](const platform::ui::AccessibilityNode& node) {
        const bool control = node.role == AccessibilityRole::button || node.role == AccessibilityRole::link ||
                             node.role == AccessibilityRole::switchControl || node.role == AccessibilityRole::checkBox ||
                             node.role == AccessibilityRole::slider || node.role == AccessibilityRole::textField;
        if (control && !node.traits.count(platform::ui::AccessibilityTrait::notEnabled) &&
            std::none_of(walk.forward.begin(), walk.forward.end(), [&](const KeyboardStop& stop) { return stop.node == node.id; }))
            unreached.push_back(node.label.empty() ? node.id : node.label);
        for (const auto& child : node.children) visit(child);
    };
    host.update();
    visit(host.accessibilityTree());
    return unreached;
}

// How well each stop shows it has the focus, from the first stop of walk on (where the walk
// leaves the focus): a render with the focus there against reference, a render of the same
// size with nothing focused, across each edge of the focused element's frame at a tenth, a quarter, half, three
// quarters and nine tenths of its length, from 2 points inside to 4 points outside (where a ring on the edge or
// just outside it runs). On each edge the largest WCAG 2.0 contrast between the two renders
// counts, and of the four edges the smallest: 1 where nothing changed along an edge. Points
// outside the render count 1, as a ring cut off there is not seen. Stops that measure turns
// down (a ring drawn elsewhere, or one already measured) are passed with none.
inline std::vector<std::optional<double>> ringContrasts(platform::ui::ViewHost& host, const platform::ui::Image& reference,
                                                        const KeyboardWalk& walk, std::function<bool(const KeyboardStop&)> measure = {},
                                                        TabKey tab = {}, platform::ui::Color ground = platform::ui::Color::black()) {
    using platform::ui::Point;
    if (!tab) tab = [&host](bool forward) { return host.keyPressed({platform::ui::Key::tab, "\t", !forward, false, false}); };
    std::vector<std::optional<double>> contrasts;
    for (std::size_t i = 0; i < walk.forward.size(); ++i) {
        if (i > 0) tab(true);
        if (measure && !measure(walk.forward[i])) {
            contrasts.push_back(std::nullopt);
            continue;
        }
        const platform::ui::Image shown = host.render(reference.scale(), ground);
        const std::string focused = host.focusedPath();
        const auto frames = host.frames();
        const auto element = std::find_if(frames.begin(), frames.end(), [&](const platform::ui::ElementFrame& e) { return e.path == focused; });
        if (focused.empty() || element == frames.end()) {
            contrasts.push_back(1.0);
            continue;
        }
        const platform::ui::Rect f = element->frame;
        const platform::ui::Size size = shown.size();
        // Along the edge from its start by direction, crossing it outward.
        auto across = [&](Point start, Point direction, double length, Point outward) {
            double most = 1;
            for (const double share : {0.1, 0.25, 0.5, 0.75, 0.9})
                for (double d = -2; d <= 4; d += 0.5) {
                    const Point p{start.x + direction.x * length * share + outward.x * d, start.y + direction.y * length * share + outward.y * d};
                    if (p.x < 0 || p.y < 0 || p.x >= size.width || p.y >= size.height) continue;
                    most = std::max(most, detail::contrast(detail::luminance(shown.at(p), ground), detail::luminance(reference.at(p), ground)));
                }
            return most;
        };
        contrasts.push_back(std::min({across({f.minX(), f.minY()}, {1, 0}, f.width, {0, -1}), across({f.minX(), f.maxY()}, {1, 0}, f.width, {0, 1}),
                                      across({f.minX(), f.minY()}, {0, 1}, f.height, {-1, 0}),
                                      across({f.maxX(), f.minY()}, {0, 1}, f.height, {1, 0})}));
    }
    return contrasts;
}

// Every measured stop's ring shows at 3:1 at least (contrasts as ringContrasts measures them).
inline void expectVisibleRings(const KeyboardWalk& walk, const std::vector<std::optional<double>>& contrasts) {
    ASSERT_EQ(contrasts.size(), walk.forward.size());
    for (std::size_t i = 0; i < contrasts.size(); ++i) {
        if (!contrasts[i]) continue;
        EXPECT_GE(*contrasts[i], 3.0) << "the focus ring of stop " << i << " (" << walk.forward[i].name << ") shows at "
                                      << *contrasts[i] << ":1: " << walk.forward[i].path;
    }
}

}  // namespace testsupport
