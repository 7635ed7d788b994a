#include "platform/ui/detail/scroll-shift.hpp"

#include <QImage>
#include <QPainterPath>
#include <QRect>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "platform/ui/detail/core.hpp"
#include "platform/ui/detail/qt-convert.hpp"

namespace platform::ui::detail {

namespace {

thread_local LayoutShifts* currentShifts = nullptr;
thread_local const ShiftScope* currentShiftScope = nullptr;

// Rectangles this close (in points) are drawn as one: every redraw takes two points more anyway.
constexpr double joinedWithin = 2;
// More than this many apart and the two that grow least by it are joined. A rounded body that
// grows changes its four corners and three sides, and its shadow below: at six, a corner and
// the side below it were joined into a strip as wide as the corner and as tall as the body.
constexpr std::size_t mostApart = 12;

bool near(const Rect& a, const Rect& b) {
    return a.minX() <= b.maxX() + joinedWithin && b.minX() <= a.maxX() + joinedWithin && a.minY() <= b.maxY() + joinedWithin &&
           b.minY() <= a.maxY() + joinedWithin;
}

double areaOf(const Rect& r) { return r.width * r.height; }

bool meets(const Rect& a, const Rect& b) {
    return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

}  // namespace

void DamageList::add(const Rect& rect) {
    if (rect.isEmpty()) return;
    Rect joined = rect;
    // What the new rectangle reaches is joined with it, and so on as the union grows; but not
    // strips that only meet at an end (the sides of an outline that moved), whose union is
    // mostly what neither holds.
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t i = 0; i < rects_.size(); ++i) {
            if (!near(rects_[i], joined)) continue;
            if (areaOf(rects_[i].united(joined)) > 1.25 * (areaOf(rects_[i]) + areaOf(joined))) continue;
            joined = joined.united(rects_[i]);
            rects_.erase(rects_.begin() + static_cast<long>(i));
            grew = true;
            break;
        }
    }
    rects_.push_back(joined);
    while (rects_.size() > mostApart) {
        std::size_t a = 0, b = 1;
        double least = INFINITY;
        for (std::size_t i = 0; i < rects_.size(); ++i)
            for (std::size_t j = i + 1; j < rects_.size(); ++j) {
                const double growth = areaOf(rects_[i].united(rects_[j])) - areaOf(rects_[i]) - areaOf(rects_[j]);
                if (growth < least) least = growth, a = i, b = j;
            }
        const Rect both = rects_[a].united(rects_[b]);
        rects_.erase(rects_.begin() + static_cast<long>(b));
        rects_.erase(rects_.begin() + static_cast<long>(a));
        add(both);
    }
}

void DamageList::add(const DamageList& other) {
    for (const Rect& r : other.rects_) add(r);
}

void DamageList::carryAlong(const Rect& area, Point by) {
    Rect carried[mostApart];
    std::size_t count = 0;
    for (const Rect& r : rects_) {
        const Rect part = intersection(r, area);
        if (!part.isEmpty()) carried[count++] = intersection(part.offsetBy(by.x, by.y), area);
    }
    for (std::size_t i = 0; i < count; ++i) add(carried[i]);
}

LayoutShifts* layoutShifts() { return currentShifts; }

LayoutShiftsScope::LayoutShiftsScope(LayoutShifts* shifts) : outer_(currentShifts) { currentShifts = shifts; }
LayoutShiftsScope::~LayoutShiftsScope() { currentShifts = outer_; }

ShiftScope::ShiftScope(Point by) : by(by), outer_(currentShiftScope) { currentShiftScope = this; }
ShiftScope::~ShiftScope() { currentShiftScope = outer_; }

void recordContentMove(const std::string& path, const Rect& area, Point by, bool shiftable) {
    LayoutShifts* shifts = currentShifts;
    if (!shifts || (by.x == 0 && by.y == 0)) return;
    // Carried along inside a content that moved so: it moved nothing of its own.
    if (currentShiftScope && std::abs(currentShiftScope->by.x - by.x) < 1e-6 && std::abs(currentShiftScope->by.y - by.y) < 1e-6) return;
    if (!shiftable || shifts->moves > 0 || (by.x != 0 && by.y != 0)) shifts->broken = true;
    ++shifts->moves;
    shifts->path = path, shifts->area = area, shifts->by = by;
}

bool placedInMovedContent() { return currentShiftScope != nullptr; }

void recordPlacement(const Rect& before, const Rect& now, const Rect* shown) {
    LayoutShifts* shifts = currentShifts;
    if (!shifts) return;
    const auto cut = [shown](const Rect& r) { return shown ? intersection(r.insetBy(-1, -1), *shown) : r; };
    const ShiftScope* scope = currentShiftScope;
    if (!scope) {
        if (!(before == now)) shifts->outside.add(cut(before.united(now)));
        return;
    }
    // Carried along with the content: its pixels move with the others.
    const Rect carried = before.offsetBy(scope->by.x, scope->by.y);
    constexpr double same = 1e-6;
    if (!before.isEmpty() && std::abs(carried.x - now.x) < same && std::abs(carried.y - now.y) < same &&
        std::abs(carried.width - now.width) < same && std::abs(carried.height - now.height) < same)
        return;
    // Else where it was, where its old pixels went, and where it is.
    shifts->inside.add(cut(before));
    shifts->inside.add(cut(carried));
    shifts->inside.add(cut(now));
}

Element::ShiftBearing Element::shiftBearing(double) const {
    if (!drawsContent() && inkOverflow() <= 0) return {};
    return {ShiftBearing::Kind::anywhere, std::nullopt, 0, true};
}

namespace {

// What lies in area of part is drawn again, and where the moved pixels take what was there.
void varies(const Rect& part, const Rect& area, Point by, std::vector<Rect>& into) {
    const Rect inside = intersection(part, area);
    if (inside.isEmpty()) return;
    into.push_back(inside);
    into.push_back(intersection(inside.offsetBy(by.x, by.y), area));
}

// A stretch along the move's axis, in points.
struct Span {
    double from, to;
};

// Where along the move an outline bends: every run of it but a straight one along the move,
// which each line across the move crosses alike. Spread by how far the drawing reaches past it.
void bendsOf(const Path& path, bool vertical, double spread, std::vector<Span>& into) {
    const auto along = [vertical](Point p) { return vertical ? p.y : p.x; };
    const auto across = [vertical](Point p) { return vertical ? p.x : p.y; };
    const auto bend = [&](std::initializer_list<Point> points) {
        double from = INFINITY, to = -INFINITY;
        for (Point p : points) from = std::min(from, along(p)), to = std::max(to, along(p));
        into.push_back({from - spread, to + spread});
    };
    Point start{}, at{};
    const auto lineTo = [&](Point to) {
        if (std::abs(across(to) - across(at)) > 1e-9) bend({at, to});
        at = to;
    };
    for (const Path::Element& e : path.elements()) {
        switch (e.kind) {
        case Path::Kind::move:
            lineTo(start);  // a subpath left open is filled closed
            start = at = e.points[0];
            break;
        case Path::Kind::line: lineTo(e.points[0]); break;
        case Path::Kind::quad:
            bend({at, e.points[0], e.points[1]});
            at = e.points[1];
            break;
        case Path::Kind::cubic:
            bend({at, e.points[0], e.points[1], e.points[2]});
            at = e.points[2];
            break;
        case Path::Kind::close: lineTo(start); break;
        }
    }
    lineTo(start);
}

// What a shadow casts from: the outlines inside, the one opaque fill when that is all there is.
struct Caster {
    int outlines = 0;
    std::optional<Path> opaqueFill;
};

// The bends of everything a shadow casts from, spread as far as the shadow reaches; false when
// something inside varies otherwise.
bool castBends(const Element& e, bool vertical, double scale, double spread, std::vector<Span>& into, Caster& caster) {
    using Kind = Element::ShiftBearing::Kind;
    for (const auto& child : e.children) {
        Element::ShiftBearing bearing = child->shiftBearing(scale);
        switch (bearing.kind) {
        case Kind::unseen: continue;
        case Kind::anywhere: return false;
        case Kind::through:
            if (!castBends(*child, vertical, scale, spread, into, caster)) return false;
            continue;
        case Kind::outlined:
            if (bearing.outline) {
                bendsOf(*bearing.outline, vertical, spread + bearing.spread, into);
                if (++caster.outlines == 1 && bearing.opaque && bearing.coversChildren) caster.opaqueFill = std::move(bearing.outline);
            }
            if (!bearing.coversChildren || !caster.opaqueFill)
                if (!castBends(*child, vertical, scale, spread + (bearing.outline ? 0 : bearing.spread), into, caster)) return false;
            continue;
        }
    }
    return true;
}

// What is drawn in area apart from the scroll view's content (below it, above it, around it)
// and does not look alike along the move: collected to be drawn again. False when something
// around the scroll view changes its content's pixels unlike wherever they go (a mask, a blur).
bool aroundContent(const Element& e, const Element& scroll, const Rect& area, double scale, Point by, std::vector<Rect>& into) {
    if (&e == &scroll) return true;
    // A point more for what antialiasing spills past the ink; a line's ink has no area.
    const Rect ink = e.inkBounds.insetBy(-1, -1);
    if (!meets(ink, area)) return true;
    const bool around = isWithin(scroll.path, e.path);
    using Kind = Element::ShiftBearing::Kind;
    const Element::ShiftBearing bearing = e.shiftBearing(scale);
    switch (bearing.kind) {
    case Kind::unseen: return true;
    case Kind::through: break;
    case Kind::anywhere:
        if (around) return false;
        varies(ink, area, by, into);
        return true;
    case Kind::outlined: {
        if (around && bearing.coversChildren) return false;
        const bool vertical = by.y != 0;
        thread_local std::vector<Span> spans;
        spans.clear();
        Caster caster;
        if (bearing.outline) bendsOf(*bearing.outline, vertical, bearing.spread, spans);
        else if (!castBends(e, vertical, scale, bearing.spread, spans, caster)) {
            if (around) return false;
            varies(ink, area, by, into);
            return true;
        }
        // A shadow is drawn below its caster: where one opaque fill casts it, what lies well
        // inside the fill hides it.
        std::optional<QPainterPath> hiding;
        if (caster.outlines == 1 && caster.opaqueFill) hiding = toQt(*caster.opaqueFill);
        const Rect reach = ink.insetBy(-bearing.spread, -bearing.spread);
        for (const Span& span : spans) {
            const Rect band = intersection(vertical ? Rect{reach.x, span.from, reach.width, span.to - span.from}
                                                    : Rect{span.from, reach.y, span.to - span.from, reach.height},
                                           area);
            if (band.isEmpty() || (hiding && hiding->contains(toQt(band.insetBy(-1, -1))))) continue;
            varies(band, area, by, into);
        }
        if (bearing.coversChildren) return true;
        break;
    }
    }
    for (const auto& child : e.children)
        if (!aroundContent(*child, scroll, area, scale, by, into)) return false;
    return true;
}

std::atomic<long> movesMade{0};

// Pixel rectangles that meet or touch are drawn as one.
void join(std::vector<QRect>& rects) {
    std::erase_if(rects, [](const QRect& r) { return r.isEmpty(); });
    for (bool joined = true; joined;) {
        joined = false;
        for (std::size_t i = 0; i < rects.size() && !joined; ++i)
            for (std::size_t j = i + 1; j < rects.size() && !joined; ++j)
                if (rects[i].adjusted(-1, -1, 1, 1).intersects(rects[j])) {
                    rects[i] |= rects[j];
                    rects.erase(rects.begin() + static_cast<long>(j));
                    joined = true;
                }
    }
}

}  // namespace

long keptPixelMoves() { return movesMade.load(std::memory_order_relaxed); }

QRect damagedPixels(const Rect& damage, double scale, const QRect& within) {
    const double x = std::floor(damage.x), y = std::floor(damage.y);
    const Rect drawn{x, y, std::ceil(damage.width) + 2 + (damage.x - x), std::ceil(damage.height) + 2 + (damage.y - y)};
    return QRectF(drawn.x * scale, drawn.y * scale, drawn.width * scale, drawn.height * scale).toAlignedRect().intersected(within);
}

bool moveKeptPixels(const HostCore& host, const ScrollShift& shift, double scale, QImage& picture, std::vector<QRect>& toDraw) {
    if (!shift.usable || !host.rootElement) return false;
    const double alongX = shift.by.x * scale, alongY = shift.by.y * scale;
    const int dx = static_cast<int>(std::lround(alongX)), dy = static_cast<int>(std::lround(alongY));
    // Only by whole device pixels: moved by part of one, every edge would be drawn anew anyway.
    if (std::abs(alongX - dx) > 1e-6 || std::abs(alongY - dy) > 1e-6 || (dx != 0 && dy != 0)) return false;
    // The focus ring and a popover are drawn over the whole tree, outside every clip.
    if (host.presentedPopover() || (host.keyboardTraversal && !host.focused.empty())) return false;
    const Element* scroll = host.find(shift.path);
    if (!scroll || scroll->kind != "scroll") return false;
    const Rect area = intersection(shift.area, {0, 0, host.size.width, host.size.height});
    const QRect bounds = picture.rect();
    const QRect touched = QRectF(area.x * scale, area.y * scale, area.width * scale, area.height * scale).toAlignedRect().intersected(bounds);
    thread_local std::vector<Rect> around;
    around.clear();
    if (!touched.isEmpty() && !aroundContent(*host.rootElement, *scroll, area, scale, shift.by, around)) return false;

    // Along the move only the lines the area covers whole: a line it cuts is part ground, and
    // carried elsewhere would be wrong there. Across, a cut column is cut alike on every line.
    QRect whole = touched;
    if (dy != 0) {
        whole.setTop(std::max(bounds.top(), static_cast<int>(std::ceil(area.minY() * scale - 1e-6))));
        whole.setBottom(std::min(bounds.bottom(), static_cast<int>(std::floor(area.maxY() * scale + 1e-6)) - 1));
    } else if (dx != 0) {
        whole.setLeft(std::max(bounds.left(), static_cast<int>(std::ceil(area.minX() * scale - 1e-6))));
        whole.setRight(std::min(bounds.right(), static_cast<int>(std::floor(area.maxX() * scale + 1e-6)) - 1));
    }
    const QRect moved = (dx == 0 && dy == 0) ? QRect() : whole.translated(dx, dy).intersected(whole);
    if (!moved.isEmpty()) {
        movesMade.fetch_add(1, std::memory_order_relaxed);
        uchar* bits = picture.bits();
        const qsizetype stride = picture.bytesPerLine();
        const std::size_t length = static_cast<std::size_t>(moved.width()) * 4;
        const auto line = [&](int y) {
            std::memmove(bits + y * stride + moved.left() * 4, bits + (y - dy) * stride + (moved.left() - dx) * 4, length);
        };
        // Lines are read before they are written over.
        if (dy > 0)
            for (int y = moved.bottom(); y >= moved.top(); --y) line(y);
        else
            for (int y = moved.top(); y <= moved.bottom(); ++y) line(y);
    }

    // What of the area the move did not fill: the strip that came into view and the cut lines.
    if (moved.isEmpty()) toDraw.push_back(touched);
    else {
        toDraw.push_back(QRect(QPoint(touched.left(), touched.top()), QPoint(touched.right(), moved.top() - 1)));
        toDraw.push_back(QRect(QPoint(touched.left(), moved.bottom() + 1), QPoint(touched.right(), touched.bottom())));
        toDraw.push_back(QRect(QPoint(touched.left(), moved.top()), QPoint(moved.left() - 1, moved.bottom())));
        toDraw.push_back(QRect(QPoint(moved.right() + 1, moved.top()), QPoint(touched.right(), moved.bottom())));
    }
    for (const Rect& r : shift.undrawn.rects()) toDraw.push_back(damagedPixels(r, scale, bounds));
    for (const Rect& r : around) toDraw.push_back(damagedPixels(r, scale, bounds));
    join(toDraw);
    return true;
}

}  // namespace platform::ui::detail
