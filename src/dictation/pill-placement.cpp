#include "dictation/pill-placement.hpp"

namespace dictation {

platform::ui::Point PillPlacement::origin(platform::ui::Size size, const Anchor& anchor,
                                          const std::vector<platform::ui::Rect>& screens) {
    const platform::ui::Rect& a = anchor.rect;
    const platform::ui::Point middle{a.midX(), a.midY()};
    // Grown by a point, so that a midpoint on the edge two screens share lands on the first.
    platform::ui::Rect screen = screens.empty() ? platform::ui::Rect() : screens.front();
    for (const auto& candidate : screens)
        if (candidate.insetBy(-1, -1).contains(middle)) {
            screen = candidate;
            break;
        }
    double x = anchor.kind == Anchor::Kind::element ? a.minX() : a.minX() - caretLead;
    double y = a.maxY() + gap;
    if (screen.maxY() < y + size.height) y = a.minY() - gap - size.height;
    // Right and top last: a pill larger than its screen keeps to those edges.
    if (x <= screen.minX()) x = screen.minX();
    if (screen.maxX() - size.width < x) x = screen.maxX() - size.width;
    if (y <= screen.minY()) y = screen.minY();
    if (screen.maxY() - size.height < y) y = screen.maxY() - size.height;
    return {x, y};
}

}  // namespace dictation
