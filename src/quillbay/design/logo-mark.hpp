#pragma once
// The logo mark, held as vector data in a 1024-unit box (y down) and drawn at run time:
// as the menu-bar icon with a badge for the recording state, and as a shape for views.

#include <string>

#include "platform/ui/canvas.hpp"
#include "platform/ui/color.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/path.hpp"

namespace quillbay {

struct LogoMark {
    enum class State { idle, recording, saving };

    // The mark's outline: two closed sub-paths, non-zero winding, a new path each call.
    static platform::ui::Path path();
    // The part of the box the menu-bar icon shows.
    static const platform::ui::Rect& menuBarCrop();
    // path(), made once.
    static const platform::ui::Path& fullMarkPath();

    // The menu-bar icon: a template image whose black ink is only its mask.
    struct MenuBarImage {
        platform::ui::Size size;  // points
        State state;
        bool isTemplate = true;
        std::string accessibilityDescription;
        // Draws the icon on demand at scale pixels per point.
        platform::ui::Image render(double scale) const;
    };
    static MenuBarImage menuBarImage(State state);

    // Draws the icon into the current graphics context; nothing without one.
    static void draw(State state, const platform::ui::Color& ink);
};

// The whole mark fitted into the square of the rectangle's shorter side, centred.
struct LogoMarkShape {
    platform::ui::Path mark;
    platform::ui::Path path(const platform::ui::Rect& rect) const;
    platform::ui::Shape shape() const;
};

}  // namespace quillbay
