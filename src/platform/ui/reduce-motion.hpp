#pragma once
// The desktop's Reduce Motion setting, read afresh at every call, so that a change applies
// to the next motion: GNOME's animation switch (org.gnome.desktop.interface
// enable-animations, off meaning reduce) where that setting exists, else the environment
// variable QUILLBAY_REDUCE_MOTION ("1", "true" or "yes"), else off. A harness or test may
// pose a value instead.

#include <optional>

namespace platform::ui {

bool reduceMotion();
// Poses the setting (none: the desktop's again).
void poseReduceMotion(std::optional<bool> posed);

// The rule itself: the desktop's animation switch when it has one, else the variable's text.
bool reduceMotionFrom(std::optional<bool> desktopAnimations, const char* variable);

}  // namespace platform::ui
