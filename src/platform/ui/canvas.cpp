/*
 * Runs drawing callbacks against a QPainter through the GraphicsContext interface, for views in a
 * tree and for standalone images. A canvas view's node resolves into an element that holds the
 * callback and calls it when painted, either straight onto the painter or into a picture it keeps
 * and lays down again. All three routes, drawImage included, pass through drawWithContext, which
 * wraps the painter and makes that context the thread's current one until the callback ends.
 */
#include "platform/ui/canvas.hpp"

#include <QImage>
#include <QPainter>
#include <cmath>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/core.hpp"
#include "platform/ui/detail/drawing.hpp"
#include "platform/ui/detail/qt-convert.hpp"

namespace platform::ui {

namespace {

// One pointer per thread, so a drawing on the painting thread is not seen as current on another.
// Null outside any drawing.
thread_local GraphicsContext* currentContext = nullptr;

// Holds the painter by reference, so the painter must outlive the context. The antialiasing hint
// set on construction stays on the painter afterwards.
class PainterContext : public GraphicsContext {
public:
    explicit PainterContext(QPainter& painter) : painter_(painter) { painter_.setRenderHint(QPainter::Antialiasing, true); }
    void save() override { painter_.save(); }
    void restore() override { painter_.restore(); }
    void translate(double x, double y) override { painter_.translate(x, y); }
    void scale(double sx, double sy) override { painter_.scale(sx, sy); }
    void fill(const Path& path, const Color& color) override { painter_.fillPath(detail::toQt(path), detail::toQt(color)); }
    void stroke(const Path& path, const Color& color, double lineWidth) override {
        QPen pen(detail::toQt(color), lineWidth);
        painter_.strokePath(detail::toQt(path), pen);
    }
    void strokeDashed(const Path& path, const Color& color, double lineWidth, const std::vector<double>& pattern) override {
        QPen pen(detail::toQt(color), lineWidth);
        // Qt's default square cap would lengthen each dash by half a line width at both ends and
        // eat into the gaps.
        pen.setCapStyle(Qt::FlatCap);
        // Qt counts dashes in line widths.
        QList<qreal> dashes;
        // A pattern of 6 on, 3 off at line width 2 becomes 3, 1.5.
        for (double length : pattern) dashes.push_back(length / lineWidth);
        pen.setDashPattern(dashes);
        painter_.strokePath(detail::toQt(path), pen);
    }
    void draw(const Image& image, const Rect& rect) override {
        if (image.isEmpty()) return;
        const QImage source = detail::toQt(image);
        // Saving keeps the smoothing hint to this one image.
        painter_.save();
        painter_.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter_.drawImage(QRectF(rect.x, rect.y, rect.width, rect.height), source);
        painter_.restore();
    }

private:
    QPainter& painter_;
};

class CanvasElement : public detail::Element {
public:
    CanvasElement(std::string path, std::function<void(GraphicsContext&, Size)> draw, bool kept)
        : Element("canvas", std::move(path)), draw_(std::move(draw)), kept_(kept) {}
    // A dimension left open falls back to 10: a width of 200 with no height gives 200 by 10.
    Size sizeThatFits(ProposedSize p) override { return {p.width.value_or(10), p.height.value_or(10)}; }
    void draw(QPainter& painter) const override {
        detail::withElementTransform(painter, *this, [&] {
            painter.translate(frame.x, frame.y);
            // A false from drawKept means nothing was painted, so the callback then draws
            // straight.
            if (!kept_ || !drawKept(painter))
                detail::drawWithContext(painter, [&](GraphicsContext& context) { draw_(context, frame.size()); });
        });
    }
    bool drawsContent() const override { return true; }

private:
    // Draws the kept picture, made again when the size or where the drawing falls within a
    // device pixel changed; false where the painter turns or skews (drawn straight then). The
    // drawing only ever lays colour over what is below, so a picture of it laid over the same
    // pixels leaves them as the drawing would, to a level.
    bool drawKept(QPainter& painter) const {
        const double density = painter.device()->devicePixelRatioF();
        const QTransform toPixels = painter.transform() * QTransform::fromScale(density, density);
        // QTransform's types are ordered by complexity: translation and scale pass, rotation,
        // shear and projection do not.
        if (toPixels.type() > QTransform::TxScale) return false;
        // Whole pixels around the drawing, one more on each side for its antialiased edges.
        const QRectF reach = toPixels.mapRect(QRectF(0, 0, frame.width, frame.height));
        // An extent from 10.3 to 50.6 gives origin 9 and a far edge of 52, so 43 pixels.
        const QPoint origin(static_cast<int>(std::floor(reach.left())) - 1, static_cast<int>(std::floor(reach.top())) - 1);
        const QSize size(static_cast<int>(std::ceil(reach.right())) + 1 - origin.x(), static_cast<int>(std::ceil(reach.bottom())) + 1 - origin.y());
        if (size.isEmpty()) return true;
        // Taking off the whole-pixel origin leaves the scale and the sub-pixel offset. A left edge
        // moving from 10.25 to 25.25 moves the origin from 9 to 24 but keeps the offset at 1.25,
        // so the picture is reused.
        const QTransform within = toPixels * QTransform::fromTranslate(-origin.x(), -origin.y());
        if (picture_.size() != size || !(within == pictureTransform_)) {
            if (picture_.size() != size) picture_ = QImage(size, QImage::Format_ARGB32_Premultiplied);
            // A new QImage has undefined pixels and a reused one still holds the last drawing.
            picture_.fill(Qt::transparent);
            pictureTransform_ = within;
            QPainter inner(&picture_);
            inner.setTransform(within);
            detail::drawWithContext(inner, [&](GraphicsContext& context) { draw_(context, frame.size()); });
        }
        picture_.setDevicePixelRatio(density);
        painter.save();
        // The picture's pixels already include the painter's scale, which would otherwise apply
        // twice. Without it, positions count in units of density pixels: origin 9 at density 2
        // goes to 4.5.
        painter.resetTransform();
        painter.drawImage(QPointF(origin.x() / density, origin.y() / density), picture_);
        painter.restore();
        return true;
    }

    std::function<void(GraphicsContext&, Size)> draw_;
    bool kept_;
    mutable QImage picture_;
    mutable QTransform pictureTransform_;  // from the canvas's points to the picture's pixels
};

class CanvasNode : public detail::Node {
public:
    CanvasNode(std::function<void(GraphicsContext&, Size)> draw, bool kept) : draw_(std::move(draw)), kept_(kept) {}
    detail::ElementPtr resolve(detail::ResolveContext& context) const override {
        context.host.countElement();
        // Each resolve makes an element with no picture yet, so a new callback never meets a
        // picture drawn by an older one.
        return std::make_shared<CanvasElement>(context.path, draw_, kept_);
    }

private:
    std::function<void(GraphicsContext&, Size)> draw_;
    bool kept_;
};

}  // namespace

void detail::drawWithContext(QPainter& painter, const std::function<void(GraphicsContext&)>& draw) {
    PainterContext context(painter);
    // Declared after the context, so it is destroyed first and the current pointer never outlasts
    // what it points to.
    CurrentContextScope scope(&context);
    draw(context);
}

GraphicsContext* GraphicsContext::current() { return currentContext; }

// The outer context is remembered before being replaced, so nested drawings unwind in order.
CurrentContextScope::CurrentContextScope(GraphicsContext* context) : previous_(currentContext) { currentContext = context; }
CurrentContextScope::~CurrentContextScope() { currentContext = previous_; }

View Canvas(std::function<void(GraphicsContext&, Size)> draw) { return View(std::make_shared<CanvasNode>(std::move(draw), false)); }
View KeptCanvas(std::function<void(GraphicsContext&, Size)> draw) { return View(std::make_shared<CanvasNode>(std::move(draw), true)); }

Image drawImage(Size size, double scale, const std::function<void(GraphicsContext&)>& draw) {
    ensureApplication();
    // Rounded up so a partial pixel is kept: 10.2 points at scale 2 give 21 pixels. At least 1,
    // since a QImage without area cannot be painted on.
    int width = std::max(1, static_cast<int>(std::ceil(size.width * scale)));
    int height = std::max(1, static_cast<int>(std::ceil(size.height * scale)));
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // Scoped so that painting has ended before the pixels are read below.
        QPainter painter(&image);
        painter.scale(scale, scale);
        detail::drawWithContext(painter, draw);
    }
    Image result(width, height, scale);
    // Rows are packed without gaps, as premultiplied 32-bit words: at width 21, row 2 starts at
    // word 42.
    for (int y = 0; y < height; ++y)
        std::copy_n(reinterpret_cast<const uint32_t*>(image.constScanLine(y)), width, result.words().begin() + static_cast<long>(y) * width);
    return result;
}

}  // namespace platform::ui
