/*
 * Strokes an arc inside a square and, unless it must stand still, rotates the finished view by an
 * angle worked out from the timeline. No angle is stored between frames.
 */
#include "quillbay/design/turning-arc.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/ui/state.hpp"
#include "quillbay/design/offscreen-render.hpp"

namespace quillbay {

using namespace platform::ui;

View TurningArc::body() const {
    return Component<TurningArc>("TurningArc", *this, [](const TurningArc& props, ViewContext& context) {
        // The ends are captured by value because the shape may be asked for its path after props
        // is gone.
        const Shape arcShape = Shape::custom([from = props.from, to = props.to](const Rect& rect) {
            Path path;
            // Shares become radians: 0.25 is a quarter of 2π, or π/2.
            path.addArc({rect.midX(), rect.midY()}, std::min(rect.width, rect.height) / 2, from * 2 * std::numbers::pi,
                        to * 2 * std::numbers::pi);
            return path;
        });
        View arc = Stroke(arcShape, props.tint, props.lineWidth, LineCap::round).frame(props.size, props.size);
        // Tested before the timeline is read, so a still arc does not depend on the clock.
        if (!props.spins || context.environment(offscreenRender) || context.environment(StandardEnvironment::reduceMotion))
            return arc;
        // The angle comes from the clock alone, so arcs shown together turn in step.
        const double turn = std::fmod(context.timeline(), props.turnSeconds) / props.turnSeconds;
        // With 0.9 s a turn, a clock at 2.25 s leaves 0.45 s, half a turn, so 180 degrees.
        return arc.rotationEffect(turn * 360);
    });
}

}  // namespace quillbay
