#pragma once
// A small on/off switch that only draws: the row that shows it takes the click and
// gives the accessibility value.

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct SwitchTrack {
    bool isOn = false;
    platform::ui::Color tint;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const SwitchTrack&) const = default;

    static constexpr double width = 26;
    static constexpr double height = 16;
    static constexpr double knob = 10;
    static constexpr double knobInset = 3;  // between the knob and the end of the track
    static constexpr double rim = 1.5;
    static constexpr double duration = 0.16;  // seconds of the ease-out between states
};

}  // namespace quillbay
