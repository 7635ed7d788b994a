#include "quillbay/design/panel-surface.hpp"

#include "quillbay/design/dudid-shape.hpp"
#include "quillbay/design/ink.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

// The body's radius where the display has no notch, and the caster's bottom radius.
constexpr double floatingRadius = 24;

Shape casterShape(bool hasDudid) {
    if (!hasDudid) return Shape::roundedRectangle(floatingRadius, CornerStyle::continuous);
    // Square top corners, rounded bottom ones: one outline, so that its sides are drawn
    // alike all the way down.
    return Shape::roundedRectangle(floatingRadius, CornerStyle::continuous, Path::bottomLeading | Path::bottomTrailing);
}

}  // namespace

View PanelSurface::body() const {
    // The caster alone makes the shadow; its insets keep shadow off the area above the
    // body and off the flared top corners.
    View caster = Fill(casterShape(hasDudid), Color::black())
                      .padding(EdgeInsets{bezelDepth, flareBleed, 0, flareBleed})
                      .shadow(Panel::ambient.color, Panel::ambient.radius, 0, Panel::ambient.y)
                      .shadow(Panel::contact.color, Panel::contact.radius, 0, Panel::contact.y);
    View surface;
    if (hasDudid) {
        DudidShape outline{topRadius, bottomRadius};
        surface = Fill(outline.shape(), Color::black())
                      .overlay(ColorFill(Color::black())
                                   .frame(std::nullopt, 1.0)
                                   .padding(EdgeInsets{0, topRadius, 0, topRadius}),
                               Alignment::top());
    } else {
        surface = Fill(Shape::roundedRectangle(floatingRadius, CornerStyle::continuous), Color::black())
                      .overlay(StrokeBorder(Shape::roundedRectangle(floatingRadius, CornerStyle::continuous), Ink::ghost, 1));
    }
    return ZStack({caster, surface}, Alignment::top());
}

}  // namespace quillbay
