#pragma once
// The desktop's accent colour, where it names one: the colour of keyboard focus rings the
// application draws itself.

#include "platform/ui/color.hpp"

namespace quillbay {

// The accent read from the desktop once per process (a change shows after a restart), else
// Ink::lilac. Offscreen renders pass offscreen true and always get Ink::lilac, so that they
// look alike on every machine.
platform::ui::Color systemAccent(bool offscreen);

// The colour of the panel's keyboard focus rings: the accent, unless it shows under 3:1 on
// the panel's black (a dark accent), where Ink::lilac stands in so that the ring is seen.
platform::ui::Color panelFocusRing(platform::ui::Color accent);
inline platform::ui::Color panelFocusRing(bool offscreen) { return panelFocusRing(systemAccent(offscreen)); }

}  // namespace quillbay
