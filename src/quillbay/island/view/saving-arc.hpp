#pragma once
// The short lilac ring segment shown while a recording is written or something is being
// prepared: from 12 o'clock clockwise over 0.28 of the circle, turning once every 1.1 s,
// or pulsing in opacity under reduce motion, or still.

#include "platform/ui/view.hpp"

namespace quillbay {

struct SavingArc {
    bool turns = false;
    bool pulses = false;  // no effect while it turns
    double lineWidth = 1.5;
    double size = 8;  // the square it fills, points; the stroke stays inside it

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const SavingArc&) const = default;

    static constexpr double share = 0.28;
    static constexpr double turnSeconds = 1.1;
    static constexpr double pulseSeconds = 0.9;  // each way
    static constexpr double dimOpacity = 0.4;
};

}  // namespace quillbay
