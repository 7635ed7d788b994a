#pragma once
// An open arc of a circle that turns clockwise at a steady pace: the spinners of the
// dictation pill and the library. It stands still when it is told to, when the desktop
// asks for less motion and when the view is drawn offscreen.

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct TurningArc {
    platform::ui::Color tint;
    double size = 10;       // the square's side, points
    double lineWidth = 1.5;  // round caps
    // Where the arc begins and ends, as shares of the circle from 3 o'clock clockwise.
    double from = 0;
    double to = 1;
    double turnSeconds = 0.9;
    bool spins = true;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const TurningArc&) const = default;
};

}  // namespace quillbay
