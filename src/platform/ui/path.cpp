/*
 * Keeps an outline as a flat list of move, line, curve and close elements and works out its box,
 * its straight-sided middle and point tests from that list. The building methods just append to
 * the list; the boxes and bands are found by walking it in order while tracking the current point
 * and the subpath's start, since an element doesn't store where it begins. Shapes hold no outline:
 * they hold a function that draws one through the same building methods once a rectangle is known.
 * Beside it they keep a plain description of the form, which the digest is made from because a
 * function can't be hashed.
 */
#include "platform/ui/path.hpp"

#include <QPainterPath>
#include <algorithm>
#include <array>
#include <initializer_list>
#include <cmath>

#include "platform/ui/detail/digest.hpp"
#include "platform/ui/detail/qt-convert.hpp"

namespace platform::ui {

// The six numbers are a, b, c, d, tx, ty, where x becomes a*x + c*y + tx and y becomes b*x + d*y +
// ty. With y down, a positive angle turns clockwise on screen: a quarter turn takes (1, 0) to (0,
// 1).
AffineTransform AffineTransform::rotation(double radians) {
    double cosine = std::cos(radians), sine = std::sin(radians);
    return {cosine, sine, -sine, cosine, 0, 0};
}

// The result applies this transform first and n second, so the order matters: moving by 10 and
// then scaling by 2 gives a shift of 20, the other way round 10.
AffineTransform AffineTransform::then(const AffineTransform& n) const {
    return {n.a * a + n.c * b,        n.b * a + n.d * b,        n.a * c + n.c * d,
            n.b * c + n.d * d,        n.a * tx + n.c * ty + n.tx, n.b * tx + n.d * ty + n.ty};
}

// The translation is carried back through the inverted matrix and negated. Scaling by 2 and then
// moving by 10 along x inverts to a scale of 0.5 and a shift of -5: 3 goes to 16, and 16 back to
// 3.
AffineTransform AffineTransform::inverted() const {
    double determinant = a * d - b * c;
    // A transform that flattens the plane has no inverse; the default transform is returned
    // instead of dividing by zero.
    if (determinant == 0) return {};
    double ia = d / determinant, ib = -b / determinant, ic = -c / determinant, id = a / determinant;
    return {ia, ib, ic, id, -(ia * tx + ic * ty), -(ib * tx + id * ty)};
}

// Each kind fills its point slots from the front, with the end point last among those it uses; the
// remaining slots stay at the default and mean nothing. Code reading an element must pick its
// slots by kind.
void Path::moveTo(Point p) { elements_.push_back({Kind::move, {p, {}, {}}}); }
void Path::lineTo(Point p) { elements_.push_back({Kind::line, {p, {}, {}}}); }
void Path::quadTo(Point control, Point end) { elements_.push_back({Kind::quad, {control, end, {}}}); }
void Path::cubicTo(Point c1, Point c2, Point end) { elements_.push_back({Kind::cubic, {c1, c2, end}}); }
void Path::closeSubpath() { elements_.push_back({Kind::close, {}}); }

// Runs clockwise on screen from the top-left corner, the same direction as the rounded rectangle
// and the ellipse. The left side is left to the close.
void Path::addRect(const Rect& r) {
    moveTo({r.minX(), r.minY()});
    lineTo({r.maxX(), r.minY()});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.minX(), r.maxY()});
    closeSubpath();
}

namespace {

// A quarter circle by one cubic: control points at this fraction of the radius.
constexpr double circleControl = 0.5522847498307936;

// One continuous corner, drawn from the top edge around the top-right corner of a
// rectangle whose corner is at the origin, the x axis running back along the top edge
// and the y axis down the right edge. The curve leaves the straight edge 1.528 radii
// from the corner and meets the circle of the radius only at its middle, so the
// curvature rises gradually instead of jumping as a quarter circle's does.
struct CornerPoint {
    double along;  // back along the incoming edge, in radii
    double down;   // along the outgoing edge, in radii
};
// Twelve points, used by index in addRoundedRect: 0 ends the straight edge, 1 to 3, 5 to 7 and 9
// to 11 are three cubics, and 4 and 8 end the short lines joining them. The table mirrors itself:
// point i and point 11 - i have along and down swapped, up to rounding, so the corner looks the
// same from both edges.
constexpr CornerPoint continuousCorner[] = {
    {1.52866483, 0},          // leaves the edge
    {1.08849323, 0},          {0.86840689, 0.02208835}, {0.66993427, 0.06549600},
    {0.63149399, 0.07491100},  // straight joint
    {0.37282392, 0.16905899}, {0.16906013, 0.37282401}, {0.07491176, 0.63149399},
    {0.06549569, 0.66993493},  // straight joint
    {0.02208831, 0.86840701}, {0, 1.08849299},          {0, 1.52866483},
};
constexpr double continuousReach = 1.52866483;

}  // namespace

void Path::addRoundedRect(const Rect& r, double radius, CornerStyle style, unsigned rounded) {
    double shorter = std::min(r.width, r.height);
    // At half the shorter side two corners already meet, so a larger radius is cut to that before
    // the style is chosen.
    radius = std::clamp(radius, 0.0, shorter / 2);
    if (radius <= 0 || (rounded & allCorners) == 0) {
        addRect(r);
        return;
    }
    // A continuous corner needs room for its longer reach; where the sides are too short
    // for it the corner is drawn circular.
    if (style == CornerStyle::continuous && radius * continuousReach <= shorter / 2) {
        // The four corners: the corner point and the unit vectors back along the incoming
        // edge and along the outgoing edge (clockwise on screen, y down).
        struct Corner {
            Point at;
            Point back;
            Point down;
            bool round;
        };
        // The order is the drawing order, clockwise from the top right. Each corner's down
        // direction is the reverse of the next one's back direction, which lets one table serve
        // all four.
        const Corner corners[] = {
            {{r.maxX(), r.minY()}, {-1, 0}, {0, 1}, (rounded & topTrailing) != 0},
            {{r.maxX(), r.maxY()}, {0, -1}, {-1, 0}, (rounded & bottomTrailing) != 0},
            {{r.minX(), r.maxY()}, {1, 0}, {0, -1}, (rounded & bottomLeading) != 0},
            {{r.minX(), r.minY()}, {0, 1}, {1, 0}, (rounded & topLeading) != 0},
        };
        // Places a table point on the rectangle. For the top-right corner at (100, 0) and a radius
        // of 10, point 0 lands at about (84.71, 0) and point 11 at about (100, 15.29).
        auto point = [&](const Corner& corner, CornerPoint p) {
            return Point{corner.at.x + (corner.back.x * p.along + corner.down.x * p.down) * radius,
                         corner.at.y + (corner.back.y * p.along + corner.down.y * p.down) * radius};
        };
        // Starts where the last corner drawn, the top-left one, will end, so that the outline
        // meets itself and the close adds no visible line.
        moveTo(corners[3].round ? point(corners[3], continuousCorner[11]) : corners[3].at);
        for (const auto& corner : corners) {
            if (!corner.round) {
                lineTo(corner.at);
                continue;
            }
            lineTo(point(corner, continuousCorner[0]));
            cubicTo(point(corner, continuousCorner[1]), point(corner, continuousCorner[2]),
                    point(corner, continuousCorner[3]));
            lineTo(point(corner, continuousCorner[4]));
            cubicTo(point(corner, continuousCorner[5]), point(corner, continuousCorner[6]),
                    point(corner, continuousCorner[7]));
            lineTo(point(corner, continuousCorner[8]));
            cubicTo(point(corner, continuousCorner[9]), point(corner, continuousCorner[10]),
                    point(corner, continuousCorner[11]));
        }
        closeSubpath();
        return;
    }
    // Length of the control handles for a quarter circle; each handle lies along the edge that the
    // curve touches, which keeps the joint smooth.
    double k = radius * circleControl;
    const bool tl = rounded & topLeading, tr = rounded & topTrailing, br = rounded & bottomTrailing, bl = rounded & bottomLeading;
    moveTo(tl ? Point{r.minX() + radius, r.minY()} : Point{r.minX(), r.minY()});
    if (tr) {
        lineTo({r.maxX() - radius, r.minY()});
        cubicTo({r.maxX() - radius + k, r.minY()}, {r.maxX(), r.minY() + radius - k}, {r.maxX(), r.minY() + radius});
    } else {
        lineTo({r.maxX(), r.minY()});
    }
    if (br) {
        lineTo({r.maxX(), r.maxY() - radius});
        cubicTo({r.maxX(), r.maxY() - radius + k}, {r.maxX() - radius + k, r.maxY()}, {r.maxX() - radius, r.maxY()});
    } else {
        lineTo({r.maxX(), r.maxY()});
    }
    if (bl) {
        lineTo({r.minX() + radius, r.maxY()});
        cubicTo({r.minX() + radius - k, r.maxY()}, {r.minX(), r.maxY() - radius + k}, {r.minX(), r.maxY() - radius});
    } else {
        lineTo({r.minX(), r.maxY()});
    }
    // No else is needed here: with a square top-left corner the path began at that corner, and the
    // close draws the left side up to it.
    if (tl) {
        lineTo({r.minX(), r.minY() + radius});
        cubicTo({r.minX(), r.minY() + radius - k}, {r.minX() + radius - k, r.minY()}, {r.minX() + radius, r.minY()});
    }
    closeSubpath();
}

// Four quarter curves clockwise on screen from the rightmost point, with separate handle lengths
// for the two axes, so unequal sides give a true stretched circle.
void Path::addEllipse(const Rect& r) {
    double rx = r.width / 2, ry = r.height / 2, kx = rx * circleControl, ky = ry * circleControl;
    double cx = r.midX(), cy = r.midY();
    moveTo({r.maxX(), cy});
    cubicTo({r.maxX(), cy + ky}, {cx + kx, r.maxY()}, {cx, r.maxY()});
    cubicTo({cx - kx, r.maxY()}, {r.minX(), cy + ky}, {r.minX(), cy});
    cubicTo({r.minX(), cy - ky}, {cx - kx, r.minY()}, {cx, r.minY()});
    cubicTo({cx + kx, r.minY()}, {r.maxX(), cy - ky}, {r.maxX(), cy});
    closeSubpath();
}

// Begins a new subpath and leaves it open. Angles are in radians and grow clockwise on screen; an
// end angle below the start makes step and k negative, which draws the arc the other way.
void Path::addArc(Point center, double radius, double startAngle, double endAngle) {
    auto at = [&](double angle) { return Point{center.x + radius * std::cos(angle), center.y + radius * std::sin(angle)}; };
    moveTo(at(startAngle));
    // One cubic per quarter turn at most; each matches the circle at its ends and tangents.
    const int pieces = std::max(1, int(std::ceil(std::abs(endAngle - startAngle) / (3.14159265358979323846 / 2) - 1e-9)));
    // The small amount taken off before rounding up keeps an exact quarter turn at one piece
    // despite floating-point error. A sweep of 100 degrees gives two pieces of 50, and an empty
    // sweep one piece of no length.
    const double step = (endAngle - startAngle) / pieces;
    // For a quarter turn this is 4/3 * tan(22.5°), about 0.5523 radii, the same handle as
    // circleControl.
    const double k = 4.0 / 3.0 * std::tan(step / 4) * radius;
    for (int i = 0; i < pieces; ++i) {
        const double a0 = startAngle + step * i, a1 = a0 + step;
        const Point p0 = at(a0), p1 = at(a1);
        cubicTo({p0.x - k * std::sin(a0), p0.y + k * std::cos(a0)}, {p1.x + k * std::sin(a1), p1.y - k * std::cos(a1)}, p1);
    }
}

void Path::addPath(const Path& other) { elements_.insert(elements_.end(), other.elements_.begin(), other.elements_.end()); }

Path Path::transformed(const AffineTransform& transform) const {
    Path result = *this;
    // Unused slots are transformed as well, which does no harm because they are not read for their
    // kind.
    for (auto& element : result.elements_)
        for (auto& point : element.points) point = transform.apply(point);
    return result;
}

int Path::count(Kind kind) const {
    return static_cast<int>(std::count_if(elements_.begin(), elements_.end(), [&](const Element& e) { return e.kind == kind; }));
}

namespace {

// The parameters in (0, 1) where one coordinate of a cubic has a zero derivative.
void cubicExtremes(double p0, double p1, double p2, double p3, std::vector<double>& out) {
    // Coefficients of the derivative divided by three, a*t² + b*t + c. Roots outside the curve are
    // handed over too, so the caller has to drop those not between 0 and 1.
    double a = -p0 + 3 * p1 - 3 * p2 + p3, b = 2 * (p0 - 2 * p1 + p2), c = p1 - p0;
    // The derivative is then linear, as for a quadratic rewritten as a cubic, and the general
    // formula would divide by almost zero. For 0, 1, 1, 0 the result is t = 0.5, where the curve
    // reaches 0.75.
    if (std::abs(a) < 1e-12) {
        if (std::abs(b) > 1e-12) out.push_back(-c / b);
        return;
    }
    double discriminant = b * b - 4 * a * c;
    // The derivative never reaches zero, so this coordinate runs one way and its ends are its
    // extremes.
    if (discriminant < 0) return;
    double root = std::sqrt(discriminant);
    out.push_back((-b + root) / (2 * a));
    out.push_back((-b - root) / (2 * a));
}

double cubicAt(double p0, double p1, double p2, double p3, double t) {
    double u = 1 - t;
    return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
}

}  // namespace

// The box is tight around the curves: end points and turning points count, control points do not.
Rect Path::boundingRect() const {
    if (elements_.empty()) return {};
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    auto add = [&](Point p) {
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    };
    Point current{}, start{};
    for (const auto& e : elements_) {
        switch (e.kind) {
        case Kind::move:
            current = start = e.points[0];
            add(current);
            break;
        case Kind::line:
            current = e.points[0];
            add(current);
            break;
        case Kind::quad: {
            // A quadratic is the cubic with controls two thirds of the way to its control.
            Point q = e.points[0], end = e.points[1];
            // With a start and end at 0 and a control at 3, both cubic controls become 2 and the
            // peak stays at 1.5.
            Point c1{current.x + 2.0 / 3 * (q.x - current.x), current.y + 2.0 / 3 * (q.y - current.y)};
            Point c2{end.x + 2.0 / 3 * (q.x - end.x), end.y + 2.0 / 3 * (q.y - end.y)};
            std::vector<double> ts;
            cubicExtremes(current.x, c1.x, c2.x, end.x, ts);
            cubicExtremes(current.y, c1.y, c2.y, end.y, ts);
            for (double t : ts)
                if (t > 0 && t < 1) add({cubicAt(current.x, c1.x, c2.x, end.x, t), cubicAt(current.y, c1.y, c2.y, end.y, t)});
            current = end;
            add(current);
            break;
        }
        case Kind::cubic: {
            Point c1 = e.points[0], c2 = e.points[1], end = e.points[2];
            std::vector<double> ts;
            cubicExtremes(current.x, c1.x, c2.x, end.x, ts);
            cubicExtremes(current.y, c1.y, c2.y, end.y, ts);
            for (double t : ts)
                if (t > 0 && t < 1) add({cubicAt(current.x, c1.x, c2.x, end.x, t), cubicAt(current.y, c1.y, c2.y, end.y, t)});
            current = end;
            add(current);
            break;
        }
        // Adds nothing to the box, since the closing line joins two points already counted.
        case Kind::close: current = start; break;
        }
    }
    return {minX, minY, maxX - minX, maxY - minY};
}

// Finds the largest rectangle by area that fills the whole width of the path over some rows. It
// cuts the height at every segment end and tests each band between neighbouring cuts. A 100 by 60
// rectangle at the origin with circular corners of 10 has cuts at 0, 10, 50 and 60, and yields x
// 0, y 10, width 100, height 40.
std::optional<Rect> Path::uprightBand() const {
    // Few enough parts for a fixed room: the shapes that cover a band are simple outlines.
    constexpr std::size_t most = 32;
    struct Side {
        double x, low, high;
        bool down;
    };
    // Rows taken by anything that is not a vertical line; a band overlapping them is refused. A
    // horizontal line has no height and sits on a cut, so it blocks nothing.
    struct Span {
        double low, high;
    };
    std::array<Side, most> sides;
    std::array<Span, most> bends;
    std::array<double, 4 * most> levels;
    std::size_t sideCount = 0, bendCount = 0, levelCount = 0;
    bool tooMany = false;
    const auto segment = [&](Point from, std::initializer_list<Point> through) {
        if (sideCount == most || bendCount == most) {
            tooMany = true;
            return;
        }
        const Point to = *(through.end() - 1);
        // The comparison is exact: a side that is off vertical by the least rounding counts as a
        // bend.
        if (through.size() == 1 && from.x == to.x) {
            if (from.y != to.y) sides[sideCount++] = {from.x, std::min(from.y, to.y), std::max(from.y, to.y), to.y > from.y};
        } else {
            // A curve stays within the rows of its control points.
            Span span{from.y, from.y};
            for (Point p : through) span = {std::min(span.low, p.y), std::max(span.high, p.y)};
            bends[bendCount++] = span;
        }
        levels[levelCount++] = from.y;
        levels[levelCount++] = to.y;
    };
    Point current{}, start{};
    for (const auto& e : elements_) {
        switch (e.kind) {
        case Kind::move:
            // An open subpath fills as if closed.
            if (current != start) segment(current, {start});
            current = start = e.points[0];
            break;
        case Kind::line: segment(current, {e.points[0]}), current = e.points[0]; break;
        case Kind::quad: segment(current, {e.points[0], e.points[1]}), current = e.points[1]; break;
        case Kind::cubic: segment(current, {e.points[0], e.points[1], e.points[2]}), current = e.points[2]; break;
        case Kind::close: segment(current, {start}), current = start; break;
        }
    }
    if (current != start) segment(current, {start});
    if (tooMany || sideCount < 2) return std::nullopt;
    std::sort(levels.begin(), levels.begin() + static_cast<long>(levelCount));
    std::optional<Rect> best, run;
    for (std::size_t i = 0; i + 1 < levelCount; ++i) {
        const double low = levels[i], high = levels[i + 1];
        if (high <= low) continue;
        bool upright = true;
        // Strict comparisons let a band touch a bend at its edge, as the straight middle touches
        // the rounded corners.
        for (std::size_t k = 0; k < bendCount && upright; ++k) upright = !(bends[k].low < high && bends[k].high > low);
        // The sides crossing the band, which end only where it does.
        const Side* crossing[2] = {nullptr, nullptr};
        int crossings = 0;
        for (std::size_t k = 0; k < sideCount && upright; ++k) {
            if (!(sides[k].low <= low && sides[k].high >= high)) continue;
            // Crossings past the second are counted but not kept, as the count alone rules the
            // band out.
            if (crossings < 2) crossing[crossings] = &sides[k];
            ++crossings;
        }
        std::optional<Rect> band;
        // Two sides running in opposite directions enclose the band once, so it is filled under
        // either the winding or the odd-even rule, with nothing outside them.
        if (upright && crossings == 2 && crossing[0]->down != crossing[1]->down && crossing[0]->x != crossing[1]->x) {
            const double left = std::min(crossing[0]->x, crossing[1]->x), right = std::max(crossing[0]->x, crossing[1]->x);
            band = Rect{left, low, right - left, high - low};
        }
        // Bands one on another between the same sides make one rectangle.
        if (band && run && run->x == band->x && run->width == band->width && run->maxY() == band->y) run->height += band->height;
        else run = band;
        // A refused band has cleared run, so rectangles never join across a gap. On equal areas
        // the upper one stays.
        if (run && (!best || run->width * run->height > best->width * best->height)) best = run;
    }
    return best;
}

// Converts the whole path on each call, which adds up when many points are tested.
bool Path::contains(Point p) const { return detail::toQt(*this).contains(QPointF(p.x, p.y)); }

Shape Shape::rectangle() {
    return Shape(
        [](const Rect& r) {
            Path path;
            path.addRect(r);
            return path;
        },
        0, Form{Form::rectangle});
}

Shape Shape::roundedRectangle(double radius, CornerStyle style) { return roundedRectangle(radius, style, Path::allCorners); }

Shape Shape::roundedRectangle(double radius, CornerStyle style, unsigned corners) {
    // A continuous corner leaves the sides further from the corner than its radius; a
    // smaller rectangle only shortens either.
    const double reach = std::max(0.0, radius) * (style == CornerStyle::continuous ? continuousReach : 1);
    // The form keeps the radius as asked for, before addRoundedRect limits it to the rectangle.
    // Radii of 50 and 60 can therefore draw the same outline in a small rectangle and still have
    // different digests.
    return Shape(
        [radius, style, corners](const Rect& r) {
            Path path;
            path.addRoundedRect(r, radius, style, corners);
            return path;
        },
        reach, Form{Form::rounded, radius, static_cast<int>(style), corners});
}

Shape Shape::capsule(CornerStyle style) {
    return Shape([style](const Rect& r) {
        Path path;
        // Half the shorter side leaves no straight part for a continuous corner, so a
        // capsule's ends are half circles in both styles.
        (void)style;
        // The form leaves the style out as well, so capsules of both styles share one digest.
        path.addRoundedRect(r, std::min(r.width, r.height) / 2, CornerStyle::circular);
        return path;
    }, Form{Form::capsule});
}

Shape Shape::circle() {
    return Shape([](const Rect& r) {
        // The circle is centred on the rectangle: in one 100 wide and 40 high it spans x from 30
        // to 70.
        double side = std::min(r.width, r.height);
        Path path;
        path.addEllipse({r.midX() - side / 2, r.midY() - side / 2, side, side});
        return path;
    }, Form{Form::circle});
}

Shape Shape::ellipse() {
    return Shape([](const Rect& r) {
        Path path;
        path.addEllipse(r);
        return path;
    }, Form{Form::ellipse});
}

std::uint64_t Shape::digest() const {
    // Zero means the form isn't known, so two zeros don't show that two shapes are equal.
    if (form_.kind == Form::unknown) return 0;
    // The tag goes in as an address, so a digest of a tagged form has meaning only within the
    // running process.
    return detail::Digest()
        .addBits(static_cast<std::uint64_t>(form_.kind))
        .add(form_.radius)
        .addBits(static_cast<std::uint64_t>(form_.style))
        .addBits(form_.corners)
        .add(form_.second)
        .addBits(reinterpret_cast<std::uintptr_t>(form_.tag))
        .add(inset_)
        .value();
}

// Leaves this shape as it is and adds up over calls: insets of 2 and then 3 make 5. The digest
// includes the sum, so an inset copy is told apart from its source.
Shape Shape::inset(double amount) const {
    Shape result = *this;
    result.inset_ += amount;
    return result;
}

}  // namespace platform::ui
