#pragma once
// Drawing helpers of the elements: each element draws in its own coordinates through
// the transform from the host's points to the device, and effects that act on what a
// subtree drew (opacity, clipping, shadows, blur) draw it into a layer first.

#include <QImage>
#include <QTransform>
#include <cstddef>
#include <functional>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/path.hpp"
#include "platform/ui/view.hpp"

class QColor;
class QPainter;
class QPainterPath;
class QPen;

namespace platform::ui {
class GraphicsContext;
}

namespace platform::ui::detail {

class Element;
struct ShadowGrid;

// Runs draw with a graphics context over painter, current while it runs (canvas.cpp).
void drawWithContext(QPainter& painter, const std::function<void(GraphicsContext&)>& draw);

// The transform from the host's points to the device pixels of what is being drawn.
class DeviceTransformScope {
public:
    explicit DeviceTransformScope(const QTransform& rootToDevice);
    ~DeviceTransformScope();
    static const QTransform& current();
};

// While one lives, shadows are drawn (blended) or left out, on this thread.
class ShadowsScope {
public:
    explicit ShadowsScope(bool drawn);
    ~ShadowsScope();
    ShadowsScope(const ShadowsScope&) = delete;
    ShadowsScope& operator=(const ShadowsScope&) = delete;

private:
    bool before_;
};

// Whether anything the element draws may land on what the painter draws on (its device,
// as far as the painter is cut to): what lies wholly outside is not drawn at all.
bool mayShow(const QPainter& painter, const Element& element);

// While alive, the painter is cut to these pieces of its device (in pixels): an element is
// drawn only where its ink reaches one of them, not wherever it reaches their bounds.
class PiecesScope {
public:
    PiecesScope(const QPainter* painter, const std::vector<QRect>& pieces);
    ~PiecesScope();
    PiecesScope(const PiecesScope&) = delete;
    PiecesScope& operator=(const PiecesScope&) = delete;

private:
    const QPainter* painterBefore_;
    const std::vector<QRect>* piecesBefore_;
};

// Sets the painter to the element's coordinates for body.
void withElementTransform(QPainter& painter, const Element& element, const std::function<void()>& body);

// Draws element's children into a layer as large as their ink, lets effect change the
// layer (and the painter that draws it back), then draws it onto painter.
void drawInLayer(QPainter& painter, const Element& element, const std::function<void(QImage&, QPainter&)>& effect);

// Draws element's children as one group, as a layer composites them: what erases inside
// erases only what the group drew.
void drawGroup(QPainter& painter, const Element& element);
// Draws element but for the pixels wholly inside cover (in the host's points), which
// something drawn after it paints over opaquely.
void drawOutside(QPainter& painter, const Element& element, const Rect& cover);
// The whole pixels inside area (device pixels).
QRect pixelsWhollyInside(const QRectF& area);
// Fills target (device pixels, the painter's units) but for what lies inside hidden.
void fillOutside(QPainter& painter, const QRect& target, const QColor& colour, const QRect* hidden);
// The word a fill of colour in Source mode writes into an ARGB32 premultiplied picture, as Qt
// writes it (for a translucent colour not the word QImage::fill gives); the last asked is kept.
std::uint32_t sourceWord(const QColor& colour);
// Fills target as fillOutside does into an ARGB32 premultiplied picture of device pixels,
// its words written as a fill in Source mode writes them, with no painter: a clip around
// target changes nothing.
void writeOutside(QImage& picture, const QRect& target, const QColor& colour, const QRect* hidden);
// Fills path in colour, or strokes it with pen, under the painter's transform. A shape drawn
// alike time after time (the same outline and ink at the same fraction of a pixel) is copied
// from a picture of it kept since, which leaves the same words as rasterising it again. A
// large fill whose outline (the same as path, where given) has an upright band is rasterised
// only above and below it, its rows across the band copied from one. Either way it leaves out
// the pixels a shadow drawing it is told something opaque covers later (drawOutside).
void drawShape(QPainter& painter, const QPainterPath& path, const QColor& colour, const QPen* pen = nullptr, const Path* outline = nullptr);
// The pictures of shapes made so far in the process.
std::size_t shapePicturesMade();
// The fills drawn by the rows across their upright band so far in the process.
std::size_t fillsDrawnByRows();
// Draws element's children cut to path (in the element's coordinates), with soft edges.
void drawClipped(QPainter& painter, const Element& element, const Path& path);
// Keeps the layer at the opacities of a linear gradient across the element's frame, from
// start to end in unit coordinates.
void fadeLayer(QImage& layer, const Element& element, Point start, Point end, const std::vector<GradientStop>& stops);
// Draws element's children blurred with a Gaussian whose radius is twice its standard
// deviation, in points.
void drawBlurred(QPainter& painter, const Element& element, double radius);
// Draws element's children over their shadow: their shape in colour, blurred and offset.
void drawShadowed(QPainter& painter, const Element& element, const Color& color, double radius, Point offset);
// For a shadow drawn as drawn says, where it lies now: what gridDigest gives of it, equal to
// drawn's digest when a change of its caster's size leaves its grid and fixed ends as they
// were; and whether its picture is stretched, which is drawn from wherever its ink lies (its
// digest holds the fraction of a pixel that lies at), so that moved with its caster it moves along.
struct ShadowGridNow {
    std::uint64_t digest = 0;
    bool stretched = false;
};
ShadowGridNow shadowGridNow(const Element& element, const ShadowGrid& drawn, const Color& color, double radius, Point offset);
// How far beyond its caster, in points, a shadow of radius moved by offset reaches and
// reads when drawn at devicePixelsPerPoint.
double shadowReach(double radius, Point offset, double devicePixelsPerPoint);
// How many blurs the process has made (not found kept from an earlier drawing).
std::size_t blursMade();
// How often a blur made has had to grow the storage of its result.
std::size_t blurStorageGrown();
// How many pictures of what a blur or shadow is made from the process has drawn, to make
// a blur or to find a kept one by.
std::size_t blurPicturesDrawn();

}  // namespace platform::ui::detail
