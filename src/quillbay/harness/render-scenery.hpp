#pragma once
// The simulated desktop around the notch panel, per backdrop: the screen's content (light
// and dark pages, a grey ramp, a wallpaper with a Dock), the menu bar that leaves room for
// the camera housing, and the desktop wallpaper looked up once per process.

#include <optional>
#include <string>

#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/harness/render-shot.hpp"

namespace quillbay::harness {

// Fills the display it is offered.
platform::ui::View ScreenContent(Backdrop backdrop, platform::ui::Size display);
// Framed to the display's width and the housing's height (24 without one).
platform::ui::View MenuBar(Backdrop backdrop, const std::optional<platform::ui::Rect>& dudidRect,
                           const platform::ui::Rect& screenFrame);
platform::ui::View Dock();

// The first wallpaper candidate tried; the film harness sets its own before the first use.
std::string& wallpaperPath();
// The wallpaper: wallpaperPath(), "resources/desktop-wallpaper.jpg" in the working
// folder, then the installed data folder's; none when no candidate loads. Looked up once.
const std::optional<platform::ui::Image>& wallpaper();

}  // namespace quillbay::harness
