/*
 * Holds a bitmap as premultiplied 32-bit words and uses Qt just at its edges, to decode, scale and
 * encode image files. Both ways of loading end in detail::fromQt, which copies Qt's rows into the
 * image's own words; both ways of writing a PNG start from encodable. Reads of single colours go
 * through pixel, which undoes the premultiplication, and the two searches for bounds share one
 * scan over it. Pixels are counted in whole numbers, while points are pixels divided by the scale.
 */
#include "platform/ui/image.hpp"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <algorithm>
#include <functional>
#include <cmath>
#include <stdexcept>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/qt-convert.hpp"

namespace platform::ui {

// Both sides are cast before they are multiplied, so that the product does not overflow an int;
// neither may be negative. Pixels start as 0, fully transparent.
Image::Image(int width, int height, double scale)
    : width_(width), height_(height), scale_(scale), pixels_(static_cast<size_t>(width) * static_cast<size_t>(height), 0) {}

// Outside the image the answer is clear, not an error. Dividing by alpha gives back the straight
// colour: 0x80400000 has alpha 128 and red 64, so red comes out as 64 / 128 = 0.5. Alpha 0 returns
// early, as it cannot be divided by.
Color Image::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return Color::clear();
    uint32_t p = pixels_[static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)];
    double a = ((p >> 24) & 0xff) / 255.0;
    if (a == 0) return Color::clear();
    return {((p >> 16) & 0xff) / 255.0 / a, ((p >> 8) & 0xff) / 255.0 / a, (p & 0xff) / 255.0 / a, a};
}

// Rounded down, not towards zero, so that a point just left of or above the image falls on pixel
// -1 and reads as clear instead of as the first pixel.
Color Image::at(Point point) const {
    return pixel(static_cast<int>(std::floor(point.x * scale_)), static_cast<int>(std::floor(point.y * scale_)));
}

namespace {

Rect boundsWhere(const Image& image, const std::function<bool(const Color&)>& marked) {
    int minX = image.width(), minY = image.height(), maxX = -1, maxY = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (marked(image.pixel(x, y))) {
                minX = std::min(minX, x), maxX = std::max(maxX, x);
                minY = std::min(minY, y), maxY = std::max(maxY, y);
            }
    // maxX is still -1 when no pixel was marked, as in an empty image.
    if (maxX < 0) return {};
    double s = image.scale();
    // The last column and row count in full, hence the + 1: columns 4 to 7 at scale 2 give x 2 and
    // width 2.
    return {minX / s, minY / s, (maxX - minX + 1) / s, (maxY - minY + 1) / s};
}

}  // namespace

Rect Image::inkBounds(double alphaThreshold) const {
    return boundsWhere(*this, [&](const Color& c) { return c.alpha > alphaThreshold; });
}

Rect Image::boundsDifferingFrom(const Color& ground, double tolerance) const {
    return boundsWhere(*this, [&](const Color& c) {
        // Compared as it would look lying on ground, so alpha itself is not compared; one channel
        // beyond the tolerance is enough.
        Color flat = c.over(ground);
        return std::abs(flat.red - ground.red) > tolerance || std::abs(flat.green - ground.green) > tolerance ||
               std::abs(flat.blue - ground.blue) > tolerance;
    });
}

namespace {

// The image to encode: an opaque one as plain RGB, the same words read without alpha, so
// the file carries no alpha channel and the encoder neither undoes the premultiplication
// nor compresses a channel of 255s.
QImage encodable(const Image& image) {
    const auto& words = image.words();
    const bool opaque = std::all_of(words.begin(), words.end(), [](uint32_t word) { return (word >> 24) == 0xff; });
    if (!opaque) return detail::toQt(image);
    // This QImage borrows the words without copying them, so the Image must outlive it and stay
    // unchanged meanwhile.
    return QImage(reinterpret_cast<const uchar*>(words.data()), image.width(), image.height(), image.width() * 4, QImage::Format_RGB32);
}

}  // namespace

void Image::savePng(const std::filesystem::path& path) const {
    ensureApplication();
    const QImage image = encodable(*this);
    if (!image.save(QString::fromStdString(path.string()), "PNG")) throw std::runtime_error("cannot write " + path.string());
}

std::optional<std::string> Image::pngData() const {
    ensureApplication();
    const QImage image = encodable(*this);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
    // The length is passed along because PNG data contains zero bytes.
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

Image detail::fromQt(const QImage& image, double scale) {
    QImage converted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    Image result(converted.width(), converted.height(), scale);
    // Copied row by row, since a QImage's rows may lie further apart than their width.
    for (int y = 0; y < converted.height(); ++y)
        std::copy_n(reinterpret_cast<const uint32_t*>(converted.constScanLine(y)), converted.width(),
                    result.words().begin() + static_cast<long>(y) * converted.width());
    return result;
}

Image Image::load(const std::filesystem::path& path, double scale) {
    ensureApplication();
    QImage loaded(QString::fromStdString(path.string()));
    if (loaded.isNull()) throw std::runtime_error("not an image: " + path.string());
    // The scale is recorded without resampling: a 64 by 64 file at scale 2 measures 32 by 32
    // points.
    return detail::fromQt(loaded, scale);
}

Image Image::load(const std::filesystem::path& path, int width, int height, double scale) {
    ensureApplication();
    QImageReader reader(QString::fromStdString(path.string()));
    // A vector image renders at this size; a bitmap is scaled smoothly.
    reader.setScaledSize(QSize(width, height));
    QImage loaded = reader.read();
    if (loaded.isNull()) throw std::runtime_error("not an image: " + path.string());
    QImage drawn(width, height, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    QPainter painter(&drawn);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Stretches whatever size the reader returned to the full rectangle, without keeping its
    // proportions.
    painter.drawImage(QRect(0, 0, width, height), loaded);
    painter.end();
    return detail::fromQt(drawn, scale);
}

}  // namespace platform::ui
