#pragma once
// The outlines of the panel's silhouettes, in view coordinates (y down, the rectangle's
// minY is its top edge, flush with the screen's): the notch-shaped body, the recording tab
// beside the housing and the capsule of a screen without one.

#include "platform/ui/path.hpp"

namespace quillbay {

// The notch-shaped body of the panel: a full-width top edge whose corners flare outward
// into walls inset by the top radius, and rounded bottom corners.
struct DudidShape {
    double topCornerRadius = 0;
    double bottomCornerRadius = 0;

    platform::ui::Path path(const platform::ui::Rect& rect) const;
    platform::ui::Shape shape() const;
};

// The tab beside the housing while a recording runs: a straight left edge against the
// housing, a right shoulder flaring outward at the top and a rounded bottom-right corner.
struct RecordingTabShape {
    double topCornerRadius = 0;
    double bottomCornerRadius = 0;

    platform::ui::Path path(const platform::ui::Rect& rect) const;
    platform::ui::Shape shape() const;
};

// The rounded pill of a screen without a housing: a rectangle with continuous corners of at
// most half its height, drawn insetAmount inside the rectangle.
struct CapsuleBody {
    double corner = 0;  // the largest corner radius
    double insetAmount = 0;

    platform::ui::Path path(const platform::ui::Rect& rect) const;
    platform::ui::Shape shape() const;
    // The same body drawn amount further inside, for inner strokes.
    CapsuleBody inset(double amount) const { return {corner, insetAmount + amount}; }
};

}  // namespace quillbay
