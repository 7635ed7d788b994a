#pragma once
// The shown aspect ratio of a video track after its preferred transform: a track turned a
// quarter shows the inverse of its natural ratio.

#include <optional>

namespace quillbay {

struct VideoNaturalSize {
    double width = 0;
    double height = 0;
};

// x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};

// |width / height| of the transformed rectangle; none when either side is zero or not finite.
std::optional<double> videoAspect(VideoNaturalSize naturalSize, AffineTransform transform);

}  // namespace quillbay
