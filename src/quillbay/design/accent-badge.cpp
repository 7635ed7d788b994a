/*
 * Wraps a label in pill styling and builds two badges on it. The accent badge passes a symbol and
 * title through the chrome function, always filled. The copied badge draws an accent badge with a
 * checkmark and puts scale and opacity on it, both driven by one stored flag that turns true once
 * the view has appeared.
 */
#include "quillbay/design/accent-badge.hpp"

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

View accentPillChrome(View label, Color accent, bool filled) {
    Font font = TypeScale::label;
    font.monospacedDigits = true;
    const Shape pill = Shape::roundedRectangle(8, CornerStyle::continuous);
    return label.font(font)
        .lineLimit(1)
        .fixedSize()
        .foregroundColor(filled ? Ink::brandInk : accent)
        .padding(EdgeInsets{6, 12, 6, 12})
        .background(Fill(pill, filled ? accent : accent.opacity(0.18)))
        .contentShape(pill);
}

View AccentBadge::body() const {
    // The row is held at 16 points, so with 6 of padding above and below the pill stands 28 high
    // whatever the symbol's own height.
    View label = HStack({SymbolImage(systemImage), Text(title)}, VerticalAlignment::center, 4).frame(std::nullopt, 16);
    return accentPillChrome(label, accent, true).accessibilityElement(AccessibilityChildren::combine);
}

View CopiedBadge::body() const {
    return Component<CopiedBadge>("CopiedBadge", *this, [](const CopiedBadge& badge, ViewContext& context) {
        const bool reduce = context.environment(StandardEnvironment::reduceMotion);
        const bool offscreen = context.environment(offscreenRender);
        auto appeared = context.state("appeared", false);
        // The first pass draws at 0.6 and transparent; setting the flag moves both targets to 1.
        if (!appeared.get()) context.onAppear([appeared] { appeared.set(true); });
        const bool whole = reduce || offscreen;
        const Animation motion = reduce ? Animation::easeOut(0.15) : Animation::spring(0.32, 0.6);
        const double scale = context.animated("scale", whole || appeared.get() ? 1.0 : enteringScale, motion);
        const double opacity = context.animated("opacity", whole || appeared.get() ? 1.0 : 0.0, motion);
        return View(AccentBadge{badge.title, "checkmark", badge.accent}).scaleEffect(scale).opacity(opacity);
    });
}

}  // namespace quillbay
