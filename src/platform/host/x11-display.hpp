#pragma once
// The X display the process is given: whether it can be reached, and what the floating
// windows of the view layer ask of it through the window manager's conventions (EWMH).
// The window functions use one connection of their own to $DISPLAY, opened on first use;
// main thread only. Windows are X window ids.

#include <optional>
#include <string>
#include <vector>

namespace platform {

// Makes Xlib safe for the threads that each talk to the X server (the key monitor, the
// paste, the window manager's questions): call before any other Xlib call of the process.
void x11PrepareThreads();

// None when $DISPLAY names a display that opens; otherwise what is wrong, in words.
std::optional<std::string> x11DisplayProblem();

// Adds _NET_WM_STATE atoms (e.g. "_NET_WM_STATE_STICKY") to a window that is not mapped
// yet, keeping those it has; the window manager reads them when it maps the window (and
// drops them all when it is withdrawn, so a window shown again needs them again).
void x11AddWindowStates(unsigned long window, const std::vector<std::string>& states);
// Asks the window manager to add those states to a window it manages (a mapped one): the
// property set before mapping can be lost when the manager handles the window's last
// withdrawal late, after it was set.
void x11RequestWindowStates(unsigned long window, const std::vector<std::string>& states);
// Shows window on every desktop (_NET_WM_DESKTOP all), for a window not mapped yet.
void x11ShowOnAllDesktops(unsigned long window);
// Lets every click through the windows a window manager put around window (its frame),
// or catches them again; the window's own input shape is its toolkit's.
void x11PassClicksThroughFrame(unsigned long window, bool through);
// Asks the window manager to make window active (_NET_ACTIVE_WINDOW) as a direct user
// action, with the X server's time of now, so that focus-stealing prevention lets a window
// asked for by a click that reached us over D-Bus (the tray's menu) come to the front.
void x11ActivateWindow(unsigned long window);
// The WM_CLASS class of the window the window manager names active (_NET_ACTIVE_WINDOW);
// none without one, or when it has no class.
std::optional<std::string> x11ActiveWindowClass();
struct X11Rect {
    int x = 0, y = 0, width = 0, height = 0;
};
// A window or a frame a window manager put around it, with where the window's corner lies in it.
struct X11Framing {
    unsigned long window = 0;
    int x = 0, y = 0;
};
// The window, then each frame around it out to the root's child; read from the display.
std::vector<X11Framing> x11WindowAndFrames(unsigned long window);
// Where the window first in framing takes clicks: only inside rects (window pixels), or,
// with none, everywhere again; the frames after it follow, so the clicks elsewhere reach
// what lies below. Sends the shapes only: nothing waits for the display.
void x11SetInputShape(const std::vector<X11Framing>& framing, const std::optional<std::vector<X11Rect>>& rects);
// Whether an XEmbed system tray runs on the default screen (it owns _NET_SYSTEM_TRAY_S<n>).
bool x11SystemTrayRuns();
// The foreground colour the XEmbed tray asks its icons to draw in (_NET_SYSTEM_TRAY_COLORS),
// as 0xRRGGBB; none when no tray runs or it does not say.
std::optional<unsigned> x11SystemTrayForeground();
// A top-level window of the default screen as the X server stacks it.
struct X11StackedWindow {
    unsigned long window = 0;
    bool viewable = false;  // mapped, and every window it lies in mapped
    bool overrideRedirect = false;  // placed past the window manager: menus, tips, floating panels
    X11Rect bounds;  // on the screen, in pixels
    std::optional<double> opacity;  // _NET_WM_WINDOW_OPACITY (0 to 1), when set
};
// The root window's children, front to back; empty when the display does not open.
std::vector<X11StackedWindow> x11StackingOrder();
// Whether window is ancestor or lies inside it (a window manager's frame holds its client).
bool x11WindowIsWithin(unsigned long window, unsigned long ancestor);
// Stacks window directly below sibling: through the window manager when one runs
// (_NET_RESTACK_WINDOW), else by itself.
void x11StackBelow(unsigned long window, unsigned long sibling);

}  // namespace platform
