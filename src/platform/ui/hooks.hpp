#pragma once
// Process-wide hook points of the view layer, for instruments that watch the application
// from inside (the performance harness): each slot forwards to the real call while empty.
// Set them on the main thread before they are needed; they stay for the process's life.

#include <functional>

#include "platform/ui/geometry.hpp"

namespace platform::ui {

// Answers pointerLocation() in place of the window system (none: the real pointer again).
void hookPointerLocation(std::function<Point()> location);
// The pointer as the window system has it, whatever the hook answers.
Point realPointerLocation();

// Around-hooks: each is handed the real call and answers (or makes) it itself.
// reduceMotion(), whichever way its value is found.
void hookReduceMotion(std::function<bool(const std::function<bool()>& real)> around);
// A window raised to the front (a panel ordered front, a window brought or shown in front).
void hookRaiseWindow(std::function<void(const std::function<void()>& real)> around);
// A panel's frame set.
void hookSetWindowFrame(std::function<void(const std::function<void()>& real)> around);
// The window system's word that the pointer came into a panel's window (true) or left it.
void hookPointerCrossing(std::function<void(bool entered, const std::function<void(bool)>& real)> around);

namespace detail {
// The layer's own calls go through these.
std::function<Point()>& pointerLocationHook();
bool reduceMotionThroughHook(const std::function<bool()>& real);
void raiseWindowThroughHook(const std::function<void()>& real);
void setWindowFrameThroughHook(const std::function<void()>& real);
void pointerCrossingThroughHook(bool entered, const std::function<void(bool)>& real);
}  // namespace detail

}  // namespace platform::ui
