/*
 * Builds both pills as view trees. The plain pill is a fixed chain of modifiers over a symbol and
 * a title. The copied one wraps that same pill in a component, because it has to remember whether
 * it has appeared; that one flag drives both its scale and its opacity.
 */
#include "quillbay/island/accent-badge.hpp"

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

View AccentBadge::body() const {
    const Shape pill = Shape::roundedRectangle(8, CornerStyle::continuous);
    // The frame sets the content's height before the padding is added, so the filled pill comes
    // out at 16 + 6 + 6 = 28 high.
    return HStack({SymbolImage(systemImage), Text(title)}, VerticalAlignment::center, 4)
        .frame(std::nullopt, height)
        .font(TypeScale::label.withMonospacedDigits())
        .lineLimit(1)
        .fixedSize()
        .foregroundColor(Ink::brandInk)
        .padding(EdgeInsets{6, 12, 6, 12})
        .background(Fill(pill, accent))
        .contentShape(pill)
        .accessibilityElement(AccessibilityChildren::combine);
}

View CopiedBadge::body() const {
    return Component<CopiedBadge>("CopiedBadge", *this, [](const CopiedBadge& badge, ViewContext& context) {
        const bool offscreen = context.environment(offscreenRender);
        const bool reduce = context.environment(StandardEnvironment::reduceMotion);
        auto appeared = context.state("appeared", false);
        // The flag starts false, so the first pass aims at scale 0.6 and opacity 0; setting it
        // here moves both targets to 1, and the motion runs between them.
        context.onAppear([appeared] { appeared.set(true); });
        const bool settled = reduce || offscreen || appeared.get();
        const Animation motion =
            reduce ? Animation::easeOut(reducedSeconds) : Animation::spring(springResponse, springDamping);
        // Shown whole from the first frame when nothing may move.
        const double scale = (reduce || offscreen) ? 1 : context.animated("scale", settled ? 1 : startScale, motion);
        const double opacity = (reduce || offscreen) ? 1 : context.animated("opacity", settled ? 1 : 0, motion);
        return View(AccentBadge{badge.title, "checkmark", badge.accent}).scaleEffect(scale).opacity(opacity);
    });
}

}  // namespace quillbay
