/*
 * Lays the rectangle's four corners out under the transform's linear part, takes the box around
 * them and divides its width by its height.
 */
#include "quillbay/recording/model/video-aspect.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace quillbay {

std::optional<double> videoAspect(VideoNaturalSize size, AffineTransform t) {
    // The bounding box of the transformed corners; the translation moves it without resizing it.
    const double xs[] = {0, t.a * size.width, t.c * size.height, t.a * size.width + t.c * size.height};
    // A quarter turn of 1920 by 1080 (a=0, b=1, c=-1, d=0) spans 1080 across and 1920 down, giving
    // 0.5625.
    const double ys[] = {0, t.b * size.width, t.d * size.height, t.b * size.width + t.d * size.height};
    const auto [xMin, xMax] = std::minmax_element(std::begin(xs), std::end(xs));
    const auto [yMin, yMax] = std::minmax_element(std::begin(ys), std::end(ys));
    const double width = *xMax - *xMin;
    const double height = *yMax - *yMin;
    if (!std::isfinite(width) || !std::isfinite(height) || width == 0 || height == 0) return std::nullopt;
    return std::fabs(width / height);
}

}  // namespace quillbay
