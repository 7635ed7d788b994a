#pragma once
// Where the dictation pill goes beside its anchor: 8 points above it (below when the
// screen's top is too near), starting 16 points left of a caret or the pointer, kept on
// the screen that holds the anchor. Screen coordinates as in Anchor (y grows upwards).

#include <vector>

#include "dictation/anchor.hpp"

namespace dictation::PillPlacement {

inline constexpr double gap = 8;  // points between the anchor and the pill
inline constexpr double caretLead = 16;  // points the pill starts left of a caret or the pointer

// The pill's origin (its lower-left corner) for a pill of size beside anchor, on the
// first of the screens that holds the anchor's midpoint (else the first screen, else the
// zero rectangle).
platform::ui::Point origin(platform::ui::Size size, const Anchor& anchor, const std::vector<platform::ui::Rect>& screens);

}  // namespace dictation::PillPlacement
