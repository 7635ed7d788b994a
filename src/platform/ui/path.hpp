#pragma once
// Vector outlines and the shapes views are drawn in: a shape turns the rectangle it is
// given into a path.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/ui/geometry.hpp"

namespace platform::ui {

struct AffineTransform {
    // x' = a x + c y + tx, y' = b x + d y + ty
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static AffineTransform scaling(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform rotation(double radians);
    // This transform followed by next.
    AffineTransform then(const AffineTransform& next) const;
    AffineTransform inverted() const;
    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    bool operator==(const AffineTransform&) const = default;
};

enum class FillRule { nonZero, evenOdd };

// How the corners of a rounded rectangle are drawn: quarter circles, or the smoother
// continuous curve whose curvature grows gradually from the straight edge.
enum class CornerStyle { circular, continuous };

class Path {
public:
    enum class Kind { move, line, quad, cubic, close };
    struct Element {
        Kind kind;
        // move and line: points[0]; quad: control, end; cubic: control 1, control 2, end.
        Point points[3];
    };

    void moveTo(Point p);
    void lineTo(Point p);
    void quadTo(Point control, Point end);
    void cubicTo(Point control1, Point control2, Point end);
    void closeSubpath();

    void addRect(const Rect& rect);
    // Which corners of a rounded rectangle are rounded; the others stay square.
    enum Corner : unsigned { topLeading = 1, topTrailing = 2, bottomTrailing = 4, bottomLeading = 8, allCorners = 15 };
    // The radius is limited to half the shorter side.
    void addRoundedRect(const Rect& rect, double radius, CornerStyle style, unsigned rounded = allCorners);
    void addEllipse(const Rect& rect);
    // An open arc of a circle from one angle to another, in radians from the positive x
    // axis toward the positive y axis (clockwise on a screen whose y grows downwards).
    void addArc(Point center, double radius, double startAngle, double endAngle);
    void addPath(const Path& other);

    Path transformed(const AffineTransform& transform) const;
    // The tight bounds of the outline (curve extremes, not control points).
    Rect boundingRect() const;
    // Whether p is inside the filled outline under the fill rule.
    bool contains(Point p) const;
    // The largest rectangle of a band of rows that the outline crosses only by two upright
    // sides: every point between them is inside, however antialiased the rest is drawn.
    // None when no band is crossed so, or the outline has more parts than are looked at.
    std::optional<Rect> uprightBand() const;
    bool isEmpty() const { return elements_.empty(); }
    int count(Kind kind) const;

    const std::vector<Element>& elements() const { return elements_; }
    FillRule fillRule = FillRule::nonZero;

private:
    std::vector<Element> elements_;
};

// A shape: the outline it draws in a given rectangle. Stroking inside the edge draws the
// shape inset by half the line width.
class Shape {
public:
    using Outline = std::function<Path(const Rect&)>;
    explicit Shape(Outline outline) : outline_(std::move(outline)) {}

    static Shape rectangle();
    static Shape roundedRectangle(double radius, CornerStyle style = CornerStyle::continuous);
    // Only the corners named (Path::Corner) rounded; the others square.
    static Shape roundedRectangle(double radius, CornerStyle style, unsigned corners);
    // A rounded rectangle whose corner radius is half its shorter side.
    static Shape capsule(CornerStyle style = CornerStyle::continuous);
    // The largest circle centred in the rectangle.
    static Shape circle();
    static Shape ellipse();
    // outline may run on the painting thread while the application's thread goes on (as a
    // Canvas's draw): it captures its values, and reads no model.
    static Shape custom(Outline outline) { return Shape(std::move(outline)); }
    // The same for an outline that leaves its rectangle's sides only within reach of its
    // corners and runs alike along them beyond, for rectangles at least twice reach across.
    // Shapes made with the same tag (the address of something of the caller's own) and the
    // same parameters draw the same outline.
    static Shape cornered(Outline outline, double reach, const void* tag, double first, double second) {
        return Shape(std::move(outline), reach, Form{Form::tagged, first, 0, 0, second, tag});
    }

    Path path(const Rect& rect) const { return outline_(rect.insetBy(inset_, inset_)); }
    // The same shape drawn amount further inside its rectangle.
    Shape inset(double amount) const;
    // How far from each corner of its rectangle the outline may leave the rectangle's
    // sides, in the rectangle's units: beyond, it runs along them. None when not known.
    std::optional<double> cornerReach() const {
        return cornerReach_ ? std::optional(*cornerReach_ + inset_) : std::nullopt;
    }
    // Whether both are known to draw the same outline in every rectangle: one of the shapes
    // above made alike (a custom outline is never known so).
    bool drawsAs(const Shape& other) const { return form_.kind != Form::unknown && form_ == other.form_ && inset_ == other.inset_; }
    // A number that shapes drawing as each other share (drawsAs); 0 when not known.
    std::uint64_t digest() const;

private:
    struct Form {
        enum Kind { unknown, rectangle, rounded, capsule, circle, ellipse, tagged } kind = unknown;
        double radius = 0;
        int style = 0;
        unsigned corners = 0;
        double second = 0;
        const void* tag = nullptr;
        bool operator==(const Form&) const = default;
    };
    Shape(Outline outline, double cornerReach, Form form) : outline_(std::move(outline)), cornerReach_(cornerReach), form_(form) {}
    Shape(Outline outline, Form form) : outline_(std::move(outline)), form_(form) {}

    Outline outline_;
    double inset_ = 0;
    std::optional<double> cornerReach_;
    Form form_;
};

}  // namespace platform::ui
