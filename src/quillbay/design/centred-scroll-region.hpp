#pragma once
// A window's scrolling region: its content across the region's width, centred when it is
// shorter than the region (of regionHeight points, which a fixed-size window knows),
// scrolled vertically when it is longer. Drawn offscreen it is one static frame: the
// content at its natural height, centred, clipped at the region's bottom.

#include "platform/ui/view.hpp"

namespace quillbay {

platform::ui::View CentredScrollRegion(platform::ui::View content, bool offscreen, double regionHeight);

}  // namespace quillbay
