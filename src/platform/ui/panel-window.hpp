#pragma once
// A floating window of the application (the notch panel, the dictation pill, the glow): no
// frame, a clear background, kept above other windows on every desktop and out of the task
// bar and pager (stepping back from the top while another window of the application has
// the keyboard), never taking the keyboard unless asked for it, and optionally letting
// every click through to what lies below. Without a compositing manager it is cut to what
// it draws at least half opaque (X Shape) and shows that opaque, since nothing would blend
// its clear parts: soft shadows and glows are left out rather than painted black. Frames are in screen
// coordinates (see screens.hpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/geometry.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"

namespace platform::ui {

class PanelWindow {
public:
    struct Options {
        std::string title;  // the window's name, for the window manager and tools
        bool clickThrough = false;
        // A passing notice (the dictation pill): a notification window to the window
        // manager, which neither lists nor flashes it.
        bool notification = false;
    };

    // The window level a floating window reports: the status level plus one.
    static constexpr int floatingLevel = 26;

    PanelWindow(View root, const Rect& frame, Options options);
    ~PanelWindow();
    PanelWindow(const PanelWindow&) = delete;
    PanelWindow& operator=(const PanelWindow&) = delete;

    ViewHost& host();
    // Replaces the views it shows and draws them.
    void setRoot(View root);
    Rect frame() const;
    void setFrame(const Rect& frame);

    // Shows it above the other windows without taking the keyboard.
    void orderFront();
    void orderOut();
    bool isVisible() const;

    // The opacity its drawing is shown with (0 to 1).
    double alpha() const;
    void setAlpha(double alpha);

    // Where it takes clicks, in its own points (y down from its top-left corner); clicks
    // elsewhere reach what lies below. None: everywhere.
    void setInputRegion(std::optional<Rect> region);
    std::optional<Rect> inputRegion() const;

    bool clickThrough() const;
    void setClickThrough(bool clickThrough);

    // Takes the keyboard so that a text field in it receives typing; resignKey makes it
    // non-activating again.
    void makeKey();
    void resignKey();
    bool isKey() const;
    // Called when it takes or loses the keyboard.
    std::function<void(bool)> onKeyChange;
    // Called when the pointer enters (true) or leaves (false) where it takes clicks. A menu
    // the window opens takes the pointer while it shows: the window hears it leave.
    std::function<void(bool)> onPointerInside;
    // One of its context or click menus is open.
    bool menuShowing() const;

    int level() const { return floatingLevel; }
    // Stacks this window directly below other.
    void orderBelow(const PanelWindow& other);

    // Runs events until it has been drawn once (false at the deadline).
    bool waitUntilDrawn(int milliseconds);
    Image grabFromScreen();
    // The window system's id of the window (an X window), for tests and tools.
    unsigned long nativeId() const;
    // Whether its last frame went to the X server straight from its own picture in memory
    // shared with the server (no compositing manager, a server on this machine that takes
    // such memory), not through Qt's store; for tests and tools.
    bool showsFromSharedPicture() const;
    // The tree as Qt's accessibility bridge hands it to assistive technology.
    AccessibilityNode bridgedAccessibilityTree();

    // Pointer input queued on the window's event path, as the window system would deliver
    // it: a move, or a left button going down or up, at a point of the window (y down).
    enum class PointerEvent { moved, pressed, released };
    void postPointer(PointerEvent event, Point location);
    // Told of every pointer move and left button press or release the window receives,
    // posted or from the window system, at its point of the window, before its views are.
    std::function<void(PointerEvent, Point)> onPointerEvent;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether a compositing manager runs on the desktop's main screen, blending floating
// windows with what lies below; off X11, none is known of. Qt follows the owner of the
// manager's selection through its change events: asking costs no round-trip to the display.
bool compositingManagerRuns();

}  // namespace platform::ui
