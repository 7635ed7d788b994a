/*
 * Draws an open arc and turns it by the clock. The body builds the arc first and returns it
 * unturned when spinning is off, the render is offscreen or motion is reduced. Otherwise the
 * timeline's time sets the rotation, with no stored state.
 */
#include "quillbay/design/inline-spinner.hpp"

#include <cmath>

#include "platform/ui/state.hpp"
#include "quillbay/design/offscreen-render.hpp"

namespace quillbay {

using namespace platform::ui;

View InlineSpinner::body() const {
    return Component<InlineSpinner>("InlineSpinner", *this, [](const InlineSpinner& props, ViewContext& context) {
        const Shape arcShape = Shape::custom([](const Rect& rect) {
            Path path;
            // The arc starts at angle 0 and ends at 0.7 of a full turn, 252 degrees.
            path.addArc({rect.midX(), rect.midY()}, std::min(rect.width, rect.height) / 2, 0,
                        sweep * 2 * 3.14159265358979323846);
            return path;
        });
        View arc = Stroke(arcShape, props.tint, lineWidth, LineCap::round).frame(size, size);
        if (!props.spins || context.environment(offscreenRender) ||
            context.environment(StandardEnvironment::reduceMotion))
            return arc;
        // The angle comes from the clock alone, so spinners shown together turn in step.
        const double turn = std::fmod(context.timeline(), turnSeconds) / turnSeconds;
        // At 2.25 s the remainder is 0.45 s, half a turn, so the arc stands at 180 degrees.
        return arc.rotationEffect(turn * 360);
    });
}

}  // namespace quillbay
