/*
 * Turns a variant and the pressed state into three colours, then wraps the button's label in a
 * pill painted with them. The style operator hands that work to the UI library as a callback.
 */
#include "quillbay/design/pill-button.hpp"

#include "quillbay/design/ink.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

PillButton::Look PillButton::look(bool pressed) const {
    if (accent) {
        Color veil = Color::clear();
        if (pressed) veil = pressTreatment == PressTreatment::darken ? Color::black(0.16) : Color::white(0.25);
        // A filled accent keeps its fill when pressed; the press shows through the veil alone.
        if (filled) return {Ink::brandInk, *accent, veil};
        // Unfilled, the accent colours the text and, at 0.18, the pill behind it.
        return {*accent, accent->opacity(0.18), veil};
    }
    if (prominent) return {Color::black(0.85), Color::white(pressed ? 0.78 : 0.92), Color::clear()};
    return {Ink::primary, pressed ? Ink::controlPressed : Ink::control, Color::clear()};
}

View PillButton::body(const ButtonConfiguration& configuration) const {
    Look colours = look(configuration.isPressed);
    Shape pill = Shape::roundedRectangle(cornerRadius, CornerStyle::continuous);
    // The label keeps its natural size on one line.
    return configuration.label.font(TypeScale::label.withMonospacedDigits())
        .lineLimit(1)
        .fixedSize()
        .foregroundColor(colours.text)
        .padding(EdgeInsets::symmetric(horizontalInset, verticalInset))
        .background(Fill(pill, colours.fill).overlay(Fill(pill, colours.veil)))
        .contentShape(pill)
        .opacity(configuration.isEnabled ? 1.0 : disabledOpacity);
}

PillButton::operator ButtonStyle() const {
    // The callback holds its own copy, so it may outlive this PillButton.
    PillButton self = *this;
    return [self](const ButtonConfiguration& configuration, ViewContext&) { return self.body(configuration); };
}

}  // namespace quillbay
