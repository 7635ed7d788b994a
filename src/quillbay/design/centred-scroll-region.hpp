#pragma once
// A window's scrolling region: its content across the region's width, at least as tall as
// the region (of regionHeight points, which a fixed-size window knows) and placed in it by
// alignment, scrolled vertically when it is longer. Drawn offscreen it is one static frame:
// the content at its natural height, placed the same way, clipped at the region's bottom.

#include "platform/ui/geometry.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

platform::ui::View ScrollRegion(platform::ui::View content, bool offscreen, double regionHeight, platform::ui::Alignment alignment);
// Content shorter than the region stands in its middle.
platform::ui::View CentredScrollRegion(platform::ui::View content, bool offscreen, double regionHeight);

}  // namespace quillbay
