/*
 * Reads the accessibility tree of the application's windows in process and offers searches and
 * measurements on it. Three private kinds of object answer for a window, its host and a node; they
 * hold native window ids and node ids instead of pointers and look them up again when asked.
 * AXElement wraps such an object, so an element may outlive its window or node, whose label, frame
 * and children then come back empty. The find, flatten and focusedControl methods walk down
 * through children(), which makes new objects at each call.
 */
#include "quillbay/harness/ax-element.hpp"

#include <algorithm>
#include <deque>
#include <limits>

#include "platform/ui/accessibility.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/window.hpp"

namespace quillbay::harness {

// Headings are missing here because they are a trait and not a role; NodeObject::role() deals with
// them before it calls this. The "?" is reached only by a value that no case names.
std::string roleName(platform::ui::AccessibilityRole role) {
    using platform::ui::AccessibilityRole;
    switch (role) {
    case AccessibilityRole::none: return "AXUnknown";
    case AccessibilityRole::group: return "AXGroup";
    case AccessibilityRole::staticText: return "AXStaticText";
    case AccessibilityRole::button: return "AXButton";
    case AccessibilityRole::link: return "AXLink";
    case AccessibilityRole::image: return "AXImage";
    case AccessibilityRole::checkBox: return "AXCheckBox";
    case AccessibilityRole::slider: return "AXSlider";
    case AccessibilityRole::textField: return "AXTextField";
    case AccessibilityRole::list: return "AXList";
    case AccessibilityRole::scrollArea: return "AXScrollArea";
    case AccessibilityRole::switchControl: return "AXSwitch";
    }
    return "?";
}

using platform::ui::AccessibilityNode;
using platform::ui::Rect;
using platform::ui::Window;

namespace {

// Turns an empty string into none, the answer AXObject promises for an attribute the object does
// not have.
std::optional<std::string> nonEmpty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Searches the node itself and then its children in pre-order, so of several nodes with the same
// id the first one wins. The result points into the tree passed in and is good only as long as
// that tree lives.
const AccessibilityNode* findNode(const AccessibilityNode& node, const std::string& id) {
    if (node.id == id) return &node;
    for (const AccessibilityNode& child : node.children)
        if (const AccessibilityNode* found = findNode(child, id)) return found;
    return nullptr;
}

// The tree of the window with that id as it is now, and where its host lies on the screen.
struct TreeNow {
    AccessibilityNode root;
    platform::ui::Point origin;
    Window* window = nullptr;
};

// None when no window has that id any more. The tree is held by value, but the window pointer is
// borrowed: use it within the same read and do not store it.
std::optional<TreeNow> treeOf(unsigned long windowId) {
    Window* window = Window::withNativeId(windowId);
    if (!window) return std::nullopt;
    return TreeNow{window->host().accessibilityTree(), window->screenFrame().origin(), window};
}

// Declared ahead because NodeObject::children() needs it, while its body needs the complete
// NodeObject.
std::vector<std::shared_ptr<const AXObject>> nodeObjects(unsigned long windowId, const AccessibilityNode& parent);

// A node of a window's tree, found again by its id at every read.
class NodeObject : public AXObject {
public:
    NodeObject(unsigned long window, std::string id) : window_(window), id_(std::move(id)) {}

    std::optional<std::string> label() const override {
        return read([](const AccessibilityNode& node, const TreeNow&) { return nonEmpty(node.label); });
    }
    std::optional<std::string> value() const override {
        return read([](const AccessibilityNode& node, const TreeNow&) { return nonEmpty(node.value); });
    }
    std::optional<std::string> role() const override {
        return read([](const AccessibilityNode& node, const TreeNow&) -> std::optional<std::string> {
            // The bridge hands a heading on as a role of its own, as assistive technology reads it.
            if (node.traits.count(platform::ui::AccessibilityTrait::heading)) return "AXHeading";
            return roleName(node.role);
        });
    }
    std::optional<std::string> subrole() const override {
        return read([](const AccessibilityNode& node, const TreeNow&) -> std::optional<std::string> {
            if (node.role == platform::ui::AccessibilityRole::switchControl) return "AXSwitch";
            return std::nullopt;
        });
    }
    // Node frames are relative to the host, so the host's place on the screen is added: a node at
    // (10, 20) in a host at (100, 50) answers (110, 70).
    std::optional<Rect> frame() const override {
        return read([](const AccessibilityNode& node, const TreeNow& now) -> std::optional<Rect> {
            return node.frame.offsetBy(now.origin.x, now.origin.y);
        });
    }
    std::optional<std::vector<std::shared_ptr<const AXObject>>> children() const override {
        return read([this](const AccessibilityNode& node, const TreeNow&) -> std::optional<std::vector<std::shared_ptr<const AXObject>>> {
            return nodeObjects(window_, node);
        });
    }
    // None means the node does not list "press" among its actions; false means it does but the
    // host did not carry the press out. The action goes to the live window, since the tree in hand
    // is only a picture of it.
    std::optional<bool> press() const override {
        return read([this](const AccessibilityNode& node, const TreeNow& now) -> std::optional<bool> {
            if (std::find(node.actions.begin(), node.actions.end(), "press") == node.actions.end()) return std::nullopt;
            return now.window->host().performAccessibilityAction(id_, "press");
        });
    }

private:
    // Takes the tree afresh, finds the node and passes both to the reading, whose return type
    // becomes this method's own. That type must be an optional, because a vanished window or node
    // answers nullopt. Two attributes read one after the other come from two trees, so they may
    // show different moments. The node reference must not leave the reading: the tree it points
    // into dies on return.
    template <class Read>
    auto read(Read&& reading) const -> decltype(reading(std::declval<const AccessibilityNode&>(), std::declval<const TreeNow&>())) {
        const auto now = treeOf(window_);
        if (!now) return std::nullopt;
        const AccessibilityNode* node = findNode(now->root, id_);
        if (!node) return std::nullopt;
        return reading(*node, *now);
    }

    unsigned long window_;
    std::string id_;
};

// Wraps the direct children only; deeper levels get their objects when children() is called on
// these.
std::vector<std::shared_ptr<const AXObject>> nodeObjects(unsigned long windowId, const AccessibilityNode& parent) {
    std::vector<std::shared_ptr<const AXObject>> objects;
    for (const AccessibilityNode& child : parent.children) objects.push_back(std::make_shared<NodeObject>(windowId, child.id));
    return objects;
}

// The host of a window's views, which holds the tree's top nodes.
class HostObject : public AXObject {
public:
    explicit HostObject(unsigned long window) : window_(window) {}
    std::optional<std::string> role() const override { return "AXGroup"; }
    std::optional<std::string> subrole() const override { return "AXHostingView"; }
    // This is the rectangle whose origin treeOf() adds to node frames, so host and nodes share one
    // coordinate space. The window object answers outerFrame() instead.
    std::optional<Rect> frame() const override {
        if (const Window* window = Window::withNativeId(window_)) return window->screenFrame();
        return std::nullopt;
    }
    std::optional<std::vector<std::shared_ptr<const AXObject>>> children() const override {
        const auto now = treeOf(window_);
        if (!now) return std::nullopt;
        // The root node is not handed out as an element of its own: the host stands for it, and
        // the root's children become the host's.
        return nodeObjects(window_, now->root);
    }

private:
    unsigned long window_;
};

class WindowObject : public AXObject {
public:
    explicit WindowObject(unsigned long window) : window_(window) {}
    std::optional<std::string> title() const override {
        if (const Window* window = Window::withNativeId(window_)) return nonEmpty(window->title());
        return std::nullopt;
    }
    std::optional<std::string> role() const override { return "AXWindow"; }
    std::optional<Rect> frame() const override {
        if (const Window* window = Window::withNativeId(window_)) return window->outerFrame();
        return std::nullopt;
    }
    std::optional<std::vector<std::shared_ptr<const AXObject>>> children() const override {
        // Without this check a closed window would still show a host as its child.
        if (!Window::withNativeId(window_)) return std::nullopt;
        return std::vector<std::shared_ptr<const AXObject>>{std::make_shared<HostObject>(window_)};
    }
    bool isWindow() const override { return true; }

private:
    unsigned long window_;
};

// label() falls back to title and value, so a text field without a label counts as soon as it
// holds text, and an empty one does not.
bool isLabelledControl(const AXElement& element) {
    return AXElement::interactiveRoles().count(element.role()) > 0 && !element.label().empty();
}

}  // namespace

// Reaches from -1e9 to 1e9 on both axes, so narrowing it by an ordinary scroll area's frame gives
// back that frame.
const Rect AXElement::unbounded{-1e9, -1e9, 2e9, 2e9};

AXElement AXElement::of(const Window& window) { return AXElement(std::make_shared<WindowObject>(window.nativeId())); }

AXElement AXElement::hostOf(const Window& window) { return AXElement(std::make_shared<HostObject>(window.nativeId())); }

// The names must be spelled as role() answers them, since callers compare strings. The set is
// wider than what roleName() yields: "AXRadioButton", for one, can only come from another kind of
// AXObject.
const std::set<std::string>& AXElement::interactiveRoles() {
    static const std::set<std::string> roles = {"AXButton", "AXCheckBox", "AXRadioButton", "AXPopUpButton",
                                                "AXMenuButton", "AXLink", "AXSlider", "AXTextField",
                                                "AXIncrementor", "AXDisclosureTriangle", "AXSwitch"};
    return roles;
}

const std::set<std::string>& AXElement::contentRoles() {
    static const std::set<std::string> roles = {"AXStaticText", "AXHeading", "AXImage"};
    return roles;
}

// Emptiness is tested here as well because an AXObject may answer an empty string instead of none.
std::string AXElement::label() const {
    if (auto label = object->label(); label && !label->empty()) return *label;
    if (auto title = object->title(); title && !title->empty()) return *title;
    // A text field without a label is named by what it holds.
    return object->value().value_or("");
}

std::string AXElement::role() const { return object->role().value_or(""); }
std::string AXElement::subrole() const { return object->subrole().value_or(""); }
std::optional<std::string> AXElement::value() const { return object->value(); }
std::optional<Rect> AXElement::frame() const { return object->frame(); }

// An object without children and one that answers none look the same here: both give an empty
// list. Null entries are dropped, so the elements returned hold an object.
std::vector<AXElement> AXElement::children() const {
    std::vector<AXElement> elements;
    if (auto children = object->children())
        for (auto& child : *children)
            if (child) elements.emplace_back(std::move(child));
    return elements;
}

bool AXElement::press() const { return object->press().value_or(false); }

// A child is tested before its own subtree, and that subtree before the next sibling. Passing no
// roles accepts any role, whereas an empty set accepts none and the search finds nothing.
std::optional<AXElement> AXElement::find(const std::string& label, const std::optional<std::set<std::string>>& roles) const {
    for (const AXElement& child : children()) {
        if (child.label() == label && (!roles || roles->count(child.role()))) return child;
        if (auto inside = child.find(label, roles)) return inside;
    }
    return std::nullopt;
}

// An empty part is contained in every label, so it returns the first child, if there is one.
std::optional<AXElement> AXElement::findContaining(const std::string& part) const {
    for (const AXElement& child : children()) {
        if (child.label().find(part) != std::string::npos) return child;
        if (auto inside = child.findContaining(part)) return inside;
    }
    return std::nullopt;
}

std::optional<Rect> AXElement::intersection(const std::optional<Rect>& a, const std::optional<Rect>& b) {
    if (!a || !b) return std::nullopt;
    const double left = std::max(a->minX(), b->minX()), right = std::min(a->maxX(), b->maxX());
    const double top = std::max(a->minY(), b->minY()), bottom = std::min(a->maxY(), b->maxY());
    // The comparison is strict, so rectangles that only touch still meet: spans 0 to 100 and 100
    // to 150 give a width of 0, not none.
    if (right < left || bottom < top) return std::nullopt;
    return Rect{left, top, right - left, bottom - top};
}

std::vector<std::pair<AXElement, std::optional<Rect>>> AXElement::flattened(const std::optional<Rect>& clip) const {
    std::vector<std::pair<AXElement, std::optional<Rect>>> list;
    for (const AXElement& child : children()) {
        list.emplace_back(child, clip);
        // The scroll area was listed with the outer clip above; only what lies below it gets the
        // narrower one. With a clip of y 0 to 100 and an area of y 50 to 300, its contents get 50
        // to 100. If the two do not meet, or the area has no frame, the clip becomes none and
        // stays none further down, which overflow() reports as infinitely far outside.
        const auto inner = child.role() == "AXScrollArea" ? intersection(clip, child.frame()) : clip;
        auto below = child.flattened(inner);
        list.insert(list.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    }
    return list;
}

std::optional<AXElement> AXElement::focused() {
    Window* window = Window::keyWindow();
    if (!window) return std::nullopt;
    const AccessibilityNode tree = window->host().accessibilityTree();
    // The lambda receives itself as an argument because it cannot name itself to recurse. A
    // focused parent wins over a focused node inside it. The root's own flag is not looked at;
    // with no focused node below it the host is returned.
    const auto focusedNode = [](const auto& self, const AccessibilityNode& node) -> const AccessibilityNode* {
        for (const AccessibilityNode& child : node.children) {
            if (child.focused) return &child;
            if (const AccessibilityNode* inside = self(self, child)) return inside;
        }
        return nullptr;
    };
    if (const AccessibilityNode* node = focusedNode(focusedNode, tree))
        return AXElement(std::make_shared<NodeObject>(window->nativeId(), node->id));
    return hostOf(*window);
}

std::optional<AXElement> AXElement::focusedControl() { return focusedControl(focused()); }

// Narrows a focus that may sit on a container to a control with a name: the focused element if it
// is one, else the nearest one below it, else the focused element itself as long as it has a
// label.
std::optional<AXElement> AXElement::focusedControl(const std::optional<AXElement>& focused) {
    if (!focused) return std::nullopt;
    // The host or the window holding the focus means no control does.
    if (focused->subrole() == "AXHostingView" || focused->object->isWindow()) return std::nullopt;
    if (isLabelledControl(*focused)) return focused;
    // The queue makes this breadth first, so depth counts before order: a labelled text field
    // directly below the focus is chosen over a button inside an earlier sibling group.
    std::deque<AXElement> queue;
    for (AXElement& child : focused->children()) queue.push_back(std::move(child));
    while (!queue.empty()) {
        AXElement next = std::move(queue.front());
        queue.pop_front();
        if (isLabelledControl(next)) return next;
        for (AXElement& child : next.children()) queue.push_back(std::move(child));
    }
    if (!focused->label().empty()) return focused;
    return std::nullopt;
}

void AXElement::enableTree() {
    // The view layer's windows answer for their trees in process from the start; a reader
    // needs only the application object that holds them.
    platform::ui::ensureApplication();
}

// Each edge's overhang is positive when the element sticks out there and negative when there is
// room to spare. An element from y 90 to 130 in a container from 0 to 100 has -90 at the top and
// 30 at the bottom, so with less at the sides the answer is 30 points below.
Overflow AXElement::overflow(const std::optional<Rect>& element, const std::optional<Rect>& container) {
    if (!element || !container) return {std::numeric_limits<double>::infinity(), "outside the window"};
    // Screen points grow downwards: above means a smaller y.
    const std::pair<double, const char*> overhangs[] = {
        {container->minY() - element->minY(), "above the visible top edge"},
        {element->maxY() - container->maxY(), "below the visible bottom edge"},
        {container->minX() - element->minX(), "past the visible left edge"},
        {element->maxX() - container->maxX(), "past the visible right edge"},
    };
    // Starting from the first edge instead of 0 lets the result go negative: an element inside
    // with room of 5, 20, 8 and 8 points answers -5, its tightest margin. The strict comparison
    // below keeps the earlier edge when two are equal.
    Overflow worst{overhangs[0].first, overhangs[0].second};
    for (const auto& [points, edge] : overhangs)
        if (points > worst.points) worst = {points, edge};
    return worst;
}

}  // namespace quillbay::harness
