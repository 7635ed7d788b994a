#include "quillbay/design/logo-mark.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillbay {

using namespace platform::ui;

namespace {

constexpr double pi = 3.14159265358979323846;

// The mark is a quill's stroke drawn as a sound wave, a band that swells and tapers
// between two chisel-cut ends, with an ink drop beside it. Its outline is made here
// from that construction: 216 cubic segments along each edge of the band, four
// straight cuts at each end, and a drop of five arcs, then fitted to the crop.
constexpr int edgeSegments = 216;
constexpr int dropArcs = 5;

struct BandPoint {
    double x, top, bottom;
};

BandPoint bandAt(double u) {
    const double left = 0, right = 535;
    double x = left + (right - left) * u;
    double envelope = std::sin(pi * u);
    double centre = 150 * envelope * std::sin(2 * pi * 2.25 * u + 0.35);
    double half = 20 + 52 * std::pow(envelope, 0.7);
    return {x, centre - half, centre + half};
}

// Smooth cubic segments through points (a Catmull-Rom spline).
void smoothThrough(Path& path, const std::vector<Point>& points) {
    auto at = [&](long i) { return points[static_cast<size_t>(std::clamp(i, 0L, static_cast<long>(points.size()) - 1))]; };
    for (long i = 0; i + 1 < static_cast<long>(points.size()); ++i) {
        Point p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
        path.cubicTo({p1.x + (p2.x - p0.x) / 6, p1.y + (p2.y - p0.y) / 6}, {p2.x - (p3.x - p1.x) / 6, p2.y - (p3.y - p1.y) / 6}, p2);
    }
}

Path constructedMark() {
    Path mark;
    std::vector<Point> top, bottom;
    for (int i = 0; i <= edgeSegments; ++i) {
        double u = 0.02 + 0.96 * i / edgeSegments;
        auto b = bandAt(u);
        top.push_back({b.x, b.top});
        bottom.push_back({b.x, b.bottom});
    }
    std::reverse(bottom.begin(), bottom.end());
    // The band: along the top edge, a chisel cut down the right end, back along the
    // bottom edge and a chisel cut up the left end.
    mark.moveTo(top.front());
    smoothThrough(mark, top);
    auto cut = [&](Point from, Point to, double lean) {
        Point mid{(from.x + to.x) / 2 + lean, (from.y + to.y) / 2};
        Point a{(from.x + mid.x) / 2 + lean * 0.4, (from.y + mid.y) / 2};
        Point b{(mid.x + to.x) / 2 + lean * 0.4, (mid.y + to.y) / 2};
        mark.lineTo(a);
        mark.lineTo(mid);
        mark.lineTo(b);
        mark.lineTo(to);
    };
    cut(top.back(), bottom.front(), 14);
    smoothThrough(mark, bottom);
    cut(bottom.back(), top.front(), -14);
    mark.closeSubpath();
    // The drop: a circle of five arcs, right of the band.
    const double cx = 600, cy = 20, r = 70;
    double step = 2 * pi / dropArcs, k = 4.0 / 3 * std::tan(step / 4) * r;
    mark.moveTo({cx + r, cy});
    for (int i = 0; i < dropArcs; ++i) {
        double a0 = step * i, a1 = step * (i + 1);
        Point p0{cx + r * std::cos(a0), cy + r * std::sin(a0)}, p1{cx + r * std::cos(a1), cy + r * std::sin(a1)};
        mark.cubicTo({p0.x - k * std::sin(a0), p0.y + k * std::cos(a0)}, {p1.x + k * std::sin(a1), p1.y - k * std::cos(a1)}, p1);
    }
    mark.closeSubpath();
    return mark;
}

// The construction fitted exactly to the crop: the menu-bar icon shows the whole mark.
Path fittedMark() {
    static const Path fitted = [] {
        Path mark = constructedMark();
        Rect bounds = mark.boundingRect();
        const Rect& crop = LogoMark::menuBarCrop();
        double sx = crop.width / bounds.width, sy = crop.height / bounds.height;
        return mark.transformed(AffineTransform::translation(-bounds.x, -bounds.y)
                                    .then(AffineTransform::scaling(sx, sy))
                                    .then(AffineTransform::translation(crop.x, crop.y)));
    }();
    return fitted;
}

constexpr double iconHeight = 14;
constexpr double markHeight = 13;  // sets the icon's width: the crop at this height, plus a point
// Points left clear at every edge of the icon: at one pixel per point a half-point margin
// still inks the edge pixels, and the glyph reads as touching its slot.
constexpr double iconMargin = 1;
constexpr double badgeSide = 6;

}  // namespace

Path LogoMark::path() { return fittedMark(); }

const Rect& LogoMark::menuBarCrop() {
    static const Rect crop{185, 336.525, 660, 350.275};
    return crop;
}

const Path& LogoMark::fullMarkPath() {
    static const Path full = path();
    return full;
}

LogoMark::MenuBarImage LogoMark::menuBarImage(State state) {
    const Rect& crop = menuBarCrop();
    return {{crop.width * markHeight / crop.height + 1, iconHeight}, state, true, "Quillbay"};
}

Image LogoMark::MenuBarImage::render(double scale) const {
    State drawn = state;
    return drawImage(size, scale, [drawn](GraphicsContext&) { LogoMark::draw(drawn, Color::black()); });
}

void LogoMark::draw(State state, const Color& ink) {
    GraphicsContext* context = GraphicsContext::current();
    if (!context) return;
    const Rect& crop = menuBarCrop();
    const double width = menuBarImage(state).size.width;
    const double scale = (iconHeight - 2 * iconMargin) / crop.height;
    context->save();
    context->translate((width - crop.width * scale) / 2, iconMargin);
    context->scale(scale, scale);
    context->translate(-crop.x, -crop.y);
    context->fill(path(), ink);
    context->restore();
    Rect badge{width - iconMargin - badgeSide, iconHeight - iconMargin - badgeSide, badgeSide, badgeSide};
    if (state == State::recording) {
        Path dot;
        dot.addEllipse(badge);
        context->fill(dot, ink);
    } else if (state == State::saving) {
        Path ring;
        ring.addEllipse(badge.insetBy(0.75, 0.75));
        context->stroke(ring, ink, 1.5);
    }
}

Path LogoMarkShape::path(const Rect& rect) const {
    double side = std::min(rect.width, rect.height), scale = side / 1024;
    return mark.transformed(AffineTransform::scaling(scale, scale)
                                .then(AffineTransform::translation(rect.midX() - side / 2, rect.midY() - side / 2)));
}

Shape LogoMarkShape::shape() const {
    LogoMarkShape self = *this;
    return Shape::custom([self](const Rect& r) { return self.path(r); });
}

}  // namespace quillbay
