#include "platform/ui/detail/drawing.hpp"

#include <QPainter>
#include <QLinearGradient>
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

// Separable Gaussian blur of premultiplied pixels, standard deviation sigma in pixels;
// outside the image counts as transparent. Each output value is the kernel-weighted sum of
// its neighbours taken in order from the first (leftmost, topmost), as a direct convolution
// adds them; the loops run along memory instead, a neighbour at a time for a whole row or
// a strip of rows, and skip the rows that hold no ink, whose terms are all zero.
void gaussian(QImage& image, double sigma) {
    if (sigma < 0.1 || image.isNull()) return;
    const int radius = static_cast<int>(std::ceil(sigma * 3));
    std::vector<float> kernel(static_cast<size_t>(2 * radius + 1));
    double sum = 0;
    for (int i = -radius; i <= radius; ++i) sum += kernel[static_cast<size_t>(i + radius)] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
    for (auto& k : kernel) k = static_cast<float>(k / sum);
    const int w = image.width(), h = image.height();
    const size_t rowFloats = static_cast<size_t>(w) * 4;
    const size_t count = rowFloats * static_cast<size_t>(h);
    // Kept between calls: a fresh pair of buffers this large costs more in page faults than
    // the blur of a small layer.
    thread_local std::vector<float> planesBuffer, blurredBuffer;
    if (planesBuffer.size() < count) planesBuffer.resize(count), blurredBuffer.resize(count);
    float* const planes = planesBuffer.data();
    float* const blurred = blurredBuffer.data();
    std::vector<char> inked(static_cast<size_t>(h), 0);
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        float* out = &planes[static_cast<size_t>(y) * rowFloats];
        bool any = false;
        for (int x = 0; x < w; ++x) {
            out[4 * x] = static_cast<float>(qAlpha(row[x]));
            out[4 * x + 1] = static_cast<float>(qRed(row[x]));
            out[4 * x + 2] = static_cast<float>(qGreen(row[x]));
            out[4 * x + 3] = static_cast<float>(qBlue(row[x]));
            any = any || row[x] != 0;
        }
        inked[static_cast<size_t>(y)] = any;
    }
    // Along the inked rows, into blurred: for each offset d from the leftmost, every pixel i
    // with a neighbour i + d inside the row adds that neighbour's term. The other rows of
    // blurred are never read.
    for (int y = 0; y < h; ++y) {
        if (!inked[static_cast<size_t>(y)]) continue;
        const float* from = &planes[static_cast<size_t>(y) * rowFloats];
        float* to = &blurred[static_cast<size_t>(y) * rowFloats];
        std::fill(to, to + rowFloats, 0.0f);
        for (int d = -radius; d <= radius; ++d) {
            const int first = std::max(0, -d), end = std::min(w, w - d);
            if (first >= end) continue;
            const float k = kernel[static_cast<size_t>(d + radius)];
            float* __restrict q = to + 4 * static_cast<size_t>(first);
            const float* __restrict p = from + 4 * static_cast<size_t>(first + d);
            const size_t n = 4 * static_cast<size_t>(end - first);
            for (size_t m = 0; m < n; ++m) q[m] += k * p[m];
        }
    }
    // Down the columns, back into planes, a strip of columns at a time so that the rows of
    // one output row's window stay in the cache: each row adds the rows of its window in order.
    constexpr size_t strip = 512;
    for (size_t from = 0; from < rowFloats; from += strip) {
        const size_t n = std::min(strip, rowFloats - from);
        for (int i = 0; i < h; ++i) {
            float* __restrict q = &planes[static_cast<size_t>(i) * rowFloats + from];
            std::fill(q, q + n, 0.0f);
            const int first = std::max(0, i - radius), last = std::min(h - 1, i + radius);
            for (int j = first; j <= last; ++j) {
                if (!inked[static_cast<size_t>(j)]) continue;
                const float k = kernel[static_cast<size_t>(j - i + radius)];
                const float* __restrict p = &blurred[static_cast<size_t>(j) * rowFloats + from];
                for (size_t m = 0; m < n; ++m) q[m] += k * p[m];
            }
        }
    }
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        const float* v = &planes[static_cast<size_t>(y) * rowFloats];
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
