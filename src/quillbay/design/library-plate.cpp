/*
 * Draws the symbol plate and the compact symbol button. The plate picks a fill and glyph colour
 * from its style, then stacks the content on a rounded square. The button leaves its look to
 * PillButton and uses one label as both tooltip and accessibility name.
 */
#include "quillbay/design/library-plate.hpp"

#include "quillbay/design/ink.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

// ---- LibraryPlate ------------------------------------------------------------------

LibraryPlate LibraryPlate::symbol(std::string name, Color tint, Style style, double size) {
    return {tint, style, size, SymbolImage(std::move(name))};
}

View LibraryPlate::body() const {
    // These are the solid style's colours; the other two styles replace both.
    Color fill = tint, glyph = Ink::brandInk;
    if (style == Style::washed) fill = tint.opacity(0.18), glyph = tint;
    if (style == Style::neutral) fill = Ink::control, glyph = Ink::secondary;
    // The glyph colour is applied here, so callers supply content without choosing its colour for
    // the style.
    return ZStack({Fill(Shape::roundedRectangle(cornerRadius(size)), fill), content.foregroundColor(glyph)})
        .frame(size, size)
        .accessibilityHidden();
}

// ---- LibraryGlyphButton ------------------------------------------------------------

View LibraryGlyphButton::body() const {
    return Button(action, SymbolImage(symbol).font(TypeScale::glyph).frame(12, 14),
                  PillButton{false, accent, false, PillButton::PressTreatment::darken})
        .help(label)
        .accessibilityLabel(label);
}

}  // namespace quillbay
