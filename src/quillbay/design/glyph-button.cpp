/*
 * Draws a symbol button whose colours follow the pointer. The hover state lives in the component's
 * context, not in GlyphButton: onHover writes it, and the body reads it to choose the symbol's
 * colour and the fill behind it.
 */
#include "quillbay/design/glyph-button.hpp"

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

View GlyphButton::body() const {
    return Component<GlyphButton>("GlyphButton", *this, [](const GlyphButton& props, ViewContext& context) {
        auto hovering = context.state("hovering", false);
        bool hovered = hovering.get();
        Shape square = Shape::roundedRectangle(cornerRadius, CornerStyle::continuous);
        // The fill is clear at rest, so the content shape makes the full square, rounded-off
        // corners included, respond to the pointer.
        View label = SymbolImage(props.symbol)
                         .font(TypeScale::glyph)
                         .foregroundColor(hovered ? Ink::primary : Ink::tertiary)
                         .frame(side, side)
                         .background(Fill(square, hovered ? Ink::control : Color::clear()))
                         .contentShape(Shape::rectangle());
        // Hover changes show at once, without animation.
        return Button(props.action, label)
            .onHover([hovering](bool inside) { hovering.set(inside); })
            .help(props.help)
            .accessibilityLabel(props.help);
    });
}

}  // namespace quillbay
