#pragma once
// A real window on the desktop showing one view tree: it draws the host, feeds it the
// pointer and keys, shows help tags, pointer shapes and context menus, runs animations
// on the steady clock, and exposes the host's accessibility tree to assistive
// technology.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/host.hpp"

namespace platform::ui {

class Window {
public:
    Window(View root, Size size, const std::string& title);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    ViewHost& host();
    void show();
    void close();
    // Keeps the window at its size: the user cannot resize it.
    void setFixedSize();
    // Brings the shown window to the front and gives it the keyboard.
    void bringToFront();
    // Shows the window in front; only with activates does it take the keyboard.
    void show(bool activates);
    bool isVisible() const;
    // Centres the window on its screen.
    void centre();
    // Runs when the window is about to close, by its close button or by close().
    void onClose(std::function<void()> handler);
    // Whether a handler listens to the close now.
    bool hasCloseHandler() const;
    // Moves the window behind the application's other windows, as a system dialog would.
    void sendToBack();
    // Runs events until the window has been drawn on screen once (false at the deadline).
    bool waitUntilDrawn(int milliseconds);
    // The window's pixels as the screen shows them now, read back from the display.
    Image grabFromScreen();
    // The tree as Qt's accessibility bridge hands it to assistive technology.
    AccessibilityNode bridgedAccessibilityTree();
    // What the bridge's text interface reads of the element of that label; none without one.
    std::optional<std::string> bridgedText(const std::string& label);
    // Input as the window system would deliver it, through the application's event
    // filters to the window: a key press, a left click (press and release) at a point, or
    // a mouse wheel turned by notches at a point (positive: towards the user, scrolling down),
    // or the pointer moved to a point with no button down.
    void sendKey(Key key, bool shift = false);
    void sendClick(Point location);
    void sendWheel(Point location, double notches);
    void sendPointer(Point location);
    // Device pixels per point of the window's screen.
    double scale() const;
    std::string title() const;
    // The window system's id of the window (an X window id on X11).
    unsigned long nativeId() const;
    // Where the window's content (its host) lies on the screen, in points, y down.
    Rect screenFrame() const;
    // The same with the frame the window manager draws around it (the content alone without one).
    Rect outerFrame() const;
    // Whether the window has the keyboard: it is the application's focus window.
    bool isKey() const;
    // The window of this kind that has the keyboard, if any.
    static Window* keyWindow();
    // Every window of this kind that exists now, in the order they were made.
    static std::vector<Window*> existing();
    // The window of this kind with that window-system id, if any.
    static Window* withNativeId(unsigned long id);
    // Poses a colour scheme for this window's views; none follows the desktop's.
    void setColorScheme(std::optional<ColorScheme> scheme);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ui
