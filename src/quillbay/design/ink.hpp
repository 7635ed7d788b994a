#pragma once
// The design kit's named colours. The panel is always dark: every colour is fixed, and
// text and control fills are white at reduced opacity over black or near-black.

#include "platform/ui/color.hpp"

namespace quillbay {

struct Ink {
    using Color = platform::ui::Color;
    static constexpr Color primary = Color::white(0.92);    // main text and symbols
    static constexpr Color secondary = Color::white(0.62);  // secondary text; the off knob of SwitchTrack
    static constexpr Color tertiary = Color::white(0.52);   // third-level text; idle GlyphButton symbols
    static constexpr Color faint = Color::white(0.40);      // faint text; the off rim of SwitchTrack
    static constexpr Color ghost = Color::white(0.10);      // hairlines and the floating panel's rim
    static constexpr Color card = Color::white(0.04);       // card fills
    static constexpr Color control = Color::white(0.08);    // control fill at rest
    static constexpr Color controlHover = Color::white(0.14);
    static constexpr Color controlPressed = Color::white(0.20);
    static constexpr Color live = Color::srgb(1.0, 0.27, 0.23);      // recording
    static constexpr Color blocking = Color::srgb(1.0, 0.35, 0.30);  // failures and blocking problems
    static constexpr Color degraded = Color::srgb(1.0, 0.70, 0.25);  // warnings and degraded states
    static constexpr Color cream = Color::rgb255(244, 242, 237);     // the brand's light colour
    static constexpr Color brandInk = Color::rgb255(40, 43, 39);     // the brand's dark colour
    static constexpr Color coral = Color::rgb255(255, 138, 102);
    static constexpr Color honey = Color::rgb255(242, 196, 109);
    static constexpr Color sage = Color::rgb255(156, 203, 159);
    static constexpr Color sky = Color::rgb255(158, 184, 255);
    static constexpr Color lilac = Color::rgb255(199, 168, 255);
};

}  // namespace quillbay
