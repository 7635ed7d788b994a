/*
 * Turns a rectangle into the outlines of the panel, the recording tab and the capsule. The path
 * methods limit the radii by the rectangle's size before drawing; the shape methods wrap path in a
 * closure that is called with a rectangle later. The two cornered shapes also state how far their
 * corners reach and pass a key with the numbers that fix the outline, while the tab is a plain
 * custom shape.
 */
#include "quillbay/design/dudid-shape.hpp"

#include <algorithm>

namespace quillbay {

using platform::ui::Path;
using platform::ui::Rect;

Path DudidShape::path(const Rect& r) const {
    double w = r.width, h = r.height;
    double top = std::max(0.0, std::min(w / 2, topCornerRadius));
    // The walls stand top inside each side, so the bottom corners share what is left: with w 40,
    // top 12 and a radius of 14, bottom drops to 8 and the flat bottom edge shrinks to nothing at
    // x 20.
    double bottom = std::max(0.0, std::min(h, std::min(bottomCornerRadius, std::max(0.0, w / 2 - top))));
    Path p;
    p.moveTo({r.minX(), r.minY()});
    p.quadTo({r.minX() + top, r.minY()}, {r.minX() + top, r.minY() + top});
    p.lineTo({r.minX() + top, r.maxY() - bottom});
    p.quadTo({r.minX() + top, r.maxY()}, {r.minX() + top + bottom, r.maxY()});
    p.lineTo({r.maxX() - top - bottom, r.maxY()});
    p.quadTo({r.maxX() - top, r.maxY()}, {r.maxX() - top, r.maxY() - bottom});
    p.lineTo({r.maxX() - top, r.minY() + top});
    p.quadTo({r.maxX() - top, r.minY()}, {r.maxX(), r.minY()});
    // The full-width top edge; the subpath is left open, which fills the same.
    p.lineTo({r.minX(), r.minY()});
    return p;
}

namespace {
// What tells the outlines of each kind from any other's.
constexpr char dudidOutline = 0, capsuleOutline = 0;
}  // namespace

platform::ui::Shape DudidShape::shape() const {
    // The closure holds a copy, so it stays valid after this object is gone. The outline keys are
    // both 0; their addresses tell them apart.
    DudidShape self = *this;
    // The flares and the bottom corners bend within both radii of the rectangle's corners.
    return platform::ui::Shape::cornered([self](const Rect& r) { return self.path(r); }, std::max(0.0, topCornerRadius) + std::max(0.0, bottomCornerRadius),
                                         &dudidOutline, topCornerRadius, bottomCornerRadius);
}

Path RecordingTabShape::path(const Rect& r) const {
    const double w = r.width, h = r.height;
    const double top = std::max(0.0, std::min(w, topCornerRadius));
    const double inner = w - top;
    const double bottom = std::max(0.0, std::min({inner, bottomCornerRadius, h}));
    Path p;
    p.moveTo({0, 0});
    p.lineTo({w, 0});
    p.quadTo({inner, 0}, {inner, top});
    p.lineTo({inner, h - bottom});
    p.quadTo({inner, h}, {inner - bottom, h});
    p.lineTo({0, h});
    p.closeSubpath();
    // The points above are measured from the origin; this shift moves them to the rectangle's
    // corner.
    return p.transformed(platform::ui::AffineTransform::translation(r.minX(), r.minY()));
}

platform::ui::Shape RecordingTabShape::shape() const {
    RecordingTabShape self = *this;
    return platform::ui::Shape::custom([self](const Rect& r) { return self.path(r); });
}

Path CapsuleBody::path(const Rect& rect) const {
    const Rect r = rect.insetBy(insetAmount, insetAmount);
    Path p;
    // The limit uses the height after the inset: 28 points left with a corner of 20 give a radius
    // of 14.
    p.addRoundedRect(r, std::min(r.height * 0.5, corner), platform::ui::CornerStyle::continuous);
    return p;
}

platform::ui::Shape CapsuleBody::shape() const {
    CapsuleBody self = *this;
    // A continuous corner's reach is asked of the platform rather than taken to be the radius; the
    // inset moves the curve further in, so it is added.
    const double reach = platform::ui::Shape::roundedRectangle(std::max(0.0, corner), platform::ui::CornerStyle::continuous).cornerReach().value_or(0);
    return platform::ui::Shape::cornered([self](const Rect& r) { return self.path(r); }, reach + std::max(0.0, insetAmount), &capsuleOutline, corner,
                                         insetAmount);
}

}  // namespace quillbay
