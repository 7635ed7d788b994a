#pragma once
// The application the window manager names active (_NET_ACTIVE_WINDOW).

#include <optional>
#include <string>

namespace platform::ui {

// The WM_CLASS class (its name where the class is empty) of the active window; none without
// one. On the application's thread the answer is kept and asked of the display again only
// after the window manager has announced another active window (a change of the root
// window's property, heard with the application's events) or the one it named has ended;
// elsewhere, and without the application's X display, every call asks.
std::optional<std::string> activeWindowClass();

}  // namespace platform::ui
