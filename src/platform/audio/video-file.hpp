#pragma once
// What a movie file holds for a poster: its length, the size its picture is shown at (after
// the rotation its container records) and one frame, scaled down and turned upright.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace platform::VideoFile {

struct Facts {
    std::optional<double> duration;  // seconds; none when unknown or not finite
    std::optional<std::pair<double, double>> displaySize;  // width, height; none without a video stream
};

// Premultiplied 0xAARRGGBB words, row by row.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};

// None when the file does not open as media.
std::optional<Facts> facts(const std::filesystem::path& file);
// The first frame at or after seconds, within maxSide pixels on either side (aspect kept),
// rotated as displayed; none when the file has no video stream or no frame decodes.
std::optional<Frame> frame(const std::filesystem::path& file, double seconds, int maxSide);

}  // namespace platform::VideoFile
