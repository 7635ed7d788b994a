#pragma once
// Conversions between the layer's own types and Qt's, for the layer's sources only.

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>

#include "platform/ui/color.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/path.hpp"

namespace platform::ui::detail {

// Each component held to 0-1: an opacity a spring carries past its end, or one multiplied
// by another, is drawn at its limit rather than refused with a warning.
inline QColor toQt(const Color& c) {
    const auto unit = [](double v) { return static_cast<float>(v > 0 ? (v < 1 ? v : 1) : 0); };
    return QColor::fromRgbF(unit(c.red), unit(c.green), unit(c.blue), unit(c.alpha));
}

// The image's pixels as the layer's premultiplied words, at scale pixels per point.
Image fromQt(const QImage& image, double scale);
// The image's own words seen as a QImage, not copied: valid while the image lives and keeps
// its size. Read only, or drawn into for the writable one.
inline QImage toQt(const Image& image) {
    return QImage(reinterpret_cast<const uchar*>(image.words().data()), image.width(), image.height(), image.width() * 4,
                  QImage::Format_ARGB32_Premultiplied);
}
inline QImage toQt(Image& image) {
    return QImage(reinterpret_cast<uchar*>(image.words().data()), image.width(), image.height(), image.width() * 4,
                  QImage::Format_ARGB32_Premultiplied);
}

inline QRectF toQt(const Rect& r) { return QRectF(r.x, r.y, r.width, r.height); }
inline Rect fromQt(const QRectF& r) { return {r.x(), r.y(), r.width(), r.height()}; }

inline QPainterPath toQt(const Path& path) {
    QPainterPath q;
    q.setFillRule(path.fillRule == FillRule::nonZero ? Qt::WindingFill : Qt::OddEvenFill);
    for (const auto& e : path.elements()) {
        const auto& p = e.points;
        switch (e.kind) {
        case Path::Kind::move: q.moveTo(p[0].x, p[0].y); break;
        case Path::Kind::line: q.lineTo(p[0].x, p[0].y); break;
        case Path::Kind::quad: q.quadTo(p[0].x, p[0].y, p[1].x, p[1].y); break;
        case Path::Kind::cubic: q.cubicTo(p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y); break;
        case Path::Kind::close: q.closeSubpath(); break;
        }
    }
    return q;
}

}  // namespace platform::ui::detail
