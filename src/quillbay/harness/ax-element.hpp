#pragma once
// The harnesses' window onto the accessibility tree of the application's own windows: one
// object of the tree (a window, the view host inside it, or a node of the host's tree),
// read in process the way assistive technology meets it. Nothing is cached: every read asks
// the object again, so a tree that changes between two reads is seen as it is at each.
// Frames are screen points with y growing downwards, as the window system gives them; a
// missing frame, and the meeting of two rectangles that do not meet, is none (the null
// rectangle). Main thread only.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/accessibility.hpp"
#include "platform/ui/geometry.hpp"

namespace platform::ui {
class Window;
}

namespace quillbay::harness {

// The name assistive technology gives a role: "AXButton", "AXStaticText", ...
std::string roleName(platform::ui::AccessibilityRole role);

// What an object of an accessibility tree answers, afresh at every call. An attribute the
// object does not have answers none.
class AXObject {
public:
    virtual ~AXObject() = default;
    virtual std::optional<std::string> label() const { return std::nullopt; }
    virtual std::optional<std::string> title() const { return std::nullopt; }
    virtual std::optional<std::string> value() const { return std::nullopt; }
    virtual std::optional<std::string> role() const { return std::nullopt; }
    virtual std::optional<std::string> subrole() const { return std::nullopt; }
    virtual std::optional<platform::ui::Rect> frame() const { return std::nullopt; }
    virtual std::optional<std::vector<std::shared_ptr<const AXObject>>> children() const { return std::nullopt; }
    // Presses the object and says whether it took the press; none for an object that takes none.
    virtual std::optional<bool> press() const { return std::nullopt; }
    virtual bool isWindow() const { return false; }
};

// How far a rectangle sticks out of another, and across which edge.
struct Overflow {
    double points = 0;
    std::string edge;
    bool operator==(const Overflow&) const = default;
};

class AXElement {
public:
    explicit AXElement(std::shared_ptr<const AXObject> object) : object(std::move(object)) {}

    // A window of the view layer: its title, its frame with the window manager's, and one
    // child, the host that shows its views.
    static AXElement of(const platform::ui::Window& window);
    // The host of a window's views ("AXHostingView"): the window's content, whose children
    // are the top nodes of its tree.
    static AXElement hostOf(const platform::ui::Window& window);

    // The controls a user operates and the content a user reads, by role.
    static const std::set<std::string>& interactiveRoles();
    static const std::set<std::string>& contentRoles();

    // The label, else the title, when not empty; else the value when there is one; else empty.
    std::string label() const;
    std::string role() const;
    std::string subrole() const;
    std::optional<std::string> value() const;
    // None when the object has no frame.
    std::optional<platform::ui::Rect> frame() const;
    std::vector<AXElement> children() const;
    // Whether the object took a press; false, with nothing done, when it takes none.
    bool press() const;

    // Depth first below this element (never the element itself): the first whose label is
    // label exactly and whose role is in roles (any role without roles). A label match of
    // another role is searched inside.
    std::optional<AXElement> find(const std::string& label, const std::optional<std::set<std::string>>& roles = std::nullopt) const;
    // Depth first below this element: the first whose label contains part.
    std::optional<AXElement> findContaining(const std::string& part) const;
    // Every element below this one in depth-first pre-order, with the clip in force for it:
    // clip, narrowed by the frame of every enclosing "AXScrollArea". A scroll area itself
    // carries its parent's clip.
    std::vector<std::pair<AXElement, std::optional<platform::ui::Rect>>> flattened(const std::optional<platform::ui::Rect>& clip) const;
    // A clip that holds every frame a window can have.
    static const platform::ui::Rect unbounded;
    // Where two rectangles meet; none when either is none or they do not meet.
    static std::optional<platform::ui::Rect> intersection(const std::optional<platform::ui::Rect>& a,
                                                         const std::optional<platform::ui::Rect>& b);

    // The element that has the keyboard: the focused node of the window that has the
    // keyboard, else that window's host; none when no window of the application has it.
    static std::optional<AXElement> focused();
    // The control that really holds the keyboard focus (see the .cpp), of focused().
    static std::optional<AXElement> focusedControl();
    static std::optional<AXElement> focusedControl(const std::optional<AXElement>& focused);
    // Tells the application an assistive client is reading it; the same after a second call.
    static void enableTree();
    // How far element sticks out of container, across the edge where it sticks out most
    // (above, below, left, right: the first of equals); zero or less when it lies inside,
    // infinity "outside the window" when either is null.
    static Overflow overflow(const std::optional<platform::ui::Rect>& element, const std::optional<platform::ui::Rect>& container);

    std::shared_ptr<const AXObject> object;
};

}  // namespace quillbay::harness
