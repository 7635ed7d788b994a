#pragma once
// The notch-shaped body of the panel: a full-width top edge whose corners flare outward
// into walls inset by the top radius, and rounded bottom corners.

#include "platform/ui/path.hpp"

namespace quillbay {

struct DudidShape {
    double topCornerRadius = 0;
    double bottomCornerRadius = 0;

    platform::ui::Path path(const platform::ui::Rect& rect) const;
    platform::ui::Shape shape() const;
};

}  // namespace quillbay
