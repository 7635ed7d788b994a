/*
 * Draws the track first and the tinted part over it, from values copied into the drawing callback.
 */
#include "quillbay/design/progress-bar.hpp"

#include <algorithm>
#include <cmath>

#include "platform/ui/canvas.hpp"

namespace quillbay {

using namespace platform::ui;

View ProgressBar::body() const {
    // std::clamp would return a NaN unchanged, so that becomes 0; 1.3 becomes 1.
    const double clamped = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
    return Canvas([clamped, tint = tint, track = track](GraphicsContext& context, Size size) {
        context.fill(Shape::capsule().path(Rect{0, 0, size.width, size.height}), track);
        if (clamped > 0) context.fill(Shape::capsule().path(Rect{0, 0, size.width * clamped, size.height}), tint);
    });
}

}  // namespace quillbay
