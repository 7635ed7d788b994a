/*
 * Measures a screen once and derives the panel's rectangles from that. The measuring step sets
 * either the housing's rectangle or a reason for its absence, never both, and the body methods
 * branch on that rectangle: with it they hang from the screen's top edge, without it they float
 * below the menu bar.
 */
#include "quillbay/design/dudid-geometry.hpp"

#include <algorithm>

#include "tarnwick/yaml/python-float-repr.hpp"

namespace quillbay {

using platform::JsonValue;
using platform::ui::Rect;
using platform::ui::Screen;

JsonValue rectDict(const Rect& rect) {
    return JsonValue::object({{"x", JsonValue::number(rect.x)},
                              {"y", JsonValue::number(rect.y)},
                              {"w", JsonValue::number(rect.width)},
                              {"h", JsonValue::number(rect.height)}});
}

DudidGeometry DudidGeometry::of(const Screen& screen) {
    DudidGeometry g;
    g.screenName = screen.name;
    g.screenFrame = screen.frame;
    const double menuBar = screen.frame.maxY() - screen.visibleFrame.maxY();
    // A difference of 0, as with a hidden menu bar, or of 100 and more is not taken as a menu bar
    // and gives 24.
    g.menuBarHeight = menuBar > 0 && menuBar < 100 ? menuBar : 24;
    const double top = screen.safeAreaTop;
    if (!(top > 0)) {
        g.fallbackReason = "safeAreaInsets.top is 0 \u2014 this display has no camera housing";
    } else if (!screen.auxiliaryTopLeftArea || !screen.auxiliaryTopRightArea) {
        // The shortest text that reads back as the inset, always with a fractional part.
        g.fallbackReason = "safeAreaInsets.top is " + tarnwick::pythonFloatRepr(top) +
                           " but auxiliaryTopLeftArea/RightArea are nil";
    } else {
        const Rect& left = *screen.auxiliaryTopLeftArea;
        const Rect& right = *screen.auxiliaryTopRightArea;
        const double gap = right.minX() - left.maxX();
        // With the left area ending at 660, the right one starting at 852, the screen's top at 982
        // and an inset of 32, the housing is x 660, y 950, 192 wide and 32 high.
        if (gap > 1) g.dudidRect = Rect{left.maxX(), screen.frame.maxY() - top, gap, top};
        else g.fallbackReason = "the auxiliary areas meet \u2014 no gap between them";
    }
    return g;
}

std::optional<Screen> DudidGeometry::preferredScreen(const std::vector<Screen>& screens) {
    for (const Screen& screen : screens)
        if (of(screen).hasDudid()) return screen;
    for (const Screen& screen : screens)
        if (screen.isMain) return screen;
    if (!screens.empty()) return screens.front();
    return std::nullopt;
}

Rect DudidGeometry::collapsedBody(bool recording) const {
    if (!dudidRect) {
        // With a 24 point menu bar on a screen whose top is 1080, y is 1024 and the body's top
        // 1050, which leaves 6 points under the menu bar.
        return {screenFrame.midX() - 74, screenFrame.maxY() - 26 - (menuBarHeight + 6), 148, 26};
    }
    if (!recording) return *dudidRect;
    const double room = screenFrame.maxX() - dudidRect->maxX() - 40;
    // Widening goes to the right only and keeps 40 points free at the screen's edge: a room of 620
    // gives 116, a room of 50 gives 50.
    const double widening = room <= 1 ? 0 : std::min(room, 116.0);
    return {dudidRect->x, dudidRect->y, dudidRect->width + widening, dudidRect->height};
}

Rect DudidGeometry::collapsedFrame(bool recording) const {
    const Rect body = collapsedBody(recording);
    if (dudidRect) return body;
    // Adds 18 points on either side and 34 below; the top edge stays put.
    return {body.x - 18, body.y - 34, body.width + 36, body.height + 34};
}

Rect DudidGeometry::expandedBody(double height, double minWidth) const {
    if (!dudidRect) {
        const double w = std::max(minWidth, 460.0);
        return {screenFrame.midX() - w / 2, screenFrame.maxY() - height - (menuBarHeight + 6), w, height};
    }
    // The 38 is added after the maximum.
    const double w = std::max({minWidth, 420.0, dudidRect->width + 184}) + 38;
    return {dudidRect->midX() - w / 2, screenFrame.maxY() - height, w, height};
}

JsonValue DudidGeometry::describedForDiagnostics() const {
    JsonValue::Object members{{"screen", JsonValue::string(screenName)},
                              {"screen_frame", rectDict(screenFrame)},
                              {"has_dudid", JsonValue::boolean(hasDudid())},
                              {"menu_bar_height", JsonValue::number(menuBarHeight)}};
    if (dudidRect) members.emplace_back("dudid_rect", rectDict(*dudidRect));
    if (fallbackReason) members.emplace_back("fallback_reason", JsonValue::string(*fallbackReason));
    return JsonValue::object(std::move(members));
}

}  // namespace quillbay
