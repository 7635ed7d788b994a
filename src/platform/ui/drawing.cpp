#include "platform/ui/detail/drawing.hpp"

#include <QPainter>
#include <QLinearGradient>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <cstring>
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

// Four floats added and multiplied lane by lane, as four separate floats would be.
using Lanes = float __attribute__((vector_size(16)));

Lanes lanesAt(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void putLanes(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// Eight pixels side by side: out gets, for pixel m, the sum over the taps d in order of
// kernel[d] times the four channels at p + d × stride + 4 m; a tap whose row holds no ink
// (blank[d]) is left out, as its terms are all zero.
void eightPixels(float* out, const float* p, size_t stride, const float* kernel, int taps, const char* blank) {
    Lanes a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
    for (int d = 0; d < taps; ++d, p += stride) {
        if (blank && blank[d]) continue;
        const Lanes k = {kernel[d], kernel[d], kernel[d], kernel[d]};
        a0 += k * lanesAt(p);
        a1 += k * lanesAt(p + 4);
        a2 += k * lanesAt(p + 8);
        a3 += k * lanesAt(p + 12);
        a4 += k * lanesAt(p + 16);
        a5 += k * lanesAt(p + 20);
        a6 += k * lanesAt(p + 24);
        a7 += k * lanesAt(p + 28);
    }
    putLanes(out, a0);
    putLanes(out + 4, a1);
    putLanes(out + 8, a2);
    putLanes(out + 12, a3);
    putLanes(out + 16, a4);
    putLanes(out + 20, a5);
    putLanes(out + 24, a6);
    putLanes(out + 28, a7);
}

// One pixel: the same sum for the four channels at p + d × stride.
void onePixel(float* out, const float* p, size_t stride, const float* kernel, int taps, const char* blank) {
    Lanes a = {};
    for (int d = 0; d < taps; ++d, p += stride) {
        if (blank && blank[d]) continue;
        a += Lanes{kernel[d], kernel[d], kernel[d], kernel[d]} * lanesAt(p);
    }
    putLanes(out, a);
}

// Separable Gaussian blur of premultiplied pixels, standard deviation sigma in pixels;
// outside the image counts as transparent. Each output value is the kernel-weighted sum of
// its neighbours taken in order from the first (leftmost, topmost), as a direct convolution
// adds them, so the pictures keep their bytes; eight pixels are summed side by side, and
// rows that hold no ink are skipped, as every term they give is zero. A row like the one
// above it blurs like it along the row, and down the columns a row whose window and the
// previous row's lie in one stretch of like rows comes out as that row (the middle of a
// shadow: every sum the same terms in the same order), so those are copied.
void convolve(QImage& image, double sigma) {
    const int radius = static_cast<int>(std::ceil(sigma * 3));
    std::vector<float> kernel(static_cast<size_t>(2 * radius + 1));
    double sum = 0;
    for (int i = -radius; i <= radius; ++i) sum += kernel[static_cast<size_t>(i + radius)] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
    for (auto& k : kernel) k = static_cast<float>(k / sum);
    const int w = image.width(), h = image.height();
    const size_t rowFloats = static_cast<size_t>(w) * 4;
    const size_t count = rowFloats * static_cast<size_t>(h);
    // Left unset: every value read is written first.
    const std::unique_ptr<float[]> planesBuffer(new float[count]), blurredBuffer(new float[count]);
    float* const planes = planesBuffer.get();
    float* const blurred = blurredBuffer.get();
    std::vector<char> blank(static_cast<size_t>(h), 0);
    // The first row of the stretch of rows like this one, up to this one.
    std::vector<int> stretchStart(static_cast<size_t>(h), 0);
    for (int y = 0; y < h; ++y) {
        const bool likeAbove = y > 0 && std::memcmp(image.constScanLine(y), image.constScanLine(y - 1), static_cast<size_t>(w) * 4) == 0;
        stretchStart[static_cast<size_t>(y)] = likeAbove ? stretchStart[static_cast<size_t>(y - 1)] : y;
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
        blank[static_cast<size_t>(y)] = !any;
    }

    // Along the inked rows into blurred (its other rows are never read). A pixel whose
    // window runs past an end sums only the taps inside.
    for (int y = 0; y < h; ++y) {
        if (blank[static_cast<size_t>(y)]) continue;
        const float* from = &planes[static_cast<size_t>(y) * rowFloats];
        float* to = &blurred[static_cast<size_t>(y) * rowFloats];
        if (stretchStart[static_cast<size_t>(y)] < y) {
            std::memcpy(to, to - rowFloats, rowFloats * sizeof(float));
            continue;
        }
        auto edge = [&](int i) {
            const int first = std::max(0, i - radius), last = std::min(w - 1, i + radius);
            onePixel(to + 4 * static_cast<size_t>(i), from + 4 * static_cast<size_t>(first), 4, &kernel[static_cast<size_t>(first - i + radius)],
                     last - first + 1, nullptr);
        };
        int i = 0;
        for (; i < std::min(radius, w); ++i) edge(i);
        for (; i + 8 + radius <= w; i += 8)
            eightPixels(to + 4 * static_cast<size_t>(i), from + 4 * static_cast<size_t>(i - radius), 4, kernel.data(), 2 * radius + 1, nullptr);
        for (; i < w; ++i) edge(i);
    }

    // Down the columns back into planes, eight pixels of a row at a time over the rows of
    // its window.
    for (int i = 0; i < h; ++i) {
        const int first = std::max(0, i - radius), last = std::min(h - 1, i + radius);
        const float* window = &blurred[static_cast<size_t>(first) * rowFloats];
        const float* weights = &kernel[static_cast<size_t>(first - i + radius)];
        const char* blanks = &blank[static_cast<size_t>(first)];
        float* out = &planes[static_cast<size_t>(i) * rowFloats];
        if (i > radius && i + radius < h && stretchStart[static_cast<size_t>(i + radius)] <= i - 1 - radius) {
            std::memcpy(out, out - rowFloats, rowFloats * sizeof(float));
            continue;
        }
        int x = 0;
        for (; x + 8 <= w; x += 8) eightPixels(out + 4 * static_cast<size_t>(x), window + 4 * static_cast<size_t>(x), rowFloats, weights, last - first + 1, blanks);
        for (; x < w; ++x) onePixel(out + 4 * static_cast<size_t>(x), window + 4 * static_cast<size_t>(x), rowFloats, weights, last - first + 1, blanks);
    }

    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        const float* v = &planes[static_cast<size_t>(y) * rowFloats];
        for (int x = 0; x < w; ++x) {
            // Rounded half away from zero, as lround; every sum is at least zero and below
            // 2^24, so adding a half in double is exact.
            auto c = [](float d) { return d <= 0 ? 0 : std::min(255, static_cast<int>(static_cast<double>(d) + 0.5)); };
            int a = c(v[4 * x]);
            row[x] = qRgba(std::min(c(v[4 * x + 1]), a), std::min(c(v[4 * x + 2]), a), std::min(c(v[4 * x + 3]), a), a);
        }
    }
}

// The last few blurs, by what they were given. A shadow is blurred from the shape of what
// casts it alone, which many pictures share (the panel of one size, whatever it shows), so
// the same input is found here and its blur copied, byte for byte as it would come out.
struct RememberedBlur {
    // Plain bytes, not images: these outlive the drawing library at exit.
    std::vector<uchar> input, output;
    QSize size;
    qsizetype bytesPerLine = 0;
    QImage::Format format = QImage::Format_Invalid;
    double sigma = 0;

    bool blurs(const QImage& image, double s) const {
        return sigma == s && size == image.size() && bytesPerLine == image.bytesPerLine() && format == image.format() &&
               std::memcmp(input.data(), image.constBits(), input.size()) == 0;
    }
};
constexpr std::size_t rememberedBlurs = 2;

void gaussian(QImage& image, double sigma) {
    if (sigma < 0.1 || image.isNull()) return;
    const auto bytes = static_cast<size_t>(image.sizeInBytes());
    thread_local std::vector<RememberedBlur> remembered;
    for (auto it = remembered.begin(); it != remembered.end(); ++it) {
        if (!it->blurs(image, sigma)) continue;
        std::memcpy(image.bits(), it->output.data(), bytes);
        std::rotate(remembered.begin(), it, it + 1);
        return;
    }
    RememberedBlur blur{{image.constBits(), image.constBits() + bytes}, {}, image.size(), image.bytesPerLine(), image.format(), sigma};
    convolve(image, sigma);
    blur.output.assign(image.constBits(), image.constBits() + bytes);
    remembered.insert(remembered.begin(), std::move(blur));
    if (remembered.size() > rememberedBlurs) remembered.pop_back();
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
