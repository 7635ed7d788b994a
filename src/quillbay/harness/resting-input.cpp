#include "quillbay/harness/resting-input.hpp"

#include <stdexcept>

#include "platform/ui/animation.hpp"
#include "platform/ui/host.hpp"

namespace quillbay::harness {

namespace ui = platform::ui;

namespace {

bool matches(const ui::AccessibilityNode& node, const InputTarget& target) {
    return node.identifier == target || (node.identifier.empty() && node.label == target);
}

const ui::AccessibilityNode* find(const ui::AccessibilityNode& node, const InputTarget& target) {
    if (matches(node, target)) return &node;
    for (const ui::AccessibilityNode& child : node.children)
        if (const ui::AccessibilityNode* found = find(child, target)) return found;
    return nullptr;
}

const ui::AccessibilityNode* beginningWith(const ui::AccessibilityNode& node, const InputTarget& target) {
    if (node.identifier == target || node.label.starts_with(target)) return &node;
    for (const ui::AccessibilityNode& child : node.children)
        if (const ui::AccessibilityNode* found = beginningWith(child, target)) return found;
    return nullptr;
}

const ui::AccessibilityNode* focusedNode(const ui::AccessibilityNode& node) {
    if (node.focused) return &node;
    for (const ui::AccessibilityNode& child : node.children)
        if (const ui::AccessibilityNode* found = focusedNode(child)) return found;
    return nullptr;
}

// Tabs forward until the target holds the focus; around the whole loop once at most.
void focusOn(ui::ViewHost& host, const InputTarget& target) {
    std::string first;
    while (host.moveFocus(true)) {
        const std::string path = host.focusedPath();
        if (path == first) break;
        if (first.empty()) first = path;
        const ui::AccessibilityNode tree = host.accessibilityTree();
        if (const ui::AccessibilityNode* node = focusedNode(tree); node && matches(*node, target)) return;
    }
}

}  // namespace

bool pressOn(ui::ViewHost& host, const InputTarget& target) {
    const ui::AccessibilityNode tree = host.accessibilityTree();
    const ui::AccessibilityNode* node = find(tree, target);
    return node && host.performAccessibilityAction(node->id, "press");
}

bool chooseFrom(ui::ViewHost& host, const MenuChoice& choice) {
    const ui::AccessibilityNode tree = host.accessibilityTree();
    const ui::AccessibilityNode* node = beginningWith(tree, choice.target);
    if (!node) return false;
    // A point every 2 points, row by row: a chip is far smaller than the row it sits in.
    const ui::Rect& frame = node->frame;
    for (double y = frame.minY() + 1; y < frame.maxY(); y += 2)
        for (double x = frame.minX() + 1; x < frame.maxX(); x += 2)
            for (const ui::MenuItem& item : host.clickMenuAt({x, y}))
                if (item.title == choice.item && item.enabled && item.action) {
                    item.action();
                    return true;
                }
    return false;
}

void pressAndChoose(ui::ViewHost& host, const RestingInput& input) {
    for (const InputTarget& target : input.presses) pressOn(host, target);
    for (const MenuChoice& choice : input.choices)
        if (!chooseFrom(host, choice)) throw std::logic_error("no \"" + choice.item + "\" in the menu of \"" + choice.target + "\"");
}

ui::Image renderWithInput(const ui::View& view, ui::Size size, double scale, ui::Color ground, const RestingInput& input) {
    ui::ManualFrameClock clock;
    ui::ViewHost host(view, size, &clock);
    if (input.appeared) host.update();
    // What a press changes takes its look at once, as the pointer's and the focus's do.
    if (!input.presses.empty() || !input.choices.empty())
        host.withTransaction(ui::Transaction{std::nullopt, true}, [&] { pressAndChoose(host, input); });
    if (!input.pointer && !input.focus) return host.render(scale, ground);
    // Laid out first as it shows with no input, so that only what the input changes takes
    // its look at once; what runs from the start (a pulse) starts as it would.
    const ui::AccessibilityNode tree = host.accessibilityTree();
    const ui::AccessibilityNode* pointed = input.pointer ? find(tree, *input.pointer) : nullptr;
    const bool focusShown = input.focus && find(tree, *input.focus);
    host.withTransaction(ui::Transaction{std::nullopt, true}, [&] {
        if (pointed) host.pointerMoved({pointed->frame.midX(), pointed->frame.midY()});
        if (focusShown) focusOn(host, *input.focus);
    });
    return host.render(scale, ground);
}

}  // namespace quillbay::harness
