#pragma once
// A 10-point spinner in front of a one-line status text: 70 % of a circle, turning once
// every 0.9 s while it spins, standing still when the desktop asks for less motion or the
// view is drawn offscreen.

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct InlineSpinner {
    platform::ui::Color tint;
    bool spins = true;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const InlineSpinner&) const = default;

    static constexpr double size = 10;
    static constexpr double lineWidth = 1.5;
    static constexpr double sweep = 0.7;  // of the circle, from 3 o'clock clockwise
    static constexpr double turnSeconds = 0.9;
};

}  // namespace quillbay
