#pragma once
// The desktop's accent colour, where it names one: the colour of keyboard focus rings the
// application draws itself.

#include "platform/ui/color.hpp"

namespace quillbay {

// The accent read from the desktop once per process (a change shows after a restart), else
// Ink::lilac. Offscreen renders pass offscreen true and always get Ink::lilac, so that they
// look alike on every machine.
platform::ui::Color systemAccent(bool offscreen);

}  // namespace quillbay
