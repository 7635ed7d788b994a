#pragma once
// The screens of the display and the pointer, in screen coordinates: points, the origin at
// the bottom-left corner of the primary screen, y growing upwards (the top edge of a
// rectangle is its maxY). The window system's own coordinates (y down) are flipped only
// here and in the floating windows.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.hpp"

namespace platform::ui {

struct Screen {
    std::string name;
    Rect frame;
    Rect visibleFrame;  // without the desktop's panels (its work area)
    bool isMain = false;
    double refreshRate = 60;  // frames per second
    // The camera housing's room at the top edge: the height it takes and the areas beside it.
    // X11 screens have none.
    double safeAreaTop = 0;
    std::optional<Rect> auxiliaryTopLeftArea;
    std::optional<Rect> auxiliaryTopRightArea;
    bool operator==(const Screen&) const = default;
};

// The screens in the system's order: the main (primary) screen first, then the others as
// the window system lists them; the simulated list while one is set.
std::vector<Screen> screens();
// Replaces the live screens (none: the live ones again); observers are told.
void simulateScreens(std::optional<std::vector<Screen>> simulated);
// One 1512 × 982 screen with a 185 × 32 housing at x 665 and a 32-point menu bar.
std::vector<Screen> notchedLaptopScreens();

// Called on the main thread when screens come, go or change, or the simulation changes.
long observeScreens(std::function<void()> observer);
void stopObservingScreens(long observation);

// The pointer's location in screen coordinates.
Point pointerLocation();
// Moves the real pointer there (screen coordinates), as a user's hand would.
void warpPointer(Point location);

// Whether this process may read the screen's pixels (a server may refuse an untrusted client
// the image of its root): on the application's thread asked on its own X connection, with no
// connection opened for the question; elsewhere as platform::x11ScreenIsReadable.
bool screenPixelsReadable();

// A rectangle of screen coordinates in the window system's (y down from the top of the
// primary screen), and back; the same flip both ways.
Rect windowSystemRect(const Rect& screenRect);

}  // namespace platform::ui
