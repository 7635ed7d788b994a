/*
 * Moves the pointer onto one accessibility node of a hosted view, then draws the view once. The
 * host's accessibility tree gives the node, its frame the point, and the host takes that point as
 * pointer input before it renders.
 */
#include "quillbay/harness/pointer-rest.hpp"

#include "platform/ui/animation.hpp"
#include "platform/ui/host.hpp"

namespace quillbay::harness {

namespace ui = platform::ui;

namespace {

// A label counts only on a node with an empty identifier: one with identifier "save" and label
// "Done" is not found by "Done".
const ui::AccessibilityNode* findTarget(const ui::AccessibilityNode& node, const PointerTarget& target) {
    if (node.identifier == target || (node.identifier.empty() && node.label == target)) return &node;
    for (const ui::AccessibilityNode& child : node.children)
        if (const ui::AccessibilityNode* found = findTarget(child, target)) return found;
    return nullptr;
}

}  // namespace

ui::Image renderWithPointer(const ui::View& view, ui::Size size, double scale, ui::Color ground,
                            const std::optional<PointerTarget>& target) {
    ui::ManualFrameClock clock;
    ui::ViewHost host(view, size, &clock);
    if (target) {
        // Held in a local because the node found below points into it.
        const ui::AccessibilityNode tree = host.accessibilityTree();
        if (const ui::AccessibilityNode* node = findTarget(tree, *target)) {
            const ui::Point middle{node->frame.midX(), node->frame.midY()};
            host.withTransaction(ui::Transaction{std::nullopt, true}, [&] { host.pointerMoved(middle); });
        }
    }
    return host.render(scale, ground);
}

}  // namespace quillbay::harness
