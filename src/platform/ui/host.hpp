#pragma once
// The host of a view tree: it resolves views into elements, keeps their state, lays them
// out in its size, animates them on its frame clock, draws them and routes input to
// them. A host draws into offscreen images; a Window (window.hpp) shows one on screen.
// All calls come from one thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/accessibility.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/environment.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {

namespace detail {
class HostCore;
}

// What one update did, so that callers redraw only what changed.
struct UpdateStats {
    int bodiesEvaluated = 0;  // component bodies run
    int elementsCreated = 0;
    int elementsPlaced = 0;   // placements made again (those kept as they were are not counted)
    bool laidOut = false;     // the tree was placed from its root
    int componentsMoved = 0;  // components put aside while a body around them ran, and taken back
    int elementsWalked = 0;   // elements walked to learn what lay below a body that ran again
    Rect damage;              // points that need drawing again; empty when nothing changed
    double damagedArea = 0;   // square points of the pieces of it that are drawn again
};

struct ElementFrame {
    std::string path;  // where the element sits in the tree
    std::string kind;  // "text", "hstack", "frame", ... or the component's name
    Rect frame;        // in the host's points, before drawing effects
    int depth = 0;     // how deep in the tree: 0 for the root
};

enum class PointerButton { primary, secondary };

class ViewHost {
public:
    // A frame clock of none uses the steady clock.
    explicit ViewHost(View root, Size size, FrameClock* clock = nullptr);
    ~ViewHost();
    ViewHost(const ViewHost&) = delete;
    ViewHost& operator=(const ViewHost&) = delete;

    void setRoot(View root);
    void setSize(Size size);
    Size size() const;
    EnvironmentValues& environment();  // a change applies at the next update
    // Changes made inside body take the transaction's animation.
    void withTransaction(const Transaction& transaction, const std::function<void()>& body);
    void withAnimation(const Animation& animation, const std::function<void()>& body) {
        withTransaction(Transaction{animation, false}, body);
    }

    // Brings everything up to date: runs the bodies whose state, models or inputs
    // changed, advances animations to the clock's time, lays out and returns what it did.
    UpdateStats update();
    bool needsUpdate() const;
    bool isAnimating() const;
    // Called when a model or a state the views read changes while the host was up to date,
    // so that a window showing it can schedule its next update (it may run inside the
    // change: defer the update).
    void setOnNeedsUpdate(std::function<void()> callback);

    // Drawing (each brings the tree up to date first).
    Image render(double scale = 1, Color ground = Color::clear());
    // The same into an image kept by the caller: its pixels are reused when it already has
    // the size, so a caller drawing every frame allocates nothing.
    void render(Image& image, double scale = 1, Color ground = Color::clear());
    // As a window keeps its pixels between frames: draws again into an image the host drew
    // before only what changed since (with the ground below it), and the whole of an image
    // of another size or scale. Returns the points drawn again, empty when nothing changed.
    Rect renderChanges(Image& image, double scale = 1, Color ground = Color::clear());
    // Every element with its frame, depth first.
    std::vector<ElementFrame> frames();
    // The size the root takes for a proposal (without changing the host's size).
    Size sizeThatFits(ProposedSize proposal);

    // Input, in the host's points.
    void pointerMoved(Point location);
    void pointerExited();
    void pointerPressed(Point location, PointerButton button = PointerButton::primary);
    void pointerReleased(Point location, PointerButton button = PointerButton::primary);
    void scrolled(Point location, double dx, double dy);
    // True when a view handled the key (Tab and Shift-Tab move the focus).
    bool keyPressed(const KeyPress& key);
    // Moves the focus to the next (or previous) focusable view; false when there is none.
    bool moveFocus(bool forward = true);
    // The path of the focused element, empty when nothing has the focus.
    std::string focusedPath() const;

    // Whether the focused element is a text field (a text of the host is being edited).
    bool editingText() const;

    // A drag of files over the host, from the window system or a test. Whether a drop
    // target lies under location; a target the drag enters hears targeted(true), one it
    // leaves targeted(false).
    bool dragFilesMoved(Point location);
    void dragFilesExited();
    // Hands the paths to the drop target under location (nothing for an empty list); false
    // when there is none. The drag ends either way.
    bool dropFiles(Point location, std::vector<std::string> paths);

    std::optional<std::string> helpAt(Point location);
    std::vector<MenuItem> contextMenuAt(Point location);
    // The menu a primary click at location opens; empty where a click opens none.
    std::vector<MenuItem> clickMenuAt(Point location);
    PointerStyle pointerStyleAt(Point location);

    AccessibilityNode accessibilityTree();
    // Runs an action of a node of the tree; false when the node or action is gone.
    bool performAccessibilityAction(const std::string& nodeId, const std::string& action);

    // Its internals, for the windows that show it, once a drawing of its tree started ahead
    // has ended. The other calls that read or change the tree wait for it too; size,
    // focusedPath, needsUpdate, isAnimating and setOnNeedsUpdate do not (the drawing touches
    // none of what they read or set).
    detail::HostCore& core() {
        settle();
        return *core_;
    }

private:
    // Waits for the drawing of the tree a window started ahead on the painting thread. While
    // it draws, only what the drawing never reads changes: models mark their components to
    // be made again, and the window forgets what waited to be drawn.
    void settle() const;

    std::unique_ptr<detail::HostCore> core_;
};

// Draws a view once, offscreen, in a frame of size points at scale pixels per point.
Image renderView(const View& view, Size size, double scale = 1, const EnvironmentValues& environment = {},
                 Color ground = Color::clear());

}  // namespace platform::ui
