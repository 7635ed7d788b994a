/*
 * Draws the track's fill, its rim and the knob from one animated progress value, so that colours
 * and position stay in step throughout a change of state.
 */
#include "quillbay/design/switch-track.hpp"

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"

namespace quillbay {

using namespace platform::ui;

View SwitchTrack::body() const {
    return Component<SwitchTrack>("SwitchTrack", *this, [](const SwitchTrack& props, ViewContext& context) {
        auto ease = Animation::easeOut(duration);
        // Progress from off (0) to on (1); colours and the knob follow it.
        double on = context.animated("on", props.isOn ? 1 : 0, ease);
        // Blends each channel, alpha included, in a straight line: progress 0 gives the first
        // colour, 1 the second.
        auto mix = [on](Color off, Color lit) {
            return Color{off.red + (lit.red - off.red) * on, off.green + (lit.green - off.green) * on,
                         off.blue + (lit.blue - off.blue) * on, off.alpha + (lit.alpha - off.alpha) * on};
        };
        // Colours blend in premultiplied terms so that clear fades into the tint.
        auto fade = [on](Color lit) { return lit.opacity(on); };
        Color rimColour = mix(Ink::faint, props.tint);
        Color knobColour = mix(Ink::secondary, Ink::brandInk);
        // 26 - 2 * 3 - 10 leaves 10 points, so the knob's left edge runs from 3 to 13 and ends 3
        // points short of the right end.
        double travel = width - 2 * knobInset - knob;
        Shape track = Shape::capsule(CornerStyle::continuous);
        // The knob comes last to lie on top of the fill and rim. Its offset counts from the left
        // end only because the stack is aligned to the leading edge.
        return ZStack({Fill(track, fade(props.tint)), StrokeBorder(track, rimColour, rim),
                       Fill(Shape::circle(), knobColour).frame(knob, knob).offset(knobInset + travel * on, 0)},
                      Alignment::leading())
            .frame(width, height);
    });
}

}  // namespace quillbay
