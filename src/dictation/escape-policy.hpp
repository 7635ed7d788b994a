#pragma once
// Which key press ends a running dictation: Escape with none of Shift, Control, Alt and
// Super held. Key codes are X keysyms.

#include <cstdint>

namespace dictation::EscapePolicy {

inline constexpr std::uint32_t escapeKey = 0xff1b;  // XK_Escape

// modifiers: ModifierKey bits; bits beyond the four examined do not matter.
bool consume(std::uint32_t keysym, std::uint32_t modifiers, bool dictating);

}  // namespace dictation::EscapePolicy
