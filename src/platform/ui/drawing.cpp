#include "platform/ui/detail/drawing.hpp"

#include <QPainter>
#include <QLinearGradient>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/detail/blur.hpp"
#include "platform/ui/detail/core.hpp"
#include "platform/ui/detail/qt-convert.hpp"

namespace platform::ui::detail {

namespace {

std::vector<QTransform>& transformStack() {
    static std::vector<QTransform> stack{QTransform()};
    return stack;
}

QTransform toQtTransform(const AffineTransform& t) { return QTransform(t.a, t.b, t.c, t.d, t.tx, t.ty); }

double deviceScale(const QTransform& t) { return std::sqrt(std::abs(t.determinant())); }

// Pictures drawn in the middle of a frame (layers, small pictures to blur), one per depth of
// nesting, their words kept for the next frame: a fresh picture per frame costs more in page
// faults than the drawing does.
class ScratchPicture {
public:
    explicit ScratchPicture(QSize size) {
        auto& pool = pictures();
        if (depth() == pool.size()) pool.emplace_back();
        words_ = &pool[depth()++];
        const auto count = static_cast<std::size_t>(size.width()) * static_cast<std::size_t>(size.height());
        if (words_->size() < count) words_->resize(count);
        image_ = QImage(reinterpret_cast<uchar*>(words_->data()), size.width(), size.height(), size.width() * 4, QImage::Format_ARGB32_Premultiplied);
        image_.fill(Qt::transparent);
    }
    ~ScratchPicture() { --depth(); }
    ScratchPicture(const ScratchPicture&) = delete;
    ScratchPicture& operator=(const ScratchPicture&) = delete;
    QImage& image() { return image_; }

private:
    static std::vector<std::vector<std::uint32_t>>& pictures() {
        thread_local std::vector<std::vector<std::uint32_t>> pool;
        return pool;
    }
    static std::size_t& depth() {
        thread_local std::size_t level = 0;
        return level;
    }
    std::vector<std::uint32_t>* words_;
    QImage image_;
};

// The device area (in the painter's units) a layer of element covers: its ink, cut to what
// the device shows but for the reach of a blur or shadow from beyond it; a layer that keeps
// no result is cut to what the painter is cut to as well (a window drawing what changed).
QRect layerArea(const QPainter& painter, const Element& element, bool kept) {
    const QTransform base = DeviceTransformScope::current();
    const double margin = element.inkOverflow();
    const QRectF ink = base.mapRect(toQt(element.inkBounds.insetBy(-margin, -margin)));
    const QRect deviceBounds(0, 0, painter.device()->width(), painter.device()->height());
    const int reach = static_cast<int>(margin * deviceScale(base));
    QRect area = ink.toAlignedRect().intersected(deviceBounds.adjusted(-reach, -reach, reach, reach));
    if (!kept && painter.hasClipping())
        area = area.intersected(painter.transform().mapRect(painter.clipBoundingRect()).toAlignedRect().adjusted(-reach, -reach, reach, reach));
    return area;
}

// A blur kept while what it was made from holds: the small picture it was drawn from, how
// it was blurred and drawn back, and the full-size result.
struct KeptBlur {
    std::vector<std::uint32_t> small;
    QSize smallSize, fullSize;
    double density = 1;
    BlurPlan plan;
    QPointF shift;
    std::uint32_t colour = 0;  // a shadow's colour, premultiplied; 0 for a blurred picture
    bool shadow = false;
    std::vector<std::uint32_t> result;
    std::vector<Stretch> stretches;  // what of result holds anything and is drawn

    // A shadow depends on the alpha of what casts it alone.
    static std::uint32_t castBy(std::uint32_t word, bool isShadow) { return isShadow ? word & 0xff000000u : word; }
    bool madeFrom(const QImage& picture, QSize full, double d, const BlurPlan& p, QPointF s, std::uint32_t c, bool isShadow) const {
        if (!(isShadow == shadow && picture.size() == smallSize && full == fullSize && d == density && p.shrink == plan.shrink &&
              p.sigma == plan.sigma && s == shift && c == colour))
            return false;
        const auto* words = reinterpret_cast<const std::uint32_t*>(picture.constBits());
        // A row at a time, so that a picture that differs is told early.
        const auto w = static_cast<std::size_t>(smallSize.width());
        for (std::size_t start = 0; start < small.size(); start += w) {
            std::uint32_t differing = 0;
            for (std::size_t i = start; i < start + w; ++i) differing |= castBy(words[i], shadow) ^ small[i];
            if (differing) return false;
        }
        return true;
    }
    std::size_t bytes() const { return (small.capacity() + result.capacity()) * sizeof(std::uint32_t); }
};

// The blurs of the last frames, the latest first: a shadow whose caster keeps its shape
// and a blur whose picture holds are made once, however often they are drawn.
constexpr std::size_t keptBlurCount = 8;
constexpr std::size_t keptBlurBytes = std::size_t{48} << 20;
std::vector<KeptBlur>& keptBlurs() {
    thread_local std::vector<KeptBlur> kept;
    return kept;
}
thread_local std::size_t blursMadeOnThread = 0;

// Whether something inside erases what lies below it, beyond a compositing group of its own.
bool erasesBelow(const Element& element) {
    for (const auto& child : element.children) {
        if (child->kind == "destinationOut") return true;
        if (child->kind != "compositingGroup" && erasesBelow(*child)) return true;
    }
    return false;
}

// Draws the element's children blurred with a Gaussian of sigma points, or their shadow
// (their shape in colour, blurred and moved by offset points) under them.
void drawBlurredChildren(QPainter& painter, const Element& element, double sigmaPoints, const Color* shadowColour, Point offset) {
    const QTransform base = DeviceTransformScope::current();
    const QRect area = layerArea(painter, element, true);
    if (area.isEmpty()) return;
    const double density = painter.device()->devicePixelRatioF();
    const QSize full = area.size() * density;
    const double sigma = sigmaPoints * deviceScale(base) * density;
    const bool shadow = shadowColour != nullptr;
    const BlurPlan plan = shadow ? BlurPlan::forShadow(sigma) : BlurPlan::forPicture(sigma);
    const int s = plan.shrink;
    const QSize smallSize((full.width() + s - 1) / s, (full.height() + s - 1) / s);
    const QPointF shift = shadow ? (base.map(QPointF(offset.x, offset.y)) - base.map(QPointF(0, 0))) * density : QPointF();
    const std::uint32_t colour = shadow ? qPremultiply(toQt(*shadowColour).rgba()) : 0;

    ScratchPicture small(smallSize);
    QImage& picture = small.image();
    {
        // Straight to the small picture's pixels: Qt's own scaling by a ratio below one
        // misplaces what it draws.
        DeviceTransformScope scope(base * QTransform::fromTranslate(-area.x(), -area.y()) * QTransform::fromScale(density / s, density / s));
        QPainter inner(&picture);
        for (const auto& child : element.children) child->draw(inner);
    }

    auto& kept = keptBlurs();
    auto found = std::find_if(kept.begin(), kept.end(), [&](const KeptBlur& k) { return k.madeFrom(picture, full, density, plan, shift, colour, shadow); });
    if (found == kept.end()) {
        // The least recent gives its storage, so that a blur made every frame allocates nothing.
        if (kept.size() < keptBlurCount) kept.emplace_back();
        found = kept.end() - 1;
        KeptBlur& blur = *found;
        const auto smallCount = static_cast<std::size_t>(smallSize.width()) * static_cast<std::size_t>(smallSize.height());
        const auto* words = reinterpret_cast<const std::uint32_t*>(picture.constBits());
        blur.small.resize(smallCount);
        for (std::size_t i = 0; i < smallCount; ++i) blur.small[i] = KeptBlur::castBy(words[i], shadow);
        blur.smallSize = smallSize, blur.fullSize = full, blur.density = density, blur.plan = plan, blur.shift = shift;
        blur.colour = colour, blur.shadow = shadow;
        thread_local Plane plane;
        thread_local std::vector<char> covered;
        planeFromImage(picture, shadow ? 1 : 4, plane);
        // Where the caster is opaque it hides its own shadow, which is not drawn there.
        thread_local std::vector<char> wanted;
        if (shadow) {
            markCovered(plane, covered);
            // Under an opaque caster nothing of the blur is drawn, so nothing of it is made.
            wantedForScaleUp(covered, plane.width, plane.height, s, shift.x(), shift.y(), wanted);
        }
        gaussianBlur(plane, plan.sigma, shadow ? &wanted : nullptr);
        blur.result.resize(static_cast<std::size_t>(full.width()) * static_cast<std::size_t>(full.height()));
        QImage result(reinterpret_cast<uchar*>(blur.result.data()), full.width(), full.height(), full.width() * 4, QImage::Format_ARGB32_Premultiplied);
        scaleUp(plane, s, shift.x(), shift.y(), colour, shadow ? &covered : nullptr, result, blur.stretches);
        ++blursMadeOnThread;
    }
    std::rotate(kept.begin(), found, found + 1);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        bytes += kept[i].bytes();
        if (i > 0 && bytes > keptBlurBytes) {
            kept.resize(i);
            break;
        }
    }

    const KeptBlur& blur = kept.front();
    QImage result(reinterpret_cast<const uchar*>(blur.result.data()), full.width(), full.height(), full.width() * 4, QImage::Format_ARGB32_Premultiplied);
    result.setDevicePixelRatio(density);
    painter.save();
    painter.resetTransform();
    for (const Stretch& stretch : blur.stretches)
        painter.drawImage(QPointF(area.x() + stretch.x0 / density, area.y() + stretch.y0 / density), result,
                          QRectF(stretch.x0, stretch.y0, stretch.x1 - stretch.x0, stretch.y1 - stretch.y0));
    painter.restore();
    if (shadow)
        for (const auto& child : element.children) child->draw(painter);
}

}  // namespace

DeviceTransformScope::DeviceTransformScope(const QTransform& rootToDevice) { transformStack().push_back(rootToDevice); }
DeviceTransformScope::~DeviceTransformScope() { transformStack().pop_back(); }
const QTransform& DeviceTransformScope::current() { return transformStack().back(); }

bool mayShow(const QPainter& painter, const Element& element) {
    const QRectF ink = DeviceTransformScope::current().mapRect(toQt(element.inkBounds));
    // A line's ink has no area; it is drawn wherever it lies.
    if (ink.width() <= 0 || ink.height() <= 0) return true;
    const QPaintDevice* device = painter.device();
    // The device's size in pixels: at least its size in the painter's units.
    if (!ink.intersects(QRectF(0, 0, device->width(), device->height()))) return false;
    return !painter.hasClipping() || ink.intersects(painter.transform().mapRect(painter.clipBoundingRect()));
}

void withElementTransform(QPainter& painter, const Element& element, const std::function<void()>& body) {
    painter.save();
    painter.setTransform(toQtTransform(element.toRoot) * DeviceTransformScope::current());
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    body();
    painter.restore();
}

void drawInLayer(QPainter& painter, const Element& element, const std::function<void(QImage&, QPainter&)>& effect) {
    const QTransform base = DeviceTransformScope::current();
    const QRect area = layerArea(painter, element, false);
    if (area.isEmpty()) return;
    // On a high-density screen the painter's units are points and Qt scales them; the
    // layer then holds as many pixels as the screen does.
    const double density = painter.device()->devicePixelRatioF();
    ScratchPicture scratch(area.size() * density);
    QImage& layer = scratch.image();
    layer.setDevicePixelRatio(density);
    {
        DeviceTransformScope scope(base * QTransform::fromTranslate(-area.x(), -area.y()));
        QPainter inner(&layer);
        for (const auto& child : element.children) child->draw(inner);
        inner.end();
        painter.save();
        painter.resetTransform();
        effect(layer, painter);
        painter.drawImage(area.topLeft(), layer);
        painter.restore();
    }
}

void fadeLayer(QImage& layer, const Element& element, Point start, Point end, const std::vector<GradientStop>& stops) {
    const Rect& frame = element.frame;
    QLinearGradient gradient(frame.x + frame.width * start.x, frame.y + frame.height * start.y,
                             frame.x + frame.width * end.x, frame.y + frame.height * end.y);
    for (const GradientStop& stop : stops)
        gradient.setColorAt(std::clamp(stop.location, 0.0, 1.0), QColor::fromRgbF(0, 0, 0, float(std::clamp(stop.opacity, 0.0, 1.0))));
    gradient.setSpread(QGradient::PadSpread);
    QPainter p(&layer);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.setTransform(toQtTransform(element.toRoot) * DeviceTransformScope::current());
    // Past the ends the nearest stop goes on; the layer holds only the element's ink.
    p.fillRect(QRectF(-1e6, -1e6, 2e6, 2e6), gradient);
}

// The rectangle a path outlines, as Path::addRect makes it; none for any other path.
std::optional<QRectF> outlinedRectangle(const Path& path) {
    const auto& e = path.elements();
    if (e.size() != 5 || e[0].kind != Path::Kind::move || e[4].kind != Path::Kind::close) return std::nullopt;
    for (int i = 1; i < 4; ++i)
        if (e[i].kind != Path::Kind::line) return std::nullopt;
    const Point a = e[0].points[0], b = e[1].points[0], c = e[2].points[0], d = e[3].points[0];
    if (!(a.y == b.y && b.x == c.x && c.y == d.y && d.x == a.x)) return std::nullopt;
    return QRectF(QPointF(a.x, a.y), QPointF(c.x, c.y)).normalized();
}

void drawClipped(QPainter& painter, const Element& element, const Path& path) {
    const QTransform toDevice = toQtTransform(element.toRoot) * DeviceTransformScope::current();
    // A rectangle on whole pixels of the device cuts as the painter's own clip does: no layer.
    if (const auto rectangle = outlinedRectangle(path); rectangle && toDevice.type() <= QTransform::TxScale) {
        const double density = painter.device()->devicePixelRatioF();
        const QRectF onDevice = toDevice.mapRect(*rectangle);
        const QRectF inPixels(onDevice.topLeft() * density, onDevice.size() * density);
        const auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-6; };
        if (whole(inPixels.left()) && whole(inPixels.top()) && whole(inPixels.right()) && whole(inPixels.bottom())) {
            painter.save();
            const QTransform world = painter.transform();
            painter.resetTransform();
            painter.setClipRect(onDevice, Qt::IntersectClip);
            painter.setTransform(world);
            for (const auto& child : element.children)
                if (mayShow(painter, *child)) child->draw(painter);
            painter.restore();
            return;
        }
    }
    const QTransform base = DeviceTransformScope::current();
    const QRect area = layerArea(painter, element, false);
    if (area.isEmpty()) return;
    const double density = painter.device()->devicePixelRatioF();
    ScratchPicture scratch(area.size() * density);
    QImage& layer = scratch.image();
    {
        // In the layer's own pixels: the brush below maps them to the device.
        DeviceTransformScope scope(base * QTransform::fromTranslate(-area.x(), -area.y()) * QTransform::fromScale(density, density));
        QPainter inner(&layer);
        for (const auto& child : element.children) child->draw(inner);
    }
    // The layer is painted through the path, its edge antialiased: one pass, no mask.
    QBrush texture(layer);
    texture.setTransform(QTransform::fromScale(1 / density, 1 / density) * QTransform::fromTranslate(area.x(), area.y()));
    painter.save();
    painter.resetTransform();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(texture);
    painter.drawPath((toQtTransform(element.toRoot) * base).map(toQt(path)));
    painter.restore();
}

void drawBlurred(QPainter& painter, const Element& element, double radius) {
    drawBlurredChildren(painter, element, radius / 2, nullptr, {});
}

void drawShadowed(QPainter& painter, const Element& element, const Color& color, double radius, Point offset) {
    if (!erasesBelow(element)) return drawBlurredChildren(painter, element, radius / 2, &color, offset);
    // What erases inside stays inside: the shadow goes under the children's own layer.
    drawInLayer(painter, element, [&](QImage& layer, QPainter&) {
        const QTransform t = DeviceTransformScope::current();
        ScratchPicture scratch(layer.size());
        QImage& shadow = scratch.image();
        shadow.setDevicePixelRatio(layer.devicePixelRatio());
        {
            QPainter p(&shadow);
            // The shadow is the content's shape: its alpha, in the shadow's colour.
            const QPointF shift = t.map(QPointF(offset.x, offset.y)) - t.map(QPointF(0, 0));
            p.drawImage(shift, layer);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(QRectF(QPointF(0, 0), shadow.deviceIndependentSize()), toQt(color));
        }
        thread_local Plane plane;
        planeFromImage(shadow, 4, plane);
        gaussianBlur(plane, radius / 2 * deviceScale(t) * layer.devicePixelRatio());
        thread_local std::vector<Stretch> stretches;
        scaleUp(plane, 1, 0, 0, 0, nullptr, shadow, stretches);
        QPainter p(&shadow);
        p.drawImage(0, 0, layer);
        p.end();
        std::memcpy(layer.bits(), shadow.constBits(), static_cast<std::size_t>(layer.sizeInBytes()));
    });
}

std::size_t blursMade() { return blursMadeOnThread; }

}  // namespace platform::ui::detail
