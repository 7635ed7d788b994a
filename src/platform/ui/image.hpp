#pragma once
// A rendered bitmap: device pixels at a scale (pixels per point), sRGB with
// premultiplied alpha, kept as our own bytes so that tests and callers need no Qt.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/geometry.hpp"

namespace platform::ui {

class Image {
public:
    Image() = default;
    Image(int width, int height, double scale);

    int width() const { return width_; }    // pixels
    int height() const { return height_; }  // pixels
    double scale() const { return scale_; }
    Size size() const { return {width_ / scale_, height_ / scale_}; }  // points
    bool isEmpty() const { return width_ == 0 || height_ == 0; }

    // The colour (straight alpha) of the pixel at column x, row y.
    Color pixel(int x, int y) const;
    // The pixel under a point given in points.
    Color at(Point point) const;
    // The smallest rectangle of points holding every pixel whose alpha is above the
    // threshold, or whose colour differs from ground when one is given.
    Rect inkBounds(double alphaThreshold = 0.0) const;
    Rect boundsDifferingFrom(const Color& ground, double tolerance) const;

    // Premultiplied 0xAARRGGBB words, row by row.
    std::vector<uint32_t>& words() { return pixels_; }
    const std::vector<uint32_t>& words() const { return pixels_; }

    // Writes a PNG file; throws std::runtime_error when it cannot.
    void savePng(const std::filesystem::path& path) const;
    // The image encoded as PNG; none when the encoder fails.
    std::optional<std::string> pngData() const;
    // Reads an image file of any format the drawing library reads; throws
    // std::runtime_error for a file that is no image.
    static Image load(const std::filesystem::path& path, double scale = 1);
    // Reads an image file drawn to fill width by height pixels exactly: a vector image
    // rendered at that size, a bitmap scaled smoothly. Throws std::runtime_error for a
    // file that is no image.
    static Image load(const std::filesystem::path& path, int width, int height, double scale = 1);

private:
    int width_ = 0;
    int height_ = 0;
    double scale_ = 1;
    std::vector<uint32_t> pixels_;
};

}  // namespace platform::ui
