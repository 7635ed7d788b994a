#include "platform/ui/detail/drawing.hpp"

#include <QPainter>
#include <QLinearGradient>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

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

// Separable Gaussian blur of premultiplied pixels, standard deviation sigma in pixels;
// outside the image counts as transparent.
void gaussian(QImage& image, double sigma) {
    if (sigma < 0.1 || image.isNull()) return;
    const int radius = static_cast<int>(std::ceil(sigma * 3));
    std::vector<float> kernel(static_cast<size_t>(2 * radius + 1));
    double sum = 0;
    for (int i = -radius; i <= radius; ++i) sum += kernel[static_cast<size_t>(i + radius)] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
    for (auto& k : kernel) k = static_cast<float>(k / sum);
    const int w = image.width(), h = image.height();
    const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    std::unique_ptr<float[]> planes(new float[count]()), blurred(new float[count]());
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        float* out = &planes[static_cast<size_t>(y) * static_cast<size_t>(w) * 4];
        for (int x = 0; x < w; ++x) {
            out[4 * x] = static_cast<float>(qAlpha(row[x]));
            out[4 * x + 1] = static_cast<float>(qRed(row[x]));
            out[4 * x + 2] = static_cast<float>(qGreen(row[x]));
            out[4 * x + 3] = static_cast<float>(qBlue(row[x]));
        }
    }
    // One pass along rows (step 4 floats) or columns (step 4 w floats).
    auto pass = [&](const float* from, float* to, bool alongRows) {
        const int length = alongRows ? w : h, lines = alongRows ? h : w;
        const size_t step = alongRows ? 4 : static_cast<size_t>(w) * 4;
        for (int line = 0; line < lines; ++line) {
            size_t base = alongRows ? static_cast<size_t>(line) * static_cast<size_t>(w) * 4 : static_cast<size_t>(line) * 4;
            for (int i = 0; i < length; ++i) {
                float acc[4] = {0, 0, 0, 0};
                int first = std::max(0, i - radius), last = std::min(length - 1, i + radius);
                for (int j = first; j <= last; ++j) {
                    float k = kernel[static_cast<size_t>(j - i + radius)];
                    const float* p = &from[base + static_cast<size_t>(j) * step];
                    acc[0] += k * p[0], acc[1] += k * p[1], acc[2] += k * p[2], acc[3] += k * p[3];
                }
                float* q = &to[base + static_cast<size_t>(i) * step];
                q[0] = acc[0], q[1] = acc[1], q[2] = acc[2], q[3] = acc[3];
            }
        }
    };
    pass(planes.get(), blurred.get(), true);
    pass(blurred.get(), planes.get(), false);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        const float* v = &planes[static_cast<size_t>(y) * static_cast<size_t>(w) * 4];
        for (int x = 0; x < w; ++x) {
            auto c = [](float d) { return std::clamp(static_cast<int>(std::lround(d)), 0, 255); };
            int a = c(v[4 * x]);
            row[x] = qRgba(std::min(c(v[4 * x + 1]), a), std::min(c(v[4 * x + 2]), a), std::min(c(v[4 * x + 3]), a), a);
        }
    }
}

}  // namespace

DeviceTransformScope::DeviceTransformScope(const QTransform& rootToDevice) { transformStack().push_back(rootToDevice); }
DeviceTransformScope::~DeviceTransformScope() { transformStack().pop_back(); }
const QTransform& DeviceTransformScope::current() { return transformStack().back(); }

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
    const QTransform& base = DeviceTransformScope::current();
    double margin = element.inkOverflow();
    QRectF ink = base.mapRect(toQt(element.inkBounds.insetBy(-margin, -margin)));
    QRect deviceBounds(0, 0, painter.device()->width(), painter.device()->height());
    // What lies outside the device is not drawn, but a blur or shadow reaches in from
    // up to its own overflow beyond it.
    double reach = margin * deviceScale(base);
    QRect area = ink.toAlignedRect().intersected(deviceBounds.adjusted(static_cast<int>(-reach), static_cast<int>(-reach),
                                                                       static_cast<int>(reach), static_cast<int>(reach)));
    if (area.isEmpty()) return;
    // On a high-density screen the painter's units are points and Qt scales them; the
    // layer then holds as many pixels as the screen does.
    const double density = painter.device()->devicePixelRatioF();
    QImage layer(area.size() * density, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(density);
    layer.fill(Qt::transparent);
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

void maskLayer(QImage& layer, const Element& element, const Path& path) {
    QImage mask(layer.size(), QImage::Format_ARGB32_Premultiplied);
    mask.setDevicePixelRatio(layer.devicePixelRatio());
    mask.fill(Qt::transparent);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setTransform(toQtTransform(element.toRoot) * DeviceTransformScope::current());
        p.fillPath(toQt(path), Qt::black);
    }
    QPainter p(&layer);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, mask);
}

void blurLayer(QImage& layer, double radius) {
    gaussian(layer, radius / 2 * deviceScale(DeviceTransformScope::current()) * layer.devicePixelRatio());
}

void castShadow(QImage& layer, const Color& color, double radius, Point offset) {
    const QTransform& t = DeviceTransformScope::current();
    QImage shadow(layer.size(), QImage::Format_ARGB32_Premultiplied);
    shadow.setDevicePixelRatio(layer.devicePixelRatio());
    shadow.fill(Qt::transparent);
    {
        QPainter p(&shadow);
        // The shadow is the content's shape: its alpha, in the shadow's colour.
        QPointF shift = t.map(QPointF(offset.x, offset.y)) - t.map(QPointF(0, 0));
        p.drawImage(shift, layer);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(QRectF(QPointF(0, 0), shadow.deviceIndependentSize()), toQt(color));
    }
    gaussian(shadow, radius / 2 * deviceScale(t) * layer.devicePixelRatio());
    QPainter p(&shadow);
    p.drawImage(0, 0, layer);
    p.end();
    layer = shadow;
}

}  // namespace platform::ui::detail
