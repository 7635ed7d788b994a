/*
 * Builds the hit area from the settled size instead of the rect's own, with one of four outlines
 * chosen by expanded and hasDudid.
 */
#include "quillbay/island/view/settled-hit-shape.hpp"

#include <algorithm>

#include "quillbay/design/dudid-shape.hpp"
#include "quillbay/island/model/island-rules.hpp"

namespace quillbay {

using platform::ui::CornerStyle;
using platform::ui::Path;
using platform::ui::Rect;
using platform::ui::Shape;

Path SettledHitShape::path(const Rect& rect) const {
    const Rect body{rect.midX() - settled.width / 2, rect.y, settled.width, settled.height};
    if (expanded && hasDudid) return DudidShape{topCornerRadius(1), bottomCornerRadius(1)}.path(body);
    if (expanded) return Shape::roundedRectangle(24, CornerStyle::continuous).path(body);
    if (hasDudid) return Shape::rectangle().path(body);
    // The radius stops at half the height: a body 20 high gets 10, one 32 high gets 14.
    return Shape::roundedRectangle(std::min(14.0, body.height / 2), CornerStyle::continuous).path(body);
}

Shape SettledHitShape::shape() const {
    // Captures a copy, so the shape does not depend on this object's lifetime.
    return Shape::custom([shape = *this](const Rect& rect) { return shape.path(rect); });
}

}  // namespace quillbay
