#include "platform/ui/detail/drawing.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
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

// Separable Gaussian blur of premultiplied pixels, standard deviation sigma in pixels.
void gaussian(QImage& image, double sigma) {
    if (sigma < 0.1 || image.isNull()) return;
    int radius = static_cast<int>(std::ceil(sigma * 3));
    std::vector<double> kernel(static_cast<size_t>(2 * radius + 1));
    double sum = 0;
    for (int i = -radius; i <= radius; ++i) sum += kernel[static_cast<size_t>(i + radius)] = std::exp(-(i * i) / (2 * sigma * sigma));
    for (auto& k : kernel) k /= sum;
    const int w = image.width(), h = image.height();
    std::vector<double> buffer(static_cast<size_t>(w * h * 4));
    auto pass = [&](bool horizontal) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double acc[4] = {0, 0, 0, 0};
                for (int i = -radius; i <= radius; ++i) {
                    int sx = horizontal ? x + i : x, sy = horizontal ? y : y + i;
                    if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
                    QRgb p = reinterpret_cast<const QRgb*>(image.constScanLine(sy))[sx];
                    double k = kernel[static_cast<size_t>(i + radius)];
                    acc[0] += k * qAlpha(p), acc[1] += k * qRed(p), acc[2] += k * qGreen(p), acc[3] += k * qBlue(p);
                }
                std::copy(acc, acc + 4, &buffer[static_cast<size_t>((y * w + x) * 4)]);
            }
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const double* v = &buffer[static_cast<size_t>((y * w + x) * 4)];
                auto c = [](double d) { return std::clamp(static_cast<int>(std::lround(d)), 0, 255); };
                int a = c(v[0]);
                row[x] = qRgba(std::min(c(v[1]), a), std::min(c(v[2]), a), std::min(c(v[3]), a), a);
            }
        }
    };
    pass(true);
    pass(false);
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
    QImage layer(area.size(), QImage::Format_ARGB32_Premultiplied);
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

void maskLayer(QImage& layer, const Element& element, const Path& path) {
    QImage mask(layer.size(), QImage::Format_ARGB32_Premultiplied);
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
    gaussian(layer, radius / 2 * deviceScale(DeviceTransformScope::current()));
}

void castShadow(QImage& layer, const Color& color, double radius, Point offset) {
    const QTransform& t = DeviceTransformScope::current();
    QImage shadow(layer.size(), QImage::Format_ARGB32_Premultiplied);
    shadow.fill(Qt::transparent);
    {
        QPainter p(&shadow);
        // The shadow is the content's shape: its alpha, in the shadow's colour.
        QPointF shift = t.map(QPointF(offset.x, offset.y)) - t.map(QPointF(0, 0));
        p.drawImage(shift, layer);
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(shadow.rect(), toQt(color));
    }
    gaussian(shadow, radius / 2 * deviceScale(t));
    QPainter p(&shadow);
    p.drawImage(0, 0, layer);
    p.end();
    layer = shadow;
}

}  // namespace platform::ui::detail
