#include "quillbay/island/view/saving-arc.hpp"

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/turning-arc.hpp"

namespace quillbay {

using namespace platform::ui;

View SavingArc::body() const {
    return Component<SavingArc>("SavingArc", *this, [](const SavingArc& props, ViewContext& context) {
        // A circle inset by half the line so the stroke stays inside the square; 12 o'clock
        // is three quarters round from 3 o'clock.
        const TurningArc arc{Ink::lilac, props.size - props.lineWidth, props.lineWidth, 0.75, 0.75 + share, turnSeconds, props.turns};
        View drawn = View(arc).padding(props.lineWidth / 2);
        if (props.turns || !props.pulses) return drawn;
        auto dim = context.state("dim", false);
        context.onAppear([dim] { dim.set(true); });
        const DrawnValue opacity =
            context.drawnAnimated("pulse", dim.get() ? dimOpacity : 1.0, Animation::easeInOut(pulseSeconds).repeatForever(true));
        return drawn.opacity(opacity);
    });
}

}  // namespace quillbay
